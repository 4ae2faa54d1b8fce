import { describe, expect, it } from "vitest";
import {
  Cart,
  type CatalogItem,
  choiceProblem,
  type HubOrder,
  makeLine,
  OrderBook,
  orderActions,
  orderStatusLabel,
  tableTitle,
  unavailableLabel,
} from "./tablehub";

// A pizza with a required size, a required crust and an add-on.
const pizza: CatalogItem = {
  id: 7,
  categoryId: 1,
  name: "Pizza",
  description: "",
  priceCents: 4000,
  available: true,
  options: [
    { id: 1, groupName: "Tamanho", name: "Média", kind: "variation", priceDeltaCents: 0 },
    { id: 2, groupName: "Tamanho", name: "Grande", kind: "variation", priceDeltaCents: 1500 },
    { id: 3, groupName: "Borda", name: "Simples", kind: "variation", priceDeltaCents: 0 },
    { id: 4, groupName: "Extras", name: "Bacon", kind: "addon", priceDeltaCents: 500 },
  ],
};
const juice: CatalogItem = { id: 9, categoryId: 2, name: "Suco", description: "", priceCents: 900, available: true, options: [] };

describe("tableTitle", () => {
  it.each([
    ["Mesa 1", "Mesa 1"],
    ["mesa 3", "mesa 3"],
    ["MESA 7", "MESA 7"],
    ["Mesa12", "Mesa12"],
    ["12", "Mesa 12"],
    ["A1", "Mesa A1"],
    ["10B", "Mesa 10B"],
    ["Mesanino 2", "Mesanino 2"],
    ["Varanda 10", "Varanda 10"],
    ["Bar 2", "Bar 2"],
    ["  Mesa 4 ", "Mesa 4"],
  ])("%j is headed %j", (label, want) => {
    expect(tableTitle(label)).toBe(want);
  });
});

describe("choices of an item", () => {
  it.each([
    ["one of each group", pizza, [2, 3], 1, "", ""],
    ["an add-on on top", pizza, [1, 3, 4], 2, "", ""],
    ["a group left out", pizza, [2], 1, "", "Escolha uma opção de Borda."],
    ["two of one group", pizza, [1, 2, 3], 1, "", "Escolha uma opção de Tamanho."],
    ["quantity 0", juice, [], 0, "", "Informe uma quantidade de 1 a 20."],
    ["quantity 21", juice, [], 21, "", "Informe uma quantidade de 1 a 20."],
    ["quantity 20", juice, [], 20, "", ""],
    ["a fraction", juice, [], 1.5, "", "Informe uma quantidade de 1 a 20."],
    ["note of 500 characters", juice, [], 1, "é".repeat(500), ""],
    ["note of 501 characters", juice, [], 1, "é".repeat(501), "A observação do item pode ter até 500 caracteres."],
    ["sold out", { ...juice, available: false, soldOut: true, stock: 0 }, [], 1, "", "Suco: esgotado."],
    ["out of hours", { ...juice, available: false, outOfHours: true }, [], 1, "", "Suco: fora do horário."],
  ])("%s", (_name, item, options, quantity, note, want) => {
    expect(choiceProblem(item, options, quantity, note)).toBe(want);
  });

  it("names why an item is disabled", () => {
    expect(unavailableLabel({ ...juice, available: false, soldOut: true, outOfHours: true })).toBe("Esgotado");
    expect(unavailableLabel({ ...juice, available: false })).toBe("Indisponível");
    expect(unavailableLabel(juice)).toBe("");
  });

  it("prices a line with its options in the item's order", () => {
    const line = makeLine(pizza, [4, 3, 2, 99], 2, "  sem cebola ");
    expect(line).toMatchObject({ optionIds: [2, 3, 4], optionNames: ["Grande", "Simples", "Bacon"], note: "sem cebola" });
    expect(line.unitCents).toBe(6000);
  });
});

describe("Cart", () => {
  it("merges equal lines, counts units and keeps the limits", () => {
    const cart = new Cart(2);
    expect(cart.add(makeLine(juice, [], 3, ""), 10)).toBe("");
    expect(cart.add(makeLine(juice, [], 2, ""), 10)).toBe("");
    expect(cart.add(makeLine(juice, [], 1, "gelo"), 10)).toBe("");
    expect(cart.lines.map((l) => l.quantity)).toEqual([5, 1]);
    expect(cart.units()).toBe(6);
    expect(cart.totalCents()).toBe(5400);
    expect(cart.add(makeLine(juice, [], 5, ""), 10)).toBe("O pedido pode ter até 10 itens.");
    expect(cart.add(makeLine(juice, [], 16, ""), 30)).toBe("Informe uma quantidade de 1 a 20.");
    expect(cart.units()).toBe(6);
  });

  it("draws a new idempotency key whenever its content changes", () => {
    const cart = new Cart(2);
    const first = cart.key;
    cart.add(makeLine(juice, [], 1, ""), 10);
    const second = cart.key;
    expect(second).not.toBe(first);
    expect(cart.key).toBe(second); // a retry of the same content reuses it
    cart.remove(0);
    expect(cart.key).not.toBe(second);
  });

  it.each([
    ["empty", () => new Cart(1), "Adicione ao menos um item."],
    ["a note too long", () => withNote("n".repeat(1001), ""), "A observação pode ter até 1000 caracteres."],
    ["an allergy too long", () => withNote("", "a".repeat(201)), "A alergia pode ter até 200 caracteres."],
    ["within the limits", () => withNote("n".repeat(1000), "a".repeat(200)), ""],
  ])("problem: %s", (_name, make, want) => {
    expect(make().problem(30)).toBe(want);
  });

  it("sends the API's body and keeps its lines when refused", () => {
    const cart = withNote("  para viagem ", " amendoim ");
    cart.add(makeLine(pizza, [1, 3], 1, ""), 30);
    expect(cart.body()).toEqual({
      tableId: 2,
      items: [
        { itemId: 9, quantity: 1, optionIds: [], note: "" },
        { itemId: 7, quantity: 1, optionIds: [1, 3], note: "" },
      ],
      note: "para viagem",
      allergy: "amendoim",
    });
    cart.markRefused({ code: "out_of_stock", error: "Alguns itens esgotaram ou não têm a quantidade pedida.", items: [7] });
    expect([...cart.refused]).toEqual([7]);
    expect(cart.lines).toHaveLength(2);
    cart.markRefused({ error: "x" });
    expect(cart.refused.size).toBe(0);
  });
});

function withNote(note: string, allergy: string): Cart {
  const cart = new Cart(2);
  cart.add(makeLine(juice, [], 1, ""), 30);
  cart.note = note;
  cart.allergy = allergy;
  return cart;
}

function order(id: number, changeSeq: number, status: string, extra: Partial<HubOrder> = {}): HubOrder {
  return {
    id,
    changeSeq,
    status,
    tableId: 2,
    tableLabel: "2",
    createdAt: `2025-03-09T12:00:0${id}Z`,
    confirmedAt: "2025-03-09T12:00:00Z",
    note: "",
    allergy: "",
    priority: false,
    source: "staff",
    createdByName: "Ana",
    totalCents: 0,
    items: [],
    ...extra,
  };
}

describe("OrderBook", () => {
  it("merges the snapshot, events and answers by change number", () => {
    const book = new OrderBook();
    book.snapshot({ orders: [order(1, 4, "pending"), order(2, 5, "delivered")], ordersWatermark: 5 });
    expect([...book.orders.keys()]).toEqual([1]);
    expect(book.event(order(1, 3, "cancelled"))).toBe(false); // already in the snapshot
    expect(book.event(order(3, 6, "pending", { tableId: 5 }))).toBe(true);
    expect(book.apply(order(1, 7, "ready"))).toBe(true);
    expect(book.event(order(1, 6, "preparing"))).toBe(false); // older than the answer
    expect(book.orders.get(1)?.status).toBe("ready");
    expect(book.apply(order(1, 8, "delivered"))).toBe(true);
    expect(book.forTable(2)).toEqual([]);
    expect(book.forTable(5).map((o) => o.id)).toEqual([3]);
  });

  it("lists a table's orders priority first, then oldest first", () => {
    const book = new OrderBook();
    book.snapshot({ orders: [order(3, 1, "pending"), order(1, 2, "ready"), order(2, 3, "pending", { priority: true })] });
    expect(book.forTable(2).map((o) => o.id)).toEqual([2, 1, 3]);
  });

  it.each([
    ["awaiting confirmation", order(1, 1, "pending", { confirmedAt: null }), true, ["confirm", "reject", "cancel"], "Aguardando confirmação"],
    // Without confirmation a guest's order is in the kitchen as placed.
    ["unconfirmed, none asked for", order(1, 1, "pending", { confirmedAt: null }), false, ["cancel"], "Aguardando a cozinha"],
    ["confirmed", order(1, 1, "pending"), true, ["cancel"], "Aguardando a cozinha"],
    ["preparing", order(1, 1, "preparing"), true, ["cancel"], "Em preparo"],
    ["preparing, unconfirmed", order(1, 1, "preparing", { confirmedAt: null }), true, ["cancel"], "Em preparo"],
    ["ready", order(1, 1, "ready"), false, ["deliver", "cancel"], "Pronto"],
    ["delivered", order(1, 1, "delivered"), true, [], "Entregue"],
  ] as const)("an order %s", (_name, o, confirmation, actions, label) => {
    expect(orderActions(o, confirmation)).toEqual(actions);
    expect(orderStatusLabel(o, confirmation)).toBe(label);
  });
});
