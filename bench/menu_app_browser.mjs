// The browser half of the app page's benchmark (bench/menu_page.sh): opens
// the app-style menu page in the system's headless Chromium and measures,
// inside the page, the time from navigation to the MenuApp island mounted
// (the page's root marked live) and the time from a click on a dish's name
// to its sheet open and laid out (median and worst of several runs). Aim:
// a sheet open under 100 ms.
//
//   node bench/menu_app_browser.mjs <app page address>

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
  const opens = [];
  let dishes = 0;
  for (let i = 0; i < runs; i++) {
    const page = await context.newPage();
    await page.goto(url, { waitUntil: "commit" });
    await page.waitForFunction(() => document.querySelector("[data-menu-app].is-live") !== null, null, { polling: "raf" });
    mounts.push(await page.evaluate(() => performance.now()));
    dishes = await page.locator("[data-item-open]").count();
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
    await page.close();
  }
  console.log(`browser (app page): ${dishes} dish links; MenuApp mounted after ${median(mounts).toFixed(0)} ms (median of ${runs}, worst ${Math.max(...mounts).toFixed(0)} ms)`);
  console.log(`browser (app page): click to open sheet ${median(opens).toFixed(1)} ms median, ${Math.max(...opens).toFixed(1)} ms worst (aim: under 100 ms)`);
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
