// The boards' sounds through Web Audio: the two-tone ding of a new arrival
// (880 Hz and 1174.66 Hz starting 0.16 s apart, each fading out within
// 0.4 s), the alarm of a cancellation (three square tones of 660, 494 and
// 370 Hz, 0.22 s apart and 0.22 s long) and the plain beep of the call
// boards. Each screen keeps one AudioContext for all its sounds.
//
// Browsers keep audio locked until the person touches the page: a context
// made before that stays "suspended" and plays nothing. The screen makes its
// context when it mounts and shows the state the context really is in ("Ativar
// som" while it is locked), follows its "statechange" events, and resumes it
// at the first click, tap or key press. The on/off choice is kept on the
// device under a key the caller gives; without a key the sound is always on.

import { shallowRef, type Ref } from "vue";

type AudioCtor = typeof AudioContext;

/** "on", "off", or "blocked" while the browser has not let audio play yet. */
export type SoundState = "on" | "off" | "blocked";

export class Sound {
  private ctx: AudioContext | null = null;
  private enabledValue: boolean;
  private readonly current: Ref<SoundState>;
  private readonly listeners = new Set<() => void>();
  private readonly unlock = () => this.resume();

  constructor(
    private readonly storageKey = "",
    private readonly win: Window = window,
  ) {
    this.enabledValue = storageKey ? readChoice(win, storageKey) : true;
    this.current = shallowRef(this.read());
  }

  /** The state now: "on", "off", or "blocked" while audio is locked. */
  get state(): SoundState {
    return this.current.value;
  }

  /** The same state as a Vue ref, kept up to date, for a screen to show. */
  get status(): Readonly<Ref<SoundState>> {
    return this.current;
  }

  /** Calls `fn` after every look at the state; returns the function that stops it. */
  onChange(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  /**
   * Makes the screen's context and reads its state (a browser that blocks
   * audio gives it "suspended"), then listens for the first click, tap or
   * key press that lets audio play. Touch screens grant that on the end of
   * the tap, mice and keys on the press: all three are heard.
   */
  attach(): void {
    for (const type of ["pointerdown", "pointerup", "keydown"]) this.win.addEventListener(type, this.unlock, true);
    this.resume();
  }

  detach(): void {
    for (const type of ["pointerdown", "pointerup", "keydown"]) this.win.removeEventListener(type, this.unlock, true);
    if (this.ctx) this.ctx.onstatechange = null;
    void this.ctx?.close().catch(() => {});
    this.ctx = null;
  }

  get enabled(): boolean {
    return this.enabledValue;
  }

  set enabled(on: boolean) {
    this.enabledValue = on;
    if (this.storageKey) {
      try {
        this.win.localStorage.setItem(this.storageKey, on ? "on" : "off");
      } catch {
        // A device without storage keeps the choice for this page only.
      }
    }
    this.resume();
    this.refresh();
  }

  /** Asks the browser to let audio play (from a click or key handler). */
  resume(): void {
    if (!this.enabledValue) return;
    const ctx = this.ctx ?? (this.context(), this.ctx);
    if (ctx && ctx.state !== "running") {
      void ctx.resume().then(
        () => this.refresh(),
        () => this.refresh(),
      );
    }
    this.refresh();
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

  /** One plain sine tone at full level (the call boards' alert). */
  beep(frequency: number, seconds: number): void {
    const ctx = this.context();
    if (!ctx) return;
    tone(ctx, "sine", frequency, ctx.currentTime, seconds, false, 1);
  }

  /** The context when it may play now; made on first use. */
  private context(): AudioContext | null {
    if (!this.enabledValue) return null;
    if (!this.ctx) {
      const Ctor = this.audioCtor();
      if (!Ctor) return null;
      try {
        this.ctx = new Ctor();
        this.ctx.onstatechange = () => this.refresh();
      } catch {
        return null;
      }
      this.refresh();
    }
    return this.ctx.state === "running" ? this.ctx : null;
  }

  private read(): SoundState {
    if (!this.enabledValue) return "off";
    if (this.ctx) return this.ctx.state === "running" ? "on" : "blocked";
    // Before the context is made: a device without Web Audio has nothing to
    // unlock; elsewhere nothing can play yet.
    return this.audioCtor() ? "blocked" : "on";
  }

  private refresh(): void {
    this.current.value = this.read();
    for (const fn of this.listeners) fn();
  }

  private audioCtor(): AudioCtor | undefined {
    const w = this.win as unknown as { AudioContext?: AudioCtor; webkitAudioContext?: AudioCtor };
    return w.AudioContext ?? w.webkitAudioContext;
  }
}

function readChoice(win: Window, key: string): boolean {
  try {
    return win.localStorage.getItem(key) !== "off";
  } catch {
    return true;
  }
}

function tone(
  ctx: AudioContext,
  type: OscillatorType,
  freq: number,
  start: number,
  length: number,
  fade: boolean,
  level = 0.3,
) {
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.type = type;
  osc.frequency.value = freq;
  gain.gain.setValueAtTime(level, start);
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
