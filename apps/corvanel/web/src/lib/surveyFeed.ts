// The survey admin's metrics feed: the figures as the page writes them, and
// the polling of /admin/pesquisa/feed every 20 seconds while the browser tab
// is visible, one request at a time.

import { api } from "./http";

export interface SurveyFeedRow {
  Table: string;
  CreatedAt: string;
  NPS: number | null;
  CSAT: number | null;
}

export interface SurveyMetrics {
  Count: number;
  Leads: number;
  Emitted: number;
  Redeemed: number;
  NPS: number;
  CSAT: number;
  RedemptionRate: number;
  Feed: SurveyFeedRow[];
}

/** Fixed decimals with a decimal comma, as the server writes them ("8,5"). */
export function decimal(value: number, places: number): string {
  return (Number.isFinite(value) ? value : 0).toFixed(places).replace(".", ",");
}

function formatter(zone: string): Intl.DateTimeFormat {
  const options: Intl.DateTimeFormatOptions = {
    day: "2-digit",
    month: "2-digit",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  };
  try {
    return new Intl.DateTimeFormat("pt-BR", { ...options, timeZone: zone || "America/Sao_Paulo" });
  } catch {
    return new Intl.DateTimeFormat("pt-BR", { ...options, timeZone: "America/Sao_Paulo" });
  }
}

/** A stored instant as "dd/mm/aaaa hh:mm" in `zone` (São Paulo when empty or unknown); unreadable text as it is. */
export function surveyTime(stamp: string, zone: string): string {
  const t = new Date(stamp);
  if (!stamp || Number.isNaN(t.getTime())) return stamp;
  const parts: Record<string, string> = {};
  for (const p of formatter(zone).formatToParts(t)) parts[p.type] = p.value;
  return `${parts.day}/${parts.month}/${parts.year} ${parts.hour}:${parts.minute}`;
}

export const feedActive = "Atualização automática ativa.";
export const feedFailed = "A atualização está indisponível. Tentaremos novamente em instantes.";

export interface FeedPoller {
  stop(): void;
}

/**
 * Asks `url` every `intervalMs` while the document is visible, never while
 * an earlier request is still open, and hands each answer or failure over.
 */
export function pollSurveyFeed(opts: {
  url: string;
  intervalMs?: number;
  doc?: Document;
  onData: (m: SurveyMetrics) => void;
  onError: () => void;
}): FeedPoller {
  const doc = opts.doc ?? document;
  let busy = false;
  let stopped = false;
  const controller = new AbortController();
  const tick = async () => {
    if (stopped || busy || doc.visibilityState !== "visible") return;
    busy = true;
    try {
      const m = await api<SurveyMetrics>(opts.url, { signal: controller.signal });
      if (!stopped) opts.onData(m);
    } catch {
      if (!stopped) opts.onError();
    } finally {
      busy = false;
    }
  };
  const timer = setInterval(() => void tick(), opts.intervalMs ?? 20_000);
  return {
    stop() {
      stopped = true;
      clearInterval(timer);
      controller.abort();
    },
  };
}
