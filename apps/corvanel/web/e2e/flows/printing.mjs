// Printers in the browser: the waiter panel's printer alert shows a printer
// that does not answer (its name, since when, what is wrong, the papers
// waiting and, for managers, the link to the printers page) and goes away at
// the next poll once the printer answers again; the printers page reopens
// its dialog with the error and the typed values when a host outside the
// local network is refused.
import path from "node:path";
import { checkAxe } from "../a11y.mjs";

// The account of the setup step, made here when this flow runs alone.
async function signIn(page, server, h) {
  await page.goto(`${server.base}/`);
  if (new URL(page.url()).pathname === "/setup") {
    await page.getByRole("link", { name: "Pular etapa" }).click();
    await h.expectPath(page, "/setup");
    await page.fill('input[name="establishment"]', h.admin.establishment);
    await page.fill('input[name="slug"]', h.admin.slug);
    await page.fill('input[name="name"]', h.admin.name);
    await page.fill('input[name="email"]', h.admin.email);
    await page.fill('input[name="password"]', h.admin.password);
    await page.fill('input[name="confirmation"]', h.admin.password);
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Criar conta e continuar" }).click()]);
  }
  await h.login(page, server);
}

export default {
  name: "printing",
  async run(server, h) {
    const { context, close } = await h.launch({});
    const problems = [];
    try {
      const page = await context.newPage();
      h.watch(page, problems);
      await signIn(page, server, h);

      // A printer that stopped answering an hour ago, one paper waiting; its
      // next attempt is far away, so only this flow changes its state.
      const since = new Date(Date.now() - 3600_000).toISOString();
      await h.sqlite(
        server,
        `INSERT INTO printers (establishment_id, name, host, port, failures, retry_at, failing_since, last_error, last_error_at) ` +
          `VALUES (1, 'Chapa', '127.0.0.1', 9, 3, '2099-01-01T00:00:00.000Z', '${since}', 'timeout', '${since}');` +
          `INSERT INTO print_jobs (establishment_id, printer_id, kind, title, document) ` +
          `VALUES (1, (SELECT id FROM printers WHERE name = 'Chapa'), 'ticket', 'Comanda', '{"lines":[]}');`,
      );

      await page.clock.install();
      await page.goto(`${server.secureBase}/painel`);
      await h.expectPath(page, "/painel");
      const banner = page.locator(".printer-banner");
      await banner.waitFor();
      const hour = await page.evaluate((iso) => {
        const d = new Date(iso);
        return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
      }, since);
      const line = (await banner.locator(".printer-banner-line").textContent())?.replace(/\s+/g, " ").trim();
      h.check(
        line ===
          `Chapa · desde ${hour} · A impressora não respondeu: ela pode estar desligada, fora da rede ou com outro endereço. · 1 papel esperando`,
        `printer alert line: ${line}`,
      );
      h.check(
        (await banner.getByRole("link", { name: "Ver impressoras" }).getAttribute("href")) === "/admin/impressoras",
        "the printer alert offers no link to the printers page",
      );
      await page.screenshot({ path: path.join(h.outDir, "printer-alert.png"), fullPage: true });
      problems.push(...(await checkAxe(page, "printer alert", { staff: true })));

      // The printer answers again: the next poll, 30 seconds later on the
      // page's clock, takes the banner away.
      await h.sqlite(server, `UPDATE printers SET failing_since = NULL, failures = 0, last_error = '' WHERE name = 'Chapa';`);
      await page.clock.fastForward(30_000);
      await banner.waitFor({ state: "detached" });

      // A host outside the local network: the dialog comes back open with
      // the message and what was typed.
      await page.goto(`${server.secureBase}/admin/impressoras`);
      await page.getByRole("button", { name: "Nova impressora" }).click();
      const dialog = page.locator("#modal-novo");
      await dialog.locator('input[name="name"]').fill("Balcão");
      await dialog.locator('input[name="host"]').fill("8.8.8.8");
      await Promise.all([page.waitForNavigation(), dialog.getByRole("button", { name: "Salvar" }).click()]);
      const reopened = page.locator("#modal-novo");
      await reopened.locator(".negative.message").waitFor();
      h.check(await reopened.isVisible(), "the new-printer dialog is not open again");
      const message = (await reopened.locator(".negative.message").textContent())?.trim();
      h.check(message?.startsWith("Use um endereço da rede local"), `dialog error: ${message}`);
      h.check((await reopened.locator('input[name="name"]').inputValue()) === "Balcão", "typed name lost");
      h.check((await reopened.locator('input[name="host"]').inputValue()) === "8.8.8.8", "typed host lost");
      h.check(
        (await reopened.locator('input[name="host"]').getAttribute("aria-invalid")) === "true" &&
          (await reopened.locator('input[name="name"]').getAttribute("aria-invalid")) === null,
        "the host is not the one field marked in error",
      );
      await page.screenshot({ path: path.join(h.outDir, "printers-dialog.png"), fullPage: true });
      problems.push(...(await checkAxe(page, "printers page", { staff: true })));
    } finally {
      await close();
    }
    // The refused form answers 400 on purpose (the response and Chromium's
    // console line about it).
    const refused = /^(HTTP 400 for |console error on )\S*\/admin\/impressoras(: Failed to load resource: .* 400 \(Bad Request\))?$/;
    return problems.filter((p) => !refused.test(p));
  },
};
