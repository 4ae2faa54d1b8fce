import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick, type App } from "vue";
import { Sound } from "../lib/sound";
import WaitlistTicket from "./WaitlistTicket.vue";
import type { QueuePayload, TicketLinks, TicketPayload } from "./waitlist";

// Fetch stand-in. The queue and join addresses answer from `queueAnswer` and
// `joinAnswers` (one per post); the ticket stream sends `streamText` and stays
// open; the ticket and action addresses answer `statusAnswer` and
// `actionAnswer`. Every request is recorded with its decoded body.
interface Sent {
  url: string;
  method: string;
  body: unknown;
}
let sent: Sent[] = [];
let queueAnswer: QueuePayload;
let joinAnswers: Array<{ status: number; body: unknown }> = [];
let streamText = "";
let statusAnswer: unknown;
let actionAnswer: { status: number; body: unknown } = { status: 200, body: {} };
let app: App | null = null;
let setItem: ReturnType<typeof vi.spyOn>;

const serverTime = "2026-03-05T17:04:00Z";
const serverMs = Date.parse(serverTime);
const token = "abcdefghijklmnopqrstuvwxyz";

function ticketLinks(over: Partial<TicketLinks> = {}): TicketLinks {
  const q = `?s=${token}`;
  return {
    page: `/fila/acompanhar${q}`,
    status: `/api/public/fila/senha${q}`,
    events: `/api/public/fila/eventos${q}`,
    coming: `/api/public/fila/senha/a-caminho${q}`,
    moreTime: `/api/public/fila/senha/mais-tempo${q}`,
    cancel: `/api/public/fila/senha/desistir${q}`,
    contact: `/api/public/fila/contato${q}`,
    secure: "",
    ...over,
  };
}

function queuePayload(queue: Partial<QueuePayload["queue"]> = {}, over: Partial<QueuePayload> = {}): QueuePayload {
  return {
    ticket: null,
    queue: {
      open: true,
      reason: "",
      message: "",
      waiting: 3,
      estimate: { minMinutes: 10, maxMinutes: 20 },
      maxPartySize: 8,
      priorityEnabled: true,
      toleranceMinutes: 10,
      ...queue,
    },
    sectors: [
      { id: 1, name: "Salão", sortOrder: 1 },
      { id: 2, name: "Varanda", sortOrder: 2 },
    ],
    serverTime,
    ...over,
  };
}

function ticketPayload(ticket: Partial<TicketPayload["ticket"]> = {}, over: Partial<TicketPayload> = {}): TicketPayload {
  return {
    ticket: {
      number: 12,
      status: "waiting",
      partySize: 2,
      sectorName: "",
      priority: false,
      priorityRequested: false,
      position: 4,
      ahead: 3,
      estimate: { minMinutes: 10, maxMinutes: 20 },
      createdAt: serverTime,
      calledAt: null,
      callCount: 0,
      deadlineAt: null,
      canExtend: false,
      extended: false,
      comingAt: null,
      tableLabel: "",
      closeReason: "",
      changeSeq: 5,
      ...ticket,
    },
    queue: { waiting: 4, paused: false, toleranceMinutes: 10, extraMinutes: 5 },
    serverTime,
    watermark: 10,
    hasContact: false,
    ...over,
  };
}

function json(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
}

/** A stream that sends `text` and stays open. */
function openSse(text: string): Response {
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      if (text) c.enqueue(new TextEncoder().encode(text));
    },
  });
  return new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } });
}

async function fakeFetch(input: string, init?: RequestInit): Promise<Response> {
  const url = String(input);
  const method = init?.method ?? "GET";
  const body = typeof init?.body === "string" ? (JSON.parse(init.body) as unknown) : undefined;
  sent.push({ url, method, body });
  const path = url.split("?")[0];
  switch (path) {
    case "/api/public/fila":
      return json(queueAnswer);
    case "/api/public/fila/entrar": {
      const a = joinAnswers.shift() ?? { status: 500, body: { error: "Não foi possível concluir a solicitação." } };
      return json(a.body, a.status);
    }
    case "/api/public/fila/eventos":
      return openSse(streamText);
    case "/api/public/fila/senha":
      return json(statusAnswer);
    default:
      return json(actionAnswer.body, actionAnswer.status);
  }
}

const posts = (path: string) => sent.filter((s) => s.method === "POST" && s.url.split("?")[0] === path);

async function settle(): Promise<void> {
  for (let i = 0; i < 8; i++) {
    await vi.advanceTimersByTimeAsync(0);
    await nextTick();
  }
}

async function mount(props: Record<string, unknown>): Promise<HTMLElement> {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  app = createApp(WaitlistTicket, props);
  app.mount(el);
  await settle();
  return el;
}

function joinProps(initial: QueuePayload = queuePayload(), over: Record<string, unknown> = {}) {
  return {
    presence: null,
    mode: "join",
    establishmentName: "Bar do Zé",
    brand: { color: "", logoUrl: "", coverUrl: "", name: "Bar do Zé" },
    queueUrl: `/api/public/fila?c=${token}`,
    joinUrl: `/api/public/fila/entrar?c=${token}`,
    initial,
    consentText: "Autorizo guardar meu nome e telefone até o fim do atendimento.",
    secureUrl: "",
    ...over,
  };
}

function ticketProps(initial: TicketPayload = ticketPayload(), links: TicketLinks = ticketLinks()) {
  return { mode: "ticket", establishmentName: "Bar do Zé", brand: {}, links, initial, consentText: "" };
}

// The element's texts, one space between the texts of separate nodes.
function text(el: Element): string {
  const parts: string[] = [];
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) parts.push(n.textContent ?? "");
  return parts.join(" ").replace(/\s+/g, " ").trim();
}

function click(el: HTMLElement, selector: string): void {
  const b = el.querySelector<HTMLElement>(selector);
  if (!b) throw new Error(`no ${selector}`);
  b.click();
}

function submit(el: HTMLElement, selector: string): void {
  el.querySelector<HTMLFormElement>(selector)!.dispatchEvent(new Event("submit", { cancelable: true }));
}

describe("WaitlistTicket", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(serverMs);
    sent = [];
    joinAnswers = [];
    streamText = "";
    queueAnswer = queuePayload();
    statusAnswer = ticketPayload();
    actionAnswer = { status: 200, body: ticketPayload() };
    history.replaceState(null, "", `/fila?c=${token}`);
    document.title = "Fila de espera — Corvanel";
    vi.stubGlobal("fetch", vi.fn(fakeFetch));
    setItem = vi.spyOn(Storage.prototype, "setItem");
  });
  afterEach(() => {
    app?.unmount();
    app = null;
    // Nothing about the guest or the ticket is ever kept on the device.
    expect(setItem).not.toHaveBeenCalled();
    setItem.mockRestore();
    vi.restoreAllMocks();
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  describe("joining", () => {
    it.each([
      ["groups waiting with a range", { waiting: 3, estimate: { minMinutes: 10, maxMinutes: 20 } }, "3 grupos aguardando", "10 a 20 min"],
      ["one group, an upper bound only", { waiting: 1, estimate: { minMinutes: 0, maxMinutes: 15 } }, "1 grupo aguardando", "até 15 min"],
      ["nobody and no estimate", { waiting: 0, estimate: null }, "Ninguém na fila", "Sem estimativa no momento"],
    ])("shows the queue: %s", async (_name, queue, waiting, estimate) => {
      const el = await mount(joinProps(queuePayload(queue)));
      expect(text(el.querySelector(".waitlist-waiting")!)).toBe(waiting);
      expect(text(el.querySelector(".waitlist-estimate")!)).toBe(estimate);
    });

    it("posts the group's size, area and priority request, within the size limit", async () => {
      const el = await mount(joinProps(queuePayload({ maxPartySize: 3 })));
      const select = el.querySelector<HTMLSelectElement>("#waitlist-sector")!;
      expect(select.options[select.selectedIndex].textContent?.trim()).toBe("Primeira mesa disponível");
      for (let i = 0; i < 4; i++) click(el, ".waitlist-more");
      await nextTick();
      expect(text(el.querySelector(".waitlist-party-count")!)).toBe("3 pessoas");
      expect(el.querySelector<HTMLButtonElement>(".waitlist-more")!.disabled).toBe(true);
      select.value = "2";
      select.dispatchEvent(new Event("change"));
      const priority = el.querySelector<HTMLInputElement>('input[name="priority"]')!;
      priority.checked = true;
      priority.dispatchEvent(new Event("change"));
      joinAnswers = [{ status: 409, body: { code: "full", error: "A fila está cheia no momento. Fale com a recepção." } }];
      submit(el, ".waitlist-join");
      await settle();
      expect(posts("/api/public/fila/entrar").map((p) => p.body)).toEqual([
        { partySize: 3, sectorId: 2, priorityRequested: true, another: false },
      ]);
      expect(text(el.querySelector(".waitlist-error")!)).toBe("A fila está cheia no momento. Fale com a recepção.");
    });

    it("offers the device's ticket to follow, and another ticket joins with another: true", async () => {
      const existing = { number: 7, status: "waiting", links: ticketLinks() };
      const el = await mount(joinProps(queuePayload({ priorityEnabled: false }, { ticket: existing })));
      expect(el.querySelector('input[name="priority"]')).toBeNull();
      const follow = el.querySelector<HTMLAnchorElement>(".waitlist-follow")!;
      expect(text(follow)).toBe("Acompanhar a senha 7");

      expect(follow.getAttribute("href")).toBe(existing.links.page);
      expect(text(el.querySelector(".waitlist-submit")!)).toBe("Pegar outra senha");
      submit(el, ".waitlist-join");
      await settle();
      expect(posts("/api/public/fila/entrar").map((p) => p.body)).toEqual([
        { partySize: 1, sectorId: null, priorityRequested: false, another: true },
      ]);
    });

    it.each([
      ["a new ticket (201) chimes", 201, 1],
      ["the device's ticket again (200) does not", 200, 0],
    ])("turns into the ticket page in place: %s", async (_name, status, chimes) => {
      const ding = vi.spyOn(Sound.prototype, "ding");
      const el = await mount(joinProps());
      joinAnswers = [{ status, body: { ...ticketPayload({ number: 31, ahead: 3 }), links: ticketLinks() } }];
      submit(el, ".waitlist-join");
      await settle();
      expect(location.pathname + location.search).toBe(ticketLinks().page);
      expect(text(el.querySelector(".waitlist-number")!)).toBe("31");
      expect(text(el.querySelector(".waitlist-ahead")!)).toBe("3 grupos na sua frente");
      expect(el.querySelector(".waitlist-join")).toBeNull();
      expect(document.title).toBe("Senha 31 — Corvanel");
      expect(ding).toHaveBeenCalledTimes(chimes);
      expect(sent.filter((s) => s.url === ticketLinks().events)).toHaveLength(1);
    });

    it.each([
      ["a secure page asks once and posts the position", true, 1, 2],
      ["a plain page cannot ask and points to the secure address", false, 0, 1],
    ])("answers gps_denied: %s", async (_name, secure, asked, joins) => {
      Object.defineProperty(window, "isSecureContext", { value: secure, configurable: true });
      const getCurrentPosition = vi.fn((ok: PositionCallback, _err?: PositionErrorCallback | null, _opts?: PositionOptions) =>
        ok({ coords: { latitude: -23.55, longitude: -46.63, accuracy: 18 } } as GeolocationPosition),
      );
      Object.defineProperty(navigator, "geolocation", { value: { getCurrentPosition }, configurable: true });
      try {
        const el = await mount(joinProps(queuePayload(), { secureUrl: `https://bar.example/fila?c=${token}` }));
        const refused = { status: 403, body: { code: "gps_denied", error: "Permita a localização para entrar na fila." } };
        joinAnswers = [refused, refused];
        submit(el, ".waitlist-join");
        await settle();
        expect(getCurrentPosition).toHaveBeenCalledTimes(asked);
        if (asked) expect(getCurrentPosition.mock.calls[0][2]).toEqual({ enableHighAccuracy: true, timeout: 10_000, maximumAge: 60_000 });
        const bodies = posts("/api/public/fila/entrar").map((p) => p.body);
        expect(bodies).toHaveLength(joins);
        if (joins === 2) expect(bodies[1]).toEqual({ ...(bodies[0] as object), lat: -23.55, lng: -46.63, accuracy: 18 });
        expect(text(el.querySelector(".waitlist-error")!)).toBe("Permita a localização para entrar na fila.");
        expect(!!el.querySelector(`.waitlist-secure a[href="https://bar.example/fila?c=${token}"]`)).toBe(!secure);
      } finally {
        delete (window as { isSecureContext?: boolean }).isSecureContext;
        delete (navigator as { geolocation?: unknown }).geolocation;
      }
    });

    it("reads the queue again every 30 seconds while visible", async () => {
      const el = await mount(joinProps());
      queueAnswer = queuePayload({ waiting: 5, estimate: { minMinutes: 25, maxMinutes: 40 } });
      await vi.advanceTimersByTimeAsync(30_000);
      await settle();
      expect(sent.filter((s) => s.url === `/api/public/fila?c=${token}`)).toHaveLength(1);
      expect(text(el.querySelector(".waitlist-waiting")!)).toBe("5 grupos aguardando");
      expect(text(el.querySelector(".waitlist-estimate")!)).toBe("25 a 40 min");
    });
  });

  describe("following a ticket", () => {
    it("drops answers older than the one shown, reads the ticket again on an event and takes a newer answer", async () => {
      const older = ticketPayload({ position: 1, ahead: 0 }, { watermark: 9 });
      streamText = `event: snapshot\ndata: ${JSON.stringify(older)}\n\nevent: waitlist\ndata: {}\n\n`;
      statusAnswer = ticketPayload({ position: 2, ahead: 1 }, { watermark: 8 });
      const el = await mount(ticketProps(ticketPayload({ ahead: 3 }, { watermark: 10 })));
      // The stream's older snapshot and the older answer of the read the event made leave the page as it was.
      expect(sent.filter((s) => s.url === ticketLinks().status)).toHaveLength(1);
      expect(text(el.querySelector(".waitlist-ahead")!)).toBe("3 grupos na sua frente");

      statusAnswer = ticketPayload({ position: 2, ahead: 1, estimate: { minMinutes: 5, maxMinutes: 10 } }, { watermark: 10 });
      document.dispatchEvent(new Event("visibilitychange"));
      await settle();
      expect(sent.filter((s) => s.url === ticketLinks().status)).toHaveLength(2);
      expect(text(el.querySelector(".waitlist-ahead")!)).toBe("1 grupo na sua frente");
      expect(text(el.querySelector(".waitlist-estimate")!)).toBe("5 a 10 min");
      expect(text(el)).toContain("Nova estimativa");
    });

    it.each([
      ["offers the extra minutes when the ticket can extend", true, "Preciso de mais 5 minutos"],
      ["hides them otherwise", false, null],
    ])("%s", async (_name, canExtend, label) => {
      const called = ticketPayload({ status: "called", position: 0, ahead: 0, calledAt: serverTime, deadlineAt: "2026-03-05T17:14:00Z", tableLabel: "12", canExtend });
      const el = await mount(ticketProps(called));
      const button = el.querySelector<HTMLButtonElement>(".waitlist-more-time");
      expect(button ? text(button) : null).toBe(label);
      expect(text(el.querySelector(".waitlist-coming")!)).toBe("Estou a caminho");
      expect(text(el.querySelector(".waitlist-table")!)).toBe("Mesa 12");
      if (!button) return;
      button.click();
      await settle();
      expect(posts("/api/public/fila/senha/mais-tempo")).toEqual([{ url: ticketLinks().moreTime, method: "POST", body: {} }]);
    });

    it("rings while called until the guest says they are coming, on the server's clock", async () => {
      const vibrate = vi.fn(() => true);
      Object.defineProperty(navigator, "vibrate", { value: vibrate, configurable: true });
      try {
        // The device's clock is 10 minutes ahead of the server's.
        vi.setSystemTime(serverMs + 600_000);
        const deadline = new Date(serverMs + 300_000).toISOString();
        const called = ticketPayload({ status: "called", position: 0, ahead: 0, calledAt: serverTime, deadlineAt: deadline });
        const el = await mount(ticketProps(called));
        expect(text(el.querySelector(".waitlist-countdown")!)).toMatch(/^(4:5\d|5:00)$/);
        expect(vibrate).toHaveBeenCalledTimes(1);
        await vi.advanceTimersByTimeAsync(1000);
        expect(document.title).toBe("Sua mesa está pronta!");
        await vi.advanceTimersByTimeAsync(9000);
        expect(vibrate).toHaveBeenCalledTimes(2);

        actionAnswer = { status: 200, body: ticketPayload({ ...called.ticket, comingAt: serverTime }, { watermark: 11 }) };
        click(el, ".waitlist-coming");
        await settle();
        expect(posts("/api/public/fila/senha/a-caminho").map((p) => p.body)).toEqual([{}]);
        expect(text(el)).toContain("Avisamos a equipe que você está a caminho.");
        expect(document.title).toBe("Senha 12 — Corvanel");
        await vi.advanceTimersByTimeAsync(30_000);
        expect(vibrate).toHaveBeenCalledTimes(2);
      } finally {
        delete (navigator as { vibrate?: unknown }).vibrate;
      }
    });

    it("leaves the queue only after the confirmation, and shows a refusal's text", async () => {
      const el = await mount(ticketProps());
      click(el, ".waitlist-leave");
      await nextTick();
      expect(posts("/api/public/fila/senha/desistir")).toHaveLength(0);
      expect(text(el.querySelector(".waitlist-confirm")!)).toContain("Você perderá sua posição na fila.");
      actionAnswer = { status: 409, body: { code: "state", error: "Esta senha já foi atualizada. Confira a situação atual." } };
      click(el, ".waitlist-leave-confirm");
      await settle();
      expect(posts("/api/public/fila/senha/desistir").map((p) => p.body)).toEqual([{}]);
      expect(text(el.querySelector(".waitlist-error")!)).toBe("Esta senha já foi atualizada. Confira a situação atual.");

      actionAnswer = { status: 200, body: ticketPayload({ status: "cancelled", position: 0, ahead: 0, closeReason: "client" }, { watermark: 12 }) };
      click(el, ".waitlist-leave");
      await nextTick();
      click(el, ".waitlist-leave-confirm");
      await settle();
      expect(text(el.querySelector(".waitlist-status")!)).toBe("Senha cancelada");
      expect(text(el.querySelector(".waitlist-outcome")!)).toBe("Você saiu da fila.");
      expect(el.querySelector(".waitlist-leave")).toBeNull();
    });

    it("saves the contact with consent and erases it with none", async () => {
      const el = await mount(ticketProps());
      const name = el.querySelector<HTMLInputElement>("#waitlist-name")!;
      expect(name.maxLength).toBe(60);
      name.value = "Ana";
      name.dispatchEvent(new Event("input"));
      const phone = el.querySelector<HTMLInputElement>("#waitlist-phone")!;
      phone.value = "(11) 98765-4321";
      phone.dispatchEvent(new Event("input"));
      const consent = el.querySelector<HTMLInputElement>('input[name="consent"]')!;
      consent.checked = true;
      consent.dispatchEvent(new Event("change"));
      actionAnswer = { status: 200, body: ticketPayload({}, { hasContact: true, watermark: 11 }) };
      submit(el, ".waitlist-contact-form");
      await settle();
      expect(text(el)).toContain("Contato salvo.");

      actionAnswer = { status: 200, body: ticketPayload({}, { hasContact: false, watermark: 12 }) };
      click(el, ".waitlist-contact-erase");
      await settle();
      expect(posts("/api/public/fila/contato").map((p) => p.body)).toEqual([
        { name: "Ana", phone: "(11) 98765-4321", consent: true },
        { name: "", phone: "", consent: false },
      ]);
      expect(text(el)).toContain("Seus dados de contato foram apagados.");
      expect(el.querySelector(".waitlist-contact-form")).not.toBeNull();
    });

    it("offers the secure address instead of the contact form over plain HTTP", async () => {
      const secure = `https://bar.example/fila/acompanhar?s=${token}`;
      const plain = ticketPayload();
      delete plain.hasContact;
      const el = await mount(ticketProps(plain, ticketLinks({ contact: "", secure })));
      expect(el.querySelector(".waitlist-contact-form")).toBeNull();
      expect(el.querySelector<HTMLAnchorElement>(".waitlist-secure-link")!.getAttribute("href")).toBe(secure);
    });

    // Over plain HTTP the secure address comes with the sentence that says
    // what it is for; a called or closed group is not asked for a contact.
    it.each([
      ["waiting", {}, false, "Quer ser avisado? Para deixar seu telefone, abra o endereço seguro desta página."],
      ["called", { status: "called", position: 0, ahead: 0, calledAt: serverTime }, false, ""],
      ["no-show", { status: "no_show", position: 0, ahead: 0 }, false, ""],
      ["no-show with a kept contact", { status: "no_show", position: 0, ahead: 0 }, true, "Para apagar seus dados, abra o endereço seguro desta página."],
    ])("over plain HTTP, %s", async (_name, ticket, hasContact, want) => {
      const secure = `https://bar.example/fila/acompanhar?s=${token}`;
      const el = await mount(ticketProps(ticketPayload(ticket, { hasContact }), ticketLinks({ contact: "", secure })));
      const section = el.querySelector(".waitlist-contact");
      expect(section ? text(section) : "").toBe(want);
      if (want) expect(el.querySelector<HTMLAnchorElement>(".waitlist-secure-link")!.getAttribute("href")).toBe(secure);
    });

    it("confirms the erasure of a contact kept past the end of the wait", async () => {
      const el = await mount(ticketProps(ticketPayload({ status: "no_show", position: 0, ahead: 0 }, { hasContact: true })));
      actionAnswer = { status: 200, body: ticketPayload({ status: "no_show", position: 0, ahead: 0 }, { hasContact: false, watermark: 11 }) };
      click(el, ".waitlist-contact-erase");
      await settle();
      expect(posts("/api/public/fila/contato").map((p) => p.body)).toEqual([{ name: "", phone: "", consent: false }]);
      expect(text(el.querySelector(".waitlist-contact")!)).toBe("Seus dados de contato foram apagados.");
    });

    it.each([
      ["seated", { status: "seated", tableLabel: "7" }, "Bom apetite! Você já está na mesa.", "Mesa 7"],
      ["cancelled by the staff", { status: "cancelled", closeReason: "staff" }, "Senha cancelada", "Sua senha foi cancelada."],
      ["no-show", { status: "no_show" }, "Não compareceu", "Chamamos sua senha, mas você não apareceu."],
      ["expired", { status: "expired" }, "Senha expirada", "Sua senha expirou."],
    ])("shows a closed ticket without following it: %s", async (_name, ticket, title, outcome) => {
      const el = await mount(ticketProps(ticketPayload({ position: 0, ahead: 0, ...ticket })));
      expect(text(el.querySelector(".waitlist-status")!)).toBe(title);
      expect(text(el.querySelector(".waitlist-ticket")!)).toContain(outcome);
      expect(el.querySelector(".waitlist-coming, .waitlist-leave, .waitlist-contact-form")).toBeNull();
      expect(sent.filter((s) => s.url === ticketLinks().events)).toHaveLength(0);
    });
  });
});

// The page's texts: every message key of the island exists in the English
// and Spanish locale files with the same placeholders and singular|plural
// shape as the Portuguese text built into the code, and the Portuguese
// locale file holds exactly that text.
const sources = import.meta.glob<string>(["./WaitlistTicket.vue", "./waitlist.ts"], {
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

describe("waitlist messages", () => {
  const used = uses();

  it("finds the island's keys", () => {
    for (const key of ["js.fila.coming", "js.fila.more_time", "js.fila.sector_optional", "js.fila.first_table", "js.fila.less_person", "js.fila.sound_unlock"]) {
      expect(used.has(key), key).toBe(true);
    }
  });

  it("the Portuguese locale holds the built-in texts", () => {
    const dict = locale("pt-BR");
    for (const [key, fallback] of used) expect(dict[key], key).toBe(fallback);
  });

  it.each(["en", "es"])("%s holds every key with the Portuguese placeholders and forms", (lang) => {
    const dict = locale(lang);
    for (const [key, fallback] of used) {
      expect(dict[key], key).toBeTypeOf("string");
      expect(shape(dict[key]), key).toEqual(shape(fallback));
    }
  });
});
