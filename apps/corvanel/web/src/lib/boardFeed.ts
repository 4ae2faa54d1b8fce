// The feed of a board that reads its whole payload again on a change (the
// waitlist's staff board and TV board, the pickup-number TV board): the
// stream opens with the board's payload as its "snapshot" event and goes on
// with events of one name ("waitlist", "web_order") that carry nothing but
// mean "read the payload again". Every board of the establishment receives
// the same event at once, so each waits a random moment of up to 400 ms
// before reading; events that arrive meanwhile, or while a read is under way,
// make one more read, never one each. A payload whose watermark is lower than
// the last one applied is dropped (a payload without one is always applied).
// The stream's reconnection, offline polling and its "gone" and 401/403
// endings are those of LiveList.

import { LiveList, type LiveRecord, type LiveState, type SnapshotSource } from "./liveList";

export const rereadMaxDelayMs = 400;

export interface FeedOptions<P> {
  eventsUrl: string;
  snapshotUrl: string;
  /** The stream's event that means "read the payload again". */
  event: string;
  /** Called with every payload that is not older than the one shown. */
  apply: (payload: P, source: SnapshotSource) => void;
  onState?: (state: LiveState) => void;
  /** Overridable for tests. */
  random?: () => number;
  fetch?: typeof fetch;
}

/**
 * Whether a payload read at `watermark` may replace the one applied at
 * `applied`: everything is applied unless it is older.
 */
export function notOlder(watermark: unknown, applied: number): boolean {
  const wm = Number(watermark);
  return watermark === undefined || watermark === null || !Number.isFinite(wm) || wm >= applied;
}

export class BoardFeed<P extends object> {
  /** The watermark of the payload shown (or of a change the board made itself). */
  applied = Number.NEGATIVE_INFINITY;

  private readonly live: LiveList<LiveRecord>;
  private readonly random: () => number;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private reading: Promise<void> | null = null;
  private again = false;
  private closed = false;

  constructor(private readonly opts: FeedOptions<P>) {
    this.random = opts.random ?? Math.random;
    // The list itself stays empty: its record event is one the stream never sends.
    this.live = new LiveList<LiveRecord>({
      endpoint: opts.eventsUrl,
      snapshotUrl: opts.snapshotUrl,
      listKey: "records",
      recordEvent: "record",
      watermarkKey: "watermark",
      closedStatuses: [],
      extra: { [opts.event]: () => this.later() },
      onSnapshot: (snap, _previous, source) => void this.offer(snap as P, source),
      onState: opts.onState,
      random: this.random,
      fetch: opts.fetch,
    });
  }

  start(): void {
    this.live.start();
  }

  close(): void {
    this.closed = true;
    clearTimeout(this.timer);
    this.timer = undefined;
    this.live.close();
  }

  /** Shows a payload unless it is older than the one shown; answers whether it did. */
  offer(payload: P, source: SnapshotSource = "fetch"): boolean {
    if (this.closed || !payload || typeof payload !== "object") return false;
    const wm = (payload as { watermark?: unknown }).watermark;
    if (!notOlder(wm, this.applied)) return false;
    const n = Number(wm);
    if (Number.isFinite(n)) this.applied = n;
    this.opts.apply(payload, source);
    return true;
  }

  /** Marks a change the board made itself, so that a payload read before it is not shown. */
  seen(changeSeq: unknown): void {
    const n = Number(changeSeq);
    if (Number.isFinite(n) && n > this.applied) this.applied = n;
  }

  /** Reads the payload now (a read under way is followed by one more). */
  read(): Promise<void> {
    if (this.closed) return Promise.resolve();
    if (this.reading) {
      this.again = true;
      return this.reading;
    }
    this.reading = this.live.resync().finally(() => {
      this.reading = null;
      if (this.again && !this.closed) {
        this.again = false;
        void this.read();
      }
    });
    return this.reading;
  }

  /** Reads the payload after a random wait of up to 400 ms, once for any number of events. */
  later(): void {
    if (this.closed || this.timer !== undefined) return;
    const wait = Math.floor(this.random() * rereadMaxDelayMs);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      void this.read();
    }, wait);
  }
}
