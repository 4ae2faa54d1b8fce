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

import WaitlistBoard from "./WaitlistBoard.vue";

const serverTime = "2026-03-05T20:00:00Z";
const serverMs = Date.parse(serverTime);
const at = (seconds: number) => new Date(serverMs + seconds * 1000).toISOString().replace(/\.000Z$/, "Z");

function entry(over: Record<string, unknown> = {}) {
  return {
    id: 7,
    number: 21,
    status: "waiting",
    source: "qr",
    partySize: 2,
    priority: 0,
    priorityRequested: false,
    sectorId: 1,
    sectorName: "Salão",
    name: "",
    phone: "",
    note: "",
    hasConsent: false,
    createdAt: at(-600),
    calledAt: null,
    callCount: 0,
    deadlineAt: null,
    extended: false,
    comingAt: null,
    tableId: null,
    tableLabel: "",
    seatedAt: null,
    closedAt: null,
    closeReason: "",
    position: 1,
    ahead: 0,
    estimate: { minMinutes: 5, maxMinutes: 10 },
    ticketUrl: "https://bistro.example/fila/acompanhar?s=abc",
    changeSeq: 40,
    ...over,
  };
}

function queue(over: Record<string, unknown> = {}) {
  return {
    enabled: true,
    paused: false,
    hasLink: true,
    maxSize: 50,
    maxPartySize: 12,
    toleranceMinutes: 10,
    extraMinutes: 5,
    priorityEnabled: true,
    waiting: 1,
    called: 1,
    joinOpen: true,
    joinReason: "",
    joinUrl: "https://bistro.example/fila?c=tok",
    estimate: { minMinutes: 10, maxMinutes: 20 },
    ...over,
  };
}

function payload(over: Record<string, unknown> = {}) {
  return {
    queue: queue(),
    pace: { minutesPerGroup: 4.5, source: "recent", samples: 6 },
    waiting: [entry({ name: "Ana", phone: "81987654321", note: "Cadeirinha" })],
    called: [
      entry({
        id: 8,
        number: 19,
        status: "called",
        source: "staff",
        position: 0,
        estimate: null,
        calledAt: at(-10),
        callCount: 1,
        deadlineAt: at(245),
        tableId: 4,
        tableLabel: "4",
      }),
    ],
    history: [entry({ id: 9, number: 15, status: "cancelled", closeReason: "staff", position: 0, closedAt: at(-900) })],
    tables: [
      { id: 3, label: "Mesa 3", sectorId: 1, sectorName: "Salão", busy: false },
      { id: 4, label: "4", sectorId: 1, sectorName: "Salão", busy: true },
      { id: 5, label: "Varanda 1", sectorId: 2, sectorName: "Varanda", busy: false },
    ],
    sectors: [
      { id: 2, name: "Varanda", sortOrder: 2 },
      { id: 1, name: "Salão", sortOrder: 1 },
    ],
    serverTime,
    watermark: 40,
    ...over,
  };
}

// Fetch stand-in: GET /api/fila answers `snapshot`; every POST answers
// `postAnswer`. Each request is recorded with its body and CSRF header.
interface Sent {
  url: string;
  method: string;
  body: unknown;
  csrf: string | null;
}
let sent: Sent[] = [];
let snapshot: unknown;
let postAnswer: { status: number; body: unknown };
let app: App | null = null;

function json(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
}

async function fakeFetch(input: string, init?: RequestInit): Promise<Response> {
  const method = init?.method ?? "GET";
  const body = typeof init?.body === "string" ? (JSON.parse(init.body) as unknown) : undefined;
  sent.push({ url: String(input), method, body, csrf: new Headers(init?.headers).get("X-CSRF-Token") });
  if (method === "GET") return json(snapshot);
  return json(postAnswer.body, postAnswer.status);
}

const reads = () => sent.filter((s) => s.method === "GET").length;
const posts = () => sent.filter((s) => s.method === "POST");

async function mount(): Promise<HTMLElement> {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  app = createApp(WaitlistBoard as never, {
    snapshotUrl: "/api/fila",
    eventsUrl: "/api/fila/eventos",
    actionUrl: "/api/fila",
    stateUrl: "/api/fila/estado",
    establishmentName: "Bistrô",
    adminUrl: "/admin/fila",
    user: { id: 1, name: "Rita", role: "manager" },
  });
  app.mount(el);
  await vi.waitFor(() => expect(el.querySelector(".wl-state")).not.toBeNull());
  return el;
}

const row = (el: HTMLElement, id: number) => el.querySelector<HTMLElement>(`li.wl-entry[data-id="${id}"]`)!;
const numbers = (el: HTMLElement, part: string) =>
  Array.from(el.querySelectorAll(`.wl-${part} .wl-number`)).map((n) => n.textContent?.trim());

function button(root: HTMLElement, label: string): HTMLButtonElement {
  const b = Array.from(root.querySelectorAll<HTMLButtonElement>("button")).find((x) => x.textContent?.trim() === label);
  if (!b) throw new Error(`no button ${label}`);
  return b;
}

function fill(root: HTMLElement, selector: string, value: string | boolean): void {
  const input = root.querySelector<HTMLInputElement | HTMLSelectElement>(selector)!;
  if (typeof value === "boolean") {
    (input as HTMLInputElement).checked = value;
    input.dispatchEvent(new Event("change"));
  } else {
    input.value = value;
    input.dispatchEvent(new Event(input.tagName === "SELECT" ? "change" : "input"));
  }
}

describe("WaitlistBoard", () => {
  beforeEach(() => {
    sent = [];
    snapshot = payload();
    postAnswer = { status: 200, body: { entry: entry() } };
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

  it("shows the payload it reads, and drops a snapshot whose watermark is older than the one shown", async () => {
    const el = await mount();
    expect(reads()).toBe(1);
    expect(numbers(el, "waiting")).toEqual(["21"]);
    expect(numbers(el, "called")).toEqual(["19"]);
    expect(el.querySelector(".wl-count-waiting")?.textContent).toBe("1");
    expect(el.querySelector(".wl-pace")?.textContent).toBe("1 grupo a cada 4,5 min (pelas últimas acomodações)");
    expect(row(el, 7).querySelector(".wl-phone")?.textContent).toBe("(81) 98765-4321");
    // The call's deadline counts down on the server's clock, whatever the device's.
    expect(row(el, 8).querySelector(".wl-deadline")?.textContent).toBe("Prazo 4:05");
    expect(row(el, 8).querySelector(".wl-table")?.textContent).toBe("Mesa 4");

    handlers.snapshot(payload({ watermark: 39, waiting: [] }));
    await nextTick();
    expect(numbers(el, "waiting")).toEqual(["21"]);
    handlers.snapshot(payload({ watermark: 41, waiting: [], queue: queue({ waiting: 0 }) }));
    await nextTick();
    expect(numbers(el, "waiting")).toEqual([]);
    expect(el.querySelector(".wl-waiting .wl-empty")?.textContent).toBe("Ninguém na fila.");
  });

  it("reads the payload again a random moment (up to 400 ms) after a waitlist event, once for a burst", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    const el = await mount();
    expect(reads()).toBe(1);
    snapshot = payload({ watermark: 45, waiting: [entry(), entry({ id: 10, number: 22, position: 2 })] });
    handlers.waitlist({});
    handlers.waitlist({});
    vi.advanceTimersByTime(199);
    expect(reads()).toBe(1);
    vi.advanceTimersByTime(1);
    expect(reads()).toBe(2);
    await vi.waitFor(() => expect(numbers(el, "waiting")).toEqual(["21", "22"]));
    expect(reads()).toBe(2);
  });

  it.each([
    ["call to a table (a free one in the group's area is offered)", 7, "Chamar", "Chamar senha 21", "/api/fila/7/chamar", { tableId: 3 }],
    ["seat at the table of the call", 8, "Acomodar", "Acomodar senha 19", "/api/fila/8/acomodar", { tableId: 4 }],
    ["call again", 8, "Chamar de novo", "", "/api/fila/8/chamar", { again: true }],
    ["mark absent", 8, "Não compareceu", "", "/api/fila/8/ausente", {}],
    ["cancel", 7, "Cancelar", "", "/api/fila/7/cancelar", {}],
    ["restore a called group", 8, "Voltar para a fila", "", "/api/fila/8/restaurar", {}],
    ["restore a closed group", 9, "Voltar para a fila", "", "/api/fila/9/restaurar", {}],
  ])("%s: posts its address and body with the CSRF token", async (_name, id, label, confirm, url, body) => {
    const el = await mount();
    button(row(el, id), label).click();
    if (confirm) {
      await nextTick();
      button(row(el, id), confirm).click();
    }
    await vi.waitFor(() => expect(posts()).toHaveLength(1));
    expect(posts()[0]).toEqual({ url, method: "POST", body, csrf: "tok-123" });
  });

  it("offers every table in the call's choice, the busy ones marked, and calls without a table when asked", async () => {
    const el = await mount();
    button(row(el, 7), "Chamar").click();
    await nextTick();
    const options = Array.from(row(el, 7).querySelectorAll(".wl-chooser option")).map((o) => o.textContent?.trim());
    expect(options).toEqual(["Sem mesa definida", "Mesa 3 · Salão", "Mesa 4 · Salão (ocupada)", "Varanda 1 · Varanda"]);
    const choice = row(el, 7).querySelector<HTMLSelectElement>(".wl-chooser select")!;
    choice.selectedIndex = 0; // no table
    choice.dispatchEvent(new Event("change"));
    button(row(el, 7), "Chamar senha 21").click();
    await vi.waitFor(() => expect(posts()).toHaveLength(1));
    expect(posts()[0].body).toEqual({ tableId: null });
  });

  it("sets the priority, edits an entry and adds a group at the desk with the entry body", async () => {
    const el = await mount();
    // Priority: the level chosen on the row.
    const ana = { name: "Ana", phone: "81987654321", note: "Cadeirinha" };
    postAnswer = { status: 200, body: { entry: entry({ ...ana, priority: 2, changeSeq: 41 }) } };
    fill(row(el, 7), ".wl-priority select", "2");
    await vi.waitFor(() => expect(posts()).toHaveLength(1));
    expect(posts()[0]).toEqual({ url: "/api/fila/7/prioridade", method: "POST", body: { priority: 2 }, csrf: "tok-123" });
    await vi.waitFor(() => expect(row(el, 7).querySelector<HTMLSelectElement>(".wl-priority select")?.disabled).toBe(false));

    // Edit: the form starts from the entry.
    button(row(el, 7), "Editar").click();
    await nextTick();
    fill(row(el, 7), ".wl-edit input[id^=wl-edit-party]", "4");
    fill(row(el, 7), ".wl-edit input[id^=wl-edit-name]", "  Ana Maria ");
    fill(row(el, 7), ".wl-edit input[type=checkbox]", true);
    button(row(el, 7), "Salvar").click();
    await vi.waitFor(() => expect(posts()).toHaveLength(2));
    expect(posts()[1]).toEqual({
      url: "/api/fila/7/editar",
      method: "POST",
      body: { partySize: 4, sectorId: 1, priority: 2, name: "Ana Maria", phone: "81987654321", note: "Cadeirinha", consent: true },
      csrf: "tok-123",
    });

    // Add: a name without consent is refused before anything is sent.
    const add = el.querySelector<HTMLElement>(".wl-add")!;
    fill(add, "#wl-add-party", "3");
    fill(add, "#wl-add-sector", "1"); // options: none, Salão (sortOrder 1), Varanda
    fill(add, "#wl-add-priority", "1");
    fill(add, "#wl-add-name", "Bruno");
    fill(add, "#wl-add-phone", "(81) 99999-0000");
    fill(add, "#wl-add-note", "Aniversário");
    button(add, "Adicionar à fila").click();
    await nextTick();
    expect(add.querySelector("[role=alert]")?.textContent).toBe("Marque o consentimento para guardar nome ou telefone.");
    expect(posts()).toHaveLength(2);
    fill(add, "input[type=checkbox]", true);
    postAnswer = { status: 201, body: { entry: entry({ id: 30, number: 25, position: 2, changeSeq: 50 }) } };
    button(add, "Adicionar à fila").click();
    await vi.waitFor(() => expect(posts()).toHaveLength(3));
    expect(posts()[2]).toEqual({
      url: "/api/fila",
      method: "POST",
      body: { partySize: 3, sectorId: 1, priority: 1, name: "Bruno", phone: "(81) 99999-0000", note: "Aniversário", consent: true },
      csrf: "tok-123",
    });
    // The new ticket takes its place at once, and its QR code is shown for the guest.
    await vi.waitFor(() => expect(numbers(el, "waiting")).toEqual(["21", "25"]));
    expect(el.querySelector(".wl-add .positive")?.textContent).toBe("Senha 25 adicionada à fila.");
    expect(el.querySelector<HTMLImageElement>(".wl-qr img")?.getAttribute("src")).toBe("/api/fila/30/qr.svg");
  });

  it.each([
    ["pause", () => {}, "Pausar entradas pelo QR Code", { paused: true }],
    ["resume", () => (snapshot = payload({ queue: queue({ paused: true, joinOpen: false, joinReason: "paused" }) })), "Retomar entradas pelo QR Code", { paused: false }],
    ["limit", () => {}, "Salvar limite", { maxSize: 30 }],
  ])("%s: posts the queue's state with the CSRF token and shows the queue answered", async (_name, setup, label, body) => {
    setup();
    const el = await mount();
    fill(el, "#wl-limit", "30");
    postAnswer = { status: 200, body: { queue: queue({ paused: true, joinOpen: false, joinReason: "paused" }) } };
    button(el, label).click();
    await vi.waitFor(() => expect(posts()).toHaveLength(1));
    expect(posts()[0]).toEqual({ url: "/api/fila/estado", method: "POST", body, csrf: "tok-123" });
    await vi.waitFor(() => expect(el.querySelector(".wl-state")?.textContent).toBe("Entradas pelo QR Code pausadas"));
  });

  it.each(["501", "-1", "2.5", ""])("refuses the limit %j without asking the server", async (limit) => {
    const el = await mount();
    fill(el, "#wl-limit", limit);
    button(el, "Salvar limite").click();
    await nextTick();
    expect(el.querySelector(".wl-status [role=alert]")?.textContent).toBe("Limite da fila inválido. Use de 0 (sem limite) a 500.");
    expect(posts()).toHaveLength(0);
  });

  it("moves an answered entry to its list at once, and shows the server's refusal", async () => {
    const el = await mount();
    postAnswer = {
      status: 200,
      body: { entry: entry({ status: "called", position: 0, callCount: 1, tableId: 3, tableLabel: "Mesa 3", deadlineAt: at(600), changeSeq: 41 }) },
    };
    button(row(el, 7), "Chamar").click();
    await nextTick();
    button(row(el, 7), "Chamar senha 21").click();
    await vi.waitFor(() => expect(numbers(el, "called")).toEqual(["19", "21"]));
    expect(numbers(el, "waiting")).toEqual([]);
    // A payload read before that change no longer replaces it.
    handlers.snapshot(payload({ watermark: 40 }));
    await nextTick();
    expect(numbers(el, "called")).toEqual(["19", "21"]);

    postAnswer = { status: 409, body: { code: "table", error: "Mesa indisponível. Escolha uma mesa ativa." } };
    button(row(el, 8), "Acomodar").click();
    await nextTick();
    button(row(el, 8), "Acomodar senha 19").click();
    await vi.waitFor(() =>
      expect(el.querySelector(".wl-lists > [role=alert]")?.textContent).toBe("Mesa indisponível. Escolha uma mesa ativa."),
    );
  });

  it.each([
    [{}, "Fila aberta"],
    [{ paused: true, joinOpen: false, joinReason: "paused" }, "Entradas pelo QR Code pausadas"],
    [{ joinOpen: false, joinReason: "full" }, "Fila cheia"],
    [{ joinOpen: false, joinReason: "closed" }, "Fora do horário de funcionamento"],
    [{ hasLink: false, joinUrl: "" }, "Sem QR Code de entrada"],
    [{ enabled: false, joinOpen: false }, "Fila de espera desligada"],
  ] as Array<[Record<string, unknown>, string]>)("shows the queue's state %j as %s", async (over, label) => {
    snapshot = payload({ queue: queue(over) });
    const el = await mount();
    expect(el.querySelector(".wl-state")?.textContent).toBe(label);
    // The switches exist only while the waitlist is on; the settings link for those allowed.
    expect(Boolean(el.querySelector(".wl-pause"))).toBe(over.enabled !== false);
    expect(el.querySelector<HTMLAnchorElement>(".wl-status a")?.getAttribute("href")).toBe("/admin/fila");
  });

  it("shows names, phones and notes as text, never as markup", async () => {
    snapshot = payload({
      waiting: [entry({ name: "<b>Ana</b>", phone: "<i>1</i>", note: "<img src=x onerror=alert(1)>" })],
      history: [entry({ id: 9, status: "seated", name: "<b>Caio</b>", position: 0, tableLabel: "2", closedAt: at(-60) })],
    });
    const el = await mount();
    expect(row(el, 7).querySelector(".wl-name")?.textContent).toBe("<b>Ana</b>");
    expect(row(el, 7).querySelector(".wl-phone")?.textContent).toBe("<i>1</i>");
    expect(row(el, 7).querySelector(".wl-note")?.textContent).toBe("<img src=x onerror=alert(1)>");
    expect(row(el, 9).querySelector(".wl-name")?.textContent).toBe("<b>Caio</b>");
    expect(el.querySelector(".waitlist-board b, .waitlist-board i, .wl-entry img")).toBeNull();
  });

  it("shows a ticket's QR code for the guest to scan, and offers it only for entries with a link", async () => {
    snapshot = payload({ history: [entry({ id: 9, status: "no_show", ticketUrl: "", position: 0 })] });
    const el = await mount();
    expect(el.querySelector(".wl-qr")).toBeNull();
    button(row(el, 7), "QR Code").click();
    await nextTick();
    const img = el.querySelector<HTMLImageElement>(".wl-qr img")!;
    expect(img.getAttribute("src")).toBe("/api/fila/7/qr.svg");
    expect(img.getAttribute("alt")).toBe("QR Code da senha 21");
    expect(Array.from(row(el, 9).querySelectorAll("button")).map((b) => b.textContent?.trim())).toEqual(["Voltar para a fila"]);
    button(el.querySelector(".wl-qr")!, "Fechar").click();
    await nextTick();
    expect(el.querySelector(".wl-qr")).toBeNull();
  });
});
