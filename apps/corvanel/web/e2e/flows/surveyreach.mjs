// The satisfaction survey switched on from the admin pages alone and reached
// from a table's page, as a restaurant starts it: the first establishment
// begins as a new one does (survey off, the built-in "Avalie e ganhe" button
// inactive) and its table page offers no survey. The administrator ticks
// "Pesquisa habilitada" and saves the rules; the survey page then says that
// no survey button is on and links to Botões, where the row's "Editar" opens
// the button's dialog and "Ativo" switches it on. The survey page no longer
// warns, and a guest on a phone taps "Avalie e ganhe" on the table's page and
// lands on the survey. A screenshot of the survey reached from the table page
// is kept. The first establishment is left as it started.

import path from "node:path";
import { checkAxe } from "../a11y.mjs";

const token = "aval" + "v".repeat(22);
const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const text = async (locator) => ((await locator.textContent()) ?? "").replace(/\s+/g, " ").trim();

const fresh =
  "UPDATE survey_settings SET survey_enabled = 0 WHERE establishment_id = 1;" +
  "UPDATE call_buttons SET active = 0 WHERE establishment_id = 1 AND kind = 'survey';";

async function tablePage(server, h, page) {
  await page.goto(`${server.base}/m/${token}`);
  await page.locator(".client-call-buttons").waitFor();
  await page.getByRole("button", { name: /Chamar garçom/ }).waitFor();
}

async function switchOn(server, h, problems) {
  const { context, close } = await h.launch({});
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await h.login(page, server);

    // The rules: "Pesquisa habilitada".
    await page.goto(`${server.secureBase}/admin/pesquisa?aba=premios`);
    h.check(!(await page.locator(".survey-no-button").count()), "the survey warns while it is off");
    await page.getByLabel("Pesquisa habilitada").check();
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Salvar regras" }).click()]);
    await page.locator(".ui.positive.message").waitFor();
    const warning = page.locator(".survey-no-button");
    await warning.waitFor();
    h.check(
      (await text(warning)).startsWith("A pesquisa está habilitada, mas nenhum botão de pesquisa está ativo"),
      `survey warning: ${await text(warning)}`,
    );

    // Botões: the survey button's dialog switches it on.
    await Promise.all([
      page.waitForURL((u) => u.pathname === "/admin/botoes", { timeout: 15_000 }),
      warning.getByRole("link", { name: "Ativar o botão em Botões" }).click(),
    ]);
    const row = page.locator("tbody tr", { hasText: "Avalie e ganhe" });
    h.check((await text(row.locator("td").nth(2))) === "Não", `survey button row: ${await text(row)}`);
    await row.getByRole("button", { name: "Editar" }).click();
    const dialog = page.locator("#modal-editar");
    await dialog.getByRole("heading", { name: "Editar botão" }).waitFor();
    h.check((await dialog.locator("#editar-label").inputValue()) === "Avalie e ganhe", "the dialog's text");
    h.check((await dialog.locator("#editar-kind").inputValue()) === "survey", "the dialog's kind");
    h.check(!(await dialog.locator("#editar-active").isChecked()), "the dialog shows the button active");
    await dialog.getByLabel("Ativo").check();
    await page.screenshot({ path: path.join(h.outDir, "buttons-edit-survey.png") });
    problems.push(...(await checkAxe(page, "table buttons editor", { staff: true })));
    await Promise.all([page.waitForNavigation(), dialog.getByRole("button", { name: "Salvar botão" }).click()]);
    h.check(new URL(page.url()).search === "?ok=salvo", `after saving the button: ${page.url()}`);
    const saved = page.locator("tbody tr", { hasText: "Avalie e ganhe" });
    h.check((await text(saved.locator("td").nth(2))) === "Sim", `survey button row after saving: ${await text(saved)}`);

    await page.goto(`${server.secureBase}/admin/pesquisa?aba=premios`);
    await page.getByLabel("Pesquisa habilitada").waitFor();
    h.check(!(await page.locator(".survey-no-button").count()), "the survey still warns with its button on");
  } finally {
    await close();
  }
}

export default {
  name: "survey reached from the admin pages",
  async run(server, h) {
    const problems = [];
    await h.sqlite(
      server,
      fresh + `INSERT INTO tables (establishment_id, label, public_token) VALUES (1, 'Mesa Avaliação', '${token}');`,
    );
    const guest = await h.launch(phone);
    try {
      const page = await guest.context.newPage();
      h.watch(page, problems);
      await tablePage(server, h, page);
      h.check(!(await page.getByRole("button", { name: /Avalie e ganhe/ }).count()), "a survey button before the survey is on");

      await switchOn(server, h, problems);

      await tablePage(server, h, page);
      await Promise.all([
        page.waitForURL((u) => u.pathname === `/p/${token}/avaliar`, { timeout: 15_000 }),
        page.getByRole("button", { name: /Avalie e ganhe/ }).click(),
      ]);
      await page.getByRole("button", { name: "Enviar minha avaliação" }).waitFor();
      h.check((await text(page.locator(".survey-lead"))).startsWith("Mesa Avaliação"), "the survey names the table");
      await page.screenshot({ path: path.join(h.outDir, "survey-from-table.png"), fullPage: true });
    } finally {
      await guest.close();
      await h.sqlite(server, fresh);
    }
    return problems;
  },
};
