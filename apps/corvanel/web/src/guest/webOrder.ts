// The customer's side of web ordering: the shapes the checkout and tracking
// pages read, and the small rules they apply (the bag carried from the plain
// address to the secure one, the cart line ids, the recent-order link kept on
// the device, the request bodies and the refusal texts, the order's state in
// words). Plain code without Vue, so that the rules can be tested alone.
//
// What the device keeps for web ordering: the bag (under the cart key), the
// tracking link of the last order with its time, the sound switch and, in the
// tab's own storage, the idempotency key of the order being sent. The
// customer's name, phone and address live only in the page.

import { genericError, type ApiError } from "../lib/http";
import { money, t } from "../lib/i18n";
import { parseCart, randomKey, type Cart, type CartLine } from "./cart";
import { refusalMessage } from "./orderSend";

export interface Brand {
  color?: string;
  logoUrl?: string;
  coverUrl?: string;
  name?: string;
}

export interface District {
  id: number;
  name: string;
  feeCents: number;
  minutes: number;
}

export interface ChosenOption {
  groupName: string;
  name: string;
  priceDeltaCents: number;
  kind: string;
}

/** One priced line of the bag, in bag order. */
export interface QuoteLine {
  itemId: number;
  quantity: number;
  optionIds: number[];
  note: string;
  name: string;
  unitPriceCents: number;
  options: ChosenOption[];
  totalCents: number;
  /** "unavailable", "stock" or "options"; absent when the line can be ordered. */
  problem?: string;
  nameLang?: string;
}

export interface Quote {
  lines: QuoteLine[];
  subtotalCents: number;
  deliveryFeeCents: number;
  totalCents: number;
  minimumCents: number;
  deliveryMinutes: number;
  unavailable: number[];
  outOfStock: number[];
}

/** What the quote address answers. */
export interface QuoteAnswer {
  quote: Quote;
  open: boolean;
  reason: string;
  message: string;
  serverTime: string;
}

export interface PixCode {
  payload: string;
  qrSvg: string;
  amountCents: number;
  txid: string;
}

export interface TrackLine {
  name: string;
  quantity: number;
  unitPriceCents: number;
  totalCents: number;
  options: ChosenOption[];
  status?: string;
}

/** The tracking form of a web order: no name, phone, address or notes. */
export interface TrackOrder {
  number: number;
  label: string;
  mode: string;
  state: string;
  createdAt: string;
  acceptedAt: string | null;
  dispatchedAt: string | null;
  closedAt: string | null;
  closeNote: string;
  readyAt: string | null;
  arriveAt: string | null;
  items: TrackLine[];
  subtotalCents: number;
  deliveryFeeCents: number;
  totalCents: number;
  paidCents: number;
  balanceCents: number;
  paymentMethod: string;
  changeForCents: number | null;
  pix: PixCode | null;
}

/** The answer of the tracking address, the stream's snapshot and the page's `initial`. */
export interface TrackPayload {
  order: TrackOrder;
  serverTime: string;
}

/** What the customer typed, kept only in the page. */
export interface CheckoutForm {
  mode: string;
  districtId: number;
  street: string;
  number: string;
  complement: string;
  reference: string;
  name: string;
  phone: string;
  payment: string;
  /** Cash only: the amount the customer hands over, in cents; 0 for none. */
  changeForCents: number;
  note: string;
  consent: boolean;
}

// The bag carried to the secure address.

const fragmentPrefix = "#sacola=";

function base64url(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** The address fragment that carries a bag: "#sacola=" and its JSON in unpadded base64url. */
export function bagFragment(lines: CartLine[]): string {
  return fragmentPrefix + base64url(new TextEncoder().encode(JSON.stringify(lines)));
}

/** The bag of an address fragment; null when the fragment carries none or cannot be read. */
export function bagFromFragment(hash: string): CartLine[] | null {
  if (!hash.startsWith(fragmentPrefix)) return null;
  const data = hash.slice(fragmentPrefix.length).replace(/-/g, "+").replace(/_/g, "/");
  try {
    const bin = atob(data + "=".repeat((4 - (data.length % 4)) % 4));
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    return parseCart(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
  } catch {
    return null;
  }
}

/**
 * Takes the bag a plain page handed over in the address and removes it from
 * the address, so that a reload or a shared link does not bring it back.
 */
export function takeHandedBag(loc: Location = location, hist: History = history): CartLine[] | null {
  if (!loc.hash.startsWith(fragmentPrefix)) return null;
  const lines = bagFromFragment(loc.hash);
  try {
    hist.replaceState(hist.state, "", loc.pathname + loc.search);
  } catch {
    // The address keeps its fragment; the bag is taken all the same.
  }
  return lines;
}

/** Gives every line without an id a fresh one, and saves the bag when that changed it. */
export function giveLineIds(cart: Cart): void {
  const lines = cart.lines();
  if (lines.every((l) => l.cartId)) return;
  cart.replace(lines.map((l) => (l.cartId ? l : { ...l, cartId: randomKey() })));
}


// The tracking link of the last order, offered on the next visit for a day.

export const recentKeyPrefix = "corvanel-pedido-web:";
export const recentForMs = 24 * 60 * 60 * 1000;

/** A tracking address the page may open: a path of this site. */
export function isSitePath(url: unknown): url is string {
  return typeof url === "string" && url.startsWith("/") && !url.startsWith("//") && !url.startsWith("/\\");
}

export function keepRecent(slug: string, trackUrl: string, now: number, store: Storage | null = localStore()): void {
  try {
    store?.setItem(recentKeyPrefix + slug, JSON.stringify({ url: trackUrl, at: new Date(now).toISOString() }));
  } catch {
    // no storage: no link on the next visit
  }
}

/** The tracking address of this device's order of the last 24 hours, or empty; an older entry is removed. */
export function recentOrder(slug: string, now: number, store: Storage | null = localStore()): string {
  if (!store) return "";
  try {
    const text = store.getItem(recentKeyPrefix + slug);
    if (text === null) return "";
    const v = JSON.parse(text) as { url?: unknown; at?: unknown } | null;
    const at = typeof v?.at === "string" ? Date.parse(v.at) : NaN;
    if (v && isSitePath(v.url) && Number.isFinite(at) && now - at < recentForMs && at <= now + 60_000) return v.url;
    store.removeItem(recentKeyPrefix + slug);
  } catch {
    // unreadable: offer nothing
  }
  return "";
}

function localStore(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// Requests.

function cartLines(lines: CartLine[]) {
  return lines.map(({ itemId, quantity, optionIds, note, cartId }) => ({ itemId, quantity, optionIds, note, cartId: cartId ?? "" }));
}

/** The text a bag is priced for: a changed bag needs another quote. */
export function bagText(lines: CartLine[]): string {
  return JSON.stringify(cartLines(lines));
}

/** The quote body: the bag, the mode and the district (0 for none). */
export function quoteBody(lines: CartLine[], mode: string, districtId: number) {
  return { items: cartLines(lines), mode, districtId };
}

/**
 * The order body. Pickup sends no address; only cash carries a change
 * amount. `expectedTotalCents` is the total of the quote the customer saw.
 */
export function submitBody(lines: CartLine[], form: CheckoutForm, expectedTotalCents: number) {
  const delivery = form.mode === "delivery";
  return {
    mode: form.mode,
    items: cartLines(lines),
    note: form.note.trim(),
    name: form.name.trim(),
    phone: form.phone.trim(),
    address: {
      street: delivery ? form.street.trim() : "",
      number: delivery ? form.number.trim() : "",
      complement: delivery ? form.complement.trim() : "",
      reference: delivery ? form.reference.trim() : "",
      districtId: delivery ? form.districtId : 0,
    },
    payment: {
      method: form.payment,
      changeForCents: form.payment === "cash" && form.changeForCents > 0 ? form.changeForCents : null,
    },
    consent: form.consent,
    expectedTotalCents,
  };
}

/** Reais typed by a person ("50", "50,00", "1.234,5") in cents; NaN when it is not an amount. */
export function parseReais(text: string): number {
  const s = text.replace(/\s|R\$/g, "");
  if (s === "") return 0;
  const m = /^(\d{1,3}(?:\.\d{3})+|\d+)(?:,(\d{1,2}))?$/.exec(s);
  if (!m) return NaN;
  return Number(m[1].replace(/\./g, "")) * 100 + Number((m[2] ?? "").padEnd(2, "0"));
}

// Texts.

export function methodText(method: string, mode: string): string {
  switch (method) {
    case "cash":
      return t("bill.method_cash", "Dinheiro");
    case "card":
      return mode === "delivery" ? t("web.card_delivery", "Cartão na entrega") : t("web.card_pickup", "Cartão na retirada");
    case "pix":
      return t("bill.method_pix", "Pix");
    default:
      return method;
  }
}

export function problemText(problem: string | undefined): string {
  switch (problem) {
    case "stock":
      return t("web.problem_stock", "Quantidade maior que o estoque.");
    case "options":
      return t("web.problem_options", "As opções deste item mudaram.");
    case "unavailable":
      return t("web.problem_unavailable", "Item indisponível.");
    default:
      return "";
  }
}

/** The words of an availability reason; empty for one the page does not know. */
export function closedText(reason: string): string {
  const texts: Record<string, () => string> = {
    closed: () => t("web.error.closed", "O estabelecimento está fechado."),
    closing: () => t("web.error.closing", "O estabelecimento está encerrando os pedidos do dia."),
    disabled: () => t("web.error.disabled", "Pedidos pela web estão desativados."),
    no_modes: () => t("web.error.no_modes", "Nenhuma forma de retirada ou entrega está disponível."),
    not_yet: () => t("web.error.not_yet", "Ainda não estamos recebendo pedidos."),
    paused: () => t("web.error.paused", "Os pedidos estão pausados no momento."),
  };
  return texts[reason]?.() ?? "";
}

/** The availability reasons the submission answers with 409. */
export const closedReasons = new Set(["closed", "closing", "disabled", "no_modes", "not_yet", "paused"]);

const webCodes: Record<string, () => string> = {
  empty: () => t("web.error.empty", "Adicione itens ao pedido."),
  full: () => t("web.error.full", "Estamos com muitos pedidos agora. Tente daqui a pouco."),
  item_unavailable: () => t("web.error.item_unavailable", "Um item do pedido não está mais disponível."),
  out_of_stock: () => t("web.error.out_of_stock", "Um item do pedido esgotou."),
  quote_changed: () => t("web.error.quote_changed", "Os valores mudaram. Confira o resumo antes de enviar."),
  too_many: () => t("web.error.too_many", "Muitos pedidos deste aparelho. Aguarde um pouco."),
  too_many_items: () => t("web.error.too_many_items", "Seu pedido tem itens demais."),
};
for (const reason of closedReasons) webCodes[reason] = () => closedText(reason);

/** The message of a wrong field, or empty when the page has none of its own. */
export function fieldText(field: string, totalCents: number): string {
  switch (field) {
    case "mode":
      return t("web.field.mode", "Escolha retirada ou entrega.");
    case "district":
      return t("web.field.district", "Escolha o bairro.");
    case "name":
      return t("web.field.name", "Informe seu nome.");
    case "phone":
      return t("web.field.phone", "Informe um telefone válido.");
    case "street":
      return t("web.field.street", "Informe a rua.");
    case "number":
      return t("web.field.number", "Informe o número.");
    case "consent":
      return t("web.field.consent", "Aceite o uso dos dados para continuar.");
    case "changeFor":
      return t("web.field.change", "O troco precisa ser para mais de {value}.", { value: money(totalCents) });
    default:
      return "";
  }
}

/**
 * The message of a refused order: the page's own text for the web-order
 * codes and fields, the minimum with its value; otherwise the server's
 * message, and the shared refusal texts when the server gave none or asked
 * to wait.
 */
export function webRefusal(e: ApiError, totalCents: number): string {
  if (e.offline) return t("web.send_offline", "Sem conexão. O pedido não foi enviado.");
  const data = (e.data ?? {}) as { field?: unknown; minimumCents?: unknown };
  if (e.code === "invalid" && typeof data.field === "string") {
    const own = fieldText(data.field, totalCents);
    if (own) return own;
  }
  if (e.code === "minimum" && typeof data.minimumCents === "number") {
    return t("web.minimum_full", "O pedido mínimo é de {value}.", { value: money(data.minimumCents) });
  }
  if (webCodes[e.code] || e.status === 429) return refusalMessage(e.status, e.code, webCodes);
  if (e.message && e.message !== genericError) return e.message;
  if (e.status >= 500) return t("web.send_failed", "Não foi possível enviar o pedido. Tente de novo.");
  return refusalMessage(e.status, e.code, webCodes);
}

// The order's state in words and its steps.

export const finalStates = new Set(["delivered", "rejected", "cancelled", "expired"]);

export function stateText(state: string, mode: string): string {
  switch (state) {
    case "received":
      return t("web.state.received", "Recebido");
    case "accepted":
      return t("web.state.accepted", "Aceito");
    case "preparing":
      return t("web.state.preparing", "Em preparo");
    case "ready":
      return mode === "delivery"
        ? t("web.state.ready_delivery", "Pronto, aguardando o entregador")
        : t("web.state.ready", "Pronto para retirada");
    case "dispatched":
      return t("web.state.dispatched", "Saiu para entrega");
    case "delivered":
      return mode === "delivery" ? t("web.state.delivered", "Entregue") : t("web.state.picked_up", "Retirado");
    case "rejected":
      return t("web.state.rejected", "Recusado");
    case "cancelled":
      return t("web.state.cancelled", "Cancelado");
    case "expired":
      return t("web.state.expired", "Expirado");
    default:
      return state;
  }
}

/** The steps of an order's road, in order. */
export function orderSteps(mode: string): string[] {
  return mode === "delivery"
    ? ["received", "accepted", "preparing", "ready", "dispatched", "delivered"]
    : ["received", "accepted", "preparing", "ready", "delivered"];
}

/** The state at which the customer is called: ready at the counter, or on the way. */
export function alertState(mode: string): string {
  return mode === "delivery" ? "dispatched" : "ready";
}

/** The data URL of an SVG image: the QR code is shown as a picture, never as markup of the page. */
export function svgDataUrl(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}
