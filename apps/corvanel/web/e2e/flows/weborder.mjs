// The web-order customer's road on a phone, on an establishment of its own
// that takes web orders without staff acceptance: two dishes put in the bag
// on the public menu go to the checkout, which prices them; delivery to a
// district adds its fee, and the order sent with name, phone, address and
// consent opens the tracking page with its "Senha" and state while the bag
// is left empty, and the next visit to the checkout links to that order. A
// pickup order marked ready on the kitchen display (its API, with the device
// session of its PIN and its CSRF token) turns the tracking page to ready
// (the seconds it took are printed), and it rings. A price raised between the quote and the
// send shows the new total, and the second send goes through. On the plain
// address the checkout hands the bag over to the HTTPS page, whose address
// then loses the fragment while its bag holds the lines; once that order is
// sent, the plain menu's bag drops the lines too. A pause made while the
// menu is open stops the bag on the menu, with the pause's message, instead
// of at the checkout, and the menu takes the bag again once ordering
// resumes. Without scripts the checkout shows its notice.

import path from "node:path";
import { checkAxe, checkReflow } from "../a11y.mjs";
import { checkFieldEdges } from "../contrast.mjs";

const est = 4;
const slug = "pastelaria-rede";
const kdsToken = "kds" + "w".repeat(23);
const ids = { category: 801, pastel: 811, caldo: 812, coxinha: 813 };
const cartKey = `corvanel-cart:web:${slug}`;
const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const districts = [
  { id: 1, name: "Centro", feeCents: 500, minutes: 20 },
  { id: 2, name: "Boa Vista", feeCents: 800, minutes: 30 },
];

const text = async (locator) => ((await locator.textContent()) ?? "").replace(/\s+/g, " ").trim();

export async function seed(server, h) {
  const pin = await h.bcryptHash("5791");
  const settings = {
    web_orders_enabled: true,
    web_orders_pickup: true,
    web_orders_delivery: true,
    web_orders_pay_cash: true,
    web_orders_pay_card: true,
    web_orders_require_accept: false,
    web_orders_prep_minutes: 25,
    web_orders_districts: districts,
    tv_room_pin: pin,
  };
  const set = Object.entries(settings)
    .map(([k, v]) => `'$.${k}', json('${JSON.stringify(v)}')`)
    .join(", ");
  await h.sqlite(
    server,
    `INSERT INTO establishments (id, name, slug) VALUES (${est}, 'Pastelaria da Rede', '${slug}');` +
      `UPDATE establishments SET kds_token = '${kdsToken}', settings_json = json_set(COALESCE(settings_json, '{}'), ${set}) WHERE id = ${est};` +
      `INSERT INTO menu_categories (id, establishment_id, name, sort_order) VALUES (${ids.category}, ${est}, 'Pastéis', 1);` +
      "INSERT INTO menu_items (id, establishment_id, category_id, name, description, price_cents, sort_order) VALUES " +
      `(${ids.pastel}, ${est}, ${ids.category}, 'Pastel de carne', 'Frito na hora', 1200, 1),` +
      `(${ids.caldo}, ${est}, ${ids.category}, 'Caldo de cana', 'Gelado', 800, 2),` +
      `(${ids.coxinha}, ${est}, ${ids.category}, 'Coxinha', 'De frango', 700, 3);`,
  );
}

// The bag as the page keeps it: in the tab's storage when it holds the key,
// else in the browser's.
async function bagOf(page) {
  return await page.evaluate(
    (key) => JSON.parse(sessionStorage.getItem(key) ?? localStorage.getItem(key) ?? "[]") ?? [],
    cartKey,
  );
}

// Puts the dishes in the bag on the public menu at `base` and continues to
// the checkout.
async function fillBag(page, base, dishes) {
  await page.goto(`${base}/cardapio/${slug}`);
  await page.locator(".menu-order-island").waitFor({ state: "attached" });
  for (const id of dishes) {
    await page.click(`[data-order-add="${id}"]`);
    await page.locator("[data-order-confirm]").click();
    await page.locator("[data-order-sheet]").waitFor({ state: "detached" });
  }
  await page.click("[data-order-bar]");
  await Promise.all([page.waitForNavigation(), page.locator("[data-order-send]").click()]);
}

// A pickup order paid by card from the public menu at `base` (which is also
// its secure address) to the tracking page; for the flow that runs the
// checkout behind a reverse proxy.
export async function pickupOrder(page, base, h) {
  await fillBag(page, base, [ids.coxinha]);
  await page.waitForURL((u) => u.origin === base && u.pathname === `/pedido/${slug}`);
  await page.locator(".web-checkout-total").waitFor();
  await page.getByLabel("Retirada", { exact: true }).check();
  await fillDetails(page, { name: "Paulo Reis", tel: "(81) 97777-1234" });
  await sendReads(page, "Enviar pedido · R$ 7,00");
  await Promise.all([
    page.waitForURL((u) => u.origin === base && u.pathname === `/pedido/${slug}/acompanhar`),
    page.locator(".web-checkout-send").click(),
  ]);
  const state = await text(page.locator(".web-track-state"));
  h.check(state === "Aceito", `tracking state behind the proxy: ${state}`);
}

// The checkout at its secure address, priced.
async function priced(page, server, h) {
  await page.waitForURL((u) => u.origin === server.secureBase && u.pathname === `/pedido/${slug}`);
  await page.locator(".web-checkout-total").waitFor();
}

async function fillDetails(page, { name, tel }) {
  await page.fill("#web-name", name);
  await page.fill("#web-phone", tel);
  await page.getByLabel("Cartão", { exact: false }).check();
  await page.locator(".web-checkout-consent input[name='consent']").check();
}

// Waits for the send button to show the total of a current quote.
async function sendReads(page, want) {
  const send = page.locator(".web-checkout-send");
  await page
    .waitForFunction(
      (want) => document.querySelector(".web-checkout-send")?.textContent?.replace(/\s+/g, " ").trim() === want,
      want,
    )
    .catch(async () => {
      throw new Error(`send button reads ${JSON.stringify(await text(send))}, not ${JSON.stringify(want)}`);
    });
}

// The menu's bag priced at the checkout; delivery with its fee; the sent
// order's tracking page; the bag left empty.
async function deliveryOrder(server, h, problems) {
  const { context, close } = await h.launch(phone);
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await fillBag(page, server.secureBase, [ids.pastel, ids.caldo]);
    await priced(page, server, h);
    h.check((await bagOf(page)).map((l) => l.itemId).join() === `${ids.pastel},${ids.caldo}`, "the checkout's bag");
    const names = await page.locator(".web-checkout-line-name").allTextContents();
    h.check(
      names.map((n) => n.trim()).join("|") === "1× Pastel de carne|1× Caldo de cana",
      `checkout lines: ${JSON.stringify(names)}`,
    );
    h.check((await text(page.locator(".web-checkout-subtotal"))) === "R$ 20,00", "subtotal of the bag");
    h.check((await text(page.locator(".web-checkout-total"))) === "R$ 20,00", "total before the delivery fee");

    await page.getByLabel("Entrega", { exact: true }).check();
    await page.selectOption("#web-district", String(districts[1].id));
    await sendReads(page, "Enviar pedido · R$ 28,00");
    h.check((await text(page.locator(".web-checkout-total"))) === "R$ 28,00", "total with Boa Vista's fee");
    await page.fill("#web-street", "Rua das Flores");
    await page.fill("#web-number", "120");
    await fillDetails(page, { name: "Bruna Lima", tel: "(81) 98765-4321" });
    await page.screenshot({ path: path.join(h.outDir, "web-checkout.png"), fullPage: true });
    problems.push(...(await checkAxe(page, "web checkout")));
    problems.push(...(await checkReflow(page, "web checkout", { shot: path.join(h.outDir, "web-checkout-text-200.png") })));
    problems.push(...(await checkFieldEdges(page, "web checkout", "#web-street")));

    await Promise.all([
      page.waitForURL((u) => u.pathname === `/pedido/${slug}/acompanhar`),
      page.locator(".web-checkout-send").click(),
    ]);
    h.check(/^[a-z2-7]{26}$/.test(new URL(page.url()).searchParams.get("t") ?? ""), `tracking address: ${page.url()}`);
    await page.locator(".web-track-state").waitFor();
    h.check((await text(page.locator(".web-track-number small"))) === "Senha", "no Senha on the tracking page");
    h.check(/^[1-9]\d*$/.test(await text(page.locator(".web-track-number strong"))), "no number under Senha");
    const state = await text(page.locator(".web-track-state"));
    h.check(state === "Aceito", `tracking state: ${state}`);
    h.check((await text(page.locator(".web-track-total"))) === "R$ 28,00", "tracking total");
    h.check((await bagOf(page)).length === 0, `the bag after sending: ${JSON.stringify(await bagOf(page))}`);
    await page.screenshot({ path: path.join(h.outDir, "web-track.png"), fullPage: true });
    problems.push(...(await checkAxe(page, "web order tracking")));
    problems.push(...(await checkReflow(page, "web order tracking")));

    // The next visit to the checkout offers the recent order's tracking link.
    const trackPath = new URL(page.url()).pathname + new URL(page.url()).search;
    await page.goto(`${server.secureBase}/pedido/${slug}`);
    const recent = page.locator(".web-checkout-recent a");
    await recent.waitFor();
    h.check((await recent.getAttribute("href")) === trackPath, `recent order link: ${await recent.getAttribute("href")}`);
  } finally {
    await close();
  }
}

// The kitchen display's device session: the PIN page, then its CSRF token
// from the board's properties.
async function kitchenSession(server, h, context, problems) {
  const board = await context.newPage();
  h.watch(board, problems);
  await board.goto(`${server.secureBase}/kds/${kdsToken}`);
  await board.getByRole("heading", { name: "Entrar no KDS" }).waitFor();
  await board.fill('input[name="pin"]', "5791");
  await Promise.all([board.waitForNavigation(), board.getByRole("button", { name: "Entrar" }).click()]);
  const props = await board.locator('[data-vue="KdsBoard"]').getAttribute("data-props");
  const csrf = JSON.parse(props ?? "{}").csrfToken;
  h.check(typeof csrf === "string" && csrf.length > 0, `no CSRF token in the board's properties: ${props}`);
  await board.close();
  const api = `${server.secureBase}/api/kds/${kdsToken}`;
  return {
    async orders() {
      const res = await context.request.get(`${api}/orders`);
      h.check(res.status() === 200, `kitchen orders answered ${res.status()}`);
      return (await res.json()).orders ?? [];
    },
    async act(id, action) {
      const res = await context.request.post(`${api}/orders/${id}/${action}`, { headers: { "X-CSRF-Token": csrf } });
      h.check(res.status() === 200, `kitchen ${action} of order ${id} answered ${res.status()}: ${await res.text()}`);
    },
  };
}

// A pickup order marked ready on the kitchen display: the tracking page
// follows (the seconds it took are printed) and rings.
async function readyRings(server, h, problems) {
  const { context, close } = await h.launch(phone);
  const kds = await h.launch({});
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await page.addInitScript(() => {
      window.__rings = 0;
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function (...args) {
        window.__rings++;
        return play.apply(this, args);
      };
      const start = AudioScheduledSourceNode.prototype.start;
      AudioScheduledSourceNode.prototype.start = function (...args) {
        window.__rings++;
        return start.apply(this, args);
      };
    });
    await fillBag(page, server.secureBase, [ids.coxinha]);
    await priced(page, server, h);
    await page.getByLabel("Retirada", { exact: true }).check();
    await sendReads(page, "Enviar pedido · R$ 7,00");
    await fillDetails(page, { name: "Caio Nunes", tel: "(81) 99876-5432" });
    const following = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/public/pedido/${slug}/acompanhar/eventos`);
    await Promise.all([
      page.waitForURL((u) => u.pathname === `/pedido/${slug}/acompanhar`),
      page.locator(".web-checkout-send").click(),
    ]);
    await page.locator(".web-track-state", { hasText: "Aceito" }).waitFor();
    const number = await text(page.locator(".web-track-number strong"));
    // The customer taps once, which lets the page play sound.
    await page.locator(".web-track-label").click();
    await page.waitForFunction(() => !document.querySelector(".web-track-unlock"));
    // The page must be following the order before the kitchen acts.
    h.check((await following).status() === 200, "the tracking page's stream did not open");
    const ringsBefore = await page.evaluate(() => window.__rings);

    const kitchen = await kitchenSession(server, h, kds.context, problems);
    const mine = (await kitchen.orders()).find((o) => (o.items ?? []).some((i) => i.name === "Coxinha"));
    h.check(mine, "the web order's kitchen order is not on the kitchen display");
    // The kitchen starts it, then marks it ready.
    await kitchen.act(mine.id, "start");
    await page.locator(".web-track-state", { hasText: "Em preparo" }).waitFor();
    h.check(!(await page.getByRole("button", { name: "Parar aviso" }).count()), "the page rang while preparing");
    const marked = Date.now();
    await kitchen.act(mine.id, "ready");
    await page
      .locator(".web-track-state", { hasText: "Seu pedido está pronto!" })
      .waitFor()
      .catch(async () => {
        throw new Error(`the tracking page reads ${JSON.stringify(await text(page.locator(".web-track-state")))} after ready`);
      });
    const seconds = ((Date.now() - marked) / 1000).toFixed(2);
    await page.waitForFunction((n) => window.__rings > n, ringsBefore).catch(() => {
      throw new Error("the tracking page did not ring when the order became ready");
    });
    await page.getByRole("button", { name: "Parar aviso" }).waitFor();
    h.check((await text(page.locator(".web-track-number strong"))) === number, "the number changed at ready");
    await page.screenshot({ path: path.join(h.outDir, "web-track-ready.png"), fullPage: true });
    console.log(`weborder: the tracking page showed ready ${seconds} s after the kitchen`);
  } finally {
    await close();
    await kds.close();
  }
}

// A price raised after the quote: the refused send shows the new total,
// and the second send goes through.
async function priceChanged(server, h, problems) {
  const { context, close } = await h.launch(phone);
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await fillBag(page, server.secureBase, [ids.pastel]);
    await priced(page, server, h);
    await page.getByLabel("Retirada", { exact: true }).check();
    await sendReads(page, "Enviar pedido · R$ 12,00");
    await fillDetails(page, { name: "Dora Alves", tel: "(81) 99123-4567" });
    await h.sqlite(server, `UPDATE menu_items SET price_cents = 1500 WHERE id = ${ids.pastel};`);
    const submitUrl = `${server.secureBase}/api/public/pedido/${slug}`;
    const refused = page.waitForResponse((r) => r.url() === submitUrl && r.request().method() === "POST");
    await page.locator(".web-checkout-send").click();
    const answer = await refused;
    h.check(answer.status() === 409, `the send after the price change answered ${answer.status()}`);
    await page.locator(".web-checkout-error").waitFor();
    const message = await text(page.locator(".web-checkout-error"));
    h.check(message === "Os valores mudaram. Confira o resumo antes de enviar.", `refusal message: ${message}`);
    h.check((await text(page.locator(".web-checkout-total"))) === "R$ 15,00", "the new total is not shown");
    await sendReads(page, "Enviar pedido · R$ 15,00");
    await page.screenshot({ path: path.join(h.outDir, "web-checkout-price.png"), fullPage: true });
    await Promise.all([
      page.waitForURL((u) => u.pathname === `/pedido/${slug}/acompanhar`),
      page.locator(".web-checkout-send").click(),
    ]);
    await page.locator(".web-track-state").waitFor();
    h.check((await text(page.locator(".web-track-total"))) === "R$ 15,00", "tracking total after the new price");
  } finally {
    await close();
    await h.sqlite(server, `UPDATE menu_items SET price_cents = 1200 WHERE id = ${ids.pastel};`);
  }
}

// From the plain address: the checkout hands the bag to the HTTPS page,
// which drops the fragment from its address and keeps the lines in its bag.
async function handOver(server, h, problems) {
  const { context, close } = await h.launch(phone);
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    const arrived = [];
    page.on("framenavigated", (f) => {
      if (f === page.mainFrame()) arrived.push(f.url());
    });
    await fillBag(page, server.base, [ids.pastel, ids.coxinha]);
    await priced(page, server, h);
    h.check(
      arrived.some((u) => u === `${server.base}/pedido/${slug}`),
      `the plain checkout was not on the way: ${arrived.join(" → ")}`,
    );
    h.check(
      arrived.some((u) => u.startsWith(`${server.secureBase}/pedido/${slug}#sacola=`)),
      `the secure page was not opened with the bag: ${arrived.join(" → ")}`,
    );
    h.check(new URL(page.url()).hash === "", `the secure address keeps its fragment: ${page.url()}`);
    const bag = await bagOf(page);
    const lines = bag.map((l) => `${l.itemId}×${l.quantity}`).join();
    h.check(lines === `${ids.pastel}×1,${ids.coxinha}×1`, `the secure bag: ${JSON.stringify(bag)}`);
    h.check(bag.every((l) => /^[0-9a-f]{32}$/.test(l.cartId ?? "")), `bag lines without ids: ${JSON.stringify(bag)}`);
    h.check((await text(page.locator(".web-checkout-total"))) === "R$ 19,00", "the handed bag is not priced");

    // Once ordered, the lines also leave the bag the plain menu still keeps,
    // through the receipts of the lines.
    const plain = await context.newPage();
    h.watch(plain, problems);
    const plainBag = async () => {
      await plain.goto(`${server.base}/cardapio/${slug}`);
      await plain.locator(".menu-order-island").waitFor({ state: "attached" });
      return (await bagOf(plain)).map((l) => l.cartId);
    };
    h.check((await plainBag()).join() === bag.map((l) => l.cartId).join(), "the plain bag is not the handed one");
    await page.getByLabel("Retirada", { exact: true }).check();
    await fillDetails(page, { name: "Elisa Prado", tel: "(81) 99345-6789" });
    await Promise.all([
      page.waitForURL((u) => u.pathname === `/pedido/${slug}/acompanhar`),
      page.locator(".web-checkout-send").click(),
    ]);
    await page.locator(".web-track-state").waitFor();
    await plainBag();
    await plain
      .waitForFunction((key) => JSON.parse(sessionStorage.getItem(key) ?? localStorage.getItem(key) ?? "[]")?.length === 0, cartKey)
      .catch(async () => {
        throw new Error(`the plain menu keeps the ordered lines: ${JSON.stringify(await bagOf(plain))}`);
      });
  } finally {
    await close();
  }
}

// Without scripts the checkout says what it needs.
// Staff pause web ordering while the guest has the menu open: "Continuar"
// keeps the bag on the menu with the pause's message and the notice stays
// in view; when ordering resumes and the guest comes back to the page, the
// bag goes on to the checkout.
async function pausedWhileBrowsing(server, h, problems) {
  const { context, close } = await h.launch(phone);
  const pause = (on) =>
    h.sqlite(
      server,
      `UPDATE establishments SET settings_json = json_set(settings_json, '$.web_orders_paused', json('${on}'), ` +
        `'$.web_orders_pause_message', 'Cozinha cheia, voltamos em 20 minutos.') WHERE id = ${est};`,
    );
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await page.goto(`${server.secureBase}/cardapio/${slug}`);
    await page.locator(".menu-order-island").waitFor({ state: "attached" });
    await page.click(`[data-order-add="${ids.pastel}"]`);
    await page.locator("[data-order-confirm]").click();
    await page.locator("[data-order-sheet]").waitFor({ state: "detached" });
    await pause(true);
    await page.click("[data-order-bar]");
    await page.locator("[data-order-review] [data-order-send]").click();
    const message = page.locator("[data-order-review] [data-order-message]");
    await message.waitFor({ timeout: 10_000 });
    h.check(
      (await text(message)) === "Pedidos pela web: Cozinha cheia, voltamos em 20 minutos.",
      `the paused menu says ${JSON.stringify(await text(message))}`,
    );
    h.check(new URL(page.url()).pathname === `/cardapio/${slug}`, `the bag left for ${page.url()}`);
    h.check(await page.locator("[data-order-review] [data-order-send]").isDisabled(), "Continuar is still offered while paused");
    await page.keyboard.press("Escape");
    const banner = page.locator(".web-ordering-closed[data-ordering-closed]");
    await banner.waitFor({ timeout: 5_000 });
    h.check((await text(banner)) === "Pedidos pela web: Cozinha cheia, voltamos em 20 minutos.", `banner: ${await text(banner)}`);
    await page.screenshot({ path: path.join(h.outDir, "web-menu-paused.png") });
    problems.push(...(await checkAxe(page, "web menu, paused")));

    // Resumed: the guest comes back to the page and the bag goes on.
    await pause(false);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await banner.waitFor({ state: "detached", timeout: 10_000 });
    await page.click("[data-order-bar]");
    await Promise.all([page.waitForNavigation(), page.locator("[data-order-review] [data-order-send]").click()]);
    await priced(page, server, h);
  } finally {
    await pause(false);
    await close();
  }
}

async function withoutScripts(server, h, problems) {
  const { context, close } = await h.launch({ ...phone, javaScriptEnabled: false });
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await page.goto(`${server.secureBase}/pedido/${slug}`);
    // Found by its element: text locators skip what a <noscript> holds.
    const notice = page.locator(".web-order-page noscript p");
    h.check(await notice.isVisible(), "no notice without scripts");
    h.check((await text(notice)) === "Ative o JavaScript para fazer seu pedido.", `notice: ${await text(notice)}`);
  } finally {
    await close();
  }
}

export default {
  name: "weborder",
  async run(server, h) {
    const problems = [];
    await seed(server, h);
    await deliveryOrder(server, h, problems);
    await readyRings(server, h, problems);
    await priceChanged(server, h, problems);
    await handOver(server, h, problems);
    await pausedWhileBrowsing(server, h, problems);
    await withoutScripts(server, h, problems);
    // The refusal the flow provokes on purpose.
    const wanted = [
      new RegExp(`^HTTP 409 for ${server.secureBase}/api/public/pedido/${slug}$`),
      /^console error on .*\/pedido\/.*: Failed to load resource: the server responded with a status of 409/,
    ];
    return problems.filter((p) => !wanted.some((re) => re.test(p)));
  },
};
