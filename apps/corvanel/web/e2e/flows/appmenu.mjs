// The app-style menu in a real browser, on a second establishment of its
// own (so the other flows keep their classic menu): dish sheets with their
// history entries, a required group, the bag with its bar and suggestions,
// sending with the recent order kept on the device, a dish sold out by the
// page's own order, the stock limit of a sheet, "Pedir de novo" with a dish
// sold out meanwhile, the contrast of the selected category chip and of the
// page's texts with the default and with a dark and a light brand colour,
// the page without ordering and without scripts.

import path from "node:path";
import { checkContrast, scrollToCategory } from "../contrast.mjs";
import { checkAxe, checkReflow } from "../a11y.mjs";

const est = 2;
const token = "mesa" + "r".repeat(22);

async function seed(server, h) {
  await h.sqlite(
    server,
    `INSERT INTO establishments (id, name, slug) VALUES (${est}, 'Bistrô Aplicativo', 'bistro-aplicativo');` +
      `UPDATE establishments SET settings_json = json_set(settings_json, '$.orders_enabled', json('true'), '$.menu_style', 'app') WHERE id = ${est};` +
      `INSERT INTO menu_categories (id, establishment_id, name, sort_order) VALUES (301, ${est}, 'Pratos', 1), (302, ${est}, 'Bebidas', 2), (303, ${est}, 'Sobremesas', 3);` +
      "INSERT INTO menu_items (id, establishment_id, category_id, name, description, price_cents, sort_order) VALUES " +
      `(601, ${est}, 301, 'Risoto de cogumelos', 'Arbóreo com shiitake', 4800, 1),` +
      `(602, ${est}, 301, 'Filé com fritas', 'Corte alto', 5900, 2),` +
      `(603, ${est}, 302, 'Taça de vinho', 'Tinto da casa', 3200, 1),` +
      `(604, ${est}, 302, 'Limonada', 'Com hortelã', 1200, 2),` +
      `(607, ${est}, 302, 'Água', '', 600, 3),` +
      `(605, ${est}, 303, 'Pudim', 'De leite', 1400, 1),` +
      `(606, ${est}, 303, 'Brownie', 'Com sorvete', 1600, 2);` +
      // More sections below the fold, so that a narrow screen meets the
      // sections the browser has not laid out yet.
      `INSERT INTO menu_categories (id, establishment_id, name, sort_order) VALUES ` +
      [311, 312, 313, 314, 315, 316].map((id, i) => `(${id}, ${est}, 'Seção ${i + 1}', ${10 + i})`).join(", ") +
      ";" +
      "INSERT INTO menu_items (id, establishment_id, category_id, name, description, price_cents, sort_order) VALUES " +
      [311, 312, 313, 314, 315, 316].map((id, i) => `(${id + 300}, ${est}, ${id}, 'Prato ${i + 1}', 'Da seção ${i + 1}', 2000, 1)`).join(", ") +
      ";" +
      "UPDATE menu_items SET featured = 1 WHERE id = 604;" +
      "UPDATE menu_items SET stock_qty = 3 WHERE id = 602;" +
      "UPDATE menu_items SET stock_qty = 2 WHERE id = 606;" +
      "INSERT INTO menu_item_options (item_id, group_name, name, price_delta_cents, kind, position) VALUES " +
      "(601, 'Tamanho', 'Individual', 0, 'variation', 0), (601, 'Tamanho', 'Para dois', 3000, 'variation', 1)," +
      "(601, 'Extras', 'Parmesão', 500, 'addon', 2), (601, 'Extras', 'Trufa', 1500, 'addon', 3);" +
      "INSERT INTO menu_item_pairings (establishment_id, item_id, paired_item_id, position) VALUES " +
      `(${est}, 601, 603, 0), (${est}, 601, 605, 1);` +
      `INSERT INTO tables (establishment_id, label, public_token) VALUES (${est}, 'Mesa 7', '${token}');`,
  );
}

const text = async (locator) => ((await locator.textContent()) ?? "").replace(/\s+/g, " ").trim();

async function openMenu(page, server, hash = "") {
  // A new document each time (a fragment alone would not load the page again).
  await page.goto("about:blank");
  await page.goto(`${server.base}/m/${token}/cardapio${hash}`);
  await page.locator("[data-menu-app].is-live").waitFor();
}

async function sheetsAndBag(server, h, problems) {
  const { context, close } = await h.launch({});
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await openMenu(page, server);
    await page.screenshot({ path: path.join(h.outDir, "app-menu.png"), fullPage: true });
    problems.push(...(await checkAxe(page, "app menu")));
    problems.push(...(await checkReflow(page, "app menu")));
    h.check(await page.locator("[data-rail-prev]").first().isDisabled(), "the rail's previous button is enabled at its start");

    // A sheet has its own history entry: Back closes it and stays on the page.
    const sheet = page.locator("[data-dish-sheet]");
    await page.locator("#prato-601 [data-item-open]").click();
    await sheet.waitFor();
    h.check(new URL(page.url()).hash === "#prato-601", `sheet fragment: ${page.url()}`);
    h.check((await text(sheet.locator("[data-sheet-info]"))).includes("Arbóreo com shiitake"), "the sheet lacks the dish's info");
    await page.evaluate(() => history.back());
    await sheet.waitFor({ state: "detached" });
    h.check(new URL(page.url()).pathname === `/m/${token}/cardapio` && new URL(page.url()).hash === "", `after Back: ${page.url()}`);

    // A required group left empty, then the line joins the bag.
    await page.locator("#prato-601 [data-item-open]").click();
    await sheet.waitFor();
    await sheet.locator("[data-sheet-add]").click();
    const missing = sheet.locator("[data-group-missing] [role=alert]");
    h.check((await text(missing)) === "Escolha uma opção de Tamanho.", `missing group: ${await text(missing)}`);
    h.check(
      await page.evaluate(() => !!document.activeElement?.closest("[data-group-missing]")),
      "the focus is not on the missing group",
    );
    await sheet.getByLabel("Individual").check();
    await sheet.locator("textarea").fill("sem cebola");
    await page.screenshot({ path: path.join(h.outDir, "app-menu-sheet.png") });
    problems.push(...(await checkAxe(page, "app menu, dish sheet")));
    await sheet.locator("[data-sheet-add]").click();
    await sheet.waitFor({ state: "detached" });
    await page.waitForFunction(
      () => document.querySelector("[data-app-announce]")?.textContent === "Adicionado à sacola: 1 × Risoto de cogumelos.",
    );
    const bar = page.locator("[data-bag-bar]");
    h.check(
      (await text(bar.locator(".app-bag-count"))) === "1" && (await bar.innerText()).replace(/\s+/g, " ").trim() === "1 Ver sacola R$ 48,00",
      `bar: ${await bar.innerText()}`,
    );
    h.check((await bar.getAttribute("aria-label")) === "Ver sacola: 1 item, R$ 48,00", `bar label: ${await bar.getAttribute("aria-label")}`);
    h.check(await page.evaluate(() => document.documentElement.classList.contains("app-has-bag")), "no app-has-bag class");

    // The suggestions: the dish's pairings first, then the featured drink.
    await bar.click();
    const bag = page.locator("[data-bag-sheet]");
    await bag.waitFor();
    h.check(new URL(page.url()).hash === "#sacola", `bag fragment: ${page.url()}`);
    const suggested = await bag.locator("[data-suggestion]").evaluateAll((els) => els.map((e) => e.getAttribute("data-suggestion")));
    h.check(suggested.slice(0, 3).join() === "603,605,604", `suggestions: ${suggested.join()}`);
    await bag.locator('[data-suggestion="603"] button').click();
    h.check((await bag.locator("[data-bag-line]").count()) === 2, "the suggested wine did not join the bag");
    await page.screenshot({ path: path.join(h.outDir, "app-menu-bag.png") });
    problems.push(...(await checkAxe(page, "app menu, bag")));

    let status = 0;
    page.on("response", (r) => {
      if (r.url().endsWith(`/api/public/m/${token}/orders`)) status = r.status();
    });
    await bag.locator("[data-bag-send]").click();
    await bag.locator("[data-bag-sent]").waitFor();
    h.check(status === 201, `order status: ${status}`);
    h.check((await text(bag.locator("[data-bag-sent]"))).includes("Acompanhe o andamento pela página da mesa."), "sent help");
    const track = bag.getByRole("link", { name: "Acompanhar na mesa" });
    h.check((await track.getAttribute("href")) === `/m/${token}`, "track link");
    const stored = await page.evaluate((k) => localStorage.getItem(k), `corvanel-cart:${token}:pedidos`);
    const recent = JSON.parse(stored ?? "[]");
    h.check(recent.length === 1 && recent[0].lines.length === 2, `recent orders: ${stored}`);
    h.check(!stored.includes("cebola") && !stored.includes("note"), `the recent order keeps a note: ${stored}`);
    await bag.getByRole("button", { name: "Voltar ao cardápio" }).click();
    await bag.waitFor({ state: "detached" });

    // The last three units of a dish: its row says "Esgotado" without a reload.
    await page.locator("#prato-602 [data-item-open]").click();
    await sheet.waitFor();
    await sheet.getByRole("button", { name: "Aumentar Filé com fritas" }).click();
    await sheet.getByRole("button", { name: "Aumentar Filé com fritas" }).click();
    h.check((await text(sheet.locator("[data-sheet-quantity]"))) === "3", "quantity not raised to the stock");
    await sheet.locator("[data-sheet-add]").click();
    await sheet.waitFor({ state: "detached" });
    await bar.click();
    await bag.locator("[data-bag-send]").click();
    await bag.locator("[data-bag-sent]").waitFor();
    await bag.getByRole("button", { name: "Voltar ao cardápio" }).click();
    const row = page.locator("#prato-602");
    h.check(await row.evaluate((el) => el.classList.contains("is-off")), "the sold-out row is not marked off");
    h.check((await text(row.locator("[data-item-status]"))) === "Esgotado", `status: ${await text(row.locator("[data-item-status]"))}`);

    // "Pedir de novo" after the wine sold out: the risotto comes back alone.
    await h.sqlite(server, "UPDATE menu_items SET stock_qty = 0 WHERE id = 603;");
    await openMenu(page, server);
    h.check((await text(bar)) === "Pedir de novo", `bar with an empty bag: ${await text(bar)}`);
    await bar.click();
    await bag.waitFor();
    const again = bag.locator("[data-bag-again] li", { hasText: "Risoto de cogumelos" });
    await again.getByRole("button").click();
    const message = await text(bag.locator("[data-bag-message]"));
    h.check(
      message === "1 item do pedido anterior foi para a sacola. Um item não pode ser pedido agora e ficou de fora. Confira antes de enviar.",
      `order again: ${message}`,
    );
    h.check((await bag.locator("[data-bag-line]").count()) === 1, "order again did not add the risotto alone");
    await page.keyboard.press("Escape");
    await bag.waitFor({ state: "detached" });

    // A dish with stock 2 and 2 units in the bag: the sheet has no room left.
    await page.locator("#prato-606 [data-item-open]").click();
    await sheet.waitFor();
    await sheet.getByRole("button", { name: "Aumentar Brownie" }).click();
    await sheet.locator("[data-sheet-add]").click();
    await sheet.waitFor({ state: "detached" });
    await page.locator("#prato-606 [data-item-open]").click();
    await sheet.waitFor();
    h.check(
      (await text(sheet.locator("[data-sheet-limit]"))) === "A sacola já tem todas as unidades disponíveis deste prato.",
      "no limit notice",
    );
    h.check(await sheet.locator("[data-sheet-add]").isDisabled(), "the form of a dish without room is enabled");
    await page.evaluate(() => history.back());
    await sheet.waitFor({ state: "detached" });

    // A dish's fragment opens its sheet; Back closes it on the same page.
    await openMenu(page, server, "#prato-605");
    await sheet.waitFor();
    h.check((await text(sheet.locator("h2"))) === "Pudim", "the fragment opened another dish");
    await page.evaluate(() => history.back());
    await sheet.waitFor({ state: "detached" });
    h.check(new URL(page.url()).pathname === `/m/${token}/cardapio` && new URL(page.url()).hash === "", `after Back: ${page.url()}`);
  } finally {
    await close();
  }
}

// On a phone, with the default colours and with a dark and a light brand
// colour: the chip of the category in view, the bag bar with its count, the
// dishes sold out by the flow so far and every other text of the page read
// on their backgrounds (4.5:1). A fresh browser for each colour.
async function chipContrast(server, h, problems) {
  try {
    for (const [brand, name] of [
      [null, "app-menu-chip.png"],
      ["#1a237e", "app-menu-chip-dark.png"],
      ["#ffd54f", "app-menu-chip-light.png"],
    ]) {
      await h.sqlite(server, `UPDATE establishments SET brand_color = ${brand ? `'${brand}'` : "NULL"} WHERE id = ${est};`);
      const { context, close } = await h.launch({ viewport: { width: 390, height: 844 } });
      try {
        const page = await context.newPage();
        h.watch(page, problems);
        await openMenu(page, server);
        const label = `app menu, brand ${brand ?? "default"}`;
        if (brand) {
          const root = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--brand").trim());
          h.check(root.toLowerCase() === brand, `${label}: --brand is ${root}`);
        }
        // A dish in the bag, for the bar.
        await page.locator("#prato-604 [data-item-open]").click();
        await page.locator("[data-sheet-add]").click();
        await page.locator("[data-dish-sheet]").waitFor({ state: "detached" });
        await page.locator("[data-bag-bar] .app-bag-count").waitFor();
        await scrollToCategory(page, 1);
        problems.push(...(await checkContrast(page, `${label}, selected category chip`, ".menu-index a.is-current")));
        problems.push(...(await checkContrast(page, label, "body")));
        await page.screenshot({ path: path.join(h.outDir, name) });
      } finally {
        await close();
      }
    }
  } finally {
    await h.sqlite(server, `UPDATE establishments SET brand_color = NULL WHERE id = ${est};`);
  }
}

async function withoutOrdering(server, h, problems) {
  await h.sqlite(server, `UPDATE establishments SET settings_json = json_set(settings_json, '$.orders_enabled', json('false')) WHERE id = ${est};`);
  const { context, close } = await h.launch({});
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await openMenu(page, server);
    h.check((await page.locator("[data-bag-bar]").count()) === 0, "a bag bar without ordering");
    await page.locator("#prato-601 [data-item-open]").click();
    const sheet = page.locator("[data-dish-sheet]");
    await sheet.waitFor();
    h.check((await sheet.locator("[data-sheet-form]").count()) === 0, "an order form without ordering");
  } finally {
    await close();
  }
  const noScripts = await h.launch({ javaScriptEnabled: false });
  try {
    const page = await noScripts.context.newPage();
    h.watch(page, problems);
    await page.goto(`${server.base}/m/${token}/cardapio`);
    for (const [id, price] of [
      [601, "R$ 48,00"],
      [603, "R$ 32,00"],
      [605, "R$ 14,00"],
    ]) {
      const dish = page.locator(`#prato-${id}`);
      h.check((await dish.count()) === 1, `dish ${id} missing without scripts`);
      h.check((await text(dish)).includes(price), `dish ${id} without its price ${price}`);
      h.check((await dish.locator(`a[href="#prato-${id}"]`).count()) === 1, `dish ${id} without its anchor`);
    }
  } finally {
    await noScripts.close();
  }
}

export default {
  name: "app menu",
  async run(server, h) {
    const problems = [];
    await seed(server, h);
    await sheetsAndBag(server, h, problems);
    await chipContrast(server, h, problems);
    await withoutOrdering(server, h, problems);
    return problems;
  },
};
