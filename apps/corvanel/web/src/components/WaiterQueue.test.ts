import { afterEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick } from "vue";

// The stream is replaced by one whose handlers the test calls.
const handlers: Record<string, (data: unknown) => void> = {};
vi.mock("../lib/events", () => ({
  openStream: (_url: string, opts: { on: Record<string, (data: unknown) => void> }) => {
    Object.assign(handlers, opts.on);
    return { close() {} };
  },
}));

import { FakeAudio, userGesture } from "../lib/fakeAudio";
import ClientCall from "./ClientCall.vue";
import WaiterQueue from "./WaiterQueue.vue";

const call = (id: number, changeSeq: number, status: string, extra: Record<string, unknown> = {}) => ({
  id,
  changeSeq,
  status,
  type: "waiter",
  kind: "waiter",
  buttonId: 1,
  buttonLabel: "Chamar garçom",
  buttonColor: "",
  tableLabel: `Mesa ${id}`,
  sectorName: "",
  createdAt: "2026-01-10T12:00:00Z",
  acknowledgedAt: null,
  acknowledgedBy: null,
  acknowledgedByName: "",
  ...extra,
});

function mount(component: unknown, props: Record<string, unknown>): HTMLElement {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  createApp(component as never, props).mount(el);
  return el;
}

const rows = (el: HTMLElement, sel: string) => Array.from(el.querySelectorAll(sel)).map((li) => li.textContent ?? "");

describe("WaiterQueue", () => {
  afterEach(() => vi.restoreAllMocks());

  it("merges the snapshot and later events by change number", async () => {
    const el = mount(WaiterQueue, { sound: { panelSound: false } });
    handlers.snapshot({ calls: [call(1, 5, "pending")], watermark: 6, serverTime: "2026-01-10T12:00:00Z" });
    handlers.call(call(2, 6, "pending")); // already in the snapshot's state: skipped
    handlers.call(call(3, 7, "pending"));
    handlers.call(call(1, 8, "acknowledged", { acknowledgedByName: "Ana Souza" }));
    handlers.call(call(1, 7, "done")); // older than what is shown
    await nextTick();
    const shown = rows(el, "li.queue-call");
    expect(shown).toHaveLength(2);
    expect(shown[0]).toContain("Mesa 1");
    expect(shown[0]).toContain("Ana Souza");
    expect(shown[1]).toContain("Mesa 3");
    handlers.call(call(3, 9, "done"));
    await nextTick();
    expect(rows(el, "li.queue-call")).toHaveLength(1);
  });
});

describe("WaiterQueue's sound", () => {
  afterEach(() => vi.unstubAllGlobals());

  // The line shown before and after a tap, for the AudioContext's state at
  // mount; none when the establishment turned the panel's sound off.
  it.each([
    [{}, "suspended", "Ativar som", "Som ativo"],
    [{}, "running", "Som ativo", "Som ativo"],
    [{ sound: { panelSound: false } }, "suspended", undefined, undefined],
  ] as const)("%j, a context %s at mount: %s, after a tap %s", async (props, startState, atMount, afterTap) => {
    FakeAudio.reset(startState);
    vi.stubGlobal("AudioContext", FakeAudio);
    const el = document.createElement("div");
    document.body.replaceChildren(el);
    const app = createApp(WaiterQueue as never, props);
    app.mount(el);
    await nextTick();
    const line = () => el.querySelector(".queue-sound")?.textContent?.trim();
    expect(line()).toBe(atMount);
    expect(FakeAudio.made).toHaveLength(atMount ? 1 : 0);
    userGesture();
    await vi.waitFor(() => expect(line()).toBe(afterTap));
    app.unmount();
  });
});

describe("ClientCall", () => {
  it("shows the table's calls with the first name of who is coming", async () => {
    const el = mount(ClientCall, { token: "t", endpoint: "/api/public/m/t/calls", buttons: [] });
    handlers.snapshot({ calls: [call(4, 2, "pending")], watermark: 2 });
    handlers.call(call(4, 3, "acknowledged", { acknowledgedByName: "Ana" }));
    await nextTick();
    const shown = rows(el, ".client-call-list li");
    expect(shown).toHaveLength(1);
    expect(shown[0]).toContain("Ana");
  });
});
