// The words of the waitlist boards (reception and TV), in Portuguese: the
// queue's state, an entry's status and priority, group sizes, the wait
// estimate, the pace and the countdown of a call.

export interface Estimate {
  minMinutes: number;
  maxMinutes: number;
}

/** The queue object of the staff board's payload. */
export interface StaffQueue {
  enabled: boolean;
  paused: boolean;
  hasLink: boolean;
  maxSize: number;
  maxPartySize: number;
  toleranceMinutes: number;
  extraMinutes: number;
  priorityEnabled: boolean;
  waiting: number;
  called: number;
  joinOpen: boolean;
  joinReason: string;
  joinUrl: string;
  estimate: Estimate | null;
}

export type QueueStateKey = "off" | "no_link" | "paused" | "full" | "closed" | "open";

/**
 * The queue's state as the reception sees it, the first that holds: switched
 * off, without a join QR, paused, full, outside the opening hours, open.
 */
export function queueState(q: StaffQueue): { key: QueueStateKey; label: string } {
  if (!q.enabled) return { key: "off", label: "Fila de espera desligada" };
  if (!q.hasLink) return { key: "no_link", label: "Sem QR Code de entrada" };
  if (q.paused || q.joinReason === "paused") return { key: "paused", label: "Entradas pelo QR Code pausadas" };
  if (q.joinReason === "full") return { key: "full", label: "Fila cheia" };
  if (q.joinReason === "closed") return { key: "closed", label: "Fora do horário de funcionamento" };
  if (q.joinOpen) return { key: "open", label: "Fila aberta" };
  return { key: "closed", label: "Fora do horário de funcionamento" };
}

export const priorityLabels: Readonly<Record<number, string>> = {
  0: "Sem prioridade",
  1: "Prioridade legal",
  2: "Prioridade 80 anos ou mais",
};

export function priorityLabel(level: number): string {
  return priorityLabels[level] ?? "";
}

/** An entry's status, with the close reason where it tells more. */
export function statusLabel(status: string, closeReason = ""): string {
  switch (status) {
    case "waiting":
      return "Aguardando";
    case "called":
      return "Chamado";
    case "seated":
      return "Acomodado";
    case "cancelled":
      return closeReason === "client" ? "Desistiu" : "Cancelado";
    case "no_show":
      return closeReason === "timeout" ? "Não compareceu (prazo esgotado)" : "Não compareceu";
    case "expired":
      return "Expirado";
    default:
      return status;
  }
}

/** Statuses a restore brings back to the queue (an expired entry stays closed). */
export function restorable(status: string): boolean {
  return status === "called" || status === "seated" || status === "cancelled" || status === "no_show";
}

export function people(n: number): string {
  return n === 1 ? "1 pessoa" : `${n} pessoas`;
}

export function groups(n: number): string {
  return n === 1 ? "1 grupo" : `${n} grupos`;
}

/** The wait in words: "10 a 20 min", "até 15 min", or that there is none. */
export function estimateText(e: Estimate | null | undefined): string {
  if (!e || !(e.maxMinutes > 0)) return "Sem estimativa no momento";
  if (e.minMinutes > 0 && e.minMinutes < e.maxMinutes) return `${e.minMinutes} a ${e.maxMinutes} min`;
  return `até ${e.maxMinutes} min`;
}

const paceSources: Readonly<Record<string, string>> = {
  recent: "pelas últimas acomodações",
  history: "pelo histórico",
  default: "pelo ritmo configurado",
};

/** The pace of the queue: "1 grupo a cada 4,5 min (pelas últimas acomodações)". */
export function paceText(pace: { minutesPerGroup: number; source: string } | null | undefined): string {
  if (!pace || pace.source === "none" || !(pace.minutesPerGroup > 0)) return "Sem ritmo calculado ainda";
  const minutes = (Math.round(pace.minutesPerGroup * 10) / 10).toLocaleString("pt-BR");
  const how = paceSources[pace.source];
  return `1 grupo a cada ${minutes} min${how ? ` (${how})` : ""}`;
}

/** Minutes and seconds: "4:05"; "0:00" once the time is up. */
export function countdown(ms: number): string {
  const s = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** Whole minutes from an instant to `nowMs`, or null without an instant. */
export function minutesSince(iso: string | null | undefined, nowMs: number): number | null {
  const ms = iso ? Date.parse(iso) : NaN;
  return Number.isFinite(ms) ? Math.max(0, Math.floor((nowMs - ms) / 60_000)) : null;
}

/** Hours and minutes of an instant on this device: "19:42". */
export function clockText(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

/** A short stable tag of a text (FNV-1a, hexadecimal), for an image address that must change with it. */
export function textTag(text: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return (h >>> 0).toString(16);
}

/** A Brazilian number as people write it: 11 digits as "(81) 98765-4321",
 *  10 (a landline) as "(81) 3456-7890"; anything else as given. */
export function phoneText(phone: string): string {
  const d = phone.replace(/\D/g, "");
  if (d.length === 11) return `(${d.slice(0, 2)}) ${d.slice(2, 7)}-${d.slice(7)}`;
  if (d.length === 10) return `(${d.slice(0, 2)}) ${d.slice(2, 6)}-${d.slice(6)}`;
  return phone;
}

/** A table's name: a bare number becomes "Mesa 12"; any other label stays as it is ("Varanda 1"). */
export function tableName(label: string): string {
  const name = label.trim();
  return /^\d+$/.test(name) ? `Mesa ${name}` : name;
}
