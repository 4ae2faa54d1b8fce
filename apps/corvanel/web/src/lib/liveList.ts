// The live list of the boards: one list of records by id, filled by the
// stream's "snapshot" event and kept current by one named record event. A
// record at or below the snapshot's watermark, or not newer than the one held,
// is ignored; a record in a closed status leaves the list. The stream is read
// with openStream (events.ts); when it breaks, the next attempt waits 3 s,
// doubling up to 60 s with ±20 % jitter. After 15 s without a connection the
// list reports "offline" and reads the snapshot address every 30 s until the
// stream is back; it also reads it when the page becomes visible and every 60
// to 90 s while open. A snapshot answer 401 or 403 ends the list as
// "unauthorized", a 404 (or the stream's "gone" event) as "gone".

import { openStream, type Stream, type StreamState } from "./events";

export type LiveState = "connecting" | "open" | "reconnecting" | "offline" | "gone" | "unauthorized";

export interface LiveRecord {
  id: number;
  changeSeq: number;
  status: string;
}

/** How a snapshot arrived: first thing on a stream, or read by a resync. */
export type SnapshotSource = "stream" | "fetch";

export interface LiveListOptions<R extends LiveRecord> {
  endpoint: string;
  snapshotUrl: string;
  /** The snapshot's list key ("orders"), record event ("order") and watermark key ("ordersWatermark"). */
  listKey: string;
  recordEvent: string;
  watermarkKey: string;
  /** Statuses that take a record off the list. */
  closedStatuses: readonly string[];
  /** Other named events of the stream, with their handlers. */
  extra?: Record<string, (data: unknown) => void>;
  /** After a snapshot replaced the list; `previous` is the list before it. */
  onSnapshot?: (snapshot: Record<string, unknown>, previous: ReadonlyMap<number, R>, source: SnapshotSource) => void;
  /** After a record changed the list (`previous` is the record held before, if any). */
  onRecord?: (record: R, previous: R | undefined) => void;
  onState?: (state: LiveState) => void;
  /** Overridable for tests. */
  random?: () => number;
  fetch?: typeof fetch;
}

export const reconnectBaseMs = 3000;
export const reconnectMaxMs = 60_000;
export const offlineAfterMs = 15_000;
export const offlinePollMs = 30_000;

/** The wait before attempt `failures` (1 for the first): base·2^(n−1) up to 60 s, ±20 %. */
export function backoffDelay(baseMs: number, failures: number, random: () => number = Math.random): number {
  const plain = Math.min(reconnectMaxMs, baseMs * 2 ** Math.max(0, failures - 1));
  return Math.round(plain * (0.8 + 0.4 * random()));
}

export class LiveList<R extends LiveRecord> {
  records = new Map<number, R>();
  state: LiveState = "connecting";
  watermark = 0;

  private stream: Stream | null = null;
  private closed = false;
  private offlineTimer: ReturnType<typeof setTimeout> | undefined;
  private pollTimer: ReturnType<typeof setTimeout> | undefined;
  private resyncTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly closedStatuses: Set<string>;
  private readonly random: () => number;
  private readonly onVisible = () => {
    if (document.visibilityState === "visible") void this.resync();
  };

  constructor(private readonly opts: LiveListOptions<R>) {
    this.closedStatuses = new Set(opts.closedStatuses);
    this.random = opts.random ?? Math.random;
  }

  start(): void {
    this.opts.onState?.(this.state);
    this.armOffline();
    document.addEventListener("visibilitychange", this.onVisible);
    this.stream = openStream(this.opts.endpoint, {
      on: {
        ...(this.opts.extra ?? {}),
        snapshot: (data) => this.snapshot(data, "stream"),
        [this.opts.recordEvent]: (data) => {
          if (data && typeof data === "object") this.apply(data as R);
        },
        gone: (data) => {
          this.opts.extra?.gone?.(data);
          this.end("gone");
        },
      },
      onState: (s, status) => this.streamState(s, status),
      nextDelay: (retry, failures) => backoffDelay(Math.max(retry, reconnectBaseMs), failures, this.random),
    });
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.stream?.close();
    clearTimeout(this.offlineTimer);
    clearTimeout(this.pollTimer);
    clearTimeout(this.resyncTimer);
    document.removeEventListener("visibilitychange", this.onVisible);
  }

  /**
   * Takes one record (from the stream or an action's answer). Answers whether
   * the list changed.
   */
  apply(record: R): boolean {
    if (this.closed || typeof record?.id !== "number") return false;
    const seq = typeof record.changeSeq === "number" ? record.changeSeq : 0;
    if (seq > 0 && seq <= this.watermark) return false;
    const held = this.records.get(record.id);
    if (held && seq <= held.changeSeq) return false;
    const next = new Map(this.records);
    if (this.closedStatuses.has(record.status)) {
      if (!held) {
        // Closing a record the list never held changes nothing on it, but the
        // caller may still care (an order closed while the screen was away).
        this.opts.onRecord?.(record, undefined);
        return false;
      }
      next.delete(record.id);
    } else {
      next.set(record.id, record);
    }
    this.records = next;
    this.opts.onRecord?.(record, held);
    return true;
  }

  /** Reads the snapshot address now and replaces the list with its answer. */
  async resync(): Promise<void> {
    if (this.closed) return;
    let res: Response;
    try {
      res = await (this.opts.fetch ?? fetch)(this.opts.snapshotUrl, {
        headers: { Accept: "application/json" },
        credentials: "same-origin",
        cache: "no-store",
      });
    } catch {
      return;
    }
    if (this.closed) return;
    if (res.status === 401 || res.status === 403) return this.end("unauthorized");
    if (res.status === 404) return this.end("gone");
    if (!res.ok) return;
    let body: unknown;
    try {
      body = await res.json();
    } catch {
      return;
    }
    this.snapshot(body, "fetch");
  }

  private snapshot(data: unknown, source: SnapshotSource): void {
    if (this.closed || !data || typeof data !== "object") return;
    const snap = data as Record<string, unknown>;
    const list = Array.isArray(snap[this.opts.listKey]) ? (snap[this.opts.listKey] as R[]) : [];
    const wm = Number(snap[this.opts.watermarkKey]);
    this.watermark = Number.isFinite(wm) ? wm : 0;
    const previous = this.records;
    const next = new Map<number, R>();
    for (const r of list) {
      if (r && typeof r.id === "number" && !this.closedStatuses.has(r.status)) next.set(r.id, r);
    }
    this.records = next;
    this.opts.onSnapshot?.(snap, previous, source);
  }

  private streamState(s: StreamState, status?: number): void {
    if (this.closed) return;
    switch (s) {
      case "open":
        clearTimeout(this.offlineTimer);
        clearTimeout(this.pollTimer);
        this.offlineTimer = this.pollTimer = undefined;
        this.setState("open");
        this.armResync();
        return;
      case "connecting":
      case "reconnecting":
        clearTimeout(this.resyncTimer);
        if (this.state !== "offline") this.setState(s);
        this.armOffline();
        return;
      case "closed":
        if (status === 401 || status === 403) this.end("unauthorized");
        else if (status === 404 || status === 410) this.end("gone");
        else if (status !== 200) {
          // The stream gave up on an answer that asking again cannot change;
          // keep the list current by reading the snapshot.
          this.setState("offline");
          this.pollOffline();
        }
        return;
    }
  }

  private armOffline(): void {
    if (this.offlineTimer !== undefined || this.state === "offline") return;
    this.offlineTimer = setTimeout(() => {
      this.offlineTimer = undefined;
      if (this.closed || this.state === "open") return;
      this.setState("offline");
      this.pollOffline();
    }, offlineAfterMs);
  }

  private pollOffline(): void {
    clearTimeout(this.pollTimer);
    void this.resync();
    const again = () => {
      if (this.closed || this.state !== "offline") return;
      void this.resync();
      this.pollTimer = setTimeout(again, offlinePollMs);
    };
    this.pollTimer = setTimeout(again, offlinePollMs);
  }

  private armResync(): void {
    clearTimeout(this.resyncTimer);
    const wait = 60_000 + Math.round(this.random() * 30_000);
    this.resyncTimer = setTimeout(() => {
      if (this.closed || this.state !== "open") return;
      void this.resync();
      this.armResync();
    }, wait);
  }

  private end(state: "gone" | "unauthorized"): void {
    if (this.closed) return;
    this.setState(state);
    this.close();
  }

  private setState(s: LiveState): void {
    if (this.state === s) return;
    this.state = s;
    this.opts.onState?.(s);
  }
}
