// The staff board of web orders (/painel/pedidos-web and its expedition
// view): the shapes of the board's JSON, the feed that keeps the board
// current, the grouping of the orders on screen and the small rules of the
// payment panel. The board's page hands in the first snapshot; the staff
// stream then tells when to read it again: a "web_order" event (its data
// holds only the order id, or 0 for the pause) or an "order" event of a
// pickup or delivery kitchen order. Every board of the establishment gets
// the same event at once, so each waits a random moment before reading, and
// any number of events meanwhile (or during a read) makes one more read.

import { openStream, type Stream, type StreamState } from "./events";

export interface WebAddress {
  street: string;
  number: string;
  complement: string;
  district: string;
  reference: string;
}

export interface WebLine {
  name: string;
  quantity: number;
  unitPriceCents: number;
  totalCents: number;
  options: { groupName: string; name: string; priceDeltaCents: number; kind: string }[];
  note?: string;
  status?: string;
}

export interface WebPayment {
  id: number;
  method: string;
  amountCents: number;
  tipCents: number;
  tenderedCents: number | null;
  changeCents: number;
  txid: string;
  receivedAt: string;
  receivedByName: string;
  voided: boolean;
  voidedAt: string | null;
  voidReason: string;
}

export interface StaffOrder {
  id: number;
  number: number;
  label: string;
  mode: string;
  state: string;
  createdAt: string;
  updatedAt: string;
  acceptBy: string | null;
  acceptedAt: string | null;
  acceptedByName: string;
  dispatchedAt: string | null;
  courierId: number | null;
  courierName?: string;
  closedAt: string | null;
  closeNote: string;
  readyAt: string | null;
  arriveAt: string | null;
  name: string;
  phone: string;
  phoneDisplay: string;
  address: WebAddress | null;
  district: string;
  items: WebLine[];
  note: string;
  subtotalCents: number;
  deliveryFeeCents: number;
  totalCents: number;
  paidCents: number;
  tipCents: number;
  balanceCents: number;
  paymentMethod: string;
  changeForCents: number | null;
  payments: WebPayment[];
  erased: boolean;
  orderId: number | null;
  printUrl: string;
}

export interface CourierOption {
  id: number;
  name: string;
}

export interface BoardStatus {
  enabled: boolean;
  open: boolean;
  reason: string;
  message: string;
  paused: boolean;
  pauseMessage: string;
  requireAccept: boolean;
  acceptMinutes: number;
}

export interface BoardSnapshot {
  orders: StaffOrder[];
  couriers: CourierOption[];
  status: BoardStatus;
  pixEnabled: boolean;
  serverTime: string;
}

export interface PixCode {
  payload: string;
  qrSvg: string;
  amountCents: number;
  txid: string;
}

/** The longest pause message, in characters (not bytes). */
export const pauseMessageMax = 200;
export const pauseMessageTooLong = "Escreva o motivo (até 200 caracteres).";

/** The longest wait before a board reads its snapshot again after an event. */
export const rereadMaxDelayMs = 400;

/** Whether a staff stream event means the board is out of date. */
export function boardEvent(name: string, data: unknown): boolean {
  if (name === "web_order") return true;
  if (name !== "order" || !data || typeof data !== "object") return false;
  const channel = (data as { channel?: unknown }).channel;
  return channel === "pickup" || channel === "delivery";
}

export interface RereaderOptions<T> {
  read: () => Promise<T>;
  apply: (value: T) => void;
  onError?: (e: unknown) => void;
  /** Overridable for tests. */
  random?: () => number;
}

/**
 * Reads a snapshot again after a random wait of up to 400 ms, once for any
 * number of requests made meanwhile; a request made while a read is under
 * way makes exactly one more read after it.
 */
export class Rereader<T> {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private reading = false;
  private again = false;
  private closed = false;
  private readonly random: () => number;

  constructor(private readonly opts: RereaderOptions<T>) {
    this.random = opts.random ?? Math.random;
  }

  /** Asks for a read after the random wait. */
  later(): void {
    if (this.closed) return;
    if (this.reading) {
      this.again = true;
      return;
    }
    if (this.timer !== undefined) return;
    this.timer = setTimeout(
      () => {
        this.timer = undefined;
        void this.now();
      },
      Math.floor(this.random() * rereadMaxDelayMs),
    );
  }

  /** Reads at once (a read under way is followed by one more). */
  async now(): Promise<void> {
    if (this.closed) return;
    if (this.reading) {
      this.again = true;
      return;
    }
    this.reading = true;
    this.again = false;
    try {
      const value = await this.opts.read();
      if (!this.closed) this.opts.apply(value);
    } catch (e) {
      if (!this.closed) this.opts.onError?.(e);
    } finally {
      this.reading = false;
      if (this.again && !this.closed) {
        this.again = false;
        this.later();
      }
    }
  }

  close(): void {
    this.closed = true;
    clearTimeout(this.timer);
    this.timer = undefined;
  }
}

/**
 * Follows the staff stream for a board: every stream (re)opening and every
 * event that concerns web orders asks for a re-read. Returns the stream.
 */
export function followBoard(
  eventsUrl: string,
  rereader: Rereader<unknown>,
  onState?: (state: StreamState, status?: number) => void,
): Stream {
  const ask = (name: string) => (data: unknown) => {
    if (boardEvent(name, data)) rereader.later();
  };
  return openStream(eventsUrl, {
    on: {
      // Each (re)connection may have missed events.
      snapshot: () => rereader.later(),
      web_order: ask("web_order"),
      order: ask("order"),
    },
    onState,
  });
}

// Grouping.

export type GroupKey = "waiting" | "due" | "kitchen" | "ready" | "out" | "closed";

export interface Group {
  key: GroupKey;
  title: string;
  empty: string;
  orders: StaffOrder[];
}

const groupOf: Record<string, GroupKey> = {
  received: "waiting",
  accepted: "kitchen",
  preparing: "kitchen",
  ready: "ready",
  dispatched: "out",
  delivered: "closed",
  cancelled: "closed",
  rejected: "closed",
  expired: "closed",
};

const groupText: Record<GroupKey, [string, string]> = {
  waiting: ["Aguardando aceite", "Nenhum pedido aguardando aceite."],
  due: ["Entregues com valor a receber", "Nenhuma entrega com valor a receber."],
  kitchen: ["Em preparo", "Nenhum pedido em preparo."],
  ready: ["Prontos", "Nenhum pedido pronto."],
  out: ["Saiu para entrega", "Nenhuma entrega na rua."],
  closed: ["Encerrados hoje", "Nenhum pedido encerrado hoje."],
};

export const stateLabels: Record<string, string> = {
  received: "Aguardando aceite",
  accepted: "Aceito",
  preparing: "Em preparo",
  ready: "Pronto",
  dispatched: "Saiu para entrega",
  delivered: "Entregue",
  cancelled: "Cancelado",
  rejected: "Recusado",
  expired: "Não aceito a tempo",
};

function ms(t: string | null | undefined): number {
  const v = t ? Date.parse(t) : NaN;
  return Number.isFinite(v) ? v : Number.POSITIVE_INFINITY;
}

/** A delivered order with money still to receive: the courier or the counter owes it to the cash. */
export function deliveredUnpaid(o: Pick<StaffOrder, "state" | "balanceCents">): boolean {
  return o.state === "delivered" && o.balanceCents > 0;
}

/**
 * The orders in their groups: waiting ones by the end of their acceptance
 * time (most urgent first), open ones by creation (oldest first), closed ones
 * by their end (latest first). Delivered orders with money still to receive
 * leave the closed ones for a group of their own, right after the waiting
 * ones, shown only when it holds any. The dispatch view shows only the ready,
 * the dispatched and the unpaid delivered deliveries.
 */
export function groupOrders(orders: readonly StaffOrder[], dispatchView = false): Group[] {
  const by = new Map<GroupKey, StaffOrder[]>();
  for (const o of orders) {
    let key = groupOf[o.state];
    if (!key) continue;
    if (deliveredUnpaid(o)) key = "due";
    if (dispatchView && (o.mode !== "delivery" || (key !== "ready" && key !== "out" && key !== "due"))) continue;
    by.set(key, [...(by.get(key) ?? []), o]);
  }
  const created = (a: StaffOrder, b: StaffOrder) => ms(a.createdAt) - ms(b.createdAt) || a.id - b.id;
  const sorters: Record<GroupKey, (a: StaffOrder, b: StaffOrder) => number> = {
    waiting: (a, b) => ms(a.acceptBy) - ms(b.acceptBy) || created(a, b),
    kitchen: created,
    ready: created,
    out: (a, b) => ms(a.dispatchedAt) - ms(b.dispatchedAt) || created(a, b),
    due: (a, b) => ms(a.closedAt ?? a.updatedAt) - ms(b.closedAt ?? b.updatedAt) || a.id - b.id,
    closed: (a, b) => ms(b.closedAt ?? b.updatedAt) - ms(a.closedAt ?? a.updatedAt) || b.id - a.id,
  };
  const keys: GroupKey[] = dispatchView ? ["due", "ready", "out"] : ["waiting", "due", "kitchen", "ready", "out", "closed"];
  return keys
    .filter((key) => key !== "due" || by.has(key))
    .map((key) => ({
      key,
      title: dispatchView && key === "ready" ? "Prontas para sair" : groupText[key][0],
      empty: groupText[key][1],
      orders: (by.get(key) ?? []).slice().sort(sorters[key]),
    }));
}

/**
 * The change to take along for an open cash order whose customer asked for
 * change: what they hand over minus what is still to pay; 0 when nothing is
 * to pay, the amount does not cover it or the order ended.
 */
export function changeToBring(o: Pick<StaffOrder, "state" | "paymentMethod" | "changeForCents" | "balanceCents">): number {
  const handed = o.changeForCents ?? 0;
  if (o.paymentMethod !== "cash" || groupOf[o.state] === "closed") return 0;
  if (o.balanceCents <= 0 || handed <= o.balanceCents) return 0;
  return handed - o.balanceCents;
}

/** The payment the customer chose, in words ("Cartão na entrega", "Pix"…); cash without the change. */
export function paymentChoice(method: string, mode: string): string {
  if (method === "cash") return "Dinheiro";
  if (method === "card") return mode === "delivery" ? "Cartão na entrega" : "Cartão na retirada";
  if (method === "pix") return "Pix";
  return method;
}

/** The ids of orders in `next` that `known` did not hold and that are still open (a new order to announce). */
export function arrivals(known: ReadonlySet<number>, next: readonly StaffOrder[]): number[] {
  return next.filter((o) => !known.has(o.id) && groupOf[o.state] !== "closed").map((o) => o.id);
}

/** "m:ss" of what is left, "Prazo esgotado" once it is over; empty without a time. */
export function countdownText(deadline: string | null, serverNowMs: number): string {
  const left = ms(deadline) - serverNowMs;
  if (!Number.isFinite(left)) return "";
  if (left <= 0) return "Prazo esgotado";
  const s = Math.ceil(left / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, "0");
  return h > 0 ? `Aceitar em ${h}:${String(m).padStart(2, "0")}:${sec}` : `Aceitar em ${m}:${sec}`;
}

// Actions and payments.

export type ActionWord = "aceitar" | "recusar" | "saiu" | "trocar-entregador" | "entregue" | "cancelar";

/** The actions a display state allows, by mode (the store refuses the rest). */
export function allowedActions(o: Pick<StaffOrder, "state" | "mode">): ActionWord[] {
  switch (o.state) {
    case "received":
      return ["aceitar", "recusar"];
    case "accepted":
    case "preparing":
      return ["cancelar"];
    case "ready":
      return o.mode === "delivery" ? ["saiu", "cancelar"] : ["entregue", "cancelar"];
    case "dispatched":
      return ["entregue", "trocar-entregador", "cancelar"];
    default:
      return [];
  }
}

/** Display states in which a payment may be recorded. */
export function takesPayments(state: string): boolean {
  return ["accepted", "preparing", "ready", "dispatched", "delivered"].includes(state);
}

/** Voiding a payment is for administrators and managers. */
export function canVoid(role: string | undefined): boolean {
  return role === "admin" || role === "manager";
}

/** A text's length in characters as the server counts them (code points). */
export function charCount(text: string): number {
  return [...text].length;
}

/**
 * The Pix QR code's SVG as a data: URL for an <img>: the SVG never enters
 * the page as markup.
 */
export function svgDataUrl(svg: string): string {
  const bytes = new TextEncoder().encode(svg);
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return `data:image/svg+xml;base64,${btoa(bin)}`;
}

/** The receipt's address for a paper width. */
export function printLink(printUrl: string, width: "58" | "80"): string {
  return `${printUrl}${printUrl.includes("?") ? "&" : "?"}largura=${width}`;
}

/** The order list with `o` in place of the one of the same id (added when absent). */
export function replaceOrder(orders: readonly StaffOrder[], o: StaffOrder): StaffOrder[] {
  const at = orders.findIndex((x) => x.id === o.id);
  if (at < 0) return [o, ...orders];
  const next = orders.slice();
  next[at] = o;
  return next;
}
