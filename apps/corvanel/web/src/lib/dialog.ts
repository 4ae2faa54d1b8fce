// One behaviour for every modal panel drawn as a plain element with
// role="dialog" (a native <dialog> opened with showModal() does the same by
// itself): when it opens the focus moves in, Tab and Shift+Tab go round its
// controls without leaving it, Escape closes it, and when it closes the
// focus goes back to the control that opened it.
//
//   const release = holdDialog(panel, { close: () => (open.value = false) });
//   ... release() when the panel closes, whatever closed it.
//
// Vue components use useDialog(), which follows an "is open" state.
import { onUnmounted, watch, type Ref, type WatchSource } from "vue";

const focusable = [
  "a[href]",
  "area[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "summary",
  "[tabindex]",
  "[contenteditable=true]",
].join(",");

/** The controls of `panel` that Tab stops at, in document order. */
export function tabStops(panel: HTMLElement): HTMLElement[] {
  return Array.from(panel.querySelectorAll<HTMLElement>(focusable)).filter((el) => {
    if (el.tabIndex < 0 || el.closest("[hidden], [inert]")) return false;
    const style = getComputedStyle(el);
    return style.display !== "none" && style.visibility !== "hidden";
  });
}

export interface DialogOptions {
  /** Closes the panel (Escape calls it); the owner then calls release(). */
  close: () => void;
  /** Where the focus goes back to; by default what had it when the panel opened. */
  opener?: HTMLElement | null;
  /** Where the focus goes back to when the opener has left the page. */
  returnTo?: () => HTMLElement | null | undefined;
  /** The control that takes the focus on opening; by default the first one. */
  initial?: HTMLElement | null;
}

interface Held {
  panel: HTMLElement;
  options: DialogOptions;
}

// Open panels, the newest last: only the newest of a document answers its keys.
const held: Held[] = [];
let backwards = false;

function top(doc: Document): Held | undefined {
  for (let i = held.length - 1; i >= 0; i--) if (held[i].panel.ownerDocument === doc) return held[i];
  return undefined;
}

function docOf(ev: Event): Document {
  const target = ev.target;
  return target instanceof Node ? (target.ownerDocument ?? (target as Document)) : document;
}

function focusIn(panel: HTMLElement, last = false): void {
  const stops = tabStops(panel);
  const target = last ? stops[stops.length - 1] : stops[0];
  if (target) target.focus();
  else {
    if (!panel.hasAttribute("tabindex")) panel.setAttribute("tabindex", "-1");
    panel.focus();
  }
}

function onKeydown(ev: KeyboardEvent): void {
  const h = top(docOf(ev));
  if (!h) return;
  if (ev.key === "Escape") {
    // The panel owns the key: the page's own Escape handlers do not see it.
    ev.preventDefault();
    ev.stopPropagation();
    h.options.close();
    return;
  }
  if (ev.key !== "Tab") return;
  backwards = ev.shiftKey;
  const stops = tabStops(h.panel);
  const active = h.panel.ownerDocument.activeElement;
  if (stops.length === 0) {
    ev.preventDefault();
    focusIn(h.panel);
    return;
  }
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (!(active instanceof Node) || !h.panel.contains(active)) {
    ev.preventDefault();
    (ev.shiftKey ? last : first).focus();
  } else if (ev.shiftKey && active === first) {
    ev.preventDefault();
    last.focus();
  } else if (!ev.shiftKey && active === last) {
    ev.preventDefault();
    first.focus();
  }
}

// Whatever else moves the focus out (a radio group's last button, a click
// behind the panel), it comes back in.
function onFocusin(ev: FocusEvent): void {
  const h = top(docOf(ev));
  const target = ev.target;
  if (!h || !(target instanceof Node) || h.panel.contains(target)) return;
  focusIn(h.panel, backwards);
}

/** Holds the focus in `panel` until the returned release() is called;
 *  release() gives the focus back to the opener. */
export function holdDialog(panel: HTMLElement, options: DialogOptions): () => void {
  const doc = panel.ownerDocument;
  const active = doc.activeElement;
  // The focused control, unless the focus was already lost with the
  // control that opened the panel (a button the panel replaces).
  const opener =
    options.opener !== undefined ? options.opener : active instanceof HTMLElement && active !== doc.body ? active : null;
  const entry: Held = { panel, options };
  // Listening twice with the same function is listening once.
  doc.addEventListener("keydown", onKeydown, true);
  doc.addEventListener("focusin", onFocusin);
  held.push(entry);
  if (options.initial) options.initial.focus();
  else focusIn(panel);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    const i = held.indexOf(entry);
    if (i >= 0) held.splice(i, 1);
    if (!top(doc)) {
      doc.removeEventListener("keydown", onKeydown, true);
      doc.removeEventListener("focusin", onFocusin);
    }
    const back = opener?.isConnected ? opener : options.returnTo?.();
    back?.focus();
  };
}

/** holdDialog for a component's panel: holds it while `open` gives a
 *  truthy value (the panel's element is `panel` once rendered), holds it
 *  again when that value changes (another panel took its place), and
 *  releases it when the value turns falsy or the component goes away.
 *  `opener` names the control that opened it when that is not the focused
 *  one (a tap on a phone leaves the focus where it was). */
export function useDialog(
  panel: Ref<HTMLElement | null>,
  open: WatchSource<unknown>,
  options: Omit<DialogOptions, "opener" | "initial"> & { opener?: () => HTMLElement | null | undefined },
): void {
  let release: (() => void) | null = null;
  const drop = () => {
    const r = release;
    release = null;
    r?.();
  };
  watch(
    open,
    (value) => {
      drop();
      if (!value || !panel.value) return;
      const opener = options.opener?.();
      release = holdDialog(panel.value, { close: options.close, returnTo: options.returnTo, ...(opener ? { opener } : {}) });
    },
    { flush: "post", immediate: true },
  );
  onUnmounted(drop);
}
