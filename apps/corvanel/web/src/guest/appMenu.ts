// The rules of the app-style menu that need no page: the dish's option
// groups and from-price, the opening check on the establishment's clock,
// the suggestions for the bag, the recent orders kept on the device with
// their ages, and "Pedir de novo". The island (MenuApp.vue) draws them.

import { t } from "../lib/i18n";
import type { CartItem, CartLine, CartMenu, CartOption } from "./cart";
import { fold } from "./menuPage";

/** An item entry of the app page's props: the cart's item with the app keys. */
export interface AppItem extends CartItem {
  categoryId?: number;
  featured?: boolean;
  image?: string;
  /** Allergen codes at level "contains", separated by spaces. */
  contains?: string;
  pairs?: number[];
}

export interface AppCategory {
  id: number;
  name: string;
}

export interface OpeningHour {
  weekday: number;
  opens: string;
  closes: string;
  closed: boolean;
}

export interface OpeningProp {
  hours: OpeningHour[];
  timezone: string;
  serverTime: string;
  /** Seconds east of UTC of the zone when the page was rendered, and until when that holds (RFC 3339). */
  utcOffset?: number;
  offsetUntil?: string;
  blocksOrders: boolean;
  closedMessage: string;
}

// ---- Option groups and prices ----

export interface AppGroup {
  name: string;
  kind: string;
  required: boolean;
  options: CartOption[];
}

/** The item's options grouped by kind and group name, in first-seen order; variations are required. */
export function appGroups(item: Pick<CartItem, "options">): AppGroup[] {
  const groups = new Map<string, AppGroup>();
  for (const o of item.options) {
    const key = `${o.kind}\u0000${o.groupName}`;
    let g = groups.get(key);
    if (!g) {
      g = { name: o.groupName, kind: o.kind, required: o.kind === "variation", options: [] };
      groups.set(key, g);
    }
    g.options.push(o);
  }
  return Array.from(groups.values());
}

/** The price with the cheapest choice of each required group, and whether the choices change it. */
export function fromPrice(item: Pick<CartItem, "priceCents" | "options">): { cents: number; varies: boolean } {
  let low = 0;
  let high = 0;
  for (const g of appGroups(item)) {
    if (!g.required || g.options.length === 0) continue;
    const deltas = g.options.map((o) => o.priceDeltaCents);
    low += Math.min(...deltas);
    high += Math.max(...deltas);
  }
  return { cents: item.priceCents + low, varies: low !== high };
}

/**
 * The units of a dish a sheet may still add: the quantity limit, or with a
 * stock count the stock left after the units already in the bag (never
 * below 0).
 */
export function roomFor(item: Pick<CartItem, "id" | "stock">, bag: CartLine[], maxQuantity: number): number {
  if (item.stock === undefined || item.stock === null) return maxQuantity;
  const inBag = bag.reduce((n, l) => (l.itemId === item.id ? n + l.quantity : n), 0);
  return Math.max(0, Math.min(maxQuantity, item.stock - inBag));
}

/**
 * The items as the page knows them now: a dish the server reported sold out,
 * or whose stock is used up by the units this page sent, is sold out without
 * a stock count; any other stock count is lowered by the units sent.
 */
export function adjustItems<T extends CartItem>(items: T[], soldOut: Set<number>, sent: Map<number, number>): T[] {
  return items.map((i) => {
    const used = sent.get(i.id) ?? 0;
    const hasStock = i.stock !== undefined && i.stock !== null;
    if (soldOut.has(i.id) || (hasStock && (i.stock as number) - used <= 0)) {
      const copy = { ...i, available: false, soldOut: true };
      delete copy.stock;
      return copy;
    }
    return hasStock && used > 0 ? { ...i, stock: (i.stock as number) - used } : i;
  });
}

// ---- Opening hours ----

/** Minutes since midnight of "HH:MM" (00:00 to 23:59), or null. */
export function clockMinutes(text: string): number | null {
  const m = /^(\d{2}):(\d{2})$/.exec(text);
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  return h < 24 && min < 60 ? h * 60 + min : null;
}

const weekdays = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

/** The weekday (0 is Sunday) and the minutes since midnight of an instant in a time zone; throws for an unknown zone. */
export function wallClock(at: Date, timeZone: string): { weekday: number; minutes: number } {
  const parts = new Intl.DateTimeFormat("en-US", {
    timeZone,
    weekday: "short",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).formatToParts(at);
  const part = (type: string) => parts.find((p) => p.type === type)?.value ?? "";
  const weekday = weekdays.indexOf(part("weekday"));
  const hour = Number(part("hour")) % 24;
  const minute = Number(part("minute"));
  if (weekday < 0 || !Number.isInteger(hour) || !Number.isInteger(minute)) throw new Error("unreadable clock");
  return { weekday, minutes: hour * 60 + minute };
}

/**
 * The wall clock at `nowMs` from the zone's offset the server gave, while
 * that offset holds; null otherwise. The browser's own zone data costs a
 * long pause on its first use, which this spares a guest's phone.
 */
export function offsetClock(
  opening: Pick<OpeningProp, "utcOffset" | "offsetUntil">,
  nowMs: number,
): { weekday: number; minutes: number } | null {
  if (typeof opening.utcOffset !== "number" || !(nowMs < Date.parse(opening.offsetUntil ?? ""))) return null;
  const d = new Date(nowMs + opening.utcOffset * 1000);
  return { weekday: d.getUTCDay(), minutes: d.getUTCHours() * 60 + d.getUTCMinutes() };
}

/**
 * Open or closed at a weekday and minute, with the label the server gives:
 * "Aberto"; "Abre às " and the next opening row's time; or "Fechado". A
 * range whose closing time is before its opening time runs past midnight,
 * and the closing minute still counts as open.
 */
export function openingState(hours: OpeningHour[], weekday: number, m: number): { open: boolean; label: string } {
  const today = weekday;
  const yesterday = (today + 6) % 7;
  for (const h of hours) {
    if (h.closed) continue;
    const o = clockMinutes(h.opens);
    const c = clockMinutes(h.closes);
    if (o === null || c === null) continue;
    if (h.weekday === today && c >= o && m >= o && m <= c) return { open: true, label: "Aberto" };
    if (h.weekday === today && c < o && m >= o) return { open: true, label: "Aberto" };
    if (h.weekday === yesterday && c < o && m <= c) return { open: true, label: "Aberto" };
  }
  for (let i = 0; i < 7; i++) {
    const day = (today + i) % 7;
    for (const h of hours) {
      if (h.weekday !== day || h.closed) continue;
      const o = clockMinutes(h.opens);
      if (o === null || (i === 0 && o <= m)) continue;
      return { open: false, label: `Abre às ${h.opens}` };
    }
  }
  return { open: false, label: "Fechado" };
}

/**
 * The opening check of the page at `nowMs` (the browser clock plus the
 * server's offset): null when the prop has no hours or no zone, or the zone
 * is unknown to the browser (the chip then stays as rendered).
 */
export function openingAt(
  opening: Pick<OpeningProp, "hours" | "timezone" | "utcOffset" | "offsetUntil">,
  nowMs: number,
): { open: boolean; text: string } | null {
  if (!Array.isArray(opening.hours) || opening.hours.length === 0 || !opening.timezone) return null;
  let clock = offsetClock(opening, nowMs);
  try {
    clock ??= wallClock(new Date(nowMs), opening.timezone);
  } catch {
    return null;
  }
  const state = openingState(opening.hours, clock.weekday, clock.minutes);
  if (state.open) return { open: true, text: t("opening.open_now", "Aberto agora") };
  if (state.label.startsWith("Abre às ")) {
    const label = t("opening.opens_at", "Abre às {time}", { time: state.label.slice("Abre às ".length) });
    return { open: false, text: t("opening.closed_now_opens", "Fechado agora · {label}", { label }) };
  }
  return { open: false, text: t("opening.closed_now", "Fechado agora") };
}

// ---- Suggestions ----

const drinkWords = new Set(
  "bebida bebidas drink drinks drinque drinques suco sucos refrigerante refrigerantes refri refris cerveja cervejas chope chopes chopp chopps vinho vinhos cafe cafes cha chas agua aguas coqueteis coquetel dose doses adega bar".split(
    " ",
  ),
);
const dessertWords = new Set("sobremesa sobremesas doce doces sorvete sorvetes".split(" "));

/** "drink", "dessert" or "" for a category name. */
export function categoryKind(name: string): "drink" | "dessert" | "" {
  const words = fold(name)
    .replace(/\bcafe da manha\b/g, " ")
    .split(/[^\p{L}\p{N}]+/u)
    .filter(Boolean);
  if (words.some((w) => drinkWords.has(w))) return "drink";
  if (words.some((w) => dessertWords.has(w))) return "dessert";
  return "";
}

/**
 * Up to `limit` dishes to offer beside the bag: the pairings of the dishes in
 * the bag first; then a drink and a dessert (for the kinds the bag lacks)
 * interleaved with the featured dishes. `items` are in menu order and
 * already adjusted for what the page sold; dishes containing an avoided
 * allergen are never offered.
 */
export function suggestions(
  bag: CartLine[],
  items: AppItem[],
  categories: AppCategory[],
  avoid: Set<string>,
  limit = 4,
): AppItem[] {
  if (bag.length === 0) return [];
  const byId = new Map(items.map((i) => [i.id, i]));
  const inBag = new Set(bag.map((l) => l.itemId));
  const candidate = (i: AppItem | undefined): i is AppItem =>
    !!i &&
    i.available &&
    !i.soldOut &&
    i.stock !== 0 &&
    !inBag.has(i.id) &&
    !(i.contains ?? "").split(/\s+/).some((c) => c !== "" && avoid.has(c));

  const chosen: AppItem[] = [];
  const taken = new Set<number>();
  const choose = (i: AppItem) => {
    if (chosen.length >= limit || taken.has(i.id)) return;
    chosen.push(i);
    taken.add(i.id);
  };

  // 1. The pairings of the dishes in the bag.
  for (const l of bag) {
    for (const id of byId.get(l.itemId)?.pairs ?? []) {
      const i = byId.get(id);
      if (candidate(i)) choose(i);
    }
  }
  const fromPairs = chosen.length;

  // 2–3. A drink and a dessert for the kinds the bag has none of.
  const kindOf = new Map(categories.map((c) => [c.id, categoryKind(c.name)]));
  const itemKind = (i: AppItem) => (i.categoryId === undefined ? "" : (kindOf.get(i.categoryId) ?? ""));
  const bagKinds = new Set(bag.map((l) => byId.get(l.itemId)).flatMap((i) => (i ? [itemKind(i)] : [])));
  const lists: AppItem[][] = [];
  for (const kind of ["drink", "dessert"] as const) {
    if (bagKinds.has(kind)) continue;
    const pool = items.filter((i) => candidate(i) && !taken.has(i.id) && itemKind(i) === kind);
    lists.push([...pool.filter((i) => i.featured), ...pool.filter((i) => !i.featured)].slice(0, 3));
  }
  const interleaved: AppItem[] = [];
  for (let rank = 0; rank < 3; rank++) for (const list of lists) if (list[rank]) interleaved.push(list[rank]);

  // 4. The featured dishes not yet in either list.
  const inList = new Set(interleaved.map((i) => i.id));
  const featured = items.filter((i) => i.featured && candidate(i) && !taken.has(i.id) && !inList.has(i.id));

  // 5. Share the places left between the two.
  const r = limit - fromPairs;
  const first = Math.min(interleaved.length, Math.max(Math.ceil(r / 2), r - featured.length));
  for (const i of interleaved.slice(0, first)) choose(i);
  for (const i of featured) choose(i);
  for (const i of interleaved.slice(first)) choose(i);
  return chosen;
}

// ---- Recent orders of this device ----

export interface RecentLine {
  itemId: number;
  quantity: number;
  optionIds: number[];
}

export interface RecentOrder {
  at: number;
  lines: RecentLine[];
}

const keepMs = 6 * 60 * 60 * 1000;
const aheadMs = 60 * 1000;
const keepCount = 3;

/** The storage key of the recent orders of a cart. */
export function recentKey(cartKey: string): string {
  return `${cartKey}:pedidos`;
}

function recentLine(value: unknown): RecentLine | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (!Number.isSafeInteger(v.itemId) || !Number.isSafeInteger(v.quantity) || (v.quantity as number) <= 0) return null;
  if (!Array.isArray(v.optionIds) || !v.optionIds.every((id) => Number.isSafeInteger(id))) return null;
  return { itemId: v.itemId as number, quantity: v.quantity as number, optionIds: Array.from(new Set(v.optionIds as number[])) };
}

function recentEntry(value: unknown, now: number): RecentOrder | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.at !== "number" || !Number.isFinite(v.at) || v.at < now - keepMs || v.at > now + aheadMs) return null;
  if (!Array.isArray(v.lines) || v.lines.length === 0) return null;
  const lines: RecentLine[] = [];
  for (const l of v.lines) {
    const line = recentLine(l);
    if (!line) return null;
    lines.push(line);
  }
  return { at: v.at, lines };
}

/**
 * The valid recent orders under `key`, newest first, at most three; a key
 * left with nothing valid is deleted. Storage failures give none.
 */
export function listRecent(storage: Storage | null, key: string, now: number): RecentOrder[] {
  if (!storage) return [];
  let text: string | null;
  try {
    text = storage.getItem(key);
  } catch {
    return [];
  }
  if (text === null) return [];
  let value: unknown = null;
  try {
    value = JSON.parse(text);
  } catch {
    value = null;
  }
  const out = Array.isArray(value) ? value.flatMap((v) => recentEntry(v, now) ?? []) : [];
  out.sort((a, b) => b.at - a.at);
  if (out.length === 0) {
    try {
      storage.removeItem(key);
    } catch {
      // nothing to do: the page reads nothing from it
    }
  }
  return out.slice(0, keepCount);
}

/** Puts a sent order first (its lines without notes) and keeps three. */
export function recordRecent(storage: Storage | null, key: string, lines: CartLine[], now: number): void {
  if (!storage) return;
  const entry: RecentOrder = {
    at: now,
    lines: lines.map((l) => ({ itemId: l.itemId, quantity: l.quantity, optionIds: [...l.optionIds] })),
  };
  const list = [entry, ...listRecent(storage, key, now)].slice(0, keepCount);
  try {
    storage.setItem(key, JSON.stringify(list));
  } catch {
    // storage full or refused: the order was sent all the same
  }
}

/** How long ago a recent order was sent. */
export function ageText(at: number, now: number): string {
  const minutes = Math.max(0, Math.round((now - at) / 60000));
  if (minutes < 1) return t("bag.ago_now", "agora há pouco");
  if (minutes < 60) return t("bag.ago_minutes", "há {n} min", { n: minutes });
  return t("bag.ago_hours", "há 1 hora|há {n} horas", { n: Math.floor(minutes / 60) });
}

/** "2× Pizza, 1× Suco": the lines whose dish still exists. */
export function recentSummary(order: RecentOrder, items: Map<number, CartItem>): string {
  return order.lines
    .flatMap((l) => {
      const item = items.get(l.itemId);
      return item ? [`${l.quantity}× ${item.name}`] : [];
    })
    .join(", ");
}

/**
 * The lines of a recent order that can join the bag now, and how many were
 * left out: a line is skipped when its dish is gone, unavailable or sold
 * out, an option no longer exists, or its required groups are not met; the
 * others are capped by the dish's room and the bag's item limit.
 */
export function orderAgain(order: RecentOrder, bag: CartLine[], menu: CartMenu): { lines: CartLine[]; skipped: number } {
  const items = new Map(menu.items.map((i) => [i.id, i]));
  let units = bag.reduce((n, l) => n + l.quantity, 0);
  const taken: CartLine[] = [];
  let skipped = 0;
  for (const l of order.lines) {
    const item = items.get(l.itemId);
    const options = new Map((item?.options ?? []).map((o) => [o.id, o]));
    const ok =
      !!item &&
      item.available &&
      !item.soldOut &&
      l.optionIds.every((id) => options.has(id)) &&
      appGroups(item)
        .filter((g) => g.required)
        .every((g) => l.optionIds.filter((id) => g.options.some((o) => o.id === id)).length === 1);
    if (!item || !ok) {
      skipped++;
      continue;
    }
    const room = roomFor(item, [...bag, ...taken], menu.maxQuantity);
    const quantity = Math.min(l.quantity, room, menu.maxItems - units);
    if (quantity < 1) {
      skipped++;
      continue;
    }
    taken.push({ itemId: l.itemId, quantity, optionIds: [...l.optionIds], note: "" });
    units += quantity;
  }
  return { lines: taken, skipped };
}

/** The message after "Pedir de novo". */
export function orderAgainText(units: number, skipped: number): string {
  if (units === 0) return t("bag.again_none", "Os itens desse pedido não podem ser pedidos agora.");
  const left =
    skipped === 0
      ? ""
      : " " +
        t(
          "bag.again_skipped",
          "Um item não pode ser pedido agora e ficou de fora.|{n} itens não podem ser pedidos agora e ficaram de fora.",
          { n: skipped },
        );
  return t(
    "bag.again_done",
    "{items} do pedido anterior foi para a sacola.{left} Confira antes de enviar.|{items} do pedido anterior foram para a sacola.{left} Confira antes de enviar.",
    { n: units, items: t("bag.items", "1 item|{n} itens", { n: units }), left },
  );
}
