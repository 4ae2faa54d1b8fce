// The page language of guest pages and the browser messages.
//
// Guest pages that are not plain Portuguese carry a JSON element with the id
// "corvanel-i18n": the page language, the languages the establishment offers,
// whether the switch is shown, and the messages of that language (keys of the
// locale files without their "js." prefix). Portuguese pages carry no
// messages: the code passes its Portuguese text along with every key.

export interface ClientData {
  lang: string;
  offered?: string[];
  selector?: boolean;
  messages?: Record<string, string>;
}

export type MessageArgs = Record<string, string | number | bigint | boolean | null | undefined>;

const storageKey = "corvanel-lang";
const supported = ["pt-BR", "en", "es"];

// The last element read and what it held: every message and price a page
// writes asks, and the element's text changes only with the page.
let last: { el: Element; text: string; data: ClientData | null } | null = null;

/** The client language element of the page, or null when there is none or it is unreadable. */
export function clientData(doc: Document = document): ClientData | null {
  const el = doc.getElementById("corvanel-i18n");
  const text = el?.textContent;
  if (!el || !text) return null;
  if (last?.el === el && last.text === text) return last.data;
  let d: ClientData | null = null;
  try {
    const data = JSON.parse(text) as unknown;
    if (data && typeof data === "object" && !Array.isArray(data) && typeof (data as ClientData).lang === "string") {
      d = data as ClientData;
    }
  } catch {
    d = null;
  }
  last = { el, text, data: d };
  return d;
}

/** The page language: the client element's, else "pt-BR". */
export function pageLang(doc: Document = document): string {
  const lang = clientData(doc)?.lang;
  return lang && supported.includes(lang) ? lang : "pt-BR";
}

/** Guest pages use the guest layout, which carries no CSRF meta element (staff pages always do). */
export function isGuestPage(doc: Document = document): boolean {
  return !doc.querySelector('meta[name="csrf-token"]');
}

/**
 * Fills `{name}` placeholders and picks the singular or plural form of a text
 * with exactly one "|": the plural when the argument `n` is an integer other
 * than 1. A placeholder without an argument stays as written.
 */
export function format(text: string, args: MessageArgs = {}): string {
  const n = args.n;
  const count = (typeof n === "number" && Number.isInteger(n)) || typeof n === "bigint" ? Number(n) : undefined;
  const forms = text.split("|");
  let chosen = text;
  if (forms.length === 2) chosen = count !== undefined && count !== 1 ? forms[1] : forms[0];
  if (!chosen.includes("{")) return chosen;

  let out = "";
  let i = 0;
  for (;;) {
    const open = chosen.indexOf("{", i);
    if (open < 0) return out + chosen.slice(i);
    out += chosen.slice(i, open);
    const close = chosen.indexOf("}", open + 1);
    if (close < 0) return out + chosen.slice(open);
    const name = chosen.slice(open + 1, close);
    out += Object.prototype.hasOwnProperty.call(args, name) ? String(args[name]) : chosen.slice(open, close + 1);
    i = close + 1;
  }
}

/**
 * The message of `key` (with or without "js.") in the page language, else the
 * Portuguese `fallback`, formatted with `args`.
 */
export function t(key: string, fallback: string, args?: MessageArgs, doc: Document = document): string {
  const messages = clientData(doc)?.messages;
  // The locale files' own spelling ("js.call.offline") names the same message.
  if (key.startsWith("js.")) key = key.slice(3);
  const text = messages && Object.prototype.hasOwnProperty.call(messages, key) ? messages[key] : fallback;
  return format(text, args);
}

/** Brazilian reais in a language: "R$ -1.234,56", or "-R$1,234.56" in English. */
export function money(cents: number, lang: string = pageLang()): string {
  const negative = cents < 0;
  const abs = Math.abs(Math.trunc(cents));
  const whole = Math.floor(abs / 100).toString();
  const rest = String(abs % 100).padStart(2, "0");
  const en = lang === "en";
  const grouped = whole.replace(/\B(?=(\d{3})+(?!\d))/g, en ? "," : ".");
  if (en) return `${negative ? "-" : ""}R$${grouped}.${rest}`;
  return `R$ ${negative ? "-" : ""}${grouped},${rest}`;
}

/**
 * A guest page address in the page language: on a multilingual page the
 * `lang` query value is set to the page language; otherwise the address is
 * returned as given.
 */
export function withLang(href: string, doc: Document = document): string {
  const data = clientData(doc);
  if (!data || (data.offered?.length ?? 0) < 2) return href;
  const url = new URL(href, doc.baseURI);
  url.searchParams.set("lang", pageLang(doc));
  return url.origin === new URL(doc.baseURI).origin ? url.pathname + url.search + url.hash : url.href;
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null; // storage disabled
  }
}

/**
 * Keeps the language a guest picks in the switch on the device, and brings a
 * guest who comes back through an address without `lang` (a QR code) to the
 * page in that language. Returns true when the page is being replaced.
 */
export function initLangChoice(doc: Document = document): boolean {
  doc.addEventListener("click", (ev) => {
    const link = (ev.target as Element | null)?.closest?.("[data-lang-choice]");
    const code = link?.getAttribute("data-lang-choice");
    if (code) storage()?.setItem(storageKey, code);
  });

  const to = chosenLangURL(doc);
  if (to === null) return false;
  doc.location.replace(to);
  return true;
}

/**
 * The address of this page in the language the guest chose on the device,
 * when this page came without `lang` in another one: where initLangChoice
 * takes the guest; null when the page stays.
 */
export function chosenLangURL(doc: Document = document): string | null {
  const data = clientData(doc);
  const stored = storage()?.getItem(storageKey);
  if (!data || !stored || !data.offered?.includes(stored) || stored === pageLang(doc)) return null;
  const url = new URL(doc.location.href);
  if (url.searchParams.has("lang")) return null;
  url.searchParams.set("lang", stored);
  return url.pathname + url.search + url.hash;
}
