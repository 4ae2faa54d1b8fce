import { afterEach, describe, expect, it, vi } from "vitest";
import { whenIdle } from "./idle";

describe("whenIdle", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ["idle time first", ["idle", "run"]],
    ["run() first", ["run", "idle"]],
  ])("runs the work once, %s", (_name, order) => {
    let idle: () => void = () => undefined;
    vi.stubGlobal("requestIdleCallback", (cb: () => void) => {
      idle = cb;
      return 1;
    });
    const fn = vi.fn();
    const work = whenIdle(fn);
    expect(fn).not.toHaveBeenCalled();
    for (const step of order) {
      if (step === "idle") idle();
      else work.run();
      expect(fn).toHaveBeenCalledTimes(1);
    }
  });
});
