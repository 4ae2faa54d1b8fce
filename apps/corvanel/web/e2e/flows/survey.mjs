// The satisfaction survey in a real browser, over the TLS listener: a guest
// on a phone opens the survey from the table page's button, answers it with
// phone and consent, and the wheel reveals the prize ("Abrindo seu
// presente…", then after 900 ms on the page's clock the prize and the
// voucher panel); with reduced motion the prize shows at once; without
// scripts the voucher panel is simply there and the form still submits. An
// administrator on the metrics tab sees the page ask the feed every 20 s of
// its clock, one request at a time, gain the guest's answer, say when the
// feed fails, and ask nothing while the tab is hidden. The survey is
// switched off again at the end, for the flows that follow.

import path from "node:path";
import { checkAxe, checkReflow } from "../a11y.mjs";

export const token = "pesq" + "s".repeat(22);
const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const text = async (locator) => ((await locator.textContent()) ?? "").replace(/\s+/g, " ").trim();

export async function seed(server, h) {
  await h.sqlite(
    server,
    "UPDATE survey_settings SET survey_enabled = 1, game_mode = 'wheel', participation_rule = 'free' " +
      "WHERE establishment_id = 1;" +
      "UPDATE prizes SET active = 1 WHERE establishment_id = 1 AND position = 1;" +
      "UPDATE call_buttons SET active = 1 WHERE establishment_id = 1 AND kind = 'survey';" +
      `INSERT INTO tables (establishment_id, label, public_token) VALUES (1, 'Mesa Pesquisa', '${token}');`,
  );
}

// Answers every seeded question and leaves a phone with consent.
export async function answer(page, number) {
  const groups = page.locator("fieldset.survey-question");
  for (const i of [0, 1, 2]) await groups.nth(i).getByText("5 de 5", { exact: true }).click();
  await groups.nth(3).locator('input[value="9"]').check();
  await groups.nth(4).getByText("Agilidade", { exact: true }).click();
  await page.locator('input[name="phone"]').fill(number);
  await page.locator('input[name="consent"]').check();
  await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Enviar minha avaliação" }).click()]);
}

async function guestWithScripts(server, h, problems) {
  const { context, close } = await h.launch(phone);
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await page.clock.install();
    await page.goto(`${server.secureBase}/m/${token}`);
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: /Avalie e ganhe/ }).click()]);
    h.check(new URL(page.url()).pathname === `/p/${token}/avaliar`, `the survey button led to ${page.url()}`);
    h.check(
      (await text(page.locator(".survey-lead"))) === "Mesa Pesquisa · Sua experiência orienta nossas próximas melhorias.",
      "survey lead line",
    );
    await page.screenshot({ path: path.join(h.outDir, "survey-form.png"), fullPage: true });
    problems.push(...(await checkAxe(page, "survey form")));
    problems.push(...(await checkReflow(page, "survey form", { shot: path.join(h.outDir, "survey-form-text-200.png") })));
    // At doubled text on a 360 px phone a chip too wide for the rest of its
    // row goes whole to the next one: no word of a chip is cut in two.
    const cdp = await page.context().newCDPSession(page);
    await page.setViewportSize({ width: 360, height: 740 });
    await cdp.send("Page.setFontSizes", { fontSizes: { standard: 32, fixed: 26 } });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const cut = await page.locator(".survey-tag > span").evaluateAll((spans) =>
      spans.flatMap((span) => {
        const node = span.firstChild;
        const words = node ? [...node.textContent.matchAll(/[^\s-]+/g)] : [];
        return words
          .filter((m) => {
            const r = document.createRange();
            r.setStart(node, m.index);
            r.setEnd(node, m.index + m[0].length);
            return new Set([...r.getClientRects()].map((b) => Math.round(b.top))).size > 1;
          })
          .map((m) => m[0]);
      }),
    );
    if (cut.length) problems.push(`survey chips at doubled text on 360 px cut the words ${cut.join(", ")}`);
    await page.locator(".survey-tags").first().scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(h.outDir, "survey-chips-text-200.png") });
    await cdp.send("Page.setFontSizes", { fontSizes: { standard: 16, fixed: 13 } });
    await cdp.detach();
    await page.setViewportSize(phone.viewport);
    await answer(page, "11987654321");
    h.check((await text(page.locator("h1"))) === "Obrigado por compartilhar!", `result heading: ${await text(page.locator("h1"))}`);
    const voucher = page.locator("[data-survey-voucher]");
    await page.getByRole("button", { name: "Girar e revelar" }).waitFor();
    h.check(!(await voucher.isVisible()), "the voucher shows before the game");
    await page.getByRole("button", { name: "Girar e revelar" }).click();
    await page.getByText("Abrindo seu presente…").waitFor();
    h.check(!(await voucher.isVisible()), "the voucher shows while the present opens");
    await page.clock.fastForward(900);
    await page.getByText("Seu presente: Doce da casa").waitFor();
    h.check(await voucher.isVisible(), "no voucher after the reveal");
    // The played button is gone: the focus is on the prize, not on the page.
    await page
      .waitForFunction(() => document.activeElement?.matches(".survey-prize-line"))
      .catch(async () => problems.push(`focus after the reveal is on ${await page.evaluate(() => document.activeElement?.tagName)}, not the prize`));
    h.check(/RES-\d{6}/.test(await text(voucher)), `voucher panel: ${await text(voucher)}`);
    await page.screenshot({ path: path.join(h.outDir, "survey-result.png"), fullPage: true });
    problems.push(...(await checkAxe(page, "survey result")));
    problems.push(...(await checkReflow(page, "survey result")));
  } finally {
    await close();
  }
}

async function guestReducedMotion(server, h, problems) {
  const { context, close } = await h.launch({ ...phone, reducedMotion: "reduce" });
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await page.goto(`${server.secureBase}/p/${token}/avaliar`);
    await answer(page, "11912345678");
    await page.getByRole("button", { name: "Girar e revelar" }).click();
    await page.getByText("Seu presente: Doce da casa").waitFor();
    h.check(await page.locator("[data-survey-voucher]").isVisible(), "reduced motion: no voucher after the reveal");
  } finally {
    await close();
  }
}

async function guestWithoutScripts(server, h, problems) {
  const { context, close } = await h.launch({ ...phone, javaScriptEnabled: false });
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await page.goto(`${server.secureBase}/p/${token}/avaliar`);
    await answer(page, "11900000000");
    const voucher = page.locator("[data-survey-voucher]");
    h.check(await voucher.isVisible(), "without scripts the voucher panel is hidden");
    h.check((await text(voucher)).includes("Mostre ao garçom:"), `voucher panel without scripts: ${await text(voucher)}`);
    await page.screenshot({ path: path.join(h.outDir, "survey-result-noscript.png"), fullPage: true });
  } finally {
    await close();
  }
}

async function adminFeed(server, h, problems) {
  const { context, close } = await h.launch({});
  const mine = [];
  try {
    const page = await context.newPage();
    h.watch(page, mine);
    await page.clock.install();
    await h.login(page, server);
    let open = 0;
    let most = 0;
    const asked = [];
    const isFeed = (r) => new URL(r.url()).pathname === "/admin/pesquisa/feed";
    page.on("request", (r) => {
      if (!isFeed(r)) return;
      asked.push(new URL(r.url()).search);
      most = Math.max(most, ++open);
    });
    const done = (r) => isFeed(r) && open--;
    page.on("requestfinished", done);
    page.on("requestfailed", done);

    await page.goto(`${server.secureBase}/admin/pesquisa`);
    const status = page.locator(".survey-feed-status");
    await status.waitFor();
    h.check((await text(status)) === "Atualização automática ativa.", `feed status: ${await text(status)}`);
    h.check(asked.length === 0, `the feed was asked before 20 s: ${asked.length}`);
    await page.clock.fastForward(20_000);
    await page.waitForResponse((r) => isFeed(r.request()));
    h.check(asked.length === 1 && asked[0] === "?dias=1", `feed requests after 20 s: ${JSON.stringify(asked)}`);

    // A guest answers; the next read shows it.
    await guestReducedMotion(server, h, problems);
    await page.clock.fastForward(20_000);
    await page.locator(".survey-metrics tbody td", { hasText: "Mesa Pesquisa" }).first().waitFor();
    await page.screenshot({ path: path.join(h.outDir, "survey-admin-metrics.png"), fullPage: true });
    problems.push(...(await checkAxe(page, "survey admin", { staff: true })));

    // The feed fails: the page says so.
    await page.route("**/admin/pesquisa/feed*", (route) => route.fulfill({ status: 503, body: "{}" }));
    await page.clock.fastForward(20_000);
    await status.filter({ hasText: "A atualização está indisponível. Tentaremos novamente em instantes." }).waitFor();
    await page.unroute("**/admin/pesquisa/feed*");

    // A hidden tab asks nothing.
    const before = asked.length;
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await page.clock.fastForward(60_000);
    h.check(asked.length === before, `requests while hidden: ${asked.length - before}`);
    h.check(most === 1, `feed requests at once: ${most}`);
  } finally {
    await close();
  }
  // The one failure asked for: its answer and Chromium's console line.
  for (const line of mine) {
    if (line.startsWith("HTTP 503") && line.includes("/admin/pesquisa/feed")) continue;
    if (line.startsWith("console error") && line.includes("status of 503")) continue;
    problems.push(line);
  }
}

export default {
  name: "survey",
  async run(server, h) {
    const problems = [];
    await seed(server, h);
    try {
      await guestWithScripts(server, h, problems);
      await guestWithoutScripts(server, h, problems);
      await adminFeed(server, h, problems);
    } finally {
      await h.sqlite(server, "UPDATE survey_settings SET survey_enabled = 0 WHERE establishment_id = 1;");
    }
    return problems;
  },
};
