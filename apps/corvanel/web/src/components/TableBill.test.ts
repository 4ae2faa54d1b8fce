import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick, type App } from "vue";
import TableBill from "./TableBill.vue";

// Fetch stand-in: the bill reads answer from `bills` (one per read, then the
// last again), the table stream stays open without events, the preference
// post answers `prefAnswer`.
let bills: Array<{ status: number; body?: unknown } | "offline"> = [];
let billReads = 0;
let streams = 0;
let prefAnswer: { status: number; body?: unknown } = { status: 204 };
let prefBodies: unknown[] = [];
let app: App | null = null;

const line = (name: string, quantity: number, unit: number, options: string[] = []) => ({
  name,
  quantity,
  unitPriceCents: unit,
  totalCents: unit * quantity,
  options: options.map((o) => ({ name: o })),
  status: "pending",
});
function bill(over: Record<string, unknown> = {}) {
  return {
    items: [line("Moqueca", 2, 4500, ["Sem coentro"]), line("Suco", 1, 1200)],
    subtotalCents: 10200,
    discountCents: 0,
    serviceEnabled: true,
    servicePercentBp: 1000,
    serviceCents: 1020,
    couvertLabel: "",
    couvertCents: 0,
    people: 2,
    requestedMethod: "",
    requestedSplit: 0,
    totalCents: 11220,
    paidCents: 0,
    balanceCents: 11220,
    pix: null,
    ...over,
  };
}
function answer(b: unknown) {
  return {
    status: 200,
    body: {
      bill: b,
      enabled: true,
      notices: { serviceOptional: true, servicePercentBp: 1000, couvertUnitCents: 0, couvertLabel: "" },
      serverTime: "2026-03-05T17:04:09Z",
    },
  };
}

async function settle() {
  for (let i = 0; i < 6; i++) {
    await Promise.resolve();
    await nextTick();
  }
}
async function mount(props: Record<string, unknown> = {}): Promise<HTMLElement> {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  app = createApp(TableBill, { billUrl: "/api/public/m/t/bill", preferencesUrl: "/api/public/m/t/bill/preferences", ...props });
  app.mount(el);
  await settle();
  return el;
}
// The element's texts, one space between the texts of separate nodes.
function text(el: Element): string {
  const parts: string[] = [];
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) parts.push(n.textContent ?? "");
  return parts.join(" ").replace(/\s+/g, " ").trim();
}

describe("TableBill", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    billReads = 0;
    streams = 0;
    prefBodies = [];
    prefAnswer = { status: 204 };
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init?: RequestInit) => {
        if (url.endsWith("/events")) {
          streams++;
          return new Promise<Response>(() => {});
        }
        if (url.endsWith("/preferences")) {
          prefBodies.push(JSON.parse(String(init?.body)));
          if (prefAnswer.status === 204) return new Response(null, { status: 204 });
          return new Response(JSON.stringify(prefAnswer.body), { status: prefAnswer.status, headers: { "Content-Type": "application/json" } });
        }
        const a = bills[Math.min(billReads++, bills.length - 1)];
        if (a === "offline") throw new TypeError("network");
        return new Response(JSON.stringify(a.body ?? {}), {
          status: a.status,
          headers: { "Content-Type": "application/json", "Retry-After": "60" },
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

  it("shows the lines, the totals and the balance, and the split of the balance", async () => {
    bills = [answer(bill({ paidCents: 5000, balanceCents: 6220 }))];
    const el = await mount();
    const lines = Array.from(el.querySelectorAll(".table-bill-line")).map(text);
    expect(lines).toEqual(["2 Moqueca Sem coentro R$ 45,00 cada R$ 90,00", "1 Suco R$ 12,00"]);
    expect(text(el.querySelector(".table-bill-total")!)).toBe("Total R$ 112,20");
    expect(text(el.querySelector(".table-bill-balance")!)).toBe("Falta pagar R$ 62,20");
    expect(text(el)).toContain("Taxa de serviço de 10% (opcional)");
    // The share is read out as it changes: it sits in a live region that
    // was on the page before the change.
    const live = el.querySelector("[data-split-live]")!;
    expect(live.getAttribute("role")).toBe("status");
    el.querySelector<HTMLButtonElement>('[aria-label="Mais pessoas"]')!.click();
    await settle();
    expect(text(el.querySelector(".table-bill-split-result")!)).toBe("2 partes de R$ 31,10");
    expect(el.querySelector("[data-split-live]")).toBe(live);
    expect(live.contains(el.querySelector(".table-bill-split-result"))).toBe(true);
    expect(streams).toBe(1);
  });

  it.each([
    [1, "1 pessoa paga R$ 62,20"],
    [2, "2 partes de R$ 31,10"],
    [3, "3 partes: 1 de R$ 20,74 e 2 de R$ 20,73"],
  ])("splits the balance among %i with the words for that count", async (people, want) => {
    bills = [answer(bill({ paidCents: 5000, balanceCents: 6220 }))];
    const el = await mount();
    const count = el.querySelector<HTMLInputElement>('input[name="bill-split"]')!;
    count.value = String(people);
    count.dispatchEvent(new Event("input"));
    await settle();
    const result = text(el.querySelector(".table-bill-split-result")!);
    expect(result).toBe(want);
    expect(result).not.toMatch(/\b1 partes\b/);
  });

  it("offers one split control, and keeps every amount on one line", async () => {
    bills = [answer(bill({ pix: { payload: "000201PIX", qrSvg: "<svg/>", amountCents: 11220 } }))];
    const el = await mount();
    const splitControls = Array.from(el.querySelectorAll("h3, legend, label")).filter((e) => text(e).startsWith("Dividir a conta"));
    expect(splitControls).toHaveLength(1);
    expect(el.querySelectorAll('input[name="bill-split"], select')).toHaveLength(1);

    const cells = Array.from(el.querySelectorAll(".table-bill-lines td")).filter((td) => text(td).startsWith("R$"));
    expect(cells.length).toBeGreaterThanOrEqual(6);
    for (const td of cells) expect(td.classList.contains("money"), text(td)).toBe(true);
    expect(el.querySelector(".table-bill-pix strong")!.classList.contains("money")).toBe(true);
    // Amounts inside sentences keep a no-break space after R$.
    for (const sentence of [".table-bill-each", ".table-bill-split p"]) {
      expect(el.querySelector(sentence)!.textContent).toMatch(/R\$\u00a0\d/);
    }
  });

  it("keeps the last bill with its time when the connection is gone, and waits out a 429", async () => {
    bills = [answer(bill()), "offline", { status: 429, body: { error: "Aguarde um minuto e tente novamente." } }];
    const el = await mount();
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(text(el)).toMatch(/Sem conexão\. Mostrando a versão de \d\d:\d\d\./);
    expect(text(el.querySelector(".table-bill-total")!)).toBe("Total R$ 112,20");
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(billReads).toBe(3);
    expect(text(el)).toContain("Aguarde 1 minuto para atualizar de novo.");
    await vi.advanceTimersByTimeAsync(59_000);
    expect(billReads).toBe(3);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(billReads).toBe(4);
  });

  it("shows the Pix code as an image of the server's SVG, never as markup", async () => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>';
    bills = [answer(bill({ pix: { payload: "000201PIX", qrSvg: svg, amountCents: 11220 } }))];
    const el = await mount();
    const img = el.querySelector<HTMLImageElement>(".table-bill-qr")!;
    expect(img.getAttribute("src")).toBe(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`);
    expect(el.querySelector("svg")).toBeNull();
    expect(el.querySelector<HTMLTextAreaElement>(".table-bill-code textarea")!.value).toBe("000201PIX");
  });

  it("sends the preference and shows a refusal's text keeping the choice", async () => {
    bills = [answer(bill())];
    const el = await mount();
    el.querySelector<HTMLInputElement>('input[value="card"]')!.click();
    const count = el.querySelector<HTMLInputElement>('input[name="bill-split"]')!;
    count.value = "3";
    count.dispatchEvent(new Event("input"));
    el.querySelector<HTMLFormElement>(".table-bill-pref")!.dispatchEvent(new Event("submit"));
    await settle();
    expect(prefBodies).toEqual([{ method: "card", split: 3 }]);
    expect(text(el)).toContain("Preferência enviada: Cartão, dividido em 3");

    prefAnswer = { status: 409, body: { code: "no_bill", error: "Esta mesa não tem conta aberta." } };
    el.querySelector<HTMLFormElement>(".table-bill-pref")!.dispatchEvent(new Event("submit"));
    await settle();
    expect(text(el.querySelector(".negative")!)).toBe("Esta mesa não tem conta aberta.");
    expect(el.querySelector<HTMLInputElement>('input[value="card"]')!.checked).toBe(true);
    expect(count.value).toBe("3");
  });

  it("sends one person as no split", async () => {
    bills = [answer(bill({ requestedMethod: "pix", requestedSplit: 4 }))];
    const el = await mount();
    const count = el.querySelector<HTMLInputElement>('input[name="bill-split"]')!;
    expect(count.value).toBe("4");
    count.value = "1";
    count.dispatchEvent(new Event("input"));
    el.querySelector<HTMLFormElement>(".table-bill-pref")!.dispatchEvent(new Event("submit"));
    await settle();
    expect(prefBodies).toEqual([{ method: "pix", split: 0 }]);
    expect(text(el)).toContain("Preferência enviada: Pix");
  });

  it("names the cover with the establishment's translation when the bill carries its source text", async () => {
    bills = [answer(bill({ couvertLabel: "Música ao vivo", couvertCents: 3000 }))];
    const el = await mount({ couvertLabel: "Live music", couvertLabelSource: "Música ao vivo" });
    expect(text(el)).toContain("Live music R$ 30,00");
  });
});
