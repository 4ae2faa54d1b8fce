// The guest's side of the waitlist: the shapes of the answers the join and
// ticket pages read, and the small rules the page applies to them (the wait
// estimate in words, the newest-answer check, the join request that needs its
// status, the device's position).

import { requestHeaders } from "../lib/http";
import { t } from "../lib/i18n";

export interface Estimate {
  minMinutes: number;
  maxMinutes: number;
}

export interface TicketLinks {
  page: string;
  status: string;
  events: string;
  coming: string;
  moreTime: string;
  cancel: string;
  /** Empty over plain HTTP: the contact is only taken over HTTPS. */
  contact: string;
  /** The ticket page on the HTTPS address, or empty. */
  secure: string;
}

export interface Sector {
  id: number;
  name: string;
  sortOrder: number;
}

export interface QueueInfo {
  open: boolean;
  reason: string;
  message: string;
  waiting: number;
  estimate: Estimate | null;
  maxPartySize: number;
  priorityEnabled: boolean;
  toleranceMinutes: number;
}

/** What GET queueUrl answers: the queue now and the device's open ticket, if any. */
export interface QueuePayload {
  ticket: { number: number; status: string; links: TicketLinks } | null;
  queue: QueueInfo;
  sectors: Sector[];
  serverTime: string;
}

export interface PublicTicket {
  number: number;
  status: string;
  partySize: number;
  sectorName: string;
  priority: boolean;
  priorityRequested: boolean;
  position: number;
  ahead: number;
  estimate: Estimate | null;
  createdAt: string;
  calledAt: string | null;
  callCount: number;
  deadlineAt: string | null;
  canExtend: boolean;
  extended: boolean;
  comingAt: string | null;
  tableLabel: string;
  closeReason: string;
  changeSeq: number;
}

/** What the ticket routes answer (the join adds `links`). */
export interface TicketPayload {
  ticket: PublicTicket;
  queue: { waiting: number; paused: boolean; toleranceMinutes: number; extraMinutes: number };
  serverTime: string;
  watermark: number;
  /** Present only where a contact can be given (HTTPS). */
  hasContact?: boolean;
  links?: TicketLinks;
}

export interface Presence {
  ok: boolean;
  code: string;
  message: string;
}

export interface Brand {
  color?: string;
  logoUrl?: string;
  coverUrl?: string;
  name?: string;
}

export interface JoinBody {
  partySize: number;
  sectorId: number | null;
  priorityRequested: boolean;
  another: boolean;
  lat?: number;
  lng?: number;
  accuracy?: number;
}

/** Statuses after which a ticket no longer changes. */
export const closedStatuses: readonly string[] = ["seated", "cancelled", "no_show", "expired"];

export function isClosed(status: string): boolean {
  return closedStatuses.includes(status);
}

/** The wait in words: "10 a 20 min", "até 15 min" (no lower bound), or that there is none. */
export function estimateText(e: Estimate | null | undefined): string {
  if (!e || !(e.maxMinutes > 0)) return t("js.fila.no_estimate", "Sem estimativa no momento");
  if (e.minMinutes > 0 && e.minMinutes < e.maxMinutes) {
    return t("js.fila.estimate_range", "{min} a {max} min", { min: e.minMinutes, max: e.maxMinutes });
  }
  return t("js.fila.estimate_upto", "até {max} min", { max: e.maxMinutes });
}

/**
 * Whether an answer read with `watermark` may replace the one applied at
 * `applied`: answers are applied unless they are older.
 */
export function notOlder(watermark: unknown, applied: number): boolean {
  const wm = Number(watermark);
  return !Number.isFinite(wm) || wm >= applied;
}

/** Minutes and seconds: "4:05"; "0:00" once the time is up. */
export function countdown(ms: number): string {
  const s = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export interface JoinAnswer {
  /** 0 when no answer came. */
  status: number;
  data: unknown;
  code: string;
  error: string;
}

/** Posts a join and answers its status with the decoded body: a 200 and a 201 mean different things. */
export async function postJoin(url: string, body: JoinBody): Promise<JoinAnswer> {
  let res: Response;
  try {
    res = await fetch(url, {
      method: "POST",
      headers: requestHeaders("POST", { body }),
      body: JSON.stringify(body),
      credentials: "same-origin",
      cache: "no-store",
    });
  } catch {
    return { status: 0, data: undefined, code: "", error: "" };
  }
  let data: unknown;
  try {
    data = await res.json();
  } catch {
    data = undefined;
  }
  const obj = data && typeof data === "object" ? (data as Record<string, unknown>) : {};
  return {
    status: res.status,
    data,
    code: typeof obj.code === "string" ? obj.code : "",
    error: typeof obj.error === "string" ? obj.error : "",
  };
}

/** The browser can be asked for the position: a secure page with geolocation. */
export function canLocate(): boolean {
  return window.isSecureContext === true && "geolocation" in navigator;
}

/** The device's position (high accuracy, 10 s, up to a minute old), or null when refused or unknown. */
export function locate(): Promise<{ lat: number; lng: number; accuracy: number } | null> {
  return new Promise((resolve) => {
    navigator.geolocation.getCurrentPosition(
      (p) => resolve({ lat: p.coords.latitude, lng: p.coords.longitude, accuracy: p.coords.accuracy }),
      () => resolve(null),
      { enableHighAccuracy: true, timeout: 10_000, maximumAge: 60_000 },
    );
  });
}
