// The script of the guest menu pages (every element with the class
// "public-menu"): search, the tag and allergen-free filters with their
// spoken status, the category index that follows the scroll, keyboard focus
// kept clear of the bars and, on the classic page, the full-screen story of
// a dish. Everything it reads is in the page's data attributes.
//
// A long menu's script can start while its dishes are still being parsed
// (once the bar, filters and status above them are): the dishes and
// categories are read as they arrive, a filter the guest set meanwhile is
// applied again to the whole list once the page is parsed, and the story
// (its dialog comes after the dishes) starts then.

import { t } from "../lib/i18n";
import { whenIdle } from "../lib/idle";
import { growingList, parsedPast, whenParsed } from "../lib/parsed";

/**
 * Folds a text for matching: no accents, lower case. Portuguese has no
 * casing rules of its own, so the plain mapping is its (and several times
 * faster than asking for the locale's, over a long menu's dishes).
 */
export function fold(text: string): string {
  return text.normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();
}

interface Dish {
  el: HTMLElement;
  id: string;
  text: string;
  tags: string[];
  contains: string[];
  may: string[];
  category: HTMLElement | null;
}

/** What a filter pass needs of a dish, read from its element's data attributes. */
function readDish(el: HTMLElement): Dish {
  return {
    el,
    id: el.dataset.itemId ?? "",
    text: fold(el.dataset.menuItem ?? ""),
    tags: words(el.dataset.tagIds ?? null),
    contains: words(el.dataset.allergens ?? null),
    may: words(el.dataset.allergensMay ?? null),
    category: el.closest<HTMLElement>("[data-menu-category]"),
  };
}

// The dishes of a page, read on first use: the page answers before a long
// menu's texts are folded, and the first filter pass or story reads them.
function dishList(root: HTMLElement): () => Dish[] {
  return growingList(root, "[data-menu-item]", readDish);
}

const categoryList = (root: HTMLElement): (() => HTMLElement[]) =>
  growingList(root, "[data-menu-category]", (el) => el);

const words = (s: string | null): string[] => (s ?? "").split(/\s+/).filter(Boolean);
const statusDelay = 500;

/** Which dishes the filters show, and which of those carry the may-contain warning. */
export function matchDish(
  d: Pick<Dish, "text" | "tags" | "contains" | "may">,
  query: string,
  tag: string,
  avoid: Set<string>,
): { shown: boolean; warned: boolean } {
  const shown = d.text.includes(query) && (tag === "" || d.tags.includes(tag)) && !d.contains.some((c) => avoid.has(c));
  return { shown, warned: shown && d.may.some((c) => avoid.has(c)) };
}

/** The status line of a filter pass. */
export function statusText(found: number, warned: number): string {
  if (found === 0) return t("menu.status_none", "Nenhum prato encontrado. Tente outra palavra ou outro filtro.");
  const foundText = t("menu.status_found", "1 prato encontrado|{n} pratos encontrados", { n: found });
  if (warned === 0) return `${foundText}.`;
  const may = t("menu.status_may_contain", "1 pode conter|{n} podem conter", { n: warned });
  return t("menu.status_warned", "{found}; {may} o que você escolheu evitar.", { found: foundText, may });
}

function initFilters(root: HTMLElement, dishes: () => Dish[]): void {
  const search = root.querySelector<HTMLInputElement>("[data-menu-search]");
  const tagChips = Array.from(root.querySelectorAll<HTMLElement>("[data-menu-tag]"));
  const freeChips = Array.from(root.querySelectorAll<HTMLElement>("[data-menu-free-code]"));
  const status = root.querySelector<HTMLElement>("[data-menu-status]");
  const empty = root.querySelector<HTMLElement>("[data-menu-empty]");
  const count = root.querySelector<HTMLElement>("[data-menu-filter-count]");
  const categories = categoryList(root);
  const indexLinks = new Map<string, HTMLElement>();
  for (const a of root.querySelectorAll<HTMLAnchorElement>("[data-menu-index] a[href^='#']")) {
    indexLinks.set(a.getAttribute("href")!.slice(1), a);
  }

  let tag = "";
  const avoid = new Set<string>();
  let timer: ReturnType<typeof setTimeout> | undefined;

  let passes = 0;
  let guestPassed = false;
  const pass = (announce: boolean) => {
    passes++;
    guestPassed ||= announce;
    const query = fold((search?.value ?? "").trim());
    const shownIds = new Set<string>();
    const warnedIds = new Set<string>();
    const liveCategories = new Set<HTMLElement>();
    const list = dishes();
    const results = list.map((d) => {
      const r = matchDish(d, query, tag, avoid);
      if (r.shown) {
        shownIds.add(d.id);
        if (r.warned) warnedIds.add(d.id);
        if (d.category) liveCategories.add(d.category);
      }
      return r;
    });
    // A category the pass hides hides its dishes with it: their own marks
    // are set when it is shown again, so a search that leaves a few
    // categories writes to the dishes of those only.
    list.forEach((d, i) => {
      if (d.category && !liveCategories.has(d.category)) return;
      setHidden(d.el, !results[i]!.shown);
      d.el.classList.toggle("menu-may-warning", results[i]!.warned);
    });
    for (const c of categories()) {
      const hide = !liveCategories.has(c);
      setHidden(c, hide);
      const link = indexLinks.get(c.id);
      if (link) setHidden(link, hide);
    }
    if (empty) setHidden(empty, shownIds.size > 0);
    if (count) {
      const n = (tag === "" ? 0 : 1) + avoid.size;
      setHidden(count, n === 0);
      const text = n === 0 ? "" : t("menu.filters_active", "1 ativo|{n} ativos", { n });
      if (count.textContent !== text) count.textContent = text;
    }
    if (!announce || !status) return;
    clearTimeout(timer);
    const text = statusText(shownIds.size, warnedIds.size);
    timer = setTimeout(() => {
      status.textContent = text;
    }, statusDelay);
  };

  search?.addEventListener("input", () => pass(true));
  // A guest who goes to the search field is about to filter: the dishes are
  // read then rather than on the first letter typed.
  search?.addEventListener("focus", () => void dishes(), { once: true });
  search?.form?.addEventListener("submit", (ev) => ev.preventDefault());
  for (const chip of tagChips) {
    chip.addEventListener("click", () => {
      tag = chip.dataset.menuTag ?? "";
      for (const c of tagChips) c.setAttribute("aria-pressed", String(c === chip));
      pass(true);
    });
  }
  for (const chip of freeChips) {
    chip.addEventListener("click", () => {
      const code = chip.dataset.menuFreeCode ?? "";
      if (avoid.has(code)) avoid.delete(code);
      else avoid.add(code);
      chip.setAttribute("aria-pressed", String(avoid.has(code)));
      pass(true);
    });
  }
  // With nothing typed or chosen yet the server's markup already is what a
  // pass would leave, so the first pass waits for the page to be idle (and
  // is not needed once the guest filtered); a search the browser restored
  // (back to the page) is applied at once.
  if ((search?.value ?? "").trim() !== "") pass(false);
  else {
    whenIdle(() => {
      if (passes === 0) pass(false);
    });
  }
  // Started while the page is parsed: dishes parsed after a filter was set
  // come as the server wrote them, so the filter is applied again, and told
  // again when the guest set it; otherwise the dishes parsed after the first
  // idle pass are read in the next idle time, rather than in the guest's
  // first pass.
  if (root.ownerDocument.readyState !== "loading") return;
  whenParsed(() => {
    const filtering = (search?.value ?? "").trim() !== "" || tag !== "" || avoid.size > 0;
    if (filtering) pass(guestPassed);
    else whenIdle(() => void dishes());
  }, root.ownerDocument);
}

/** Sets an element's hidden attribute only when it changes (no needless style work). */
function setHidden(el: HTMLElement, hidden: boolean): void {
  if (el.hidden !== hidden) el.hidden = hidden;
}

function initIndex(root: HTMLElement, app: boolean): void {
  const index = root.querySelector<HTMLElement>("[data-menu-index]");
  if (!index) return;
  const categories = categoryList(root);
  let current: HTMLElement | null = null;
  let pausedUntil = 0;
  let scheduled = false;

  const update = () => {
    scheduled = false;
    if (Date.now() < pausedUntil) return;
    const top = 120;
    const bottom = window.innerHeight * 0.4;
    let pick: HTMLElement | null = null;
    let pickTop = Infinity;
    for (const c of categories()) {
      if (c.hidden) continue;
      const r = c.getBoundingClientRect();
      if (r.bottom < top || r.top > bottom) continue;
      if (r.top < pickTop) {
        pick = c;
        pickTop = r.top;
      }
    }
    if (!pick) return;
    const link = index.querySelector<HTMLElement>(`a[href="#${CSS.escape(pick.id)}"]`);
    if (!link || link === current) return;
    current?.removeAttribute("aria-current");
    current?.classList.remove("is-current");
    link.setAttribute("aria-current", "true");
    link.classList.add("is-current");
    current = link;
    index.scrollTo?.({ left: link.offsetLeft - 16, behavior: "smooth" });
  };
  window.addEventListener(
    "scroll",
    () => {
      if (scheduled) return;
      scheduled = true;
      requestAnimationFrame(update);
    },
    { passive: true },
  );
  if (app) {
    index.addEventListener("click", (ev) => {
      if ((ev.target as Element).closest("a")) pausedUntil = Date.now() + 800;
    });
  }
  // The first pick reads the categories' boxes: done with the first frame's
  // layout rather than forcing one while the page starts.
  scheduled = true;
  requestAnimationFrame(update);
}

function initFocus(root: HTMLElement): void {
  const bar = root.querySelector<HTMLElement>("[data-menu-bar]");
  root.addEventListener("focusin", (ev) => {
    const el = ev.target as HTMLElement;
    if (!el.matches?.(":focus-visible")) return;
    if (el.closest("dialog, [role=dialog], [data-menu-bar], [data-order-bar]")) return;
    const target = el.matches("[data-story-link]") ? (el.closest<HTMLElement>("[data-menu-item]") ?? el) : el;
    const r = target.getBoundingClientRect();
    const top = (bar?.getBoundingClientRect().bottom ?? 0) + 8;
    const orderBar = document.querySelector<HTMLElement>("[data-order-bar]");
    const bottom = (orderBar && !orderBar.hidden ? orderBar.getBoundingClientRect().top : window.innerHeight) - 8;
    if (r.top < top) window.scrollBy({ top: r.top - top });
    else if (r.bottom > bottom) window.scrollBy({ top: Math.min(r.bottom - bottom, r.top - top) });
  });
}

// The story: a copy of one dish in a full-screen dialog.
function initStory(root: HTMLElement, dishes: () => Dish[]): void {
  const dialog = root.querySelector<HTMLDialogElement>("[data-menu-story]");
  const body = dialog?.querySelector<HTMLElement>("[data-story-body]");
  if (!dialog || !body) return;
  let open: Dish | null = null;
  let restoreHash = "";
  let restoreFocus: HTMLElement | null = null;
  let soundOn = false;

  for (const b of root.querySelectorAll<HTMLElement>("[data-story-open]")) b.hidden = false;

  const setHash = (hash: string) => {
    const url = location.pathname + location.search + hash;
    history.replaceState(history.state, "", url);
  };

  const playVideo = (video: HTMLVideoElement, toggle: HTMLButtonElement) => {
    video.muted = !soundOn;
    toggle.textContent = soundOn ? "Silenciar" : "Ativar som";
    video.play()?.catch(() => {
      if (!video.muted) {
        video.muted = true;
        toggle.textContent = "Ativar som";
        video.play()?.catch(() => undefined);
      }
    });
  };

  const show = (d: Dish) => {
    const content = d.el.querySelector<HTMLElement>("[data-story-content]") ?? d.el;
    const copy = content.cloneNode(true) as HTMLElement;
    for (const el of copy.querySelectorAll("[id]")) el.removeAttribute("id");
    copy.removeAttribute("id");
    for (const a of copy.querySelectorAll("[data-story-link]")) a.replaceWith(...Array.from(a.childNodes));
    body.replaceChildren(copy);
    const video = copy.querySelector<HTMLVideoElement>("video");
    if (video) {
      video.hidden = false;
      video.controls = true;
      video.preload = "auto";
      const toggle = document.createElement("button");
      toggle.type = "button";
      toggle.className = "ui button menu-story-sound";
      toggle.addEventListener("click", () => {
        soundOn = !soundOn;
        if (soundOn && video.volume < 0.5) video.volume = 1;
        playVideo(video, toggle);
      });
      video.after(toggle);
      playVideo(video, toggle);
    }
    open = d;
    setHash(`#item-${d.id}`);
  };

  const openDish = (d: Dish) => {
    if (!open) {
      restoreHash = location.hash.startsWith("#item-") ? "" : location.hash;
      restoreFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    }
    show(d);
    if (!dialog.open) {
      if (typeof dialog.showModal === "function") dialog.showModal();
      else dialog.setAttribute("open", "");
    }
  };

  const finish = () => {
    if (!open) return;
    open = null;
    for (const v of body.querySelectorAll("video")) v.pause();
    body.replaceChildren();
    setHash(restoreHash);
    restoreFocus?.focus();
  };
  const close = () => {
    if (dialog.open) dialog.close();
    finish();
  };
  dialog.addEventListener("close", finish);

  const neighbour = (step: number) => {
    if (!open) return;
    const current = open;
    const same = dishes().filter((d) => d.category === current.category && !d.el.hidden);
    const at = same.indexOf(current);
    const next = same[at + step];
    if (next) show(next);
  };

  dialog.querySelector("[data-story-close]")?.addEventListener("click", close);
  dialog.querySelector("[data-story-prev]")?.addEventListener("click", () => neighbour(-1));
  dialog.querySelector("[data-story-next]")?.addEventListener("click", () => neighbour(1));
  dialog.addEventListener("keydown", (ev) => {
    if (ev.key === "ArrowLeft") neighbour(-1);
    else if (ev.key === "ArrowRight") neighbour(1);
    else return;
    ev.preventDefault();
  });
  let touch: { x: number; y: number } | null = null;
  dialog.addEventListener("touchstart", (ev) => {
    const p = ev.changedTouches[0];
    touch = p ? { x: p.clientX, y: p.clientY } : null;
  });
  dialog.addEventListener("touchend", (ev) => {
    const p = ev.changedTouches[0];
    if (!touch || !p) return;
    const dx = p.clientX - touch.x;
    const dy = p.clientY - touch.y;
    touch = null;
    if (Math.abs(dx) >= 60 && Math.abs(dx) > Math.abs(dy)) neighbour(dx < 0 ? 1 : -1);
  });

  let byElement: Map<HTMLElement, Dish> | null = null;
  root.addEventListener("click", (ev) => {
    const target = ev.target as Element;
    const item = target.closest<HTMLElement>("[data-menu-item]");
    if (!item || dialog.contains(item)) return;
    byElement ??= new Map(dishes().map((d) => [d.el, d]));
    const d = byElement.get(item);
    if (!d) return;
    const opener = target.closest("[data-story-open], [data-story-link]");
    if (!opener && target.closest("button, a, video, input, select, textarea, label")) return;
    ev.preventDefault();
    openDish(d);
  });

  const fromHash = () => {
    const m = /^#item-(\d+)$/.exec(location.hash);
    if (!m) return;
    const all = dishes();
    const d = all.find((x) => x.el.id === `item-${m[1]}`) ?? all.find((x) => x.id === m[1]);
    if (d && d !== open) openDish(d);
  };
  window.addEventListener("hashchange", fromHash);
  fromHash();
}

/**
 * Sets up one menu page: while the document is parsed, only once the
 * parser is past the page's controls (the empty-filter note follows them);
 * otherwise it does nothing, and a later call sets the page up.
 */
export function initMenuPage(root: HTMLElement): void {
  if (root.dataset.menuReady !== undefined) return;
  if (root.ownerDocument.readyState === "loading" && !parsedPast(root.querySelector("[data-menu-empty]"))) return;
  root.dataset.menuReady = "";
  const dishes = dishList(root);
  const app = root.classList.contains("menu-app");
  initFilters(root, dishes);
  initIndex(root, app);
  initFocus(root);
  if (!app) whenParsed(() => initStory(root, dishes), root.ownerDocument);
}

/** Sets up every menu page of the document. */
export function initMenuPages(doc: Document = document): void {
  for (const root of doc.querySelectorAll<HTMLElement>(".public-menu")) initMenuPage(root);
}
