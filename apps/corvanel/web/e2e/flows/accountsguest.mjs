// Customer accounts seen by a guest who has none, on a phone, on an
// establishment of its own with table orders, web orders (pickup) and
// customer accounts on. From the table's page "Ver cardápio" leads to the
// table's check-in, which offers the table's menu to look at without an
// account: its dishes under the table's name, with no bag, no pickup offer
// and no add button, and a link back to the table's page. On the
// establishment's menu a dish put in the bag goes to the checkout, which
// asks for the login before the form and keeps the bag; the account created
// through its link brings the guest back to the form with the name and
// phone of the account and the same bag, and the order goes through.
// Screenshots of the check-in offering the menu, of the table's menu to look
// at and of the checkout asking for the login are kept.

import path from "node:path";
import { checkAxe, checkReflow } from "../a11y.mjs";

const est = 11;
const slug = "bar-do-cadastro";
const token = "mesa" + "u".repeat(22);
const ids = { category: 1101, pastel: 1111, caldo: 1112 };
const cartKey = `corvanel-cart:web:${slug}`;
const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };

const text = async (locator) => ((await locator.textContent()) ?? "").replace(/\s+/g, " ").trim();

async function seed(server, h) {
  const settings = {
    orders_enabled: true,
    customer_accounts_enabled: true,
    web_orders_enabled: true,
    web_orders_pickup: true,
    web_orders_pay_card: true,
    web_orders_require_accept: false,
  };
  const set = Object.entries(settings)
    .map(([k, v]) => `'$.${k}', json('${JSON.stringify(v)}')`)
    .join(", ");
  await h.sqlite(
    server,
    `INSERT INTO establishments (id, name, slug) VALUES (${est}, 'Bar do Cadastro', '${slug}');` +
      `UPDATE establishments SET settings_json = json_set(COALESCE(settings_json, '{}'), ${set}) WHERE id = ${est};` +
      `INSERT INTO tables (establishment_id, label, public_token) VALUES (${est}, 'Mesa U', '${token}');` +
      `INSERT INTO menu_categories (id, establishment_id, name, sort_order) VALUES (${ids.category}, ${est}, 'Petiscos', 1);` +
      "INSERT INTO menu_items (id, establishment_id, category_id, name, description, price_cents, sort_order) VALUES " +
      `(${ids.pastel}, ${est}, ${ids.category}, 'Pastel de queijo', 'Frito na hora', 1100, 1),` +
      `(${ids.caldo}, ${est}, ${ids.category}, 'Caldo de feijão', 'Com torresmo', 900, 2);`,
  );
}

async function bagOf(page) {
  return await page.evaluate(
    (key) => JSON.parse(sessionStorage.getItem(key) ?? localStorage.getItem(key) ?? "[]") ?? [],
    cartKey,
  );
}

// The table's "Ver cardápio" reaches the check-in; the check-in offers the
// table's menu to look at, which shows the dishes without any account and
// leads back to the table.
async function menuWithoutAccount(server, h, page, problems) {
  await page.goto(`${server.base}/m/${token}`);
  await page.locator(".client-call").waitFor();
  await Promise.all([
    page.waitForURL((u) => u.pathname === `/m/${token}/check-in`, { timeout: 15_000 }),
    page.getByRole("button", { name: /Ver cardápio/ }).click(),
  ]);
  const offer = page.locator(".customer-menu-only");
  await offer.waitFor();
  h.check(
    (await text(offer)).startsWith("A conta só é pedida para fazer pedidos pela mesa."),
    `check-in offer: ${await text(offer)}`,
  );
  await page.screenshot({ path: path.join(h.outDir, "customer-check-in-menu-offer.png"), fullPage: true });
  problems.push(...(await checkAxe(page, "table menu, check-in offer")));
  problems.push(...(await checkReflow(page, "table menu, check-in offer")));
  await Promise.all([
    page.waitForURL((u) => u.pathname === `/m/${token}/cardapio` && u.searchParams.get("sem_conta") === "1", {
      timeout: 15_000,
    }),
    offer.getByRole("link", { name: "Ver o cardápio sem conta" }).click(),
  ]);
  await page.locator(".public-menu").waitFor();
  for (const dish of ["Pastel de queijo", "Caldo de feijão"]) {
    await page.locator(".public-menu").getByText(dish, { exact: true }).first().waitFor();
  }
  const title = await text(page.locator(".menu-title"));
  h.check(title === "Cardápio · Mesa U", `the table's menu is titled ${title}`);
  // To look at: no bag, no add button, no pickup or delivery offer.
  for (const [what, selector] of [
    ["the ordering island", ".menu-order, [data-vue='MenuOrder']"],
    ["an add button", "[data-order-add]"],
    ["the bag's bar", "[data-order-bar]"],
  ]) {
    h.check(!(await page.locator(selector).count()), `the table's menu to look at shows ${what}`);
  }
  const body = (await page.locator("body").innerText()).replace(/\s+/g, " ");
  h.check(!/retirada|entrega|Adicionar/i.test(body), `the table's menu to look at offers ordering: ${body.slice(0, 300)}`);
  await page.screenshot({ path: path.join(h.outDir, "customer-check-in-table-menu.png"), fullPage: true });
  problems.push(...(await checkAxe(page, "table menu to look at")));
  problems.push(...(await checkReflow(page, "table menu to look at")));
  await Promise.all([
    page.waitForURL((u) => u.pathname === `/m/${token}`, { timeout: 15_000 }),
    page.getByRole("link", { name: "Voltar para a mesa" }).click(),
  ]);
  await page.locator(".client-call").waitFor();
}

// The checkout asks for the login first and keeps the bag; after the new
// account the form has its name and phone, and the order goes through.
async function checkoutLoginFirst(server, h, page, problems) {
  await page.goto(`${server.base}/cardapio/${slug}`);
  await page.locator(".public-menu").waitFor();
  await page.locator(".menu-order-island").waitFor({ state: "attached" });
  await page.click(`[data-order-add="${ids.pastel}"]`);
  await page.locator("[data-order-confirm]").click();
  await page.locator("[data-order-sheet]").waitFor({ state: "detached" });
  await page.click("[data-order-bar]");
  await Promise.all([
    page.waitForURL((u) => u.origin === server.secureBase && u.pathname === `/pedido/${slug}`, { timeout: 15_000 }),
    page.locator("[data-order-send]").click(),
  ]);
  const login = page.locator(".web-checkout-login");
  await login.waitFor({ timeout: 15_000 });
  h.check(!(await page.locator(".web-checkout-form").count()), "the checkout form shows before the login");
  h.check(
    (await text(login)).startsWith("Para pedir, entre na sua conta de cliente. Sua sacola continua guardada neste aparelho."),
    `login prompt: ${await text(login)}`,
  );
  await page.locator(".web-checkout-line-name", { hasText: "Pastel de queijo" }).waitFor({ timeout: 15_000 });
  await page.screenshot({ path: path.join(h.outDir, "web-checkout-login-first.png"), fullPage: true });
  problems.push(...(await checkAxe(page, "checkout, log in first")));

  await Promise.all([
    page.waitForURL((u) => u.pathname === `/cliente/${slug}` && u.searchParams.get("destino") === "pedido", {
      timeout: 15_000,
    }),
    login.getByRole("link", { name: "Entrar ou criar conta" }).click(),
  ]);
  const register = page.locator("form.customer-register");
  // The sign-in's and the new account's phone and password are told apart
  // by their names, each starting with the words its label shows.
  for (const name of ["Telefone com DDD para entrar", "Senha para entrar", "Telefone com DDD da nova conta", "Senha da nova conta"]) {
    h.check((await page.getByLabel(name, { exact: true }).count()) === 1, `no single field named ${name}`);
  }
  await register.locator('input[name="name"]').fill("Clara Dias");
  await register.locator('input[name="phone"]').fill("(21) 98877-6655");
  await register.locator('input[name="password"]').fill("senha-da-clara");
  await Promise.all([
    page.waitForURL((u) => u.pathname === `/pedido/${slug}`, { timeout: 15_000 }),
    register.getByRole("button", { name: "Criar conta" }).click(),
  ]);

  // Back at the form: the account's name and phone, the same bag.
  await page.locator(".web-checkout-form").waitFor({ timeout: 15_000 });
  h.check(!(await page.locator(".web-checkout-login").count()), "the login prompt stays after the login");
  h.check((await page.inputValue("#web-name")) === "Clara Dias", `name: ${await page.inputValue("#web-name")}`);
  h.check(await page.locator("#web-name").getAttribute("readonly") !== null, "the account's name can be edited");
  const bag = await bagOf(page);
  h.check(bag.length === 1 && bag[0].itemId === ids.pastel, `the bag after the login: ${JSON.stringify(bag)}`);
  await page.locator(".web-checkout-total").waitFor({ timeout: 15_000 });
  await page.getByLabel("Cartão", { exact: false }).check();
  await page.locator(".web-checkout-consent input[name='consent']").check();
  await page
    .locator(".web-checkout-send", { hasText: "Enviar pedido · R$ 11,00" })
    .waitFor({ timeout: 15_000 });
  const submitted = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/public/pedido/${slug}`);
  await page.locator(".web-checkout-send").click();
  const answer = await submitted;
  if (answer.status() !== 201) throw new Error(`the order answered ${answer.status()}: ${await answer.text()}`);
  await page.waitForURL((u) => u.pathname === `/pedido/${slug}/acompanhar`, { timeout: 15_000 });
  await page.locator(".web-track-state").waitFor({ timeout: 15_000 });
}

export default {
  name: "customer accounts for anonymous guests",
  async run(server, h) {
    const problems = [];
    await seed(server, h);
    const { context, close } = await h.launch(phone);
    try {
      const page = await context.newPage();
      h.watch(page, problems);
      await menuWithoutAccount(server, h, page, problems);
      await checkoutLoginFirst(server, h, page, problems);
    } finally {
      await close();
    }
    return problems;
  },
};
