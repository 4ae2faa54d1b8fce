// The bill in the browser: the guest's reads of the table's bill (coalesced,
// so that a burst of payments cannot spend the visitor's reads), the split
// of a balance into parts, and the staff panel's payment method labels.

import { pageLang } from "./i18n";

/** A read that failed: `status` 0 without an answer; `retryAfterMs` from a 429. */
export class ReadError extends Error {
  constructor(
    readonly status: number,
    readonly retryAfterMs = 0,
  ) {
    super(`read failed: ${status}`);
  }
}

/** GETs `url` as JSON with the page language; throws ReadError. */
export async function readJSON<T>(url: string, doc: Document = document): Promise<T> {
  let res: Response;
  try {
    res = await fetch(url, {
      headers: { Accept: "application/json", "X-Corvanel-Lang": pageLang(doc) },
      credentials: "same-origin",
      cache: "no-store",
    });
  } catch {
    throw new ReadError(0);
  }
  if (!res.ok) {
    const after = Number(res.headers.get("Retry-After"));
    throw new ReadError(res.status, res.status === 429 ? (after > 0 ? after : 60) * 1000 : 0);
  }
  return (await res.json()) as T;
}

export interface ReaderOptions<T> {
  read: () => Promise<T>;
  onAnswer: (value: T) => void;
  onError: (e: unknown) => void;
  /** Least time between the starts of two reads. */
  minGapMs?: number;
  now?: () => number;
}

export interface Reader {
  /** Asks for a read: now, after the gap, or once more after the one in flight. */
  request(): void;
  /** The time before which nothing is read (a 429's Retry-After), or 0. */
  readonly pausedUntil: number;
  stop(): void;
}

/**
 * A reader that never runs two reads at once: a request during a read asks
 * for exactly one more after it; reads start at least `minGapMs` apart; a
 * 429 (ReadError with retryAfterMs) stops reading until its time has passed.
 */
export function coalescedReader<T>(opts: ReaderOptions<T>): Reader {
  const gap = opts.minGapMs ?? 2000;
  const now = opts.now ?? (() => Date.now());
  let inFlight = false;
  let again = false;
  let last = -Infinity;
  let paused = 0;
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;

  async function fire(): Promise<void> {
    timer = undefined;
    if (stopped) return;
    inFlight = true;
    again = false;
    last = now();
    try {
      const value = await opts.read();
      if (!stopped) opts.onAnswer(value);
    } catch (e) {
      if (e instanceof ReadError && e.retryAfterMs > 0) paused = now() + e.retryAfterMs;
      if (!stopped) opts.onError(e);
    } finally {
      inFlight = false;
      if (again) request();
    }
  }

  function request(): void {
    if (stopped) return;
    if (inFlight) {
      again = true;
      return;
    }
    if (timer !== undefined) return; // one read is already waiting
    const wait = Math.max(last + gap, paused) - now();
    if (wait > 0) timer = setTimeout(() => void fire(), wait);
    else void fire();
  }

  return {
    request,
    get pausedUntil() {
      return paused > now() ? paused : 0;
    },
    stop() {
      stopped = true;
      clearTimeout(timer);
    },
  };
}

/** A balance split into `parts` whole-cent parts; the cents left over go to the first part. */
export interface Split {
  parts: number;
  /** Every part when they are equal; else the parts after the first. */
  low: number;
  /** The first part (equal to `low` when the split is even). */
  high: number;
  even: boolean;
}

export function splitBalance(balanceCents: number, parts: number): Split | null {
  if (!Number.isInteger(parts) || parts < 1 || balanceCents <= 0) return null;
  const low = Math.floor(balanceCents / parts);
  const high = balanceCents - low * (parts - 1);
  return { parts, low, high, even: high === low };
}

/** The payment methods in their fixed order with the server's labels (paymentMethodLabels). */
export const paymentMethodLabels: Record<string, string> = {
  cash: "Dinheiro",
  pix: "Pix",
  debit: "Cartão de débito",
  credit: "Cartão de crédito",
  voucher: "Vale-refeição",
  other: "Outra forma",
};

/**
 * How the guest said they will pay ("pix", "card", "cash"), as staff read it:
 * the method's label ("Pix", "Cartão", "Dinheiro"); another code as it came.
 */
export function requestedMethodLabel(code: string): string {
  if (code === "card") return "Cartão";
  return paymentMethodLabels[code] ?? code;
}

/** A number of parts for staff: "1 parte", "3 partes". */
export function partsLabel(n: number): string {
  return `${n} ${n === 1 ? "parte" : "partes"}`;
}

/**
 * Cents from a money text typed by staff ("50", "50,00", "1.234,56",
 * "R$ 12,5"); null for anything else.
 */
export function parseMoney(text: string): number | null {
  let s = text.trim();
  if (s.startsWith("R$")) s = s.slice(2).trim();
  let m = /^(\d{1,3}(?:\.\d{3})+),(\d{2})$/.exec(s);
  if (m) s = `${m[1].replace(/\./g, "")},${m[2]}`;
  m = /^(\d{1,9})(?:[.,](\d{1,2}))?$/.exec(s);
  if (!m) return null;
  return Number(m[1]) * 100 + Number((m[2] ?? "0").padEnd(2, "0"));
}

/** Cents as a staff money text for an input ("1234,56"). */
export function moneyInput(cents: number): string {
  const abs = Math.abs(cents);
  return `${cents < 0 ? "-" : ""}${Math.floor(abs / 100)},${String(abs % 100).padStart(2, "0")}`;
}

/**
 * The Idempotency-Key of a form that must not take effect twice (a
 * payment): the same key while the same content is sent again (a retry
 * after a lost answer is then answered once), a new one when the content
 * changed or after a success.
 */
export class IdempotentForm {
  private key = "";
  private body = "";

  constructor(private readonly newKey: () => string) {}

  keyFor(body: unknown): string {
    const text = JSON.stringify(body);
    if (!this.key || text !== this.body) {
      this.key = this.newKey();
      this.body = text;
    }
    return this.key;
  }

  /** A send of this form went out and has not succeeded yet. */
  get pending(): boolean {
    return this.key !== "";
  }

  succeeded(): void {
    this.key = "";
    this.body = "";
  }
}

/** What the staff panel says after asking for a pre-bill on the printer. */
export function printReport(status: number, printer = "", error = ""): string {
  if (status === 202) return `Pré-conta enviada para a impressora ${printer}.`;
  if (status === 409) return error;
  if (status === 401 || status === 403) return "Sua sessão mudou. Recarregue a página.";
  if (status === 0) return "Sem conexão. Confira a rede e tente de novo.";
  return "Não foi possível enviar para a impressora. A impressão pelo navegador continua disponível.";
}
