import { describe, expect, it, vi } from "vitest";
import { initPrintButtons } from "./print";

describe("print buttons", () => {
  it("prints the page on a click on a data-print element, and on nothing else", () => {
    document.body.innerHTML = `
      <button type="button" data-print><span>Imprimir</span></button>
      <button type="button" id="other">Outro</button>`;
    const win = document.defaultView!;
    const print = vi.fn();
    win.print = print; // the test DOM has no print dialog
    initPrintButtons();
    document.querySelector<HTMLElement>("#other")!.click();
    expect(print).not.toHaveBeenCalled();
    document.querySelector<HTMLElement>("[data-print] span")!.click();
    expect(print).toHaveBeenCalledTimes(1);
  });
});
