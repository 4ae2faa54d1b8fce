// Print buttons: any element with data-print opens the browser's print
// dialog for the page (the recovery codes). Pages carry no inline script.

export function initPrintButtons(doc: Document = document): void {
  doc.addEventListener("click", (ev) => {
    const button = (ev.target as Element | null)?.closest?.("[data-print]");
    if (!button) return;
    ev.preventDefault();
    doc.defaultView?.print();
  });
}
