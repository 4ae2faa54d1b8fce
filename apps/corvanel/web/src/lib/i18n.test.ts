import { describe, expect, it } from "vitest";
import { format, money, t, withLang } from "./i18n";

describe("format", () => {
  it.each([
    ["singular", "1 pessoa|{n} pessoas", { n: 1 }, "1 pessoa"],
    ["plural", "1 pessoa|{n} pessoas", { n: 3 }, "3 pessoas"],
    ["zero is plural", "1 pessoa|{n} pessoas", { n: 0 }, "0 pessoas"],
    ["a text count sets no plural", "1 pessoa|{n} pessoas", { n: "3" }, "1 pessoa"],
    ["a fractional count sets no plural", "1 pessoa|{n} pessoas", { n: 2.5 }, "1 pessoa"],
    ["no count gives the singular", "um|vários", {}, "um"],
    ["two bars keep the whole text", "a|b|c", { n: 2 }, "a|b|c"],
    ["missing argument stays", "Olá {name}, {x}", { name: "Ana" }, "Olá Ana, {x}"],
    ["unclosed brace stays", "Total {total", { total: 1 }, "Total {total"],
    ["values are not scanned again", "{a}{b}", { a: "{b}", b: "B" }, "{b}B"],
  ])("%s", (_name, text, args, want) => {
    expect(format(text, args)).toBe(want);
  });
});

describe("money", () => {
  it.each([
    [0, "pt-BR", "R$ 0,00"],
    [100000, "pt-BR", "R$ 1.000,00"],
    [-123456, "pt-BR", "R$ -1.234,56"],
    [-5, "es", "R$ -0,05"],
    [-123456, "en", "-R$1,234.56"],
    [123456789, "en", "R$1,234,567.89"],
  ])("%d in %s", (cents, lang, want) => {
    expect(money(cents, lang)).toBe(want);
  });
});

function guestPage(json: string | null): Document {
  const doc = document.implementation.createHTMLDocument("t");
  if (json !== null) doc.head.innerHTML = `<script type="application/json" id="corvanel-i18n">${json}</script>`;
  return doc;
}

describe("messages and links", () => {
  it("takes the page's message, else the Portuguese text", () => {
    const en = guestPage('{"lang":"en","offered":["pt-BR","en"],"messages":{"bill.people":"1 person|{n} people"}}');
    expect(t("bill.people", "1 pessoa|{n} pessoas", { n: 2 }, en)).toBe("2 people");
    expect(t("js.bill.people", "1 pessoa|{n} pessoas", { n: 2 }, en)).toBe("2 people");
    expect(t("bill.other", "Conta", {}, en)).toBe("Conta");
    expect(t("bill.people", "1 pessoa|{n} pessoas", { n: 2 }, guestPage(null))).toBe("2 pessoas");
  });

  it("follows the language element when its text changes", () => {
    const page = guestPage('{"lang":"en","messages":{"bill.title":"Bill"}}');
    expect(t("bill.title", "Conta", {}, page)).toBe("Bill");
    page.getElementById("corvanel-i18n")!.textContent = '{"lang":"es","messages":{"bill.title":"Cuenta"}}';
    expect(t("bill.title", "Conta", {}, page)).toBe("Cuenta");
    page.getElementById("corvanel-i18n")!.textContent = "{broken";
    expect(t("bill.title", "Conta", {}, page)).toBe("Conta");
  });

  it("adds the page language to guest links only on multilingual pages", () => {
    const es = guestPage('{"lang":"es","offered":["pt-BR","es"]}');
    expect(withLang("/m/abc/cardapio?x=1", es)).toBe("/m/abc/cardapio?x=1&lang=es");
    expect(withLang("/m/abc?lang=en", es)).toBe("/m/abc?lang=es");
    expect(withLang("/m/abc", guestPage('{"lang":"en"}'))).toBe("/m/abc");
    expect(withLang("/m/abc", guestPage(null))).toBe("/m/abc");
  });
});
