// The guest's cart: the unsent order lines kept in the browser under a cart
// key ("corvanel-cart:" and the table's token, or the web cart's own key) as
// a JSON array, their checks against the menu, the total, the receipts of
// web carts and the idempotency key of a send. Plain code without Vue: the
// classic ordering island, the app menu and the web checkout share it.

import { api } from "../lib/http";
import { t } from "../lib/i18n";

/** One line of the cart. */
export interface CartLine {
  itemId: number;
  quantity: number;
  optionIds: number[];
  note: string;
  /** The line's identity on web orders (32 lowercase hex characters). */
  cartId?: string;
}

export interface CartOption {
  id: number;
  groupName: string;
  name: string;
  kind: string;
  priceDeltaCents: number;
  lang?: string;
  groupLang?: string;
}

export interface CartItem {
  id: number;
  name: string;
  priceCents: number;
  available: boolean;
  soldOut?: boolean;
  stock?: number;
  options: CartOption[];
  nameLang?: string;
  allergenText?: string;
}

/** What the cart is checked against: the order props' limits and item entries. */
export interface CartMenu {
  maxItems: number;
  maxQuantity: number;
  items: CartItem[];
}

const cartIdPattern = /^[0-9a-f]{32}$/;

/** The key a cart is stored under: the props' cartKey, else "corvanel-cart:" and the token. */
export function cartKeyFor(token: string, cartKey?: string): string {
  return cartKey && cartKey.trim() !== "" ? cartKey : `corvanel-cart:${token}`;
}

function localStore(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function sessionStore(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

/**
 * The storage of a cart: the browser's persistent storage, or, for a web cart
 * (one with receipts), the tab's own storage when it already holds the key.
 */
export function cartStorage(key: string, webCart: boolean): Storage | null {
  if (webCart) {
    const tab = sessionStore();
    try {
      if (tab && tab.getItem(key) !== null) return tab;
    } catch {
      // unusable: fall through to the persistent storage
    }
  }
  return localStore();
}

function uniqueIds(ids: number[]): number[] {
  return Array.from(new Set(ids));
}

/** A stored line as a clean line, or null when it does not hold up. */
function cleanLine(value: unknown): CartLine | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (!Number.isSafeInteger(v.itemId) || !Number.isSafeInteger(v.quantity) || (v.quantity as number) <= 0) return null;
  if (!Array.isArray(v.optionIds) || !v.optionIds.every((id) => Number.isSafeInteger(id))) return null;
  if (typeof v.note !== "string") return null;
  const line: CartLine = {
    itemId: v.itemId as number,
    quantity: v.quantity as number,
    optionIds: uniqueIds(v.optionIds as number[]),
    note: v.note,
  };
  if (typeof v.cartId === "string" && cartIdPattern.test(v.cartId)) line.cartId = v.cartId;
  return line;
}

function copyLine(l: CartLine): CartLine {
  const c: CartLine = { itemId: l.itemId, quantity: l.quantity, optionIds: [...l.optionIds], note: l.note };
  if (l.cartId !== undefined) c.cartId = l.cartId;
  return c;
}

/** The lines of a stored text; anything unreadable gives none. */
export function parseCart(text: string | null): CartLine[] {
  if (!text) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const out: CartLine[] = [];
  for (const v of value) {
    const line = cleanLine(v);
    if (line) out.push(line);
  }
  return out;
}

/** The cart of one key. Without usable storage it lives in memory for the page's lifetime. */
export class Cart {
  readonly key: string;
  private readonly storage: Storage | null;
  private items: CartLine[] = [];

  constructor(token: string, storage: Storage | null = localStore(), key?: string) {
    this.key = cartKeyFor(token, key);
    this.storage = storage;
    this.reload();
  }

  /** Copies of the lines. */
  lines(): CartLine[] {
    return this.items.map(copyLine);
  }

  /** Reads the stored lines again, keeping only the sound ones. */
  reload(): void {
    if (!this.storage) return;
    let text: string | null = null;
    try {
      text = this.storage.getItem(this.key);
    } catch {
      return;
    }
    this.items = parseCart(text);
  }

  private save(): void {
    if (!this.storage) return;
    try {
      if (this.items.length === 0) this.storage.removeItem(this.key);
      else this.storage.setItem(this.key, JSON.stringify(this.items));
    } catch {
      // storage full or refused: the cart stays in memory
    }
  }

  add(line: CartLine): void {
    this.items.push({ ...copyLine(line), optionIds: uniqueIds(line.optionIds) });
    this.save();
  }

  remove(index: number): void {
    if (index < 0 || index >= this.items.length) return;
    this.items.splice(index, 1);
    this.save();
  }

  clear(): void {
    this.items = [];
    this.save();
  }

  replace(lines: CartLine[]): void {
    this.items = lines.map((l) => ({ ...copyLine(l), optionIds: uniqueIds(l.optionIds) }));
    this.save();
  }

  /** Drops every line of these items; answers how many lines went. */
  removeItems(itemIds: number[]): number {
    const ids = new Set(itemIds);
    const before = this.items.length;
    this.items = this.items.filter((l) => !ids.has(l.itemId));
    const removed = before - this.items.length;
    if (removed > 0) this.save();
    return removed;
  }

  /** The units of an item over all lines. */
  quantityOf(itemId: number): number {
    return this.items.reduce((n, l) => (l.itemId === itemId ? n + l.quantity : n), 0);
  }

  /** Sets a line's quantity; a change drops the line's web identity unless `keepIdentity`. */
  setQuantity(index: number, quantity: number, keepIdentity = false): void {
    const line = this.items[index];
    if (!line || !Number.isInteger(quantity) || quantity < 1 || quantity === line.quantity) return;
    line.quantity = quantity;
    if (!keepIdentity) delete line.cartId;
    this.save();
  }

  /** Sets a line's note; a change drops the line's web identity unless `keepIdentity`. */
  setNote(index: number, note: string, keepIdentity = false): void {
    const line = this.items[index];
    if (!line || line.note === note) return;
    line.note = note;
    if (!keepIdentity) delete line.cartId;
    this.save();
  }

  total(menu: CartMenu): number {
    return cartTotal(this.items, menu);
  }

  validate(menu: CartMenu): string[] {
    return validateCart(this.items, menu);
  }
}

function itemMap(menu: CartMenu): Map<number, CartItem> {
  return new Map(menu.items.map((i) => [i.id, i]));
}

/** The sum of (item price plus chosen options) times quantity; a line of a missing item counts 0. */
export function cartTotal(lines: CartLine[], menu: CartMenu): number {
  const items = itemMap(menu);
  let total = 0;
  for (const l of lines) {
    const item = items.get(l.itemId);
    if (!item) continue;
    let unit = item.priceCents;
    for (const id of l.optionIds) unit += item.options.find((o) => o.id === id)?.priceDeltaCents ?? 0;
    total += unit * l.quantity;
  }
  return total;
}

/** The problems of a cart against the menu, each message once, in the order of the checks. */
export function validateCart(lines: CartLine[], menu: CartMenu): string[] {
  const problems: string[] = [];
  const say = (text: string) => {
    if (!problems.includes(text)) problems.push(text);
  };
  if (lines.length === 0) say(t("cart.empty", "Adicione um item ao pedido."));
  const units = lines.reduce((n, l) => n + l.quantity, 0);
  if (units > menu.maxItems) say(t("cart.max_items", "O pedido permite até {n} itens.", { n: menu.maxItems }));

  const items = itemMap(menu);
  for (const l of lines) {
    const item = items.get(l.itemId);
    if (item?.soldOut) {
      say(t("cart.sold_out", "{name} está esgotado.", { name: item.name }));
      continue;
    }
    if (!item || !item.available) {
      say(t("cart.unavailable", "Um item do pedido está indisponível."));
      continue;
    }
    if (!Number.isInteger(l.quantity) || l.quantity < 1 || l.quantity > menu.maxQuantity) {
      say(t("cart.quantity", "Escolha de 1 a {max} unidades por item.", { max: menu.maxQuantity }));
    }
    const offered = new Map(item.options.map((o) => [o.id, o]));
    if (l.optionIds.some((id) => !offered.has(id))) say(t("cart.options", "Revise as opções de {name}.", { name: item.name }));
    const groups = variationGroups(item);
    for (const group of groups) {
      const chosen = l.optionIds.filter((id) => {
        const o = offered.get(id);
        return o !== undefined && o.kind === "variation" && o.groupName === group;
      }).length;
      if (chosen === 1) continue;
      if (groups.length === 1) say(t("cart.variation", "Escolha uma variação de {name}.", { name: item.name }));
      else say(t("cart.variation_group", "Escolha uma opção de {group} em {name}.", { group, name: item.name }));
    }
  }

  for (const item of menu.items) {
    if (!item.available || item.soldOut || item.stock === undefined || item.stock === null) continue;
    const wanted = lines.reduce((n, l) => (l.itemId === item.id ? n + l.quantity : n), 0);
    if (wanted > item.stock) {
      say(
        t("cart.stock", "Resta só 1 unidade de {name}.|Restam só {n} unidades de {name}.", {
          n: item.stock,
          name: item.name,
        }),
      );
    }
  }
  return problems;
}

/** The names of a line's chosen options, joined by ", " (none for a missing item). */
export function lineOptionNames(line: CartLine, item: CartItem | undefined): string {
  if (!item) return "";
  return line.optionIds
    .map((id) => item.options.find((o) => o.id === id)?.name)
    .filter((n): n is string => !!n)
    .join(", ");
}

/**
 * Keeps a web cart's lines in step with its receipts: checks them now, when
 * the page is shown again or gets the focus, and when another tab changes
 * the cart; `changed` runs after each. Answers the function that stops it.
 */
export function watchReceipts(cart: Cart, url: string, changed: () => void): () => void {
  if (!url) return () => undefined;
  const check = () => void checkReceipts(cart, url).then(changed);
  const onStorage = (ev: StorageEvent) => {
    if (ev.key !== cart.key) return;
    cart.reload();
    changed();
    check();
  };
  check();
  window.addEventListener("pageshow", check);
  window.addEventListener("focus", check);
  window.addEventListener("storage", onStorage);
  return () => {
    window.removeEventListener("pageshow", check);
    window.removeEventListener("focus", check);
    window.removeEventListener("storage", onStorage);
  };
}

/** The distinct group names of an item's variations, in option order. */
export function variationGroups(item: CartItem): string[] {
  const out: string[] = [];
  for (const o of item.options) if (o.kind === "variation" && !out.includes(o.groupName)) out.push(o.groupName);
  return out;
}

/** 32 lowercase hexadecimal characters from 16 random bytes. */
export function randomKey(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/**
 * The Idempotency-Key of an order: the same order text reuses its key, a
 * changed one gets a new key; a successful send forgets it. Kept in memory,
 * or, from `inSession`, also in the tab's storage.
 */
export class OrderKeys {
  private text = "";
  private key = "";

  constructor(
    private readonly storage: Storage | null = null,
    private readonly name = "",
  ) {}

  /**
   * Keys that outlive a reload of the tab: the key is kept in the tab's
   * storage under `name`, with a fingerprint of the order text salted by the
   * key itself, never the text (a web order's text holds the customer's
   * name, phone and address).
   */
  static inSession(name: string): OrderKeys {
    return new OrderKeys(sessionStore(), name);
  }

  keyFor(text: string): string {
    const kept = this.kept();
    if (kept && kept.sum === fingerprint(kept.key, text)) {
      this.text = text;
      this.key = kept.key;
    }
    if (!this.key || text !== this.text) {
      this.text = text;
      this.key = randomKey();
    }
    this.keep({ key: this.key, sum: fingerprint(this.key, text) });
    return this.key;
  }

  forget(): void {
    this.text = "";
    this.key = "";
    this.keep(null);
  }

  private kept(): { key: string; sum: string } | null {
    if (!this.storage || !this.name) return null;
    try {
      const v = JSON.parse(this.storage.getItem(this.name) ?? "null") as { key?: unknown; sum?: unknown } | null;
      if (v && typeof v.key === "string" && cartIdPattern.test(v.key) && typeof v.sum === "string") {
        return { key: v.key, sum: v.sum };
      }
    } catch {
      // unreadable or refused: the key in memory stands
    }
    return null;
  }

  private keep(value: { key: string; sum: string } | null): void {
    if (!this.storage || !this.name) return;
    try {
      if (value) this.storage.setItem(this.name, JSON.stringify(value));
      else this.storage.removeItem(this.name);
    } catch {
      // storage full or refused: the key lives in memory for the page
    }
  }
}

/** A 64-bit FNV-1a hash of the salt and the text, as 16 hexadecimal characters. */
function fingerprint(salt: string, text: string): string {
  let h = 0xcbf29ce484222325n;
  const bytes = new TextEncoder().encode(`${salt}\n${text}`);
  for (const b of bytes) h = BigInt.asUintN(64, (h ^ BigInt(b)) * 0x100000001b3n);
  return h.toString(16).padStart(16, "0");
}

/** The text an order's key is tied to: its lines and its note. */
export function orderText(lines: CartLine[], note: string): string {
  return JSON.stringify({ items: lines, note });
}

/**
 * Removes the lines of a web cart that already belong to a web order: posts
 * the lines' identities to the receipts address and drops the confirmed ones
 * that were sent. Failures are ignored. Answers how many lines went.
 */
export async function checkReceipts(cart: Cart, url: string): Promise<number> {
  const sent = new Set(cart.lines().flatMap((l) => (l.cartId && cartIdPattern.test(l.cartId) ? [l.cartId] : [])));
  if (!url || sent.size === 0) return 0;
  let answer: unknown;
  try {
    answer = await api(url, { method: "POST", body: { ids: Array.from(sent) } });
  } catch {
    return 0;
  }
  const confirmed = (answer as { confirmed?: unknown } | undefined)?.confirmed;
  if (!Array.isArray(confirmed)) return 0;
  const done = new Set(confirmed.filter((id): id is string => typeof id === "string" && sent.has(id)));
  if (done.size === 0) return 0;
  const lines = cart.lines();
  const kept = lines.filter((l) => !(l.cartId && done.has(l.cartId)));
  cart.replace(kept);
  return lines.length - kept.length;
}
