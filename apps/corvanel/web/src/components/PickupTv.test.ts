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

import PickupTv from "./PickupTv.vue";
import { FakeAudio, userGesture } from "../lib/fakeAudio";
import { stubSpeech } from "../lib/fakeSpeech";

const serverTime = "2026-03-05T20:00:00Z";

const num = (number: number, channel = "pickup", readyAt?: string) => ({ number, channel, ...(readyAt ? { readyAt } : {}) });

function board(over: Record<string, unknown> = {}) {
  return {
    preparing: [num(14), num(15, "counter")],
    ready: [num(12, "pickup", "2026-03-05T19:59:00Z"), num(9, "counter", "2026-03-05T19:50:00Z")],
    serverTime,
    ...over,
  };
}

let snapshot: { status: number; body: unknown };
let reads = 0;
let app: App | null = null;
let spoken: string[] = [];

function json(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
}

function mount(initial: unknown = board()): HTMLElement {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  app = createApp(PickupTv as never, {
    establishmentName: "Lanchonete do Balcão",
    brand: {},
    snapshotUrl: "/api/tv/tvtok/senhas",
    eventsUrl: "/api/tv/tvtok/senhas/events",
    initial,
  });
  app.mount(el);
  return el;
}

const texts = (el: HTMLElement, selector: string) =>
  Array.from(el.querySelectorAll(selector)).map((n) => n.textContent?.replace(/\s+/g, " ").trim());

describe("PickupTv", () => {
  beforeEach(() => {
    reads = 0;
    spoken = [];
    localStorage.clear();
    snapshot = { status: 200, body: board() };
    for (const k of Object.keys(handlers)) delete handlers[k];
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => {
        reads++;
        return json(snapshot.body, snapshot.status);
      }),
    );
    stubSpeech((u) => spoken.push(u.text));
    vi.spyOn(Math, "random").mockReturnValue(0);
  });
  afterEach(() => {
    app?.unmount();
    app = null;
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("shows the name with its caption, the clock and the two columns of numbers", async () => {
    const el = mount();
    await nextTick();
    expect(el.querySelector("h1")?.textContent).toBe("Lanchonete do Balcão");
    expect(el.querySelector(".tv-initial")?.textContent).toBe("L");
    expect(texts(el, ".pk-tv-caption")).toEqual(["Retirada de pedidos"]);
    expect(el.querySelector(".tv-clock")?.textContent).toMatch(/^\d\d:\d\d$/);
    expect(texts(el, "h2")).toEqual(["Em preparo", "Pronto para retirar"]);
    expect(texts(el, ".pk-tv-preparing .pk-tv-number")).toEqual(["14", "15"]);
    expect(texts(el, ".pk-tv-ready .pk-tv-number")).toEqual(["12", "9"]);
    expect(el.querySelectorAll(".is-fresh")).toHaveLength(0);
  });

  it.each([
    [false, false, [], []],
    [true, false, [880, 1174.66], []],
    [true, true, [880, 1174.66], ["Pedido 15, pronto para retirar."]],
    [false, true, [], ["Pedido 15, pronto para retirar."]],
  ])(
    "highlights a newly ready number for 20 s after a web_order event (sound %s, voice %s)",
    async (soundOn, voiceOn, tones, words) => {
      localStorage.setItem("corvanel-senhas-tv-sound", soundOn ? "on" : "off");
      localStorage.setItem("corvanel-senhas-tv-voice", voiceOn ? "on" : "off");
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
      vi.setSystemTime(Date.parse(serverTime));
      FakeAudio.reset("running");
      vi.stubGlobal("AudioContext", FakeAudio);
      const el = mount();
      await nextTick();
      // The stream's first snapshot only tells what is already ready.
      handlers.snapshot(board());
      await nextTick();
      expect(el.querySelectorAll(".is-fresh")).toHaveLength(0);

      snapshot = {
        status: 200,
        body: board({ preparing: [num(14)], ready: [num(15, "counter", "2026-03-05T20:00:01Z"), ...board().ready] }),
      };
      handlers.web_order({});
      handlers.web_order({});
      await vi.advanceTimersByTimeAsync(10);
      expect(reads).toBe(1); // one read for both events
      await vi.waitFor(() => expect(texts(el, ".pk-tv-ready .is-fresh")).toEqual(["15"]));
      expect(texts(el, ".pk-tv-preparing .pk-tv-number")).toEqual(["14"]);
      expect(FakeAudio.made.flatMap((a) => a.tones.map((t) => t.freq))).toEqual(tones);
      vi.advanceTimersByTime(700);
      expect(spoken).toEqual(words);
      vi.advanceTimersByTime(18_000);
      await nextTick();
      expect(el.querySelectorAll(".is-fresh")).toHaveLength(1);
      vi.advanceTimersByTime(2_000);
      await nextTick();
      expect(el.querySelectorAll(".is-fresh")).toHaveLength(0);
    },
  );

  it("has one sound control: the switch asks for the tap while audio is locked", async () => {
    FakeAudio.reset("suspended");
    vi.stubGlobal("AudioContext", FakeAudio);
    const el = mount();
    await nextTick();
    expect(texts(el, ".pk-tv-switches button")).toEqual(["Ativar som", "Voz desligada"]);
    expect(el.querySelectorAll(".tv-sound")).toHaveLength(0);
    // The tap unlocks audio and leaves the sound on.
    userGesture();
    el.querySelector<HTMLButtonElement>(".pk-tv-sound")!.click();
    await vi.waitFor(() => expect(texts(el, ".pk-tv-switches button")).toEqual(["Som ligado", "Voz desligada"]));
    expect(localStorage.getItem("corvanel-senhas-tv-sound")).not.toBe("off");
    expect(el.querySelectorAll(".tv-sound")).toHaveLength(0);
  });

  it("keeps the switches on the device", async () => {
    const el = mount();
    await nextTick();
    expect(texts(el, ".pk-tv-switches button")).toEqual(["Som ligado", "Voz desligada"]);
    el.querySelector<HTMLButtonElement>(".pk-tv-sound")!.click();
    el.querySelector<HTMLButtonElement>(".pk-tv-voice")!.click();
    await nextTick();
    expect(texts(el, ".pk-tv-switches button")).toEqual(["Som desligado", "Voz ligada"]);
    expect(localStorage.getItem("corvanel-senhas-tv-sound")).toBe("off");
    expect(localStorage.getItem("corvanel-senhas-tv-voice")).toBe("on");
  });

  it.each([
    ["the stream's gone event", () => handlers.gone({}), "Painel de senhas desativado. Abra o link atual da TV."],
    [
      "a 404 on the payload",
      () => {
        snapshot = { status: 404, body: { error: "Monitor indisponível." } };
        handlers.web_order({});
      },
      "Painel de senhas desativado. Abra o link atual da TV.",
    ],
    [
      "a 403 on the payload",
      () => {
        snapshot = { status: 403, body: { error: "Informe o PIN no monitor TV." } };
        handlers.web_order({});
      },
      "Este aparelho precisa informar o PIN de novo. Recarregue a página.",
    ],
  ])("after %s shows its message instead of the board", async (_name, happen, message) => {
    const el = mount();
    await nextTick();
    happen();
    await vi.waitFor(() => expect(texts(el, "[role=alert]")).toEqual([message]));
    expect(el.querySelector(".pk-tv-grid")).toBeNull();
  });

  it("reads the payload itself when the page carries none", async () => {
    const el = mount(null);
    await vi.waitFor(() => expect(texts(el, ".pk-tv-ready .pk-tv-number")).toEqual(["12", "9"]));
    expect(reads).toBe(1);
  });
});
