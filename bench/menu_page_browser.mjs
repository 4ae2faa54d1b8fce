// The browser half of bench/menu_page.sh: opens the table's menu page in the
// system's headless Chromium and measures, inside the page, the time from
// navigation to the MenuOrder island mounted and the time of one filter pass
// after typing into the search field (median and worst of several passes).
//
//   node bench/menu_page_browser.mjs <page address>

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const web = path.join(path.dirname(new URL(import.meta.url).pathname), "..", "apps", "corvanel", "web");
const { chromium } = createRequire(path.join(web, "package.json"))("playwright-core");
const url = process.argv[2];
const runs = Number(process.env.RUNS || 5);

const profile = fs.mkdtempSync(path.join(os.tmpdir(), "corvanel-bench-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CORVANEL_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  const mounts = [];
  const passes = [];
  for (let i = 0; i < runs; i++) {
    const page = await context.newPage();
    await page.goto(url, { waitUntil: "commit" });
    await page.waitForFunction(() => document.querySelector(".menu-order-island") !== null, null, { polling: "raf" });
    mounts.push(await page.evaluate(() => performance.now()));
    await page.waitForFunction(() => document.querySelector(".public-menu[data-menu-ready]") !== null);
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
    await page.close();
  }
  const dishes = await (async () => {
    const page = await context.newPage();
    await page.goto(url);
    const n = await page.locator("[data-menu-item]").count();
    await page.close();
    return n;
  })();
  console.log(`browser: ${dishes} dish elements; island mounted after ${median(mounts).toFixed(0)} ms (median of ${runs}, worst ${Math.max(...mounts).toFixed(0)} ms)`);
  console.log(`browser: filter pass ${median(passes).toFixed(2)} ms median, ${Math.max(...passes).toFixed(2)} ms worst (aim: under 16 ms)`);
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
