import { afterEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick } from "vue";

// The stream is replaced by one whose handlers the test calls.
const handlers: Record<string, (data: unknown) => void> = {};
let streamState: (state: string) => void = () => {};
vi.mock("../lib/events", () => ({
  openStream: (_url: string, opts: { on: Record<string, (data: unknown) => void>; onState?: (state: string) => void }) => {
    Object.assign(handlers, opts.on);
    streamState = opts.onState ?? (() => {});
    return { close() {} };
  },
}));

import FloorMap from "./FloorMap.vue";

const table = (id: number, label: string, extra: Record<string, unknown> = {}) => ({
  id,
  label,
  sectorId: null,
  sectorName: "",
  x: null,
  y: null,
  w: 2,
  h: 2,
  shape: "rect",
  seats: 0,
  pendingOrders: 0,
  preparingOrders: 0,
  readyOrders: 0,
  unconfirmedOrders: 0,
  waiterCalls: 0,
  billRequested: false,
  occupiedSince: null,
  bill: null,
  ...extra,
});

function snapshot(tables: unknown[]) {
  return {
    sectors: [{ id: null, name: "", cols: 12, rows: 8 }],
    tables,
    permissions: { amounts: true, move: true, layout: false },
    billsEnabled: true,
    requireConfirmation: false,
    alertMinutes: 30,
    serverTime: "2026-01-10T12:00:00Z",
  };
}

function answer(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((r) => setTimeout(r, 0));
    await nextTick();
  }
};

describe("FloorMap", () => {
  afterEach(() => vi.restoreAllMocks());

  it("reads the snapshot again on each floor, call, order and bill event", async () => {
    const fetch = vi
      .spyOn(globalThis, "fetch")
      .mockImplementation(async () => answer(snapshot([table(1, "Mesa 1"), table(2, "Mesa 2")])));
    const el = document.createElement("div");
    document.body.replaceChildren(el);
    createApp(FloorMap as never, {}).mount(el);
    await settle();
    expect(el.querySelectorAll(".floor-table")).toHaveLength(2);
    expect(el.querySelector('[data-table-id="1"]')?.getAttribute("data-state")).toBe("free");

    fetch.mockImplementation(async () =>
      answer(snapshot([table(1, "Mesa 1", { waiterCalls: 1, pendingOrders: 1 }), table(2, "Mesa 2")])),
    );
    for (const name of ["floor", "floor_resync", "call", "order", "bill"]) {
      const before = fetch.mock.calls.length;
      handlers[name]({});
      await settle();
      expect(fetch.mock.calls.length, name).toBeGreaterThan(before);
    }
    expect(el.querySelector('[data-table-id="1"]')?.getAttribute("data-state")).toBe("ordering");
    expect(el.querySelector('[data-table-id="1"] .is-call')).not.toBeNull();
  });

  it("says Reconectando… while its stream is away and reads the floor again when it is back", async () => {
    const fetch = vi.spyOn(globalThis, "fetch").mockImplementation(async () => answer(snapshot([table(1, "Mesa 1")])));
    const el = document.createElement("div");
    document.body.replaceChildren(el);
    createApp(FloorMap as never, {}).mount(el);
    streamState("open");
    await settle();
    const status = () => el.querySelector(".floor-state[role=status]")?.textContent ?? null;
    expect(status()).toBeNull();
    const reads = fetch.mock.calls.length;

    streamState("reconnecting");
    await settle();
    expect(status()).toBe("Reconectando…");
    expect(el.querySelectorAll(".floor-table")).toHaveLength(1); // the last map stays in view

    fetch.mockImplementation(async () => answer(snapshot([table(1, "Mesa 1", { waiterCalls: 1 })])));
    streamState("open");
    await settle();
    expect(status()).toBeNull();
    expect(fetch.mock.calls.length).toBe(reads + 1);
    expect(el.querySelector('[data-table-id="1"] .is-call')).not.toBeNull();
  });

  it.each([
    [1, "Conta em aberto: R$ 30,00 · 1 pessoa · total R$ 30,00"],
    [3, "Conta em aberto: R$ 30,00 · 3 pessoas · total R$ 30,00"],
  ])("counts %i people of a table's bill in words", async (people, want) => {
    const bill = { id: 4, openedAt: "2026-01-10T11:00:00Z", people, state: "due", requestedMethod: "", requestedSplit: 0, totalCents: 3000, paidCents: 0, balanceCents: 3000 };
    vi.spyOn(globalThis, "fetch").mockImplementation(async () => answer(snapshot([table(1, "Mesa 1", { bill })])));
    const el = document.createElement("div");
    document.body.replaceChildren(el);
    createApp(FloorMap as never, {}).mount(el);
    await settle();
    (el.querySelector('[data-table-id="1"]') as HTMLButtonElement).click();
    await settle();
    const facts = Array.from(el.querySelectorAll(".floor-facts li")).map((li) => (li.textContent ?? "").replace(/\s+/g, " ").trim());
    expect(facts).toContain(want);
  });

  it("draws placed tables in their cells of the plan and the unplaced ones in a row of their own", async () => {
    const sector = { id: 5, name: "Varanda", cols: 12, rows: 4 };
    const unplaced = [2, 3, 4, 5, 6, 7].map((id) => table(id, `Mesa ${id}`));
    vi.spyOn(globalThis, "fetch").mockImplementation(async () =>
      answer({
        ...snapshot([table(1, "Mesa 1", { sectorId: 5, x: 1, y: 0 }), ...unplaced.map((t) => ({ ...t, sectorId: 5 })), table(8, "Mesa 8")]),
        sectors: [sector, { id: null, name: "", cols: 12, rows: 8 }],
      }),
    );
    const el = document.createElement("div");
    document.body.replaceChildren(el);
    createApp(FloorMap as never, {}).mount(el);
    await settle();
    const [varanda, none] = Array.from(el.querySelectorAll<HTMLElement>(".floor-sector"));
    const onPlan = Array.from(varanda.querySelectorAll<HTMLElement>(".floor-grid .floor-table"));
    expect(onPlan.map((b) => [b.dataset.tableLabel, b.style.gridColumn, b.classList.contains("is-unplaced")])).toEqual([
      ["Mesa 1", "2 / span 2", false],
    ]);
    const row = Array.from(varanda.querySelectorAll<HTMLElement>(".floor-unplaced .floor-table"));
    expect(row.map((b) => b.dataset.tableLabel)).toEqual(["Mesa 2", "Mesa 3", "Mesa 4", "Mesa 5", "Mesa 6", "Mesa 7"]);
    expect(row.every((b) => b.classList.contains("is-unplaced") && b.style.gridColumn === "")).toBe(true);
    // A sector with no placed table shows no empty plan.
    expect(none.querySelector(".floor-grid")).toBeNull();
    expect(none.querySelectorAll(".floor-unplaced .floor-table")).toHaveLength(1);
  });

  it("shows the server's message when a move is refused", async () => {
    const fetch = vi.spyOn(globalThis, "fetch").mockImplementation(async () =>
      answer(snapshot([table(1, "Mesa 1", { pendingOrders: 1 }), table(2, "Mesa 2", { pendingOrders: 1 })])),
    );
    const el = document.createElement("div");
    document.body.replaceChildren(el);
    createApp(FloorMap as never, {}).mount(el);
    await settle();
    (el.querySelector('[data-table-id="1"]') as HTMLButtonElement).click();
    await settle();
    const merge = Array.from(el.querySelectorAll("button")).find((b) => b.textContent === "Juntar") as HTMLButtonElement;
    merge.click();
    await settle();
    const select = el.querySelector('select[name="destination"]') as HTMLSelectElement;
    select.value = "2";
    select.dispatchEvent(new Event("change"));
    fetch.mockImplementation(async () =>
      answer({ code: "overpaid", error: "Depois desse movimento, os pagamentos já registrados passariam do total da conta. Ajuste os pagamentos antes.", balanceCents: -500 }, 409),
    );
    (el.querySelector("form.floor-move") as HTMLFormElement).dispatchEvent(new Event("submit"));
    await settle();
    expect(el.querySelector(".floor-move [role=alert]")?.textContent).toContain("os pagamentos já registrados");
    const [url, init] = fetch.mock.calls.at(-1) as [string, RequestInit];
    expect(url).toBe("/api/floor/merge");
    expect(JSON.parse(init.body as string)).toEqual({ fromTableId: 1, toTableId: 2 });
  });

  // Answers the snapshot, the movable items of a table and the moves as `moves` says.
  function server(moves: (url: string, body: unknown) => Response) {
    const bill = { id: 4, openedAt: "2026-01-10T11:00:00Z", people: 1, state: "due", requestedMethod: "", requestedSplit: 0 };
    return vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
      const url = String(input);
      if (url === "/api/floor") return answer(snapshot([table(1, "Mesa 1", { bill, pendingOrders: 1 }), table(2, "Mesa 2")]));
      if (url.endsWith("/items")) {
        const item = { orderId: 7, orderItemId: 70, name: "Moqueca", quantity: 2, status: "delivered", options: [], note: "", createdAt: "" };
        return answer({ billId: 4, people: 1, items: [item] });
      }
      return moves(url, JSON.parse(String(init?.body ?? "null")));
    });
  }

  async function openPanel(): Promise<HTMLElement> {
    const el = document.createElement("div");
    document.body.replaceChildren(el);
    createApp(FloorMap as never, {}).mount(el);
    await settle();
    (el.querySelector('[data-table-id="1"]') as HTMLButtonElement).focus();
    (el.querySelector('[data-table-id="1"]') as HTMLButtonElement).click();
    await settle();
    return el;
  }

  const button = (el: HTMLElement, text: string) =>
    Array.from(el.querySelectorAll("button")).find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

  it("moves the focus into each move's form, back to its button on Cancelar, and to the table after a move it announces", async () => {
    const posted: [string, unknown][] = [];
    server((url, body) => {
      posted.push([url, body]);
      return answer({});
    });
    const el = await openPanel();
    for (const move of ["Transferir", "Juntar", "Dividir"]) {
      button(el, move).click();
      await settle();
      expect(document.activeElement?.getAttribute("name"), move).toBe("destination");
      expect(el.querySelector("form.floor-move")?.getAttribute("aria-labelledby")).toBe("floor-move-title");
      button(el, "Cancelar").click();
      await settle();
      expect(document.activeElement?.textContent, move).toBe(move);
    }
    button(el, "Transferir").click();
    await settle();
    const select = el.querySelector('select[name="destination"]') as HTMLSelectElement;
    select.value = "2";
    select.dispatchEvent(new Event("change"));
    (el.querySelector("form.floor-move") as HTMLFormElement).dispatchEvent(new Event("submit"));
    await settle();
    expect(posted).toEqual([["/api/floor/transfer", { fromTableId: 1, toTableId: 2 }]]);
    expect(el.querySelector(".floor-detail")).toBeNull();
    expect((document.activeElement as HTMLElement | null)?.dataset.tableId).toBe("1");
    expect(el.querySelector(".floor-announce[role=status]")?.textContent).toBe("Mesa 1 transferida para Mesa 2.");
  });

  it("says how many people may go and refuses more beside the field, in its own words and the server's", async () => {
    const posted: unknown[] = [];
    let refuse = false;
    server((_url, body) => {
      posted.push(body);
      return refuse
        ? answer({ code: "invalid", field: "people", error: "Informe quantas pessoas mudam de mesa; pelo menos uma precisa ficar." }, 400)
        : answer({});
    });
    const el = await openPanel();
    button(el, "Dividir").click();
    await settle();
    const people = el.querySelector('input[name="people"]') as HTMLInputElement;
    expect(el.querySelector("#floor-people-hint")?.textContent).toBe("Deixe 0: a conta tem uma pessoa, e ela fica.");
    expect(el.querySelector("form.floor-move")?.hasAttribute("novalidate")).toBe(true);
    const select = el.querySelector('select[name="destination"]') as HTMLSelectElement;
    select.value = "2";
    select.dispatchEvent(new Event("change"));
    const line = el.querySelector(".floor-line input") as HTMLInputElement;
    line.value = "1";
    line.dispatchEvent(new Event("input"));
    people.value = "1";
    people.dispatchEvent(new Event("input"));
    const submit = () => (el.querySelector("form.floor-move") as HTMLFormElement).dispatchEvent(new Event("submit"));
    const refusal = () => [
      el.querySelector("#floor-people-error")?.textContent?.trim(),
      people.getAttribute("aria-invalid"),
      people.getAttribute("aria-describedby"),
      document.activeElement === people,
    ];
    submit();
    await settle();
    expect(posted).toEqual([]);
    expect(refusal()).toEqual([
      "Informe quantas pessoas mudam de mesa; pelo menos uma precisa ficar.",
      "true",
      "floor-people-error floor-people-hint",
      true,
    ]);

    // Within the limit here, refused by the server (the bill changed meanwhile): beside the field too.
    people.value = "0";
    people.dispatchEvent(new Event("input"));
    refuse = true;
    submit();
    await settle();
    expect(posted).toEqual([{ fromTableId: 1, toTableId: 2, people: 0, items: [{ orderItemId: 70, quantity: 1 }] }]);
    expect(refusal()[0]).toBe("Informe quantas pessoas mudam de mesa; pelo menos uma precisa ficar.");
    expect(el.querySelector(".floor-move [role=alert]")).toBeNull();
  });
});
