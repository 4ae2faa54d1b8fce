import { describe, expect, it } from "vitest";
import {
  arrange,
  canPlace,
  longOccupied,
  money,
  outOfView,
  outside,
  overlaps,
  planBody,
  splitBody,
  splitItemsMessage,
  splitPeopleHint,
  splitPeopleMessage,
  splitProblem,
  tableState,
  type FloorPlace,
  type FloorTable,
} from "./floor";

function place(id: number, x: number | null, y: number | null, w = 2, h = 2): FloorPlace {
  return { id, label: `M${id}`, sectorId: null, sectorName: "", x, y, w, h, shape: "rect", seats: 0 };
}

function live(extra: Partial<FloorTable> = {}): FloorTable {
  return {
    ...place(1, null, null),
    pendingOrders: 0,
    preparingOrders: 0,
    readyOrders: 0,
    unconfirmedOrders: 0,
    waiterCalls: 0,
    billRequested: false,
    occupiedSince: null,
    bill: null,
    ...extra,
  };
}

describe("overlaps", () => {
  it.each([
    [{ x: 0, y: 0, w: 2, h: 2 }, { x: 2, y: 0, w: 2, h: 2 }, false], // touching edge
    [{ x: 0, y: 0, w: 2, h: 2 }, { x: 2, y: 2, w: 1, h: 1 }, false], // touching corner
    [{ x: 0, y: 0, w: 2, h: 2 }, { x: 1, y: 1, w: 2, h: 2 }, true],
    [{ x: 3, y: 3, w: 1, h: 1 }, { x: 0, y: 0, w: 6, h: 6 }, true], // inside
  ])("%o and %o → %s", (a, b, want) => {
    expect(overlaps(a, b)).toBe(want);
    expect(overlaps(b, a)).toBe(want);
  });
});

describe("arrange", () => {
  it("keeps placed tables and fills free spots in order, growing the drawing when full", () => {
    const tables = [place(1, 0, 0), place(2, null, null), place(3, null, null, 3, 1), place(4, null, null)];
    const { cells, rows } = arrange(tables, 4, 2);
    expect(cells.get(1)).toEqual({ x: 0, y: 0, w: 2, h: 2 });
    expect(cells.get(2)).toEqual({ x: 2, y: 0, w: 2, h: 2 });
    expect(cells.get(3)).toEqual({ x: 0, y: 2, w: 3, h: 1 });
    expect(cells.get(4)).toEqual({ x: 0, y: 3, w: 2, h: 2 });
    expect(rows).toBe(5);
  });

  it("narrows a table wider than the grid", () => {
    expect(arrange([place(1, null, null, 6, 1)], 4, 4).cells.get(1)).toEqual({ x: 0, y: 0, w: 4, h: 1 });
  });
});

describe("canPlace and outside", () => {
  const tables = [place(1, 0, 0), place(2, 4, 0), place(3, null, null)];
  it.each([
    [3, { x: 2, y: 0, w: 2, h: 2 }, true],
    [3, { x: 1, y: 0, w: 2, h: 2 }, false], // over table 1
    [1, { x: 1, y: 0, w: 2, h: 2 }, true], // moving over its own cells
    [3, { x: 11, y: 0, w: 2, h: 2 }, false], // past the grid
    [3, { x: 0, y: -1, w: 1, h: 1 }, false],
  ])("table %i at %o → %s", (id, r, want) => {
    expect(canPlace(tables, id, r, 12, 8)).toBe(want);
  });
  it("lists placed tables a smaller grid would cut", () => {
    expect(outside(tables, 5, 8).map((t) => t.id)).toEqual([2]);
  });
});

describe("tableState and the long-occupation alert", () => {
  const bill = { id: 1, openedAt: "", people: 2, state: "due" as const, requestedMethod: "", requestedSplit: 0 };
  it.each([
    [live(), "free"],
    [live({ readyOrders: 1 }), "ordering"],
    [live({ bill }), "occupied"],
    [live({ bill, billRequested: true }), "bill"],
  ])("%#", (t, want) => expect(tableState(t)).toBe(want));

  it("flags only past alertMinutes, never when off or free", () => {
    const since = "2025-03-09T12:00:00Z";
    const t = live({ occupiedSince: since });
    const at = (min: number) => Date.parse(since) + min * 60000;
    expect(longOccupied(t, at(30), 30)).toBe(false);
    expect(longOccupied(t, at(31), 30)).toBe(true);
    expect(longOccupied(t, at(500), 0)).toBe(false);
    expect(longOccupied(live(), at(500), 30)).toBe(false);
  });
});

describe("request bodies", () => {
  it("saves the plan with w and h and null positions", () => {
    expect(planBody(null, 12, 8, [place(5, null, null, 1, 3)])).toEqual({
      sectorId: null,
      cols: 12,
      rows: 8,
      tables: [{ id: 5, x: null, y: null, w: 1, h: 3, shape: "rect", seats: 0 }],
    });
  });
  it("sends whole lines as quantity 0 and leaves out untouched ones", () => {
    expect(
      splitBody(1, 2, 1, [
        { orderItemId: 10, quantity: 2, of: 2 },
        { orderItemId: 11, quantity: 1, of: 3 },
        { orderItemId: 12, quantity: 0, of: 1 },
      ]),
    ).toEqual({
      fromTableId: 1,
      toTableId: 2,
      people: 1,
      items: [
        { orderItemId: 10, quantity: 0 },
        { orderItemId: 11, quantity: 1 },
      ],
    });
  });
  it("writes money in reais", () => {
    expect(money(123456)).toBe("R$ 1.234,56");
    expect(money(-5)).toBe("-R$ 0,05");
  });
});

describe("the split form's checks", () => {
  const lines = [
    { orderItemId: 10, quantity: 0, of: 2 },
    { orderItemId: 11, quantity: 0, of: 1 },
  ];
  const people = { field: "people", message: splitPeopleMessage };
  // [people typed, people on the bill, quantities of the two lines, refusal]
  it.each([
    [0, 1, [1, 0], null],
    ["", 1, [2, 1], null],
    [1, 1, [1, 0], people], // one person on the bill: nobody may go
    [1, 0, [1, 0], people], // no bill
    [2, 3, [0, 1], null],
    [3, 3, [0, 1], people],
    [-1, 3, [0, 1], people],
    [1.5, 3, [0, 1], people],
    [0, 2, [3, 0], { field: "items", orderItemId: 10, message: splitItemsMessage }], // more than the line has
    [0, 2, [0, -1], { field: "items", orderItemId: 11, message: splitItemsMessage }],
    [5, 2, [0.5, 0], { field: "items", orderItemId: 10, message: splitItemsMessage }], // the lines are looked at first
  ] as const)("people %s of %i, lines %j", (typed, bill, quantities, want) => {
    const chosen = lines.map((l, i) => ({ ...l, quantity: quantities[i] }));
    expect(splitProblem(typed, bill, chosen)).toEqual(want);
  });
  it.each([
    [0, "Deixe 0: a conta não tem pessoas."],
    [1, "Deixe 0: a conta tem uma pessoa, e ela fica."],
    [4, "De 0 a 3: a conta tem 4 pessoas e pelo menos uma fica."],
  ])("says the limit of a bill of %i", (bill, want) => {
    expect(splitPeopleHint(bill)).toBe(want);
  });
});

describe("outOfView", () => {
  const tables = [
    { label: "A", left: 4, width: 80 },
    { label: "B", left: 300, width: 80 },
    { label: "C", left: 500, width: 80 },
  ];
  it.each([
    [0, { left: [], right: ["B", "C"] }], // B is cut by the frame's edge
    [300, { left: ["A"], right: [] }],
    [100, { left: ["A"], right: ["C"] }],
  ])("a 326 px frame scrolled by %i", (scrolled, want) => {
    expect(outOfView({ left: scrolled, width: 326 }, tables)).toEqual(want);
  });
});
