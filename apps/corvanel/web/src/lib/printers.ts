// The printers' state as the staff panel and the kitchen board read it from
// the server (printing status answers), and the polling they share: read at
// once, then every 30 seconds and again whenever the tab becomes visible;
// stop for good on 401, 403 or 404 or when the answer says there is nothing
// to watch; keep going through other failures and network errors.

import { api, ApiError } from "./http";

/** One printer as the status answers describe it. */
export interface PrinterState {
  id: number;
  name: string;
  state: "ok" | "failing" | "off";
  failingSince: string | null;
  error: string;
  message: string;
  pending: number;
}

/** The staff status answer (/api/printing/status). */
export interface PrintingStatus {
  printers: PrinterState[];
  failing: number;
  bill: { printerId: number; name: string; state: string } | null;
  canManage: boolean;
  serverTime: string;
}

/** The advice shown when a failing printer's message is empty. */
export const genericPrinterAdvice = "Confira se a impressora está ligada e conectada à rede.";

/** "HH:MM" of an instant in the browser's own zone; empty for a missing or invalid one. */
export function localHourMinute(iso: string | null | undefined): string {
  if (!iso) return "";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

/** "1 papel esperando", "3 papéis esperando", or empty for none. */
export function pendingText(n: number): string {
  if (!n || n < 1) return "";
  return n === 1 ? "1 papel esperando" : `${n} papéis esperando`;
}

export interface PollOptions<T> {
  url: string;
  /** Called with every successful answer. */
  onAnswer: (body: T) => void;
  /** Whether polling ends after this answer (nothing left to watch). */
  finished: (body: T) => boolean;
  intervalMs?: number;
  doc?: Document;
  /** The reader; the api() of http.ts by default. */
  read?: (url: string) => Promise<T>;
}

/** A running poll; stop() ends it (also its visibility listener). */
export interface Poll {
  stop(): void;
  readonly stopped: boolean;
}

const finalStatuses = new Set([401, 403, 404]);

/** Starts polling `url` at once. One request at a time. */
export function pollStatus<T>(opts: PollOptions<T>): Poll {
  const doc = opts.doc ?? document;
  const read = opts.read ?? ((url: string) => api<T>(url));
  const interval = opts.intervalMs ?? 30_000;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let busy = false;
  let stopped = false;

  const schedule = () => {
    clearTimeout(timer);
    if (!stopped) timer = setTimeout(tick, interval);
  };
  async function tick(): Promise<void> {
    if (stopped || busy) return;
    busy = true;
    try {
      const body = await read(opts.url);
      if (stopped) return;
      opts.onAnswer(body);
      if (opts.finished(body)) poll.stop();
    } catch (e) {
      if (e instanceof ApiError && finalStatuses.has(e.status)) poll.stop();
    } finally {
      busy = false;
      schedule();
    }
  }
  const onVisible = () => {
    if (doc.visibilityState === "visible") void tick();
  };
  const poll: Poll = {
    stop() {
      stopped = true;
      clearTimeout(timer);
      doc.removeEventListener("visibilitychange", onVisible);
    },
    get stopped() {
      return stopped;
    },
  };
  doc.addEventListener("visibilitychange", onVisible);
  void tick();
  return poll;
}
