// A web order through the staff's hands, on an establishment of its own
// that asks staff to accept: a delivery ordered on the customer's checkout
// (cash, change for R$ 50,00) reaches the manager's board, whose acceptance
// puts its kitchen order on /api/orders. Once the kitchen display marks it
// ready, the manager sends it out with courier A, whose phone lists it
// without a reload; the manager then hands it to courier B, whose phone says
// "Pedido transferido para você" while A's list empties. Each courier's
// phone says what to collect: the amount, the cash the customer hands over
// and the change to take along. B marks it delivered with the money still
// to record: the manager's board shows the debt apart, with B's name (the
// 80 mm receipt printed while the order was on the road told the change to
// take); a cash payment with change then settles it, and the receipt renders
// on 80 mm paper. Couriers sign in at
// /login and open "/" onto their deliveries.

import { spawn } from "node:child_process";
import path from "node:path";
import { checkAxe, checkDialogFocus, checkReflow } from "../a11y.mjs";

const est = 5;
const slug = "cantina-expedicao";
const kdsToken = "kds" + "x".repeat(23);
const ids = { category: 851, pastel: 861, caldo: 862 };
const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const district = { id: 1, name: "Centro", feeCents: 500, minutes: 20 };
const people = {
  manager: { name: "Marta Gerente", email: "marta@expedicao.br", password: "senha-marta-123", role: "manager" },
  courierA: { name: "Alan Moto", email: "alan@expedicao.br", password: "senha-alan-123", role: "courier" },
  courierB: { name: "Bia Bike", email: "bia@expedicao.br", password: "senha-bia-123", role: "courier" },
};

// The first page's size in points as pdfinfo reports it, [width, height].
function pdfPageSize(file) {
  return new Promise((resolve, reject) => {
    let out = "";
    const p = spawn("pdfinfo", [file], { stdio: ["ignore", "pipe", "inherit"] });
    p.stdout.on("data", (d) => (out += d));
    p.on("error", reject);
    p.on("exit", (code) => {
      const m = /Page size:\s+([\d.]+) x ([\d.]+) pts/.exec(out);
      if (code === 0 && m) resolve([Number(m[1]), Number(m[2])]);
      else reject(new Error(`pdfinfo exited with ${code}: ${out}`));
    });
  });
}

// Whether a page size in points is `mm` millimetres, within a third of a
// millimetre (Chromium lays the page on its own device grid).
function isMillimetres([w, h], [wmm, hmm]) {
  const pt = (mm) => (mm * 72) / 25.4;
  return Math.abs(w - pt(wmm)) <= 1 && Math.abs(h - pt(hmm)) <= 1;
}

const text = async (locator) => ((await locator.textContent()) ?? "").replace(/\s+/g, " ").trim();

async function seed(server, h) {
  const pin = await h.bcryptHash("6802");
  const settings = {
    web_orders_enabled: true,
    web_orders_pickup: true,
    web_orders_delivery: true,
    web_orders_pay_cash: true,
    web_orders_require_accept: true,
    web_orders_accept_minutes: 20,
    web_orders_prep_minutes: 25,
    web_orders_districts: [district],
    tv_room_pin: pin,
  };
  const set = Object.entries(settings)
    .map(([k, v]) => `'$.${k}', json('${JSON.stringify(v)}')`)
    .join(", ");
  let users = "";
  for (const p of Object.values(people)) {
    const hash = await h.bcryptHash(p.password);
    users +=
      "INSERT INTO users (establishment_id, name, email, password_hash, role) VALUES " +
      `(${est}, '${p.name}', '${p.email}', '${hash}', '${p.role}');`;
  }
  await h.sqlite(
    server,
    `INSERT INTO establishments (id, name, slug) VALUES (${est}, 'Cantina Expedição', '${slug}');` +
      `UPDATE establishments SET kds_token = '${kdsToken}', settings_json = json_set(COALESCE(settings_json, '{}'), ${set}) WHERE id = ${est};` +
      `INSERT INTO menu_categories (id, establishment_id, name, sort_order) VALUES (${ids.category}, ${est}, 'Pastéis', 1);` +
      "INSERT INTO menu_items (id, establishment_id, category_id, name, description, price_cents, sort_order) VALUES " +
      `(${ids.pastel}, ${est}, ${ids.category}, 'Pastel de queijo', 'Frito na hora', 1200, 1),` +
      `(${ids.caldo}, ${est}, ${ids.category}, 'Caldo de cana', 'Gelado', 800, 2);` +
      users,
  );
}

async function signIn(page, server, h, who, landing) {
  await page.goto(`${server.base}/login`);
  await page.fill('input[name="email"]', who.email);
  await page.fill('input[name="password"]', who.password);
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  h.check(!(await page.locator(".ui.negative.message").count()), `login of ${who.email} refused: ${page.url()}`);
  await h.expectPath(page, landing);
}

// The customer's delivery, paid in cash with change for R$ 50,00, sent from
// the checkout; returns the customer's name shown on the staff board.
async function order(page, server, h) {
  await page.goto(`${server.secureBase}/cardapio/${slug}`);
  await page.locator(".menu-order-island").waitFor({ state: "attached" });
  for (const id of [ids.pastel, ids.caldo]) {
    await page.click(`[data-order-add="${id}"]`);
    await page.locator("[data-order-confirm]").click();
    await page.locator("[data-order-sheet]").waitFor({ state: "detached" });
  }
  await page.click("[data-order-bar]");
  await Promise.all([page.waitForNavigation(), page.locator("[data-order-send]").click()]);
  await page.waitForURL((u) => u.origin === server.secureBase && u.pathname === `/pedido/${slug}`);
  await page.locator(".web-checkout-total").waitFor();
  await page.getByLabel("Entrega", { exact: true }).check();
  await page.selectOption("#web-district", String(district.id));
  await page.fill("#web-street", "Rua do Porto");
  await page.fill("#web-number", "45");
  await page.fill("#web-name", "Clara Nunes");
  await page.fill("#web-phone", "(81) 98888-7777");
  await page.locator('input[name="payment"][value="cash"]').check();
  await page.locator('input[name="needChange"]').check();
  await page.fill("#web-change", "50,00");
  await page.locator(".web-checkout-consent input[name='consent']").check();
  await page
    .waitForFunction(
      () => document.querySelector(".web-checkout-send")?.textContent?.replace(/\s+/g, " ").trim() === "Enviar pedido · R$ 25,00",
    )
    .catch(async () => {
      throw new Error(`send button reads ${JSON.stringify(await text(page.locator(".web-checkout-send")))}`);
    });
  await Promise.all([
    page.waitForURL((u) => u.pathname === `/pedido/${slug}/acompanhar`),
    page.locator(".web-checkout-send").click(),
  ]);
  await page.locator(".web-track-state").waitFor();
}

// The kitchen display's device session and its order API.
async function kitchenSession(server, h, context, problems) {
  const board = await context.newPage();
  h.watch(board, problems);
  await board.goto(`${server.secureBase}/kds/${kdsToken}`);
  await board.getByRole("heading", { name: "Entrar no KDS" }).waitFor();
  await board.fill('input[name="pin"]', "6802");
  await Promise.all([board.waitForNavigation(), board.getByRole("button", { name: "Entrar" }).click()]);
  const props = await board.locator('[data-vue="KdsBoard"]').getAttribute("data-props");
  const csrf = JSON.parse(props ?? "{}").csrfToken;
  h.check(typeof csrf === "string" && csrf.length > 0, `no CSRF token in the kitchen board's properties: ${props}`);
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

// Waits for `locator` on `page`, failing with what `what` names.
async function shown(locator, what) {
  await locator.waitFor().catch(() => {
    throw new Error(what);
  });
}

// Picks `courier` in the order's open dialog and confirms.
async function dialogChoose(card, courier, reason) {
  const dialog = card.locator(".wo-dialog");
  await dialog.waitFor();
  await dialog.locator('select[name="courier"]').selectOption({ label: courier.name });
  if (reason) await dialog.locator('input[name="reason"]').fill(reason);
  await dialog.locator(".wo-confirm").click();
  await dialog.waitFor({ state: "detached" });
}

export default {
  name: "weborderstaff",
  async run(server, h) {
    const problems = [];
    await seed(server, h);
    const staff = await h.launch({ viewport: { width: 1280, height: 900 } });
    const riderA = await h.launch(phone);
    const riderB = await h.launch(phone);
    const customer = await h.launch(phone);
    const kds = await h.launch({});
    try {
      // The couriers land on their deliveries, from /login and from "/".
      const a = await riderA.context.newPage();
      h.watch(a, problems);
      await signIn(a, server, h, people.courierA, "/painel/pedidos-web/entregas");
      await a.goto(`${server.secureBase}/`);
      await h.expectPath(a, "/painel/pedidos-web/entregas");
      h.check((await a.title()).startsWith("Minhas entregas"), `courier A's page title: ${await a.title()}`);
      const menu = (await a.locator(".app-nav a").allTextContents()).map((t) => t.replace(/\s+/g, " ").trim());
      h.check(menu.join("|") === "Minhas entregas", `courier A's menu: ${JSON.stringify(menu)}`);
      await a.locator(".web-courier-board").waitFor();
      const worker = await a.request.get(`${server.secureBase}/sw.js`);
      h.check(worker.status() === 200, `the notices' service worker answered ${worker.status()}`);
      const b = await riderB.context.newPage();
      h.watch(b, problems);
      await signIn(b, server, h, people.courierB, "/painel/pedidos-web/entregas");
      await b.locator(".web-courier-board").waitFor();

      const board = await staff.context.newPage();
      h.watch(board, problems);
      await signIn(board, server, h, people.manager, "/admin");
      // The board's own stream, not the one of the page it leaves.
      const following = board.waitForResponse(
        (r) =>
          new URL(r.url()).pathname === "/api/events" &&
          new URL(r.request().headers().referer ?? r.url()).pathname === "/painel/pedidos-web",
      );
      await board.goto(`${server.secureBase}/painel/pedidos-web`);
      await board.locator(".web-orders-board .wo-status").waitFor();
      // The board follows its stream before the order comes in.
      h.check((await following).status() === 200, "the web orders board's stream did not open");

      const shop = await customer.context.newPage();
      h.watch(shop, problems);
      await order(shop, server, h);

      // The new order reaches the board without a reload; acceptance sends
      // it to the kitchen.
      const card = board.locator(".wo-order", { hasText: "Clara Nunes" });
      await shown(card.locator('[data-action="aceitar"]'), "the board did not show the new order");
      const id = Number(await card.getAttribute("data-id"));
      h.check(id > 0, `the order card has no id: ${await card.getAttribute("data-id")}`);
      const orderCard = board.locator(`.wo-order[data-id="${id}"]`);
      h.check(/troco para R\$\s50,00/.test(await text(orderCard.locator(".wo-money"))), "the board lacks the change asked for");
      await orderCard.locator('[data-action="aceitar"]').click();
      await shown(board.locator(`.wo-order.is-accepted[data-id="${id}"], .wo-order.is-preparing[data-id="${id}"]`), "the order was not accepted");
      const kitchenOrders = await board.request.get(`${server.secureBase}/api/orders`);
      h.check(kitchenOrders.status() === 200, `/api/orders answered ${kitchenOrders.status()}`);
      const open = ((await kitchenOrders.json()).orders ?? []).filter((o) =>
        (o.items ?? []).some((i) => i.name === "Pastel de queijo"),
      );
      h.check(open.length === 1, `/api/orders lists ${open.length} kitchen orders of the web order`);
      const kitchenID = open[0].id;

      // The kitchen prepares it and marks it ready.
      const kitchen = await kitchenSession(server, h, kds.context, problems);
      h.check((await kitchen.orders()).some((o) => o.id === kitchenID), "the kitchen display lacks the order");
      await kitchen.act(kitchenID, "start");
      await kitchen.act(kitchenID, "ready");
      await shown(board.locator(`.wo-order.is-ready[data-id="${id}"] [data-action="saiu"]`), "the board did not show the order ready");

      // Out with courier A: his phone lists it without a reload.
      await orderCard.locator('[data-action="saiu"]').click();
      const sent = Date.now();
      await dialogChoose(orderCard, people.courierA);
      await shown(a.locator(`.wc-order[data-id="${id}"]`), "courier A's board did not list the order");
      const seconds = ((Date.now() - sent) / 1000).toFixed(2);
      const row = a.locator(`.wc-order[data-id="${id}"]`);
      h.check((await text(row.locator(".wc-name"))) === "Clara Nunes", "courier A's row lacks the customer's name");
      h.check((await text(row.locator(".wc-phone"))) === "(81) 98888-7777", `courier A's phone: ${await text(row.locator(".wc-phone"))}`);
      h.check(/Rua do Porto, 45/.test(await text(row.locator(".wc-address"))), "courier A's row lacks the address");
      // What to collect: R$ 25,00 in cash, the customer hands over R$ 50,00.
      const collect = [".wc-collect-amount", ".wc-collect-method", ".wc-collect-change"];
      const collected = [];
      for (const sel of collect) collected.push(await text(row.locator(sel)));
      h.check(
        collected.join(" | ") === "Cobrar R$ 25,00 | Dinheiro · troco para R$ 50,00 | Levar troco: R$ 25,00",
        `courier A's row says ${JSON.stringify(collected)}`,
      );
      await a.screenshot({ path: path.join(h.outDir, "web-courier-a.png"), fullPage: true });
      problems.push(...(await checkAxe(a, "courier page")));
      problems.push(...(await checkReflow(a, "courier page")));
      // The receipt printed for the road tells the change to take along too.
      const slip = await staff.context.newPage();
      h.watch(slip, problems);
      await slip.goto(`${server.secureBase}/painel/pedidos-web/${id}/imprimir?largura=80`);
      const slipText = await text(slip.locator("article.web-order-print"));
      h.check(
        slipText.includes("Pagamento: dinheiro (troco para R$ 50,00; levar troco de R$ 25,00)"),
        `the receipt lacks the change to take: ${slipText}`,
      );
      await slip.close();
      console.log(`weborderstaff: courier A listed the order ${seconds} s after the dispatch`);

      // Handed to courier B: B is told, A's list empties.
      await shown(orderCard.locator('[data-action="trocar-entregador"]'), "no courier change on the dispatched order");
      // From the keyboard: the dialog holds the focus and Escape gives it back.
      const change = orderCard.locator('[data-action="trocar-entregador"]');
      await change.focus();
      await board.keyboard.press("Enter");
      problems.push(...(await checkDialogFocus(board, "Trocar entregador", orderCard.locator(".wo-dialog"), change)));
      await orderCard.locator('[data-action="trocar-entregador"]').click();
      await dialogChoose(orderCard, people.courierB, "moto quebrou");
      await shown(b.locator(".wc-flash", { hasText: "Pedido transferido para você" }), "courier B was not told of the transfer");
      await shown(b.locator(`.wc-order[data-id="${id}"]`), "courier B's board did not list the order");
      await a.locator(`.wc-order[data-id="${id}"]`).waitFor({ state: "detached" }).catch(() => {
        throw new Error("courier A still lists the transferred order");
      });
      await b.screenshot({ path: path.join(h.outDir, "web-courier-b.png"), fullPage: true });

      // B delivers with the money not yet recorded: his phone tells him to
      // settle it; the manager's board shows the debt apart, naming him.
      await shown(b.locator(`.wc-order[data-id="${id}"] .wc-collect-change`, { hasText: "Levar troco: R$ 25,00" }), "courier B's row lacks the change to take");
      // From the keyboard: the button leaves with its row, and the focus goes
      // to the message that says so, not to the page.
      await b.locator(`.wc-order[data-id="${id}"] .wc-deliver`).focus();
      await b.keyboard.press("Enter");
      await b.locator(`.wc-order[data-id="${id}"]`).waitFor({ state: "detached" });
      await shown(b.locator(".wc-flash", { hasText: "entregue. Acerte R$ 25,00 com o caixa." }), "courier B was not told to settle the money");
      await b.waitForFunction(() => document.activeElement?.matches(".wc-flash")).catch(async () => {
        problems.push(`after Entregue the focus is on ${await b.evaluate(() => document.activeElement?.tagName)}, not on the message`);
      });
      await shown(board.locator(`.wo-due .wo-order.is-delivered[data-id="${id}"]`), "the manager's board did not show the unpaid delivery apart");
      const debt = await text(board.locator(`.wo-order[data-id="${id}"] .wo-debt`));
      h.check(
        debt === `Entregue sem pagamento registrado: receber R$ 25,00 com ${people.courierB.name}.`,
        `the board's debt line reads ${JSON.stringify(debt)}`,
      );
      await board.screenshot({ path: path.join(h.outDir, "web-orders-board-due.png"), fullPage: true });

      // Cash of R$ 25,00 paid with R$ 50,00: R$ 25,00 of change.
      const delivered = board.locator(`.wo-order[data-id="${id}"]`);
      await delivered.locator(".wo-pay-toggle").click();
      const pay = delivered.locator("form.wo-pay");
      await pay.locator('select[name="method"]').selectOption("cash");
      h.check((await pay.locator('input[name="amount"]').inputValue()) === "25,00", "the payment form is not on the balance");
      await pay.locator('input[name="tendered"]').fill("50,00");
      await pay.getByRole("button", { name: "Registrar pagamento" }).click();
      await shown(delivered.locator(".wo-change", { hasText: "Troco: R$ 25,00" }), "no change shown after the cash payment");
      await shown(delivered.locator(".wo-payments li", { hasText: "troco R$ 25,00" }), "the payment list lacks the change");
      h.check((await text(delivered.locator(".wo-balance"))) === "R$ 0,00", "the balance after the payment");
      // Settled: the order joins the finished ones and the debt's group goes.
      await shown(board.locator(`.wo-closed .wo-order[data-id="${id}"]`), "the paid order did not join the finished ones");
      h.check(!(await board.locator(".wo-due").count()), "the group of unpaid deliveries stays after the payment");
      await board.screenshot({ path: path.join(h.outDir, "web-orders-board.png"), fullPage: true });
      problems.push(...(await checkAxe(board, "web orders board", { staff: true })));

      // The receipt on 80 mm paper: a 72 mm column on pages of 80 × 140 mm
      // (two items and an address: 2 × 10 + 120).
      const receipt = await staff.context.newPage();
      h.watch(receipt, problems);
      const res = await receipt.goto(`${server.secureBase}/painel/pedidos-web/${id}/imprimir?largura=80`);
      h.check(res?.status() === 200, `the receipt answered ${res?.status()}`);
      const column = await receipt.locator("article.web-order-print").evaluate((e) => getComputedStyle(e).width);
      h.check(Math.abs(parseFloat(column) - (72 * 96) / 25.4) < 1, `the receipt's column is ${column} wide`);
      const pdf = path.join(h.outDir, "web-order-receipt-80.pdf");
      await receipt.emulateMedia({ media: "print" });
      await receipt.pdf({ path: pdf, preferCSSPageSize: true, printBackground: true });
      const size = await pdfPageSize(pdf);
      h.check(isMillimetres(size, [80, 140]), `the 80 mm receipt prints on ${size.join(" x ")} pt, not 80 × 140 mm`);
      await receipt.emulateMedia({ media: "screen" });
      const printed = await text(receipt.locator("article.web-order-print"));
      for (const want of ["Clara Nunes", "Rua do Porto, 45", "1 x Pastel de queijo", "troco para", "Não é documento fiscal."]) {
        h.check(printed.includes(want), `the receipt lacks ${JSON.stringify(want)}: ${printed}`);
      }
      await receipt.screenshot({ path: path.join(h.outDir, "web-order-receipt-80.png"), fullPage: true });
    } finally {
      for (const c of [staff, riderA, riderB, customer, kds]) await c.close();
    }
    // The courier page registers the service worker of its notices; the
    // browser fetches that script past the context's ignoreHTTPSErrors, so
    // the test listener's unknown certificate refuses it (reported as an
    // unknown error when the page is left while the fetch is under way). The
    // script itself is served (checked above).
    const wanted = [
      /^console error on .*\/painel\/pedidos-web\/entregas: An (SSL certificate|unknown) error occurred when fetching the script\.$/,
    ];
    return problems.filter((p) => !wanted.some((re) => re.test(p)));
  },
};
