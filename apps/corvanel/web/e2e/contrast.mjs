// The contrast of the text a page really shows, measured in the browser:
// every element that holds text of its own (and every filled-in field) under
// the chosen roots is read with getComputedStyle, its colour is laid over
// the backgrounds of its ancestors (their alpha and opacity included, as the
// browser paints them), and the WCAG 2 ratio of the two must reach 4.5:1 (the
// AA level for normal text, asked here of every text). Disabled controls are
// left out, as are texts that only screen readers get (visually hidden) and
// texts that are not painted at all.
//
//   problems.push(...(await checkContrast(page, "classic menu", ".public-menu")));

/** What the page says about its texts: one line per text, with its ratio. */
export async function contrastReport(page, { roots = "body", min = 4.5 } = {}) {
  return await page.evaluate(
    ([rootSelector, minimum]) => {
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 1;
      const ctx = canvas.getContext("2d", { willReadFrequently: true });
      const cache = new Map();
      // Any colour the browser knows (rgb, oklch, color(), color-mix ...) as
      // 8-bit sRGB with alpha 0..1, through a one-pixel canvas.
      const rgba = (css) => {
        if (cache.has(css)) return cache.get(css);
        ctx.clearRect(0, 0, 1, 1);
        ctx.fillStyle = "#000";
        ctx.fillStyle = css;
        ctx.fillRect(0, 0, 1, 1);
        const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
        const out = a === 0 ? [0, 0, 0, 0] : [r, g, b, a / 255];
        cache.set(css, out);
        return out;
      };
      const over = (top, below) => {
        const a = top[3] + below[3] * (1 - top[3]);
        if (a === 0) return [0, 0, 0, 0];
        const ch = (i) => (top[i] * top[3] + below[i] * below[3] * (1 - top[3])) / a;
        return [ch(0), ch(1), ch(2), a];
      };
      const mix = (a, b, t) => [0, 1, 2, 3].map((i) => a[i] * t + b[i] * (1 - t));
      const lum = ([r, g, b]) => {
        const lin = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
        return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
      };
      const hex = (c) => "#" + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, "0")).join("");

      // What the browser paints behind everything: the root's background,
      // else the body's (it propagates to the canvas), else white.
      const page = (() => {
        for (const el of [document.documentElement, document.body]) {
          const c = rgba(getComputedStyle(el).backgroundColor);
          if (c[3] > 0) return over(c, [255, 255, 255, 1]);
        }
        return [255, 255, 255, 1];
      })();

      // The painted colour of `leaf` drawn inside the chain of ancestors
      // (outermost first): each one's background is laid over what is
      // behind it, and its opacity mixes the result with that backdrop.
      const paint = (chain, leaf) => {
        const render = (i, behind) => {
          if (i === chain.length) return over(leaf, behind);
          const s = chain[i];
          const inner = over(s.bg, behind);
          return mix(render(i + 1, inner), behind, s.opacity);
        };
        return render(0, page);
      };

      const hiddenForEyes = (el) => {
        for (let e = el; e && e !== document.body; e = e.parentElement) {
          const s = getComputedStyle(e);
          if (s.clipPath === "inset(50%)" || (s.clip !== "auto" && s.clip !== "")) return true;
          if (s.position === "absolute" && parseFloat(s.width) <= 1 && parseFloat(s.height) <= 1 && s.overflow !== "visible") return true;
        }
        return false;
      };

      const hasOwnText = (el) => {
        if (el.matches("input:not([type=hidden]):not([type=checkbox]):not([type=radio]):not([type=range]), textarea, select")) {
          return (el.value ?? "").trim() !== "";
        }
        for (const n of el.childNodes) if (n.nodeType === Node.TEXT_NODE && n.textContent.trim()) return true;
        return false;
      };
      const textOf = (el) => {
        if (el.matches("input, textarea")) return el.value;
        if (el.matches("select")) return el.selectedOptions[0]?.textContent ?? "";
        return Array.from(el.childNodes)
          .filter((n) => n.nodeType === Node.TEXT_NODE)
          .map((n) => n.textContent)
          .join(" ");
      };
      const nameOf = (el) => {
        const cls = Array.from(el.classList).slice(0, 3).join(".");
        return el.tagName.toLowerCase() + (cls ? "." + cls : "");
      };

      const seen = new Set();
      const lines = [];
      for (const root of document.querySelectorAll(rootSelector)) {
        for (const el of [root, ...root.querySelectorAll("*")]) {
          if (seen.has(el) || !hasOwnText(el)) continue;
          seen.add(el);
          if (el.closest("script, style, template, noscript, option, optgroup")) continue;
          if (el.closest(":disabled, [aria-disabled='true'], [inert]")) continue;
          if (!el.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue;
          const rect = el.getBoundingClientRect();
          if (rect.right < 0) continue; // parked off screen (a ticket measured for printing)
          if (hiddenForEyes(el)) continue;

          const chain = [];
          let image = false;
          for (let e = el; e; e = e.parentElement) {
            const s = getComputedStyle(e);
            if (s.backgroundImage !== "none" && e !== document.documentElement && e !== document.body) image = true;
            chain.unshift({ bg: rgba(s.backgroundColor), opacity: parseFloat(s.opacity) });
          }
          const style = getComputedStyle(el);
          const fg = paint(chain, rgba(style.color));
          const bg = paint(chain, [0, 0, 0, 0]);
          if (chain.reduce((o, s) => o * s.opacity, 1) === 0) continue;
          const [l1, l2] = [lum(fg), lum(bg)].sort((a, b) => b - a);
          const ratio = (l1 + 0.05) / (l2 + 0.05);
          lines.push({
            text: textOf(el).replace(/\s+/g, " ").trim().slice(0, 40),
            element: nameOf(el),
            color: hex(fg),
            background: hex(bg),
            ratio: Math.round(ratio * 100) / 100,
            image,
            ok: image || ratio >= minimum,
          });
        }
      }
      return lines;
    },
    [roots, min],
  );
}

/** The report's failing texts as problem lines of a flow. */
export function contrastProblems(label, lines) {
  return lines
    .filter((l) => !l.ok)
    .map((l) => `contrast on ${label}: "${l.text}" (${l.element}) ${l.color} on ${l.background} is ${l.ratio}:1, below 4.5:1`);
}

/** A report and its failures in one call; the roots must hold some text
 *  (a selector that matches nothing would pass unseen). */
export async function checkContrast(page, label, roots) {
  const lines = await contrastReport(page, { roots });
  if (!lines.length) throw new Error(`contrast on ${label}: no text under ${roots}`);
  return contrastProblems(label, lines);
}

/** Scrolls a guest menu (either style) until its index marks category
 *  number `n` (0 = the first section) as the one in view, and returns the
 *  locator of that selected chip. */
export async function scrollToCategory(page, n) {
  const id = await page.evaluate((n) => {
    const section = document.querySelectorAll("[data-menu-category]")[n];
    // Its top 130 px below the window's top: inside the band the index watches.
    window.scrollTo(0, section.getBoundingClientRect().top + window.scrollY - 130);
    return section.id;
  }, n);
  const chip = page.locator(`.menu-index a.is-current[href="#${id}"]`);
  await chip.waitFor({ timeout: 5000 });
  return chip;
}

/** The focus ring and the border of a field against what is behind the
 *  field: 3:1 at least (non-text contrast). The field is focused from the
 *  script, which shows its ring as the keyboard does. */
export async function checkFieldEdges(page, label, selector) {
  await page.focus(selector);
  const found = await page.evaluate((selector) => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    const rgba = (css) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = "#000";
      ctx.fillStyle = css;
      ctx.fillRect(0, 0, 1, 1);
      return Array.from(ctx.getImageData(0, 0, 1, 1).data);
    };
    const lum = ([r, g, b]) => {
      const lin = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const ratio = (a, b) => {
      const [l1, l2] = [lum(a), lum(b)].sort((x, y) => y - x);
      return Math.round(((l1 + 0.05) / (l2 + 0.05)) * 100) / 100;
    };
    const el = document.querySelector(selector);
    // The first painted background behind the field.
    let behind = [255, 255, 255, 255];
    for (let e = el.parentElement; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] === 255) {
        behind = c;
        break;
      }
    }
    const s = getComputedStyle(el);
    return {
      focused: document.activeElement === el && el.matches(":focus-visible"),
      ring: s.outlineStyle === "none" ? null : ratio(rgba(s.outlineColor), behind),
      border: s.borderTopStyle === "none" ? null : ratio(rgba(s.borderTopColor), behind),
    };
  }, selector);
  const problems = [];
  if (!found.focused) problems.push(`focus ring on ${label}: ${selector} did not take a visible focus`);
  else if (found.ring === null || found.ring < 3) problems.push(`focus ring on ${label}: ${selector} has ${found.ring ?? "no ring"}:1, below 3:1`);
  if (found.border !== null && found.border < 3) problems.push(`field border on ${label}: ${selector} is ${found.border}:1, below 3:1`);
  return problems;
}
