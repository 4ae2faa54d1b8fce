// What the menu browser benchmarks time inside the page: an observer, added
// to every page of the context before the page's own scripts, notes in
// window.__marks when the island and the page's answer first appear
// (polling from the bench would add its own round trips). It watches from
// the document's start, since the islands of a long menu mount while it is
// still parsed, but only the attributes that scripts change (Vue marks the
// element it mounts in with data-v-app, the page's script marks its root):
// the parser's own insertions make no record, so it adds nothing to the
// parse. It stops once both marks are in, so that it costs nothing to what
// is timed afterwards.

export async function watchMarks(context, selectors) {
  await context.addInitScript((sel) => {
    const marks = (window.__marks = {});
    let done;
    // Settles once both marks are in and the document is parsed.
    window.__marksIn = new Promise((r) => (done = r));
    const settle = () => {
      if (Object.keys(marks).length === Object.keys(sel).length && document.readyState !== "loading") done();
    };
    const watch = new MutationObserver(() => look());
    const look = () => {
      for (const [name, css] of Object.entries(sel)) {
        if (marks[name] === undefined && document.querySelector(css)) marks[name] = performance.now();
      }
      if (Object.keys(marks).length === Object.keys(sel).length) watch.disconnect();
      settle();
    };
    watch.observe(document, {
      subtree: true,
      attributes: true,
      attributeFilter: ["class", "data-menu-ready", "data-v-app", "data-vue-mounted"],
    });
    document.addEventListener("readystatechange", look);
  }, selectors);
}

// Loads `url` in `page` and returns, from navigation, the island mounted,
// the page interactive (island and answer both there) and the document
// parsed, once all three happened. It waits on the page's own promise: a
// polling wait would run the driver's scripts in the page while it loads.
export async function loadMarked(page, url) {
  await page.goto(url, { waitUntil: "commit" });
  for (;;) {
    const at = await page
      .evaluate(() =>
        window.__marksIn?.then(() => ({
          island: window.__marks.island,
          ready: Math.max(window.__marks.island, window.__marks.ready),
          parsed: performance.getEntriesByType("navigation")[0].domInteractive,
        })),
      )
      .catch((e) => {
        // The evaluation met the document before the committed one.
        if (/context was destroyed|navigat/i.test(String(e))) return undefined;
        throw e;
      });
    if (at) return at;
    await new Promise((r) => setTimeout(r, 5));
  }
}

// Waits for the page's next two frames: a guest acts on a page already shown.
export async function afterFirstFrames(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}
