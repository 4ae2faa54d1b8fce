// Tests' stand-in for a document the parser is still adding to:
// readyState reads "loading" until parsed() ends it with DOMContentLoaded.

export function parsing(doc: Document = document): void {
  Object.defineProperty(doc, "readyState", { configurable: true, get: () => "loading" });
}

export function parsed(doc: Document = document): void {
  delete (doc as { readyState?: unknown }).readyState;
  doc.dispatchEvent(new Event("DOMContentLoaded"));
}

/** Lets pending promise work (an island's mount) run. */
export const settle = (): Promise<void> => new Promise((r) => setTimeout(r, 0));
