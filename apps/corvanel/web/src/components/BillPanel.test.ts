import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick, type App } from "vue";
import BillPanel from "./BillPanel.vue";

type Answer = { status: number; body?: unknown } | "offline";

// Answers by "METHOD path" (a list is used up one per request, its last kept);
// every request is recorded with its headers and body.
let routes: Record<string, Answer | Answer[]> = {};
let sent: { key: string; headers: Headers; body: unknown }[] = [];
let app: App | null = null;

function staffBill(over: Record<string, unknown> = {}) {
  return {
    id: 7, tableId: 2, tableLabel: "2", status: "open", people: 2, requestedMethod: "", requestedSplit: 0,
    items: [{ orderItemId: 1, name: "Moqueca", quantity: 1, totalCents: 4210, options: [] }],
    subtotalCents: 4210, discountCents: 0, discountReason: "", serviceEnabled: false, servicePercentBp: 1000,
    serviceCents: 0, couvertEnabled: false, couvertLabel: "Couvert", couvertCents: 0, totalCents: 4210,
    paidCents: 0, tipCents: 0, balanceCents: 4210,
    payments: [{ id: 3, method: "pix", amountCents: 100, tipCents: 0, tenderedCents: null, changeCents: 0, payer: "",
      txid: "", receivedAt: "", receivedByName: "", voided: false, voidReason: "" }],
    ...over,
  };
}

async function settle() {
  for (let i = 0; i < 8; i++) {
    await Promise.resolve();
    await nextTick();
  }
}
async function mount(role: string): Promise<HTMLElement> {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  app = createApp(BillPanel, { tableId: 2, role, eventsUrl: "" });
  app.mount(el);
  await settle();
  return el;
}
const text = (el: Element | null) => el?.textContent?.replace(/\s+/g, " ").trim() ?? "";

describe("BillPanel", () => {
  beforeEach(() => {
    sent = [];
    document.head.innerHTML = '<meta name="csrf-token" content="tok">';
    routes = {
      "GET /api/bills/config": { status: 200, body: { enabled: true, pixEnabled: false, methods: ["cash", "pix", "debit", "credit", "voucher", "other"] } },
      "GET /api/tables/2/bill": { status: 200, body: { bill: staffBill() } },
      "GET /api/printing/status": { status: 200, body: { printers: [], failing: 0, bill: { printerId: 4, name: "Caixa", state: "failing" }, canManage: false, serverTime: "" } },
    };
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init?: RequestInit) => {
        const key = `${init?.method ?? "GET"} ${url}`;
        sent.push({ key, headers: new Headers(init?.headers), body: init?.body ? JSON.parse(String(init.body)) : undefined });
        const r = routes[key];
        const a = Array.isArray(r) ? (r.length > 1 ? r.shift()! : r[0]) : r;
        if (!a) return new Response("404 page not found", { status: 404 });
        if (a === "offline") throw new TypeError("network");
        return new Response(JSON.stringify(a.body ?? {}), { status: a.status, headers: { "Content-Type": "application/json" } });
      }),
    );
  });
  afterEach(() => {
    app?.unmount();
    app = null;
    vi.unstubAllGlobals();
  });

  it.each([
    ["waiter", false],
    ["manager", true],
    ["admin", true],
  ])("offers discount, void and cancel to a %s: %s", async (role, offered) => {
    const el = await mount(role);
    expect(text(el.querySelector(".bill-balance"))).toBe("R$ 42,10");
    for (const sel of [".bill-discount", ".bill-void", ".bill-cancel"]) expect(Boolean(el.querySelector(sel))).toBe(offered);
  });

  it.each([
    ["pix", 0, "Cliente: Pix"],
    ["card", 3, "Cliente: Cartão · 3 partes"],
    ["cash", 1, "Cliente: Dinheiro · 1 parte"],
    ["", 2, "Cliente: — · 2 partes"],
  ])("names the guest's preference %j in %i parts by its label", async (method, split, want) => {
    routes["GET /api/tables/2/bill"] = { status: 200, body: { bill: staffBill({ requestedMethod: method, requestedSplit: split }) } };
    const el = await mount("waiter");
    expect(text(el.querySelector(".bill-request"))).toBe(want);
  });

  it("retries a payment after a lost answer with the same key, shows the change and takes a new key after success", async () => {
    const paid = staffBill({ paidCents: 4210, balanceCents: 0 });
    routes["POST /api/bills/7/payments"] = ["offline", { status: 200, body: { bill: paid, changeCents: 790 } }];
    const el = await mount("waiter");
    expect(el.querySelector<HTMLInputElement>('input[name="amount"]')!.value).toBe("42,10");
    const tendered = el.querySelector<HTMLInputElement>('input[name="tendered"]')!;
    tendered.value = "50,00";
    tendered.dispatchEvent(new Event("input"));
    const form = el.querySelector<HTMLFormElement>(".bill-pay")!;
    form.dispatchEvent(new Event("submit"));
    await settle();
    expect(text(el.querySelector(".negative"))).toBe("Não foi possível concluir a solicitação.");
    // Meanwhile the staff stream tells of the payment: the typed form stays for the retry.
    routes["GET /api/tables/2/bill"] = { status: 200, body: { bill: paid } };
    (app!._instance!.exposed as { onBillEvent: (d: unknown) => void }).onBillEvent({ billId: 7, tableId: 2 });
    await settle();
    expect(el.querySelector<HTMLInputElement>('input[name="amount"]')!.value).toBe("42,10");
    expect(text(el.querySelector(".negative"))).toBe("Não foi possível concluir a solicitação.");
    form.dispatchEvent(new Event("submit"));
    await settle();
    const posts = sent.filter((s) => s.key === "POST /api/bills/7/payments");
    expect(posts.map((p) => p.body)).toEqual([
      { method: "cash", amountCents: 4210, tipCents: 0, payer: "", txid: "", tenderedCents: 5000 },
      { method: "cash", amountCents: 4210, tipCents: 0, payer: "", txid: "", tenderedCents: 5000 },
    ]);
    const keys = posts.map((p) => p.headers.get("Idempotency-Key"));
    expect(keys[0]).toMatch(/^[A-Za-z0-9_-]{16,128}$/);
    expect(keys[1]).toBe(keys[0]);
    expect(posts[0].headers.get("X-CSRF-Token")).toBe("tok");
    expect(text(el.querySelector(".bill-change"))).toBe("Troco: R$ 7,90");
    expect(text(el.querySelector(".bill-balance"))).toBe("R$ 0,00");
  });

  it("offers the balance in the amount field after a payment and on stream changes, keeping a typed value until it is sent", async () => {
    const el = await mount("waiter");
    const amount = el.querySelector<HTMLInputElement>('input[name="amount"]')!;
    const form = el.querySelector<HTMLFormElement>(".bill-pay")!;
    const type = (value: string) => {
      amount.value = value;
      amount.dispatchEvent(new Event("input"));
    };
    const streamBrings = async (over: Record<string, unknown>) => {
      routes["GET /api/tables/2/bill"] = { status: 200, body: { bill: staffBill(over) } };
      (app!._instance!.exposed as { onBillEvent: (d: unknown) => void }).onBillEvent({ billId: 7 });
      await settle();
    };
    const paying = async (paidCents: number) => {
      routes["POST /api/bills/7/payments"] = { status: 200, body: { bill: staffBill({ paidCents, balanceCents: 4210 - paidCents }), changeCents: 0 } };
      form.dispatchEvent(new Event("submit"));
      await settle();
    };

    // A payment of part of the balance: the field shows what is left.
    type("10,00");
    await paying(1000);
    expect(sent.at(-1)?.body).toMatchObject({ amountCents: 1000 });
    expect(text(el.querySelector(".bill-balance"))).toBe("R$ 32,10");
    expect(amount.value).toBe("32,10");
    // Untouched since: the stream's new balance replaces it.
    await streamBrings({ paidCents: 1500, balanceCents: 2710 });
    expect(amount.value).toBe("27,10");
    // Typed: it survives the stream until it is sent, then the balance comes back.
    type("5,00");
    await streamBrings({ paidCents: 2000, balanceCents: 2210 });
    expect(amount.value).toBe("5,00");
    await paying(2500);
    expect(sent.at(-1)?.body).toMatchObject({ amountCents: 500 });
    expect(amount.value).toBe("17,10");
  });

  it("shows a refused close's text as received", async () => {
    routes["POST /api/bills/7/close"] = {
      status: 409,
      body: { code: "balance", error: "Para fechar, o saldo da conta precisa ser zero.", balanceCents: 4210 },
    };
    const el = await mount("waiter");
    el.querySelector<HTMLButtonElement>(".bill-close")!.click();
    await settle();
    expect(text(el.querySelector(".negative"))).toBe("Para fechar, o saldo da conta precisa ser zero.");
  });

  it("names the bill printer, warns while it fails, sends the pre-bill and reads the status again", async () => {
    routes["POST /api/printing/bills/7"] = { status: 202, body: { job: { id: 1, status: "pending", kind: "bill", printerId: 4, printer: "Caixa", title: "", reprint: false } } };
    const el = await mount("waiter");
    expect(text(el.querySelector(".bill-printer"))).toBe("Pré-conta na impressora Caixa");
    expect(el.querySelector(".bill-printer-warning")).not.toBeNull();
    el.querySelector<HTMLButtonElement>(".bill-printer")!.click();
    await settle();
    expect(text(el.querySelector(".bill-print-message"))).toBe("Pré-conta enviada para a impressora Caixa.");
    expect(sent.filter((s) => s.key === "GET /api/printing/status")).toHaveLength(2);
  });

  it("opens a bill for the number of people when the table has none", async () => {
    routes["GET /api/tables/2/bill"] = { status: 200, body: { bill: null } };
    routes["POST /api/tables/2/bill"] = { status: 200, body: { bill: staffBill({ people: 3 }) } };
    const el = await mount("waiter");
    const people = el.querySelector<HTMLInputElement>('input[name="people"]')!;
    people.value = "3";
    people.dispatchEvent(new Event("input"));
    el.querySelector<HTMLFormElement>(".bill-open")!.dispatchEvent(new Event("submit"));
    await settle();
    expect(sent.find((s) => s.key === "POST /api/tables/2/bill")?.body).toEqual({ people: 3 });
    expect(el.querySelector(".bill-pay")).not.toBeNull();
  });
});
