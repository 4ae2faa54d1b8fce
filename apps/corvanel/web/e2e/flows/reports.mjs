// The reports page in a real browser, for a manager of an establishment of
// its own with a few days of calls, orders, bills and payments: each tab
// opens at 1,280 and at 390 px wide without a console warning, without
// scrolling sideways, with every text readable on its background; the
// figures show their labels apart from their values and no amount breaks
// between "R$" and its digits; the bars of the chart of calls by hour stand
// as tall as their counts say; the period island
// shows the custom dates only for "Personalizado" and a custom period comes
// back from the server; the export menu opens inside the phone's screen.
// Screenshots of every tab at both widths are kept.

import path from "node:path";
import { checkAxe } from "../a11y.mjs";
import { checkContrast } from "../contrast.mjs";

const est = 31;
const manager = { name: "Rita Gerente", email: "rita.relatorios@example.com", password: "senha-da-rita-123" };
const tabs = [
  { id: "resumo", label: "Resumo" },
  { id: "financeiro", label: "Financeiro" },
  { id: "atividade", label: "Atividade" },
];
const widths = [1280, 390];

// An instant `minutes` before now, as the program stores instants.
const ago = (minutes) => `strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-${minutes} minutes')`;

async function seed(server, h) {
  const hash = await h.bcryptHash(manager.password);
  const waiterHash = await h.bcryptHash("senha-do-garcom-123");
  // Ids from 3100 up: the other flows' rows never meet these.
  let sql =
    `INSERT INTO establishments (id, name, slug, settings_json) VALUES (${est}, 'Bistrô dos Relatórios', 'bistro-dos-relatorios', ` +
    `json_object('orders_enabled', json('true'), 'staff_orders_enabled', json('true')));` +
    "INSERT INTO users (id, establishment_id, name, email, password_hash, role) VALUES " +
    `(3101, ${est}, '${manager.name}', '${manager.email}', '${hash}', 'manager'),` +
    `(3102, ${est}, 'Caio Garçom', 'caio.relatorios@example.com', '${waiterHash}', 'waiter'),` +
    `(3103, ${est}, 'Duda Garçonete', 'duda.relatorios@example.com', '${waiterHash}', 'waiter');` +
    `INSERT INTO sectors (id, establishment_id, name) VALUES (3101, ${est}, 'Varanda'), (3102, ${est}, 'Salão');` +
    "INSERT INTO tables (id, establishment_id, label, public_token, sector_id, kind) VALUES " +
    `(3101, ${est}, 'Mesa 1', 'rel${"a".repeat(23)}', 3101, 'table'),` +
    `(3102, ${est}, 'Mesa 2', 'rel${"b".repeat(23)}', 3102, 'table'),` +
    `(3103, ${est}, 'Mesa 3', 'rel${"c".repeat(23)}', 3102, 'table'),` +
    `(3104, ${est}, 'Pedidos pela web', 'rel${"d".repeat(23)}', NULL, 'web');` +
    `INSERT INTO call_buttons (id, establishment_id, kind, label) VALUES (3101, ${est}, 'custom', 'Trocar talheres');`;

  // 40 finished calls over the last five days, at many hours of the day.
  const calls = [];
  for (let i = 1; i <= 40; i++) {
    const at = i * 173;
    const table = 3101 + (i % 3);
    const type = i % 4 === 0 ? "bill" : "waiter";
    const button = i % 7 === 0 ? "3101, 'Trocar talheres'" : "NULL, ''";
    const reason = i % 9 === 0 ? "'expired'" : "NULL";
    const staff = 3102 + (i % 2);
    calls.push(
      `(${est}, ${table}, '${type}', 'done', ${ago(at)}, ${ago(at - 1 - (i % 3))}, ${staff}, ${ago(at - 6)}, ${staff}, ${button}, ${reason})`,
    );
  }
  sql +=
    "INSERT INTO calls (establishment_id, table_id, type, status, created_at, acknowledged_at, acknowledged_by, completed_at, " +
    `completed_by, button_id, button_label, close_reason) VALUES ${calls.join(",")};`;

  // 12 delivered orders of four dishes, two of them launched by staff, and
  // one cancelled.
  const dishes = [
    ["Risoto de cogumelos", 5890],
    ["Moqueca de peixe", 7450],
    ["Pudim de leite", 1600],
    ["Suco de caju", 990],
  ];
  for (let i = 1; i <= 13; i++) {
    const id = 3100 + i;
    const at = i * 311;
    const [name, price] = dishes[i % dishes.length];
    const [name2, price2] = dishes[(i + 1) % dishes.length];
    const status = i === 13 ? "cancelled" : "delivered";
    const staff = i % 6 === 0 ? `'staff', ${3102 + (i % 2)}` : "'table', NULL";
    sql +=
      "INSERT INTO orders (id, establishment_id, table_id, status, total_cents, created_at, updated_at, closed_at, source, created_by) " +
      `VALUES (${id}, ${est}, ${3101 + (i % 3)}, '${status}', ${price + 2 * price2}, ${ago(at)}, ${ago(at - 30)}, ${ago(at - 30)}, ${staff});` +
      "INSERT INTO order_items (order_id, establishment_id, name, unit_price_cents, quantity, status, position, created_at, started_at, ready_at) VALUES " +
      `(${id}, ${est}, '${name}', ${price}, 1, '${status}', 0, ${ago(at)}, ${ago(at - 2)}, ${ago(at - 18)}),` +
      `(${id}, ${est}, '${name2}', ${price2}, 2, '${status}', 1, ${ago(at)}, ${ago(at - 2)}, ${ago(at - 15)});`;
  }

  // Closed bills paid in several ways (a tip, a discount, a voided payment),
  // a cancelled bill with a value, and two web-order bills, one with a
  // delivery fee.
  const bills = [
    // id, table, people, subtotal, discount, service, total, minutes ago, payments [method, amount, tip, voided]
    [3101, 3101, 2, 13300, 0, 1330, 14630, 200, [["credit", 14630, 0, false]]],
    [3102, 3102, 4, 26040, 2000, 2404, 26444, 900, [["pix", 20000, 0, false], ["cash", 6444, 500, false]]],
    [3103, 3103, 1, 5890, 0, 589, 6479, 2500, [["debit", 6479, 0, false], ["debit", 6479, 0, true]]],
    [3104, 3101, 3, 17340, 0, 1734, 19074, 4100, [["voucher", 19074, 1000, false]]],
  ];
  for (const [id, table, people, sub, disc, serv, total, at, payments] of bills) {
    sql +=
      "INSERT INTO bills (id, establishment_id, table_id, status, people, opened_at, closed_at, closed_by, discount_by, " +
      "final_subtotal_cents, final_discount_cents, final_service_cents, final_couvert_cents, final_total_cents, final_paid_cents) VALUES " +
      `(${id}, ${est}, ${table}, 'closed', ${people}, ${ago(at + 90)}, ${ago(at)}, 3101, ${disc ? 3101 : "NULL"}, ` +
      `${sub}, ${disc}, ${serv}, 0, ${total}, ${total});`;
    for (const [method, amount, tip, voided] of payments) {
      sql +=
        "INSERT INTO bill_payments (bill_id, establishment_id, method, amount_cents, tip_cents, received_at, received_by, voided_at, voided_by, void_reason) VALUES " +
        `(${id}, ${est}, '${method}', ${amount}, ${tip}, ${ago(at + 5)}, 3102, ${voided ? `${ago(at + 2)}, 3101, 'Cobrado duas vezes'` : "NULL, NULL, ''"});`;
    }
  }
  sql +=
    "INSERT INTO bills (id, establishment_id, table_id, status, people, opened_at, closed_at, closed_by, close_reason, final_subtotal_cents, final_total_cents, final_paid_cents) VALUES " +
    `(3105, ${est}, 3102, 'cancelled', 2, ${ago(3000)}, ${ago(2950)}, 3101, 'Cliente foi embora', 4200, 4200, 0);` +
    "INSERT INTO bills (id, establishment_id, table_id, status, people, opened_at, closed_at, final_subtotal_cents, final_discount_cents, " +
    "final_service_cents, final_couvert_cents, final_total_cents, final_paid_cents, final_delivery_cents) VALUES " +
    `(3106, ${est}, 3104, 'closed', 1, ${ago(600)}, ${ago(600)}, 4500, 0, 0, 0, 5100, 5100, 600),` +
    `(3107, ${est}, 3104, 'closed', 1, ${ago(700)}, ${ago(700)}, 3200, 0, 0, 0, 3200, 3200, 0);` +
    "INSERT INTO bill_payments (bill_id, establishment_id, method, amount_cents, received_at) VALUES " +
    `(3106, ${est}, 'pix', 5100, ${ago(600)}), (3107, ${est}, 'cash', 3200, ${ago(700)});`;
  await h.sqlite(server, sql);
}

async function login(page, server, h) {
  await page.goto(`${server.base}/login`);
  await page.fill('input[name="email"]', manager.email);
  await page.fill('input[name="password"]', manager.password);
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  h.check(!(await page.locator(".ui.negative.message").count()), `the manager's login was refused: ${page.url()}`);
}

// Opens the reports page and waits for the period island to have drawn its
// choices in place of the page's own (Vue marks the element it mounted on).
async function open(page, server, query) {
  await page.goto(`${server.secureBase}/admin/relatorios${query}`);
  await page.locator(".report-page").waitFor();
  await page.waitForFunction(
    () => {
      const picker = document.querySelector('.report-period-picker[data-vue="ReportDates"]');
      return picker?.__vue_app__ !== undefined && picker.querySelector('input[name="periodo"]:checked') !== null;
    },
    null,
    { timeout: 15_000 },
  );
}

// What must hold on every tab at every width.
async function checkLayout(page, label, h, problems) {
  const width = await page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    window: document.documentElement.clientWidth,
  }));
  if (width.page > width.window) problems.push(`${label}: the page is ${width.page} px wide in a ${width.window} px window`);
  problems.push(...(await checkContrast(page, label, ".report-page")));
  // Every figure's label stands above its value, not on the same line.
  const joined = await page.evaluate(() =>
    Array.from(document.querySelectorAll(".report-figure"))
      .filter((f) => {
        const label = f.querySelector(".report-figure-label").getBoundingClientRect();
        const value = f.querySelector("strong").getBoundingClientRect();
        return label.bottom > value.top + 1;
      })
      .map((f) => f.innerText.replace(/\s+/g, " ")),
  );
  if (joined.length) problems.push(`${label}: figures whose label runs into the value: ${joined.join(" | ")}`);
  // An amount never breaks between "R$" and its digits.
  const broken = await page.evaluate(() =>
    Array.from(document.querySelectorAll(".report-page .money, .report-figure > strong"))
      .filter((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        return new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size > 1;
      })
      .map((el) => el.textContent),
  );
  if (broken.length) problems.push(`${label}: amounts broken across lines: ${broken.join(" | ")}`);
}

// The chart of calls by hour: 24 columns whose bars are as tall, against the
// tallest, as their counts against the largest count.
async function checkChart(page, label, h, problems) {
  const columns = await page.evaluate(() =>
    Array.from(document.querySelectorAll(".report-hours > .report-hour")).map((c) => ({
      count: Number(c.querySelector(".report-hour-count").textContent),
      bar: c.querySelector(".report-hour-bar rect").getBoundingClientRect().height,
      box: c.querySelector(".report-hour-bar").getBoundingClientRect().height,
      name: c.querySelector(".report-hour-label").textContent,
    })),
  );
  h.check(columns.length === 24, `${label}: the chart has ${columns.length} columns`);
  const max = Math.max(...columns.map((c) => c.count));
  h.check(max > 0, `${label}: the chart counts no call`);
  h.check(columns.map((c) => c.name).join(",") === "0h,,,3h,,,6h,,,9h,,,12h,,,15h,,,18h,,,21h,,", `${label}: hour labels`);
  for (const [hour, c] of columns.entries()) {
    const want = (c.box * Math.floor((c.count * 100) / max)) / 100;
    if (c.box < 50 || Math.abs(c.bar - want) > 1.5) {
      problems.push(`${label}: the bar of ${hour}h (count ${c.count} of ${max}) is ${c.bar} px tall in ${c.box} px, not ${want}`);
    }
  }
}

// The period island: the dates appear for "Personalizado" only, and a custom
// period goes to the server and comes back in the form.
async function checkPeriods(page, server, h, problems) {
  const form = page.locator("form.report-filters");
  h.check(!(await form.locator("input[type=date]").count()), "dates shown for the last 7 days");
  await form.locator("label.report-period", { hasText: "Personalizado" }).click();
  const de = form.locator('input[name="de"]');
  const ate = form.locator('input[name="ate"]');
  await de.waitFor();
  h.check((await de.evaluate((e) => e.required)) && (await ate.evaluate((e) => e.required)), "custom dates are not required");
  const today = new Intl.DateTimeFormat("en-CA", { timeZone: "America/Sao_Paulo" }).format(new Date());
  await de.fill("2020-01-01");
  await ate.fill(today);
  h.check((await ate.getAttribute("min")) === "2020-01-01", "the last date is not bounded by the first");
  await Promise.all([page.waitForNavigation(), form.getByRole("button", { name: "Consultar" }).click()]);
  const url = new URL(page.url());
  h.check(
    url.searchParams.get("periodo") === "custom" && url.searchParams.get("de") === "2020-01-01" && url.searchParams.get("ate") === today,
    `custom period not sent: ${page.url()}`,
  );
  await open(page, server, url.search);
  h.check(!(await page.getByText("Período inválido").count()), `custom period refused: ${page.url()}`);
  h.check((await page.locator('input[name="de"]').inputValue()) === "2020-01-01", "the first date did not come back");

  // Another period sends no dates.
  await page.locator("label.report-period", { hasText: "Hoje" }).click();
  await page.locator("input[type=date]").first().waitFor({ state: "detached" });
  await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Consultar" }).click()]);
  const back = new URL(page.url());
  h.check(back.searchParams.get("periodo") === "hoje" && !back.searchParams.has("de"), `"Hoje" sent dates: ${page.url()}`);
  await open(page, server, back.search);
  h.check((await page.locator(".page-subtitle").textContent())?.startsWith("Hoje"), "the page does not show today");
}

// The export menu opens inside the screen.
async function checkExportMenu(page, label, h, problems) {
  await page.locator(".report-page .action-menu > summary").click();
  const menu = page.locator(".report-page .action-menu-items");
  await menu.waitFor();
  const box = await menu.boundingBox();
  const width = await page.evaluate(() => document.documentElement.clientWidth);
  if (box.x < 0 || box.x + box.width > width) problems.push(`${label}: the export menu spans ${box.x} to ${box.x + box.width} in ${width} px`);
  problems.push(...(await checkContrast(page, `${label}, export menu`, ".report-page .action-menu-items")));
  await page.locator(".report-page .action-menu > summary").click();
}

export default {
  name: "reports page",
  async run(server, h) {
    const problems = [];
    await seed(server, h);
    const { context, close } = await h.launch({ viewport: { width: 1280, height: 900 } });
    try {
      const page = await context.newPage();
      h.watch(page, problems);
      // A warning is a fault here too (an island the bundle does not know).
      page.on("console", (m) => {
        if (m.type() === "warning") problems.push(`console warning on ${page.url()}: ${m.text()}`);
      });
      await login(page, server, h);
      for (const width of widths) {
        await page.setViewportSize({ width, height: 900 });
        for (const tab of tabs) {
          const label = `reports, ${tab.label} at ${width} px`;
          await open(page, server, `?aba=${tab.id}`);
          h.check(
            (await page.locator(".report-tabs .item.active").textContent())?.trim() === tab.label,
            `${label}: the active tab is not ${tab.label}`,
          );
          await checkLayout(page, label, h, problems);
          if (tab.id === "resumo") {
            await checkChart(page, label, h, problems);
            h.check(await page.getByText("Trocar talheres: 5").count(), `${label}: the custom button's count is missing`);
            await checkExportMenu(page, label, h, problems);
          }
          if (tab.id === "financeiro") {
            h.check(await page.locator(".report-figure", { hasText: "Recebido" }).count(), `${label}: no received figure`);
            // A totals row is named by its first cell; its figures are data, not headers.
            const totals = await page.evaluate(() =>
              Array.from(document.querySelectorAll(".report-page tfoot tr"), (r) =>
                Array.from(r.cells, (c) => c.tagName.toLowerCase() + (c.getAttribute("scope") ? `[${c.getAttribute("scope")}]` : "")).join(" "),
              ),
            );
            h.check(totals.length > 0, `${label}: no totals row`);
            for (const row of totals) {
              h.check(/^th\[row\]( td)+$/.test(row), `${label}: totals row made of ${row}`);
            }
          }
          await page.screenshot({ path: path.join(h.outDir, `reports-${tab.id}-${width}.png`), fullPage: true });
          // Both widths in one pass, once per tab.
          if (width === widths[0]) problems.push(...(await checkAxe(page, `reports, ${tab.label}`, { staff: true })));
        }
      }
      await page.setViewportSize({ width: 1280, height: 900 });
      await open(page, server, "");
      await checkPeriods(page, server, h, problems);
    } finally {
      await close();
    }
    return problems;
  },
};
