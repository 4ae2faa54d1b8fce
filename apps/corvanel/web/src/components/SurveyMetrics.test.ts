import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick, type App } from "vue";
import SurveyMetrics from "./SurveyMetrics.vue";
import { decimal, surveyTime, type SurveyMetrics as Metrics } from "../lib/surveyFeed";

const empty: Metrics = { Count: 0, Leads: 0, Emitted: 0, Redeemed: 0, NPS: 0, CSAT: 0, RedemptionRate: 0, Feed: [] };
const filled: Metrics = {
  Count: 2,
  Leads: 1,
  Emitted: 1,
  Redeemed: 1,
  NPS: 50,
  CSAT: 4.5,
  RedemptionRate: 100,
  Feed: [
    { Table: "Mesa 5", CreatedAt: "2026-03-09T14:30:00.000Z", NPS: null, CSAT: null },
    { Table: "Mesa 6", CreatedAt: "2026-03-09T14:00:00.000Z", NPS: 9, CSAT: 4.5 },
  ],
};

let app: App | null = null;
let answers: Array<() => Promise<Response>> = [];
let calls: string[] = [];
let visibility: DocumentVisibilityState = "visible";

async function settle() {
  for (let i = 0; i < 5; i++) {
    await Promise.resolve();
    await nextTick();
  }
}

function json(body: unknown, status = 200): () => Promise<Response> {
  return async () => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

async function mount(): Promise<HTMLElement> {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  app = createApp(SurveyMetrics, { url: "/admin/pesquisa/feed?dias=1", timezone: "America/Sao_Paulo", metrics: empty });
  app.mount(el);
  await settle();
  return el;
}

const text = (el: HTMLElement) => el.textContent?.replace(/\s+/g, " ").trim() ?? "";

describe("surveyFeed formatting", () => {
  it("writes decimals with a comma and times in the establishment's zone", () => {
    expect(decimal(4.5, 2)).toBe("4,50");
    expect(decimal(-12.34, 1)).toBe("-12,3");
    expect(surveyTime("2026-03-09T14:30:00.000Z", "America/Sao_Paulo")).toBe("09/03/2026 11:30");
    expect(surveyTime("2026-03-09T14:30:00.000Z", "Europe/Lisbon")).toBe("09/03/2026 14:30");
    expect(surveyTime("2026-03-09T14:30:00.000Z", "")).toBe("09/03/2026 11:30");
    expect(surveyTime("2026-03-09T14:30:00.000Z", "Nowhere/City")).toBe("09/03/2026 11:30");
    expect(surveyTime("ontem", "America/Sao_Paulo")).toBe("ontem");
  });
});

describe("SurveyMetrics", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    calls = [];
    answers = [];
    visibility = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string) => {
        calls.push(url);
        const next = answers.shift();
        return next ? next() : json(filled)();
      }),
    );
  });
  afterEach(() => {
    app?.unmount();
    app = null;
    vi.useRealTimers();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  it("asks the feed every 20 s and shows its figures", async () => {
    const el = await mount();
    expect(text(el)).toContain("Ainda não há avaliações neste período.");
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(19_999);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(calls).toEqual(["/admin/pesquisa/feed?dias=1"]);
    expect(text(el)).toContain("NPS 50,0");
    expect(text(el)).toContain("CSAT 4,50 de 5");
    expect(text(el)).toContain("1 resgatados · 100,0%");
    const rows = Array.from(el.querySelectorAll("tbody tr")).map((r) => text(r as HTMLElement));
    expect(rows).toEqual(["Mesa 5 09/03/2026 11:30 — —", "Mesa 6 09/03/2026 11:00 9 4,50"]);
    expect(text(el)).toContain("Atualização automática ativa.");
  });

  it("says when the feed fails and recovers on the next answer", async () => {
    answers = [json({ error: "x" }, 500), async () => Promise.reject(new TypeError("offline"))];
    const el = await mount();
    await vi.advanceTimersByTimeAsync(20_000);
    await settle();
    expect(text(el)).toContain("A atualização está indisponível. Tentaremos novamente em instantes.");
    await vi.advanceTimersByTimeAsync(20_000);
    await settle();
    expect(text(el)).toContain("A atualização está indisponível.");
    await vi.advanceTimersByTimeAsync(20_000);
    await settle();
    expect(text(el)).toContain("Atualização automática ativa.");
  });

  it("never asks twice at once, nor while the tab is hidden, nor after it is gone", async () => {
    let release: (r: Response) => void = () => {};
    answers = [() => new Promise<Response>((resolve) => (release = resolve))];
    await mount();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls.length).toBe(1);
    release(await json(filled)());
    await settle();
    visibility = "hidden";
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls.length).toBe(1);
    visibility = "visible";
    await vi.advanceTimersByTimeAsync(20_000);
    expect(calls.length).toBe(2);
    app?.unmount();
    app = null;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls.length).toBe(2);
  });
});
