import { afterEach, describe, expect, it, vi } from "vitest";
import { Cart, cartStorage, OrderKeys, checkReceipts, orderText, type CartLine, type CartMenu } from "./cart";

// A storage in memory that can be told to refuse writes.
class MemoryStorage implements Storage {
  data = new Map<string, string>();
  refuse = false;
  get length() {
    return this.data.size;
  }
  clear() {
    this.data.clear();
  }
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  key(i: number) {
    return Array.from(this.data.keys())[i] ?? null;
  }
  removeItem(k: string) {
    this.data.delete(k);
  }
  setItem(k: string, v: string) {
    if (this.refuse) throw new DOMException("full", "QuotaExceededError");
    this.data.set(k, v);
  }
}

const menu: CartMenu = {
  maxItems: 10,
  maxQuantity: 20,
  items: [
    {
      id: 1,
      name: "Pizza",
      priceCents: 4000,
      available: true,
      options: [
        { id: 11, groupName: "Tamanho", name: "Grande", kind: "variation", priceDeltaCents: 1000 },
        { id: 12, groupName: "Tamanho", name: "Média", kind: "variation", priceDeltaCents: 0 },
        { id: 13, groupName: "Massa", name: "Fina", kind: "variation", priceDeltaCents: 0 },
        { id: 14, groupName: "Borda", name: "Catupiry", kind: "addon", priceDeltaCents: 500 },
      ],
    },
    { id: 2, name: "Suco", priceCents: 900, available: true, stock: 1, options: [] },
    { id: 3, name: "Bolo", priceCents: 1200, available: false, soldOut: true, options: [] },
    { id: 4, name: "Chá", priceCents: 700, available: false, options: [] },
    {
      id: 5,
      name: "Açaí",
      priceCents: 1500,
      available: true,
      options: [{ id: 51, groupName: "Tamanho", name: "300 ml", kind: "variation", priceDeltaCents: 0 }],
    },
  ],
};

const line = (itemId: number, quantity = 1, optionIds: number[] = [], note = ""): CartLine => ({
  itemId,
  quantity,
  optionIds,
  note,
});

describe("stored carts", () => {
  it("keeps only sound lines and collapses repeated options", () => {
    const s = new MemoryStorage();
    s.setItem(
      "corvanel-cart:tok",
      JSON.stringify([
        { itemId: 2, quantity: 1, optionIds: [], note: "" },
        { itemId: 1, quantity: 2, optionIds: [11, 11, 14], note: "sem cebola", cartId: "0123456789abcdef0123456789abcdef" },
        { itemId: 2, quantity: 0, optionIds: [], note: "" },
        { itemId: 2.5, quantity: 1, optionIds: [], note: "" },
        { itemId: 2, quantity: 1, optionIds: [] },
        { itemId: 2, quantity: 1, optionIds: [1.5], note: "" },
        { itemId: 2, quantity: 1, optionIds: "11", note: "" },
        { itemId: 2, quantity: 1, optionIds: [], note: "", cartId: "NOT-HEX" },
        null,
      ]),
    );
    expect(new Cart("tok", s).lines()).toEqual([
      line(2),
      { ...line(1, 2, [11, 14], "sem cebola"), cartId: "0123456789abcdef0123456789abcdef" },
      line(2),
    ]);
  });

  it.each([["not json"], ['{"itemId":1}'], ["42"], ["null"]])("reads %s as an empty cart", (text) => {
    const s = new MemoryStorage();
    s.setItem("corvanel-cart:tok", text);
    expect(new Cart("tok", s).lines()).toEqual([]);
  });

  it("uses the props' key, is shared through storage and works in memory when storage fails", () => {
    const s = new MemoryStorage();
    const a = new Cart("tok", s, "corvanel-cart:web:casa");
    a.add(line(5, 1, [51, 51]));
    expect(s.getItem("corvanel-cart:web:casa")).toBe('[{"itemId":5,"quantity":1,"optionIds":[51],"note":""}]');
    expect(new Cart("other", s, "corvanel-cart:web:casa").quantityOf(5)).toBe(1);

    s.refuse = true;
    a.add(line(5, 2, [51]));
    expect(a.quantityOf(5)).toBe(3);
    const memory = new Cart("tok", null);
    memory.add(line(2));
    expect(memory.lines()).toEqual([line(2)]);
  });

  it("takes the tab's storage for a web cart only when it already holds the key", () => {
    sessionStorage.clear();
    localStorage.clear();
    expect(cartStorage("k", true)).toBe(localStorage);
    sessionStorage.setItem("k", "[]");
    expect(cartStorage("k", true)).toBe(sessionStorage);
    expect(cartStorage("k", false)).toBe(localStorage);
  });
});

describe("cart edits", () => {
  const identity = "0123456789abcdef0123456789abcdef";
  const withId = (): Cart => {
    const c = new Cart("tok", new MemoryStorage());
    c.replace([{ ...line(1, 1, [11], "a"), cartId: identity }, { ...line(2), cartId: identity }]);
    return c;
  };

  it("setQuantity ignores bad or unchanged values and drops the identity unless told to keep it", () => {
    const c = withId();
    for (const q of [0, -1, 1.5, Number.NaN, 1]) c.setQuantity(0, q);
    c.setQuantity(7, 3);
    expect(c.lines()[0]).toEqual({ ...line(1, 1, [11], "a"), cartId: identity });
    c.setQuantity(1, 2, true);
    expect(c.lines()[1].cartId).toBe(identity);
    c.setQuantity(0, 3);
    expect(c.lines()[0]).toEqual(line(1, 3, [11], "a"));
  });

  it("setNote changes only a different note and drops the identity unless told to keep it", () => {
    const c = withId();
    c.setNote(0, "a");
    expect(c.lines()[0].cartId).toBe(identity);
    c.setNote(1, "gelo", true);
    expect(c.lines()[1]).toEqual({ ...line(2, 1, [], "gelo"), cartId: identity });
    c.setNote(0, "b");
    expect(c.lines()[0]).toEqual(line(1, 1, [11], "b"));
  });

  it("removeItems drops every line of the items and saves only on a change", () => {
    const s = new MemoryStorage();
    const c = new Cart("tok", s);
    c.replace([line(5, 1, [51]), line(2), line(5, 2, [51])]);
    const spy = vi.spyOn(s, "setItem");
    expect(c.removeItems([9])).toBe(0);
    expect(spy).not.toHaveBeenCalled();
    expect(c.removeItems([5])).toBe(2);
    expect(c.lines()).toEqual([line(2)]);
    expect(spy).toHaveBeenCalledTimes(1);
  });

  it("totals price and options times quantity; a missing item counts nothing", () => {
    const c = new Cart("tok", null);
    c.replace([line(1, 2, [11, 14]), line(2, 3), line(99, 4)]);
    expect(c.total(menu)).toBe(2 * (4000 + 1000 + 500) + 3 * 900);
  });
});

describe("validation", () => {
  it.each<[string, CartLine[], string[]]>([
    ["an empty cart", [], ["Adicione um item ao pedido."]],
    ["more units than allowed", [line(5, 6, [51]), line(5, 5, [51])], ["O pedido permite até 10 itens."]],
    ["a sold-out item, once", [line(3), line(3)], ["Bolo está esgotado."]],
    ["an unavailable or unknown item", [line(4), line(99)], ["Um item do pedido está indisponível."]],
    ["a quantity out of range", [line(5, 21, [51])], ["O pedido permite até 10 itens.", "Escolha de 1 a 20 unidades por item."]],
    ["an option the item lacks", [line(5, 1, [51, 14])], ["Revise as opções de Açaí."]],
    ["a missing single variation", [line(5)], ["Escolha uma variação de Açaí."]],
    ["a repeated option id counts once", [line(5, 1, [51, 51])], []],
    ["one of two variation groups chosen", [line(1, 1, [11])], ["Escolha uma opção de Massa em Pizza."]],
    ["two choices in one group", [line(1, 1, [11, 12, 13])], ["Escolha uma opção de Tamanho em Pizza."]],
    ["a complete pizza with an add-on", [line(1, 1, [12, 13, 14])], []],
    ["more units than the stock", [line(2), line(2)], ["Resta só 1 unidade de Suco."]],
  ])("%s", (_name, lines, want) => {
    // Repeated option ids collapse when they join the cart.
    const c = new Cart("tok", null);
    c.replace(lines);
    expect(c.validate(menu)).toEqual(want);
  });

  it("names the stock in the plural", () => {
    const c = new Cart("tok", null);
    c.replace([line(2, 4)]);
    expect(c.validate({ ...menu, items: [{ ...menu.items[1], stock: 3 }] })).toEqual(["Restam só 3 unidades de Suco."]);
  });
});

describe("order keys", () => {
  it("reuses the key for the same order text, renews it for a changed one and after a success", () => {
    const keys = new OrderKeys();
    const first = keys.keyFor(orderText([line(2)], ""));
    expect(first).toMatch(/^[0-9a-f]{32}$/);
    expect(keys.keyFor(orderText([line(2)], ""))).toBe(first);
    const changed = keys.keyFor(orderText([line(2, 2)], ""));
    expect(changed).not.toBe(first);
    expect(keys.keyFor(orderText([line(2, 2)], "sem gelo"))).not.toBe(changed);
    const again = keys.keyFor(orderText([line(2)], ""));
    keys.forget();
    expect(keys.keyFor(orderText([line(2)], ""))).not.toBe(again);
  });
});

describe("receipts", () => {
  afterEach(() => vi.unstubAllGlobals());
  const a = "a".repeat(32);
  const b = "b".repeat(32);

  it("drops the confirmed lines that were sent and ignores failures", async () => {
    const c = new Cart("tok", new MemoryStorage(), "corvanel-cart:web:casa");
    c.replace([{ ...line(2), cartId: a }, { ...line(5, 1, [51]), cartId: b }, line(1, 1, [12, 13])]);
    const fetch = vi.fn(async (_url: string, init: RequestInit) => {
      expect(JSON.parse(init.body as string)).toEqual({ ids: [a, b] });
      return new Response(JSON.stringify({ confirmed: [a, "c".repeat(32)] }), {
        status: 200,
        headers: { "Content-Type": "application/json" },
      });
    });
    vi.stubGlobal("fetch", fetch);
    expect(await checkReceipts(c, "/api/public/cardapio/casa/sacola")).toBe(1);
    expect(c.lines().map((l) => l.itemId)).toEqual([5, 1]);

    vi.stubGlobal("fetch", vi.fn(async () => new Response("{}", { status: 500 })));
    expect(await checkReceipts(c, "/api/public/cardapio/casa/sacola")).toBe(0);
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("offline"))));
    expect(await checkReceipts(c, "/api/public/cardapio/casa/sacola")).toBe(0);
    expect(c.lines()).toHaveLength(2);
  });
});
