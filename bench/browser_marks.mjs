// What the menu browser benchmarks time inside the page: an observer, added
// to every page of the context before the page's own scripts, notes in
// window.__marks when the island and the page's answer first appear
// (polling from the bench would add its own round trips). It starts once
// the document is parsed (the islands mount from then on), so that it adds
// nothing to the parse, and stops once both marks are in, so that it costs
// nothing to what is timed afterwards.

export async function watchMarks(context, selectors) {
  await context.addInitScript((sel) => {
    const marks = (window.__marks = {});
    const watch = new MutationObserver(() => look());
    const look = () => {
      for (const [name, css] of Object.entries(sel)) {
        if (marks[name] === undefined && document.querySelector(css)) marks[name] = performance.now();
      }
      if (Object.keys(marks).length === Object.keys(sel).length) watch.disconnect();
    };
    document.addEventListener("readystatechange", () => {
      if (document.readyState !== "interactive") return;
      watch.observe(document, { subtree: true, childList: true, attributes: true });
      look();
    });
  }, selectors);
}

// Loads `url` in `page` and returns, from navigation, the island mounted,
// the page interactive (island and answer both there) and the document
// parsed.
export async function loadMarked(page, url) {
  await page.goto(url, { waitUntil: "commit" });
  await page.waitForFunction(() => window.__marks && window.__marks.island && window.__marks.ready, null, {
    polling: "raf",
  });
  return page.evaluate(() => ({
    island: window.__marks.island,
    ready: Math.max(window.__marks.island, window.__marks.ready),
    parsed: performance.getEntriesByType("navigation")[0].domInteractive,
  }));
}

// Waits for the page's next two frames: a guest acts on a page already shown.
export async function afterFirstFrames(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}
