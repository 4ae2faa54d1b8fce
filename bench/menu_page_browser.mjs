// The browser half of bench/menu_page.sh: opens the table's menu page in the
// system's headless Chromium and measures, inside the page, the time from
// navigation to the MenuOrder island mounted and the time of one filter pass
// after typing into the search field (median and worst of several passes),
// the field focused first as a guest's tap does (the page reads its dishes
// then; that time is shown apart).
// Then the same with the CPU slowed down four times (as a phone is), where
// "to interactive" is the time from navigation to the island mounted and the
// page's script answering (its data-menu-ready marker); each figure also
// shows where that falls against the document parsed (its domInteractive).
//
// The times are taken inside the page: an observer the bench adds before
// the page's own scripts notes when each marker appears (polling from the
// bench would add its own round trips). Each run opens the page in a new
// tab, where the browser first starts the tab's renderer, and then once more
// in that tab, with the cache still off: the renderer is warm, as a phone's
// browser that keeps one ready, and every byte is fetched again.
//
// The pages are opened as a guest's phone reaches them, at a name on the
// network over plain HTTP (asGuest in browser_marks.mjs), not at the
// loopback address the server listens on.
//
// With a second address (a small page of the same server), it first prints
// this browser's floor: how long that page takes to be parsed, the part of
// every figure here that no page can go below on this machine; and the same
// at the loopback address, where the server's opener policy gives each new
// tab's page a renderer of its own.
//
//   node bench/menu_page_browser.mjs <page address> [small page address]

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

import { afterFirstFrames, asGuest, firstPaint, guestArgs, loadMarked, watchMarks } from "./browser_marks.mjs";

const web = path.join(path.dirname(new URL(import.meta.url).pathname), "..", "apps", "corvanel", "web");
const { chromium } = createRequire(path.join(web, "package.json"))("playwright-core");
const url = asGuest(process.argv[2]);
const small = process.argv[3];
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

await watchMarks(context, { island: ".menu-order-island", ready: ".public-menu[data-menu-ready]" });

// One series of page loads at a CPU slowdown: the island's mount and the
// page answering, from navigation and from the document parsed, in a new
// tab and again in the same tab, and the filter passes.
async function series(rate) {
  const mounts = [];
  const ready = [];
  const afterParse = [];
  const warmMounts = [];
  const warmReady = [];
  const passes = [];
  const focuses = [];
  const paints = [];
  for (let i = 0; i < runs; i++) {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
    await cdp.send("Emulation.setCPUThrottlingRate", { rate });
    const at = await loadMarked(page, url);
    mounts.push(at.island);
    ready.push(at.ready);
    afterParse.push(at.ready - at.parsed);
    // A guest types into a page already shown: the passes start after its
    // first frames, so that none of them is charged the page's first layout.
    await afterFirstFrames(page);
    paints.push(await firstPaint(page));
    focuses.push(
      await page.evaluate(() => {
        const t0 = performance.now();
        document.querySelector("[data-menu-search]").focus();
        return performance.now() - t0;
      }),
    );
    for (const query of ["item 1", "dish 2", "queijo", ""]) {
      passes.push(
        await page.evaluate((q) => {
          const input = document.querySelector("[data-menu-search]");
          const t0 = performance.now();
          input.value = q;
          input.dispatchEvent(new Event("input", { bubbles: true }));
          void document.body.offsetHeight; // the layout the pass caused
          return performance.now() - t0;
        }, query),
      );
    }
    const warm = await loadMarked(page, url);
    warmMounts.push(warm.island);
    warmReady.push(warm.ready);
    await cdp.detach();
    await page.close();
  }
  return { mounts, ready, afterParse, warmMounts, warmReady, passes, focuses, paints };
}

// The small page's document parsed (its domInteractive), from navigation,
// in a new tab and again in the same tab, and its first paint in the new tab.
async function floor(address) {
  const parsed = [];
  const warm = [];
  const paints = [];
  for (let i = 0; i < runs; i++) {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
    for (const into of [parsed, warm]) {
      await page.goto(address, { waitUntil: "domcontentloaded" });
      into.push(await page.evaluate(() => performance.getEntriesByType("navigation")[0].domInteractive));
      if (into === parsed) {
        await afterFirstFrames(page);
        paints.push(await firstPaint(page));
      }
    }
    await cdp.detach();
    await page.close();
  }
  return { parsed, warm, paints };
}

try {
  if (small) {
    const { parsed, warm, paints } = await floor(asGuest(small));
    const loopback = await floor(small);
    const bytes = Buffer.byteLength(await (await fetch(small)).text());
    console.log(`browser floor: a page of ${(bytes / 1024).toFixed(0)} KB (${new URL(small).pathname}) parsed after ${median(parsed).toFixed(0)} ms in a new tab (median of ${runs}, worst ${worst(parsed).toFixed(0)} ms; first shown after ${median(paints).toFixed(0)} ms), ${median(warm).toFixed(0)} ms in a warm tab (worst ${worst(warm).toFixed(0)} ms); at the loopback address (opener policy) ${median(loopback.parsed).toFixed(0)} ms in a new tab (worst ${worst(loopback.parsed).toFixed(0)} ms), ${median(loopback.warm).toFixed(0)} ms in a warm tab`);
  }
  const normal = await series(1);
  const slow = await series(4);
  const dishes = await (async () => {
    const page = await context.newPage();
    await page.goto(url);
    const n = await page.locator("[data-menu-item]").count();
    await page.close();
    return n;
  })();
  const { mounts, passes } = normal;
  console.log(`browser: ${dishes} dish elements; island mounted after ${median(mounts).toFixed(0)} ms in a new tab (median of ${runs}, worst ${worst(mounts).toFixed(0)} ms; the page first shown after ${median(normal.paints).toFixed(0)} ms), ${median(normal.warmMounts).toFixed(0)} ms in a warm tab (worst ${worst(normal.warmMounts).toFixed(0)} ms) (aim: under 150 ms)`);
  console.log(`browser: filter pass ${median(passes).toFixed(2)} ms median, ${worst(passes).toFixed(2)} ms worst (aim: under 8 ms worst); search field focused in ${median(normal.focuses).toFixed(2)} ms median, ${worst(normal.focuses).toFixed(2)} ms worst`);
  console.log(`browser: to interactive ${median(normal.ready).toFixed(0)} ms (median of ${runs}, worst ${worst(normal.ready).toFixed(0)} ms), ${sinceParse(median(normal.afterParse))}`);
  console.log(`browser, CPU 4x slower: island mounted after ${median(slow.mounts).toFixed(0)} ms (worst ${worst(slow.mounts).toFixed(0)} ms); to interactive ${median(slow.ready).toFixed(0)} ms in a new tab (median of ${runs}, worst ${worst(slow.ready).toFixed(0)} ms), ${sinceParse(median(slow.afterParse))}; ${median(slow.warmReady).toFixed(0)} ms in a warm tab (worst ${worst(slow.warmReady).toFixed(0)} ms) (aim: under 600 ms)`);
  console.log(`browser, CPU 4x slower: filter pass ${median(slow.passes).toFixed(2)} ms median, ${worst(slow.passes).toFixed(2)} ms worst`);
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
