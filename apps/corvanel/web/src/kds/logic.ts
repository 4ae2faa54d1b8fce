// The kitchen board's rules, free of the DOM and of Vue: which orders and
// items a screen shows, the stage and column of a card, late and critical
// marks and deadlines, the order and numbering of the cards, the texts of
// ages, countdowns and cancellations, the consolidated panel and the device
// settings.

export type ItemStatus = "pending" | "preparing" | "ready" | "delivered" | "cancelled";
export type Step = "assembly" | "oven" | "packing";
export type Stage = "pending" | "preparing" | "ready";

export interface KdsOption {
  groupName: string;
  name: string;
  priceDeltaCents?: number;
  kind: string;
}

export interface KdsItem {
  id: number;
  menuItemId: number | null;
  stationId: number | null;
  name: string;
  quantity: number;
  note: string;
  status: string;
  startedAt?: string | null;
  readyAt?: string | null;
  stationName?: string;
  options: KdsOption[] | null;
  prepMinutes?: number;
  productionStep?: Step;
}

export interface KdsOrder {
  id: number;
  status: string;
  changeSeq: number;
  note: string;
  createdAt: string;
  updatedAt: string;
  closedAt?: string | null;
  closeReason?: string | null;
  items: KdsItem[];
  tableLabel: string;
  sectorName: string;
  priority: boolean;
  allergy: string;
  lang?: string;
  dailyNumber?: number;
}

export interface Station {
  id: number;
  name: string;
  pizzaFlow?: boolean;
}

export const closedStatuses = ["delivered", "cancelled"] as const;

export function isClosed(status: string): boolean {
  return status === "delivered" || status === "cancelled";
}

/** An order as one screen shows it: the order and the items left on it. */
export interface Visible {
  order: KdsOrder;
  items: KdsItem[];
}

/**
 * The order as the screen shows it, or null: closed orders and orders left
 * without items are not shown. Items are those of the station (every station
 * for null) that are not cancelled, and with a step filter those at that step.
 */
export function visibleOrder(order: KdsOrder, station: number | null, step: Step | ""): Visible | null {
  if (isClosed(order.status)) return null;
  const items = (order.items ?? []).filter(
    (i) =>
      i.status !== "cancelled" &&
      (station === null || i.stationId === station) &&
      (!step || i.productionStep === step),
  );
  return items.length ? { order, items } : null;
}

/** "ready" when all are ready (none counts as ready), "preparing" when any is under way, else "pending". */
export function stageOf(items: readonly KdsItem[]): Stage {
  if (items.every((i) => i.status === "ready" || i.status === "delivered")) return "ready";
  if (items.some((i) => i.status === "preparing" || i.status === "ready" || i.status === "delivered")) return "preparing";
  return "pending";
}

/** The stage that chooses a card's main action: that of its items outside the pizza flow. */
export function mainStage(items: readonly KdsItem[]): Stage {
  return stageOf(items.filter((i) => !i.productionStep));
}

export type MainAction = "start" | "ready" | null;

/** "start" for pending cards, "ready" for preparing ones; none when every item is in the pizza flow. */
export function mainAction(items: readonly KdsItem[]): MainAction {
  if (!items.some((i) => !i.productionStep)) return null;
  const s = mainStage(items);
  return s === "pending" ? "start" : s === "preparing" ? "ready" : null;
}

export const stepLabels: Record<Step, string> = { assembly: "Montagem", oven: "Forno", packing: "Embalagem" };
export const stepButtons: Record<Step, string> = {
  assembly: "Enviar ao forno",
  oven: "Enviar à embalagem",
  packing: "Concluir embalagem",
};

export interface Column {
  stage: Stage;
  title: string;
}

const baseColumns: Column[] = [
  { stage: "pending", title: "Novos" },
  { stage: "preparing", title: "Em preparo" },
  { stage: "ready", title: "Prontos" },
];

/**
 * The columns on screen. A step filter shows one column titled by the step
 * (packing also shows "Prontos"); a column holding a cancellation notice is
 * shown in any case.
 */
export function columnsFor(step: Step | "", noticeStages: ReadonlySet<Stage> = new Set()): Column[] {
  if (!step) return baseColumns;
  const own: Stage = step === "assembly" ? "pending" : "preparing";
  return baseColumns
    .filter((c) => c.stage === own || (step === "packing" && c.stage === "ready") || noticeStages.has(c.stage))
    .map((c) => (c.stage === own ? { stage: c.stage, title: stepLabels[step] } : c));
}

const minute = 60_000;

export interface Limits {
  late: number;
  critical: number;
}

/** L and C of the props, 10 and 20 when absent. */
export function limits(lateMinutes?: number, criticalMinutes?: number): Limits {
  const ok = (v: unknown) => typeof v === "number" && Number.isFinite(v) && v > 0;
  return { late: ok(lateMinutes) ? lateMinutes! : 10, critical: ok(criticalMinutes) ? criticalMinutes! : 20 };
}

export interface Urgency {
  late: boolean;
  critical: boolean;
  /** The card's deadline in ms; Infinity when nothing is left to make. */
  deadline: number;
}

function itemDeadline(item: KdsItem, created: number, lim: Limits): number {
  return created + ((item.prepMinutes ?? 0) > 0 ? item.prepMinutes! : lim.late) * minute;
}

/** Late and critical marks and the deadline of a card, over its pending and preparing items. */
export function urgency(v: Visible, now: number, lim: Limits): Urgency {
  const created = Date.parse(v.order.createdAt);
  let late = false;
  let critical = false;
  let deadline = Infinity;
  for (const i of v.items) {
    if (i.status !== "pending" && i.status !== "preparing") continue;
    const d = itemDeadline(i, created, lim);
    deadline = Math.min(deadline, d);
    if ((i.prepMinutes ?? 0) > 0) {
      if (now >= d) late = true;
      if (now >= d + Math.max(0, lim.critical - lim.late) * minute) critical = true;
    } else {
      if (now - created >= lim.late * minute) late = true;
      if (now - created >= lim.critical * minute) critical = true;
    }
  }
  return { late, critical: late && critical, deadline };
}

export type SortKey = "arrival" | "deadline" | "table";

const tableCollator = new Intl.Collator("pt-BR", { numeric: true, sensitivity: "base" });

export interface Sortable {
  v: Visible;
  deadline: number;
}

/** Urgent first, then the device's sort, then creation time and id. */
export function compareCards(a: Sortable, b: Sortable, sort: SortKey): number {
  const oa = a.v.order;
  const ob = b.v.order;
  if (oa.priority !== ob.priority) return oa.priority ? -1 : 1;
  if (sort === "deadline" && a.deadline !== b.deadline) return a.deadline < b.deadline ? -1 : 1;
  if (sort === "table") {
    const c = tableCollator.compare(oa.tableLabel ?? "", ob.tableLabel ?? "");
    if (c !== 0) return c;
  }
  return Date.parse(oa.createdAt) - Date.parse(ob.createdAt) || oa.id - ob.id;
}

/** The reason line of a cancellation notice, from the order's close reason. */
export function cancelReason(reason: string | null | undefined): string {
  switch (reason) {
    case "rejected":
      return "Recusado pela equipe";
    case "cancelled":
      return "Cancelado pelo cliente";
    case "table_disabled":
      return "Mesa encerrada";
    case "expired":
      return "Pedido expirado";
    case null:
    case undefined:
    case "":
      return "Cancelado pela equipe";
    default:
      return `Motivo: ${reason}`;
  }
}

/** "há 42s" under a minute, else "há 7 min". */
export function ageText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return s < 60 ? `há ${s}s` : `há ${Math.floor(s / 60)} min`;
}

/**
 * "faltam 4 min" or "atrasado 2 min": seconds (at least 1) under a minute,
 * whole minutes otherwise, rounded up while time remains and down when late.
 */
export function countdownText(deadline: number, now: number): string {
  const left = deadline - now;
  if (left > 0) {
    if (left < minute) return `faltam ${Math.max(1, Math.ceil(left / 1000))}s`;
    return `faltam ${Math.ceil(left / minute)} min`;
  }
  const over = -left;
  if (over < minute) return `atrasado ${Math.max(1, Math.floor(over / 1000))}s`;
  return `atrasado ${Math.floor(over / minute)} min`;
}

/** The mean preparation time: a dash for none, whole seconds under a minute, else minutes to the nearest. */
export function meanPrepText(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return "—";
  if (seconds < 60) return `${Math.round(Math.max(0, seconds))} s`;
  return `${Math.round(seconds / 60)} min`;
}

export function ordersCountText(n: number): string {
  return n === 1 ? "1 pedido" : `${n} pedidos`;
}

/** The moment an order left the station: closing time, else the latest ready time, else its update time. */
export function leftAt(order: KdsOrder): string {
  if (order.closedAt) return order.closedAt;
  let latest = "";
  let latestMs = -Infinity;
  for (const i of order.items ?? []) {
    const t = i.readyAt ? Date.parse(i.readyAt) : NaN;
    if (!Number.isNaN(t) && t > latestMs) {
      latestMs = t;
      latest = i.readyAt!;
    }
  }
  return latest || order.updatedAt;
}

/** "HH:MM" of an instant in the screen's zone, shifted by the board's clock offset. */
export function hourMinute(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

/** Text for searches: lower case, without accents. */
export function fold(text: string): string {
  return (text ?? "").normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
}

// The consolidated panel.

export interface AllDayVariant {
  label: string;
  quantity: number;
}

export interface AllDayRow {
  key: string;
  menuItemId: number | null;
  name: string;
  pending: number;
  preparing: number;
  total: number;
  noted: number;
  variants: AllDayVariant[];
}

export const noOptions = "Sem opções";

/**
 * What is left to make over the visible orders, per dish (menu item id, else
 * the name in lower case): pending and preparing quantities, the variants by
 * option set (shown unless the only one is without options) and the quantity
 * with a note. Largest total first, then by name.
 */
export function consolidate(cards: readonly Visible[]): AllDayRow[] {
  const rows = new Map<string, AllDayRow & { byVariant: Map<string, number> }>();
  for (const v of cards) {
    for (const i of v.items) {
      if (i.status !== "pending" && i.status !== "preparing") continue;
      const key = i.menuItemId != null ? `id:${i.menuItemId}` : `name:${(i.name ?? "").toLowerCase()}`;
      let row = rows.get(key);
      if (!row) {
        row = {
          key,
          menuItemId: i.menuItemId ?? null,
          name: i.name,
          pending: 0,
          preparing: 0,
          total: 0,
          noted: 0,
          variants: [],
          byVariant: new Map(),
        };
        rows.set(key, row);
      }
      const q = i.quantity > 0 ? i.quantity : 1;
      if (i.status === "pending") row.pending += q;
      else row.preparing += q;
      row.total += q;
      if ((i.note ?? "").trim()) row.noted += q;
      const label = optionSetLabel(i.options);
      row.byVariant.set(label, (row.byVariant.get(label) ?? 0) + q);
    }
  }
  const out: AllDayRow[] = [];
  for (const { byVariant, ...row } of rows.values()) {
    const variants = Array.from(byVariant, ([label, quantity]) => ({ label, quantity })).sort(
      (a, b) => b.quantity - a.quantity || a.label.localeCompare(b.label, "pt-BR"),
    );
    row.variants = variants.length === 1 && variants[0].label === noOptions ? [] : variants;
    out.push(row);
  }
  return out.sort((a, b) => b.total - a.total || a.name.localeCompare(b.name, "pt-BR"));
}

function optionSetLabel(options: readonly KdsOption[] | null | undefined): string {
  const names = (options ?? []).map((o) => o.name).sort((a, b) => a.localeCompare(b, "pt-BR"));
  return names.length ? names.join(" + ") : noOptions;
}

// Device settings.

export type FontSize = "compact" | "normal" | "large" | "xlarge";

export interface Prefs {
  font: FontSize;
  sort: SortKey;
  print: "58" | "80";
  allDay: boolean;
  station: number | null;
  step: Step | "";
  sound: boolean;
}

export const prefKeys = {
  font: "corvanel-kds-font",
  sort: "corvanel-kds-sort",
  print: "corvanel-kds-print",
  allDay: "corvanel-kds-allday",
  station: "corvanel-kds-station",
  step: "corvanel-kds-production-step",
  sound: "corvanel-kds-sound",
} as const;

export const fontLabels: Record<FontSize, string> = {
  compact: "Compacta",
  normal: "Normal",
  large: "Grande",
  xlarge: "Muito grande",
};
export const sortLabels: Record<SortKey, string> = { arrival: "Chegada", deadline: "Prazo", table: "Mesa" };

function pick<T extends string>(value: string | null, allowed: readonly T[], fallback: T): T {
  return value !== null && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}

/** The device settings; a missing, unknown or unreadable value reads as its default. */
export function readPrefs(storage: Pick<Storage, "getItem"> | null, stations: readonly Station[]): Prefs {
  const get = (k: string): string | null => {
    try {
      return storage?.getItem(k) ?? null;
    } catch {
      return null;
    }
  };
  const stationText = get(prefKeys.station) ?? "";
  const stationId = /^[1-9]\d*$/.test(stationText) ? Number(stationText) : NaN;
  return {
    font: pick(get(prefKeys.font), ["compact", "normal", "large", "xlarge"], "normal"),
    sort: pick(get(prefKeys.sort), ["arrival", "deadline", "table"], "arrival"),
    print: pick(get(prefKeys.print), ["58", "80"], "80"),
    allDay: get(prefKeys.allDay) === "on",
    station: stations.some((s) => s.id === stationId) ? stationId : null,
    step: pick(get(prefKeys.step), ["assembly", "oven", "packing"], ""),
    sound: get(prefKeys.sound) !== "off",
  };
}

/** Stores one setting; a device without storage keeps it for this page only. */
export function savePref(storage: Pick<Storage, "setItem"> | null, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // Ignored on purpose: the board keeps working with the value in memory.
  }
}

// Keyboard.

export type KeyCommand =
  | { kind: "select"; number: number }
  | { kind: "move"; by: 1 | -1 }
  | "advance"
  | "start"
  | "ready"
  | "undo"
  | "recall"
  | "print"
  | "dismiss"
  | "allday"
  | "history"
  | "soldout"
  | "help"
  | "escape";

/** The command of a key, or null. Keys held down repeat only for arrows. */
export function keyCommand(ev: { key: string; repeat?: boolean; ctrlKey?: boolean; altKey?: boolean; metaKey?: boolean }): KeyCommand | null {
  if (ev.ctrlKey || ev.altKey || ev.metaKey) return null;
  const k = ev.key;
  if (k === "ArrowRight" || k === "ArrowDown") return { kind: "move", by: 1 };
  if (k === "ArrowLeft" || k === "ArrowUp") return { kind: "move", by: -1 };
  if (ev.repeat) return null;
  if (/^[1-9]$/.test(k)) return { kind: "select", number: Number(k) };
  switch (k.length === 1 ? k.toUpperCase() : k) {
    case "Enter":
      return "advance";
    case "I":
      return "start";
    case "P":
      return "ready";
    case "D":
      return "undo";
    case "R":
      return "recall";
    case "M":
      return "print";
    case "X":
      return "dismiss";
    case "C":
      return "allday";
    case "H":
      return "history";
    case "E":
      return "soldout";
    case "A":
    case "?":
    case "F1":
      return "help";
    case "Escape":
      return "escape";
  }
  return null;
}

// Printing.

/** A station printer that can take a card's ticket. */
export interface PrintTarget {
  stationId: number;
  stationName: string;
  printerName: string;
  failing: boolean;
}

/** The station printers of the printing answer that serve the given stations. */
export function printTargets(
  answer: { stations?: { id: number; name: string; printerName: string; state: string }[] } | null,
  stations: ReadonlySet<number>,
): PrintTarget[] {
  return (answer?.stations ?? [])
    .filter((s) => stations.has(s.id))
    .map((s) => ({ stationId: s.id, stationName: s.name, printerName: s.printerName, failing: s.state === "failing" }));
}

/** The ticket's page: width and margin by the ticket setting, height at least 40 mm. */
export function ticketPage(width: "58" | "80", ticketHeightMm: number): { width: number; height: number; margin: number } {
  const w = width === "58" ? 58 : 80;
  const margin = w === 80 ? 4 : 3;
  const h = Math.ceil(Math.max(40, (Number.isFinite(ticketHeightMm) ? ticketHeightMm : 0) + 2 * margin + 6));
  return { width: w, height: h, margin };
}
