import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick, type App } from "vue";
import { OrderKeys, type CartLine } from "./cart";
import WebCheckout from "./WebCheckout.vue";
import { bagFromFragment, type Quote } from "./webOrder";

// Fetch stand-in. The receipts address confirms the ids in `confirmed`; the
// quote address prices every unit at R$ 10,00 (plus R$ 7,00 for delivery to
// district 3) unless `quoteAnswer` says otherwise; the order address answers
// from `submitAnswers`, one per post. Every request is recorded with its
// body text and its Idempotency-Key.
interface Sent {
  path: string;
  body: string;
  key: string | null;
}
let sent: Sent[] = [];
let confirmed: string[] = [];
let quoteAnswer: Quote | null = null;
let submitAnswers: Array<{ status: number; body: unknown }> = [];
let app: App | null = null;
let assign: ReturnType<typeof vi.fn<(url: string | URL) => void>>;
let replace: ReturnType<typeof vi.fn<(url: string | URL) => void>>;

const cartKey = "corvanel-cart:web:bar";
const idA = "a".repeat(32);
const idB = "b".repeat(32);
const customer = { name: "Ana Souza", phone: "(11) 98765-4321", street: "Rua das Flores", number: "12" };

function line(itemId: number, quantity = 1, cartId?: string): CartLine {
  const l: CartLine = { itemId, quantity, optionIds: [], note: "" };
  if (cartId) l.cartId = cartId;
  return l;
}

function priced(body: { items: CartLine[]; mode: string; districtId: number }): Quote {
  const lines = body.items.map((l) => ({
    ...l,
    name: `Prato ${l.itemId}`,
    unitPriceCents: 1000,
    options: [],
    totalCents: 1000 * l.quantity,
  }));
  const subtotal = lines.reduce((n, l) => n + l.totalCents, 0);
  const fee = body.mode === "delivery" && body.districtId === 3 ? 700 : 0;
  return {
    lines,
    subtotalCents: subtotal,
    deliveryFeeCents: fee,
    totalCents: subtotal + fee,
    minimumCents: 0,
    deliveryMinutes: fee ? 30 : 0,
    unavailable: [],
    outOfStock: [],
  };
}

function json(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
}

async function fakeFetch(input: string, init?: RequestInit): Promise<Response> {
  const path = String(input).split("?")[0];
  const body = typeof init?.body === "string" ? init.body : "";
  sent.push({ path, body, key: new Headers(init?.headers).get("Idempotency-Key") });
  switch (path) {
    case "/api/public/cardapio/bar/sacola": {
      const ids = (JSON.parse(body) as { ids: string[] }).ids;
      return json({ confirmed: ids.filter((id) => confirmed.includes(id)) });
    }
    case "/api/public/pedido/bar/cotacao":
      return json({ quote: quoteAnswer ?? priced(JSON.parse(body)), open: true, reason: "", message: "", serverTime: "2026-03-05T17:04:00Z" });
    case "/api/public/pedido/bar": {
      const a = submitAnswers.shift() ?? { status: 503, body: { error: "Não foi possível concluir a solicitação." } };
      return json(a.body, a.status);
    }
  }
  return json({ error: "404 page not found" }, 404);
}

const posts = (path: string) => sent.filter((s) => s.path === path);
const submits = () => posts("/api/public/pedido/bar");

function props(over: Record<string, unknown> = {}) {
  return {
    mode: "checkout",
    slug: "bar",
    establishmentName: "Bar do Zé",
    brand: { color: "", logoUrl: "", coverUrl: "", name: "Bar do Zé" },
    cartKey,
    menuUrl: "/cardapio/bar",
    privacyUrl: "/privacidade/bar",
    cartReceiptUrl: "/api/public/cardapio/bar/sacola",
    quoteUrl: "/api/public/pedido/bar/cotacao",
    submitUrl: "/api/public/pedido/bar",
    open: true,
    reason: "",
    message: "",
    modes: ["pickup", "delivery"],
    districts: [{ id: 3, name: "Centro", feeCents: 700, minutes: 30 }],
    payments: ["cash", "card", "pix"],
    minimumCents: 0,
    prepMinutes: 20,
    deliveryMinutes: 40,
    requireAccept: true,
    consentText: "Autorizo o uso dos meus dados neste pedido.",
    maxItems: 30,
    maxQuantity: 20,
    ...over,
  };
}

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) {
    await new Promise((r) => setTimeout(r, 0));
    await nextTick();
  }
}

async function mount(p: Record<string, unknown> = props()): Promise<HTMLElement> {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  app = createApp(WebCheckout, p);
  app.mount(el);
  await settle();
  return el;
}

function stored(): CartLine[] {
  return JSON.parse(localStorage.getItem(cartKey) ?? "[]") as CartLine[];
}

function text(el: Element | null): string {
  return (el?.textContent ?? "").replace(/\s+/g, " ").trim();
}

function type(el: HTMLElement, selector: string, value: string): void {
  const input = el.querySelector<HTMLInputElement>(selector);
  if (!input) throw new Error(`no ${selector}`);
  input.value = value;
  input.dispatchEvent(new Event("input"));
}

function check(el: HTMLElement, selector: string): void {
  const input = el.querySelector<HTMLInputElement>(selector);
  if (!input) throw new Error(`no ${selector}`);
  input.checked = true;
  input.dispatchEvent(new Event("change"));
}

/** Fills a delivery order to district 3, paid by card. */
async function fillDelivery(el: HTMLElement): Promise<void> {
  check(el, 'input[name="mode"][value="delivery"]');
  await settle();
  const district = el.querySelector<HTMLSelectElement>("#web-district")!;
  district.value = "3";
  district.dispatchEvent(new Event("change"));
  type(el, "#web-street", customer.street);
  type(el, "#web-number", customer.number);
  type(el, "#web-name", customer.name);
  type(el, "#web-phone", customer.phone);
  check(el, 'input[name="payment"][value="card"]');
  check(el, 'input[name="consent"]');
  await settle();
}

async function send(el: HTMLElement): Promise<void> {
  el.querySelector<HTMLFormElement>(".web-checkout-form")!.dispatchEvent(new Event("submit", { cancelable: true }));
  await settle();
}

/** Every value kept in the browser's storages. */
function storedValues(): string[] {
  const out: string[] = [];
  for (const s of [localStorage, sessionStorage]) {
    for (let i = 0; i < s.length; i++) out.push(`${s.key(i)}=${s.getItem(s.key(i)!)}`);
  }
  return out;
}

/** No stored value holds the customer's name, phone (typed or as digits) or street. */
function expectNothingPersonal(): void {
  for (const value of storedValues()) {
    for (const personal of [customer.name, customer.phone, "98765", "91234", customer.street]) expect(value).not.toContain(personal);
  }
}

describe("WebCheckout", () => {
  beforeEach(() => {
    sent = [];
    confirmed = [];
    quoteAnswer = null;
    submitAnswers = [];
    localStorage.clear();
    sessionStorage.clear();
    history.replaceState(null, "", "/pedido/bar");
    vi.stubGlobal("fetch", vi.fn(fakeFetch));
    assign = vi.fn<(url: string | URL) => void>();
    replace = vi.fn<(url: string | URL) => void>();
    vi.spyOn(window.location, "assign").mockImplementation(assign);
    vi.spyOn(window.location, "replace").mockImplementation(replace);
  });

  afterEach(() => {
    app?.unmount();
    app = null;
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("gives lines their ids and drops the ones already ordered: on start, on another tab's change and before sending", async () => {
    localStorage.setItem(cartKey, JSON.stringify([line(1, 1, idA), line(2, 2, idB), line(3)]));
    confirmed = [idA];
    const el = await mount();
    const bag = stored();
    expect(bag.map((l) => l.itemId)).toEqual([2, 3]);
    expect(bag[0].cartId).toBe(idB);
    expect(bag[1].cartId).toMatch(/^[0-9a-f]{32}$/);
    expect(el.querySelectorAll(".web-checkout-line")).toHaveLength(2);

    // Another tab ordered item 2 and added item 4.
    confirmed = [idA, idB];
    const later = [bag[0], bag[1], line(4)];
    localStorage.setItem(cartKey, JSON.stringify(later));
    window.dispatchEvent(new StorageEvent("storage", { key: cartKey }));
    await settle();
    expect(stored().map((l) => l.itemId)).toEqual([3, 4]);
    expect(text(el.querySelector(".web-checkout-items"))).not.toContain("Prato 2");

    // Sending checks once more: item 3 went with another order meanwhile.
    confirmed.push(bag[1].cartId!);
    await fillDelivery(el);
    await send(el);
    expect(stored().map((l) => l.itemId)).toEqual([4]);
    expect(submits()).toHaveLength(0);
    expect(text(el.querySelector(".web-checkout-error"))).toBe("Os valores mudaram. Confira o resumo antes de enviar.");
  });

  it("prices the bag again on every change of mode or district", async () => {
    localStorage.setItem(cartKey, JSON.stringify([line(1, 2)]));
    const el = await mount();
    await fillDelivery(el);
    const quotes = posts("/api/public/pedido/bar/cotacao").map((s) => JSON.parse(s.body) as { mode: string; districtId: number });
    expect(quotes.map((q) => [q.mode, q.districtId])).toEqual([
      ["", 0],
      ["delivery", 0],
      ["delivery", 3],
    ]);
    expect(text(el.querySelector(".web-checkout-total"))).toBe("R$ 27,00");
  });

  it("keeps one Idempotency-Key per exact body, in the tab's storage only", async () => {
    localStorage.setItem(cartKey, JSON.stringify([line(1, 2)]));
    const el = await mount();
    await fillDelivery(el);
    await send(el); // 503: the answer is lost
    await send(el);
    type(el, "#web-phone", "(11) 91234-5678");
    await settle();
    await send(el);
    const [first, retry, changed] = submits();
    expect(first.key).toMatch(/^[0-9a-f]{32}$/);
    expect(retry.body).toBe(first.body);
    expect(retry.key).toBe(first.key);
    expect(changed.body).not.toBe(first.body);
    expect(changed.key).not.toBe(first.key);

    // A reload of the tab finds the key of the same body again, and only there.
    expect(OrderKeys.inSession("corvanel-pedido-web-key:bar").keyFor(changed.body)).toBe(changed.key);
    expect(OrderKeys.inSession("corvanel-pedido-web-key:bar").keyFor(first.body)).not.toBe(first.key);
    expect(Object.keys(sessionStorage)).toEqual(["corvanel-pedido-web-key:bar"]);
    expect(JSON.stringify(localStorage)).not.toContain(changed.key!);
    expectNothingPersonal();
  });

  it("shows a signed-in customer's phone as people write it, read-only", async () => {
    localStorage.setItem(cartKey, JSON.stringify([line(1)]));
    const el = await mount(props({ customer: { name: "Clara Dias", phone: "21988776655" } }));
    const phone = el.querySelector<HTMLInputElement>("#web-phone")!;
    expect(phone.value).toBe("(21) 98877-6655");
    expect(phone.readOnly).toBe(true);
  });

  it("sends the order and keeps nothing personal on the device", async () => {
    localStorage.setItem(cartKey, JSON.stringify([line(1, 2), line(5)]));
    const el = await mount();
    await fillDelivery(el);
    const trackUrl = "/pedido/bar/acompanhar?t=abcdefghijklmnopqrstuvwxyz";
    submitAnswers = [{ status: 201, body: { order: { state: "received" }, trackUrl } }];
    await send(el);

    const body = JSON.parse(submits()[0].body) as Record<string, unknown>;
    expect(body).toMatchObject({
      mode: "delivery",
      name: customer.name,
      phone: customer.phone,
      address: { street: customer.street, number: customer.number, complement: "", reference: "", districtId: 3 },
      payment: { method: "card", changeForCents: null },
      consent: true,
      expectedTotalCents: 3700,
    });
    expect(assign).toHaveBeenCalledWith(trackUrl);
    expect(localStorage.getItem(cartKey)).toBeNull();
    const recent = JSON.parse(localStorage.getItem("corvanel-pedido-web:bar")!) as Record<string, unknown>;
    expect(Object.keys(recent).sort()).toEqual(["at", "url"]);
    expect(recent.url).toBe(trackUrl);
    expectNothingPersonal();
  });

  it.each([
    ["nobody logged in: the login before the form, the bag kept", null, true],
    ["a logged-in customer: the form with the account's name and phone", { name: "Ana Souza", phone: "(11) 98765-4321" }, false],
  ])("with customer accounts on, %s", async (_name, account, loginFirst) => {
    localStorage.setItem(cartKey, JSON.stringify([line(1, 2)]));
    const accountUrl = "/cliente/bar?destino=pedido";
    const el = await mount(props({ accountRequired: true, accountUrl, customer: account }));
    expect(text(el.querySelector(".web-checkout-line-name"))).toBe("2× Prato 1");
    const link = el.querySelector<HTMLAnchorElement>(".web-checkout-login a");
    expect(link?.getAttribute("href") ?? null).toBe(loginFirst ? accountUrl : null);
    expect(el.querySelector(".web-checkout-form") === null).toBe(loginFirst);
    if (loginFirst) {
      expect(text(el.querySelector(".web-checkout-login"))).toContain("Para pedir, entre na sua conta de cliente.");
      expect(stored().map((l) => [l.itemId, l.quantity])).toEqual([[1, 2]]);
      expect(submits()).toEqual([]);
    } else {
      const name = el.querySelector<HTMLInputElement>("#web-name")!;
      expect([name.value, name.readOnly]).toEqual(["Ana Souza", true]);
    }
  });

  it("shows the new total of a quote_changed refusal and sends it next", async () => {
    localStorage.setItem(cartKey, JSON.stringify([line(1, 2)]));
    const el = await mount();
    await fillDelivery(el);
    expect(text(el.querySelector(".web-checkout-send"))).toBe("Enviar pedido · R$ 27,00");
    const fresh = { ...priced({ items: [line(1, 2)], mode: "delivery", districtId: 3 }), subtotalCents: 2400, totalCents: 3100 };
    submitAnswers = [{ status: 409, body: { code: "quote_changed", error: "Os preços mudaram.", quote: fresh } }];
    await send(el);
    expect(text(el.querySelector(".web-checkout-error"))).toBe("Os valores mudaram. Confira o resumo antes de enviar.");
    expect(text(el.querySelector(".web-checkout-total"))).toBe("R$ 31,00");
    expect(text(el.querySelector(".web-checkout-send"))).toBe("Enviar pedido · R$ 31,00");

    await send(el);
    const [before, after] = submits().map((s) => ({ total: (JSON.parse(s.body) as { expectedTotalCents: number }).expectedTotalCents, key: s.key }));
    expect(before.total).toBe(2700);
    expect(after.total).toBe(3100);
    expect(after.key).not.toBe(before.key);
  });

  it("marks the lines of a refused quote and sends nothing until they leave", async () => {
    localStorage.setItem(cartKey, JSON.stringify([line(1), line(2)]));
    const el = await mount();
    await fillDelivery(el);
    const fresh = priced({ items: stored(), mode: "delivery", districtId: 3 });
    fresh.lines[1] = { ...fresh.lines[1], problem: "stock", totalCents: 0 };
    submitAnswers = [{ status: 409, body: { code: "out_of_stock", error: "Esgotou.", items: [2], quote: fresh } }];
    await send(el);
    const marked = el.querySelectorAll(".web-checkout-line")[1];
    expect(text(marked.querySelector(".web-checkout-line-problem"))).toBe("Quantidade maior que o estoque.");
    expect(el.querySelector<HTMLButtonElement>(".web-checkout-send")!.disabled).toBe(true);
    marked.querySelector<HTMLButtonElement>(".web-checkout-remove")!.click();
    await settle();
    expect(stored().map((l) => l.itemId)).toEqual([1]);
    expect(el.querySelector<HTMLButtonElement>(".web-checkout-send")!.disabled).toBe(false);
  });

  it("carries the bag from the plain page to the secure one in the fragment, which the secure page clears", async () => {
    localStorage.setItem(cartKey, JSON.stringify([line(1, 2, idA), { ...line(7), note: "sem cebola, pão 100% integral" }]));
    await mount(props({ mode: "handoff", secureUrl: "https://bar.example/pedido/bar" }));
    expect(replace).toHaveBeenCalledTimes(1);
    const target = String(replace.mock.calls[0][0]);
    expect(target.startsWith("https://bar.example/pedido/bar#sacola=")).toBe(true);
    expect(target).not.toMatch(/[=+/]$/);
    const carried = bagFromFragment(target.slice(target.indexOf("#")))!;
    expect(carried.map((l) => [l.itemId, l.note])).toEqual([
      [1, ""],
      [7, "sem cebola, pão 100% integral"],
    ]);
    // The plain page's bag keeps the same ids, so its receipts drop them once ordered.
    expect(stored().map((l) => l.cartId)).toEqual(carried.map((l) => l.cartId));
    expect(carried[1].cartId).toMatch(/^[0-9a-f]{32}$/);

    app?.unmount();
    localStorage.clear();
    history.replaceState(null, "", `/pedido/bar${target.slice(target.indexOf("#"))}`);
    const el = await mount();
    expect(location.hash).toBe("");
    expect(location.pathname).toBe("/pedido/bar");
    expect(stored()).toEqual(carried);
    expect(el.querySelectorAll(".web-checkout-line")).toHaveLength(2);
  });
});

// The texts of the web-order pages: every message key they use exists in
// the English and Spanish locale files with the same placeholders and
// singular|plural shape as the Portuguese text built into the code, and the
// Portuguese locale file holds exactly that text.
const sources = import.meta.glob<string>(["./WebCheckout.vue", "./WebOrderTrack.vue", "./webOrder.ts"], {
  query: "?raw",
  import: "default",
  eager: true,
});
const localeFiles = import.meta.glob<string>("../../../../../locales/*.json", {
  query: "?raw",
  import: "default",
  eager: true,
});

function locale(lang: string): Record<string, string> {
  const entry = Object.entries(localeFiles).find(([path]) => path.endsWith(`/${lang}.json`));
  if (!entry) throw new Error(`locale ${lang} missing`);
  return JSON.parse(entry[1]) as Record<string, string>;
}

function uses(): Map<string, string> {
  const out = new Map<string, string>();
  for (const src of Object.values(sources)) {
    for (const m of src.matchAll(/\bt\(\s*"([a-z0-9_.]+)"\s*,\s*"((?:[^"\\]|\\.)*)"/g)) out.set(m[1], JSON.parse(`"${m[2]}"`) as string);
    for (const m of src.matchAll(/\bt\(\s*'([a-z0-9_.]+)'\s*,\s*'([^'\\]*)'/g)) out.set(m[1], m[2]);
  }
  return out;
}

const shape = (s: string) => ({ placeholders: Array.from(new Set(s.match(/\{[^}]*\}/g) ?? [])).sort(), forms: s.split("|").length });

describe("web-order messages", () => {
  const used = uses();

  it("finds the pages' keys", () => {
    for (const key of ["web.send", "web.error.quote_changed", "web.field.change", "web.state.ready_delivery", "web.pix_qr_alt", "web.less"]) {
      expect(used.has(key), key).toBe(true);
    }
  });

  it.each(["pt-BR", "en", "es"])("%s holds every key with the built-in placeholders and forms", (lang) => {
    const dict = locale(lang);
    for (const [key, fallback] of used) {
      const text = dict[`js.${key}`];
      expect(text, key).toBeTypeOf("string");
      if (lang === "pt-BR") expect(text, key).toBe(fallback);
      else expect(shape(text), key).toEqual(shape(fallback));
    }
  });
});
