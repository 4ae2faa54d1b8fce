// The floor in a real browser. The plan editor places a table and saves;
// a second browser on the live map re-reads on the `floor` event and shows
// it placed, then shows a guest's call on it. A waiter then transfers that
// table on the map: the origin shows free and the destination occupied, a
// waiter panel filtered by the origin's sector reloads its queue (the moved
// call leaves it) and the origin's guest page reloads its calls.

import { checkAxe } from "../a11y.mjs";

const origin = { label: "Salão 1", letter: "f" };
const destination = { label: "Salão 2", letter: "g" };
const sector = "Varanda F";
const waiter = { email: "bruno@example.com", password: "senha-garcom-123" };

// The administrator account, made through /setup when no flow before this
// one made it.
async function ensureAdmin(server, h) {
  const { context, close } = await h.launch({});
  try {
    const page = await context.newPage();
    await page.goto(`${server.base}/`);
    if (new URL(page.url()).pathname !== "/setup") return;
    await page.getByRole("link", { name: "Pular etapa" }).click();
    await page.fill('input[name="establishment"]', h.admin.establishment);
    await page.fill('input[name="slug"]', h.admin.slug);
    await page.fill('input[name="name"]', h.admin.name);
    await page.fill('input[name="email"]', h.admin.email);
    await page.fill('input[name="password"]', h.admin.password);
    await page.fill('input[name="confirmation"]', h.admin.password);
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Criar conta e continuar" }).click()]);
    await h.expectPath(page, "/login");
  } finally {
    await close();
  }
}

async function loginAs(page, server, h, who) {
  await page.goto(`${server.secureBase}/login`);
  await page.fill('input[name="email"]', who.email);
  await page.fill('input[name="password"]', who.password);
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  h.check(!(await page.locator(".ui.negative.message").count()), `login of ${who.email} refused`);
}

// The map's button of a table, by its label.
const onMap = (page, label) => page.locator(`.floor-table[data-table-label="${label}"]`);

async function waitState(page, label, state, what) {
  await page
    .waitForFunction(
      ([l, s]) => document.querySelector(`.floor-table[data-table-label="${l}"]`)?.dataset.state === s,
      [label, state],
    )
    .catch(() => {
      throw new Error(`${what}: ${label} is not ${state}`);
    });
}

export default {
  name: "floor map, plan editor and table transfer",
  async run(server, h) {
    const problems = [];
    await ensureAdmin(server, h);
    const originToken = await h.addTable(server, origin.label, origin.letter);
    await h.addTable(server, destination.label, destination.letter);
    await h.sqlite(
      server,
      `INSERT INTO sectors (establishment_id, name, sort_order) VALUES (1, '${sector}', 9);` +
        `UPDATE tables SET sector_id = (SELECT id FROM sectors WHERE name = '${sector}') WHERE label = '${origin.label}';`,
    );

    const editor = await h.launch({});
    const map = await h.launch({});
    const guest = await h.launch({});
    let staff = null;
    try {
      // ---- The plan editor and the live map ----
      const live = await map.context.newPage();
      h.watch(live, problems);
      await h.login(live, server);
      await live.goto(`${server.secureBase}/painel/salao`);
      await h.expectPath(live, "/painel/salao");
      await onMap(live, origin.label).waitFor();
      h.check(await onMap(live, origin.label).evaluate((el) => el.classList.contains("is-unplaced")), "origin placed before the save");

      const page = await editor.context.newPage();
      h.watch(page, problems);
      await h.login(page, server);
      await page.goto(`${server.secureBase}/admin/salao`);
      const select = page.locator('.floor-editor select[name="sector"]');
      await select.waitFor();
      await select.selectOption({ label: sector });
      await page.locator("[data-unplaced-id]", { hasText: origin.label }).click();
      await page.locator('[data-cell="1,1"]').click();
      await page.locator("[data-placed-id]", { hasText: origin.label }).waitFor();
      await page.getByRole("button", { name: "Salvar planta" }).click();
      await page.getByText("Planta salva.").waitFor();
      await page.screenshot({ path: `${h.outDir}/floor-editor.png`, fullPage: true });
      problems.push(...(await checkAxe(page, "floor editor", { staff: true })));

      // The map re-reads on the floor event and draws the table in its cell.
      await live
        .waitForFunction((l) => {
          const el = document.querySelector(`.floor-table[data-table-label="${l}"]`);
          return el && !el.classList.contains("is-unplaced") && el.style.gridColumn.startsWith("2");
        }, origin.label)
        .catch(() => {
          throw new Error("the map did not show the saved placement");
        });

      // A guest's call shows on that table.
      const table = await guest.context.newPage();
      h.watch(table, problems);
      await table.goto(`${server.base}/m/${originToken}`);
      await table.locator(".client-call").waitFor();
      await table.getByRole("button", { name: /Chamar garçom/ }).click();
      await table.locator(".client-call-list").waitFor();
      await onMap(live, origin.label).locator(".is-call").waitFor();
      await live.screenshot({ path: `${h.outDir}/floor-map.png`, fullPage: true });
      problems.push(...(await checkAxe(live, "floor map", { staff: true })));

      // ---- A waiter transfers the table ----
      const hash = await h.bcryptHash(waiter.password);
      await h.sqlite(
        server,
        `INSERT INTO users (establishment_id, name, email, password_hash, role, active) VALUES (1, 'Bruno Lima', '${waiter.email}', '${hash}', 'waiter', 1);` +
          `INSERT INTO bills (establishment_id, table_id, status, people, opened_at) VALUES (1, (SELECT id FROM tables WHERE label = '${origin.label}'), 'open', 2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));`,
      );
      // The second browser follows the waiter panel of the origin's sector.
      await live.goto(`${server.secureBase}/painel`);
      await live.locator(".queue-sector select").selectOption({ label: sector });
      // A control for a finger: 44 px tall at least.
      const filter = await live.locator(".queue-sector select").boundingBox();
      if (filter.height < 44) problems.push(`the waiter panel's Setor select is ${Math.round(filter.width)}×${Math.round(filter.height)} px: under 44 px tall`);
      const queued = live.locator("li.queue-call", { hasText: origin.label });
      await queued.waitFor();

      staff = await h.launch({});
      const floor = await staff.context.newPage();
      h.watch(floor, problems);
      await loginAs(floor, server, h, waiter);
      await floor.goto(`${server.secureBase}/painel/salao`);
      await onMap(floor, origin.label).waitFor();
      await waitState(floor, origin.label, "occupied", "before the transfer");
      await waitState(floor, destination.label, "free", "before the transfer");
      await onMap(floor, origin.label).click();
      await floor.getByRole("button", { name: "Transferir" }).click();
      await floor.locator('.floor-move select[name="destination"]').selectOption({ label: destination.label });
      await floor.getByRole("button", { name: "Confirmar" }).click();
      await waitState(floor, origin.label, "free", "after the transfer");
      await waitState(floor, destination.label, "occupied", "after the transfer");
      await floor.screenshot({ path: `${h.outDir}/floor-transfer.png`, fullPage: true });
      problems.push(...(await checkAxe(floor, "floor map, transfer", { staff: true })));

      // The sector's panel reloaded its queue: the call went with the party.
      await queued.waitFor({ state: "detached" }).catch(() => {
        throw new Error("the sector's waiter panel still lists the moved call");
      });
      // The origin's guest page reloaded its calls.
      await table.locator(".client-call-list").waitFor({ state: "detached" }).catch(() => {
        throw new Error("the origin's table page still shows the moved call");
      });
    } finally {
      await editor.close();
      await map.close();
      await guest.close();
      if (staff) await staff.close();
    }
    return problems;
  },
};
