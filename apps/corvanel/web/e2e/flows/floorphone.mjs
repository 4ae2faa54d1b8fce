// The waiter's Salão on a phone: a sector with one table on its plan and
// six not yet placed, one of them with an open bill. At 390 and at 320 px
// the page does not scroll sideways, every unplaced table lies whole on the
// screen (they wrap), and the occupied table's panel, its move buttons and
// the form that Transferir and Dividir open in it lie within the screen.
// Screenshot of the map with the panel open at 390 px.

import path from "node:path";
import { checkAxe, checkReflow } from "../a11y.mjs";

const sector = "Terraço Fone";
const placed = { label: "Fone 1", token: "salaofone" + "z".repeat(17) };
// Each token of 26 characters of the table tokens' alphabet.
const unplaced = [2, 3, 4, 5, 6, 7].map((n) => ({ label: `Fone ${n}`, token: "salaofone" + String(n).repeat(17) }));
const occupied = unplaced[2].label;
const waiter = { email: "dora.salao@example.com", password: "senha-garcom-456" };
const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };

async function seed(server, h) {
  const hash = await h.bcryptHash(waiter.password);
  const tables = [placed, ...unplaced]
    .map((t) => `(1, '${t.label}', '${t.token}', (SELECT id FROM sectors WHERE name = '${sector}'))`)
    .join(", ");
  await h.sqlite(
    server,
    `INSERT INTO sectors (establishment_id, name, sort_order) VALUES (1, '${sector}', 20);` +
      `INSERT INTO tables (establishment_id, label, public_token, sector_id) VALUES ${tables};` +
      `INSERT INTO floor_plans (establishment_id, sector_id, grid_cols, grid_rows) VALUES (1, (SELECT id FROM sectors WHERE name = '${sector}'), 12, 4);` +
      // The placed table at the plan's right end: the plan is wider than a phone.
      `INSERT INTO floor_tables (table_id, establishment_id, pos_x, pos_y, updated_at) VALUES ((SELECT id FROM tables WHERE label = '${placed.label}'), 1, 10, 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));` +
      `INSERT INTO bills (establishment_id, table_id, status, people, opened_at) VALUES (1, (SELECT id FROM tables WHERE label = '${occupied}'), 'open', 2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));` +
      `INSERT INTO users (establishment_id, name, email, password_hash, role, active) VALUES (1, 'Dora Reis', '${waiter.email}', '${hash}', 'waiter', 1);`,
  );
}

// What lies outside the screen: the page's width against the window's, and
// the elements of `selector` not wholly on screen after each is scrolled to
// (inside its scrolling panel, if any).
async function offScreen(page, selector) {
  return await page.evaluate((sel) => {
    const out = [];
    for (const el of document.querySelectorAll(sel)) {
      el.scrollIntoView({ block: "nearest", inline: "nearest" });
      const r = el.getBoundingClientRect();
      if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
        out.push(`${(el.textContent || el.getAttribute("name") || el.tagName).trim()} at ${Math.round(r.left)}–${Math.round(r.right)} × ${Math.round(r.top)}–${Math.round(r.bottom)}`);
      }
    }
    return { scroll: document.scrollingElement.scrollWidth, width: innerWidth, out };
  }, selector);
}

function report(problems, what, m, { whole = [] } = {}) {
  if (m.scroll > m.width) problems.push(`${what}: the page is ${m.scroll} px wide in a ${m.width} px window`);
  if (m.out.length) problems.push(`${what}: off the screen: ${m.out.join("; ")}`);
  for (const w of whole) problems.push(`${what}: ${w}`);
}

const rowTables = unplaced.map((t) => `.floor-table[data-table-label="${t.label}"]`).join(", ");
const panelControls = ".floor-detail button, .floor-detail select, .floor-detail input";

export default {
  name: "floor map on a waiter's phone",
  async run(server, h) {
    const problems = [];
    await seed(server, h);
    const { context, close } = await h.launch(phone);
    try {
      const page = await context.newPage();
      h.watch(page, problems);
      await page.goto(`${server.secureBase}/login`);
      await page.fill('input[name="email"]', waiter.email);
      await page.fill('input[name="password"]', waiter.password);
      await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
      await page.goto(`${server.secureBase}/painel/salao`);
      await h.expectPath(page, "/painel/salao");
      await page.locator(`.floor-table[data-table-label="${unplaced[5].label}"]`).waitFor();
      await page.locator(`.floor-table[data-table-label="${occupied}"][data-state="occupied"]`).waitFor();

      for (const width of [390, 320]) {
        await page.setViewportSize({ width, height: width === 390 ? 844 : 640 });
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        report(problems, `Salão at ${width} px`, await offScreen(page, rowTables));
        // The plan keeps its columns and scrolls inside its own frame.
        const plan = await page.evaluate((label) => {
          const grid = document.querySelector(`.floor-table[data-table-label="${label}"]`)?.closest(".floor-grid");
          const r = grid?.getBoundingClientRect();
          return grid ? { right: r.right, scrolls: grid.scrollWidth > grid.clientWidth } : null;
        }, placed.label);
        h.check(plan && plan.right <= width, `Salão at ${width} px: the plan's frame is wider than the screen: ${JSON.stringify(plan)}`);
        h.check(plan.scrolls, `Salão at ${width} px: the 12 columns of the plan no longer scroll in their frame`);

        // The occupied table's panel and what its moves open.
        await page.locator(`.floor-table[data-table-label="${occupied}"]`).click();
        const panel = page.locator(".floor-detail");
        await panel.waitFor();
        for (const name of ["Fechar", "Transferir", "Juntar", "Dividir"]) await panel.getByRole("button", { name }).waitFor();
        report(problems, `the panel at ${width} px`, await offScreen(page, panelControls));
        if (width === 390) await page.screenshot({ path: path.join(h.outDir, "floor-phone-panel.png") });
        for (const move of ["Transferir", "Dividir"]) {
          await panel.getByRole("button", { name: move }).click();
          await panel.locator('form.floor-move select[name="destination"]').waitFor();
          await panel.getByRole("button", { name: "Confirmar" }).waitFor();
          if (move === "Dividir") await panel.locator('input[name="people"]').waitFor();
          report(problems, `${move} at ${width} px`, await offScreen(page, panelControls));
          if (width === 390 && move === "Transferir") {
            await page.screenshot({ path: path.join(h.outDir, "floor-phone-transfer.png") });
          }
          await panel.getByRole("button", { name: "Cancelar" }).click();
          await panel.getByRole("button", { name: "Transferir" }).waitFor();
        }
        if (width === 390) problems.push(...(await checkAxe(page, "floor map on a phone, panel open", { staff: true })));
        await panel.getByRole("button", { name: "Fechar" }).click();
        await panel.waitFor({ state: "detached" });
      }
      await page.setViewportSize(phone.viewport);
      problems.push(...(await checkReflow(page, "floor map on a phone")));
    } finally {
      await close();
    }
    return problems;
  },
};
