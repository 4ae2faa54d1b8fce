import { describe, expect, it, vi } from "vitest";
import type { StreamOptions } from "./events";
import { subscribeStream } from "./tablestream";

// A fake opener: records each stream it opens and lets the test send events.
function fakeOpener() {
  const opened: { url: string; opts: StreamOptions; closed: boolean }[] = [];
  const open = vi.fn((url: string, opts: StreamOptions) => {
    const s = { url, opts, closed: false };
    opened.push(s);
    return { close: () => (s.closed = true) };
  });
  const send = (name: string, data: unknown) => opened[opened.length - 1].opts.on[name]?.(data);
  return { opened, open, send };
}

describe("subscribeStream", () => {
  it("opens one stream for every subscriber of an address and closes it after the last", () => {
    const f = fakeOpener();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const offA = subscribeStream("/s/1", { on: { call: (d) => a.push(d) } }, f.open);
    const offB = subscribeStream("/s/1", { on: { bill: (d) => b.push(d) } }, f.open);
    expect(f.open).toHaveBeenCalledTimes(1);
    f.send("call", { id: 1 });
    f.send("bill", {});
    expect(a).toEqual([{ id: 1 }]);
    expect(b).toEqual([{}]);
    offA();
    expect(f.opened[0].closed).toBe(false);
    offB();
    expect(f.opened[0].closed).toBe(true);
    // A new subscription afterwards opens a new stream.
    subscribeStream("/s/1", { on: {} }, f.open)();
    expect(f.open).toHaveBeenCalledTimes(2);
  });

  it("gives a late subscriber the last snapshot, the events after it and the stream's state", () => {
    const f = fakeOpener();
    const off = subscribeStream("/s/2", { on: {} }, f.open);
    f.send("snapshot", { calls: [] });
    f.send("call", { id: 1 });
    f.send("snapshot", { calls: [{ id: 1 }] });
    f.send("call", { id: 2 });
    f.opened[0].opts.onState?.("open");
    const got: unknown[] = [];
    const states: string[] = [];
    const offLate = subscribeStream(
      "/s/2",
      { on: { snapshot: (d) => got.push(["snapshot", d]), call: (d) => got.push(["call", d]) }, onState: (s) => states.push(s) },
      f.open,
    );
    expect(got).toEqual([
      ["snapshot", { calls: [{ id: 1 }] }],
      ["call", { id: 2 }],
    ]);
    expect(states).toEqual(["open"]);
    off();
    offLate();
  });
});
