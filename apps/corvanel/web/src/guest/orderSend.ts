// Sending a guest's table order, shared by the classic ordering island and
// the app menu: the request with its idempotency key and, where the table
// asks for presence, the device's position; the outcome as plain data; the
// refusal texts by code and by status.

import { api, ApiError } from "../lib/http";
import { t, withLang } from "../lib/i18n";
import { checkReceipts, OrderKeys, orderText, type Cart, type CartLine, type CartMenu } from "./cart";
import { readOrdering } from "./webOrdering";

export type OrderOutcome =
  | { kind: "sent" }
  | { kind: "offline" }
  /** `items`: the dish ids the server named (unavailable or out of stock). */
  | { kind: "refused"; status: number; code: string; items: number[] };

export interface OrderRequest {
  endpoint: string;
  lines: CartLine[];
  note: string;
  requiresPresence: boolean;
  keys: OrderKeys;
  signal?: AbortSignal;
}

/** The device's position, or null when it is unknown or refused. */
export function position(): Promise<{ lat: number; lng: number; accuracy: number } | null> {
  if (!("geolocation" in navigator)) return Promise.resolve(null);
  return new Promise((resolve) => {
    navigator.geolocation.getCurrentPosition(
      (p) => resolve({ lat: p.coords.latitude, lng: p.coords.longitude, accuracy: p.coords.accuracy }),
      () => resolve(null),
      { enableHighAccuracy: true, timeout: 15000, maximumAge: 0 },
    );
  });
}

/** A checkout address the page may follow: one leading slash, or http(s). */
export function followsCheckout(url: string): boolean {
  return url.startsWith("http://") || url.startsWith("https://") || (url.startsWith("/") && !url.startsWith("//"));
}

/**
 * What comes before posting a cart: a web cart drops the lines its receipts
 * confirm, the cart is checked, and on web ordering the guest goes on to the
 * checkout, unless web ordering was paused (or closed) since the page was
 * opened (`orderingUrl` tells). Answers whether to post now, else the message
 * to show (empty when the page is leaving for the checkout); `changed` runs
 * when the lines changed.
 */
export async function prepareSend(
  cart: Cart,
  menu: CartMenu,
  receiptUrl: string,
  checkoutUrl: string,
  changed: () => void,
  orderingUrl = "",
): Promise<{ post: boolean; message: string }> {
  if (receiptUrl) {
    cart.reload();
    await checkReceipts(cart, receiptUrl);
    changed();
  }
  const problems = cart.validate(menu);
  if (problems.length > 0) return { post: false, message: problems.join(" ") };
  if (!checkoutUrl) return { post: true, message: "" };
  if (!followsCheckout(checkoutUrl)) {
    return { post: false, message: t("order.continue_failed", "Não foi possível continuar. Chame um atendente.") };
  }
  const ordering = await readOrdering(orderingUrl);
  if (ordering && !ordering.open) return { post: false, message: ordering.notice };
  location.href = withLang(checkoutUrl);
  return { post: false, message: "" };
}

/**
 * Posts the order. The same lines and note reuse their idempotency key, so a
 * retry after a lost answer cannot order twice; a sent order forgets it.
 */
export async function sendOrder(req: OrderRequest): Promise<OrderOutcome> {
  const items = req.lines.map(({ itemId, quantity, optionIds, note }) => ({ itemId, quantity, optionIds, note }));
  const note = req.note.slice(0, 1000);
  const idempotencyKey = req.keys.keyFor(orderText(items, note));
  const body: Record<string, unknown> = { items, note };
  if (req.requiresPresence) {
    const pos = await position();
    if (pos) Object.assign(body, pos);
  }
  try {
    await api(req.endpoint, { method: "POST", body, idempotencyKey, signal: req.signal });
  } catch (e) {
    if (e instanceof DOMException && e.name === "AbortError") throw e;
    if (!(e instanceof ApiError) || e.offline) return { kind: "offline" };
    const data = (e.data ?? {}) as { items?: unknown };
    const named = Array.isArray(data.items) ? data.items.filter((id): id is number => Number.isSafeInteger(id)) : [];
    return { kind: "refused", status: e.status, code: e.code, items: named };
  }
  req.keys.forget();
  return { kind: "sent" };
}

/** A refusal that removes the named dishes from the cart (409 with their ids). */
export function removesItems(o: Extract<OrderOutcome, { kind: "refused" }>): boolean {
  return o.status === 409 && (o.code === "item_unavailable" || o.code === "out_of_stock") && o.items.length > 0;
}

const codeMessages: Record<string, [string, string]> = {
  closed: ["order.error.closed", "Estamos fechados. Tente novamente no horário de funcionamento."],
  presence: ["order.error.presence", "Conecte-se ao Wi-Fi do estabelecimento ou permita sua localização."],
  gps_denied: ["order.error.gps_denied", "Permita sua localização ou conecte-se ao Wi-Fi do estabelecimento."],
  orders_disabled: ["order.error.orders_disabled", "Os pedidos pelo cardápio estão desativados. Chame um atendente."],
  item_unavailable: [
    "order.error.item_unavailable",
    "Alguns itens ficaram indisponíveis e foram removidos. Revise seu pedido.",
  ],
  too_many_open: ["order.error.too_many_open", "Sua mesa já tem muitos pedidos abertos. Aguarde o atendimento."],
  too_many_items: ["order.error.too_many_items", "O pedido ultrapassou o limite de itens. Reduza as quantidades."],
  out_of_stock: [
    "order.error.out_of_stock",
    "Alguns itens esgotaram ou não têm a quantidade pedida e foram removidos. Revise seu pedido.",
  ],
};
const statusMessages: Record<number, [string, string]> = {
  400: ["order.status.400", "Revise os itens e as opções do pedido."],
  403: ["order.status.403", "Não foi possível autorizar o pedido. Chame um atendente."],
  404: ["error.table_unavailable", "Mesa indisponível. Chame um atendente."],
  409: ["order.status.409", "O pedido mudou. Revise os itens e tente novamente."],
  429: ["order.status.429", "Aguarde um pouco antes de enviar novamente."],
};

/**
 * The message of a refused order: its code's (from `byCode` first, where a
 * page words a code its own way), else its status's, else the retry text.
 */
export function refusalMessage(status: number, code: string, byCode: Record<string, () => string> = {}): string {
  const own = byCode[code];
  if (own) return own();
  const known = codeMessages[code];
  if (known) return t(known[0], known[1]);
  const byStatus = statusMessages[status];
  if (byStatus) return t(byStatus[0], byStatus[1]);
  return t("common.send_retry", "Não foi possível enviar. Tente novamente.");
}

/** The text of a send that got no answer. */
export function offlineMessage(): string {
  return t("common.send_offline", "Não foi possível enviar. Verifique sua conexão e tente novamente.");
}
