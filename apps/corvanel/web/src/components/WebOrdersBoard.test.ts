import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick, type App } from "vue";

// The stream is replaced by one whose handlers the test calls.
const handlers: Record<string, (data: unknown) => void> = {};
vi.mock("../lib/events", () => ({
  openStream: (_url: string, opts: { on: Record<string, (data: unknown) => void> }) => {
    Object.assign(handlers, opts.on);
    return { close() {} };
  },
}));

import WebOrdersBoard from "./WebOrdersBoard.vue";
import { Rereader } from "../lib/webOrders";

const serverTime = "2026-03-05T20:00:00Z";
const at = (seconds: number) =>
  new Date(Date.parse(serverTime) + seconds * 1000).toISOString().replace(/\.000Z$/, "Z");

function order(over: Record<string, unknown> = {}) {
  return {
    id: 42,
    number: 7,
    label: "Entrega #7",
    mode: "delivery",
    state: "preparing",
    createdAt: at(-900),
    updatedAt: at(-600),
    acceptBy: null,
    acceptedAt: at(-800),
    acceptedByName: "Rita",
    dispatchedAt: null,
    courierId: null,
    closedAt: null,
    closeNote: "",
    readyAt: at(600),
    arriveAt: at(1800),
    name: "Ana",
    phone: "81987654321",
    phoneDisplay: "(81) 98765-4321",
    address: { street: "Rua A", number: "10", complement: "", district: "Centro", reference: "" },
    district: "Centro",
    items: [{ name: "Pizza", quantity: 1, unitPriceCents: 4500, totalCents: 4500, options: [] }],
    note: "",
    subtotalCents: 4500,
    deliveryFeeCents: 500,
    totalCents: 5000,
    paidCents: 0,
    tipCents: 0,
    balanceCents: 5000,
    paymentMethod: "cash",
    changeForCents: null,
    payments: [] as unknown[],
    erased: false,
    orderId: 900,
    printUrl: "/painel/pedidos-web/42/imprimir",
    ...over,
  };
}

function payment(over: Record<string, unknown> = {}) {
  return {
    id: 3,
    method: "cash",
    amountCents: 2000,
    tipCents: 0,
    tenderedCents: null,
    changeCents: 0,
    txid: "",
    receivedAt: at(-60),
    receivedByName: "Rita",
    voided: false,
    voidedAt: null,
    voidReason: "",
    ...over,
  };
}

function snap(orders: unknown[], over: Record<string, unknown> = {}) {
  return {
    orders,
    couriers: [
      { id: 5, name: "Caio" },
      { id: 7, name: "Bia" },
    ],
    status: {
      enabled: true,
      open: true,
      reason: "",
      message: "Aberto para pedidos.",
      paused: false,
      pauseMessage: "",
      requireAccept: true,
      acceptMinutes: 20,
    },
    pixEnabled: true,
    serverTime,
    ...over,
  };
}

interface Sent {
  url: string;
  method: string;
  body: unknown;
  csrf: string | null;
}
let sent: Sent[] = [];
let snapshot: unknown;
let answers: Record<string, unknown> = {};
let app: App | null = null;

function json(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
}

async function fakeFetch(input: string, init?: RequestInit): Promise<Response> {
  const method = init?.method ?? "GET";
  const url = String(input);
  const body = typeof init?.body === "string" ? (JSON.parse(init.body) as unknown) : undefined;
  sent.push({ url, method, body, csrf: new Headers(init?.headers).get("X-CSRF-Token") });
  if (url in answers) return json(answers[url]);
  if (method === "GET") return json(snapshot);
  return json({ order: order() });
}

const reads = () => sent.filter((s) => s.method === "GET" && s.url === "/api/pedidos-web").length;
const posts = () => sent.filter((s) => s.method === "POST");

async function mount(initial: unknown, extra: Record<string, unknown> = {}): Promise<HTMLElement> {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  app = createApp(WebOrdersBoard as never, {
    snapshotUrl: "/api/pedidos-web",
    eventsUrl: "/api/events",
    actionBase: "/api/pedidos-web/",
    pauseUrl: "/api/pedidos-web/pausa",
    establishmentName: "Bistrô",
    initial,
    methods: ["cash", "pix", "debit", "credit", "voucher", "other"],
    couriers: [],
    user: { id: 1, name: "Rita", role: "manager" },
    sound: { panelSound: false },
    ...extra,
  });
  app.mount(el);
  await nextTick();
  return el;
}

const card = (el: HTMLElement, id: number) => el.querySelector<HTMLElement>(`li.wo-order[data-id="${id}"]`)!;

function button(root: HTMLElement, label: string): HTMLButtonElement {
  const b = Array.from(root.querySelectorAll<HTMLButtonElement>("button")).find((x) => x.textContent?.trim() === label);
  if (!b) throw new Error(`no button ${label}`);
  return b;
}

function fill(root: HTMLElement, selector: string, value: string): void {
  const input = root.querySelector<HTMLInputElement | HTMLSelectElement>(selector)!;
  input.value = value;
  input.dispatchEvent(new Event(input.tagName === "SELECT" ? "change" : "input"));
}

describe("WebOrdersBoard", () => {
  beforeEach(() => {
    sent = [];
    answers = {};
    snapshot = snap([order()]);
    for (const k of Object.keys(handlers)) delete handlers[k];
    vi.stubGlobal("fetch", vi.fn(fakeFetch));
    const meta = document.createElement("meta");
    meta.name = "csrf-token";
    meta.content = "tok-123";
    document.head.replaceChildren(meta);
  });
  afterEach(() => {
    app?.unmount();
    app = null;
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("groups the snapshot, counts the acceptance down on the server's clock and shows customer text as text", async () => {
    const el = await mount(
      snap([
        order({ id: 1, state: "received", acceptBy: at(125), name: "<b>Zé</b>", label: "Retirada", mode: "pickup" }),
        order({ id: 2, state: "ready" }),
        order({ id: 3, state: "dispatched", courierId: 5, courierName: "Caio", dispatchedAt: at(-60) }),
        order({ id: 4, state: "cancelled", closedAt: at(-30) }),
      ]),
    );
    const ids = (g: string) => Array.from(el.querySelectorAll(`.wo-${g} li.wo-order`)).map((x) => x.getAttribute("data-id"));
    expect([ids("waiting"), ids("kitchen"), ids("ready"), ids("out"), ids("closed")]).toEqual([["1"], [], ["2"], ["3"], ["4"]]);
    expect(card(el, 1).querySelector(".wo-countdown")?.textContent?.trim()).toBe("Aceitar em 2:05");
    expect(card(el, 1).querySelector(".wo-name")?.textContent).toBe("<b>Zé</b>");
    expect(card(el, 1).querySelector("b")).toBeNull();
    expect(card(el, 2).querySelector<HTMLAnchorElement>(".wo-phone")?.getAttribute("href")).toBe("tel:81987654321");

    // The expedition page opens on the dispatch view: ready and dispatched deliveries only.
    app?.unmount();
    const exp = await mount(snap([order({ id: 1, state: "received" }), order({ id: 2, state: "ready" })]), { expedition: true });
    expect(Array.from(exp.querySelectorAll("li.wo-order")).map((x) => x.getAttribute("data-id"))).toEqual(["2"]);
  });

  it("shows a delivered order with money still to receive plainly, apart from the finished ones", async () => {
    const el = await mount(
      snap([
        order({ id: 1, state: "dispatched", courierId: 5, courierName: "Caio", dispatchedAt: at(-600), changeForCents: 20000, balanceCents: 16100, totalCents: 16100 }),
        order({ id: 2, state: "delivered", courierId: 5, courierName: "Caio", closedAt: at(-60), changeForCents: 20000, balanceCents: 16100, totalCents: 16100 }),
        order({ id: 3, state: "delivered", closedAt: at(-30), paidCents: 5000, balanceCents: 0 }),
        order({ id: 4, state: "delivered", mode: "pickup", label: "Retirada #9", closedAt: at(-20) }),
      ]),
    );
    const ids = (g: string) => Array.from(el.querySelectorAll(`.wo-${g} li.wo-order`)).map((x) => x.getAttribute("data-id"));
    expect([ids("due"), ids("out"), ids("closed")]).toEqual([["2", "4"], ["1"], ["3"]]);
    expect(el.querySelector(".wo-due h2")?.textContent).toBe("Entregues com valor a receber (2)");
    expect(card(el, 2).querySelector(".wo-debt")?.textContent).toBe("Entregue sem pagamento registrado: receber R$ 161,00 com Caio.");
    expect(card(el, 4).querySelector(".wo-debt")?.textContent).toBe("Entregue sem pagamento registrado: receber R$ 50,00.");
    expect(card(el, 3).querySelector(".wo-debt")).toBeNull();
    expect(card(el, 1).querySelector(".wo-debt")).toBeNull();
    // The change the courier takes along, from what is still to pay.
    expect(card(el, 1).querySelector(".wo-money")?.textContent).toContain("Dinheiro, troco para R$ 200,00 (levar troco de R$ 39,00)");
    // Once delivered, nothing is taken along any more.
    expect(card(el, 2).querySelector(".wo-money")?.textContent?.trim()).toMatch(/Dinheiro, troco para R\$ 200,00$/);

    // Nothing owed: no such group at all.
    app?.unmount();
    const none = await mount(snap([order({ id: 3, state: "delivered", balanceCents: 0 })]));
    expect(none.querySelector(".wo-due")).toBeNull();
  });

  it("reads the snapshot again once for a burst of web-order events, a random moment later", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    const el = await mount(snap([order()]));
    snapshot = snap([order(), order({ id: 43, label: "Entrega #8" })]);
    handlers.order({ id: 900, channel: "table" }); // a table order says nothing about web orders
    vi.advanceTimersByTime(1000);
    expect(reads()).toBe(0);
    handlers.web_order({ id: 42 });
    handlers.order({ id: 901, channel: "delivery" });
    handlers.web_order({ id: 0 });
    vi.advanceTimersByTime(199);
    expect(reads()).toBe(0);
    vi.advanceTimersByTime(1);
    expect(reads()).toBe(1);
    await vi.waitFor(() => expect(card(el, 43)).not.toBeNull());
    vi.advanceTimersByTime(1000);
    expect(reads()).toBe(1);
  });

  it("makes exactly one more read for events that arrive while a read is under way", async () => {
    vi.useFakeTimers();
    let release: () => void = () => {};
    const read = vi.fn(() => new Promise<number>((resolve) => (release = () => resolve(1))));
    const r = new Rereader<number>({ read, apply: () => {}, random: () => 0 });
    r.later();
    await vi.advanceTimersByTimeAsync(0);
    expect(read).toHaveBeenCalledTimes(1);
    r.later();
    r.later();
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(read).toHaveBeenCalledTimes(2);
    release();
    await vi.advanceTimersByTimeAsync(500);
    expect(read).toHaveBeenCalledTimes(2);
    r.close();
  });

  it("sends every action with the CSRF token; a courier change names the courier shown as expectedCourierId", async () => {
    const el = await mount(
      snap([
        order({ id: 1, state: "received", mode: "pickup" }),
        order({ id: 2, state: "ready" }),
        order({ id: 3, state: "dispatched", courierId: 5, courierName: "Caio" }),
        order({ id: 4, state: "delivered", payments: [payment({ id: 9 })] }),
      ]),
    );
    const step = async (id: number, label: string, fields: Record<string, string> = {}) => {
      const before = posts().length;
      button(card(el, id), label).click();
      await nextTick();
      for (const [sel, value] of Object.entries(fields)) fill(card(el, id), sel, value);
      if (card(el, id).querySelector(".wo-dialog")) button(card(el, id), "Confirmar").click();
      await vi.waitFor(() => expect(posts().length).toBe(before + 1));
      await vi.waitFor(() => expect(el.querySelector(".wo-order button:disabled")).toBeNull());
    };
    await step(1, "Aceitar");
    await step(1, "Recusar", { "input[name=reason]": "Sem entregador" });
    await step(2, "Saiu para entrega", { "select[name=courier]": "7" });
    await step(3, "Trocar entregador", { "select[name=courier]": "7", "input[name=reason]": "Moto quebrou" });
    await step(3, "Entregue");
    await step(3, "Cancelar", { "input[name=reason]": "Cliente desistiu" });
    button(card(el, 4), "Pagamento").click();
    await nextTick();
    await step(4, "Registrar pagamento");
    fill(card(el, 4), "input[name=void-reason-9]", "Lançado em dobro");
    await step(4, "Estornar");
    fill(el, "#wo-pause-message", "Cozinha lotada");
    answers["/api/pedidos-web/pausa"] = snap([], { status: { ...snap([]).status, paused: true } });
    button(el, "Pausar pedidos pela web").click();
    await vi.waitFor(() => expect(posts()).toHaveLength(9));

    expect(posts().map((p) => [p.url, p.body])).toEqual([
      ["/api/pedidos-web/1/aceitar", {}],
      ["/api/pedidos-web/1/recusar", { reason: "Sem entregador" }],
      ["/api/pedidos-web/2/saiu", { courierId: 7 }],
      ["/api/pedidos-web/3/trocar-entregador", { reason: "Moto quebrou", courierId: 7, expectedCourierId: 5 }],
      ["/api/pedidos-web/3/entregue", {}],
      ["/api/pedidos-web/3/cancelar", { reason: "Cliente desistiu" }],
      ["/api/pedidos-web/4/pagamentos", { method: "cash", amountCents: 5000, tipCents: 0, tenderedCents: null, txid: "" }],
      ["/api/pedidos-web/4/pagamentos/9/estornar", { reason: "Lançado em dobro" }],
      ["/api/pedidos-web/pausa", { paused: true, message: "Cozinha lotada" }],
    ]);
    expect(posts().every((p) => p.csrf === "tok-123")).toBe(true);
  });

  it("refuses a pause message over 200 characters, counted as characters", async () => {
    const el = await mount(snap([]));
    fill(el, "#wo-pause-message", "é".repeat(200));
    answers["/api/pedidos-web/pausa"] = snap([]);
    button(el, "Pausar pedidos pela web").click();
    await vi.waitFor(() => expect(posts()).toHaveLength(1));
    await vi.waitFor(() => expect(button(el, "Pausar pedidos pela web").disabled).toBe(false));
    fill(el, "#wo-pause-message", "é".repeat(201));
    button(el, "Pausar pedidos pela web").click();
    await nextTick();
    expect(posts()).toHaveLength(1);
    expect(el.querySelector(".wo-pause [role=alert]")?.textContent).toBe("Escreva o motivo (até 200 caracteres).");
  });

  it("keeps the payment amount on the balance after every payment and shows the change the server gave", async () => {
    const el = await mount(snap([order()]));
    button(card(el, 42), "Pagamento").click();
    await nextTick();
    const amount = () => card(el, 42).querySelector<HTMLInputElement>("input[name=amount]")!.value;
    expect(amount()).toBe("50,00");
    // Staff pay part of it in cash; the change comes from the answer, not from a sum made here.
    fill(card(el, 42), "input[name=amount]", "20,00");
    fill(card(el, 42), "input[name=tendered]", "50,00");
    answers["/api/pedidos-web/42/pagamentos"] = {
      order: order({ paidCents: 2000, balanceCents: 3000, payments: [payment()] }),
      payment: payment(),
      changeCents: 2900,
    };
    button(card(el, 42), "Registrar pagamento").click();
    await vi.waitFor(() => expect(amount()).toBe("30,00"));
    expect(posts()[0].body).toMatchObject({ amountCents: 2000, tenderedCents: 5000 });
    expect(card(el, 42).querySelector(".wo-change")?.textContent?.trim()).toBe("Troco: R$ 29,00");
    // A payment recorded elsewhere moves the untouched amount along with it.
    snapshot = snap([order({ paidCents: 4500, balanceCents: 500 })]);
    handlers.web_order({ id: 42 });
    await vi.waitFor(() => expect(amount()).toBe("5,00"));
  });

  it.each([
    ["waiter", false],
    ["manager", true],
    ["admin", true],
  ])("offers voiding a payment to a %s: %s", async (role, shown) => {
    const el = await mount(snap([order({ paidCents: 2000, balanceCents: 3000, payments: [payment()] })]), {
      user: { id: 2, name: "Léo", role },
    });
    button(card(el, 42), "Pagamento").click();
    await nextTick();
    expect(card(el, 42).querySelector("li[data-payment='3']")).not.toBeNull();
    expect(!!card(el, 42).querySelector(".wo-void")).toBe(shown);
  });

  it("shows the Pix code as an <img> with a data: URL, never as markup, with copy and print links", async () => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script><rect width="1" height="1"/></svg>';
    answers["/api/pedidos-web/42/pix"] = { payload: "00020126PIX", qrSvg: svg, amountCents: 5000, txid: "W42N1" };
    const el = await mount(snap([order()]));
    button(card(el, 42), "Pagamento").click();
    await nextTick();
    button(card(el, 42), "Mostrar código Pix").click();
    await vi.waitFor(() => expect(card(el, 42).querySelector("img.wo-pix-qr")).not.toBeNull());
    const src = card(el, 42).querySelector<HTMLImageElement>("img.wo-pix-qr")!.getAttribute("src")!;
    expect(src.startsWith("data:image/svg+xml;base64,")).toBe(true);
    expect(atob(src.slice("data:image/svg+xml;base64,".length))).toBe(svg);
    expect(el.querySelector("svg, script")).toBeNull();
    expect(card(el, 42).querySelector<HTMLTextAreaElement>("textarea")!.value).toBe("00020126PIX");
    const links = Array.from(card(el, 42).querySelectorAll<HTMLAnchorElement>("a[target=_blank]")).map((a) => a.getAttribute("href"));
    expect(links).toEqual(["/painel/pedidos-web/42/imprimir?largura=80", "/painel/pedidos-web/42/imprimir?largura=58"]);
  });
});
