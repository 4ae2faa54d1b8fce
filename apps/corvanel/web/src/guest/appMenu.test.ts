import { beforeEach, describe, expect, it } from "vitest";
import {
  adjustItems,
  ageText,
  categoryKind,
  fromPrice,
  listRecent,
  offsetClock,
  openingAt,
  openingState,
  orderAgain,
  orderAgainText,
  recordRecent,
  suggestions,
  wallClock,
  type AppItem,
  type OpeningHour,
} from "./appMenu";
import type { CartLine, CartOption } from "./cart";

const opt = (id: number, groupName: string, kind: string, priceDeltaCents: number): CartOption => ({
  id,
  groupName,
  name: `o${id}`,
  kind,
  priceDeltaCents,
});

describe("from-price", () => {
  it.each([
    ["two sizes and a crust", 3000, [opt(1, "Tamanho", "variation", 0), opt(2, "Tamanho", "variation", 500), opt(3, "Massa", "variation", -200), opt(4, "Massa", "variation", 300)], 2800, true],
    ["every choice costs the same", 3000, [opt(1, "Tamanho", "variation", 500), opt(2, "Tamanho", "variation", 500)], 3500, false],
    ["add-ons never count", 3000, [opt(1, "Extras", "addon", -900), opt(2, "Extras", "addon", 900)], 3000, false],
    ["a group name shared by a variation and an add-on stays two groups", 1000, [opt(1, "Queijo", "variation", 200), opt(2, "Queijo", "addon", -500), opt(3, "Queijo", "variation", 400)], 1200, true],
  ])("%s", (_, priceCents, options, cents, varies) => {
    expect(fromPrice({ priceCents, options })).toEqual({ cents, varies });
  });
});

// The opening cases the server's check is tested on, on the same clock.
describe("opening check", () => {
  const week = (f: (h: OpeningHour) => void = () => undefined): OpeningHour[] =>
    Array.from({ length: 7 }, (_, d) => {
      const h = { weekday: d, opens: "00:00", closes: "23:59", closed: false };
      f(h);
      return h;
    });
  const allDay = week();
  const night = week((h) => (h.closed = true));
  night[5] = { weekday: 5, opens: "18:00", closes: "02:00", closed: false };
  night[6] = { weekday: 6, opens: "18:00", closes: "23:00", closed: false };
  const lunch = week((h) => (h.closed = true));
  lunch[5] = { weekday: 5, opens: "11:00", closes: "15:00", closed: false };
  lunch[1] = { weekday: 1, opens: "09:30", closes: "15:00", closed: false };
  const minute = week();
  minute[5] = { weekday: 5, opens: "12:00", closes: "12:00", closed: false };
  const closed = week((h) => (h.closed = true));
  const badRows = week();
  badRows[5] = { weekday: 5, opens: "9:00", closes: "23:00", closed: false };

  // São Paulo is three hours behind UTC; 11 December 2026 is a Friday.
  const fri = (h: number, m: number) => new Date(Date.UTC(2026, 11, 11, h + 3, m));
  const sat = (h: number, m: number) => new Date(Date.UTC(2026, 11, 12, h + 3, m));

  it.each([
    ["all day at 23:59", allDay, fri(23, 59), true, "Aberto"],
    ["all day at 00:00", allDay, sat(0, 0), true, "Aberto"],
    ["night before midnight", night, fri(23, 30), true, "Aberto"],
    ["night after midnight", night, sat(1, 59), true, "Aberto"],
    ["night at closing minute", night, sat(2, 0), true, "Aberto"],
    ["night after closing", night, sat(2, 1), false, "Abre às 18:00"],
    ["night before opening", night, fri(17, 59), false, "Abre às 18:00"],
    ["single minute", minute, fri(12, 0), true, "Aberto"],
    ["single minute passed", minute, fri(12, 1), false, "Abre às 00:00"],
    ["before lunch", lunch, fri(10, 0), false, "Abre às 11:00"],
    ["after lunch: next open day, no weekday", lunch, fri(16, 0), false, "Abre às 09:30"],
    ["every day closed", closed, fri(12, 0), false, "Fechado"],
    ["unreadable row", badRows, fri(10, 0), false, "Abre às 00:00"],
  ])("%s", (_, hours, at, open, label) => {
    const clock = wallClock(at, "America/Sao_Paulo");
    expect(openingState(hours, clock.weekday, clock.minutes)).toEqual({ open, label });
  });

  it("words the chip and leaves it alone without hours or with a zone the browser lacks", () => {
    const zone = "America/Sao_Paulo";
    expect(openingAt({ hours: night, timezone: zone }, sat(1, 59).getTime())).toEqual({ open: true, text: "Aberto agora" });
    expect(openingAt({ hours: night, timezone: zone }, sat(2, 1).getTime())).toEqual({
      open: false,
      text: "Fechado agora · Abre às 18:00",
    });
    expect(openingAt({ hours: closed, timezone: zone }, fri(12, 0).getTime())).toEqual({ open: false, text: "Fechado agora" });
    expect(openingAt({ hours: [], timezone: zone }, fri(12, 0).getTime())).toBeNull();
    expect(openingAt({ hours: night, timezone: "Lua/Base" }, fri(12, 0).getTime())).toBeNull();
  });

  it("reads the clock from the server's offset while it holds, then from the zone", () => {
    const until = sat(2, 0).toISOString();
    // An offset of UTC-2 reads Saturday 01:59 in São Paulo as 02:59, past closing.
    const opening = { hours: night, timezone: "America/Sao_Paulo", utcOffset: -2 * 3600, offsetUntil: until };
    expect(openingAt(opening, sat(1, 59).getTime())).toEqual({ open: false, text: "Fechado agora · Abre às 18:00" });
    expect(offsetClock(opening, sat(1, 59).getTime())).toEqual({ weekday: 6, minutes: 2 * 60 + 59 });
    // From offsetUntil on, or without a readable one, the zone's own data.
    expect(openingAt(opening, sat(2, 0).getTime())).toEqual({ open: true, text: "Aberto agora" });
    expect(openingAt({ ...opening, offsetUntil: "amanhã" }, sat(1, 59).getTime())).toEqual({ open: true, text: "Aberto agora" });
    expect(openingAt({ ...opening, utcOffset: undefined }, sat(1, 59).getTime())).toEqual({ open: true, text: "Aberto agora" });
  });
});

const dish = (id: number, categoryId: number, extra: Partial<AppItem> = {}): AppItem => ({
  id,
  name: `Prato ${id}`,
  priceCents: 1000,
  available: true,
  options: [],
  categoryId,
  ...extra,
});
const line = (itemId: number, quantity = 1, optionIds: number[] = []): CartLine => ({ itemId, quantity, optionIds, note: "" });

describe("suggestions", () => {
  const categories = [
    { id: 1, name: "Pratos principais" },
    { id: 2, name: "Bebidas" },
    { id: 3, name: "Sobremesas" },
    { id: 4, name: "Café da manhã" },
    { id: 5, name: "Cafés & chás" },
  ];
  const items: AppItem[] = [
    dish(10, 1, { pairs: [31, 20, 99] }),
    dish(11, 1, { featured: true }),
    dish(12, 1, { featured: true, contains: "gluten leite" }),
    dish(20, 2),
    dish(21, 2, { featured: true }),
    dish(22, 2, { soldOut: true, available: false }),
    dish(23, 2, { stock: 0 }),
    dish(30, 3),
    dish(31, 3),
    dish(32, 3, { featured: true }),
    dish(40, 4, { featured: true }),
    dish(50, 5),
  ];

  it("sorts categories into drinks and desserts by whole folded words", () => {
    expect(["Bebidas", "CERVEJAS artesanais", "Cafés & chás", "Café da manhã", "Barbecue", "Doces", "Pratos"].map(categoryKind)).toEqual(
      ["drink", "drink", "drink", "", "", "dessert", ""],
    );
  });

  it("offers the pairings first, then a drink and a dessert interleaved with the featured dishes", () => {
    const got = suggestions([line(10)], items, categories, new Set()).map((i) => i.id);
    // Pairings 31 and 20; two places left: one from the interleaved lists
    // (the featured drink 21), then the featured dishes (11).
    expect(got).toEqual([31, 20, 21, 11]);
  });

  it("offers no drink from the categories when the bag holds one, and never an avoided allergen", () => {
    const got = suggestions([line(11), line(20)], items, categories, new Set(["gluten"])).map((i) => i.id);
    // Desserts only from the categories; the featured drink 21 comes in as a
    // featured dish, the plain drink 50 not at all.
    expect(got).toEqual([32, 30, 21, 40]);
    expect(got).not.toContain(12);
  });

  it("interleaves drinks and desserts rank by rank and stops at four", () => {
    const plain = items.map((i) => ({ ...i, featured: false, pairs: undefined }));
    expect(suggestions([line(10)], plain, categories, new Set()).map((i) => i.id)).toEqual([20, 30, 21, 31]);
    expect(suggestions([], plain, categories, new Set())).toEqual([]);
  });
});

describe("recent orders", () => {
  const key = "corvanel-cart:abc:pedidos";
  const now = Date.UTC(2026, 11, 15, 20, 0);
  const hour = 3600_000;
  beforeEach(() => localStorage.clear());

  it("drops old, future and broken entries and deletes a key left with none", () => {
    const lines = [{ itemId: 1, quantity: 2, optionIds: [3, 3] }];
    localStorage.setItem(
      key,
      JSON.stringify([
        { at: now - 7 * hour, lines },
        { at: now + 2 * 60_000, lines },
        { at: now - hour, lines: [] },
        { at: now - hour, lines: [{ itemId: 1, quantity: 0, optionIds: [] }] },
      ]),
    );
    expect(listRecent(localStorage, key, now)).toEqual([]);
    expect(localStorage.getItem(key)).toBeNull();

    localStorage.setItem(key, "{\"not\":\"a list\"}");
    expect(listRecent(localStorage, key, now)).toEqual([]);
    expect(localStorage.getItem(key)).toBeNull();

    localStorage.setItem(key, JSON.stringify([{ at: now - hour, lines }]));
    expect(listRecent(localStorage, key, now)).toEqual([{ at: now - hour, lines: [{ itemId: 1, quantity: 2, optionIds: [3] }] }]);
  });

  it("records the newest first, keeps three and never the notes", () => {
    for (let i = 0; i < 4; i++) recordRecent(localStorage, key, [{ ...line(i + 1), note: "sem cebola" }], now - (4 - i) * 60_000);
    const list = listRecent(localStorage, key, now);
    expect(list.map((o) => o.lines[0].itemId)).toEqual([4, 3, 2]);
    expect(localStorage.getItem(key)).not.toContain("cebola");
  });

  it.each([
    [0, "agora há pouco"],
    [29_000, "agora há pouco"],
    [5 * 60_000, "há 5 min"],
    [59 * 60_000 + 40_000, "há 1 hora"],
    [2 * hour + 30 * 60_000, "há 2 horas"],
    [-30_000, "agora há pouco"],
  ])("an order sent %i ms ago reads %s", (ago, text) => {
    expect(ageText(now - ago, now)).toBe(text);
  });
});

describe("order again", () => {
  const size = [opt(7, "Tamanho", "variation", 0), opt(8, "Tamanho", "variation", 500)];
  const menu = {
    maxItems: 10,
    maxQuantity: 20,
    items: [
      dish(1, 1, { options: size }),
      dish(2, 1, { soldOut: true, available: false }),
      dish(3, 1, { stock: 3 }),
      dish(4, 1),
    ],
  };

  it("takes what can be ordered now and counts what was left out", () => {
    const order = {
      at: 0,
      lines: [
        { itemId: 1, quantity: 2, optionIds: [8] },
        { itemId: 2, quantity: 1, optionIds: [] }, // sold out meanwhile
        { itemId: 1, quantity: 1, optionIds: [] }, // its size is missing
        { itemId: 1, quantity: 1, optionIds: [99] }, // an option that is gone
        { itemId: 9, quantity: 1, optionIds: [] }, // a dish that is gone
        { itemId: 3, quantity: 5, optionIds: [] }, // capped by the stock left
      ],
    };
    const got = orderAgain(order, [line(3, 1)], menu);
    expect(got.lines).toEqual([line(1, 2, [8]), line(3, 2)]);
    expect(got.skipped).toBe(4);
    expect(orderAgainText(4, 1)).toBe(
      "4 itens do pedido anterior foram para a sacola. Um item não pode ser pedido agora e ficou de fora. Confira antes de enviar.",
    );
    expect(orderAgainText(1, 0)).toBe("1 item do pedido anterior foi para a sacola. Confira antes de enviar.");
    expect(orderAgainText(0, 2)).toBe("Os itens desse pedido não podem ser pedidos agora.");
  });

  it("stops at the bag's item limit", () => {
    const got = orderAgain({ at: 0, lines: [{ itemId: 4, quantity: 6, optionIds: [] }, { itemId: 4, quantity: 1, optionIds: [] }] }, [line(4, 4)], menu);
    expect(got).toEqual({ lines: [line(4, 6)], skipped: 1 });
  });
});

describe("items as the page knows them", () => {
  it("lowers stock by the units sent and marks used-up or reported dishes sold out", () => {
    const items = [dish(1, 1, { stock: 3 }), dish(2, 1, { stock: 5 }), dish(3, 1)];
    const got = adjustItems(items, new Set([3]), new Map([[1, 3], [2, 1]]));
    expect(got[0]).toMatchObject({ available: false, soldOut: true });
    expect(got[0].stock).toBeUndefined();
    expect(got[1]).toMatchObject({ available: true, stock: 4 });
    expect(got[2]).toMatchObject({ available: false, soldOut: true });
  });
});
