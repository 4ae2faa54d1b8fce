import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick, type App } from "vue";
import PrinterAlert from "./PrinterAlert.vue";
import type { PrinterState } from "../lib/printers";

// Answers of the status endpoint, one per request, then the last again.
let answers: Array<{ status: number; body?: unknown } | "offline"> = [];
let requests = 0;
let app: App | null = null;

function printer(p: Partial<PrinterState>): PrinterState {
  return { id: 1, name: "Cozinha", state: "ok", failingSince: null, error: "", message: "", pending: 0, ...p };
}
function status(printers: PrinterState[], canManage = false) {
  return { status: 200, body: { printers, failing: 0, bill: null, canManage, serverTime: "2026-03-05T17:04:09Z" } };
}

async function settle() {
  for (let i = 0; i < 5; i++) {
    await Promise.resolve();
    await nextTick();
  }
}

async function mount(): Promise<HTMLElement> {
  app?.unmount();
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  app = createApp(PrinterAlert, { statusUrl: "/api/printing/status", manageUrl: "/admin/impressoras" });
  app.mount(el);
  await settle();
  return el;
}

const text = (el: HTMLElement) => el.textContent?.replace(/\s+/g, " ").trim() ?? "";

describe("PrinterAlert", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    requests = 0;
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => {
        const a = answers[Math.min(requests++, answers.length - 1)];
        if (a === "offline") throw new TypeError("network");
        return new Response(JSON.stringify(a.body ?? { error: "x" }), {
          status: a.status,
          headers: { "Content-Type": "application/json" },
        });
      }),
    );
  });
  afterEach(() => {
    app?.unmount();
    app = null;
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("shows one line per failing printer with its hour, message and waiting papers", async () => {
    const since = "2026-03-05T17:04:09.5Z";
    answers = [
      status(
        [
          printer({ id: 1, name: "Bar", state: "failing", failingSince: since, message: "A impressora não respondeu.", pending: 3 }),
          printer({ id: 2, name: "Caixa", state: "failing", failingSince: since, pending: 1 }),
          printer({ id: 3, name: "Cozinha" }),
          printer({ id: 4, name: "Velha", state: "off" }),
        ],
        true,
      ),
    ];
    const el = await mount();
    const d = new Date(since);
    const hhmm = `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
    const lines = Array.from(el.querySelectorAll(".printer-banner-line")).map((li) => text(li as HTMLElement));
    expect(lines).toEqual([
      `Bar · desde ${hhmm} · A impressora não respondeu. · 3 papéis esperando`,
      `Caixa · desde ${hhmm} · Confira se a impressora está ligada e conectada à rede. · 1 papel esperando`,
    ]);
    expect(text(el)).toContain("A impressão pelo navegador continua funcionando.");
    expect(el.querySelector("a")?.getAttribute("href")).toBe("/admin/impressoras");
  });

  it("shows no link to those who do not manage printers, and nothing while all answer", async () => {
    answers = [status([printer({ state: "failing", failingSince: "2026-03-05T17:04:09Z" })], false)];
    const el = await mount();
    expect(el.querySelector("[role=alert]")).not.toBeNull();
    expect(el.querySelector("a")).toBeNull();

    answers = [status([printer({ state: "ok" })], true)];
    requests = 0;
    const quiet = await mount();
    expect(quiet.querySelector("[role=alert]")).toBeNull();
  });

  it("polls every 30 seconds and when the tab becomes visible, until a printer recovers", async () => {
    const failing = status([printer({ state: "failing", failingSince: "2026-03-05T17:04:09Z" })]);
    answers = [failing, { status: 500 }, "offline", status([printer({ state: "ok" })])];
    const el = await mount();
    expect(requests).toBe(1);
    await vi.advanceTimersByTimeAsync(29_000);
    expect(requests).toBe(1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(requests).toBe(2);
    expect(el.querySelector("[role=alert]")).not.toBeNull(); // a failed read keeps what was shown
    await vi.advanceTimersByTimeAsync(30_000);
    expect(requests).toBe(3);
    document.dispatchEvent(new Event("visibilitychange"));
    await settle();
    expect(requests).toBe(4);
    expect(el.querySelector("[role=alert]")).toBeNull();
  });

  it.each([
    ["401", { status: 401 }],
    ["403", { status: 403 }],
    ["404", { status: 404 }],
    ["no printers", status([])],
  ])("stops polling after %s", async (_name, answer) => {
    answers = [answer];
    await mount();
    await vi.advanceTimersByTimeAsync(120_000);
    document.dispatchEvent(new Event("visibilitychange"));
    await settle();
    expect(requests).toBe(1);
  });
});
