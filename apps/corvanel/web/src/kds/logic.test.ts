import { describe, expect, it } from "vitest";
import {
  ageText,
  cancelReason,
  columnsFor,
  compareCards,
  consolidate,
  countdownText,
  keyCommand,
  limits,
  mainAction,
  meanPrepText,
  readPrefs,
  stageOf,
  ticketPage,
  urgency,
  visibleOrder,
  type KdsItem,
  type KdsOrder,
  type SortKey,
} from "./logic";

const t0 = Date.parse("2026-03-01T12:00:00Z");
const min = 60_000;

function item(over: Partial<KdsItem> = {}): KdsItem {
  return { id: 1, menuItemId: 1, stationId: 1, name: "Pizza", quantity: 1, note: "", status: "pending", options: null, ...over };
}

function order(over: Partial<KdsOrder> = {}): KdsOrder {
  return {
    id: 1,
    status: "pending",
    changeSeq: 1,
    note: "",
    createdAt: new Date(t0).toISOString(),
    updatedAt: new Date(t0).toISOString(),
    items: [item()],
    tableLabel: "1",
    sectorName: "",
    priority: false,
    allergy: "",
    ...over,
  };
}

describe("visible orders and stages", () => {
  it("cuts items to the station and step, dropping cancelled items and empty or closed orders", () => {
    const o = order({
      items: [
        item({ id: 1, stationId: 1 }),
        item({ id: 2, stationId: 2 }),
        item({ id: 3, stationId: 1, status: "cancelled" }),
        item({ id: 4, stationId: 1, productionStep: "oven", status: "preparing" }),
      ],
    });
    const ids = (v: ReturnType<typeof visibleOrder>) => v?.items.map((i) => i.id) ?? null;
    expect(ids(visibleOrder(o, null, ""))).toEqual([1, 2, 4]);
    expect(ids(visibleOrder(o, 1, ""))).toEqual([1, 4]);
    expect(ids(visibleOrder(o, 1, "oven"))).toEqual([4]);
    expect(ids(visibleOrder(o, 3, ""))).toBeNull();
    expect(ids(visibleOrder(o, 2, "assembly"))).toBeNull();
    expect(ids(visibleOrder({ ...o, status: "cancelled" }, null, ""))).toBeNull();
  });

  it.each([
    ["no items", [], "ready"],
    ["all pending", ["pending", "pending"], "pending"],
    ["one preparing", ["pending", "preparing"], "preparing"],
    ["one ready, one pending", ["ready", "pending"], "preparing"],
    ["all ready", ["ready", "ready"], "ready"],
  ])("stage of %s", (_n, statuses, want) => {
    expect(stageOf(statuses.map((status, id) => item({ id, status })))).toBe(want);
  });

  it("chooses the main action by the items outside the pizza flow", () => {
    const pizza = item({ id: 9, productionStep: "assembly" });
    expect(mainAction([pizza])).toBeNull();
    expect(mainAction([pizza, item({ id: 2 })])).toBe("start");
    expect(mainAction([pizza, item({ id: 2, status: "preparing" })])).toBe("ready");
    expect(mainAction([item({ status: "ready" })])).toBeNull();
  });

  it("shows the step's column, packing with the ready one, and any column with a notice", () => {
    const titles = (c: ReturnType<typeof columnsFor>) => c.map((x) => x.title);
    expect(titles(columnsFor(""))).toEqual(["Novos", "Em preparo", "Prontos"]);
    expect(titles(columnsFor("assembly"))).toEqual(["Montagem"]);
    expect(titles(columnsFor("oven"))).toEqual(["Forno"]);
    expect(titles(columnsFor("packing"))).toEqual(["Embalagem", "Prontos"]);
    expect(titles(columnsFor("oven", new Set(["pending"])))).toEqual(["Novos", "Forno"]);
  });
});

describe("late, critical and deadlines", () => {
  const lim = limits(undefined, undefined);

  it("defaults L and C to 10 and 20", () => {
    expect(lim).toEqual({ late: 10, critical: 20 });
    expect(limits(5, 8)).toEqual({ late: 5, critical: 8 });
  });

  it.each([
    // items, minutes since creation, late, critical, deadline in minutes
    ["no goal, 9 min", [item()], 9, false, false, 10],
    ["no goal, 10 min", [item()], 10, true, false, 10],
    ["no goal, 20 min", [item()], 20, true, true, 10],
    ["goal 5, 4 min", [item({ prepMinutes: 5 })], 4, false, false, 5],
    ["goal 5, 5 min", [item({ prepMinutes: 5 })], 5, true, false, 5],
    ["goal 5, 15 min", [item({ prepMinutes: 5 })], 15, true, true, 5],
    ["goal 30 beside one without", [item({ prepMinutes: 30 }), item({ id: 2 })], 11, true, false, 10],
    ["ready items do not count", [item({ status: "ready" })], 30, false, false, Infinity],
  ])("%s", (_n, items, minutes, late, critical, deadlineMin) => {
    const u = urgency({ order: order(), items }, t0 + minutes * min, lim);
    expect(u.late).toBe(late);
    expect(u.critical).toBe(critical);
    expect(u.deadline).toBe(deadlineMin === Infinity ? Infinity : t0 + deadlineMin * min);
  });

  it("is critical only when also late", () => {
    // Goal 30 keeps the item on time although the limits would call it critical.
    const u = urgency({ order: order(), items: [item({ prepMinutes: 30 })] }, t0 + 25 * min, lim);
    expect(u).toMatchObject({ late: false, critical: false });
  });
});

describe("card order", () => {
  const card = (id: number, over: Partial<KdsOrder>, deadline = Infinity) => ({
    v: { order: order({ id, ...over }), items: [] },
    deadline,
  });
  const sorted = (cards: ReturnType<typeof card>[], sort: SortKey) =>
    [...cards].sort((a, b) => compareCards(a, b, sort)).map((c) => c.v.order.id);

  it("sorts table labels the pt-BR way with numbers in order", () => {
    const cards = [card(1, { tableLabel: "A1" }), card(2, { tableLabel: "10" }), card(3, { tableLabel: "2" })];
    expect(sorted(cards, "table")).toEqual([3, 2, 1]);
  });

  it("puts an urgent order first under every sort", () => {
    const late = new Date(t0 + 5 * min).toISOString();
    const cards = [
      card(1, { tableLabel: "1" }, t0 + min),
      card(2, { tableLabel: "9", priority: true, createdAt: late }, t0 + 50 * min),
      card(3, { tableLabel: "2" }, t0 + 2 * min),
    ];
    expect(sorted(cards, "deadline")).toEqual([2, 1, 3]);
    expect(sorted(cards, "table")).toEqual([2, 1, 3]);
    expect(sorted(cards, "arrival")).toEqual([2, 1, 3]);
  });

  it("breaks ties by creation time, then id", () => {
    const cards = [card(5, {}), card(4, {}), card(3, { createdAt: new Date(t0 - 1000).toISOString() })];
    expect(sorted(cards, "arrival")).toEqual([3, 4, 5]);
  });
});

describe("texts", () => {
  it.each([
    ["rejected", "Recusado pela equipe"],
    ["cancelled", "Cancelado pelo cliente"],
    ["table_disabled", "Mesa encerrada"],
    ["expired", "Pedido expirado"],
    ["", "Cancelado pela equipe"],
    [null, "Cancelado pela equipe"],
    ["merged", "Motivo: merged"],
  ])("cancellation reason %j", (reason, want) => {
    expect(cancelReason(reason)).toBe(want);
  });

  it.each([
    [ageText(42_000), "há 42s"],
    [ageText(7 * min + 59_000), "há 7 min"],
    [countdownText(t0 + 4 * min + 1, t0), "faltam 5 min"],
    [countdownText(t0 + 30_500, t0), "faltam 31s"],
    [countdownText(t0, t0 + 200), "atrasado 1s"],
    [countdownText(t0, t0 + 2 * min + 59_000), "atrasado 2 min"],
    [meanPrepText(null), "—"],
    [meanPrepText(42.4), "42 s"],
    [meanPrepText(150), "3 min"],
  ])("%s", (got, want) => {
    expect(got).toBe(want);
  });
});

describe("consolidated panel", () => {
  it("sums per dish, groups variants by option set and counts notes", () => {
    const opt = (name: string) => ({ groupName: "G", name, kind: "addon" });
    const a = order({
      items: [
        item({ id: 1, menuItemId: 7, name: "Pizza", quantity: 2, options: [opt("Borda"), opt("Azeitona")] }),
        item({ id: 2, menuItemId: 7, name: "Pizza", quantity: 1, status: "preparing", note: "bem assada" }),
        item({ id: 3, menuItemId: null, name: "Suco", quantity: 1 }),
        item({ id: 4, menuItemId: 7, name: "Pizza", quantity: 5, status: "ready" }),
      ],
    });
    const b = order({ id: 2, items: [item({ id: 5, menuItemId: null, name: "suco", quantity: 2 })] });
    const rows = consolidate([
      { order: a, items: a.items },
      { order: b, items: b.items },
    ]);
    expect(rows).toEqual([
      {
        key: "id:7",
        menuItemId: 7,
        name: "Pizza",
        pending: 2,
        preparing: 1,
        total: 3,
        noted: 1,
        variants: [
          { label: "Azeitona + Borda", quantity: 2 },
          { label: "Sem opções", quantity: 1 },
        ],
      },
      { key: "name:suco", menuItemId: null, name: "Suco", pending: 3, preparing: 0, total: 3, noted: 0, variants: [] },
    ]);
    expect(consolidate([])).toEqual([]);
  });
});

describe("device settings", () => {
  const stations = [{ id: 3, name: "Cozinha" }];
  const storage = (values: Record<string, string>) => ({ getItem: (k: string) => values[k] ?? null });

  it("reads stored values and falls back to defaults for missing, unknown or stale ones", () => {
    expect(readPrefs(storage({}), stations)).toEqual({
      font: "normal",
      sort: "arrival",
      print: "80",
      allDay: false,
      station: null,
      step: "",
      sound: true,
    });
    const good = {
      "corvanel-kds-font": "xlarge",
      "corvanel-kds-sort": "table",
      "corvanel-kds-print": "58",
      "corvanel-kds-allday": "on",
      "corvanel-kds-station": "3",
      "corvanel-kds-production-step": "oven",
      "corvanel-kds-sound": "off",
    };
    expect(readPrefs(storage(good), stations)).toEqual({
      font: "xlarge",
      sort: "table",
      print: "58",
      allDay: true,
      station: 3,
      step: "oven",
      sound: false,
    });
    const bad = { "corvanel-kds-font": "huge", "corvanel-kds-station": "99", "corvanel-kds-print": "72" };
    expect(readPrefs(storage(bad), stations)).toMatchObject({ font: "normal", station: null, print: "80" });
    const broken = {
      getItem: () => {
        throw new Error("SecurityError");
      },
    };
    expect(readPrefs(broken, stations).sort).toBe("arrival");
  });
});

describe("keys and ticket page", () => {
  it.each([
    [{ key: "3" }, { kind: "select", number: 3 }],
    [{ key: "i" }, "start"],
    [{ key: "?" }, "help"],
    [{ key: "F1" }, "help"],
    [{ key: "ArrowDown", repeat: true }, { kind: "move", by: 1 }],
    [{ key: "p", repeat: true }, null],
    [{ key: "p", ctrlKey: true }, null],
    [{ key: "0" }, null],
  ])("%o", (ev, want) => {
    expect(keyCommand(ev)).toEqual(want);
  });

  it("sizes the page by the ticket, at least 40 mm tall", () => {
    expect(ticketPage("80", 10)).toEqual({ width: 80, height: 40, margin: 4 });
    expect(ticketPage("58", 100.2)).toEqual({ width: 58, height: 113, margin: 3 });
  });
});
