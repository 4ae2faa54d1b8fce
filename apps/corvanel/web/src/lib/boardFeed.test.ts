import { afterEach, describe, expect, it, vi } from "vitest";

const handlers: Record<string, (data: unknown) => void> = {};
vi.mock("./events", () => ({
  openStream: (_url: string, opts: { on: Record<string, (data: unknown) => void> }) => {
    Object.assign(handlers, opts.on);
    return { close() {} };
  },
}));

import { BoardFeed, notOlder } from "./boardFeed";

interface Payload {
  watermark: number;
  n?: number;
}

/** A snapshot address whose answers the test releases one by one. */
function slowFetch() {
  const waiting: Array<(r: Response) => void> = [];
  let watermark = 10;
  const fetch = vi.fn(
    () =>
      new Promise<Response>((resolve) => {
        waiting.push(resolve);
      }),
  );
  const answer = async () => {
    watermark++;
    waiting.shift()?.(new Response(JSON.stringify({ watermark }), { status: 200 }));
    await vi.advanceTimersByTimeAsync(0);
  };
  return { fetch: fetch as unknown as typeof globalThis.fetch, calls: () => fetch.mock.calls.length, answer };
}

describe("BoardFeed", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    [undefined, 10, true],
    [null, 10, true],
    ["x", 10, true],
    [9, 10, false],
    [10, 10, true],
    [11, 10, true],
    [0, Number.NEGATIVE_INFINITY, true],
  ])("notOlder(%j, %s) is %s", (watermark, applied, want) => {
    expect(notOlder(watermark, applied)).toBe(want);
  });

  it("reads once a random moment after a burst of events, and once more for events that came during the read", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const f = slowFetch();
    const applied: number[] = [];
    const feed = new BoardFeed<Payload>({
      eventsUrl: "/e",
      snapshotUrl: "/s",
      event: "waitlist",
      apply: (p) => applied.push(p.watermark),
      random: () => 0.999,
      fetch: f.fetch,
    });
    feed.start();
    handlers.waitlist({});
    handlers.waitlist({});
    vi.advanceTimersByTime(398);
    expect(f.calls()).toBe(0);
    vi.advanceTimersByTime(1);
    expect(f.calls()).toBe(1);
    // Two events while the read is under way, each waited for: one more read after it.
    handlers.waitlist({});
    vi.advanceTimersByTime(399);
    handlers.waitlist({});
    vi.advanceTimersByTime(399);
    expect(f.calls()).toBe(1);
    await f.answer();
    expect(f.calls()).toBe(2);
    await f.answer();
    expect(f.calls()).toBe(2);
    expect(applied).toEqual([11, 12]);
    feed.close();
  });

  it("drops payloads older than the one shown or than a change the board made itself", () => {
    const applied: Payload[] = [];
    const feed = new BoardFeed<Payload>({
      eventsUrl: "/e",
      snapshotUrl: "/s",
      event: "waitlist",
      apply: (p) => applied.push(p),
    });
    feed.start();
    handlers.snapshot({ watermark: 5, n: 1 });
    handlers.snapshot({ watermark: 4, n: 2 });
    handlers.snapshot({ watermark: 5, n: 3 });
    feed.seen(8);
    expect(feed.offer({ watermark: 7, n: 4 })).toBe(false);
    expect(feed.offer({ watermark: 8, n: 5 })).toBe(true);
    expect(applied.map((p) => p.n)).toEqual([1, 3, 5]);
    feed.close();
    expect(feed.offer({ watermark: 9, n: 6 })).toBe(false);
  });
});
