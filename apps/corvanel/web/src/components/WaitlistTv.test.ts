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

import WaitlistTv from "./WaitlistTv.vue";
import { FakeAudio, userGesture } from "../lib/fakeAudio";
import { stubSpeech } from "../lib/fakeSpeech";
import { textTag } from "../lib/waitlistText";

const serverTime = "2026-03-05T20:00:00Z";
const joinUrl = "https://bistro.example/fila?c=joinjoinjoin";

const line = (id: number, number: number, over: Record<string, unknown> = {}) => ({
  id,
  number,
  partySize: 2,
  tableLabel: "",
  calledAt: null,
  callCount: 0,
  ...over,
});

function board(over: Record<string, unknown> = {}) {
  return {
    called: [
      line(5, 12, { tableLabel: "7", calledAt: "2026-03-05T19:58:00Z", callCount: 1 }),
      line(4, 11, { calledAt: "2026-03-05T19:55:00Z", callCount: 2 }),
    ],
    next: [line(6, 13, { partySize: 3 }), line(7, 14, { partySize: 1 })],
    waiting: 15,
    estimate: { minMinutes: 10, maxMinutes: 20 },
    join: { open: true, reason: "", message: "", url: joinUrl, qrUrl: "/api/tv/tvtok/fila/qr.svg" },
    toleranceMinutes: 10,
    serverTime,
    watermark: 30,
    ...over,
  };
}

let snapshot: { status: number; body: unknown };
let reads = 0;
let app: App | null = null;
let spoken: { text: string; lang: string }[] = [];

function json(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
}

function mount(initial: unknown = board()): HTMLElement {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  app = createApp(WaitlistTv as never, {
    establishmentName: "Bistrô da Fila",
    brand: { color: "#aa3300" },
    snapshotUrl: "/api/tv/tvtok/fila",
    eventsUrl: "/api/tv/tvtok/fila/events",
    initial,
  });
  app.mount(el);
  return el;
}

const texts = (el: HTMLElement, selector: string) =>
  Array.from(el.querySelectorAll(selector)).map((n) => n.textContent?.replace(/\s+/g, " ").trim());

describe("WaitlistTv", () => {
  beforeEach(() => {
    reads = 0;
    spoken = [];
    snapshot = { status: 200, body: board() };
    for (const k of Object.keys(handlers)) delete handlers[k];
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => {
        reads++;
        return json(snapshot.body, snapshot.status);
      }),
    );
    stubSpeech((u) => spoken.push({ text: u.text, lang: u.lang }));
    vi.spyOn(Math, "random").mockReturnValue(0);
  });
  afterEach(() => {
    app?.unmount();
    app = null;
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("shows the calls, the next numbers, the waiting count with those beyond, the estimate and the join QR code", async () => {
    const el = mount();
    await nextTick();
    expect(el.querySelector("h1")?.textContent).toBe("Bistrô da Fila");
    expect(el.querySelector(".tv-initial")?.textContent).toBe("B");
    expect(el.querySelector(".tv-clock")?.textContent).toMatch(/^\d\d:\d\d$/);
    expect(texts(el, ".wl-tv-call")).toEqual(["12 Mesa 7", "11 Dirija-se à recepção"]);
    expect(texts(el, ".wl-tv-queue li")).toEqual(["13 3 pessoas", "14 1 pessoa"]);
    expect(texts(el, ".wl-tv-waiting")).toEqual(["15 grupos aguardando"]);
    expect(texts(el, ".wl-tv-beyond")).toEqual(["+13 além das senhas mostradas"]);
    expect(texts(el, ".wl-tv-estimate")).toEqual(["Espera para quem chega agora: 10 a 20 min"]);
    const img = el.querySelector<HTMLImageElement>(".wl-tv-join img")!;
    expect(img.getAttribute("src")).toBe(`/api/tv/tvtok/fila/qr.svg?v=${textTag(joinUrl)}`);
    expect(texts(el, ".wl-tv-join figcaption")).toEqual(["Aponte a câmera do celular para o QR Code."]);
    // A new join link changes the image's address.
    expect(textTag(joinUrl)).not.toBe(textTag(joinUrl + "x"));
  });

  it.each([
    ["paused", "A entrada pela fila está pausada no momento. Fale com a recepção.", "/api/tv/tvtok/fila/qr.svg"],
    ["", "", ""],
  ])("without an open join (%j) shows the join message instead of the QR code", async (reason, message, qrUrl) => {
    const el = mount(
      board({ called: [], next: [], waiting: 0, estimate: null, join: { open: false, reason, message, url: qrUrl ? joinUrl : "", qrUrl } }),
    );
    await nextTick();
    expect(el.querySelector(".wl-tv-join img")).toBeNull();
    expect(texts(el, ".wl-tv-join-closed")).toEqual(message ? [message] : []);
    expect(texts(el, ".wl-tv-empty")).toEqual(["Nenhuma senha chamada agora.", "Ninguém aguardando."]);
    expect(texts(el, ".wl-tv-waiting")).toEqual(["0 grupos aguardando"]);
    expect(el.querySelector(".wl-tv-beyond")).toBeNull();
    expect(texts(el, ".wl-tv-estimate")).toEqual(["Espera para quem chega agora: Sem estimativa no momento"]);
  });

  it("announces and highlights a call whose count rose, after reading the payload again on a waitlist event", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(Date.parse(serverTime));
    FakeAudio.reset("running");
    vi.stubGlobal("AudioContext", FakeAudio);
    const el = mount();
    await nextTick();
    // The first payload only tells what is already called.
    handlers.snapshot(board());
    vi.advanceTimersByTime(1000);
    await nextTick();
    expect(spoken).toEqual([]);
    expect(el.querySelectorAll(".wl-tv-call.is-fresh")).toHaveLength(0);

    // Number 11 is called again, 13 is called to a table; an older answer is dropped.
    snapshot = {
      status: 200,
      body: board({
        called: [
          line(4, 11, { calledAt: "2026-03-05T20:00:05Z", callCount: 3 }),
          line(6, 13, { tableLabel: "Varanda 2", calledAt: "2026-03-05T20:00:04Z", callCount: 1 }),
          line(5, 12, { tableLabel: "7", calledAt: "2026-03-05T19:58:00Z", callCount: 1 }),
        ],
        watermark: 33,
      }),
    };
    handlers.snapshot(board({ called: [], watermark: 29 }));
    handlers.waitlist({});
    await vi.advanceTimersByTimeAsync(10);
    expect(reads).toBe(1);
    await vi.waitFor(() => expect(texts(el, ".wl-tv-call.is-fresh")).toEqual(["11 Dirija-se à recepção", "13 Varanda 2"]));
    expect(FakeAudio.made.flatMap((a) => a.tones.map((t) => t.freq))).toEqual([880, 1174.66]);
    vi.advanceTimersByTime(700);
    expect(spoken).toEqual([
      { text: "Senha 13, Varanda 2.", lang: "pt-BR" },
      { text: "Senha 11. Dirija-se à recepção.", lang: "pt-BR" },
    ]);
    // The highlight lasts 15 seconds.
    vi.advanceTimersByTime(14_000);
    await nextTick();
    expect(el.querySelectorAll(".wl-tv-call.is-fresh")).toHaveLength(2);
    vi.advanceTimersByTime(1_000);
    await nextTick();
    expect(el.querySelectorAll(".wl-tv-call.is-fresh")).toHaveLength(0);
  });

  it.each([
    ["the stream's gone event", () => handlers.gone({}), "Painel de senhas desativado. Abra o link atual da TV ou ligue a fila de espera."],
    [
      "a 403 on the payload",
      () => {
        snapshot = { status: 403, body: { error: "Informe o PIN no monitor TV." } };
        handlers.waitlist({});
      },
      "Este aparelho precisa informar o PIN de novo. Recarregue a página.",
    ],
  ])("after %s shows its message instead of the board", async (_name, happen, message) => {
    const el = mount();
    await nextTick();
    happen();
    await vi.waitFor(() => expect(texts(el, "[role=alert]")).toEqual([message]));
    expect(el.querySelector(".wl-tv-grid")).toBeNull();
  });

  it("offers one \"Ativar som\" button until the TV is tapped", async () => {
    FakeAudio.reset("suspended");
    vi.stubGlobal("AudioContext", FakeAudio);
    const el = mount();
    await nextTick();
    expect(texts(el, "button")).toEqual(["Ativar som"]);
    userGesture("pointerup");
    await vi.waitFor(() => expect(el.querySelector("button")).toBeNull());
    expect(texts(el, ".tv-sound")).toEqual(["Som ativo"]);
  });

  it("reads the payload itself when the page carries none", async () => {
    const el = mount(null);
    await vi.waitFor(() => expect(texts(el, ".wl-tv-call .wl-tv-number")).toEqual(["12", "11"]));
    expect(reads).toBe(1);
  });
});
