// The staff's queue of open calls, shared by the waiter panel's island and
// the watch page: the snapshot of /api/calls and the stream's "call" events
// merged by change number, oldest call first.

export interface QueueCall {
  id: number;
  changeSeq: number;
  status: string;
  createdAt: string;
}

/** A call stays in the queue while it is pending or acknowledged. */
export function isOpen(c: QueueCall): boolean {
  return c.status === "pending" || c.status === "acknowledged";
}

/** The open calls of a snapshot, by id. */
export function snapshotCalls<C extends QueueCall>(list: readonly C[] | undefined): Map<number, C> {
  const out = new Map<number, C>();
  for (const c of list ?? []) if (isOpen(c)) out.set(c.id, c);
  return out;
}

/**
 * The queue after `c`: a copy with `c` in it (or without it once it is
 * closed), or null when the queue already holds that change or a later one.
 */
export function applyCall<C extends QueueCall>(calls: ReadonlyMap<number, C>, c: C): Map<number, C> | null {
  const known = calls.get(c.id);
  if (known && known.changeSeq >= c.changeSeq) return null;
  const next = new Map(calls);
  if (isOpen(c)) next.set(c.id, c);
  else next.delete(c.id);
  return next;
}

/** Oldest first; the id breaks ties. */
export function ordered<C extends QueueCall>(calls: ReadonlyMap<number, C>): C[] {
  return Array.from(calls.values()).sort((a, b) => Date.parse(a.createdAt) - Date.parse(b.createdAt) || a.id - b.id);
}

/**
 * The queue as a screen follows it: the open calls by id, the snapshot's
 * watermark (events at or below it are already in the snapshot) and the
 * difference between the server's clock and this device's.
 */
export class CallQueue<C extends QueueCall> {
  calls = new Map<number, C>();
  private watermark = 0;
  private skewMs = 0;

  constructor(private readonly now: () => number = Date.now) {}

  /** Replaces the queue with a snapshot of the stream. */
  snapshot(data: unknown): void {
    const snap = (data ?? {}) as { calls?: C[]; watermark?: number; serverTime?: string };
    this.clock(snap.serverTime);
    this.watermark = snap.watermark ?? 0;
    this.calls = snapshotCalls(snap.calls);
  }

  /**
   * Applies one "call" event. Null when it changed nothing; else whether it
   * brought a pending call the queue did not hold (a new call to announce).
   */
  event(data: unknown): { fresh: boolean } | null {
    const c = data as C & { serverTime?: string };
    this.clock(c.serverTime);
    if (c.changeSeq > 0 && c.changeSeq <= this.watermark) return null;
    const fresh = !this.calls.has(c.id) && c.status === "pending";
    const next = applyCall(this.calls, c);
    if (!next) return null;
    this.calls = next;
    return { fresh };
  }

  /** Applies a call as an action's answer returned it; false when stale. */
  apply(c: C): boolean {
    const next = applyCall(this.calls, c);
    if (next) this.calls = next;
    return next !== null;
  }

  /** Minutes since the call was made, on the server's clock. */
  minutesWaited(c: QueueCall, nowMs = this.now()): number {
    return (nowMs + this.skewMs - Date.parse(c.createdAt)) / 60000;
  }

  private clock(serverTime: unknown): void {
    const t = typeof serverTime === "string" ? Date.parse(serverTime) : NaN;
    if (!Number.isNaN(t)) this.skewMs = t - this.now();
  }
}

/** "agora" under a minute, else whole minutes. */
export function waitedLabel(minutes: number): string {
  const m = Math.floor(minutes);
  return Number.isNaN(m) || m < 1 ? "agora" : `${m} min`;
}
