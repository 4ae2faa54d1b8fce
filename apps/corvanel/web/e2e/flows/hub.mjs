// The waiters' table hub: a waiter opens /painel/mesas, sees the tables in
// label order, opens table 2, orders a dish choosing its required variation
// and sends it; the order shows on the table; once its lines are ready,
// "Entregar" delivers it and it leaves the list. A dish that sells out while
// it sits in the cart is refused with the API's text, marked, and the cart
// is kept. With staff orders switched off no new order can be started.
// A guest's order from the table's menu, on an establishment that does not
// ask waiters to confirm, went to the kitchen as placed: the hub shows it
// waiting for the kitchen with no Confirmar or Recusar; once confirmation is
// asked of waiters, the same kind of order waits for it with both.
//
// The kitchen's part (readying the lines) goes through the kitchen display's
// API, from a display signed in with the room PIN.

import path from "node:path";
import { checkAxe } from "../a11y.mjs";

const waiter = { name: "Bruno Lima", email: "bruno.hub@example.com", password: "senha-garcom-123" };
// The dish guests order from the table's menu.
const guestDish = 9301;

async function loginAs(page, server, h, who) {
  await page.goto(`${server.base}/login`);
  h.check(page.url().startsWith(`${server.secureBase}/login`), `/login did not lead to the HTTPS panel: ${page.url()}`);
  await page.fill('input[name="email"]', who.email);
  await page.fill('input[name="password"]', who.password);
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  h.check(!(await page.locator(".ui.negative.message").count()), `login of ${who.email} refused: ${page.url()}`);
}

// The hub with table `label` open on its orders.
async function openTable(page, server, label) {
  await page.goto(`${server.secureBase}/painel/mesas`);
  const button = page.locator(".hub-table", { has: page.locator(".hub-table-label", { hasText: new RegExp(`^${label}$`) }) });
  await button.waitFor();
  await button.click();
  await page.locator(".hub-table-view h2", { hasText: `Mesa ${label}` }).waitFor();
}

// The guest orders `dish` (no choices) from the table's menu page.
async function guestOrder(server, h, token, dish, problems) {
  const guest = await h.launch({});
  try {
    const page = await guest.context.newPage();
    h.watch(page, problems);
    await page.goto(`${server.base}/m/${token}/cardapio`);
    await page.locator(".menu-order-island").waitFor({ state: "attached" });
    await page.click(`[data-order-add="${dish}"]`);
    await page.locator("[data-order-confirm]").click();
    await page.locator("[data-order-sheet]").waitFor({ state: "detached" });
    await page.click("[data-order-bar]");
    await page.locator("[data-order-review] [data-order-send]").click();
    await page.locator("[data-order-sent]").waitFor({ timeout: 15_000 });
  } finally {
    await guest.close();
  }
}

async function addToCart(page, dish, variation) {
  await page.locator(".hub-item", { hasText: dish }).click();
  if (variation) {
    // Nothing chosen yet: the required group is asked for.
    await page.getByRole("button", { name: "Adicionar" }).click();
    await page.locator(".hub-choice .negative.message", { hasText: "Escolha uma opção de" }).waitFor();
    await page.getByLabel(variation).check();
  }
  await page.getByRole("button", { name: "Adicionar" }).click();
  await page.locator(".hub-cart-line", { hasText: dish }).waitFor();
}

export default {
  name: "waiters' table hub",
  async run(server, h) {
    const hash = await h.bcryptHash(waiter.password);
    await h.sqlite(
      server,
      // The establishment exists when the setup flow ran before; otherwise it is made here.
      "INSERT OR IGNORE INTO establishments (id, name, slug) VALUES (1, 'Cantina Teste', 'cantina-teste');" +
        "UPDATE establishments SET settings_json = json_set(settings_json, '$.staff_orders_enabled', json('true')) WHERE id = 1;" +
        `INSERT INTO users (establishment_id, name, email, password_hash, role) VALUES (1, '${waiter.name}', '${waiter.email}', '${hash}', 'waiter');` +
        "INSERT INTO menu_categories (establishment_id, name, sort_order) VALUES (1, 'Pratos da casa', 90);" +
        "INSERT INTO menu_items (establishment_id, category_id, name, price_cents, sort_order) " +
        "  SELECT 1, id, 'Risoto', 4200, 0 FROM menu_categories WHERE establishment_id = 1 AND name = 'Pratos da casa';" +
        "INSERT INTO menu_items (establishment_id, category_id, name, price_cents, stock_qty, sort_order) " +
        "  SELECT 1, id, 'Pudim', 1500, 5, 1 FROM menu_categories WHERE establishment_id = 1 AND name = 'Pratos da casa';" +
        `INSERT INTO menu_items (id, establishment_id, category_id, name, price_cents, sort_order) ` +
        `  SELECT ${guestDish}, 1, id, 'Suco de caju', 900, 2 FROM menu_categories WHERE establishment_id = 1 AND name = 'Pratos da casa';` +
        "INSERT INTO menu_item_options (item_id, group_name, name, price_delta_cents, kind, position) " +
        "  SELECT id, 'Tamanho', 'Pequeno', 0, 'variation', 0 FROM menu_items WHERE name = 'Risoto';" +
        "INSERT INTO menu_item_options (item_id, group_name, name, price_delta_cents, kind, position) " +
        "  SELECT id, 'Tamanho', 'Grande', 1000, 'variation', 1 FROM menu_items WHERE name = 'Risoto';",
    );
    const tableTen = await h.addTable(server, "10", "h");
    await h.addTable(server, "2", "i");
    await h.addTable(server, "A1", "j");

    const problems = [];
    const staff = await h.launch({});
    try {
      const page = await staff.context.newPage();
      h.watch(page, problems);
      await loginAs(page, server, h, waiter);

      await page.goto(`${server.secureBase}/painel/mesas`);
      h.check((await page.title()).startsWith("Mesas"), `hub title: ${await page.title()}`);
      await page.locator(".hub-table").first().waitFor();
      const labels = (await page.locator(".hub-table-label").allTextContents()).map((t) => t.trim());
      const mine = labels.filter((l) => ["2", "10", "A1"].includes(l));
      h.check(mine.join(",") === "2,10,A1", `tables in order: ${labels.join(",")}`);

      // A new order for table 2: the risotto needs its size.
      await openTable(page, server, "2");
      await page.getByRole("button", { name: "Novo pedido" }).click();
      await addToCart(page, "Risoto", "Grande");
      await page.getByRole("button", { name: "Enviar pedido" }).click();
      const order = page.locator(".hub-order", { hasText: "Risoto" });
      await order.waitFor();
      h.check((await order.textContent()).includes("(Grande)"), "the order does not show its variation");
      await page.screenshot({ path: path.join(h.outDir, "table-hub.png"), fullPage: true });
      problems.push(...(await checkAxe(page, "table hub", { staff: true })));

      // The kitchen readies it through the kitchen display's API (a display
      // signed in with the room PIN); then the waiter delivers it.
      const orderId = Number((await order.locator("strong").first().textContent()).replace(/\D/g, ""));
      const kdsToken = "kds" + "h".repeat(23);
      await h.sqlite(
        server,
        `UPDATE establishments SET kds_token = '${kdsToken}', ` +
          `settings_json = json_set(settings_json, '$.tv_room_pin', '${await h.bcryptHash("2468")}') WHERE id = 1;`,
      );
      const kitchen = await h.launch({});
      try {
        const display = await kitchen.context.newPage();
        await display.goto(`${server.secureBase}/kds/${kdsToken}`);
        await display.fill('input[name="pin"]', "2468");
        await Promise.all([display.waitForNavigation(), display.getByRole("button", { name: "Entrar" }).click()]);
        const { csrfToken } = JSON.parse(await display.locator(".kds-page").getAttribute("data-props"));
        for (const action of ["start", "ready"]) {
          const res = await kitchen.context.request.post(`${server.secureBase}/api/kds/${kdsToken}/orders/${orderId}/${action}`, {
            headers: { "X-CSRF-Token": csrfToken },
          });
          h.check(res.status() === 200, `kitchen ${action} of order ${orderId} answered ${res.status()}`);
        }
      } finally {
        await kitchen.close();
      }
      await openTable(page, server, "2");
      const ready = page.locator(".hub-order", { hasText: "Risoto" });
      await ready.locator(".hub-order-status", { hasText: "Pronto" }).waitFor();
      await ready.getByRole("button", { name: "Entregar" }).click();
      await page.locator(".hub-orders .hub-empty", { hasText: "Nenhum pedido aberto." }).waitFor();

      // A dish that sells out while it sits in the cart.
      await page.getByRole("button", { name: "Novo pedido" }).click();
      await addToCart(page, "Pudim");
      await h.sqlite(server, "UPDATE menu_items SET stock_qty = 0 WHERE name = 'Pudim';");
      const before = problems.length;
      await page.getByRole("button", { name: "Enviar pedido" }).click();
      await page
        .locator(".hub-new-order .negative.message", { hasText: "Alguns itens esgotaram ou não têm a quantidade pedida." })
        .waitFor();
      await page.locator(".hub-cart-line.refused", { hasText: "Pudim" }).waitFor();
      h.check((await page.locator(".hub-cart-line").count()) === 1, "the refused cart was not kept");
      // The refusal's 409 is the answer this step expects.
      const expected = problems.splice(before).filter((p) => !/409/.test(p));
      problems.push(...expected);
      await page.screenshot({ path: path.join(h.outDir, "table-hub-refused.png"), fullPage: true });
      problems.push(...(await checkAxe(page, "table hub, refused", { staff: true })));

      // Staff orders switched off: no way to start one.
      await h.sqlite(
        server,
        "UPDATE establishments SET settings_json = json_set(settings_json, '$.staff_orders_enabled', json('false')) WHERE id = 1;",
      );
      await openTable(page, server, "2");
      h.check(!(await page.getByRole("button", { name: "Novo pedido" }).count()), "a new order can be started with staff orders off");

      // A guest's order where waiters confirm nothing: it is in the kitchen
      // as placed, so the hub offers no confirmation or refusal, only a
      // cancellation with a reason.
      const confirmation = (on) =>
        h.sqlite(
          server,
          `UPDATE establishments SET settings_json = json_set(settings_json, '$.orders_enabled', json('true'), ` +
            `'$.orders_require_confirmation', json('${on}')) WHERE id = 1;`,
        );
      await confirmation(false);
      await guestOrder(server, h, tableTen, guestDish, problems);
      await openTable(page, server, "10");
      const guestCard = page.locator(".hub-order", { hasText: "Suco de caju" });
      await guestCard.locator(".hub-order-status", { hasText: "Aguardando a cozinha" }).waitFor({ timeout: 15_000 });
      const buttons = async () => (await guestCard.locator(".hub-order-actions button").allTextContents()).map((t) => t.trim());
      h.check((await buttons()).join("|") === "Cancelar|Prioridade", `the guest's order offers ${JSON.stringify(await buttons())}`);
      await page.screenshot({ path: path.join(h.outDir, "table-hub-guest-order.png"), fullPage: true });
      problems.push(...(await checkAxe(page, "table hub, guest order", { staff: true })));

      // Where waiters confirm guests' orders, the order waits for it.
      await confirmation(true);
      await openTable(page, server, "10");
      await guestCard.locator(".hub-order-status", { hasText: "Aguardando confirmação" }).waitFor({ timeout: 15_000 });
      h.check(
        (await buttons()).join("|") === "Confirmar|Recusar|Cancelar|Prioridade",
        `the unconfirmed order offers ${JSON.stringify(await buttons())}`,
      );
      await page.screenshot({ path: path.join(h.outDir, "table-hub-unconfirmed.png"), fullPage: true });
      await guestCard.getByRole("button", { name: "Confirmar" }).click();
      await guestCard.locator(".hub-order-status", { hasText: "Aguardando a cozinha" }).waitFor({ timeout: 15_000 });
      h.check((await buttons()).join("|") === "Cancelar|Prioridade", `the confirmed order offers ${JSON.stringify(await buttons())}`);
      await confirmation(false);
    } finally {
      await staff.close();
    }
    return problems;
  },
};
