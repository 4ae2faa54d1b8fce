// Print buttons: any element with data-print opens the browser's print
// dialog for the page (the recovery codes, the tables' QR sheets). With
// data-print-wait="<selector>" the dialog opens only once every image the
// selector matches has loaded or failed (the QR codes of a sheet), or after
// waitLimitMs at most. Pages carry no inline script.

/** The longest wait for a sheet's images before printing anyway. */
export const waitLimitMs = 15000;

/** Resolves once every image that `selector` matches has loaded or failed. */
export function imagesSettled(doc: Document, selector: string): Promise<void> {
  const pending = Array.from(doc.querySelectorAll<HTMLImageElement>(selector)).filter((img) => !img.complete);
  return Promise.all(
    pending.map(
      (img) =>
        new Promise<void>((resolve) => {
          img.addEventListener("load", () => resolve(), { once: true });
          img.addEventListener("error", () => resolve(), { once: true });
        }),
    ),
  ).then(() => undefined);
}

export function initPrintButtons(doc: Document = document): void {
  let waiting = false;
  doc.addEventListener("click", (ev) => {
    const button = (ev.target as Element | null)?.closest?.("[data-print]");
    if (!button) return;
    ev.preventDefault();
    const selector = button.getAttribute("data-print-wait");
    if (!selector) {
      doc.defaultView?.print();
      return;
    }
    if (waiting) return; // one dialog for repeated clicks while the images load
    waiting = true;
    const limit = new Promise<void>((resolve) => setTimeout(resolve, waitLimitMs));
    void Promise.race([imagesSettled(doc, selector), limit]).then(() => {
      waiting = false;
      doc.defaultView?.print();
    });
  });
}
