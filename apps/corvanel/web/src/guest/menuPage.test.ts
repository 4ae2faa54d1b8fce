import { describe, expect, it } from "vitest";
import { fold, matchDish, statusText } from "./menuPage";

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
