import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick, type App } from "vue";

// The stream is replaced by one whose handlers the test calls.
const handlers: Record<string, (data: unknown) => void> = {};
const streamUrls: string[] = [];
vi.mock("../lib/events", () => ({
  openStream: (url: string, opts: { on: Record<string, (data: unknown) => void>; onState?: (s: string) => void }) => {
    streamUrls.push(url);
    Object.assign(handlers, opts.on);
    opts.onState?.("open");
    return { close() {} };
  },
}));

import KdsBoard from "./KdsBoard.vue";
import { FakeAudio, userGesture } from "../lib/fakeAudio";
import type { KdsItem, KdsOrder } from "./logic";

const base = "/api/kds/tok";
const t0 = Date.parse("2026-03-01T12:00:00Z");

function item(over: Partial<KdsItem> = {}): KdsItem {
  return { id: 11, menuItemId: 3, stationId: 2, name: "Burger", quantity: 1, note: "", status: "pending", options: null, ...over };
}

function order(id: number, over: Partial<KdsOrder> = {}): KdsOrder {
  return {
    id,
    status: "pending",
    changeSeq: id,
    note: "",
    createdAt: new Date(t0 - id * 1000).toISOString(),
    updatedAt: new Date(t0).toISOString(),
    items: [item({ id: id * 10 })],
    tableLabel: `M${id}`,
    sectorName: "",
    priority: false,
    allergy: "",
    ...over,
  };
}

interface Call {
  url: string;
  method: string;
  csrf: string | null;
  body: string | null;
}

let calls: Call[] = [];
let routes: [RegExp, (c: Call) => Response | Promise<Response>][] = [];
let app: App | null = null;

const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });

function mount(props: Record<string, unknown> = {}): HTMLElement {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  app = createApp(KdsBoard as never, {
    csrfToken: "csrf-1",
    endpoint: `${base}/events`,
    snapshotUrl: `${base}/orders`,
    actionUrl: `${base}/orders`,
    overviewUrl: `${base}/overview`,
    menuUrl: `${base}/menu`,
    printUrl: `${base}/printing`,
    logoutUrl: `${base}/sair`,
    soldOut: { enabled: true, allowed: true },
    stations: [
      { id: 2, name: "Chapa", pizzaFlow: false },
      { id: 5, name: "Pizzaria", pizzaFlow: true },
    ],
    establishmentName: "Casa",
    soundRepeatSeconds: 0,
    ...props,
  });
  app.mount(el);
  return el;
}

async function flush(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  await nextTick();
}

function snapshot(orders: KdsOrder[]): void {
  handlers.snapshot({ orders, ordersWatermark: 0, serverTime: new Date(t0).toISOString(), stations: [] });
}

const text = (el: HTMLElement) => el.textContent ?? "";
const headings = (el: HTMLElement) => Array.from(el.querySelectorAll(".kds-column-title")).map((h) => h.textContent);
const key = (k: string) => window.dispatchEvent(new KeyboardEvent("keydown", { key: k }));
const buttons = (el: HTMLElement, label: string) =>
  Array.from(el.querySelectorAll("button")).filter((b) => b.textContent?.trim() === label);

beforeEach(() => {
  vi.useFakeTimers({ now: t0 });
  localStorage.clear();
  calls = [];
  streamUrls.length = 0;
  routes = [
    [/\/overview/, () => json({ recent: [], stats: { readyOrders: 0, avgPrepSeconds: null }, soldOut: [] })],
    [/\/printing/, () => json({ error: "x" }, 404)],
  ];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const headers = new Headers(init.headers);
      const c: Call = {
        url,
        method: init.method ?? "GET",
        csrf: headers.get("X-CSRF-Token"),
        body: typeof init.body === "string" ? init.body : null,
      };
      calls.push(c);
      const route = routes.find(([re]) => re.test(url));
      return route ? route[1](c) : json({ error: "?" }, 500);
    }),
  );
});

afterEach(() => {
  app?.unmount();
  app = null;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("KdsBoard", () => {
  it("numbers the cards, and keys 1 then I start the first one at the stored station with the device's token", async () => {
    localStorage.setItem("corvanel-kds-station", "2");
    const el = mount();
    await flush();
    expect(streamUrls).toEqual([`${base}/events?estacao=2`]);
    expect(text(el)).toContain("Ao vivo");
    snapshot([order(1), order(2, { priority: true })]);
    await flush();
    expect(headings(el)).toEqual(["Novos (2)", "Em preparo (0)", "Prontos (0)"]);
    const first = el.querySelector(".kds-card")!;
    expect(first.textContent).toContain("M2"); // urgent first
    expect(first.querySelector(".kds-number")?.textContent).toBe("1");

    routes.unshift([
      /\/orders\/2\/start/,
      () => json({ order: order(2, { priority: true, changeSeq: 9, status: "preparing", items: [item({ id: 20, status: "preparing" })] }) }),
    ]);
    key("1");
    key("i");
    await flush();
    const start = calls.find((c) => c.url.includes("/start"))!;
    expect(start).toMatchObject({ url: `${base}/orders/2/start?estacao=2`, method: "POST", csrf: "csrf-1" });
    expect(headings(el)).toEqual(["Novos (1)", "Em preparo (1)", "Prontos (0)"]);
    expect(buttons(el, "Desfazer")).toHaveLength(1);
    await flush(10_000);
    expect(buttons(el, "Desfazer")).toHaveLength(0);

    // A card key without a selection says how to select.
    key("Escape");
    key("p");
    await flush();
    expect(text(el)).toContain("Selecione um cartão com as teclas 1 a 9.");
  });

  it("follows the clock: texts change in place each tick and at once on a resync, marks flip when due", async () => {
    const el = mount();
    await flush();
    snapshot([order(1)]); // made 1 s before t0; no preparation time, so due at 10 min
    await flush();
    const card = () => el.querySelector(".kds-card")!;
    const age = () => card().querySelector(".kds-age")!.firstElementChild!;
    const late = () => el.querySelector(".kds-stat:nth-of-type(2)")!.textContent!.trim();
    const deadline = () => card().querySelector(".kds-deadline")?.textContent?.trim();
    expect(age().textContent).toBe("há 1s");
    expect(deadline()).toBe("Prazo de preparo faltam 10 min");
    const node = age().firstChild;
    await flush(1000);
    expect(age().textContent).toBe("há 2s");
    expect(age().firstChild).toBe(node);

    // A snapshot with the server 5 minutes ahead moves every text before the next tick.
    handlers.snapshot({ orders: [order(1)], ordersWatermark: 0, serverTime: new Date(t0 + 1000 + 5 * 60_000).toISOString(), stations: [] });
    await nextTick();
    expect(age().textContent).toBe("há 5 min");
    expect(late()).toBe("Em atraso 0");

    await flush(5 * 60_000 - 3000);
    expect(card().classList.contains("kds-late")).toBe(false);
    await flush(1000);
    expect(card().classList.contains("kds-late")).toBe(true);
    expect(card().classList.contains("kds-critical")).toBe(false);
    expect(late()).toBe("Em atraso 1");
    expect(deadline()).toBe("Prazo de preparo atrasado 1s");
    await flush(10 * 60_000);
    expect(card().classList.contains("kds-critical")).toBe(true);
    expect(card().querySelector(".kds-critical-badge")?.textContent).toBe("Crítico");

    // A changed order is marked and timed again at once: 45 minutes to prepare.
    handlers.order(order(1, { changeSeq: 7, items: [item({ id: 10, prepMinutes: 45 })] }));
    await flush();
    expect(card().classList.contains("kds-late")).toBe(false);
    expect(card().querySelector(".kds-critical-badge")).toBeNull();
    expect(late()).toBe("Em atraso 0");
    expect(deadline()).toBe("Prazo de preparo faltam 25 min");
    expect(card().querySelector(".kds-goal")?.textContent?.trim()).toBe("Meta 45 min: faltam 25 min");
  });

  it.each([
    [409, "O pedido da M1 mudou em outro aparelho. A tela foi atualizada.", true],
    [500, "Não foi possível atualizar o pedido.", false],
    [403, "Sessão do KDS expirou. Recarregue a página e informe o PIN.", false],
  ])("answers a refused action (%i)", async (status, message, resyncs) => {
    const el = mount();
    await flush();
    snapshot([order(1)]);
    await flush();
    routes.unshift([/\/orders\/1\/start/, () => json({ error: "no" }, status)]);
    routes.unshift([/\/orders(\?|$)/, () => json({ orders: [order(1)], ordersWatermark: 0 })]);
    buttons(el, "Iniciar")[0].click();
    await flush();
    expect(text(el)).toContain(message);
    expect(calls.some((c) => /\/orders$/.test(c.url))).toBe(resyncs);
    if (status === 403) expect(el.querySelectorAll(".kds-card")).toHaveLength(0);
  });

  it.each([
    ["suspended", "Ativar som"],
    ["running", "Som ativo"],
  ] as const)("says what the AudioContext really is from the start (%s: %s), and a tap unlocks it", async (startState, atMount) => {
    FakeAudio.reset(startState);
    vi.stubGlobal("AudioContext", FakeAudio);
    const el = mount();
    await flush();
    const label = () => el.querySelector(".kds-corner button")?.textContent?.trim();
    expect(label()).toBe(atMount);
    userGesture();
    await flush();
    expect(label()).toBe("Som ativo");
  });

  it("stops on gone", async () => {
    const el = mount();
    await flush();
    handlers.gone({});
    await flush();
    expect(text(el).trim()).toBe("KDS desativado. Recarregue a página.");
  });

  it("turns a cancelled order into a notice with its reason until X dismisses it", async () => {
    const el = mount();
    await flush();
    snapshot([order(1)]);
    await flush();
    handlers.order(order(1, { changeSeq: 5, status: "cancelled", closeReason: "rejected" }));
    await flush();
    const notice = el.querySelector(".kds-notice")!;
    expect(notice.textContent).toContain("Cancelado");
    expect(notice.textContent).toContain("Recusado pela equipe. Pare o preparo.");
    expect(buttons(el, "Dispensar")).toHaveLength(1);
    expect(el.querySelector("[aria-live]")?.textContent).toBe("Pedido da M1 cancelado");
    key("x");
    await flush();
    expect(el.querySelector(".kds-notice")).toBeNull();
  });

  it("moves a pizza through its steps with item actions and no start or ready button", async () => {
    const el = mount();
    await flush();
    const pizza = (status: string, productionStep: "assembly" | "oven" | "packing", seq: number) =>
      order(3, { changeSeq: seq, items: [item({ id: 31, stationId: 5, name: "Pizza", status, productionStep })] });
    snapshot([pizza("pending", "assembly", 3)]);
    await flush();
    expect(buttons(el, "Iniciar")).toHaveLength(0);
    routes.unshift([/\/items\/31\/assembly/, () => json({ order: pizza("preparing", "oven", 4) })]);
    buttons(el, "Enviar ao forno")[0].click();
    await flush();
    expect(calls.at(-1)?.url).toBe(`${base}/orders/3/items/31/assembly`);
    expect(headings(el)).toEqual(["Novos (0)", "Em preparo (1)", "Prontos (0)"]);
    expect(buttons(el, "Pronto")).toHaveLength(0);
    expect(buttons(el, "Enviar à embalagem")).toHaveLength(1);
    expect(el.querySelector("[aria-live]")?.textContent).toBe("Etapa concluída para Pizza da M3.");
    handlers.order(pizza("ready", "packing", 6));
    await flush();
    expect(el.querySelector(".kds-step")?.textContent).toBe("Embalado");
  });

  it("prints in the browser at once when printing is not set up, and offers the station printer when it is", async () => {
    const print = vi.fn();
    vi.stubGlobal("print", print);
    const el = mount();
    await flush();
    snapshot([order(1)]);
    await flush();
    buttons(el, "Imprimir")[0].click();
    await flush();
    expect(print).toHaveBeenCalledTimes(1);
    expect(el.querySelector(".kds-ticket")?.textContent).toContain("Comanda");

    routes.unshift([
      /\/printing$/,
      () =>
        json({
          stations: [{ id: 2, name: "Chapa", printerId: 1, printerName: "Térmica", state: "failing", auto: true }],
          failing: [{ id: 1, name: "Térmica", state: "failing" }],
        }),
    ]);
    routes.unshift([/\/printing\/orders\/1$/, () => json({ jobs: [] }, 202)]);
    buttons(el, "Imprimir")[0].click();
    await flush();
    expect(print).toHaveBeenCalledTimes(1);
    expect(text(el)).toContain("Imprimir comanda da M1");
    expect(text(el)).toContain("Na impressora da estação: Térmica (Chapa)");
    const banner = el.querySelector(".printer-banner")!;
    expect(banner.textContent).toContain("Impressora sem responder");
    expect(banner.textContent).toContain(
      "Os papéis ficam na fila e saem quando ela voltar. A impressão pelo navegador continua funcionando.",
    );
    buttons(el, "Na impressora da estação: Térmica (Chapa)")[0].click();
    await flush();
    expect(calls.at(-1)).toMatchObject({ url: `${base}/printing/orders/1`, method: "POST", csrf: "csrf-1" });
    expect(text(el)).not.toContain("Imprimir comanda da M1");
  });

  it("lists dishes to sell out, disabled for a room PIN session under the personal policy", async () => {
    routes.unshift([
      /\/menu$/,
      () => json({ items: [{ id: 3, name: "Burger", category: "Lanches", stationId: 2, available: true }], allowed: false }),
    ]);
    const el = mount({ soldOut: { enabled: true, allowed: false } });
    await flush();
    buttons(el, "Esgotar pratos")[0].click();
    await flush();
    expect(text(el)).toContain(
      "Este aparelho entrou com a senha geral do salão. Para esgotar ou repor, entre no KDS com o PIN de uma pessoa.",
    );
    const esgotar = buttons(el, "Esgotar")[0];
    expect(esgotar.disabled).toBe(true);
  });

  it("sends availability changes and shows the dish sold out", async () => {
    let available = true;
    routes.unshift([
      /\/menu$/,
      () => json({ items: [{ id: 3, name: "Burger", category: "Lanches", stationId: 2, available }], allowed: true }),
    ]);
    routes.unshift([
      /\/menu\/3\/availability$/,
      (c) => {
        available = JSON.parse(c.body ?? "{}").available;
        return json({ item: { id: 3, name: "Burger", category: "Lanches", stationId: 2, available } });
      },
    ]);
    const el = mount();
    await flush();
    key("e");
    await flush();
    buttons(el, "Esgotar")[0].click();
    await flush();
    expect(calls.find((c) => c.url.endsWith("/availability"))).toMatchObject({ method: "POST", csrf: "csrf-1", body: '{"available":false}' });
    expect(el.querySelector(".kds-soldout-dish")?.textContent).toContain("Esgotado");
    expect(buttons(el, "Repor")).toHaveLength(1);
  });
});

describe("KdsBoard at phone width", () => {
  // The board asks matchMedia for its narrow width; this one answers as told
  // and tells the board when the answer changes.
  function media(matches: boolean) {
    const listeners = new Set<() => void>();
    const list = {
      matches,
      addEventListener: (_: string, f: () => void) => listeners.add(f),
      removeEventListener: (_: string, f: () => void) => listeners.delete(f),
    };
    const matchMedia = vi.fn(() => list);
    vi.stubGlobal("matchMedia", matchMedia);
    return {
      matchMedia,
      set(next: boolean) {
        list.matches = next;
        for (const f of listeners) f();
      },
    };
  }
  const tabs = (el: HTMLElement) => Array.from(el.querySelectorAll<HTMLButtonElement>("[role='tab']"));
  const chosen = (el: HTMLElement) => tabs(el).filter((t) => t.getAttribute("aria-selected") === "true").map((t) => t.textContent?.trim());
  const shown = (el: HTMLElement) =>
    Array.from(el.querySelectorAll<HTMLElement>(".kds-column"))
      .filter((c) => !c.hidden)
      .map((c) => c.querySelector(".kds-column-title")?.textContent);
  const press = (target: HTMLElement, k: string) =>
    target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
  const preparing = (id: number, changeSeq = id) => order(id, { changeSeq, items: [item({ id: id * 10, status: "preparing" })] });
  const ready = (id: number, changeSeq = id) => order(id, { changeSeq, items: [item({ id: id * 10, status: "ready" })] });

  it("shows one column under tabs whose counts follow the orders; a tap or a selected card changes the column", async () => {
    const { matchMedia } = media(true);
    const el = mount();
    await flush();
    expect(matchMedia).toHaveBeenCalledWith("(max-width: 44.99em)");
    snapshot([order(1), order(2), preparing(3)]);
    await flush();
    expect(tabs(el).map((t) => t.textContent?.trim())).toEqual(["Novos (2)", "Em preparo (1)", "Prontos (0)"]);
    expect(chosen(el)).toEqual(["Novos (2)"]);
    expect(shown(el)).toEqual(["Novos (2)"]);
    const panel = el.querySelector<HTMLElement>("#kds-column-pending")!;
    expect(panel.getAttribute("role")).toBe("tabpanel");
    expect(panel.getAttribute("aria-labelledby")).toBe("kds-tab-pending");
    expect(tabs(el)[0].getAttribute("aria-controls")).toBe("kds-column-pending");

    tabs(el)[1].click();
    await flush();
    expect(chosen(el)).toEqual(["Em preparo (1)"]);
    expect(shown(el)).toEqual(["Em preparo (1)"]);
    expect(tabs(el).map((t) => t.tabIndex)).toEqual([-1, 0, -1]);

    // Counts are live: an order moves to "Prontos" while another tab is shown.
    handlers.order(ready(1, 8));
    await flush();
    expect(tabs(el).map((t) => t.textContent?.trim())).toEqual(["Novos (1)", "Em preparo (1)", "Prontos (1)"]);
    expect(shown(el)).toEqual(["Em preparo (1)"]);

    // Card 3 (display order across the columns) is in "Prontos": selecting it by key shows that column.
    key("3");
    await flush();
    expect(chosen(el)).toEqual(["Prontos (1)"]);
    expect(shown(el)).toEqual(["Prontos (1)"]);
    expect(el.querySelector(".kds-selected")?.textContent).toContain("M1");
  });

  it.each([
    ["ArrowRight", 1, 2],
    ["ArrowRight", 2, 0],
    ["ArrowLeft", 0, 2],
    ["Home", 2, 0],
    ["End", 0, 2],
  ])("moves between the tabs with %s (from tab %i to %i) without touching the cards", async (k, from, to) => {
    media(true);
    const el = mount();
    await flush();
    snapshot([order(1), preparing(2), ready(3)]);
    await flush();
    tabs(el)[from].click();
    tabs(el)[from].focus();
    await flush();
    press(tabs(el)[from], k);
    await flush();
    expect(chosen(el)).toEqual([tabs(el)[to].textContent?.trim()]);
    expect(document.activeElement).toBe(tabs(el)[to]);
    expect(el.querySelector(".kds-selected")).toBeNull();
  });

  it("keeps the three columns without tabs at a wide width, and follows the width as it changes", async () => {
    const width = media(false);
    const el = mount();
    await flush();
    snapshot([order(1), preparing(2)]);
    await flush();
    expect(tabs(el)).toHaveLength(0);
    expect(shown(el)).toEqual(["Novos (1)", "Em preparo (1)", "Prontos (0)"]);
    expect(el.querySelector("#kds-column-pending")?.getAttribute("aria-label")).toBe("Novos");

    width.set(true);
    await flush();
    expect(tabs(el)).toHaveLength(3);
    expect(shown(el)).toEqual(["Novos (1)"]);

    width.set(false);
    await flush();
    expect(tabs(el)).toHaveLength(0);
    expect(shown(el)).toEqual(["Novos (1)", "Em preparo (1)", "Prontos (0)"]);
  });

  it("shows the step's own column under a production-step filter, whatever tab was chosen before", async () => {
    media(true);
    localStorage.setItem("corvanel-kds-station", "5");
    localStorage.setItem("corvanel-kds-production-step", "oven");
    const el = mount();
    await flush();
    const pizza = order(4, { items: [item({ id: 41, stationId: 5, name: "Pizza", status: "preparing", productionStep: "oven" })] });
    snapshot([pizza]);
    await flush();
    expect(tabs(el).map((t) => t.textContent?.trim())).toEqual(["Forno (1)"]);
    expect(shown(el)).toEqual(["Forno (1)"]);
  });
});
