// Accessibility checks of the pages the flows open, shared by every flow:
//
//  - checkAxe: one axe-core pass (the WCAG 2.1 A and AA rules) over the page
//    as it stands, at phone size (390 × 844) for guest pages and at phone and
//    screen size (1280 × 800) for staff and TV pages. A serious or critical
//    violation is a problem of the flow, printed with every element it names;
//    every violation, whatever its impact, goes to the run's summary
//    (axeSummary, written by browser.mjs to axe-<unit>.json in the output
//    folder).
//  - checkReflow: the page reflows without sideways scrolling at 320 px wide
//    and, at phone width, with the browser's text at 200 %, with every text
//    ×2 and zoomed to 200 %.
//  - checkDialogFocus: an open dialog keeps Tab and Shift+Tab inside itself
//    and Escape closes it with the focus back on its opener.
//  - checkTabWalk: Tab from the top of the page to its end stops only at
//    controls a person sees: each on the screen, inside the frames that
//    scroll it, and not under anything (a sticky bar, a closed menu).
//
//   problems.push(...(await checkAxe(page, "classic menu")));
//   problems.push(...(await checkAxe(board, "kitchen display", { staff: true })));

import fs from "node:fs";
import { createRequire } from "node:module";

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

export const phoneSize = { width: 390, height: 844 };
export const screenSize = { width: 1280, height: 800 };
const tags = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];
const failing = new Set(["serious", "critical"]);

// Every violation seen in the run: { page, size, rule, impact, count, targets }.
const seen = [];

/** The run's violations, grouped by rule, impact and page. */
export function axeSummary() {
  return seen.map(({ targets, ...rest }) => rest);
}

const sizeText = (s) => `${s.width}×${s.height}`;

// Waits until the page has laid itself out again after a resize: two frames.
async function settle(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Runs `fn` at each size in turn and puts the page back at its own size.
async function atSizes(page, sizes, fn) {
  const own = page.viewportSize();
  try {
    for (const size of sizes) {
      if (!own || own.width !== size.width || own.height !== size.height) {
        await page.setViewportSize(size);
        await settle(page);
      }
      await fn(size);
    }
  } finally {
    const now = page.viewportSize();
    if (own && (now.width !== own.width || now.height !== own.height)) {
      await page.setViewportSize(own);
      await settle(page);
    }
  }
}

/** One axe pass per size; returns the serious and critical violations as
 *  problem lines. `staff` adds the screen size. */
export async function checkAxe(page, label, { staff = false } = {}) {
  const problems = [];
  await atSizes(page, staff ? [phoneSize, screenSize] : [phoneSize], async (size) => {
    // The page's policy allows only its own scripts; evaluate() runs outside it.
    if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(axeSource);
    const violations = await page.evaluate(async (values) => {
      const result = await window.axe.run(document, { runOnly: { type: "tag", values }, resultTypes: ["violations"] });
      return result.violations.map((v) => ({
        rule: v.id,
        impact: v.impact,
        help: v.help,
        targets: v.nodes.map((n) => n.target.join(" ")),
        summaries: v.nodes.map((n) => n.failureSummary?.split("\n").slice(1).join(" ").trim() ?? ""),
      }));
    }, tags);
    for (const v of violations) {
      seen.push({ page: label, size: sizeText(size), rule: v.rule, impact: v.impact, count: v.targets.length });
      if (!failing.has(v.impact)) continue;
      const where = v.targets.map((t, i) => `${t}${v.summaries[i] ? ` (${v.summaries[i].slice(0, 160)})` : ""}`);
      problems.push(`axe on ${label} at ${sizeText(size)}: ${v.rule} (${v.impact}) ${v.help}:\n      ${where.join("\n      ")}`);
    }
  });
  return problems;
}

/** The page fits its window's width, without sideways scrolling, in each of
 *  the states a guest on a phone meets (returns problems):
 *   - 320 px wide;
 *   - at phone width with the browser's text size at 200 % (its default font
 *     size doubled, as a phone's text-size setting does: sizes in rem and em
 *     follow it, fixed pixel sizes do not);
 *   - at phone width with every text twice its size, fixed pixel sizes too
 *     (each element's computed size doubled);
 *   - at phone width zoomed to 200 %: the browser's zoom halves the window's
 *     width in CSS pixels, and media queries see the halved width.
 *  The width is compared with the window asked for, not with innerWidth: a
 *  phone's browser widens its layout viewport to a page that overflows, so
 *  innerWidth grows with the fault. `text: false` checks 320 px only (a wall
 *  screen's large type is not meant to grow further, nor a staff page's);
 *  `shot` is a file for a screenshot of the page at 200 % browser text. */
export async function checkReflow(page, label, { text = true, shot = "" } = {}) {
  const problems = [];
  const measure = (width) =>
    page.evaluate((width) => {
      // What sticks out, leaving out what a box of its own scrolls or clips.
      const clipped = (e) => {
        for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
          if (getComputedStyle(a).overflowX !== "visible") return true;
        }
        return false;
      };
      const widest = Array.from(document.body.querySelectorAll("*"))
        .filter((e) => e.getBoundingClientRect().right > width + 1 && e.checkVisibility() && !clipped(e))
        .slice(0, 3)
        .map((e) => e.tagName.toLowerCase() + (typeof e.className === "string" && e.className ? "." + e.className.trim().split(/\s+/).join(".") : ""));
      return {
        scroll: Math.max(document.scrollingElement.scrollWidth, innerWidth),
        widest,
        root: parseFloat(getComputedStyle(document.documentElement).fontSize),
      };
    }, width);
  const report = (m, width, how) => {
    if (m.scroll > width) problems.push(`reflow on ${label} ${how}: ${m.scroll} px wide in a ${width} px window (${m.widest.join(", ")})`);
  };
  const narrow = { width: 320, height: 640 };
  await atSizes(page, [narrow], async () => report(await measure(narrow.width), narrow.width, "at 320 px"));
  if (!text) return problems;
  await atSizes(page, [phoneSize], async () => {
    const before = (await measure(phoneSize.width)).root;
    const cdp = await page.context().newCDPSession(page);
    try {
      await cdp.send("Page.setFontSizes", { fontSizes: { standard: 32, fixed: 26 } });
      await settle(page);
      const m = await measure(phoneSize.width);
      if (m.root < before * 1.9) problems.push(`text size on ${label}: the root text stays ${m.root} px when the browser's text size doubles`);
      report(m, phoneSize.width, "at 200 % text");
      if (shot) {
        // A full-page screenshot resizes the page's emulation, which puts
        // the browser's text size back; the window is made as tall as the
        // page instead, the size set again, and the window shot as it is.
        const height = await page.evaluate(() => document.scrollingElement.scrollHeight);
        await page.setViewportSize({ width: phoneSize.width, height: Math.max(phoneSize.height, height) });
        await cdp.send("Page.setFontSizes", { fontSizes: { standard: 32, fixed: 26 } });
        await settle(page);
        await page.screenshot({ path: shot });
        await page.setViewportSize(phoneSize);
      }
    } finally {
      await cdp.send("Page.setFontSizes", { fontSizes: { standard: 16, fixed: 13 } });
      await cdp.detach();
      await settle(page);
    }
    // Every element's text at twice its computed size, each measured before
    // any is changed; the inline sizes the page had are put back after.
    await page.evaluate(() => {
      const all = [document.documentElement, ...document.body.querySelectorAll("*")];
      const sizes = all.map((e) => parseFloat(getComputedStyle(e).fontSize));
      window.__reflowTextTwice = all.map((e, i) => {
        const was = [e.style?.getPropertyValue("font-size") ?? "", e.style?.getPropertyPriority("font-size") ?? ""];
        e.style?.setProperty("font-size", `${sizes[i] * 2}px`, "important");
        return [e, was];
      });
    });
    try {
      await settle(page);
      report(await measure(phoneSize.width), phoneSize.width, "with every text ×2");
    } finally {
      await page.evaluate(() => {
        for (const [e, [value, priority]] of window.__reflowTextTwice ?? []) {
          if (value) e.style.setProperty("font-size", value, priority);
          else e.style?.removeProperty("font-size");
        }
        delete window.__reflowTextTwice;
      });
      await settle(page);
    }
  });
  const zoomed = { width: phoneSize.width / 2, height: phoneSize.height / 2 };
  await atSizes(page, [zoomed], async () => report(await measure(zoomed.width), zoomed.width, "zoomed to 200 %"));
  return problems;
}

/** With `dialog` open (a locator of the dialog) and `opener` the control
 *  that opened it: Tab and Shift+Tab keep the focus inside, Escape closes it
 *  and the focus is back on the opener. Returns problems. */
export async function checkDialogFocus(page, label, dialog, opener) {
  const problems = [];
  const inside = () => dialog.evaluate((d) => d.contains(document.activeElement));
  const focused = () => page.evaluate(() => {
    const e = document.activeElement;
    return e ? e.tagName.toLowerCase() + (e.className && typeof e.className === "string" ? "." + e.className.trim().split(/\s+/).join(".") : "") : "none";
  });
  await page.waitForFunction((d) => d.contains(document.activeElement), await dialog.elementHandle()).catch(() => {});
  if (!(await inside())) problems.push(`dialog ${label}: focus not moved into it on opening (on ${await focused()})`);
  const stops = await dialog.evaluate(
    (d) => d.querySelectorAll("a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])").length,
  );
  // Round the dialog once forwards and once backwards, and one step past.
  for (const key of ["Tab", "Shift+Tab"]) {
    for (let i = 0; i <= stops; i++) {
      await page.keyboard.press(key);
      if (!(await inside())) {
        problems.push(`dialog ${label}: ${key} number ${i + 1} left it for ${await focused()}`);
        break;
      }
    }
  }
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" }).catch(() => problems.push(`dialog ${label}: Escape did not close it`));
  const back = await opener.evaluate((o) => o === document.activeElement).catch(() => false);
  if (!back) problems.push(`dialog ${label}: focus not back on its opener after Escape (on ${await focused()})`);
  return problems;
}

/** Walks the page with Tab from its top to its end (at most `max` stops) at
 *  the window's present size; every control the focus reaches must be seen
 *  where it is: on the screen, inside each ancestor that clips it, and what a
 *  tap at its centre would hit (itself, something inside it or its label).
 *  Answers the problems and the stops' names. */
export async function checkTabWalk(page, label, { max = 150 } = {}) {
  const problems = [];
  const stops = [];
  // The walk starts at the top of the page: the body takes the focus for a moment.
  await page.evaluate(() => {
    window.scrollTo(0, 0);
    document.body.setAttribute("tabindex", "-1");
    document.body.focus();
    document.body.removeAttribute("tabindex");
  });
  for (let i = 0; i < max; i++) {
    await page.keyboard.press("Tab");
    const at = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body || el === document.documentElement) return null;
      const name = (el.getAttribute("aria-label") || el.textContent || el.getAttribute("name") || el.tagName).trim().replace(/\s+/g, " ").slice(0, 40);
      const r = el.getBoundingClientRect();
      const faults = [];
      const style = getComputedStyle(el);
      if (style.visibility === "hidden" || r.width === 0 || r.height === 0) faults.push("not drawn");
      if (r.right <= 0 || r.bottom <= 0 || r.left >= innerWidth || r.top >= innerHeight) faults.push("off the screen");
      // Clipped away by a scrolling or clipping ancestor.
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        const o = getComputedStyle(p);
        if (o.overflowX === "visible" && o.overflowY === "visible") continue;
        const b = p.getBoundingClientRect();
        if (r.right <= b.left + 1 || r.left >= b.right - 1 || r.bottom <= b.top + 1 || r.top >= b.bottom - 1) {
          faults.push(`outside the frame of ${p.className || p.tagName}`);
          break;
        }
      }
      if (!faults.length) {
        const x = Math.min(Math.max((r.left + r.right) / 2, 0), innerWidth - 1);
        const y = Math.min(Math.max((r.top + r.bottom) / 2, 0), innerHeight - 1);
        const hit = document.elementFromPoint(x, y);
        const labels = Array.from(el.labels ?? []);
        if (!hit || !(hit === el || el.contains(hit) || labels.some((l) => l.contains(hit)))) {
          faults.push(`under ${hit ? hit.className || hit.tagName : "nothing"}`);
        }
      }
      // Back at a control met before: the walk went round.
      const again = el.dataset.tabWalk === "1";
      el.dataset.tabWalk = "1";
      return { name, faults, top: Math.round(r.top), left: Math.round(r.left), again };
    });
    if (!at) {
      if (stops.length) break;
      continue;
    }
    if (at.again) break;
    stops.push(at.name);
    if (at.faults.length) problems.push(`${label}: Tab stop ${stops.length} "${at.name}" (at ${at.left}, ${at.top}) is ${at.faults.join(", ")}`);
  }
  await page.evaluate(() => document.querySelectorAll("[data-tab-walk]").forEach((e) => e.removeAttribute("data-tab-walk")));
  if (!stops.length) problems.push(`${label}: Tab reached no control`);
  return { problems, stops };
}
