// Copy buttons: a button with data-copy="<selector>" copies the value of the
// read-only field the selector names (the Pix code of the bill settings
// page) with the Clipboard API. Where that API is missing or refuses (a page
// over plain HTTP, a denied permission), the field's text is selected so that
// the person copies it with the keyboard or the menu. A data-copy-status
// element beside the button tells which of the two happened. Pages carry no
// inline script.

export const copiedText = "Código copiado.";
export const selectedText = "Código selecionado: copie com Ctrl+C.";

/** Copies the field's value; resolves to true when the clipboard took it, false when the text was selected instead. */
export async function copyField(field: HTMLInputElement | HTMLTextAreaElement, nav: Navigator | undefined): Promise<boolean> {
  try {
    if (!nav?.clipboard?.writeText) throw new Error("no clipboard");
    await nav.clipboard.writeText(field.value);
    return true;
  } catch {
    field.focus();
    field.select();
    return false;
  }
}

export function initCopyButtons(doc: Document = document): void {
  doc.addEventListener("click", (ev) => {
    const button = (ev.target as Element | null)?.closest?.("[data-copy]");
    if (!button) return;
    const selector = button.getAttribute("data-copy");
    if (!selector) return;
    let field: HTMLInputElement | HTMLTextAreaElement | null = null;
    try {
      field = doc.querySelector<HTMLInputElement | HTMLTextAreaElement>(selector);
    } catch {
      return; // not a selector
    }
    if (!field || typeof field.select !== "function") return;
    ev.preventDefault();
    const status = button.parentElement?.querySelector("[data-copy-status]");
    void copyField(field, doc.defaultView?.navigator).then((copied) => {
      if (status) status.textContent = copied ? copiedText : selectedText;
    });
  });
}
