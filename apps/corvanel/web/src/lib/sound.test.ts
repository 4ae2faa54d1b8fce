import { afterEach, describe, expect, it, vi } from "vitest";
import { Sound } from "./sound";

// A Web Audio stand-in that records the tones asked of it.
class FakeAudio {
  static made: FakeAudio[] = [];
  state = "suspended";
  currentTime = 5;
  destination = {};
  tones: { type: string; freq: number; start: number; stop: number; fadeTo?: number }[] = [];
  onstatechange: (() => void) | null = null;
  constructor() {
    FakeAudio.made.push(this);
  }
  resume() {
    this.state = "running";
    return Promise.resolve();
  }
  close() {
    return Promise.resolve();
  }
  createOscillator() {
    const tone = { type: "sine", freq: 0, start: 0, stop: 0 } as FakeAudio["tones"][number];
    this.tones.push(tone);
    return {
      set type(t: string) {
        tone.type = t;
      },
      frequency: {
        set value(v: number) {
          tone.freq = v;
        },
      },
      connect() {},
      start: (t: number) => (tone.start = t),
      stop: (t: number) => (tone.stop = t),
    };
  }
  createGain() {
    const tone = () => this.tones[this.tones.length - 1];
    return {
      gain: {
        setValueAtTime() {},
        exponentialRampToValueAtTime: (_v: number, t: number) => (tone().fadeTo = t),
      },
      connect() {},
    };
  }
}

describe("Sound", () => {
  afterEach(() => {
    FakeAudio.made = [];
    localStorage.clear();
    vi.unstubAllGlobals();
  });

  it("stays silent until the first key press, then plays the ding and the alarm as specified", async () => {
    vi.stubGlobal("AudioContext", FakeAudio);
    const s = new Sound("test-sound");
    s.attach();
    s.ding();
    expect(s.state).toBe("blocked");
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
    await Promise.resolve();
    expect(s.state).toBe("on");
    const ctx = FakeAudio.made[0];
    ctx.tones = [];
    s.ding();
    expect(ctx.tones).toEqual([
      { type: "sine", freq: 880, start: 5, stop: 5.4, fadeTo: 5.4 },
      { type: "sine", freq: 1174.66, start: 5.16, stop: 5.16 + 0.4, fadeTo: 5.16 + 0.4 },
    ]);
    ctx.tones = [];
    s.alarm();
    expect(ctx.tones.map((t) => [t.type, t.freq, +t.start.toFixed(2), +(t.stop - t.start).toFixed(2)])).toEqual([
      ["square", 660, 5, 0.22],
      ["square", 494, 5.22, 0.22],
      ["square", 370, 5.44, 0.22],
    ]);
    s.detach();
  });

  it("keeps the on/off choice on the device and plays nothing while off", async () => {
    vi.stubGlobal("AudioContext", FakeAudio);
    const s = new Sound("test-sound");
    s.enabled = false;
    expect(localStorage.getItem("test-sound")).toBe("off");
    expect(new Sound("test-sound").enabled).toBe(false);
    s.ding();
    expect(FakeAudio.made).toHaveLength(0);
    expect(s.state).toBe("off");
  });
});
