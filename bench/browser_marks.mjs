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

// When the page first showed content (first-contentful-paint, from
// navigation), read once its first frames are out; NaN without one.
export async function firstPaint(page) {
  return page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? NaN);
}

// A guest's phone opens the menu at the server's address on the
// restaurant's network, over plain HTTP. The bench server listens on the
// loopback address, which the browser counts as a secure origin: there the
// server adds its opener policy (it sends it to trustworthy origins only),
// and Chromium puts the page of a new tab in a browsing context group of its
// own, with a renderer started for it, a wait of about 100 ms here that no
// guest at a table meets. So the pages are opened under a name on the
// network, which the browser resolves to the loopback address (guestArgs).
const guestHost = "corvanel.lan";
export const guestArgs = [`--host-resolver-rules=MAP ${guestHost} 127.0.0.1`];

export function asGuest(address) {
  const u = new URL(address);
  u.hostname = guestHost;
  return u.href;
}
