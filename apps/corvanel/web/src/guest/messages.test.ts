// The texts of the guest menu's browser code: every message key it uses
// exists in the English and Spanish locale files with the same placeholders
// and the same singular|plural shape as the Portuguese text built into the
// code, and the Portuguese locale file holds exactly that text.
import { describe, expect, it } from "vitest";

const sources = import.meta.glob<string>(["./cart.ts", "./menuPage.ts", "./MenuOrder.vue", "./orderSend.ts", "./appMenu.ts", "./MenuApp.vue"], {
  query: "?raw",
  import: "default",
  eager: true,
});
const localeFiles = import.meta.glob<string>("../../../../../locales/*.json", {
  query: "?raw",
  import: "default",
  eager: true,
});

function locale(lang: string): Record<string, string> {
  const entry = Object.entries(localeFiles).find(([path]) => path.endsWith(`/${lang}.json`));
  if (!entry) throw new Error(`locale ${lang} missing`);
  return JSON.parse(entry[1]) as Record<string, string>;
}

// Every t("key", "fallback" …) call of the sources, the fallback with its
// escapes undone.
function uses(): Map<string, string> {
  const out = new Map<string, string>();
  const call = /\bt\(\s*"([a-z0-9_.]+)"\s*,\s*"((?:[^"\\]|\\.)*)"/g;
  const quoted = /\bt\(\s*'([a-z0-9_.]+)'\s*,\s*'([^'\\]*)'/g; // inside the template's attributes
  for (const text of Object.values(sources)) {
    for (const m of text.matchAll(call)) out.set(m[1], JSON.parse(`"${m[2]}"`) as string);
    for (const m of text.matchAll(quoted)) out.set(m[1], m[2]);
    // The [key, fallback] pairs of the refusal tables (values of an object).
    for (const m of text.matchAll(/:\s*\[\s*"([a-z0-9_.]+)"\s*,\s*"((?:[^"\\]|\\.)*)"\s*,?\s*\]/g)) {
      out.set(m[1], JSON.parse(`"${m[2]}"`) as string);
    }
  }
  return out;
}

const shape = (text: string) => ({
  placeholders: Array.from(new Set(text.match(/\{[^}]*\}/g) ?? [])).sort(),
  forms: text.split("|").length,
});

describe("guest menu messages", () => {
  const used = uses();

  it("finds the keys of the cart, the island and the page script", () => {
    for (const key of ["cart.stock", "order.added", "order.error.out_of_stock", "menu.status_found", "call.sending", "order.bar", "bag.added", "bag.again_done", "bag.qty_label", "opening.closed_now_opens"]) {
      expect(used.has(key), key).toBe(true);
    }
  });

  it.each(["en", "es"])("%s holds every key with the Portuguese placeholders and forms", (lang) => {
    const dict = locale(lang);
    for (const [key, fallback] of used) {
      const text = dict[`js.${key}`];
      expect(text, `js.${key}`).toBeTypeOf("string");
      expect(shape(text), `js.${key}`).toEqual(shape(fallback));
    }
  });

  it("the Portuguese locale holds the built-in texts", () => {
    const dict = locale("pt-BR");
    for (const [key, fallback] of used) expect(dict[`js.${key}`], `js.${key}`).toBe(fallback);
  });
});
