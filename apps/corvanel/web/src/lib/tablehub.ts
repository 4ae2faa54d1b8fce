// The waiters' table hub without its screen: the staff catalogue's items and
// their choices, the cart of a new order with its checks, and the open
// orders of the staff stream merged by change number.

import { newIdempotencyKey } from "./http";

export interface CatalogOption {
  id: number;
  groupName: string;
  name: string;
  kind: string; // "variation" or "addon"
  priceDeltaCents: number;
}

export interface CatalogItem {
  id: number;
  categoryId: number;
  name: string;
  description: string;
  priceCents: number;
  available: boolean;
  soldOut?: boolean;
  outOfHours?: boolean;
  stock?: number;
  allergenText?: string;
  options: CatalogOption[];
}

export interface CatalogCategory {
  id: number;
  name: string;
  scheduleLabel?: string;
  outOfHours?: boolean;
}

export interface Catalog {
  categories: CatalogCategory[];
  items: CatalogItem[];
  maxItems: number;
  maxQuantity: number;
  serverTime?: string;
}

/** The largest quantity of one line, and the longest texts the order API takes. */
export const maxLineQuantity = 20;
export const lineNoteMax = 500;
export const orderNoteMax = 1000;
export const allergyMax = 200;
export const reasonMax = 500;

/** Length in code points, as the server counts. */
export function textLength(text: string): number {
  return Array.from(text).length;
}

/**
 * A table's name for a heading: a label that is only a number or a code
 * ("12", "A1") gets "Mesa " in front; a label that holds a word already
 * names the place and stays as it is ("Mesa 1", "Varanda 10").
 */
export function tableTitle(label: string): string {
  const name = label.trim();
  return /\p{L}{2}/u.test(name) ? name : `Mesa ${name}`.trim();
}

/** Why an item cannot be ordered now, or "" when it can. */
export function unavailableLabel(item: CatalogItem): string {
  if (item.available) return "";
  if (item.soldOut) return "Esgotado";
  if (item.outOfHours) return "Fora do horário";
  return "Indisponível";
}

export interface OptionGroup {
  name: string;
  options: CatalogOption[];
}

/** The item's variation groups in option order: one option of each must be chosen. */
export function variationGroups(item: CatalogItem): OptionGroup[] {
  const groups: OptionGroup[] = [];
  for (const o of item.options) {
    if (o.kind !== "variation") continue;
    let g = groups.find((x) => x.name === o.groupName);
    if (!g) groups.push((g = { name: o.groupName, options: [] }));
    g.options.push(o);
  }
  return groups;
}

/** The item's optional add-ons, in option order. */
export function addons(item: CatalogItem): CatalogOption[] {
  return item.options.filter((o) => o.kind === "addon");
}

export interface CartLine {
  itemId: number;
  name: string;
  quantity: number;
  optionIds: number[]; // in the item's option order
  optionNames: string[];
  note: string;
  unitCents: number; // the item's price with its options' deltas
}

/** What keeps a choice of the item from entering the cart, or "" when nothing does. */
export function choiceProblem(item: CatalogItem, optionIds: readonly number[], quantity: number, note: string): string {
  const label = unavailableLabel(item);
  if (label) return `${item.name}: ${label.toLowerCase()}.`;
  if (!Number.isInteger(quantity) || quantity < 1 || quantity > maxLineQuantity) {
    return `Informe uma quantidade de 1 a ${maxLineQuantity}.`;
  }
  for (const g of variationGroups(item)) {
    const chosen = g.options.filter((o) => optionIds.includes(o.id)).length;
    if (chosen !== 1) return `Escolha uma opção de ${g.name}.`;
  }
  if (textLength(note.trim()) > lineNoteMax) return `A observação do item pode ter até ${lineNoteMax} caracteres.`;
  return "";
}

/** The cart line of a valid choice; options the item does not have are dropped. */
export function makeLine(item: CatalogItem, optionIds: readonly number[], quantity: number, note: string): CartLine {
  const chosen = item.options.filter((o) => optionIds.includes(o.id));
  return {
    itemId: item.id,
    name: item.name,
    quantity,
    optionIds: chosen.map((o) => o.id),
    optionNames: chosen.map((o) => o.name),
    note: note.trim(),
    unitCents: item.priceCents + chosen.reduce((sum, o) => sum + o.priceDeltaCents, 0),
  };
}

function sameChoice(a: CartLine, b: CartLine): boolean {
  return a.itemId === b.itemId && a.note === b.note && a.optionIds.join(",") === b.optionIds.join(",");
}

/** The body of POST ordersUrl. */
export interface OrderRequest {
  tableId: number;
  items: { itemId: number; quantity: number; optionIds: number[]; note: string }[];
  note: string;
  allergy: string;
}

/**
 * A new order for one table. Its idempotency key stays while its content
 * does, so a retry after a lost answer cannot place the order twice; any
 * change draws a new one.
 */
export class Cart {
  lines: CartLine[] = [];
  note = "";
  allergy = "";
  key = newIdempotencyKey();
  /** Items the server refused in the last attempt (sold out, unavailable). */
  refused = new Set<number>();

  constructor(readonly tableId: number) {}

  units(): number {
    return this.lines.reduce((sum, l) => sum + l.quantity, 0);
  }

  totalCents(): number {
    return this.lines.reduce((sum, l) => sum + l.unitCents * l.quantity, 0);
  }

  /** Adds the line (to an equal one when there is one); the problem, or "". */
  add(line: CartLine, maxItems: number): string {
    if (this.units() + line.quantity > maxItems) return `O pedido pode ter até ${maxItems} itens.`;
    const same = this.lines.find((l) => sameChoice(l, line));
    if (same && same.quantity + line.quantity > maxLineQuantity) {
      return `Informe uma quantidade de 1 a ${maxLineQuantity}.`;
    }
    if (same) same.quantity += line.quantity;
    else this.lines.push(line);
    this.changed();
    return "";
  }

  remove(index: number): void {
    const [gone] = this.lines.splice(index, 1);
    if (gone) this.refused.delete(gone.itemId);
    this.changed();
  }

  /** Call after editing the note or the allergy. */
  changed(): void {
    this.key = newIdempotencyKey();
  }

  /** What keeps the cart from being sent, or "". */
  problem(maxItems: number): string {
    if (!this.lines.length) return "Adicione ao menos um item.";
    if (this.units() > maxItems) return `O pedido pode ter até ${maxItems} itens.`;
    if (textLength(this.note.trim()) > orderNoteMax) return `A observação pode ter até ${orderNoteMax} caracteres.`;
    if (textLength(this.allergy.trim()) > allergyMax) return `A alergia pode ter até ${allergyMax} caracteres.`;
    return "";
  }

  body(): OrderRequest {
    return {
      tableId: this.tableId,
      items: this.lines.map((l) => ({ itemId: l.itemId, quantity: l.quantity, optionIds: l.optionIds, note: l.note })),
      note: this.note.trim(),
      allergy: this.allergy.trim(),
    };
  }

  /** Marks the items a refusal listed (its `items`); the lines stay. */
  markRefused(data: unknown): void {
    const items = (data as { items?: unknown } | undefined)?.items;
    this.refused = new Set(Array.isArray(items) ? items.filter((x): x is number => typeof x === "number") : []);
  }
}

// ---- Open orders ----

export interface HubOrderLine {
  id: number;
  name: string;
  quantity: number;
  note: string;
  status: string;
  options: { groupName: string; name: string; kind: string }[] | null;
}

export interface HubOrder {
  id: number;
  changeSeq: number;
  status: string;
  tableId: number;
  tableLabel: string;
  createdAt: string;
  confirmedAt: string | null;
  note: string;
  allergy: string;
  priority: boolean;
  source: string;
  createdByName: string;
  totalCents: number;
  items: HubOrderLine[];
}

const openStatuses = new Set(["pending", "preparing", "ready"]);

export function isOpenOrder(o: { status: string }): boolean {
  return openStatuses.has(o.status);
}

/**
 * Whether the order waits for a waiter's confirmation. Only while the
 * establishment asks for it: otherwise a guest's order goes to the kitchen
 * as it is placed and is never confirmed, though it carries no confirmation
 * time.
 */
export function awaitsConfirmation(o: HubOrder, requireConfirmation: boolean): boolean {
  return requireConfirmation && o.status === "pending" && !o.confirmedAt;
}

/** The order's state in words. */
export function orderStatusLabel(o: HubOrder, requireConfirmation: boolean): string {
  if (awaitsConfirmation(o, requireConfirmation)) return "Aguardando confirmação";
  switch (o.status) {
    case "pending":
      return "Aguardando a cozinha";
    case "preparing":
      return "Em preparo";
    case "ready":
      return "Pronto";
    case "delivered":
      return "Entregue";
    case "cancelled":
      return "Cancelado";
  }
  return o.status;
}

export type OrderAction = "confirm" | "reject" | "deliver" | "cancel";

/**
 * The actions offered for the order in its state: confirming and refusing
 * only for an order that waits for confirmation (one already in the kitchen
 * is cancelled with a reason, never refused).
 */
export function orderActions(o: HubOrder, requireConfirmation: boolean): OrderAction[] {
  if (!isOpenOrder(o)) return [];
  const out: OrderAction[] = [];
  if (awaitsConfirmation(o, requireConfirmation)) out.push("confirm", "reject");
  if (o.status === "ready") out.push("deliver");
  out.push("cancel");
  return out;
}

/**
 * The establishment's open orders as the hub follows them: the snapshot of
 * the staff stream, then its "order" events and the actions' answers, each
 * taken only when newer than what is held.
 */
export class OrderBook {
  orders = new Map<number, HubOrder>();
  private watermark = 0;

  snapshot(data: unknown): void {
    const snap = (data ?? {}) as { orders?: HubOrder[]; ordersWatermark?: number };
    this.watermark = snap.ordersWatermark ?? 0;
    const next = new Map<number, HubOrder>();
    for (const o of snap.orders ?? []) if (isOpenOrder(o)) next.set(o.id, o);
    this.orders = next;
  }

  /** A stream event; false when it changed nothing. */
  event(data: unknown): boolean {
    const o = data as HubOrder;
    if (o.changeSeq > 0 && o.changeSeq <= this.watermark) return false;
    return this.apply(o);
  }

  /** An order as an answer returned it; false when stale. */
  apply(o: HubOrder): boolean {
    const known = this.orders.get(o.id);
    if (known && known.changeSeq >= o.changeSeq) return false;
    const next = new Map(this.orders);
    if (isOpenOrder(o)) next.set(o.id, o);
    else next.delete(o.id);
    this.orders = next;
    return true;
  }

  /** The table's open orders, priority first, then oldest first. */
  forTable(tableId: number): HubOrder[] {
    return Array.from(this.orders.values())
      .filter((o) => o.tableId === tableId)
      .sort(
        (a, b) =>
          Number(b.priority) - Number(a.priority) || Date.parse(a.createdAt) - Date.parse(b.createdAt) || a.id - b.id,
      );
  }
}
