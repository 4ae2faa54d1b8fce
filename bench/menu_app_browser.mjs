// The browser half of the app page's benchmark (bench/menu_page.sh): opens
// the app-style menu page in the system's headless Chromium and measures,
// inside the page, the time from navigation to the MenuApp island mounted
// (the page's root marked live) and the time from a click on a dish's name
// to its sheet open and laid out (median and worst of several runs). Then
// the same with the CPU slowed down four times (as a phone is), where "to
// interactive" is the time from navigation to the island mounted and the
// page's script answering (the root marked live and data-menu-ready); each
// figure also shows where that falls against the document parsed (its
// domInteractive). As in
// menu_page_browser.mjs, the marks are noted inside the page by an observer
// added before the page's scripts, and each run loads the page in a new tab
// and again in that tab (warm renderer, cache off), at a name on the
// network as a guest's phone reaches it.
//
//   node bench/menu_app_browser.mjs <app page address>

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

import { afterFirstFrames, asGuest, firstPaint, guestArgs, loadMarked, watchMarks } from "./browser_marks.mjs";

const web = path.join(path.dirname(new URL(import.meta.url).pathname), "..", "apps", "corvanel", "web");
const { chromium } = createRequire(path.join(web, "package.json"))("playwright-core");
const url = asGuest(process.argv[2]);
const runs = Number(process.env.RUNS || 5);

const profile = fs.mkdtempSync(path.join(os.tmpdir(), "corvanel-bench-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CORVANEL_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", ...guestArgs],
});
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const worst = (xs) => Math.max(...xs);
// Where the page answered against its document parsed: the islands of a
// long menu mount while it is still being parsed.
const sinceParse = (ms) =>
  ms >= 0 ? `${ms.toFixed(0)} ms of it after the document was parsed` : `${(-ms).toFixed(0)} ms before the document was parsed`;

await watchMarks(context, { island: "[data-menu-app].is-live", ready: "[data-menu-app].is-live[data-menu-ready]" });

// One series of page loads at a CPU slowdown: the island's mount, the page
// answering (from navigation and from the document parsed) in a new tab and
// again in the same tab, and the sheets.
async function series(rate) {
  const mounts = [];
  const ready = [];
  const afterParse = [];
  const warmMounts = [];
  const warmReady = [];
  const opens = [];
  const paints = [];
  let dishes = 0;
  for (let i = 0; i < runs; i++) {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
    await cdp.send("Emulation.setCPUThrottlingRate", { rate });
    const at = await loadMarked(page, url);
    mounts.push(at.island);
    ready.push(at.ready);
    afterParse.push(at.ready - at.parsed);
    dishes = await page.locator("[data-item-open]").count();
    // A guest taps a page already shown: after its first frames.
    await afterFirstFrames(page);
    paints.push(await firstPaint(page));
    for (const nth of [3, 150, 290]) {
      opens.push(
        await page.evaluate(async (n) => {
          const links = document.querySelectorAll(".app-row [data-item-open]");
          const link = links[Math.min(n, links.length - 1)];
          const t0 = performance.now();
          link.click();
          while (!document.querySelector("dialog[open][data-dish-sheet]")) await new Promise((r) => setTimeout(r, 0));
          void document.querySelector("dialog[open][data-dish-sheet]").offsetHeight; // its layout
          const took = performance.now() - t0;
          history.back();
          while (document.querySelector("[data-dish-sheet]")) await new Promise((r) => setTimeout(r, 10));
          return took;
        }, nth),
      );
    }
    const warm = await loadMarked(page, url);
    warmMounts.push(warm.island);
    warmReady.push(warm.ready);
    await cdp.detach();
    await page.close();
  }
  return { mounts, ready, afterParse, warmMounts, warmReady, opens, dishes, paints };
}

try {
  const normal = await series(1);
  const slow = await series(4);
  const { mounts, opens, dishes } = normal;
  console.log(`browser (app page): ${dishes} dish links; MenuApp mounted after ${median(mounts).toFixed(0)} ms in a new tab (median of ${runs}, worst ${worst(mounts).toFixed(0)} ms; the page first shown after ${median(normal.paints).toFixed(0)} ms), ${median(normal.warmMounts).toFixed(0)} ms in a warm tab (worst ${worst(normal.warmMounts).toFixed(0)} ms) (aim: under 250 ms)`);
  console.log(`browser (app page): click to open sheet ${median(opens).toFixed(1)} ms median, ${worst(opens).toFixed(1)} ms worst (aim: under 50 ms worst)`);
  console.log(`browser (app page): to interactive ${median(normal.ready).toFixed(0)} ms (median of ${runs}, worst ${worst(normal.ready).toFixed(0)} ms), ${sinceParse(median(normal.afterParse))}`);
  console.log(`browser (app page), CPU 4x slower: MenuApp mounted after ${median(slow.mounts).toFixed(0)} ms (worst ${worst(slow.mounts).toFixed(0)} ms); to interactive ${median(slow.ready).toFixed(0)} ms in a new tab (median of ${runs}, worst ${worst(slow.ready).toFixed(0)} ms), ${sinceParse(median(slow.afterParse))}; ${median(slow.warmReady).toFixed(0)} ms in a warm tab (worst ${worst(slow.warmReady).toFixed(0)} ms) (aim: under 600 ms)`);
  console.log(`browser (app page), CPU 4x slower: click to open sheet ${median(slow.opens).toFixed(1)} ms median, ${worst(slow.opens).toFixed(1)} ms worst`);
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
