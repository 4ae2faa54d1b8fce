// Whether a menu page opened by the establishment's link may still send its
// bag to the web checkout. The page was rendered while web ordering was
// open; staff may pause it (or its hours may end) while the guest browses.
// The page asks the server again (orderingUrl, which answers `open` and the
// notice the menu would show now) when the guest comes back to it, every
// minute while it is shown, and right before the bag leaves for the
// checkout, so the guest learns of a pause on the menu, not at the checkout.

import { api } from "../lib/http";

export interface WebOrdering {
  open: boolean;
  /** What to tell the guest while ordering is not open; empty while it is. */
  notice: string;
}

/** How often a shown page asks again. */
export const orderingEveryMs = 60_000;

const listeners = new Set<(s: WebOrdering) => void>();

/**
 * The state now, or null when it could not be read (the page keeps what it
 * knew). Every page part that follows the state hears a fresh answer.
 */
export async function readOrdering(url: string): Promise<WebOrdering | null> {
  if (!url) return null;
  let answer: Partial<WebOrdering> | null;
  try {
    answer = await api<Partial<WebOrdering>>(url);
  } catch {
    return null;
  }
  if (!answer || typeof answer.open !== "boolean") return null;
  const state = { open: answer.open, notice: answer.open ? "" : String(answer.notice ?? "") };
  for (const fn of listeners) fn(state);
  return state;
}

/**
 * Follows the state for `apply`: asked when the page is shown again or gets
 * the focus, and every minute while it is shown. Returns the function that
 * stops it.
 */
export function followOrdering(url: string, apply: (s: WebOrdering) => void, doc: Document = document): () => void {
  if (!url) return () => undefined;
  const win = doc.defaultView ?? window;
  listeners.add(apply);
  const check = () => void readOrdering(url);
  const onVisible = () => {
    if (doc.visibilityState === "visible") check();
  };
  const timer = win.setInterval(onVisible, orderingEveryMs);
  win.addEventListener("pageshow", check);
  win.addEventListener("focus", check);
  doc.addEventListener("visibilitychange", onVisible);
  return () => {
    listeners.delete(apply);
    win.clearInterval(timer);
    win.removeEventListener("pageshow", check);
    win.removeEventListener("focus", check);
    doc.removeEventListener("visibilitychange", onVisible);
  };
}
