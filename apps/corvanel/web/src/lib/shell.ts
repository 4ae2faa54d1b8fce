// The staff layout's application shell: the side menu (open on phones,
// collapsed on wide screens, remembered in the "corvanel-sidebar" cookie that
// the server reads to render the next page the same way), its groups, the
// action menus, and the network bar that shows the address phones use.

import { api, ApiError, genericError } from "./http";

const cookieName = "corvanel-sidebar";
const oneYear = 365 * 24 * 60 * 60;

export function setSidebarCookie(collapsed: boolean, doc: Document = document): void {
  const secure = doc.location.protocol === "https:" ? "; Secure" : "";
  doc.cookie = `${cookieName}=${collapsed ? "collapsed" : "expanded"}; Path=/; Max-Age=${oneYear}; SameSite=Lax${secure}`;
}

/** Brings every group's sub-list and toggle in line with its open state and the collapsed menu. */
function syncGroups(shell: HTMLElement): void {
  const collapsed = shell.classList.contains("is-collapsed");
  shell.querySelectorAll<HTMLElement>(".app-nav-group").forEach((group) => {
    const open = group.classList.contains("is-open");
    const toggle = group.querySelector<HTMLElement>(".app-nav-toggle");
    const sub = group.querySelector<HTMLElement>(".app-nav-sub");
    toggle?.setAttribute("aria-expanded", String(open && !collapsed));
    if (sub) sub.hidden = !open || collapsed;
  });
}

function setCollapsed(shell: HTMLElement, collapsed: boolean): void {
  shell.classList.toggle("is-collapsed", collapsed);
  const button = shell.querySelector<HTMLElement>("[data-sidebar-collapse]");
  const label = collapsed ? "Expandir menu" : "Recolher menu";
  button?.setAttribute("aria-label", label);
  button?.setAttribute("title", label);
  syncGroups(shell);
  setSidebarCookie(collapsed, shell.ownerDocument);
}

export function initShell(doc: Document = document): void {
  const shell = doc.querySelector<HTMLElement>("[data-app-shell]");
  if (shell) {
    // On phones the menu slides in over the page; closed, its stylesheet
    // hides it from Tab and from screen readers. The button says whether it
    // is open, and takes the focus back when the menu closes with the focus
    // inside it (or on Escape), so the focus never stays on a hidden link.
    const openButton = shell.querySelector<HTMLElement>("[data-sidebar-open]");
    const sidebar = shell.querySelector<HTMLElement>(".app-sidebar");
    const isOpen = () => shell.classList.contains("is-open");
    const setOpen = (open: boolean, refocus = false) => {
      const inside = sidebar?.contains(doc.activeElement) ?? false;
      shell.classList.toggle("is-open", open);
      openButton?.setAttribute("aria-expanded", String(open));
      if (!open && (refocus || inside)) openButton?.focus();
    };
    doc.addEventListener("click", (ev) => {
      const t = ev.target as Element | null;
      if (t?.closest?.("[data-sidebar-open]")) return setOpen(!isOpen());
      if (t?.closest?.("[data-sidebar-backdrop]")) return setOpen(false);
      if (t?.closest?.("[data-sidebar-collapse]")) return setCollapsed(shell, !shell.classList.contains("is-collapsed"));
      const toggle = t?.closest?.<HTMLElement>(".app-nav-toggle");
      const group = toggle?.closest<HTMLElement>(".app-nav-group");
      if (group) {
        if (shell.classList.contains("is-collapsed")) {
          group.classList.add("is-open");
          setCollapsed(shell, false);
        } else {
          group.classList.toggle("is-open");
          syncGroups(shell);
        }
      }
    });
    doc.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape" && isOpen()) setOpen(false, true);
    });
  }

  // Action menus (<details class="action-menu">) close on a click elsewhere or Escape.
  const closeMenus = (except?: Element | null) =>
    doc.querySelectorAll<HTMLDetailsElement>("details.action-menu[open]").forEach((d) => {
      if (d !== except) d.open = false;
    });
  doc.addEventListener("click", (ev) => closeMenus((ev.target as Element | null)?.closest?.("details.action-menu")));
  doc.addEventListener("keydown", (ev) => ev.key === "Escape" && closeMenus());

  const bar = doc.querySelector<HTMLElement>("[data-network-bar]");
  if (bar) initNetworkBar(bar);
}

/** The answer of GET /api/server-address. */
export interface ServerAddress {
  publicURL: string;
  staffURL: string;
  automatic: boolean;
  localOnly: boolean;
  lanReady: boolean;
  lanIP: string;
}

/** `value` with the base address `from` replaced by `to`; null when it does not start with that address. */
function replacePrefix(value: string, from: string, to: string): string | null {
  if (!from || !to || from === to || !value.startsWith(from)) return null;
  const rest = value.slice(from.length);
  // http://10.0.0.5:8080 is not the start of http://10.0.0.5:80801/...
  return rest === "" || "/?#".includes(rest[0]) || from.endsWith("/") ? to + rest : null;
}

/**
 * Shows a new address: the bar's text and data attributes, every link, image
 * and field of the page that holds the old address, and images marked
 * data-qr (reloaded, since their code holds the address). Islands that show
 * addresses listen for the "corvanel:server-address" event.
 */
export function applyServerAddress(bar: HTMLElement, state: ServerAddress): void {
  const doc = bar.ownerDocument;
  const pairs: [string, string][] = [
    [bar.dataset.publicUrl ?? "", state.publicURL],
    [bar.dataset.staffUrl ?? "", state.staffURL],
  ];
  const changed = pairs.some(([from, to]) => to && from !== to);
  const rewrite = (el: Element, attr: string) => {
    const v = el.getAttribute(attr);
    if (v === null) return;
    for (const [from, to] of pairs) {
      const next = replacePrefix(v, from, to);
      if (next !== null) return el.setAttribute(attr, next);
    }
  };
  if (changed) {
    doc.querySelectorAll("a[href]").forEach((el) => rewrite(el, "href"));
    doc.querySelectorAll("img[src]").forEach((el) => rewrite(el, "src"));
    doc.querySelectorAll("input[value]").forEach((el) => {
      rewrite(el, "value");
      (el as HTMLInputElement).value = el.getAttribute("value") ?? "";
    });
    doc.querySelectorAll<HTMLImageElement>("img[data-qr]").forEach((img) => {
      const url = new URL(img.getAttribute("src") ?? "", doc.baseURI);
      url.searchParams.set("v", String(Date.now()));
      img.src = url.pathname + url.search;
    });
  }
  bar.dataset.publicUrl = state.publicURL;
  bar.dataset.staffUrl = state.staffURL;
  const text = bar.querySelector("[data-network-address]");
  if (text) text.textContent = state.publicURL;
  doc.dispatchEvent(new CustomEvent("corvanel:server-address", { detail: state }));
}

function initNetworkBar(bar: HTMLElement): void {
  const doc = bar.ownerDocument;
  const button = bar.querySelector<HTMLButtonElement>("[data-network-refresh]");
  const status = bar.querySelector<HTMLElement>("[data-network-status]");
  const say = (text: string) => status && (status.textContent = text);

  const load = async (refresh: boolean) => {
    const state = await api<ServerAddress>(`/api/server-address${refresh ? "?refresh=1" : ""}`);
    if (state && typeof state.publicURL === "string") applyServerAddress(bar, state);
    return state;
  };

  button?.addEventListener("click", async () => {
    button.disabled = true;
    say("Detectando o endereço…");
    try {
      const state = await load(true);
      say(state?.localOnly ? "Endereço só acessível neste computador." : "Endereço atualizado.");
    } catch (e) {
      say(e instanceof ApiError ? e.message : genericError);
    } finally {
      button.disabled = false;
    }
  });

  // The address can change while the page is open (another network, a new
  // lease): look again every minute while the page is visible.
  setInterval(() => {
    if (doc.visibilityState === "visible") load(false).catch(() => {});
  }, 60_000);
}
