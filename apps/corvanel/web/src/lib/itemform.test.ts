import { describe, expect, it, vi } from "vitest";
import { addOptionRow, charCount, initItemForms, maxPhotoBytes, shrunkSize } from "./itemform";

function page(html: string): Document {
  document.body.innerHTML = html;
  initItemForms(document);
  return document;
}

describe("item form", () => {
  it("fits a photo within 1200 px on its longer side and leaves smaller ones alone", () => {
    expect(shrunkSize(3000, 2000)).toEqual({ width: 1200, height: 800 });
    expect(shrunkSize(900, 2400)).toEqual({ width: 450, height: 1200 });
    expect(shrunkSize(1200, 1200)).toBeNull();
    expect(shrunkSize(20000, 1)).toEqual({ width: 1200, height: 1 });
  });

  it("counts the description in characters while typing", () => {
    expect(charCount("açaí 🍓")).toBe(6);
    const doc = page(`<form data-item-form><textarea data-char-counter="n">ab</textarea><span id="n"></span></form>`);
    const area = doc.querySelector("textarea")!;
    expect(doc.getElementById("n")!.textContent).toBe("2");
    area.value = "pão de queijo";
    area.dispatchEvent(new Event("input"));
    expect(doc.getElementById("n")!.textContent).toBe("13");
  });

  it("counts the text areas of any form that asks for counters", () => {
    const doc = page(`<form data-char-counters><textarea data-char-counter="a">ção</textarea><span id="a"></span>
      <textarea data-char-counter="b"></textarea><span id="b"></span></form>`);
    const [first, second] = Array.from(doc.querySelectorAll("textarea"));
    expect(doc.getElementById("a")!.textContent).toBe("3");
    second.value = "🍓 e 🍓";
    second.dispatchEvent(new Event("input"));
    expect(doc.getElementById("b")!.textContent).toBe("5");
    expect(first.value).toBe("ção");
  });

  it("names a photo it refuses and hands its name to the save; another choice clears both", async () => {
    const doc = page(`<form data-item-form>
      <input type="file" name="image" data-shrink-image>
      <input type="hidden" name="image_refused" value="" data-image-refused>
      <small role="alert" data-image-error hidden></small>
      <button type="submit">Salvar</button></form>`);
    const input = doc.querySelector<HTMLInputElement>("input[type=file]")!;
    const refused = doc.querySelector<HTMLInputElement>("[data-image-refused]")!;
    const error = doc.querySelector<HTMLElement>("[data-image-error]")!;
    const choose = async (file: File | null) => {
      Object.defineProperty(input, "files", { configurable: true, value: file ? [file] : [] });
      input.dispatchEvent(new Event("change"));
      await vi.waitFor(() => expect(doc.querySelector<HTMLButtonElement>("button")!.disabled).toBe(false));
      await new Promise((r) => setTimeout(r, 0));
    };

    await choose(new File([new Uint8Array(1_700_000)], "costela no bafo.png", { type: "image/png" }));
    expect(error.hidden).toBe(false);
    expect(error.textContent).toBe("A foto «costela no bafo.png» não foi enviada: Imagem muito grande (máximo 1 MB).");
    expect(refused.value).toBe("costela no bafo.png");

    await choose(new File([new Uint8Array(maxPhotoBytes)], "ok.png", { type: "image/png" }));
    expect(error.hidden).toBe(true);
    expect(refused.value).toBe("");
  });

  it("adds option rows with the kind's default group and the price 0,00", () => {
    const doc = page(`<form data-item-form>
      <fieldset data-option-rows data-kind="variation" data-default-group="Tamanho">
        <div data-option-row><input name="variation_group" value="Sabor"><input name="variation_name" value="Uva"><input name="variation_price" value="2,00"></div>
        <button type="button" data-add-option>+</button>
      </fieldset></form>`);
    doc.querySelector<HTMLButtonElement>("[data-add-option]")!.click();
    const rows = doc.querySelectorAll("[data-option-row]");
    expect(rows).toHaveLength(2);
    const value = (name: string) => rows[1].querySelector<HTMLInputElement>(`[name=${name}]`)!.value;
    expect([value("variation_group"), value("variation_name"), value("variation_price")]).toEqual(["Tamanho", "", "0,00"]);
    expect(rows[0].querySelector<HTMLInputElement>("[name=variation_name]")!.value).toBe("Uva");
    expect(addOptionRow(document.createElement("div"))).toBeNull();
  });
});
