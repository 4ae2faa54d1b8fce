// The board's clock: server time (the device clock plus the offset the last
// snapshot measured), advanced by the board once a second. What follows it
// (the age and countdown texts, the cards' late and critical marks, the
// header's clock and late count) registers a follower and is updated by one
// pass per tick outside Vue's rendering: a follower writes a text node only
// when its text changed, and sets a reactive mark only when the mark flips,
// so a tick that changes no mark re-renders nothing.
import type { InjectionKey } from "vue";

export type Follower = (now: number) => void;

export class BoardClock {
  private offset = 0;
  private current: number;
  private readonly followers = new Set<Follower>();

  constructor(deviceNow: number = Date.now()) {
    this.current = deviceNow;
  }

  /** The board's time, as of the last tick or sync. */
  now(): number {
    return this.current;
  }

  /** Calls `f` with the time at once and on every tick until the returned function is called. */
  follow(f: Follower): () => void {
    this.followers.add(f);
    f(this.current);
    return () => void this.followers.delete(f);
  }

  /** Reads the device clock again and updates every follower. */
  tick(deviceNow: number = Date.now()): void {
    this.current = deviceNow + this.offset;
    for (const f of this.followers) f(this.current);
  }

  /** Sets the time to the server's (`serverNow` read at `deviceNow`) and updates every follower. */
  sync(serverNow: number, deviceNow: number = Date.now()): void {
    this.offset = serverNow - deviceNow;
    this.tick(deviceNow);
  }
}

export const boardClock: InjectionKey<BoardClock> = Symbol("kds-clock");
