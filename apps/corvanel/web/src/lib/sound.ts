// The boards' sounds through Web Audio: the two-tone ding of a new arrival
// (880 Hz and 1174.66 Hz starting 0.16 s apart, each fading out within
// 0.4 s) and the alarm of a cancellation (three square tones of 660, 494 and
// 370 Hz, 0.22 s apart and 0.22 s long). Browsers keep audio locked until the
// person touches the page, so the first click or key press unlocks it. The
// on/off choice is kept on the device under a key the caller gives.

type AudioCtor = typeof AudioContext;

export type SoundState = "on" | "off" | "blocked";

export class Sound {
  private ctx: AudioContext | null = null;
  private enabledValue: boolean;
  private readonly listeners = new Set<() => void>();
  private readonly unlock = () => this.resume();

  constructor(
    private readonly storageKey: string,
    private readonly win: Window = window,
  ) {
    this.enabledValue = readChoice(win, storageKey);
  }

  /** Listens for the first click or key press that lets audio play. */
  attach(): void {
    this.win.addEventListener("pointerdown", this.unlock, true);
    this.win.addEventListener("keydown", this.unlock, true);
  }

  detach(): void {
    this.win.removeEventListener("pointerdown", this.unlock, true);
    this.win.removeEventListener("keydown", this.unlock, true);
    void this.ctx?.close().catch(() => {});
    this.ctx = null;
  }

  get enabled(): boolean {
    return this.enabledValue;
  }

  set enabled(on: boolean) {
    this.enabledValue = on;
    try {
      this.win.localStorage.setItem(this.storageKey, on ? "on" : "off");
    } catch {
      // A device without storage keeps the choice for this page only.
    }
    if (on) this.resume();
    this.changed();
  }

  /** "on", "off", or "blocked" while the browser has not let audio play yet. */
  get state(): SoundState {
    if (!this.enabledValue) return "off";
    return this.ctx && this.ctx.state === "running" ? "on" : this.audioCtor() ? "blocked" : "on";
  }

  onChange(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  ding(): void {
    const ctx = this.context();
    if (!ctx) return;
    const t0 = ctx.currentTime;
    tone(ctx, "sine", 880, t0, 0.4, true);
    tone(ctx, "sine", 1174.66, t0 + 0.16, 0.4, true);
  }

  alarm(): void {
    const ctx = this.context();
    if (!ctx) return;
    try {
      const t0 = ctx.currentTime;
      [660, 494, 370].forEach((f, i) => tone(ctx, "square", f, t0 + i * 0.22, 0.22, false));
    } catch {
      this.ding();
    }
  }

  private context(): AudioContext | null {
    if (!this.enabledValue) return null;
    if (!this.ctx) {
      const Ctor = this.audioCtor();
      if (!Ctor) return null;
      try {
        this.ctx = new Ctor();
        this.ctx.onstatechange = () => this.changed();
      } catch {
        return null;
      }
    }
    return this.ctx.state === "running" ? this.ctx : null;
  }

  private resume(): void {
    if (!this.enabledValue) return;
    const ctx = this.ctx ?? (this.context(), this.ctx);
    if (ctx && ctx.state !== "running") void ctx.resume().then(() => this.changed(), () => {});
  }

  private audioCtor(): AudioCtor | undefined {
    const w = this.win as unknown as { AudioContext?: AudioCtor; webkitAudioContext?: AudioCtor };
    return w.AudioContext ?? w.webkitAudioContext;
  }

  private changed(): void {
    for (const fn of this.listeners) fn();
  }
}

function readChoice(win: Window, key: string): boolean {
  try {
    return win.localStorage.getItem(key) !== "off";
  } catch {
    return true;
  }
}

function tone(ctx: AudioContext, type: OscillatorType, freq: number, start: number, length: number, fade: boolean) {
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.type = type;
  osc.frequency.value = freq;
  gain.gain.setValueAtTime(0.3, start);
  if (fade) gain.gain.exponentialRampToValueAtTime(0.001, start + length);
  osc.connect(gain);
  gain.connect(ctx.destination);
  osc.start(start);
  osc.stop(start + length);
}

/**
 * A reminder: every `seconds` it asks `due` and plays `play` when it holds.
 * Returns the function that stops it.
 */
export function reminder(seconds: number, due: () => boolean, play: () => void): () => void {
  if (!(seconds > 0)) return () => {};
  const timer = setInterval(() => {
    if (due()) play();
  }, seconds * 1000);
  return () => clearInterval(timer);
}
