// The staff's bill panel inside the waiters' table hub: a waiter opens
// /painel/mesas, picks table 7, opens its bill for 2 people, takes a cash
// payment of the balance with R$ 50,00 handed over (the first answer lost on
// the way: sending again records one payment) and sees the change, closes
// the bill, and the table's guest page shows no bill any more; closing a
// bill whose balance is not zero shows the server's refusal; a waiter sees
// no discount, void or cancel control; a manager gives a discount with a
// reason, takes a payment of part of the balance (the amount field then
// offers what is left) and voids it with a reason; the bill printer button
// sends the pre-bill to a fake printer and names it. Every text, button and
// badge of the panel reads on its background (4.5:1). No console error.
//
// The panel lives in the hub: on a server without /painel/mesas the flow
// says so and checks nothing.

import net from "node:net";
import path from "node:path";
import { checkContrast } from "../contrast.mjs";
import { checkAxe } from "../a11y.mjs";

const waiter = { name: "Carla Dias", email: "carla.conta@example.com", password: "senha-garcom-456" };
const manager = { name: "Davi Rocha", email: "davi.conta@example.com", password: "senha-gerente-456" };

async function loginAs(page, server, h, who) {
  await page.goto(`${server.base}/login`);
  await page.fill('input[name="email"]', who.email);
  await page.fill('input[name="password"]', who.password);
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  h.check(!(await page.locator(".ui.negative.message").count()), `login of ${who.email} refused: ${page.url()}`);
}

// The hub with table `label` open, then its bill panel.
async function openPanel(page, server, label) {
  await page.goto(`${server.secureBase}/painel/mesas`);
  const button = page.locator(".hub-table", { has: page.locator(".hub-table-label", { hasText: new RegExp(`^${label}$`) }) });
  await button.waitFor();
  await button.click();
  await page.locator(".hub-table-view").waitFor();
  // The hub's entry to the table's bill.
  await page.locator(".hub-table-view").getByRole("button", { name: /^Conta/ }).or(page.getByRole("link", { name: /^Conta da mesa/ })).first().click();
  const panel = page.locator(".bill-panel");
  await panel.waitFor();
  await panel.locator(".bill-open, .bill-head").first().waitFor();
  return panel;
}

// A printer that takes one job and keeps what it received.
function fakePrinter() {
  const received = [];
  const srv = net.createServer((sock) => {
    sock.on("data", (d) => received.push(d));
    sock.on("end", () => sock.end());
  });
  return new Promise((resolve) => srv.listen(0, "127.0.0.1", () => resolve({ port: srv.address().port, received, close: () => srv.close() })));
}

export default {
  name: "bill panel",
  async run(server, h) {
    const problems = [];
    const printer = await fakePrinter();
    const staff = await h.launch({});
    const guest = await h.launch({});
    try {
      const [waiterHash, managerHash] = [await h.bcryptHash(waiter.password), await h.bcryptHash(manager.password)];
      await h.sqlite(
        server,
        "INSERT OR IGNORE INTO establishments (id, name, slug) VALUES (1, 'Cantina Teste', 'cantina-teste');" +
          `INSERT INTO users (establishment_id, name, email, password_hash, role) VALUES (1, '${waiter.name}', '${waiter.email}', '${waiterHash}', 'waiter');` +
          `INSERT INTO users (establishment_id, name, email, password_hash, role) VALUES (1, '${manager.name}', '${manager.email}', '${managerHash}', 'manager');`,
      );
      const page = await staff.context.newPage();
      h.watch(page, problems);
      await loginAs(page, server, h, waiter);
      const hub = await page.request.get(`${server.secureBase}/painel/mesas`);
      if (hub.status() === 404) {
        console.log("browser test (bill panel): /painel/mesas is not served here; the panel's checks run once the table hub is in");
        return [];
      }

      const token = await h.addTable(server, "7", "k");
      const table = `(SELECT id FROM tables WHERE public_token = '${token}')`;
      // A ready order of R$ 42,10 waiting for the table's bill; the bill printer.
      await h.sqlite(
        server,
        `INSERT INTO orders (id, establishment_id, table_id, status, total_cents) VALUES (961, 1, ${table}, 'ready', 4210);
         INSERT INTO order_items (order_id, establishment_id, name, unit_price_cents, quantity, status, position)
           VALUES (961, 1, 'Risoto de cogumelos', 4210, 1, 'ready', 0);
         INSERT INTO printers (id, establishment_id, name, host, port) VALUES (961, 1, 'Caixa', '127.0.0.1', ${printer.port});
         UPDATE establishments SET settings_json = json_set(COALESCE(settings_json, '{}'), '$.service_default_on', json('false'),
           '$.print_bill_printer_id', 961) WHERE id = 1;`,
      );

      // The waiter opens the bill for 2 people.
      let panel = await openPanel(page, server, "7");
      for (const sel of [".bill-discount", ".bill-void", ".bill-cancel"]) {
        h.check(!(await panel.locator(sel).count()), `a waiter sees ${sel}`);
      }
      await panel.locator('input[name="people"]').fill("2");
      await panel.getByRole("button", { name: "Abrir conta" }).click();
      await panel.locator(".bill-pay").waitFor();
      h.check(/42,10/.test(await panel.locator(".bill-balance").textContent()), "balance after opening");
      for (const sel of [".bill-discount", ".bill-void", ".bill-cancel"]) {
        h.check(!(await panel.locator(sel).count()), `a waiter sees ${sel}`);
      }

      // The pre-bill on the bill printer.
      await panel.getByRole("button", { name: "Pré-conta na impressora Caixa" }).click();
      await panel.locator(".bill-print-message", { hasText: "Pré-conta enviada para a impressora Caixa." }).waitFor();
      h.check(await h.until(() => printer.received.length > 0), "the fake printer received nothing");

      // Cash of the whole balance, R$ 50,00 handed over; the first answer is lost.
      let lost = false;
      await page.route("**/api/bills/*/payments", async (route) => {
        if (lost) return route.continue();
        lost = true;
        await route.fetch(); // it reaches the server...
        await route.abort("connectionreset"); // ...but the answer never comes back
      });
      await panel.locator('select[name="method"]').selectOption("cash");
      await panel.locator('input[name="tendered"]').fill("50,00");
      await panel.getByRole("button", { name: "Registrar pagamento" }).click();
      await panel.locator(".negative", { hasText: "Não foi possível concluir a solicitação." }).waitFor();
      await panel.getByRole("button", { name: "Registrar pagamento" }).click();
      await panel.locator(".bill-change", { hasText: "Troco: R$ 7,90" }).waitFor();
      await page.unroute("**/api/bills/*/payments");
      const payments = await panel.locator(".bill-payments li").count();
      h.check(payments === 1, `payments after a retried send: ${payments}`);

      await panel.getByRole("button", { name: "Fechar conta" }).click();
      await panel.locator(".positive", { hasText: "Conta fechada." }).waitFor();
      await page.screenshot({ path: path.join(h.outDir, "bill-panel.png"), fullPage: true });
      problems.push(...(await checkAxe(page, "bill panel", { staff: true })));
      // The panel's texts, buttons and badges read on their backgrounds.
      problems.push(...(await checkContrast(page, "bill panel, closed", ".bill-panel")));

      const guestPage = await guest.context.newPage();
      h.watch(guestPage, problems);
      await guestPage.goto(`${server.base}/m/${token}`);
      // The section shows once the page has read the bill, lines and all.
      await guestPage.locator(".table-bill").waitFor();
      h.check(!(await guestPage.locator(".table-bill-line").count()), "the guest still sees the closed bill");

      // A new bill with something to pay cannot be closed.
      await h.sqlite(
        server,
        `INSERT INTO orders (id, establishment_id, table_id, status, total_cents) VALUES (962, 1, ${table}, 'ready', 1500);
         INSERT INTO order_items (order_id, establishment_id, name, unit_price_cents, quantity, status, position)
           VALUES (962, 1, 'Pudim', 1500, 1, 'ready', 0);`,
      );
      panel = await openPanel(page, server, "7");
      await panel.getByRole("button", { name: "Abrir conta" }).click();
      await panel.locator(".bill-pay").waitFor();
      await panel.getByRole("button", { name: "Fechar conta" }).click();
      await panel.locator(".negative", { hasText: "Para fechar, o saldo da conta precisa ser zero." }).waitFor();
      problems.push(...(await checkContrast(page, "bill panel, open with a refusal", ".bill-panel")));

      // The manager: a discount with its reason, a payment voided with its reason.
      await page.context().clearCookies();
      await loginAs(page, server, h, manager);
      panel = await openPanel(page, server, "7");
      await panel.locator('input[name="discount"]').fill("5,00");
      await panel.locator('input[name="discount-reason"]').fill("Cortesia da casa");
      await panel.getByRole("button", { name: "Aplicar desconto" }).click();
      await panel.locator(".bill-totals", { hasText: "Desconto" }).waitFor();
      await panel.locator('select[name="method"]').selectOption("pix");
      await panel.locator('input[name="amount"]').fill("3,00");
      await panel.getByRole("button", { name: "Registrar pagamento" }).click();
      await panel.locator(".bill-void").waitFor();
      // A part of the balance paid: the amount field offers what is left.
      await panel.locator(".bill-balance", { hasText: "R$ 7,00" }).waitFor();
      const left = await panel.locator('input[name="amount"]').inputValue();
      h.check(left === "7,00", `amount after paying part of the balance: ${left}`);
      await panel.locator(".bill-void input").fill("Lançado por engano");
      await panel.getByRole("button", { name: "Estornar" }).click();
      await panel.locator(".bill-payments li", { hasText: "estornado: Lançado por engano" }).waitFor();
      await page.screenshot({ path: path.join(h.outDir, "bill-panel-manager.png"), fullPage: true });
      problems.push(...(await checkAxe(page, "bill panel, manager", { staff: true })));
      problems.push(...(await checkContrast(page, "bill panel, manager", ".bill-panel")));
    } catch (e) {
      problems.push(e.message);
    } finally {
      await guest.close();
      await staff.close();
      printer.close();
      // The other flows share the establishment: no bill printer, service on by default again.
      await h
        .sqlite(
          server,
          "DELETE FROM print_jobs WHERE printer_id = 961; DELETE FROM printers WHERE id = 961;" +
            "UPDATE establishments SET settings_json = json_set(settings_json, '$.print_bill_printer_id', 0, '$.service_default_on', json('true')) WHERE id = 1;",
        )
        .catch((e) => problems.push(e.message));
    }
    // The refusals this flow provokes on purpose: the close at a balance
    // (409) and the payment answer cut on the way.
    const provoked = [
      /HTTP 409 for .*\/api\/bills\/\d+\/close/,
      /status of 409/,
      /\/api\/bills\/\d+\/payments .*ERR_CONNECTION_RESET/,
      /ERR_CONNECTION_RESET/,
    ];
    return problems.filter((p) => !provoked.some((re) => re.test(p)));
  },
};
