// Mounts the Vue islands of a page: every element with data-vue gets the
// component of that name, with the JSON object of its data-props attribute
// as its props (or, with data-props-from, of the JSON block of that id: large
// props travel without the attribute's escaping). The markup inside the element ("Carregando…", a no-script
// fallback) is replaced when the component mounts, and the page's elements
// marked data-island-fallback with the island's name (what the page offers
// browsers without scripts) are hidden then. Components are loaded on
// demand, so an entry carries only what its pages use.
//
// An island marked data-vue-early is written early in its page and mounts
// as soon as the parser is past it, while the rest of a long page is still
// parsed; once the page is parsed it moves to the end of its parent, its
// place in the reading and tab order.

import { createApp, type Component } from "vue";
import { parsedPast, whenParsed } from "./parsed";

/** Loads a component: `() => import("../components/Name.vue")`. */
export type IslandLoader = () => Promise<Component | { default: Component }>;

const registry = new Map<string, IslandLoader>();
// Each component's loading, started once: by preloadIslands as early as the
// page allows, then awaited by the mount.
const loading = new Map<string, Promise<Component>>();

/** Adds components under the names pages use in data-vue. */
export function registerIslands(islands: Record<string, IslandLoader>): void {
  for (const [name, loader] of Object.entries(islands)) {
    registry.set(name, loader);
    loading.delete(name);
  }
}

/**
 * The props of an island element: the JSON object of data-props, or of the
 * text of the element whose id data-props-from names (a
 * `<script type="application/json">` block); {} when the attribute is absent,
 * empty or "null", or names no element. Anything else that is not a JSON
 * object throws.
 */
export function readProps(el: Element): Record<string, unknown> {
  const from = el.getAttribute("data-props-from");
  const text =
    from === null ? el.getAttribute("data-props") : (el.ownerDocument.getElementById(from)?.textContent ?? null);
  if (text === null || text.trim() === "") return {};
  const value = JSON.parse(text) as unknown;
  if (value === null) return {};
  if (typeof value !== "object" || Array.isArray(value)) throw new Error("data-props is not a JSON object");
  return value as Record<string, unknown>;
}

async function resolve(loader: IslandLoader): Promise<Component> {
  const mod = await loader();
  return mod && typeof mod === "object" && "default" in mod ? (mod.default as Component) : (mod as Component);
}

function load(name: string, loader: IslandLoader): Promise<Component> {
  let p = loading.get(name);
  if (!p) {
    p = resolve(loader);
    loading.set(name, p);
    // A failed load is tried again by the next mount.
    p.catch(() => loading.delete(name));
  }
  return p;
}

/**
 * Starts loading the components of the islands below `root` without
 * mounting them, so that their code travels while the page's other
 * behaviours start.
 */
export function preloadIslands(root: ParentNode = document): void {
  for (const el of root.querySelectorAll<HTMLElement>("[data-vue]:not([data-vue-mounted])")) {
    const name = el.dataset.vue ?? "";
    const loader = registry.get(name);
    if (loader) void load(name, loader).catch(() => undefined);
  }
}

/** Hides what stands in for island `name` on pages without scripts. */
function hideFallbacks(doc: Document, name: string): void {
  for (const f of doc.querySelectorAll<HTMLElement>("[data-island-fallback]")) {
    if (f.dataset.islandFallback === name) f.hidden = true;
  }
}

async function mountOne(el: HTMLElement): Promise<void> {
  const name = el.dataset.vue ?? "";
  const loader = registry.get(name);
  if (!loader) {
    console.warn(`island ${name}: no such component`);
    return;
  }
  el.dataset.vueMounted = "";
  try {
    const component = load(name, loader);
    const props = readProps(el);
    const app = createApp(await component, props);
    let failed = false;
    app.config.errorHandler = (err) => {
      failed = true;
      console.error(`island ${name}:`, err);
    };
    app.mount(el);
    // An island that broke while mounting leaves the page's stand-ins shown
    // (all of them: those after it too, once they are parsed).
    if (!failed) whenParsed(() => hideFallbacks(el.ownerDocument, name), el.ownerDocument);
  } catch (err) {
    delete el.dataset.vueMounted;
    console.error(`island ${name}:`, err);
  }
}

/** Mounts every island below `root` that is not mounted yet; one failing island does not stop the others. */
export async function mountIslands(root: ParentNode = document): Promise<void> {
  const els = Array.from(root.querySelectorAll<HTMLElement>("[data-vue]:not([data-vue-mounted])"));
  await Promise.all(els.map(mountOne));
}

/**
 * Mounts the islands marked data-vue-early that the parser is past, and
 * moves each to the end of its parent once the page is parsed (unless the
 * guest's focus is in it: moving would drop the focus).
 */
export function mountEarlyIslands(doc: Document = document): void {
  for (const el of doc.querySelectorAll<HTMLElement>("[data-vue-early]:not([data-vue-mounted])")) {
    if (!parsedPast(el)) continue;
    void mountOne(el);
    whenParsed(() => {
      if (el.isConnected && !el.contains(doc.activeElement)) el.parentElement?.append(el);
    }, doc);
  }
}
