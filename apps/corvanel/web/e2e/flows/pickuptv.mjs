// The pickup-number TV and the waitlist's admin page in the real browser. On
// an establishment of its own that takes web orders without staff
// acceptance, the TV board /tv/{token}/senhas (no PIN) is open with its sound
// and voice switches on; a pickup order sent from a phone shows its number
// under "Em preparo", and once the kitchen display (its API, with the device
// session of its PIN and its CSRF token) marks it ready the number moves to
// "Pronto para retirar" (the seconds it took are printed), highlighted, and
// the TV speaks it. Then, on the first establishment, the administrator
// generates the waitlist's first QR code on /admin/fila and its image shows,
// its join address whole in its field. No console error and no Content
// Security Policy violation.

import path from "node:path";
import { checkAxe, checkReflow } from "../a11y.mjs";

const est = 6;
const slug = "lanchonete-senhas";
const kdsToken = "kds" + "p".repeat(23);
const tvToken = "tv" + "p".repeat(24);
const ids = { category: 901, coxinha: 911 };
const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const screen = { viewport: { width: 1280, height: 720 } };

const text = async (locator) => ((await locator.textContent()) ?? "").replace(/\s+/g, " ").trim();

async function seed(server, h) {
  const pin = await h.bcryptHash("5791");
  const settings = {
    web_orders_enabled: true,
    web_orders_pickup: true,
    web_orders_delivery: false,
    web_orders_pay_cash: true,
    web_orders_pay_card: true,
    web_orders_require_accept: false,
    web_orders_prep_minutes: 20,
    tv_require_pin: false,
    tv_room_pin: pin,
  };
  const set = Object.entries(settings)
    .map(([k, v]) => `'$.${k}', json('${JSON.stringify(v)}')`)
    .join(", ");
  await h.sqlite(
    server,
    `INSERT INTO establishments (id, name, slug) VALUES (${est}, 'Lanchonete das Senhas', '${slug}');` +
      `UPDATE establishments SET kds_token = '${kdsToken}', tv_token = '${tvToken}', ` +
      `settings_json = json_set(COALESCE(settings_json, '{}'), ${set}) WHERE id = ${est};` +
      `INSERT INTO menu_categories (id, establishment_id, name, sort_order) VALUES (${ids.category}, ${est}, 'Salgados', 1);` +
      "INSERT INTO menu_items (id, establishment_id, category_id, name, description, price_cents, sort_order) VALUES " +
      `(${ids.coxinha}, ${est}, ${ids.category}, 'Coxinha', 'De frango', 700, 1);`,
  );
}

// The TV records what it says and starts with both switches on.
function tvInit() {
  window.__spoken = [];
  SpeechSynthesis.prototype.speak = function (u) {
    window.__spoken.push(u.text);
  };
  localStorage.setItem("corvanel-senhas-tv-sound", "on");
  localStorage.setItem("corvanel-senhas-tv-voice", "on");
}

// A pickup order of one Coxinha sent from the phone; its tracking number.
async function pickupOrder(page, server, h) {
  await page.goto(`${server.secureBase}/cardapio/${slug}`);
  await page.locator(".menu-order-island").waitFor({ state: "attached" });
  await page.click(`[data-order-add="${ids.coxinha}"]`);
  await page.locator("[data-order-confirm]").click();
  await page.locator("[data-order-sheet]").waitFor({ state: "detached" });
  await page.click("[data-order-bar]");
  await Promise.all([page.waitForNavigation(), page.locator("[data-order-send]").click()]);
  await page.waitForURL((u) => u.origin === server.secureBase && u.pathname === `/pedido/${slug}`);
  await page.locator(".web-checkout-total").waitFor();
  const pickup = page.getByLabel("Retirada", { exact: true });
  if (await pickup.count()) await pickup.check();
  await page.fill("#web-name", "Rita Sales");
  await page.fill("#web-phone", "(81) 99123-4567");
  await page.getByLabel("Cartão", { exact: false }).check();
  await page.locator(".web-checkout-consent input[name='consent']").check();
  await Promise.all([
    page.waitForURL((u) => u.pathname === `/pedido/${slug}/acompanhar`),
    page.locator(".web-checkout-send").click(),
  ]);
  await page.locator(".web-track-state", { hasText: "Aceito" }).waitFor();
  const number = await text(page.locator(".web-track-number strong"));
  h.check(/^[1-9]\d*$/.test(number), `no number on the tracking page: ${number}`);
  return number;
}

// The kitchen display's device session and its two actions.
async function kitchenSession(server, h, context, problems) {
  const board = await context.newPage();
  h.watch(board, problems);
  await board.goto(`${server.secureBase}/kds/${kdsToken}`);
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

// The list item of the TV's `column` whose number reads exactly `number`.
const numberIn = (page, column, number) =>
  page
    .locator(`${column} .pk-tv-numbers li`)
    .filter({ has: page.locator(".pk-tv-number", { hasText: new RegExp(`^\\s*${number}\\s*$`) }) });

async function pickupBoard(server, h, problems) {
  const tv = await h.launch(screen);
  const mobile = await h.launch(phone);
  const kds = await h.launch({});
  await tv.context.addInitScript(tvInit);
  try {
    const board = await tv.context.newPage();
    h.watch(board, problems);
    await board.goto(`${server.base}/tv/${tvToken}/senhas`);
    await board.locator(".pk-tv-grid").waitFor();
    h.check((await text(board.locator(".pk-tv-caption"))) === "Retirada de pedidos", "the TV's caption");
    h.check((await text(board.locator(".pk-tv-voice"))) === "Voz ligada", "the voice switch is not on");
    // One sound control in the header: the sound switch, asking for the tap
    // while the browser keeps audio locked.
    const soundControls = async () => (await board.locator(".tv-header .tv-sound, .tv-header .pk-tv-sound").allTextContents()).map((t) => t.trim());
    h.check((await soundControls()).join("|") === "Ativar som", `the TV's sound controls: ${JSON.stringify(await soundControls())}`);
    // One tap lets the screen sound and speak.
    await board.locator(".pk-tv-caption").click();
    await board.locator(".pk-tv-sound", { hasText: "Som ligado" }).waitFor({ timeout: 5_000 });
    h.check((await soundControls()).join("|") === "Som ligado", `the TV's sound controls after the tap: ${JSON.stringify(await soundControls())}`);

    const page = await mobile.context.newPage();
    h.watch(page, problems);
    const number = await pickupOrder(page, server, h);
    await numberIn(board, ".pk-tv-preparing", number).waitFor().catch(() => {
      throw new Error(`pickup ${number} is not under "Em preparo" on the TV`);
    });

    const kitchen = await kitchenSession(server, h, kds.context, problems);
    const mine = (await kitchen.orders()).find((o) => (o.items ?? []).some((i) => i.name === "Coxinha"));
    h.check(mine, "the web order's kitchen order is not on the kitchen display");
    await kitchen.act(mine.id, "start");
    const marked = Date.now();
    await kitchen.act(mine.id, "ready");
    await numberIn(board, ".pk-tv-ready", number)
      .and(board.locator(".is-fresh"))
      .waitFor()
      .catch(() => {
        throw new Error(`pickup ${number} is not highlighted under "Pronto para retirar" after ready`);
      });
    const seconds = ((Date.now() - marked) / 1000).toFixed(2);
    h.check(!(await numberIn(board, ".pk-tv-preparing", number).count()), "the number stays under Em preparo");
    await board
      .waitForFunction((n) => window.__spoken.includes(`Pedido ${n}, pronto para retirar.`), number)
      .catch(async () => {
        throw new Error(`the TV did not speak the number: ${JSON.stringify(await board.evaluate(() => window.__spoken))}`);
      });
    await board.screenshot({ path: path.join(h.outDir, "pickup-tv.png") });
    problems.push(...(await checkAxe(board, "pickup TV", { staff: true })));
    problems.push(...(await checkReflow(board, "pickup TV", { text: false })));
    console.log(`pickuptv: the TV showed ready ${seconds} s after the kitchen`);
  } finally {
    await kds.close();
    await mobile.close();
    await tv.close();
  }
}

async function firstQRCode(server, h, problems) {
  // The first establishment's waitlist has no join link yet.
  await h.sqlite(server, "UPDATE establishments SET waitlist_token = NULL WHERE id = 1;");
  const { context, close } = await h.launch(screen);
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await h.login(page, server);
    await page.goto(`${server.secureBase}/admin/fila`);
    h.check(!(await page.locator(".fila-admin-qr").count()), "a QR code before the first one");
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Gerar o primeiro QR Code" }).click()]);
    h.check(new URL(page.url()).search === "?ok=fila-link", `after generating: ${page.url()}`);
    const img = page.locator("img.fila-admin-qr");
    await img.waitFor();
    await page.waitForFunction(() => document.querySelector("img.fila-admin-qr")?.naturalWidth > 0);
    h.check(
      (await text(page.locator(".ui.positive.message"))) === "QR Code da fila gerado. O anterior deixou de funcionar.",
      "the flash after generating",
    );
    // The join address fits its field.
    const link = page.locator("#fila-link");
    const fits = await link.evaluate((el) => el.scrollWidth <= el.clientWidth);
    h.check(fits, `the join address ${await link.inputValue()} does not fit its field`);
    await page.screenshot({ path: path.join(h.outDir, "fila-admin.png"), fullPage: true });
    problems.push(...(await checkAxe(page, "pickup admin", { staff: true })));
  } finally {
    await close();
  }
}

export default {
  name: "pickuptv",
  async run(server, h) {
    const problems = [];
    await seed(server, h);
    await pickupBoard(server, h, problems);
    await firstQRCode(server, h, problems);
    return problems;
  },
};
