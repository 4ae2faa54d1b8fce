// The TV call board set up from the pages alone: the administrator chooses
// the room PIN and makes the link on the settings page's TV tab, the TV opens
// it with that PIN and shows a guest's call, and replacing the link (with its
// confirmation) turns the old one off. A link left by an earlier flow is
// turned off from the tab first.

import path from "node:path";
import { checkAxe } from "../a11y.mjs";

async function run(server, h) {
  const staff = await h.launch({});
  const tv = await h.launch({});
  const guest = await h.launch({});
  const problems = [];
  try {
    const admin = await staff.context.newPage();
    h.watch(admin, problems);
    await h.login(admin, server);
    await admin.goto(`${server.secureBase}/admin/configuracoes?aba=tv`);
    // The board asks for a room PIN chosen on the same tab.
    await admin.fill("#tv-room-pin", "2468");
    await admin.getByLabel("Exigir PIN para abrir a TV").check();
    await Promise.all([admin.waitForNavigation(), admin.getByRole("button", { name: "Salvar TV e som" }).click()]);
    await admin.getByText("Alterações salvas.").waitFor();
    // The flows share one server: an earlier one may have made a link.
    const disable = admin.getByRole("button", { name: "Desativar", exact: true });
    if (await disable.count()) {
      await Promise.all([admin.waitForNavigation(), disable.click()]);
      await admin.getByText("Monitor desativado.").waitFor();
    }
    await admin.getByText("Nenhum monitor ativo.").waitFor();
    await Promise.all([admin.waitForNavigation(), admin.getByRole("button", { name: "Gerar link", exact: true }).click()]);
    await admin.getByText("Link do monitor atualizado.").waitFor();
    const shown = await admin.locator("code", { hasText: "/tv/" }).first().textContent();
    const tvPath = new URL(shown.trim()).pathname;
    h.check(/^\/tv\/[a-z2-7]{26}$/.test(tvPath), `the tab shows no TV link: ${shown}`);
    await admin.screenshot({ path: path.join(h.outDir, "settings-tv-link.png"), fullPage: true });
    problems.push(...(await checkAxe(admin, "TV settings", { staff: true })));

    const board = await tv.context.newPage();
    h.watch(board, problems);
    await board.goto(`${server.secureBase}${tvPath}`);
    await board.getByRole("heading", { name: "Entrar no monitor TV" }).waitFor();
    await board.fill('input[name="pin"]', "2468");
    await Promise.all([board.waitForNavigation(), board.getByRole("button", { name: "Entrar" }).click()]);
    await board.locator(".tv-monitor").waitFor();

    const token = await h.addTable(server, "Mesa da TV", "t");
    const table = await guest.context.newPage();
    h.watch(table, problems);
    await table.goto(`${server.base}/m/${token}`);
    await table.locator(".client-call").waitFor();
    await table.getByRole("button", { name: /Chamar garçom/ }).click();
    await board.locator("li.tv-call", { hasText: "Mesa da TV" }).waitFor();

    // Replacing asks for the confirmation; with it the old link stops.
    await admin.getByLabel("Confirmo a troca: o link atual deixa de funcionar").check();
    await Promise.all([admin.waitForNavigation(), admin.getByRole("button", { name: "Gerar novo link" }).click()]);
    await admin.getByText("Link do monitor atualizado.").waitFor();
    const replaced = await admin.request.get(`${server.secureBase}${tvPath}`);
    h.check(replaced.status() === 404, `the replaced TV link answered ${replaced.status()}`);
  } finally {
    await staff.close();
    await tv.close();
    await guest.close();
  }
  return problems;
}

export default { name: "TV board set up from the settings page", run };
