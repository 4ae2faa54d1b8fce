// Customer accounts and the table check-in in a real browser, over the TLS
// listener: a guest opens a table's check-in page, creates an account, logs
// out and in again, confirms the check-in, reads the confirmation and follows
// "Ver cardápio da mesa" to the table's menu; then the same with JavaScript
// switched off. A screenshot of the confirmed check-in is kept.

import path from "node:path";
import { checkAxe, checkReflow } from "../a11y.mjs";

// Its own establishment: requiring customer accounts must not reach the
// flows that order from the first establishment's tables.
const est = 7;
const token = "mesa" + "z".repeat(22);

async function seed(server, h) {
  await h.sqlite(
    server,
    `INSERT INTO establishments (id, name, slug) VALUES (${est}, 'Bar das Contas', 'bar-das-contas');` +
      "UPDATE establishments SET settings_json = json_set(json_set(COALESCE(settings_json, '{}'), '$.orders_enabled', " +
      `json('true')), '$.customer_accounts_enabled', json('true')) WHERE id = ${est};` +
      `INSERT INTO tables (establishment_id, label, public_token) VALUES (${est}, 'Mesa C', '${token}');`,
  );
  return token;
}

async function submit(page, form, button) {
  await Promise.all([page.waitForNavigation(), form.getByRole("button", { name: button }).click()]);
}

async function checkInFlow(server, h, token, problems, { scripts, phone, screenshot }) {
  const { context, close } = await h.launch({ javaScriptEnabled: scripts });
  const label = scripts ? "with scripts" : "without scripts";
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    const checkIn = `${server.secureBase}/m/${token}/check-in`;
    // The table menu sends a guest without a check-in to the check-in page.
    await page.goto(`${server.secureBase}/m/${token}/cardapio`);
    h.check(page.url() === checkIn, `${label}: the menu did not lead to the check-in: ${page.url()}`);
    h.check((await page.locator(".customer-account h1").textContent())?.trim() === "Check-in na mesa", `${label}: check-in heading`);
    h.check(await page.getByText("Mesa C").count(), `${label}: no table label`);

    // Create an account.
    const register = page.locator("form.customer-register");
    await register.locator('input[name="name"]').fill("Bia Lima");
    await register.locator('input[name="phone"]').fill(phone);
    await register.locator('input[name="password"]').fill("senha-da-bia");
    await submit(page, register, "Criar conta");
    h.check(page.url() === checkIn, `${label}: registration did not come back: ${page.url()}`);
    h.check(await page.getByRole("button", { name: "Confirmar check-in" }).count(), `${label}: not signed in after registering`);

    // Log out, then log in.
    await submit(page, page.locator("form.customer-logout"), "Sair da conta");
    h.check(await page.locator("form.customer-login").count(), `${label}: still signed in after logging out`);
    const login = page.locator("form.customer-login");
    await login.locator('input[name="phone"]').fill(phone);
    await login.locator('input[name="password"]').fill("senha-da-bia");
    await submit(page, login, "Entrar");
    h.check(!(await page.locator(".ui.negative.message").count()), `${label}: login refused`);

    // Confirm the check-in: the menu follows; the page then confirms it.
    await submit(page, page.locator("form.ui.form").first(), "Confirmar check-in");
    h.check(new URL(page.url()).pathname === `/m/${token}/cardapio`, `${label}: check-in did not lead to the menu: ${page.url()}`);
    await page.goto(checkIn);
    const confirmed = page.getByText("Check-in confirmado. Seu pedido será enviado para esta mesa.");
    h.check(await confirmed.count(), `${label}: no confirmation`);
    if (screenshot) {
      await page.screenshot({ path: path.join(h.outDir, screenshot), fullPage: true });
      problems.push(...(await checkAxe(page, "check-in, confirmed")));
      problems.push(...(await checkReflow(page, "check-in, confirmed")));
    }
    await Promise.all([page.waitForNavigation(), page.getByRole("link", { name: "Ver cardápio da mesa" }).click()]);
    h.check(new URL(page.url()).pathname === `/m/${token}/cardapio`, `${label}: the link did not open the menu: ${page.url()}`);
    h.check(await page.locator(".public-menu").count(), `${label}: no menu after the check-in`);
  } finally {
    await close();
  }
}

export default {
  name: "customers",
  async run(server, h) {
    const problems = [];
    const token = await seed(server, h);
    await checkInFlow(server, h, token, problems, {
      scripts: true,
      phone: "(11) 98765-4321",
      screenshot: "customer-check-in.png",
    });
    await checkInFlow(server, h, token, problems, { scripts: false, phone: "(11) 3222-1000" });
    return problems;
  },
};
