// The guest's menu in a real browser: search and allergen filters with the
// spoken status, the contrast of the selected category chip and of the
// page's texts with the default and with a dark and a light brand colour, the dish story with its fragment and arrow keys, ordering
// from the table menu (a required variation, a failed send retried with the
// same key, the sent notice, a dish sold out meanwhile, the position sent
// only when granted), the receipts of a web cart, and the page without
// scripts.

import path from "node:path";
import { checkContrast, checkFieldEdges, scrollToCategory } from "../contrast.mjs";
import { checkAxe, checkDialogFocus, checkReflow } from "../a11y.mjs";

const slugOf = "cantina-teste";

async function seed(server, h) {
  await h.sqlite(
    server,
    `INSERT OR IGNORE INTO establishments (id, name, slug) VALUES (1, '${h.admin.establishment}', '${slugOf}');` +
      "UPDATE establishments SET settings_json = json_set(settings_json, '$.orders_enabled', json('true')) WHERE id = 1;" +
      "INSERT INTO menu_categories (id, establishment_id, name, sort_order) VALUES (101, 1, 'Pratos', 50), (102, 1, 'Sobremesas', 51);" +
      "INSERT INTO menu_items (id, establishment_id, category_id, name, description, price_cents, sort_order) VALUES " +
      "(201, 1, 102, 'Açaí com granola', 'Tigela gelada', 1800, 1)," +
      "(202, 1, 101, 'Queijo quente', 'Pão na chapa', 1500, 1)," +
      "(203, 1, 102, 'Pão de mel', '', 1200, 2)," +
      "(204, 1, 101, 'Pizza', 'Forno a lenha', 4000, 2)," +
      "(205, 1, 101, 'Suco', 'Da fruta', 900, 3);" +
      "UPDATE menu_items SET stock_qty = 5 WHERE id = 205;" +
      "INSERT INTO menu_item_allergens (item_id, allergen, level) VALUES (202, 'milk', 'contains'), (203, 'milk', 'may_contain');" +
      "INSERT INTO menu_item_options (item_id, group_name, name, price_delta_cents, kind, position) VALUES " +
      "(204, 'Tamanho', 'Grande', 1000, 'variation', 0), (204, 'Tamanho', 'Média', 0, 'variation', 1);",
  );
  return await h.addTable(server, "Mesa P", "q");
}

// Problems of a page, without the refusals the flow asks for.
function expected(problems, allowed) {
  return problems.filter((p) => !allowed.some((re) => re.test(p)));
}

async function browseAndFilter(server, h, problems) {
  const { context, close } = await h.launch({});
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await page.goto(`${server.base}/cardapio/${slugOf}`);
    const menu = page.locator(".public-menu[data-menu-ready]");
    await menu.waitFor();
    const dish = (id) => page.locator(`#item-${id}`);
    await page.screenshot({ path: path.join(h.outDir, "public-menu.png"), fullPage: true });
    problems.push(...(await checkAxe(page, "public menu")));
    problems.push(...(await checkReflow(page, "public menu")));

    await page.fill("[data-menu-search]", "acai");
    await page.waitForFunction(() => document.querySelector("[data-menu-status]")?.textContent === "1 prato encontrado.");
    h.check(await dish(201).isVisible(), "Açaí com granola not found by \"acai\"");
    h.check(!(await dish(202).isVisible()), "Queijo quente still shown for \"acai\"");
    h.check(!(await page.locator("#categoria-101").isVisible()), "a category without matches is still shown");

    await page.fill("[data-menu-search]", "");
    await page.click('[data-menu-free-code="milk"]');
    h.check(!(await dish(202).isVisible()), "a dish with milk is shown while milk is avoided");
    h.check(await dish(203).isVisible(), "a dish that may contain milk was hidden");
    h.check(
      await dish(203).evaluate((el) => el.classList.contains("menu-may-warning")),
      "the may-contain dish lacks its warning",
    );
    await page.waitForFunction(
      () => (document.querySelector("[data-menu-status]")?.textContent ?? "").includes("1 pode conter o que você escolheu evitar."),
    );
    await page.click('[data-menu-free-code="milk"]');

    // The story: a click on a dish's name opens it and sets the fragment;
    // the arrow keys move inside the category; closing restores both.
    const link = dish(202).locator("[data-story-link]");
    await link.click();
    const story = page.locator("[data-menu-story]");
    await story.waitFor({ state: "visible" });
    h.check(new URL(page.url()).hash === "#item-202", `story fragment: ${page.url()}`);
    h.check((await story.locator("[data-story-body]").textContent()).includes("Pão na chapa"), "story without the dish");
    // The page rewrites the fragment after the key's handler: wait for it.
    const settled = (hash) => page.waitForURL((u) => u.hash === hash).catch(() => {});
    await page.keyboard.press("ArrowRight");
    await settled("#item-204");
    h.check(new URL(page.url()).hash === "#item-204", `next dish fragment: ${page.url()}`);
    h.check((await story.locator("[data-story-body]").textContent()).includes("Forno a lenha"), "story did not move on");
    await page.keyboard.press("ArrowLeft");
    await settled("#item-202");
    h.check(new URL(page.url()).hash === "#item-202", `previous dish fragment: ${page.url()}`);
    await story.locator("[data-story-close]").click();
    await story.waitFor({ state: "hidden" });
    await settled("");
    h.check(new URL(page.url()).hash === "", `fragment after closing: ${page.url()}`);
    h.check(await link.evaluate((el) => document.activeElement === el), "focus not back on the dish after the story");

    // Opening the page on a dish's fragment opens its story.
    await page.goto(`${server.base}/cardapio/${slugOf}#item-205`);
    await page.locator("[data-menu-story]").waitFor({ state: "visible" });
    await page.screenshot({ path: path.join(h.outDir, "public-menu-story.png") });
    problems.push(...(await checkAxe(page, "public menu, dish")));

    // The privacy page the menu links to, on a phone and at 320 px.
    await page.goto(`${server.base}/privacidade/${slugOf}`);
    await page.locator("main h1").waitFor();
    problems.push(...(await checkAxe(page, "privacy page")));
    problems.push(...(await checkReflow(page, "privacy page")));
  } finally {
    await close();
  }
}

// The compliance page, after the menu's visits: its table of menu views
// stays inside a 320 px screen (the table scrolls in its own box).
async function complianceTable(server, h, problems) {
  const { context, close } = await h.launch({});
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await h.login(page, server);
    await page.goto(`${server.secureBase}/admin/conformidade`);
    await page.locator("table.conf-views tbody tr").first().waitFor();
    problems.push(...(await checkReflow(page, "compliance page", { text: false })));
  } finally {
    await close();
  }
}

// With a service charge and payment methods set, the notes at the foot of
// the table's menu and of the public menu stand clear of the screen's edges
// at 360 and 390 px (screenshots menu-foot-notes-*.png), and on the table's
// page every call button with a subtitle is as tall as the others.
async function footNotes(server, h, token, problems) {
  await h.sqlite(
    server,
    "UPDATE establishments SET settings_json = json_set(settings_json, '$.bills_enabled', json('true'), " +
      "'$.service_percent_bp', 1000, '$.payment_notice', 'Pix, dinheiro e cartões de débito e crédito') WHERE id = 1;",
  );
  const { context, close } = await h.launch({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    for (const [where, url] of [
      ["table", `${server.base}/m/${token}/cardapio`],
      ["web", `${server.base}/cardapio/${slugOf}`],
    ]) {
      for (const width of [360, 390]) {
        await page.setViewportSize({ width, height: 740 });
        await page.goto(url);
        const notes = page.locator("aside.aviso-cobranca");
        await notes.getByText("A taxa de serviço de 10% é opcional.", { exact: false }).waitFor();
        await notes.getByText("Formas de pagamento: Pix", { exact: false }).waitFor();
        await notes.scrollIntoViewIfNeeded();
        const lines = await notes.locator("p").evaluateAll((ps) =>
          ps.map((p) => {
            const r = document.createRange();
            r.selectNodeContents(p);
            const t = r.getBoundingClientRect();
            return { text: p.textContent.slice(0, 30), left: t.left, right: innerWidth - t.right, align: getComputedStyle(p).textAlign };
          }),
        );
        for (const l of lines) {
          if (l.left < 12 || l.right < 12 || Math.abs(l.left - l.right) > 2 || l.align !== "center") {
            problems.push(`${where} menu at ${width} px: the foot note "${l.text}…" is not centred clear of the edges: ${JSON.stringify(l)}`);
          }
        }
        await page.screenshot({ path: path.join(h.outDir, `menu-foot-notes-${where}-${width}.png`) });
      }
    }

    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(`${server.base}/m/${token}`);
    await page.locator(".client-call-buttons .ui.button").first().waitFor();
    const buttons = await page.locator(".client-call-buttons .ui.button").evaluateAll((bs) =>
      bs.filter((b) => b.querySelector("small")).map((b) => ({ text: b.innerText.replace(/\s+/g, " "), height: Math.round(b.getBoundingClientRect().height) })),
    );
    const heights = new Set(buttons.map((b) => b.height));
    if (buttons.length < 2 || heights.size !== 1) problems.push(`the table page's call buttons differ in height: ${JSON.stringify(buttons)}`);
  } finally {
    await close();
  }
}

// On a phone, with the default colours and with a dark and a light brand
// colour: the chip of the category in view, a pressed allergen chip and
// every other text of the page read on their backgrounds (4.5:1). A fresh
// browser for each colour, so that no page comes from its cache.
async function chipContrast(server, h, problems) {
  try {
    for (const [brand, name] of [
      [null, "public-menu-chip.png"],
      ["#1a237e", "public-menu-chip-dark.png"],
      ["#ffd54f", "public-menu-chip-light.png"],
    ]) {
      await h.sqlite(server, `UPDATE establishments SET brand_color = ${brand ? `'${brand}'` : "NULL"} WHERE id = 1;`);
      const { context, close } = await h.launch({ viewport: { width: 390, height: 600 } });
      try {
        const page = await context.newPage();
        h.watch(page, problems);
        await page.goto(`${server.base}/cardapio/${slugOf}`);
        await page.locator(".public-menu[data-menu-ready]").waitFor();
        const label = `classic menu, brand ${brand ?? "default"}`;
        if (brand) {
          const root = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--brand").trim());
          h.check(root.toLowerCase() === brand, `${label}: --brand is ${root}`);
        }
        const chip = await scrollToCategory(page, 0);
        problems.push(...(await checkContrast(page, `${label}, selected category chip`, ".menu-index a.is-current")));
        await page.click('[data-menu-free-code="milk"]');
        h.check((await page.getAttribute('[data-menu-free-code="milk"]', "aria-pressed")) === "true", "allergen chip not pressed");
        problems.push(...(await checkContrast(page, label, "body")));
        await page.click('[data-menu-free-code="milk"]');
        // The search field's ring and border stand out whatever the brand.
        problems.push(...(await checkFieldEdges(page, label, "[data-menu-search]")));
        await chip.waitFor();
        await page.screenshot({ path: path.join(h.outDir, name) });
      } finally {
        await close();
      }
    }
  } finally {
    await h.sqlite(server, "UPDATE establishments SET brand_color = NULL WHERE id = 1;");
  }
}

async function orderFromTable(server, h, token, problems) {
  const { context, close } = await h.launch({});
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    const endpoint = `${server.base}/api/public/m/${token}/orders`;
    await page.goto(`${server.base}/m/${token}/cardapio`);
    await page.locator("[data-order-add]").first().waitFor();
    await page.locator(".menu-order-island").waitFor({ state: "attached" });

    // From the keyboard: the dish sheet holds the focus and gives it back.
    const add = page.locator('[data-order-add="204"]');
    await add.focus();
    await page.keyboard.press("Enter");
    problems.push(...(await checkDialogFocus(page, "classic dish sheet", page.locator("[data-order-sheet]"), add)));

    // A required variation.
    await page.click('[data-order-add="204"]');
    const sheet = page.locator("[data-order-sheet]");
    await sheet.waitFor();
    await sheet.locator("[data-order-confirm]").click();
    h.check(
      (await sheet.locator("[data-order-problems]").textContent()).trim() === "Escolha uma variação de Pizza.",
      "missing variation not refused",
    );
    await sheet.getByLabel("Média").check();
    await sheet.locator("[data-order-confirm]").click();
    await sheet.waitFor({ state: "detached" });
    h.check(
      (await page.locator("[data-order-announce]").textContent()) === "Adicionado ao pedido: 1 × Pizza.",
      "the added line was not announced",
    );

    const bar = page.locator("[data-order-bar]");
    h.check((await bar.textContent()).trim() === "Ver pedido (1) · R$ 40,00", `bar: ${await bar.textContent()}`);

    // A failed send, then the same order again with the same key.
    await page.click("[data-order-bar]");
    const review = page.locator("[data-order-review]");
    await review.waitFor();
    await page.screenshot({ path: path.join(h.outDir, "public-menu-review.png"), fullPage: true });
    problems.push(...(await checkAxe(page, "classic menu, order review")));
    problems.push(...(await checkReflow(page, "classic menu, order review")));
    problems.push(...(await checkDialogFocus(page, "classic order review", review, bar)));
    await bar.click();
    await review.waitFor();
    const sent = [];
    await page.route(endpoint, (route) => {
      sent.push(route.request().headers());
      return route.abort("internetdisconnected");
    });
    await review.locator("[data-order-send]").click();
    await review.locator("[data-order-message]").waitFor();
    h.check(
      (await review.locator("[data-order-message]").textContent()).startsWith("Não foi possível enviar. Verifique sua conexão"),
      "offline send message",
    );
    await page.unroute(endpoint);
    await page.route(endpoint, (route) => {
      sent.push(route.request().headers());
      return route.continue();
    });
    await review.locator("[data-order-send]").click();
    await page.locator("[data-order-sent]").waitFor();
    await page.unroute(endpoint);
    h.check(sent.length === 2, `sends: ${sent.length}`);
    h.check(/^[0-9a-f]{32}$/.test(sent[0]["idempotency-key"] ?? ""), `key: ${sent[0]["idempotency-key"]}`);
    h.check(sent[1]["idempotency-key"] === sent[0]["idempotency-key"], "the retry did not reuse the key");
    h.check(sent[1]["x-corvanel-lang"] === "pt-BR", `language header: ${sent[1]["x-corvanel-lang"]}`);
    h.check((await page.locator("[data-order-sent]").textContent()).includes("Pedido enviado."), "sent notice");
    const track = page.getByRole("link", { name: "Acompanhar na mesa" });
    h.check((await track.getAttribute("href")) === `/m/${token}`, "track link");
    h.check(await track.evaluate((el) => document.activeElement === el), "focus not on the track link");
    h.check((await page.evaluate((k) => localStorage.getItem(k), `corvanel-cart:${token}`)) === null, "cart not emptied");
    h.check(!(await page.locator("[data-order-bar]").count()), "order bar after sending");

    // A dish that sold out meanwhile.
    await page.click('[data-order-add="205"]');
    await sheet.locator("[data-order-confirm]").click();
    await page.click('[data-order-add="201"]');
    await sheet.locator("[data-order-confirm]").click();
    h.check((await bar.textContent()).trim() === "Ver pedido (2) · R$ 27,00", `bar after two dishes: ${await bar.textContent()}`);
    await h.sqlite(server, "UPDATE menu_items SET stock_qty = 0 WHERE id = 205;");
    await page.click("[data-order-bar]");
    await review.locator("[data-order-send]").click();
    await review.locator("[data-order-message]").waitFor();
    const message = (await review.locator("[data-order-message]").textContent()).trim();
    h.check(message.startsWith("Alguns itens esgotaram"), `sold-out message: ${message}`);
    h.check((await page.locator('[data-order-add="205"]').textContent()).trim() === "Esgotado", "button not marked sold out");
    h.check(await page.locator('[data-order-add="205"]').isDisabled(), "sold-out button still enabled");
    h.check((await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), `corvanel-cart:${token}`)).map((l) => l.itemId).join() === "201", "the sold-out line is still in the cart, or the other one went");
  } finally {
    await close();
  }
}

// The position goes with the order only when the guest grants it (pages
// may ask for it only over HTTPS).
async function presence(server, h, token, problems) {
  await h.sqlite(server, "UPDATE establishments SET presence_mode = 'wifi_or_gps' WHERE id = 1;");
  for (const granted of [true, false]) {
    const { context, close } = await h.launch(
      granted ? { permissions: ["geolocation"], geolocation: { latitude: -23.5, longitude: -46.6, accuracy: 12 } } : {},
    );
    try {
      const page = await context.newPage();
      h.watch(page, problems);
      let body = null;
      await page.route(`${server.secureBase}/api/public/m/${token}/orders`, (route) => {
        body = route.request().postDataJSON();
        return route.fulfill({ status: 201, contentType: "application/json", body: "{}" });
      });
      await page.goto(`${server.secureBase}/m/${token}/cardapio`);
      await page.locator(".menu-order-island").waitFor({ state: "attached" });
      await page.click('[data-order-add="201"]');
      await page.locator("[data-order-confirm]").click();
      await page.click("[data-order-bar]");
      await page.locator("[data-order-send]").click();
      await page.locator("[data-order-sent]").waitFor();
      const has = body && "lat" in body && "lng" in body && "accuracy" in body;
      h.check(
        granted ? has && body.lat === -23.5 : body && !("lat" in body),
        `position ${granted}: ${JSON.stringify(body)}`,
      );
    } finally {
      await close();
    }
  }
  await h.sqlite(server, "UPDATE establishments SET presence_mode = 'basic' WHERE id = 1;");
}

// A web cart: the island checks its receipts and drops the confirmed lines.
// The web checkout is not served yet, so the page's props are given the
// receipts address on the way to the browser.
async function webCartReceipts(server, h, token, problems) {
  const { context, close } = await h.launch({});
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    const cartKey = `corvanel-cart:web:${slugOf}`;
    const receipt = `${server.base}/api/public/cardapio/${slugOf}/sacola`;
    const done = "a".repeat(32);
    const open = "b".repeat(32);
    let asked = null;
    await page.route(`${server.base}/m/${token}/cardapio`, async (route) => {
      const res = await route.fetch();
      const block = /(<script type="application\/json" id="menu-order-props">)([^<]*)(<\/script>)/;
      const html = (await res.text()).replace(block, (_m, open, text, end) => {
        const props = JSON.parse(text);
        Object.assign(props, { cartKey, cartReceiptUrl: `/api/public/cardapio/${slugOf}/sacola` });
        const json = JSON.stringify(props).replaceAll("<", "\\u003c").replaceAll(">", "\\u003e").replaceAll("&", "\\u0026");
        return open + json + end;
      });
      await route.fulfill({ response: res, body: html });
    });
    await page.route(receipt, (route) => {
      asked = route.request().postDataJSON();
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ confirmed: [done] }) });
    });
    await page.addInitScript(
      ([key, a, b]) => {
        if (!localStorage.getItem(key)) {
          localStorage.setItem(
            key,
            JSON.stringify([
              { itemId: 201, quantity: 1, optionIds: [], note: "", cartId: a },
              { itemId: 203, quantity: 2, optionIds: [], note: "", cartId: b },
            ]),
          );
        }
      },
      [cartKey, done, open],
    );
    await page.goto(`${server.base}/m/${token}/cardapio`);
    await page.waitForFunction(
      (key) => (JSON.parse(localStorage.getItem(key) ?? "[]") ?? []).length === 1,
      cartKey,
    );
    const left = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), cartKey);
    h.check(left[0].cartId === open, `lines after the receipts: ${JSON.stringify(left)}`);
    h.check(asked && asked.ids.includes(done) && asked.ids.includes(open), `receipt body: ${JSON.stringify(asked)}`);
  } finally {
    await close();
  }
}

async function withoutScripts(server, h, token, problems) {
  const { context, close } = await h.launch({ javaScriptEnabled: false });
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await page.goto(`${server.base}/m/${token}/cardapio`);
    for (const [name, price] of [
      ["Açaí com granola", "R$ 18,00"],
      ["Queijo quente", "R$ 15,00"],
      ["Pão de mel", "R$ 12,00"],
      ["Pizza", "R$ 40,00"],
    ]) {
      const item = page.locator(".menu-item", { hasText: name }).first();
      h.check(await item.isVisible(), `${name} not listed without scripts`);
      h.check((await item.textContent()).includes(price), `${name} without its price ${price}`);
    }
    h.check(await page.locator('.menu-index a[href="#categoria-101"]').count(), "index anchor missing");
    h.check(await page.locator("#categoria-101").count(), "category anchor target missing");
  } finally {
    await close();
  }
}

export default {
  name: "publicmenu",
  async run(server, h) {
    const problems = [];
    const token = await seed(server, h);
    await browseAndFilter(server, h, problems);
    await chipContrast(server, h, problems);
    await orderFromTable(server, h, token, problems);
    await presence(server, h, token, problems);
    await webCartReceipts(server, h, token, problems);
    await withoutScripts(server, h, token, problems);
    await complianceTable(server, h, problems);
    await footNotes(server, h, token, problems);
    // The refusals the flow provokes on purpose.
    return expected(problems, [/^HTTP 409 for .*\/orders$/, /^request failed: .*\/orders \(net::ERR_INTERNET_DISCONNECTED\)$/, /console error .*status of 409/, /console error .*ERR_INTERNET_DISCONNECTED/]);
  },
};
