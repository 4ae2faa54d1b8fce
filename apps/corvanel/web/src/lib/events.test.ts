import { afterEach, describe, expect, it, vi } from "vitest";
import { EventStreamParser, openStream, type StreamState } from "./events";

function parse(chunks: string[]) {
  const events: [string, string][] = [];
  const retries: number[] = [];
  const p = new EventStreamParser(
    (name, data) => events.push([name, data]),
    (ms) => retries.push(ms),
  );
  chunks.forEach((c) => p.push(c));
  return { events, retries };
}

describe("EventStreamParser", () => {
  it.each([
    ["the server's framing", ["retry: 3000\n\nevent: snapshot\ndata: {\"calls\":[]}\n\n"], [["snapshot", '{"calls":[]}']], [3000]],
    ["CRLF and CR line ends", ["event: call\r\ndata: 1\r\rdata: 2\r\n\r\n"], [["call", "1"], ["message", "2"]], []],
    ["a CRLF split between chunks", ["event: call\r", "\ndata: 1\r", "\n\r", "\n"], [["call", "1"]], []],
    ["an event split anywhere", ["ev", "ent: or", "der\nda", "ta: {\"id\":7}\n", "\n"], [["order", '{"id":7}']], []],
    ["several data lines", ["data: a\ndata:b\ndata\n\n"], [["message", "a\nb\n"]], []],
    ["keep-alive comments and events without data", [": ping\n\nevent: x\n\n"], [], []],
    ["an invalid retry", ["retry: 3s\n\n"], [], []],
    ["an event without the closing blank line", ["event: call\ndata: 1\n"], [], []],
  ])("%s", (_name, chunks, events, retries) => {
    expect(parse(chunks)).toEqual({ events, retries });
  });
});

function streamResponse(text: string, status = 200, headers: Record<string, string> = {}): Response {
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      c.enqueue(new TextEncoder().encode(text));
      c.close();
    },
  });
  return new Response(status === 200 ? body : null, {
    status,
    headers: { "Content-Type": "text/event-stream", ...headers },
  });
}

describe("openStream", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("delivers decoded events and reconnects after the server's retry when the stream ends", async () => {
    vi.useFakeTimers();
    const answers = [
      streamResponse('retry: 5000\n\nevent: snapshot\ndata: {"calls":[1]}\n\nevent: call\ndata: {"id":9}\n\n'),
      streamResponse('event: snapshot\ndata: {"calls":[]}\n\n'),
    ];
    const fetchMock = vi.fn(async () => answers.shift() ?? new Promise<Response>(() => {}));
    vi.stubGlobal("fetch", fetchMock);
    const got: unknown[] = [];
    const states: StreamState[] = [];
    const s = openStream("/api/events", {
      on: { snapshot: (d) => got.push(["snapshot", d]), call: (d) => got.push(["call", d]) },
      onState: (st) => states.push(st),
    });

    await vi.advanceTimersByTimeAsync(0);
    expect(got).toEqual([["snapshot", { calls: [1] }], ["call", { id: 9 }]]);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(4999);
    expect(fetchMock).toHaveBeenCalledTimes(1); // waits the announced 5 s, not the default 3 s
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    expect(got.at(-1)).toEqual(["snapshot", { calls: [] }]);
    s.close();
    expect(states).toEqual(["connecting", "open", "reconnecting", "open", "reconnecting", "closed"]);
  });

  it("waits for Retry-After on 429, gives up on 404 and stops after gone", async () => {
    vi.useFakeTimers();
    const answers = [
      streamResponse("", 429, { "Retry-After": "10" }),
      streamResponse('event: gone\ndata: {}\n\nevent: call\ndata: {"id":1}\n\n'),
    ];
    const fetchMock = vi.fn(async () => answers.shift()!);
    vi.stubGlobal("fetch", fetchMock);
    const names: string[] = [];
    const states: [StreamState, number?][] = [];
    openStream("/api/public/m/x/events", {
      on: { gone: () => names.push("gone"), call: () => names.push("call") },
      onState: (st, status) => states.push([st, status]),
    });
    await vi.advanceTimersByTimeAsync(9999);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    expect(names).toEqual(["gone"]);
    expect(states.at(-1)).toEqual(["closed", 200]);
    await vi.advanceTimersByTimeAsync(60000);
    expect(fetchMock).toHaveBeenCalledTimes(2);

    const notFound = vi.fn(async () => streamResponse("", 404));
    vi.stubGlobal("fetch", notFound);
    const last: [StreamState, number?][] = [];
    openStream("/api/events", { on: {}, onState: (st, status) => last.push([st, status]) });
    await vi.advanceTimersByTimeAsync(60000);
    expect(notFound).toHaveBeenCalledTimes(1);
    expect(last.at(-1)).toEqual(["closed", 404]);
  });
});
