import { describe, expect, it, vi } from "vitest";
import { copiedText, initCopyButtons, selectedText } from "./copy";

const code = "00020126360014br.gov.bcb.pix0114112223330001815204000053039865802BR5904CASA6006RECIFE62070503***6304ABCD";

// A page of its own with the settings page's markup and the given clipboard
// (none: the browser offers no Clipboard API).
function page(clipboard?: { writeText: (t: string) => Promise<void> }) {
  const doc = document.implementation.createHTMLDocument("conta");
  doc.body.innerHTML = `
    <section>
      <label for="pix-copia-cola">Pix copia e cola</label><input id="pix-copia-cola" type="text" readonly value="${code}">
      <button type="button" data-copy="#pix-copia-cola"><span>Copiar código</span></button>
      <span data-copy-status role="status"></span>
    </section>`;
  Object.defineProperty(doc, "defaultView", { value: { navigator: clipboard ? { clipboard } : {} } });
  initCopyButtons(doc);
  const field = doc.getElementById("pix-copia-cola") as HTMLInputElement;
  const status = doc.querySelector("[data-copy-status]")!;
  const click = async () => {
    doc.querySelector<HTMLElement>("[data-copy] span")!.click();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { field, status, click };
}

const selectedAll = (f: HTMLInputElement) => f.selectionStart === 0 && f.selectionEnd === code.length;

describe("copy buttons", () => {
  it("copies the field's code with the Clipboard API", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    const p = page({ writeText });
    await p.click();
    expect(writeText).toHaveBeenCalledWith(code);
    expect(p.status.textContent).toBe(copiedText);
    expect(selectedAll(p.field)).toBe(false);
  });

  it.each([
    ["without a Clipboard API", undefined],
    ["when the clipboard refuses", { writeText: () => Promise.reject(new Error("NotAllowedError")) }],
  ])("selects the code for the person to copy %s", async (_, clipboard) => {
    const p = page(clipboard);
    await p.click();
    expect(selectedAll(p.field)).toBe(true);
    expect(p.status.textContent).toBe(selectedText);
  });

  it("ignores clicks elsewhere and buttons that name no field", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    const p = page({ writeText });
    p.field.click();
    p.status.parentElement!.querySelector("[data-copy]")!.setAttribute("data-copy", "#nada");
    await p.click();
    expect(writeText).not.toHaveBeenCalled();
    expect(p.status.textContent).toBe("");
  });
});
