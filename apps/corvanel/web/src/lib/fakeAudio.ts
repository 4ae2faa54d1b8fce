// A Web Audio stand-in for the tests of the sound module and of the screens
// that play sounds. Like a browser with autoplay blocked, a context starts in
// `FakeAudio.startState` and resume() starts it only after a user gesture
// (userGesture below); until then the promise waits, as the browser's does.
// Every tone asked of a context is recorded.

export interface FakeTone {
  type: string;
  freq: number;
  start: number;
  stop: number;
  level?: number;
  fadeTo?: number;
}

export class FakeAudio {
  static made: FakeAudio[] = [];
  static startState: AudioContextState = "suspended";
  static activated = false;

  state: AudioContextState = FakeAudio.startState;
  currentTime = 5;
  destination = {};
  tones: FakeTone[] = [];
  onstatechange: (() => void) | null = null;
  private waiting: (() => void)[] = [];

  constructor() {
    FakeAudio.made.push(this);
  }

  /** Forgets the contexts made and blocks audio again. */
  static reset(startState: AudioContextState = "suspended"): void {
    FakeAudio.made = [];
    FakeAudio.startState = startState;
    FakeAudio.activated = false;
  }

  resume(): Promise<void> {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      if (!FakeAudio.activated) return;
      if (this.state !== "running") {
        this.state = "running";
        this.onstatechange?.();
      }
      for (const done of this.waiting.splice(0)) done();
    });
  }

  close(): Promise<void> {
    this.state = "closed";
    return Promise.resolve();
  }

  createOscillator() {
    const tone: FakeTone = { type: "sine", freq: 0, start: 0, stop: 0 };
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
        setValueAtTime: (v: number) => (tone().level = v),
        exponentialRampToValueAtTime: (_v: number, t: number) => (tone().fadeTo = t),
      },
      connect() {},
    };
  }
}

/** A tap (or a key press) on the page: from now on audio may start. */
export function userGesture(type: "pointerdown" | "pointerup" | "keydown" = "pointerdown"): void {
  FakeAudio.activated = true;
  const ev = type === "keydown" ? new KeyboardEvent(type, { key: "a" }) : new Event(type);
  window.dispatchEvent(ev);
}
