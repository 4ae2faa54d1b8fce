import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeAudio, userGesture } from "./fakeAudio";
import { Sound } from "./sound";

const settle = async () => {
  for (let i = 0; i < 3; i++) await Promise.resolve();
};

describe("Sound", () => {
  beforeEach(() => FakeAudio.reset());
  afterEach(() => {
    localStorage.clear();
    vi.unstubAllGlobals();
  });

  it("stays silent until the first key press, then plays the ding, the alarm and the beep as specified", async () => {
    vi.stubGlobal("AudioContext", FakeAudio);
    const s = new Sound("test-sound");
    s.attach();
    s.ding();
    expect(s.state).toBe("blocked");
    expect(FakeAudio.made).toHaveLength(1);
    const ctx = FakeAudio.made[0];
    expect(ctx.tones).toEqual([]);
    userGesture("keydown");
    await settle();
    expect(s.state).toBe("on");
    s.ding();
    expect(ctx.tones).toEqual([
      { type: "sine", freq: 880, start: 5, stop: 5.4, level: 0.3, fadeTo: 5.4 },
      { type: "sine", freq: 1174.66, start: 5.16, stop: 5.16 + 0.4, level: 0.3, fadeTo: 5.16 + 0.4 },
    ]);
    ctx.tones = [];
    s.alarm();
    expect(ctx.tones.map((t) => [t.type, t.freq, +t.start.toFixed(2), +(t.stop - t.start).toFixed(2)])).toEqual([
      ["square", 660, 5, 0.22],
      ["square", 494, 5.22, 0.22],
      ["square", 370, 5.44, 0.22],
    ]);
    ctx.tones = [];
    s.beep(660, 0.3);
    expect(ctx.tones).toEqual([{ type: "sine", freq: 660, start: 5, stop: 5.3, level: 1 }]);
    s.detach();
  });

  // What the screen shows follows the context's real state: read when the
  // screen mounts, then on every change of it.
  it.each([
    ["suspended", "pointerdown", "blocked"],
    ["suspended", "pointerup", "blocked"],
    ["running", "pointerdown", "on"],
  ] as const)("a context %s at mount, then a %s: %s, then on", async (startState, gesture, atMount) => {
    FakeAudio.reset(startState);
    vi.stubGlobal("AudioContext", FakeAudio);
    const s = new Sound("test-sound");
    expect(s.state).toBe("blocked"); // no context yet: nothing can play
    s.attach();
    await settle();
    expect(s.state).toBe(atMount);
    userGesture(gesture);
    await settle();
    expect(s.state).toBe("on");
    expect(FakeAudio.made).toHaveLength(1);
    s.detach();
  });

  it("follows the context when the browser starts or stops it by itself, in the ref and for listeners", async () => {
    vi.stubGlobal("AudioContext", FakeAudio);
    const s = new Sound();
    const heard: string[] = [];
    s.onChange(() => heard.push(s.state));
    s.attach();
    heard.length = 0;
    const ctx = FakeAudio.made[0];
    for (const [state, shown] of [["running", "on"], ["interrupted", "blocked"], ["running", "on"]] as const) {
      ctx.state = state as AudioContextState;
      ctx.onstatechange?.();
      expect([s.state, s.status.value]).toEqual([shown, shown]);
    }
    expect(heard).toEqual(["on", "blocked", "on"]);
    s.detach();
  });

  it("keeps the on/off choice on the device and plays nothing while off", async () => {
    vi.stubGlobal("AudioContext", FakeAudio);
    const s = new Sound("test-sound");
    s.enabled = false;
    expect(localStorage.getItem("test-sound")).toBe("off");
    expect(new Sound("test-sound").enabled).toBe(false);
    s.attach();
    s.ding();
    expect(FakeAudio.made).toHaveLength(0);
    expect(s.state).toBe("off");
    s.detach();
  });

  it("without a key is on and keeps nothing on the device", () => {
    const s = new Sound();
    expect(s.enabled).toBe(true);
    s.enabled = false;
    expect(localStorage.length).toBe(0);
  });
});
