import { afterEach, describe, expect, it, vi } from "vitest";
import { initPrintButtons, waitLimitMs } from "./print";

// A page of its own with print buttons wired and a fake print dialog. The
// test DOM loads no image: `pending` names the images still loading.
function sheet(html: string, pending: string[]) {
  const doc = document.implementation.createHTMLDocument("folha");
  doc.body.innerHTML = html;
  doc.querySelectorAll("img").forEach((img) => {
    Object.defineProperty(img, "complete", { value: !pending.includes(img.id) });
  });
  const print = vi.fn();
  Object.defineProperty(doc, "defaultView", { value: { print } });
  initPrintButtons(doc);
  const click = () => doc.querySelector<HTMLElement>("[data-print]")!.click();
  const img = (id: string) => doc.getElementById(id)!;
  return { print, click, img };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("print buttons", () => {
  afterEach(() => vi.useRealTimers());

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

  it("waits until every QR image has loaded or failed, and opens one dialog for repeated clicks", async () => {
    const s = sheet(
      `<button type="button" data-print data-print-wait="img.print-qr">Imprimir</button>
       <img id="a" class="print-qr"><img id="b" class="print-qr"><img id="c" class="print-qr"><img id="logo">`,
      ["b", "c", "logo"], // the logo is no QR: never waited for
    );
    s.click();
    s.click();
    await tick();
    expect(s.print).not.toHaveBeenCalled();
    s.img("b").dispatchEvent(new Event("load"));
    await tick();
    expect(s.print).not.toHaveBeenCalled();
    s.img("c").dispatchEvent(new Event("error"));
    await tick();
    expect(s.print).toHaveBeenCalledTimes(1);
  });

  it("prints anyway once the wait limit passes", async () => {
    vi.useFakeTimers();
    const s = sheet(`<button type="button" data-print data-print-wait="img.print-qr">Imprimir</button>
      <img id="q" class="print-qr">`, ["q"]);
    s.click();
    await vi.advanceTimersByTimeAsync(waitLimitMs - 1);
    expect(s.print).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(s.print).toHaveBeenCalledTimes(1);
  });
});
