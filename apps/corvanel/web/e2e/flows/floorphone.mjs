// The waiter's Salão on a phone: a sector with one table at the right end of
// its plan and six not yet placed, one of them with a bill of one person and
// four order lines.
//  - At every phone size the page does not scroll sideways, every unplaced
//    table lies whole on the screen (they wrap), the plan scrolls in its own
//    frame and names the table beyond it ("Mais mesas à direita").
//  - At 390 px a walk with Tab stops only at what the waiter sees: the
//    closed side menu is no stop, the hidden table comes into view, nothing
//    lies under the sticky top bar; "Abrir menu" says whether the menu is
//    open and Escape gives the focus back to it.
//  - At 390×844, 375×667, 360×740 and 320×568 the occupied table's panel,
//    its title, "Fechar" and the buttons of the forms Transferir and Dividir
//    open are on the screen and never under the top bar.
//  - The split form says how many people may go and refuses more with the
//    system's own message beside the field.
//  - From the keyboard, each move's form takes the focus from the button it
//    replaces and "Cancelar" gives it back; a transfer closes the panel, gives
//    the focus back to the table and is announced. The focus ring reads on
//    the dark plan (3:1).
// Screenshots: the plan's cue at 360 px, the split form at 360×740, the
// panel at 390 px.

import path from "node:path";
import { checkAxe, checkReflow, checkTabWalk } from "../a11y.mjs";

const sector = "Terraço Fone";
const placed = { label: "Fone 1", token: "salaofone" + "z".repeat(17) };
// Each token of 26 characters of the table tokens' alphabet.
const unplaced = [2, 3, 4, 5, 6, 7].map((n) => ({ label: `Fone ${n}`, token: "salaofone" + String(n).repeat(17) }));
const occupied = unplaced[2].label;
const free = unplaced[3].label;
const waiter = { email: "dora.salao@example.com", password: "senha-garcom-456" };
const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const sizes = [
  { width: 390, height: 844 },
  { width: 375, height: 667 },
  { width: 360, height: 740 },
  { width: 320, height: 568 },
];
const peopleMessage = "Informe quantas pessoas mudam de mesa; pelo menos uma precisa ficar.";

async function seed(server, h) {
  const hash = await h.bcryptHash(waiter.password);
  const tables = [placed, ...unplaced]
    .map((t) => `(1, '${t.label}', '${t.token}', (SELECT id FROM sectors WHERE name = '${sector}'))`)
    .join(", ");
  const table = `(SELECT id FROM tables WHERE label = '${occupied}')`;
  await h.sqlite(
    server,
    `INSERT INTO sectors (establishment_id, name, sort_order) VALUES (1, '${sector}', 20);` +
      `INSERT INTO tables (establishment_id, label, public_token, sector_id) VALUES ${tables};` +
      `INSERT INTO floor_plans (establishment_id, sector_id, grid_cols, grid_rows) VALUES (1, (SELECT id FROM sectors WHERE name = '${sector}'), 12, 4);` +
      // The placed table at the plan's right end: the plan is wider than a phone.
      `INSERT INTO floor_tables (table_id, establishment_id, pos_x, pos_y, updated_at) VALUES ((SELECT id FROM tables WHERE label = '${placed.label}'), 1, 10, 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));` +
      // A bill of one person with four order lines.
      `INSERT INTO bills (id, establishment_id, table_id, status, people, opened_at) VALUES (971, 1, ${table}, 'open', 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));` +
      `INSERT INTO orders (id, establishment_id, table_id, status, total_cents, bill_id) VALUES (971, 1, ${table}, 'delivered', 9800, 971);` +
      `INSERT INTO order_items (order_id, establishment_id, name, unit_price_cents, quantity, status, position) VALUES ` +
      `(971, 1, 'Moqueca de banana-da-terra', 5200, 1, 'delivered', 0), (971, 1, 'Caipirinha de caju', 1800, 2, 'delivered', 1), ` +
      `(971, 1, 'Água com gás', 600, 1, 'delivered', 2), (971, 1, 'Pudim de leite', 400, 1, 'delivered', 3);` +
      `INSERT INTO users (establishment_id, name, email, password_hash, role, active) VALUES (1, 'Dora Reis', '${waiter.email}', '${hash}', 'waiter', 1);`,
  );
}

const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// What lies outside the screen: the page's width against the window's, and
// the elements of `selector` not wholly on screen after each is scrolled to
// (inside its scrolling panel, if any), or that a tap at their centre would
// not reach (something drawn over them: the top bar, the panel's fixed head
// or foot).
async function offScreen(page, selector) {
  return await page.evaluate((sel) => {
    const out = [];
    for (const el of document.querySelectorAll(sel)) {
      el.scrollIntoView({ block: "nearest", inline: "nearest" });
      const r = el.getBoundingClientRect();
      const name = (el.textContent || el.getAttribute("name") || el.tagName).trim();
      if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
        out.push(`${name} at ${Math.round(r.left)}–${Math.round(r.right)} × ${Math.round(r.top)}–${Math.round(r.bottom)}`);
        continue;
      }
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      if (!hit || !(hit === el || el.contains(hit) || Array.from(el.labels ?? []).some((l) => l.contains(hit)))) {
        out.push(`${name} under ${hit ? hit.className || hit.tagName : "nothing"}`);
      }
    }
    return { scroll: document.scrollingElement.scrollWidth, width: innerWidth, out };
  }, selector);
}

// The elements of `selector` that a tap at their centre does not reach as
// they stand now, nothing scrolled.
async function unreachable(page, selector) {
  return await page.evaluate((sel) => {
    const out = [];
    for (const el of document.querySelectorAll(sel)) {
      const r = el.getBoundingClientRect();
      const x = (r.left + r.right) / 2;
      const y = (r.top + r.bottom) / 2;
      const hit = x >= 0 && y >= 0 && x < innerWidth && y < innerHeight ? document.elementFromPoint(x, y) : null;
      if (!hit || !(hit === el || el.contains(hit))) {
        out.push(`${el.textContent.trim()} at ${Math.round(x)}, ${Math.round(y)} (${hit ? `under ${hit.className || hit.tagName}` : "off the screen"})`);
      }
    }
    return out;
  }, selector);
}

function report(problems, what, m) {
  if (m.scroll > m.width) problems.push(`${what}: the page is ${m.scroll} px wide in a ${m.width} px window`);
  if (m.out.length) problems.push(`${what}: off the screen or covered: ${m.out.join("; ")}`);
}

// WCAG contrast of two "rgb(r, g, b)" colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const s = Number(v) / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const rowTables = unplaced.map((t) => `.floor-table[data-table-label="${t.label}"]`).join(", ");
const panelControls = ".floor-detail button, .floor-detail select, .floor-detail input";
const panelHead = ".floor-detail header h2, .floor-detail header button";
const formButtons = ".floor-move-buttons button";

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
      const panel = page.locator(".floor-detail");
      const cue = page.locator(".floor-more.is-right");

      // ---- The keyboard at 390 px: no hidden stop, the menu's button ----
      const menuButton = page.getByRole("button", { name: "Abrir menu" });
      h.check((await menuButton.getAttribute("aria-expanded")) === "false", "Abrir menu: aria-expanded is not false with the menu closed");
      const walk = await checkTabWalk(page, "Salão at 390 px");
      problems.push(...walk.problems);
      h.check(walk.stops.some((s) => s.startsWith(placed.label)), `the Tab walk did not reach ${placed.label}: ${walk.stops.join(" | ")}`);
      h.check(!walk.stops.includes("Salão"), `the closed side menu is in the Tab order: ${walk.stops.join(" | ")}`);
      await menuButton.focus();
      await page.keyboard.press("Enter");
      h.check((await menuButton.getAttribute("aria-expanded")) === "true", "Abrir menu: aria-expanded is not true with the menu open");
      await page.keyboard.press("Tab");
      h.check(await page.evaluate(() => !!document.activeElement?.closest(".app-sidebar")), "Tab after Abrir menu does not enter the open menu");
      await page.keyboard.press("Escape");
      h.check(await page.evaluate(() => document.activeElement?.matches("[data-sidebar-open]")), "Escape did not give the focus back to Abrir menu");
      h.check((await menuButton.getAttribute("aria-expanded")) === "false", "Abrir menu: aria-expanded stays true after Escape");

      // The focus ring on a placed table reads on the plan's background.
      await page.locator(`.floor-table[data-table-label="${placed.label}"]`).focus();
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Tab");
      const ring = await page.evaluate(() => {
        const el = document.activeElement;
        // The computed colour may be written in any colour space: a canvas gives its sRGB.
        const c = document.createElement("canvas").getContext("2d");
        c.fillStyle = getComputedStyle(el).outlineColor;
        c.fillRect(0, 0, 1, 1);
        const [r, g, b] = c.getImageData(0, 0, 1, 1).data;
        return { color: `rgb(${r}, ${g}, ${b})`, style: getComputedStyle(el).outlineStyle, label: el.dataset.tableLabel };
      });
      const ratio = contrast(ring.color, "rgb(29, 32, 39)");
      h.check(ring.label === placed.label && ring.style !== "none", `no focus ring on ${placed.label}: ${JSON.stringify(ring)}`);
      if (ratio < 3) problems.push(`the focus ring ${ring.color} is ${ratio.toFixed(2)}:1 on the plan's #1d2027`);
      await page.evaluate(() => document.querySelectorAll(".floor-grid").forEach((g) => (g.scrollLeft = 0)));

      for (const size of sizes) {
        const at = `${size.width}×${size.height}`;
        await page.setViewportSize(size);
        await page.evaluate(() => window.scrollTo(0, 0));
        await frames(page);
        report(problems, `Salão at ${at}`, await offScreen(page, rowTables));
        // The plan keeps its columns, scrolls inside its own frame and names
        // the table beyond its right edge.
        const plan = await page.evaluate((label) => {
          const grid = document.querySelector(`.floor-table[data-table-label="${label}"]`)?.closest(".floor-grid");
          const r = grid?.getBoundingClientRect();
          return grid ? { right: r.right, scrolls: grid.scrollWidth > grid.clientWidth } : null;
        }, placed.label);
        h.check(plan && plan.right <= size.width, `Salão at ${at}: the plan's frame is wider than the screen: ${JSON.stringify(plan)}`);
        h.check(plan.scrolls, `Salão at ${at}: the 12 columns of the plan no longer scroll in their frame`);
        await page.waitForFunction((label) => document.querySelector(".floor-more.is-right")?.textContent.includes(label), placed.label).catch(() => {
          throw new Error(`Salão at ${at}: no cue names ${placed.label}, beyond the plan's right edge`);
        });
        report(problems, `the plan's cue at ${at}`, await offScreen(page, ".floor-more"));
        if (size.width === 360) {
          await cue.scrollIntoViewIfNeeded();
          await page.screenshot({ path: path.join(h.outDir, "floor-phone-plan-cue-360.png") });
          await page.evaluate(() => window.scrollTo(0, 0));
        }

        // The occupied table's panel: its head clear of the top bar.
        await page.locator(`.floor-table[data-table-label="${occupied}"]`).click();
        await panel.waitFor();
        for (const name of ["Fechar", "Transferir", "Juntar", "Dividir"]) await panel.getByRole("button", { name }).waitFor();
        report(problems, `the panel at ${at}`, await offScreen(page, panelControls));
        const head = await unreachable(page, panelHead);
        if (head.length) problems.push(`the panel at ${at}: its head is covered: ${head.join("; ")}`);
        if (size.width === 390) await page.screenshot({ path: path.join(h.outDir, "floor-phone-panel.png") });
        for (const move of ["Transferir", "Dividir"]) {
          await panel.getByRole("button", { name: move }).click();
          await panel.locator('form.floor-move select[name="destination"]').waitFor();
          await panel.getByRole("button", { name: "Confirmar" }).waitFor();
          if (move === "Dividir") await panel.locator(".floor-line input").nth(3).waitFor();
          // As the form opens: its title, "Fechar", "Confirmar" and "Cancelar" within reach.
          const reach = await unreachable(page, `${panelHead}, ${formButtons}`);
          if (reach.length) problems.push(`${move} at ${at}: not within reach as it opens: ${reach.join("; ")}`);
          if (move === "Dividir" && size.width === 360) {
            await page.screenshot({ path: path.join(h.outDir, "floor-phone-split-360.png") });
          }
          report(problems, `${move} at ${at}`, await offScreen(page, panelControls));
          await panel.getByRole("button", { name: "Cancelar" }).click();
          await panel.getByRole("button", { name: "Transferir" }).waitFor();
        }
        if (size.width === 390) problems.push(...(await checkAxe(page, "floor map on a phone, panel open", { staff: true })));
        await panel.getByRole("button", { name: "Fechar" }).click();
        await panel.waitFor({ state: "detached" });
      }

      // ---- The split form's people, at 360×740 ----
      await page.setViewportSize({ width: 360, height: 740 });
      await page.locator(`.floor-table[data-table-label="${occupied}"]`).click();
      await panel.getByRole("button", { name: "Dividir" }).click();
      const people = panel.locator('input[name="people"]');
      await people.waitFor();
      const hint = (await panel.locator("#floor-people-hint").textContent()).trim();
      h.check(hint === "Deixe 0: a conta tem uma pessoa, e ela fica.", `the people's limit reads ${JSON.stringify(hint)}`);
      h.check((await people.getAttribute("aria-describedby"))?.includes("floor-people-hint"), "the people field does not point at its limit");
      await panel.locator('select[name="destination"]').selectOption({ label: free });
      await panel.locator(".floor-line input").first().fill("1");
      await people.fill("1");
      let splits = 0;
      page.on("request", (r) => r.url().endsWith("/api/floor/split") && splits++);
      await panel.getByRole("button", { name: "Confirmar" }).click();
      const refusal = panel.locator("#floor-people-error");
      await refusal.waitFor();
      h.check((await refusal.textContent()).trim() === peopleMessage, `the people's refusal reads ${JSON.stringify(await refusal.textContent())}`);
      h.check((await people.getAttribute("aria-invalid")) === "true", "the refused people field is not marked invalid");
      h.check(await page.evaluate(() => document.activeElement?.getAttribute("name") === "people"), "the focus is not on the refused people field");
      h.check(splits === 0, "the refused split was sent");
      await panel.getByRole("button", { name: "Fechar" }).click();
      await panel.waitFor({ state: "detached" });

      // ---- The focus through the moves, from the keyboard ----
      const table = page.locator(`.floor-table[data-table-label="${occupied}"]`);
      await table.focus();
      await page.keyboard.press("Enter");
      await panel.waitFor();
      const focused = () => page.evaluate(() => {
        const el = document.activeElement;
        return el ? `${el.tagName.toLowerCase()}${el.getAttribute("name") ? `[name=${el.getAttribute("name")}]` : ""}:${(el.textContent || "").trim().slice(0, 20)}` : "none";
      });
      for (const move of ["Transferir", "Juntar", "Dividir"]) {
        await panel.getByRole("button", { name: move }).focus();
        await page.keyboard.press("Enter");
        await page.waitForFunction(() => document.activeElement?.matches('.floor-move select[name="destination"]')).catch(async () => {
          problems.push(`after ${move}: the focus is on ${await focused()}, not on the form's first field`);
        });
        await panel.getByRole("button", { name: "Cancelar" }).focus();
        await page.keyboard.press("Enter");
        await page.waitForFunction((name) => document.activeElement?.textContent?.trim() === name && document.activeElement.closest(".floor-actions"), move).catch(async () => {
          problems.push(`after Cancelar of ${move}: the focus is on ${await focused()}, not on ${move}`);
        });
      }
      // A transfer: the panel closes, the table has the focus, the move is said.
      await panel.getByRole("button", { name: "Transferir" }).focus();
      await page.keyboard.press("Enter");
      await panel.locator('select[name="destination"]').selectOption({ label: free });
      await panel.getByRole("button", { name: "Confirmar" }).focus();
      await page.keyboard.press("Enter");
      await panel.waitFor({ state: "detached" });
      await page.waitForFunction((label) => document.activeElement?.dataset?.tableLabel === label, occupied).catch(async () => {
        problems.push(`after the transfer: the focus is on ${await focused()}, not on ${occupied}`);
      });
      const said = `${occupied} transferida para ${free}.`;
      await page.waitForFunction((text) => document.querySelector('.floor-announce[role="status"]')?.textContent.trim() === text, said).catch(async () => {
        problems.push(`after the transfer the live region says ${JSON.stringify(await page.locator(".floor-announce").textContent())}, not ${JSON.stringify(said)}`);
      });
      await page.locator(`.floor-table[data-table-label="${free}"][data-state="occupied"]`).waitFor();

      await page.setViewportSize(phone.viewport);
      problems.push(...(await checkReflow(page, "floor map on a phone")));
    } finally {
      await close();
    }
    return problems;
  },
};
