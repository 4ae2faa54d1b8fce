import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { parsed, parsing } from "../lib/fakeParsing";
import { fold, initMenuPage, matchDish, statusText } from "./menuPage";

describe("menu filters", () => {
  it.each([
    ["acai", "Açaí com granola", true],
    ["CAFÉ", "cafe expresso", true],
    ["pao de queijo", "Pão de Queijo", true],
    ["maca", "Maçã verde", true],
    ["acai", "Cajá", false],
  ])("%s in %s", (query, name, found) => {
    expect(fold(name).includes(fold(query))).toBe(found);
  });

  const dish = { text: fold("Pão de mel"), tags: ["3"], contains: ["wheat"], may: ["milk"] };
  it.each([
    { name: "no filter", query: "", tag: "", avoid: [], shown: true, warned: false },
    { name: "another tag", query: "", tag: "4", avoid: [], shown: false, warned: false },
    { name: "its tag", query: "", tag: "3", avoid: [], shown: true, warned: false },
    { name: "an allergen it contains", query: "", tag: "", avoid: ["wheat"], shown: false, warned: false },
    { name: "an allergen it may contain", query: "mel", tag: "", avoid: ["milk"], shown: true, warned: true },
    { name: "a query it lacks", query: "queijo", tag: "", avoid: ["milk"], shown: false, warned: false },
  ])("$name", ({ query, tag, avoid, shown, warned }) => {
    expect(matchDish(dish, query, tag, new Set<string>(avoid))).toEqual({ shown, warned });
  });

  it.each([
    [0, 0, "Nenhum prato encontrado. Tente outra palavra ou outro filtro."],
    [1, 0, "1 prato encontrado."],
    [3, 0, "3 pratos encontrados."],
    [3, 1, "3 pratos encontrados; 1 pode conter o que você escolheu evitar."],
    [3, 2, "3 pratos encontrados; 2 podem conter o que você escolheu evitar."],
  ])("status of %d found, %d warned", (found, warned, want) => {
    expect(statusText(found, warned)).toBe(want);
  });
});

describe("a menu page's filters on the server's markup", () => {
  // Two categories of the server's markup (the second with a dish that holds
  // milk), and an empty third one that only a filter pass hides.
  const page = (search = "") => `
    <div class="public-menu menu-classic">
      <input type="search" data-menu-search value="${search}">
      <nav data-menu-index><a href="#c1">Pratos</a><a href="#c2">Doces</a><a href="#c3">Vazia</a></nav>
      <button type="button" data-menu-tag="" aria-pressed="true">Todos</button>
      <button type="button" data-menu-tag="7" aria-pressed="false">Vegano</button>
      <button type="button" data-menu-free-code="milk" aria-pressed="false">Sem leite</button>
      <span data-menu-filter-count hidden></span>
      <p data-menu-status></p>
      <p data-menu-empty hidden>Nada</p>
      <section id="c1" data-menu-category="1"><ul>
        <li data-menu-item="Pão de Queijo" data-item-id="1" data-tag-ids="" data-allergens="milk" data-allergens-may=""></li>
        <li data-menu-item="Salada" data-item-id="2" data-tag-ids="7" data-allergens="" data-allergens-may="milk"></li>
      </ul></section>
      <section id="c2" data-menu-category="2"><ul>
        <li data-menu-item="Açaí" data-item-id="3" data-tag-ids="7" data-allergens="" data-allergens-may=""></li>
      </ul></section>
      <section id="c3" data-menu-category="3"><ul></ul></section>
    </div>`;

  let idle: Array<() => void> = [];
  beforeEach(() => {
    idle = [];
    vi.stubGlobal("requestIdleCallback", (cb: () => void) => idle.push(cb));
  });
  afterEach(() => vi.unstubAllGlobals());

  const shown = (sel: string) =>
    Array.from(document.querySelectorAll<HTMLElement>(sel))
      .filter((e) => !e.closest("[hidden]"))
      .map((e) => e.dataset.itemId || e.id || e.getAttribute("href"));
  const state = () => ({
    dishes: shown("[data-menu-item]"),
    categories: shown("[data-menu-category]"),
    links: shown("[data-menu-index] a"),
    warned: Array.from(document.querySelectorAll<HTMLElement>(".menu-may-warning")).map((e) => e.dataset.itemId),
    empty: !document.querySelector<HTMLElement>("[data-menu-empty]")!.hidden,
    count: document.querySelector("[data-menu-filter-count]")!.textContent,
  });
  const start = (search = "") => {
    document.body.innerHTML = page(search);
    initMenuPage(document.querySelector<HTMLElement>(".public-menu")!);
  };
  const type = (q: string) => {
    const input = document.querySelector<HTMLInputElement>("[data-menu-search]")!;
    input.value = q;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const click = (sel: string) => document.querySelector<HTMLElement>(sel)!.click();

  it.each([
    {
      name: "a word of one dish, without accents",
      act: () => type("acai"),
      want: { dishes: ["3"], categories: ["c2"], links: ["#c2"], warned: [], empty: false, count: "" },
    },
    {
      name: "a word of no dish",
      act: () => type("feijoada"),
      want: { dishes: [], categories: [], links: [], warned: [], empty: true, count: "" },
    },
    {
      name: "a tag",
      act: () => click('[data-menu-tag="7"]'),
      want: { dishes: ["2", "3"], categories: ["c1", "c2"], links: ["#c1", "#c2"], warned: [], empty: false, count: "1 ativo" },
    },
    {
      name: "an allergen to avoid",
      act: () => click('[data-menu-free-code="milk"]'),
      want: { dishes: ["2", "3"], categories: ["c1", "c2"], links: ["#c1", "#c2"], warned: ["2"], empty: false, count: "1 ativo" },
    },
    {
      name: "a word of one category, then of a dish in a category it hid",
      act: () => {
        type("pao");
        type("acai");
        type("salada");
      },
      want: { dishes: ["2"], categories: ["c1"], links: ["#c1"], warned: [], empty: false, count: "" },
    },
    {
      name: "a word, then nothing typed",
      act: () => {
        type("salada");
        type("");
      },
      want: { dishes: ["1", "2", "3"], categories: ["c1", "c2"], links: ["#c1", "#c2"], warned: [], empty: false, count: "" },
    },
  ])("$name", ({ act, want }) => {
    start();
    act();
    expect(state()).toEqual(want);
  });

  it("leaves the server's markup for idle time when nothing is typed, and applies a restored search at once", () => {
    start();
    const untouched = { dishes: ["1", "2", "3"], categories: ["c1", "c2", "c3"], links: ["#c1", "#c2", "#c3"] };
    expect(state()).toMatchObject(untouched);
    for (const cb of idle) cb();
    expect(state()).toMatchObject({ ...untouched, categories: ["c1", "c2"], links: ["#c1", "#c2"] });

    start("queijo");
    expect(state()).toMatchObject({ dishes: ["1"], categories: ["c1"], links: ["#c1"] });
  });

  it("starts on a long menu still being parsed once its controls are, and filters the dishes parsed later", () => {
    vi.useFakeTimers();
    const whole = new DOMParser().parseFromString(page(), "text/html").querySelector(".public-menu")!;
    const [, c2, c3] = Array.from(whole.querySelectorAll("section"));
    c2!.remove();
    c3!.remove();
    const status = () => document.querySelector("[data-menu-status]")!.textContent;
    // Only the search field is parsed: the page is set up later.
    document.body.innerHTML = `<div class="public-menu menu-classic"><input type="search" data-menu-search></div>`;
    parsing();
    const root = document.querySelector<HTMLElement>(".public-menu")!;
    initMenuPage(root);
    expect(root.dataset.menuReady).toBeUndefined();

    // The controls and the first category are parsed: the guest filters.
    document.body.replaceChildren(whole);
    initMenuPage(whole as HTMLElement);
    expect((whole as HTMLElement).dataset.menuReady).toBe("");
    click('[data-menu-free-code="milk"]');
    vi.advanceTimersByTime(1000);
    expect(state()).toMatchObject({ dishes: ["2"], warned: ["2"] });
    expect(status()).toBe("1 prato encontrado; 1 pode conter o que você escolheu evitar.");

    // The rest arrives: the filter holds for it, and the status counts it.
    whole.append(c2!, c3!);
    parsed();
    vi.advanceTimersByTime(1000);
    expect(state()).toMatchObject({ dishes: ["2", "3"], categories: ["c1", "c2"], links: ["#c1", "#c2"], warned: ["2"] });
    expect(status()).toBe("2 pratos encontrados; 1 pode conter o que você escolheu evitar.");
    vi.useRealTimers();
  });
});
