import { afterEach, describe, expect, it, vi } from "vitest";
import { backoffDelay, LiveList, type LiveRecord, type LiveState } from "./liveList";

interface Rec extends LiveRecord {
  name?: string;
}

function sse(text: string, status = 200): Response {
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      c.enqueue(new TextEncoder().encode(text));
      c.close();
    },
  });
  return new Response(status === 200 ? body : null, { status, headers: { "Content-Type": "text/event-stream" } });
}

function json(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
}

/** A stream that stays open after sending `text`. */
function openSse(text: string): Response {
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      c.enqueue(new TextEncoder().encode(text));
    },
  });
  return new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } });
}

function list(fetchImpl: (url: string) => Promise<Response>, extra: Record<string, (d: unknown) => void> = {}) {
  const states: LiveState[] = [];
  vi.stubGlobal("fetch", vi.fn(fetchImpl));
  const l = new LiveList<Rec>({
    endpoint: "/events",
    snapshotUrl: "/orders",
    listKey: "orders",
    recordEvent: "order",
    watermarkKey: "ordersWatermark",
    closedStatuses: ["delivered", "cancelled"],
    extra,
    onState: (s) => states.push(s),
    random: () => 0.5,
  });
  return { l, states };
}

describe("LiveList", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("keeps records by change number, ignores stale ones and drops closed ones", async () => {
    vi.useFakeTimers();
    const kds: unknown[] = [];
    const { l, states } = list(
      async () =>
        openSse(
          'event: snapshot\ndata: {"orders":[{"id":1,"changeSeq":4,"status":"pending"},{"id":2,"changeSeq":3,"status":"cancelled"}],"ordersWatermark":5}\n\n' +
            'event: order\ndata: {"id":3,"changeSeq":5,"status":"pending"}\n\n' +
            'event: order\ndata: {"id":3,"changeSeq":6,"status":"pending","name":"new"}\n\n' +
            'event: kds_menu\ndata: {"itemId":9}\n\n',
        ),
      { kds_menu: (d) => kds.push(d) },
    );
    l.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(states).toEqual(["connecting", "open"]);
    expect([...l.records.keys()]).toEqual([1, 3]); // the cancelled one never enters; seq 5 is at the watermark
    expect(l.records.get(3)?.name).toBe("new");
    expect(kds).toEqual([{ itemId: 9 }]);

    expect(l.apply({ id: 3, changeSeq: 6, status: "ready" })).toBe(false); // not newer than the one held
    expect(l.apply({ id: 3, changeSeq: 8, status: "ready" })).toBe(true);
    expect(l.apply({ id: 3, changeSeq: 7, status: "preparing" })).toBe(false);
    expect(l.apply({ id: 1, changeSeq: 9, status: "delivered" })).toBe(true);
    expect([...l.records.keys()]).toEqual([3]);
    l.close();
  });

  it("backs off from 3 s to 60 s, reports offline after 15 s and reads the snapshot every 30 s", async () => {
    vi.useFakeTimers();
    const calls: string[] = [];
    const { l, states } = list(async (url) => {
      calls.push(url);
      if (url === "/orders") return json({ orders: [{ id: 7, changeSeq: 1, status: "pending" }], ordersWatermark: 1 });
      throw new TypeError("network");
    });
    l.start();
    const streamCalls = () => calls.filter((u) => u === "/events").length;
    const snapshotCalls = () => calls.filter((u) => u === "/orders").length;
    await vi.advanceTimersByTimeAsync(0);
    expect(streamCalls()).toBe(1);
    await vi.advanceTimersByTimeAsync(3000); // 3 s
    expect(streamCalls()).toBe(2);
    await vi.advanceTimersByTimeAsync(5999); // then 6 s
    expect(streamCalls()).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(streamCalls()).toBe(3);
    expect(states.at(-1)).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(6000); // 15 s without a connection
    expect(states.at(-1)).toBe("offline");
    expect(snapshotCalls()).toBe(1);
    expect([...l.records.keys()]).toEqual([7]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(snapshotCalls()).toBe(2);
    expect(states.filter((s) => s === "offline")).toHaveLength(1); // stays offline through the retries
    l.close();

    expect([1, 2, 3, 4, 5, 6, 7].map((n) => backoffDelay(3000, n, () => 0.5))).toEqual([
      3000, 6000, 12000, 24000, 48000, 60000, 60000,
    ]);
    expect(backoffDelay(3000, 1, () => 0)).toBe(2400);
    expect(backoffDelay(3000, 10, () => 1)).toBe(72000);
  });

  it.each([
    ["a snapshot answer 403", 403, "unauthorized"],
    ["a snapshot answer 401", 401, "unauthorized"],
    ["a snapshot answer 404", 404, "gone"],
  ])("ends on %s", async (_n, status, want) => {
    vi.useFakeTimers();
    const { l, states } = list(async (url) => (url === "/orders" ? json({}, status) : openSse("")));
    l.start();
    await vi.advanceTimersByTimeAsync(0);
    await l.resync();
    expect(states.at(-1)).toBe(want);
    l.close();
  });

  it("ends as gone on the stream's gone event and as unauthorized when the stream is refused", async () => {
    vi.useFakeTimers();
    const gone: unknown[] = [];
    const a = list(async () => sse('event: snapshot\ndata: {"orders":[]}\n\nevent: gone\ndata: {}\n\n'), {
      gone: (d) => gone.push(d),
    });
    a.l.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(a.states.at(-1)).toBe("gone");
    expect(gone).toEqual([{}]);
    const b = list(async () => sse("", 403));
    b.l.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(b.states.at(-1)).toBe("unauthorized");
  });
});
