// The kitchen display board in the browser: after the room PIN the board
// shows its empty columns live, and after a reload its sound button says
// "Ativar som" until a tap lets audio play, then "Som ativo"; an order made
// through the staff API appears as card 1 and is announced; keys start,
// ready and recall it, "Desfazer" goes 10 s later by the page's clock; a
// staff cancellation turns the card into a notice that X dismisses; late and
// critical marks follow the order's age; a pizza goes through its steps; a
// dish is sold out from the board, and a room PIN may not do it under the
// "personal" policy; "Imprimir" prints in the browser when no station
// printer is set up, and sends the ticket to the station's printer (a fake
// one on loopback) once one is routed; a new kitchen link stops the board,
// and "Trocar pessoa" leads back to the PIN page.
//
// Until the server side of the kitchen display is in the build, the kitchen
// snapshot answers 404 and this flow only says so.
import net from "node:net";
import path from "node:path";
import { checkContrast } from "../contrast.mjs";
import { checkAxe } from "../a11y.mjs";

const kdsToken = "kds" + "d".repeat(23);
const ids = { chapa: 9301, pizzaria: 9302, lanches: 9201, pizzas: 9202, burger: 9101, pizza: 9102 };
const tables = [
  [9001, "Mesa 31", "kdsmesa" + "a".repeat(19)],
  [9002, "Mesa 32", "kdsmesa" + "b".repeat(19)],
  [9003, "Mesa 33", "kdsmesa" + "c".repeat(19)],
  [9004, "Mesa 34", "kdsmesa" + "d".repeat(19)],
];

// The account of the setup step, made here when this flow runs alone.
async function signIn(page, server, h) {
  await page.goto(`${server.base}/`);
  if (new URL(page.url()).pathname === "/setup") {
    await page.getByRole("link", { name: "Pular etapa" }).click();
    await h.expectPath(page, "/setup");
    await page.fill('input[name="establishment"]', h.admin.establishment);
    await page.fill('input[name="slug"]', h.admin.slug);
    await page.fill('input[name="name"]', h.admin.name);
    await page.fill('input[name="email"]', h.admin.email);
    await page.fill('input[name="password"]', h.admin.password);
    await page.fill('input[name="confirmation"]', h.admin.password);
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Criar conta e continuar" }).click()]);
  }
  await h.login(page, server);
}

// Staff API calls from the signed-in admin page, with its CSRF token.
async function staffPost(page, url, body) {
  return await page.evaluate(
    async ([url, body]) => {
      const res = await fetch(url, {
        method: "POST",
        headers: {
          "Content-Type": "application/json",
          "X-CSRF-Token": document.querySelector('meta[name="csrf-token"]')?.content ?? "",
        },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: res.status, body: await res.json().catch(() => null) };
    },
    [url, body],
  );
}

async function createOrder(page, h, tableId, itemId) {
  const res = await staffPost(page, "/api/orders", { tableId, items: [{ itemId, quantity: 1 }] });
  h.check(res.status === 201, `staff order answered ${res.status}: ${JSON.stringify(res.body)}`);
  return res.body.order.id;
}

async function seed(server, h) {
  const pin = await h.bcryptHash("4321");
  const sql = [
    `UPDATE establishments SET kds_token = '${kdsToken}', settings_json = json_set(settings_json, ` +
      `'$.tv_room_pin', '${pin}', '$.kds_late_minutes', 10, '$.kds_critical_minutes', 20, '$.kds_sold_out', 'all', ` +
      `'$.staff_orders_enabled', json('true'), '$.orders_require_confirmation', json('false')) WHERE id = 1;`,
    `INSERT INTO production_stations (id, establishment_id, name, sort_order, pizza_flow) VALUES ` +
      `(${ids.chapa}, 1, 'Chapa KDS', 90, 0), (${ids.pizzaria}, 1, 'Pizzaria KDS', 91, 1);`,
    `INSERT INTO menu_categories (id, establishment_id, name, sort_order, station_id) VALUES ` +
      `(${ids.lanches}, 1, 'Lanches KDS', 90, ${ids.chapa}), (${ids.pizzas}, 1, 'Pizzas KDS', 91, ${ids.pizzaria});`,
    `INSERT INTO menu_items (id, establishment_id, category_id, name, price_cents) VALUES ` +
      `(${ids.burger}, 1, ${ids.lanches}, 'X-Burger', 2500), (${ids.pizza}, 1, ${ids.pizzas}, 'Pizza Margherita', 5000);`,
    ...tables.map(([id, label, token]) => `INSERT INTO tables (id, establishment_id, label, public_token) VALUES (${id}, 1, '${label}', '${token}');`),
    // The board starts empty: the orders other flows left open are closed.
    `UPDATE order_items SET status = 'cancelled' WHERE status NOT IN ('delivered', 'cancelled') ` +
      `AND order_id IN (SELECT id FROM orders WHERE establishment_id = 1 AND closed_at IS NULL);`,
    `UPDATE orders SET status = 'cancelled', close_reason = 'fim do teste anterior', ` +
      `closed_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE establishment_id = 1 AND closed_at IS NULL;`,
  ];
  await h.sqlite(server, sql.join("\n"));
}

// The board on a phone and on a wide screen: at 390 px one column shows at a
// time under its tabs (with their counts) and a card keeps a readable width;
// at 1280 px the three columns stand side by side without tabs.
async function narrowBoard(board, h, problems) {
  const columns = board.locator(".kds-column");
  const visibleColumns = async () =>
    (await columns.evaluateAll((cs) => cs.filter((c) => c.checkVisibility()).map((c) => c.querySelector(".kds-column-title")?.textContent?.trim())));
  const wide = board.viewportSize();
  try {
    await board.setViewportSize({ width: 1280, height: 800 });
    await board.screenshot({ path: path.join(h.outDir, "kds-board-1280.png"), fullPage: true });
    h.check((await board.locator("[role='tab']").count()) === 0, "tabs on a wide screen");
    h.check((await visibleColumns()).length === 3, `columns at 1280 px: ${await visibleColumns()}`);

    await board.setViewportSize({ width: 390, height: 844 });
    const tabs = board.locator(".kds-tabs [role='tab']");
    await tabs.first().waitFor();
    // Each tab names its column and counts the column's cards.
    const counts = await columns.evaluateAll((cs) => cs.map((c) => c.querySelectorAll(".kds-card:not(.kds-notice)").length));
    const labels = (await tabs.allTextContents()).map((t) => t.trim());
    h.check(
      labels.join("|") === ["Novos", "Em preparo", "Prontos"].map((t, i) => `${t} (${counts[i]})`).join("|"),
      `tabs at 390 px: ${labels.join(", ")} for cards ${counts}`,
    );
    h.check((await visibleColumns()).join() === labels[0], `columns at 390 px: ${await visibleColumns()}`);
    const width = (await board.locator(".kds-column:not([hidden]) .kds-card").first().boundingBox())?.width ?? 0;
    h.check(width >= 300, `a card at 390 px is ${width} px wide`);
    h.check(await board.evaluate(() => document.documentElement.scrollWidth <= 390), "the board scrolls sideways at 390 px");
    await board.screenshot({ path: path.join(h.outDir, "kds-board-390.png"), fullPage: true });
    problems.push(...(await checkContrast(board, "kitchen display at 390 px", ".kds-board")));

    // A tap on a tab, then the arrow key from it, change the column.
    await tabs.nth(1).click();
    h.check((await visibleColumns()).join() === labels[1], `after a tap on ${labels[1]}: ${await visibleColumns()}`);
    await board.keyboard.press("ArrowRight");
    h.check((await visibleColumns()).join() === labels[2], `after ArrowRight: ${await visibleColumns()}`);
    h.check((await tabs.nth(2).getAttribute("aria-selected")) === "true", "ArrowRight did not choose the third tab");
    h.check(await tabs.nth(2).evaluate((t) => document.activeElement === t), "the focus did not follow the tab");
    await board.screenshot({ path: path.join(h.outDir, "kds-board-390-prontos.png"), fullPage: true });
  } finally {
    await board.setViewportSize(wide ?? { width: 1280, height: 720 });
  }
  await board.locator(".kds-tabs").waitFor({ state: "detached" });
  h.check((await visibleColumns()).length === 3, `columns back at the wide screen: ${await visibleColumns()}`);
}

const ago = (minutes) => new Date(Date.now() - minutes * 60_000).toISOString().replace(/\.\d+Z$/, ".000Z");

export default {
  name: "kdsboard",
  async run(server, h) {
    const staff = await h.launch({});
    const kds = await h.launch({});
    const problems = [];
    try {
      const admin = await staff.context.newPage();
      h.watch(admin, problems);
      await signIn(admin, server, h);
      await admin.goto(`${server.secureBase}/painel`);
      await seed(server, h);

      const board = await kds.context.newPage();
      await board.addInitScript(() => {
        window.__printed = 0;
        window.print = () => {
          window.__printed++;
        };
      });
      await board.clock.install();
      await board.goto(`${server.secureBase}/kds/${kdsToken}`);
      await board.getByRole("heading", { name: "Entrar no KDS" }).waitFor();
      await board.fill('input[name="pin"]', "4321");
      await Promise.all([board.waitForNavigation(), board.getByRole("button", { name: "Entrar" }).click()]);

      const probe = await kds.context.request.get(`${server.secureBase}/api/kds/${kdsToken}/orders`);
      if (probe.status() === 404) {
        console.log("kdsboard: the kitchen API answers 404 (its server side is not in this build); flow skipped");
        return [];
      }
      h.watch(board, problems);
      // The stream's answer comes after the board made its audio context; it
      // is awaited before anything looks into the page (see the sound below).
      const following = board.waitForResponse((r) => new URL(r.url()).pathname === `/api/kds/${kdsToken}/events`);
      await board.reload();
      h.check((await following).status() === 200, "the board's stream did not open");

      const heading = (text) => board.locator(".kds-column-title", { hasText: text });
      const live = board.locator(".kds-live");
      for (const t of ["Novos (0)", "Em preparo (0)", "Prontos (0)"]) await heading(t).waitFor();
      await board.locator(".kds-conn", { hasText: "Ao vivo" }).waitFor();

      // Sound: this Chromium runs without an autoplay flag, so after the
      // reload (no tap on the page yet) it keeps the board's AudioContext
      // suspended, and the button says so from the start; a tap on the board
      // resumes the context and the button follows. Playwright's calls into
      // the page count as a gesture in Chromium, and a context made after one
      // starts unlocked: the board made its context before the stream's
      // answer, awaited above before any such call.
      const soundButton = board.locator(".kds-corner button").first();
      const soundLabel = (await soundButton.textContent())?.trim();
      h.check(soundLabel === "Ativar som", `sound button before a tap: ${soundLabel}`);
      await heading("Novos (0)").click();
      await board.locator(".kds-corner button", { hasText: "Som ativo" }).waitFor();

      // A new order: card 1, announced.
      const first = await createOrder(admin, h, tables[0][0], ids.burger);
      await heading("Novos (1)").waitFor();
      await board.waitForFunction(() => document.querySelector(".kds-live")?.textContent === "Novo pedido recebido");
      const card = board.locator(".kds-card", { hasText: "Mesa 31" });
      h.check((await card.locator(".kds-number").textContent())?.trim() === "1", "the new order is not card 1");

      // Keys: 1 selects, I starts; "Desfazer" lasts 10 s; P readies, R recalls.
      await board.keyboard.press("1");
      const started = board.waitForResponse((r) => r.url().includes(`/orders/${first}/start`) && r.request().method() === "POST");
      await board.keyboard.press("i");
      h.check((await started).status() === 200, "start did not answer 200");
      await heading("Em preparo (1)").waitFor();
      await card.getByRole("button", { name: "Desfazer" }).waitFor();
      await board.clock.fastForward(11_000);
      await card.getByRole("button", { name: "Desfazer" }).waitFor({ state: "detached" });
      await board.keyboard.press("p");
      await heading("Prontos (1)").waitFor();
      // The live event can move the card before the board has the answer to
      // its own request; keys on a busy card are ignored.
      await board.locator('.kds-card[aria-busy="true"]').waitFor({ state: "detached" });
      await board.keyboard.press("r");
      await heading("Em preparo (1)").waitFor();
      await card.locator(".kds-badge", { hasText: "Rechamado" }).waitFor();

      // The staff cancels it: the card becomes a notice until X.
      const cancelled = await staffPost(admin, `/api/orders/${first}/cancel`);
      h.check(cancelled.status === 200, `staff cancel answered ${cancelled.status}`);
      const notice = board.locator(".kds-notice", { hasText: "Mesa 31" });
      await notice.waitFor();
      h.check((await notice.textContent()).includes("Cancelado pela equipe. Pare o preparo."), "notice reason");
      await notice.getByRole("button", { name: "Dispensar" }).waitFor();
      await board.keyboard.press("x");
      await notice.waitFor({ state: "detached" });

      // Age: 11 minutes is late, 21 minutes critical.
      const old = await createOrder(admin, h, tables[1][0], ids.burger);
      await h.sqlite(server, `UPDATE orders SET created_at = '${ago(11)}' WHERE id = ${old};`);
      await board.reload();
      await board.locator(".kds-stat", { hasText: "Em atraso 1" }).waitFor();
      const oldCard = board.locator(".kds-card", { hasText: "Mesa 32" });
      h.check((await oldCard.locator(".kds-critical-badge").count()) === 0, "critical at 11 minutes");
      await h.sqlite(server, `UPDATE orders SET created_at = '${ago(21)}' WHERE id = ${old};`);
      await board.reload();
      await oldCard.locator(".kds-critical-badge", { hasText: "Crítico" }).waitFor();

      // A pizza: no start or ready, three step buttons, then packed.
      await createOrder(admin, h, tables[2][0], ids.pizza);
      const pizza = board.locator(".kds-card", { hasText: "Mesa 33" });
      await pizza.waitFor();
      h.check((await pizza.getByRole("button", { name: /^(Iniciar|Pronto)$/ }).count()) === 0, "pizza card has start or ready");
      for (const step of ["Enviar ao forno", "Enviar à embalagem", "Concluir embalagem"]) {
        await pizza.getByRole("button", { name: step }).click();
        await pizza.getByRole("button", { name: step }).waitFor({ state: "detached" });
      }
      await pizza.locator(".kds-step", { hasText: "Embalado" }).waitFor();

      // A third card for the picture.
      await createOrder(admin, h, tables[3][0], ids.burger);
      await board.locator(".kds-card", { hasText: "Mesa 34" }).waitFor();
      await board.screenshot({ path: path.join(h.outDir, "kds-board.png"), fullPage: true });
      problems.push(...(await checkAxe(board, "kitchen display", { staff: true })));

      // Every text of the board reads on its background, a selected card
      // and its badges (Crítico, Embalado, Selecionado) included.
      await board.keyboard.press("1");
      await board.locator(".kds-card.kds-selected").waitFor();
      problems.push(...(await checkContrast(board, "kitchen display", ".kds-board")));
      await board.keyboard.press("Escape");
      await narrowBoard(board, h, problems);

      // Printing without a station printer: the browser prints at once.
      await board.locator(".kds-card", { hasText: "Mesa 34" }).getByRole("button", { name: "Imprimir" }).click();
      await board.waitForFunction(() => window.__printed === 1);

      // Printing on the station's network printer: a fake printer on
      // loopback receives the ticket.
      const received = [];
      const fake = net.createServer((sock) => sock.on("data", (d) => received.push(d)));
      await new Promise((resolve) => fake.listen(0, "127.0.0.1", resolve));
      try {
        await h.sqlite(
          server,
          `INSERT INTO printers (id, establishment_id, name, host, port, confirm_close) ` +
            `VALUES (9401, 1, 'Impressora da chapa', '127.0.0.1', ${fake.address().port}, 0);` +
            `INSERT INTO printer_routes (station_id, establishment_id, printer_id, auto) VALUES (${ids.chapa}, 1, 9401, 0);`,
        );
        await board.locator(".kds-card", { hasText: "Mesa 34" }).getByRole("button", { name: "Imprimir" }).click();
        await board.getByRole("button", { name: /^Na impressora da estação: Impressora da chapa/ }).click();
        h.check(
          await h.until(() => Buffer.concat(received).toString("latin1").includes("X-Burger")),
          "the fake printer received no ticket",
        );
        h.check((await board.evaluate(() => window.__printed)) === 1, "the browser printed a network ticket");
      } finally {
        fake.close();
        await h.sqlite(server, "DELETE FROM printer_routes WHERE printer_id = 9401; DELETE FROM printers WHERE id = 9401;");
      }

      // Sold out from the board.
      await board.getByRole("button", { name: /^Esgotar pratos/ }).click();
      const dish = board.locator(".kds-soldout-dish", { hasText: "X-Burger" });
      await dish.waitFor();
      const availability = board.waitForResponse((r) => r.url().includes(`/menu/${ids.burger}/availability`));
      await dish.getByRole("button", { name: "Esgotar" }).click();
      h.check((await availability).status() === 200, "availability did not answer 200");
      await dish.locator(".kds-muted", { hasText: "Esgotado" }).waitFor();
      await dish.getByRole("button", { name: "Repor" }).click();
      await dish.getByRole("button", { name: "Esgotar" }).waitFor();
      await board.keyboard.press("Escape");

      // Under "personal" the room PIN may only look.
      await h.sqlite(server, `UPDATE establishments SET settings_json = json_set(settings_json, '$.kds_sold_out', 'personal') WHERE id = 1;`);
      await board.reload();
      await board.getByRole("button", { name: /^Esgotar pratos/ }).click();
      await board
        .getByText(
          "Este aparelho entrou com a senha geral do salão. Para esgotar ou repor, entre no KDS com o PIN de uma pessoa.",
        )
        .first()
        .waitFor();
      const buttons = board.locator(".kds-soldout-dish button");
      await buttons.first().waitFor();
      h.check((await buttons.evaluateAll((bs) => bs.every((b) => b.disabled))) === true, "sold-out buttons enabled");
      await board.keyboard.press("Escape");

      // "Trocar pessoa" posts the logout and lands on the PIN page.
      await Promise.all([board.waitForNavigation(), board.getByRole("button", { name: "Trocar pessoa" }).click()]);
      await board.getByRole("heading", { name: "Entrar no KDS" }).waitFor();
      await board.fill('input[name="pin"]', "4321");
      await Promise.all([board.waitForNavigation(), board.getByRole("button", { name: "Entrar" }).click()]);
      await board.locator(".kds-conn", { hasText: "Ao vivo" }).waitFor();

      // A new kitchen link from the admin page stops the board.
      await admin.goto(`${server.secureBase}/admin/configuracoes?aba=pedidos`);
      await Promise.all([admin.waitForNavigation(), admin.getByRole("button", { name: "Gerar novo link" }).click()]);
      await board.getByText("KDS desativado. Recarregue a página.").waitFor();
    } finally {
      await staff.close();
      await kds.close();
    }
    return problems;
  },
};
