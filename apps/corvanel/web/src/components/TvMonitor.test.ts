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

import TvMonitor from "./TvMonitor.vue";
import { FakeAudio } from "../lib/fakeAudio";

const call = (id: number, changeSeq: number, status: string, createdAt = "2026-01-10T12:00:00Z") => ({
  id,
  changeSeq,
  status,
  type: "waiter",
  kind: "waiter",
  buttonLabel: "Chamar garçom",
  buttonColor: "",
  sectorName: "",
  tableLabel: `Mesa ${id}`,
  createdAt,
  acknowledgedAt: null,
  acknowledgedByName: "",
});

function mount(props: Record<string, unknown>): HTMLElement {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  createApp(TvMonitor as never, { endpoint: "/api/tv/t/events", soundRepeatSeconds: 0, ...props }).mount(el);
  return el;
}

const rows = (el: HTMLElement) => Array.from(el.querySelectorAll("li.tv-call"));

describe("TvMonitor", () => {
  afterEach(() => vi.restoreAllMocks());

  it("merges by change number and marks late and critical calls by age on the server's clock", async () => {
    const el = mount({ lateMinutes: 5, criticalMinutes: 15 });
    handlers.snapshot({
      calls: [call(1, 5, "pending", "2026-01-10T11:54:00Z"), call(2, 6, "acknowledged", "2026-01-10T11:40:00Z")],
      watermark: 6,
      serverTime: "2026-01-10T12:00:00Z",
    });
    handlers.call({ ...call(2, 6, "done"), serverTime: "2026-01-10T12:00:00Z" }); // held by the snapshot
    handlers.call({ ...call(3, 7, "pending", "2026-01-10T11:59:00Z"), serverTime: "2026-01-10T12:00:00Z" });
    await nextTick();
    const shown = rows(el);
    expect(shown.map((li) => li.textContent)).toEqual([
      expect.stringContaining("Mesa 2"),
      expect.stringContaining("Mesa 1"),
      expect.stringContaining("Mesa 3"),
    ]);
    expect(shown[0].classList).toContain("call-critical"); // critical even when taken
    expect(shown[1].classList).toContain("call-late");
    expect(shown[2].className).not.toMatch(/call-/);
    handlers.call({ ...call(1, 8, "done"), serverTime: "2026-01-10T12:00:00Z" });
    await nextTick();
    expect(rows(el)).toHaveLength(2);
    handlers.gone({});
    await nextTick();
    expect(rows(el)).toHaveLength(0);
    expect(el.textContent).toContain("Monitor indisponível.");
  });

  it.each([
    ["suspended", "Ativar som"],
    ["running", "Som ativo"],
  ] as const)("says what the AudioContext really is from the start (%s: %s); a tap on the button unlocks it", async (startState, atMount) => {
    FakeAudio.reset(startState);
    vi.stubGlobal("AudioContext", FakeAudio);
    const el = document.createElement("div");
    document.body.replaceChildren(el);
    const app = createApp(TvMonitor as never, { endpoint: "/api/tv/t/events", soundRepeatSeconds: 0 });
    app.mount(el);
    await nextTick();
    const label = () => el.querySelector(".tv-sound")?.textContent?.trim();
    expect(label()).toBe(atMount);
    const button = el.querySelector<HTMLButtonElement>("button.tv-sound");
    expect(Boolean(button)).toBe(startState === "suspended");
    if (button) {
      FakeAudio.activated = true; // the tap itself
      button.click();
    }
    await vi.waitFor(() => expect(label()).toBe("Som ativo"));
    // A new call now plays the board's alert.
    handlers.snapshot({ calls: [], watermark: 0 });
    handlers.call(call(9, 1, "pending"));
    expect(FakeAudio.made[0].tones.map((t) => [t.freq, +(t.stop - t.start).toFixed(2)])).toEqual([[660, 0.3]]);
    app.unmount();
    vi.unstubAllGlobals();
  });

  it("acts with the device's CSRF token only with a session, and offers the PIN form without one", async () => {
    const fetchMock = vi.fn(async () => new Response(JSON.stringify(call(4, 9, "acknowledged")), {
        status: 200,
        headers: { "Content-Type": "application/json" },
      }));
    vi.stubGlobal("fetch", fetchMock);
    const el = mount({ showActions: true, hasSession: true, csrfToken: "abc", actionUrl: "/api/tv/t/calls" });
    handlers.snapshot({ calls: [call(4, 8, "pending")], watermark: 8 });
    await nextTick();
    (el.querySelector(".tv-actions .primary") as HTMLButtonElement).click();
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalled());
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/api/tv/t/calls/4/acknowledge");
    expect(new Headers(init.headers).get("X-CSRF-Token")).toBe("abc");
    await vi.waitFor(() => expect(rows(el)[0].textContent).toContain("Em atendimento"));
    vi.unstubAllGlobals();

    const guest = mount({ showActions: true, hasSession: false, pinUrl: "/tv/t/pin", pinNonce: "n" });
    handlers.snapshot({ calls: [call(5, 1, "pending")], watermark: 1 });
    await nextTick();
    expect(guest.querySelector(".tv-actions")).toBeNull();
    const form = guest.querySelector("form.tv-pin-form") as HTMLFormElement;
    expect(form.getAttribute("action")).toBe("/tv/t/pin");
    expect((form.querySelector("input[name=tv_nonce]") as HTMLInputElement).value).toBe("n");
  });
});
