import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick, type App } from "vue";

// The stream is replaced by one whose handlers the test calls.
const handlers: Record<string, (data: unknown) => void> = {};
const streamUrls: string[] = [];
vi.mock("../lib/events", () => ({
  openStream: (url: string, opts: { on: Record<string, (data: unknown) => void> }) => {
    streamUrls.push(url);
    Object.assign(handlers, opts.on);
    return { close() {} };
  },
}));

import WebCourierBoard from "./WebCourierBoard.vue";
import { storageKey } from "../lib/courierBoard";

const delivery = {
  id: 42,
  label: "Entrega #7",
  name: "Ana <i>",
  phone: "81987654321",
  phoneDisplay: "(81) 98765-4321",
  address: { street: "Rua A", number: "10", complement: "Ap 2", district: "Centro", reference: "Portão azul" },
  dispatchedAt: "2026-03-05T20:00:00Z",
};

const notice = (id: number, direction = "received") => ({
  id,
  orderId: 40 + id,
  label: `Entrega #${id}`,
  direction,
  createdAt: "2026-03-05T20:00:00Z",
});

interface Sent {
  url: string;
  method: string;
  body: unknown;
  csrf: string | null;
}
let sent: Sent[] = [];
let snapshot: unknown;
let app: App | null = null;
let visibility: DocumentVisibilityState = "visible";
let worker: { postMessage: ReturnType<typeof vi.fn> };

async function fakeFetch(input: string, init?: RequestInit): Promise<Response> {
  const method = init?.method ?? "GET";
  const body = typeof init?.body === "string" ? (JSON.parse(init.body) as unknown) : undefined;
  sent.push({ url: String(input), method, body, csrf: new Headers(init?.headers).get("X-CSRF-Token") });
  if (method === "POST") return new Response(null, { status: 204 });
  return new Response(JSON.stringify(snapshot), { status: 200, headers: { "Content-Type": "application/json" } });
}

const reads = () => sent.filter((s) => s.method === "GET").length;
const stored = () => JSON.parse(localStorage.getItem(storageKey) ?? "null") as Record<string, unknown> | null;

async function mount(extra: Record<string, unknown> = {}): Promise<HTMLElement> {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  app = createApp(WebCourierBoard as never, {
    initialOrders: [delivery],
    snapshotUrl: "/api/pedidos-web/entregas",
    eventsUrl: "/api/pedidos-web/entregas/eventos",
    actionBase: "/api/pedidos-web/",
    personal: true,
    initialNotices: [notice(10)],
    notificationOwner: "3:9",
    ...extra,
  });
  app.mount(el);
  await nextTick();
  return el;
}

describe("WebCourierBoard", () => {
  beforeEach(() => {
    sent = [];
    visibility = "visible";
    snapshot = { orders: [delivery], notices: [notice(11), notice(10)], notificationOwner: "3:9" };
    for (const k of Object.keys(handlers)) delete handlers[k];
    streamUrls.length = 0;
    localStorage.clear();
    vi.stubGlobal("fetch", vi.fn(fakeFetch));
    vi.spyOn(Math, "random").mockReturnValue(0);
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    worker = { postMessage: vi.fn() };
    vi.stubGlobal("navigator", {
      ...navigator,
      serviceWorker: {
        controller: worker,
        ready: new Promise(() => {}),
        register: vi.fn(() => Promise.resolve({})),
        getRegistration: vi.fn(() => Promise.resolve(undefined)),
        addEventListener: vi.fn(),
        removeEventListener: vi.fn(),
      },
    });
    const meta = document.createElement("meta");
    meta.name = "csrf-token";
    meta.content = "tok-123";
    document.head.replaceChildren(meta);
  });
  afterEach(() => {
    app?.unmount();
    app = null;
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("shows the courier's deliveries as text with a phone link, and posts entregue and dismissals with the CSRF token", async () => {
    snapshot = { orders: [], notices: [notice(12), notice(10, "removed")], notificationOwner: "3:9" };
    const el = await mount({ initialNotices: [notice(12), notice(10, "removed")] });
    expect(streamUrls).toEqual(["/api/pedidos-web/entregas/eventos"]);
    expect(el.querySelector(".wc-name")?.textContent).toBe("Ana <i>");
    expect(el.querySelector("i")).toBeNull();
    expect(el.querySelector(".wc-phone")?.getAttribute("href")).toBe("tel:81987654321");
    expect(el.querySelector(".wc-address")?.textContent?.trim()).toBe("Rua A, 10 · Ap 2 · CentroRef.: Portão azul");

    el.querySelector<HTMLButtonElement>(".wc-deliver")!.click();
    await vi.waitFor(() => expect(reads()).toBe(1));
    await vi.waitFor(() => expect(el.querySelector(".wc-order")).toBeNull());
    el.querySelector<HTMLButtonElement>(".wc-notices-toggle")!.click();
    await nextTick();
    expect(Array.from(el.querySelectorAll(".wc-notice strong")).map((x) => x.textContent)).toEqual([
      "Pedido transferido para você",
      "Pedido saiu da sua fila",
    ]);
    el.querySelector<HTMLButtonElement>(".wc-notice[data-notice='10'] .wc-dismiss")!.click();
    await vi.waitFor(() => expect(el.querySelector(".wc-notice[data-notice='10']")).toBeNull());
    el.querySelector<HTMLButtonElement>(".wc-notice[data-notice='12'] .wc-dismiss")!.click();
    await vi.waitFor(() => expect(el.querySelectorAll(".wc-notice")).toHaveLength(0));
    const posts = sent.filter((s) => s.method === "POST");
    expect(posts.map((p) => [p.url, p.body, p.csrf])).toEqual([
      ["/api/pedidos-web/42/entregue", {}, "tok-123"],
      ["/api/pedidos-web/entregas/avisos/10/dispensar", {}, "tok-123"],
      ["/api/pedidos-web/entregas/avisos/12/dispensar", {}, "tok-123"],
    ]);
  });

  it("says what to collect: the amount due, the payment chosen and the change to take along", async () => {
    const rows = [
      { ...delivery, id: 1, paymentMethod: "cash", toCollectCents: 16100, changeForCents: 20000, changeCents: 3900 },
      { ...delivery, id: 2, label: "Entrega #8", paymentMethod: "card", toCollectCents: 5000 },
      { ...delivery, id: 3, label: "Entrega #9", paymentMethod: "pix" },
      { id: 4, label: "iFood #AB12", name: "", phone: "", phoneDisplay: "", ifood: true, toCollectCents: 3000, dispatchedAt: null },
    ];
    snapshot = { orders: rows.slice(1), notices: [], notificationOwner: "3:9" };
    const el = await mount({ initialOrders: rows, initialNotices: [] });
    const row = (id: number) => el.querySelector<HTMLElement>(`.wc-order[data-id="${id}"]`)!;
    const read = (id: number, sel: string) => row(id).querySelector(sel)?.textContent?.trim() ?? null;
    expect([read(1, ".wc-collect-amount"), read(1, ".wc-collect-method"), read(1, ".wc-collect-change")]).toEqual([
      "Cobrar R$ 161,00",
      "Dinheiro · troco para R$ 200,00",
      "Levar troco: R$ 39,00",
    ]);
    expect([read(2, ".wc-collect-amount"), read(2, ".wc-collect-method"), read(2, ".wc-collect-change")]).toEqual([
      "Cobrar R$ 50,00",
      "Cartão na entrega",
      null,
    ]);
    expect([read(3, ".wc-collect"), read(3, ".wc-paid")]).toEqual([null, "Pago: nada a cobrar"]);
    expect([read(4, ".wc-collect-amount"), read(4, ".wc-collect-method"), read(4, ".wc-paid")]).toEqual([
      "Cobrar R$ 30,00",
      null,
      null,
    ]);

    // Delivered with the money: the courier is told to settle it.
    row(1).querySelector<HTMLButtonElement>(".wc-deliver")!.click();
    await vi.waitFor(() => expect(el.querySelector(".wc-flash")?.textContent).toBe("Entrega #7 entregue. Acerte R$ 161,00 com o caixa."));
    // The button left with its row: the message that replaced it has the focus.
    await vi.waitFor(() => expect(document.activeElement).toBe(el.querySelector(".wc-flash")));
  });

  it("dismisses through the newest notice shown", async () => {
    const el = await mount({ initialNotices: [notice(14), notice(12), notice(10)] });
    el.querySelector<HTMLButtonElement>(".wc-dismiss-all")!.click();
    await vi.waitFor(() => expect(sent.filter((s) => s.method === "POST")).toHaveLength(1));
    expect(sent[0]).toEqual({ url: "/api/pedidos-web/entregas/avisos/dispensar", method: "POST", body: { throughId: 14 }, csrf: "tok-123" });
  });

  it.each([
    ["hidden", 1],
    ["visible", 0],
  ] as const)("a new notice on a %s page: %i message(s) to the service worker", async (state, messages) => {
    const el = await mount();
    visibility = state;
    handlers.web_order({ orderId: 52, label: "Entrega #11", direction: "received" });
    await vi.waitFor(() => expect(reads()).toBe(1));
    await vi.waitFor(() => expect(stored()?.announced).toEqual([10, 11]));
    expect(worker.postMessage).toHaveBeenCalledTimes(messages);
    if (messages) {
      const [msg, ports] = worker.postMessage.mock.calls[0] as [unknown, MessagePort[]];
      expect(msg).toEqual({ type: "courier-transfer-notification", owner: "3:9", noticeId: 11, sound: true, vibration: true });
      expect(ports).toHaveLength(1);
    } else {
      expect(el.querySelector(".wc-flash")?.textContent).toBe("Pedido transferido para você: Entrega #11");
    }
    // The same notice is never announced twice.
    handlers.web_order({});
    await vi.waitFor(() => expect(reads()).toBe(2));
    await nextTick();
    expect(worker.postMessage).toHaveBeenCalledTimes(messages);
  });

  it("drops the device's notification state of another person, at load or when the server names another owner", async () => {
    localStorage.setItem(storageKey, JSON.stringify({ owner: "3:8", announced: [11], sound: false, vibration: false }));
    await mount();
    expect(stored()).toEqual({ owner: "3:9", announced: [10], sound: true, vibration: true });

    localStorage.setItem(storageKey, JSON.stringify({ owner: "3:9", announced: [10, 11], sound: false, vibration: false }));
    app?.unmount();
    await mount();
    expect(stored()).toMatchObject({ owner: "3:9", sound: false });
    // Another person signed in on this device: their notices are theirs to be told about.
    visibility = "hidden";
    snapshot = { orders: [], notices: [notice(11)], notificationOwner: "3:12" };
    handlers.web_order({});
    await vi.waitFor(() => expect(stored()).toEqual({ owner: "3:12", announced: [11], sound: true, vibration: true }));
    expect(worker.postMessage).toHaveBeenCalledWith(
      { type: "courier-transfer-notification", owner: "3:12", noticeId: 11, sound: true, vibration: true },
      expect.any(Array),
    );
  });

  it("shows other staff every delivery out, following the staff stream, without notices", async () => {
    const el = await mount({ personal: false, eventsUrl: "/api/events", initialNotices: undefined, notificationOwner: undefined });
    expect(streamUrls).toEqual(["/api/events"]);
    expect(el.querySelector(".wc-notices")).toBeNull();
    expect(localStorage.getItem(storageKey)).toBeNull();
    snapshot = { orders: [] };
    handlers.web_order({ id: 42 });
    await vi.waitFor(() => expect(el.querySelector(".wc-order")).toBeNull());
  });
});
