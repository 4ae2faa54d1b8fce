import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick, type App } from "vue";
import { Sound } from "../lib/sound";
import WebOrderTrack from "./WebOrderTrack.vue";
import type { TrackOrder, TrackPayload } from "./webOrder";

// Fetch stand-in: the stream sends `streamText` and stays open; the status
// address answers `statusAnswer` (status and body). Every request is recorded.
let sent: string[] = [];
let streamText = "";
let statusAnswer: { status: number; body: unknown } = { status: 200, body: {} };
let app: App | null = null;

const token = "abcdefghijklmnopqrstuvwxyz";
const statusUrl = `/api/public/pedido/bar/acompanhar?t=${token}`;
const eventsUrl = `/api/public/pedido/bar/acompanhar/eventos?t=${token}`;
const serverTime = "2026-03-05T17:04:00Z";
const qrSvg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29"><path d="M0 0h7v7H0z"/></svg>';

function payload(over: Partial<TrackOrder> = {}): TrackPayload {
  return {
    order: {
      number: 12,
      label: "Retirada #12",
      mode: "pickup",
      state: "accepted",
      createdAt: "2026-03-05T16:50:00Z",
      acceptedAt: "2026-03-05T16:52:00Z",
      dispatchedAt: null,
      closedAt: null,
      closeNote: "",
      readyAt: "2026-03-05T17:20:00Z",
      arriveAt: null,
      items: [{ name: "Pastel", quantity: 2, unitPriceCents: 1500, totalCents: 3000, options: [] }],
      subtotalCents: 3000,
      deliveryFeeCents: 0,
      totalCents: 3000,
      paidCents: 0,
      balanceCents: 3000,
      paymentMethod: "card",
      changeForCents: null,
      pix: null,
      ...over,
    },
    serverTime,
  };
}

function json(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
}

function openSse(text: string): Response {
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      if (text) c.enqueue(new TextEncoder().encode(text));
    },
  });
  return new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } });
}

async function fakeFetch(input: string): Promise<Response> {
  const url = String(input);
  sent.push(url);
  if (url === eventsUrl) return openSse(streamText);
  if (url === statusUrl) return json(statusAnswer.body, statusAnswer.status);
  return json({ error: "404 page not found" }, 404);
}

const statusReads = () => sent.filter((u) => u === statusUrl).length;

function stream(snapshot: TrackPayload, events: number): string {
  return `event: snapshot\ndata: ${JSON.stringify(snapshot)}\n\n` + "event: web_order\ndata: {}\n\n".repeat(events);
}

async function settle(): Promise<void> {
  for (let i = 0; i < 8; i++) {
    await vi.advanceTimersByTimeAsync(0);
    await nextTick();
  }
}

async function mount(initial: TrackPayload): Promise<HTMLElement> {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  app = createApp(WebOrderTrack, { establishmentName: "Bar do Zé", brand: {}, statusUrl, eventsUrl, menuUrl: "/cardapio/bar", cartKey: "corvanel-cart:web:bar", initial });
  app.mount(el);
  await settle();
  return el;
}

function text(el: Element | null): string {
  return (el?.textContent ?? "").replace(/\s+/g, " ").trim();
}

describe("WebOrderTrack", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.parse(serverTime));
    sent = [];
    streamText = "";
    statusAnswer = { status: 200, body: payload() };
    localStorage.clear();
    vi.stubGlobal("fetch", vi.fn(fakeFetch));
    vi.spyOn(Math, "random").mockReturnValue(0.5);
  });

  afterEach(() => {
    app?.unmount();
    app = null;
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("reads the order again after a short pause on each web_order event, once for a burst", async () => {
    streamText = stream(payload(), 3);
    statusAnswer = { status: 200, body: payload({ state: "preparing" }) };
    const el = await mount(payload());
    expect(statusReads()).toBe(0);
    expect(text(el.querySelector(".web-track-state"))).toBe("Aceito");
    await vi.advanceTimersByTimeAsync(200);
    await settle();
    expect(statusReads()).toBe(1);
    expect(text(el.querySelector(".web-track-state"))).toBe("Em preparo");
    expect(text(el.querySelector(".web-track-steps .is-now"))).toContain("Em preparo");
  });

  it("ends the page on a 404 and stops following", async () => {
    streamText = stream(payload(), 1);
    statusAnswer = { status: 404, body: { error: "Pedido não encontrado." } };
    const el = await mount(payload());
    await vi.advanceTimersByTimeAsync(400);
    await settle();
    expect(text(el.querySelector(".web-track-gone"))).toBe("Este pedido não está mais disponível.");
    const before = sent.length;
    await vi.advanceTimersByTimeAsync(120_000);
    expect(sent.length).toBe(before);
  });

  it.each([
    ["pickup, ready", "pickup", "ready"],
    ["delivery, dispatched", "delivery", "dispatched"],
  ])("rings up to ten times when the order turns %s, until stopped", async (_name, mode, state) => {
    const ding = vi.spyOn(Sound.prototype, "ding");
    streamText = stream(payload({ mode, state: "preparing" }), 1);
    statusAnswer = { status: 200, body: payload({ mode, state }) };
    const el = await mount(payload({ mode, state: "preparing" }));
    expect(ding).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(400);
    await settle();
    expect(ding).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(ding).toHaveBeenCalledTimes(10);
    expect(el.querySelector(".web-track-stop")).toBeNull();
  });

  it("stops the alert at the customer's word and keeps the sound switch on the device", async () => {
    const ding = vi.spyOn(Sound.prototype, "ding");
    streamText = stream(payload({ state: "preparing" }), 1);
    statusAnswer = { status: 200, body: payload({ state: "ready" }) };
    const el = await mount(payload({ state: "preparing" }));
    await vi.advanceTimersByTimeAsync(10_400);
    await settle();
    expect(ding).toHaveBeenCalledTimes(2);
    el.querySelector<HTMLButtonElement>(".web-track-stop")!.click();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(ding).toHaveBeenCalledTimes(2);

    el.querySelector<HTMLButtonElement>(".web-track-sound-switch")!.click();
    await nextTick();
    expect(localStorage.getItem("corvanel-pedido-web-sound")).toBe("off");
    expect(text(el.querySelector(".web-track-sound-switch"))).toBe("Som desativado");
  });

  it("shows the Pix QR code as an image of a data URL, never as markup, with its code to copy", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    try {
      const pix = { payload: "00020101021226880014br.gov.bcb.pix", qrSvg, amountCents: 3000, txid: "W42N1" };
      const el = await mount(payload({ paymentMethod: "pix", pix }));
      const img = el.querySelector<HTMLImageElement>(".web-track-pix img")!;
      expect(img.getAttribute("src")).toBe(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(qrSvg)}`);
      expect(img.getAttribute("alt")).toBe("QR Code Pix de R$ 30,00");
      expect(el.querySelector("svg, path")).toBeNull();
      expect(el.innerHTML).not.toContain("<path");
      expect(el.querySelector<HTMLTextAreaElement>(".web-track-pix textarea")!.value).toBe(pix.payload);
      el.querySelector<HTMLButtonElement>(".web-track-copy")!.click();
      await settle();
      expect(writeText).toHaveBeenCalledWith(pix.payload);
      expect(text(el.querySelector(".web-track-copied"))).toBe("Código Pix copiado!");
    } finally {
      delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });

  it("shows the closing note of an order that ended, without a Pix card or a stream", async () => {
    const pix = { payload: "000201", qrSvg, amountCents: 3000, txid: "W42N1" };
    const el = await mount(payload({ state: "rejected", closeNote: "Sem entregadores agora.", paymentMethod: "pix", pix }));
    expect(text(el.querySelector(".web-track-state"))).toBe("Recusado");
    expect(text(el.querySelector(".web-track-close-note"))).toBe("Sem entregadores agora.");
    expect(el.querySelector(".web-track-pix")).toBeNull();
    expect(sent).toEqual([]);
  });
});
