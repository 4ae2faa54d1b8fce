// The document while it is still being parsed. The guest entry runs as soon
// as it is fetched, so on a long menu it can start while the parser is
// still adding dishes: what needs the whole page waits for the parse to end,
// and what starts earlier checks that the parser is done with its part.

/** Runs fn once the document is parsed: now when it already is. */
export function whenParsed(fn: () => void, doc: Document = document): void {
  if (doc.readyState === "loading") doc.addEventListener("DOMContentLoaded", () => fn(), { once: true });
  else fn();
}

/**
 * Whether the parser is done with `el`: the document is parsed, or a node
 * already follows el outside it (the parser only adds at the end, so
 * nothing more goes into el).
 */
export function parsedPast(el: Element | null): boolean {
  if (!el) return false;
  if (el.ownerDocument.readyState !== "loading") return true;
  for (let n: Node | null = el; n && n !== el.ownerDocument; n = n.parentNode) {
    if (n.nextSibling) return true;
  }
  return false;
}

/**
 * The elements below root that match selector, each mapped once, in
 * document order. While the document is parsed, each call adds those the
 * parser added since (it only appends); once it is parsed the list is
 * final.
 */
export function growingList<T>(root: ParentNode & Node, selector: string, map: (el: HTMLElement) => T): () => T[] {
  const list: T[] = [];
  let complete = false;
  return () => {
    if (complete) return list;
    complete = (root.ownerDocument ?? (root as Document)).readyState !== "loading";
    const els = root.querySelectorAll<HTMLElement>(selector);
    for (let i = list.length; i < els.length; i++) list.push(map(els[i]!));
    return list;
  };
}

/**
 * Runs step now and again each time the parser adds to the document, until
 * it returns true or the document is parsed: for work that waits on an
 * element the parser has not reached yet.
 */
export function whileParsing(step: () => boolean, doc: Document = document): void {
  if (doc.readyState !== "loading" || step()) return;
  const watch = new MutationObserver(() => {
    if (step()) watch.disconnect();
  });
  watch.observe(doc, { childList: true, subtree: true });
  whenParsed(() => watch.disconnect(), doc);
}
