// The one way the pages talk JSON to the server. It sends what the server's
// checks expect: the session's CSRF token on staff pages (from the
// "csrf-token" meta element), the page language on guest pages
// (X-Corvanel-Lang) and, for the submissions that must not happen twice, an
// Idempotency-Key that the caller keeps for retries of the same content.

import { isGuestPage, pageLang } from "./i18n";

export interface ApiOptions {
  method?: string;
  /** A plain value is sent as JSON; FormData, URLSearchParams, Blob and text go as they are. */
  body?: unknown;
  headers?: Record<string, string>;
  /** From newIdempotencyKey(), reused when the same submission is retried. */
  idempotencyKey?: string;
  signal?: AbortSignal;
}

/** A failed request: `status` is the HTTP status, 0 when no answer came. */
export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly data: unknown;

  constructor(message: string, status: number, code = "", data: unknown = undefined) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.data = data;
  }

  get offline(): boolean {
    return this.status === 0;
  }
}

export const genericError = "Não foi possível concluir a solicitação.";

const safeMethods = new Set(["GET", "HEAD", "OPTIONS"]);

/** The page's CSRF token, or empty text. */
export function csrfToken(doc: Document = document): string {
  return doc.querySelector<HTMLMetaElement>('meta[name="csrf-token"]')?.content ?? "";
}

/**
 * A random key for the Idempotency-Key header: 32 characters of letters,
 * digits, "-" and "_". Uses getRandomValues, which (unlike randomUUID) also
 * works on the plain-HTTP pages of the local network.
 */
export function newIdempotencyKey(): string {
  const bytes = new Uint8Array(24);
  crypto.getRandomValues(bytes);
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function isRawBody(body: unknown): boolean {
  return (
    typeof body === "string" ||
    body instanceof FormData ||
    body instanceof URLSearchParams ||
    body instanceof Blob ||
    body instanceof ArrayBuffer
  );
}

/** The headers of a request made by api(). */
export function requestHeaders(method: string, opts: ApiOptions = {}, doc: Document = document): Headers {
  const h = new Headers();
  h.set("Accept", "application/json");
  if (opts.body !== undefined && !isRawBody(opts.body)) h.set("Content-Type", "application/json");
  if (!safeMethods.has(method)) {
    const token = csrfToken(doc);
    if (token) h.set("X-CSRF-Token", token);
  }
  if (isGuestPage(doc)) h.set("X-Corvanel-Lang", pageLang(doc));
  if (opts.idempotencyKey) h.set("Idempotency-Key", opts.idempotencyKey);
  for (const [k, v] of Object.entries(opts.headers ?? {})) h.set(k, v);
  return h;
}

/**
 * Sends a request and answers the decoded JSON (undefined for an empty
 * answer). A status outside 200–299 throws an ApiError carrying the server's
 * `error` message and `code`; a network failure throws one with status 0.
 */
export async function api<T = unknown>(url: string, opts: ApiOptions = {}): Promise<T> {
  const method = (opts.method ?? (opts.body === undefined ? "GET" : "POST")).toUpperCase();
  const body =
    opts.body === undefined ? undefined : isRawBody(opts.body) ? (opts.body as BodyInit) : JSON.stringify(opts.body);

  let res: Response;
  try {
    res = await fetch(url, {
      method,
      headers: requestHeaders(method, opts),
      body,
      credentials: "same-origin",
      cache: "no-store",
      signal: opts.signal,
    });
  } catch (e) {
    if (e instanceof DOMException && e.name === "AbortError") throw e;
    throw new ApiError(genericError, 0);
  }

  let data: unknown;
  const text = await res.text().catch(() => "");
  if (text && (res.headers.get("Content-Type") ?? "").includes("json")) {
    try {
      data = JSON.parse(text);
    } catch {
      data = undefined;
    }
  }
  if (!res.ok) {
    const obj = data && typeof data === "object" ? (data as Record<string, unknown>) : {};
    const message = typeof obj.error === "string" && obj.error ? obj.error : genericError;
    throw new ApiError(message, res.status, typeof obj.code === "string" ? obj.code : "", data);
  }
  return data as T;
}
