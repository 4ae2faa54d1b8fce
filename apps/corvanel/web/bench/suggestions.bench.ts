// The app menu's suggestion rule for a bag of 10 lines over a menu of 300
// dishes (30 categories, drinks and desserts among them, pairings and
// featured dishes): it runs on every change of the open bag. Run with
//   npx vitest bench --run bench/suggestions.bench.ts
// from apps/corvanel/web (bench/menu_page.sh runs it too).
import { bench, describe } from "vitest";
import { suggestions, type AppCategory, type AppItem } from "../src/guest/appMenu";
import type { CartLine } from "../src/guest/cart";

const names = ["Pratos", "Massas", "Bebidas", "Sobremesas", "Cafés", "Sucos", "Cervejas", "Doces", "Entradas", "Grelhados"];
const categories: AppCategory[] = Array.from({ length: 30 }, (_, i) => ({ id: i + 1, name: `${names[i % names.length]} ${i + 1}` }));
const items: AppItem[] = Array.from({ length: 300 }, (_, i) => ({
  id: i + 1,
  name: `Prato ${i + 1}`,
  priceCents: 1000 + i,
  available: i % 17 !== 0,
  options: [],
  categoryId: (i % 30) + 1,
  featured: i % 11 === 0,
  contains: i % 7 === 0 ? "milk gluten" : undefined,
  pairs: i % 3 === 0 ? [((i + 5) % 300) + 1, ((i + 40) % 300) + 1] : undefined,
}));
const bag: CartLine[] = Array.from({ length: 10 }, (_, i) => ({ itemId: i * 29 + 1, quantity: 1, optionIds: [], note: "" }));
const avoid = new Set(["milk"]);

describe("suggestions", () => {
  bench("10 lines over 300 dishes", () => {
    suggestions(bag, items, categories, avoid);
  });
});
