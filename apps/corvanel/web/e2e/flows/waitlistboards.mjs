// The waitlist's two boards on the first establishment: the reception adds a
// group of four at /painel/fila; its ticket link (the address of its QR code)
// opened on a phone and the TV's painel de senhas (/tv/{token}/fila) show it
// without a reload. After one tap on each (browsers let a page sound, speak and
// vibrate only after a gesture) the reception calls it to Mesa 3: the ticket
// shows the call with its table and vibrates, the TV lists it under
// "Chamando" and speaks its number with the table. A call again makes the
// TV speak again; seating the group empties "Chamando". The call board
// /tv/{token} on the same shell still shows a guest's call.

import path from "node:path";
import { checkAxe } from "../a11y.mjs";

const joinToken = "fila" + "x".repeat(22);
const tvToken = "tv" + "x".repeat(24);
const tableLabel = "Mesa 3";
const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const screen = { viewport: { width: 1280, height: 720 } };

const text = async (locator) => ((await locator.textContent()) ?? "").replace(/\s+/g, " ").trim();

// The list item of `list` whose number element reads exactly `number`.
const itemOf = (page, list, numberClass, number) =>
  page.locator(`${list} li`).filter({ has: page.locator(numberClass, { hasText: new RegExp(`^\\s*${number}\\s*$`) }) });

// What the pages asked of the device, with whether the page had had a gesture.
function recordVibrations() {
  window.__vibrations = [];
  const real = Navigator.prototype.vibrate;
  Navigator.prototype.vibrate = function (pattern) {
    window.__vibrations.push({ pattern, active: navigator.userActivation.hasBeenActive });
    return real.call(this, pattern);
  };
}

function recordSpeech() {
  window.__spoken = [];
  SpeechSynthesis.prototype.speak = function (u) {
    window.__spoken.push({ text: u.text, lang: u.lang, active: navigator.userActivation.hasBeenActive });
  };
}

// soundLocked: Playwright's calls into a page (a locator's wait or text, an
// evaluate) count as a user gesture in Chromium, and an audio context made
// after one starts unlocked, so a board whose island mounted after the first
// such call would say "Som ativo" before any tap. The boards make their
// context as they mount, before they open their stream: a page's stream
// answer is awaited before anything looks into the page, and the page then
// shows what a visitor who has not touched it sees.

async function run(server, h, problems) {
  // The waitlist on, with a join link; a TV link of its own opening without
  // a PIN (earlier flows leave a room PIN on the establishment).
  await h.sqlite(
    server,
    `UPDATE establishments SET waitlist_token = '${joinToken}', tv_token = '${tvToken}', ` +
      `settings_json = json_set(COALESCE(settings_json, '{}'), '$.waitlist_enabled', json('true'), ` +
      `'$.tv_require_pin', json('false')) WHERE id = 1;`,
  );
  const tableToken = await h.addTable(server, tableLabel, "x");

  const staff = await h.launch(screen);
  const tv = await h.launch(screen);
  const mobile = await h.launch(phone);
  await tv.context.addInitScript(recordSpeech);
  await mobile.context.addInitScript(recordVibrations);
  try {
    const board = await staff.context.newPage();
    h.watch(board, problems);
    await h.login(board, server);
    await board.goto(`${server.secureBase}/painel/fila`);
    await board.locator(".waitlist-board .wl-state", { hasText: "Fila aberta" }).waitFor();

    // The TV follows the queue before the group arrives. Its stream's answer
    // is awaited before anything looks into the page (see soundLocked).
    const screenPage = await tv.context.newPage();
    h.watch(screenPage, problems);
    const streaming = screenPage.waitForResponse((r) => new URL(r.url()).pathname === `/api/tv/${tvToken}/fila/events`);
    await screenPage.goto(`${server.secureBase}/tv/${tvToken}/fila`);
    h.check((await streaming).status() === 200, "the TV's stream did not open");
    await screenPage.locator(".waitlist-tv .wl-tv-grid").waitFor();
    const calledTv = screenPage.locator(".wl-tv-called");
    await calledTv.getByText("Nenhuma senha chamada agora.").waitFor();

    // 1. The reception adds a group of four with a name and its consent.
    const add = board.locator("section.wl-add form");
    await add.locator("#wl-add-party").fill("4");
    await add.locator("#wl-add-name").fill("Beatriz");
    await add.getByLabel("O cliente concorda que guardemos nome e celular para avisá-lo.").check();
    const [answer] = await Promise.all([
      board.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === "/api/fila"),
      add.getByRole("button", { name: "Adicionar à fila" }).click(),
    ]);
    h.check(answer.status() === 201, `adding the group answered ${answer.status()}`);
    const { entry } = await answer.json();
    const n = entry.number;
    h.check(Number.isInteger(n) && n > 0, `entry number: ${JSON.stringify(entry)}`);
    await board.getByText(`Senha ${n} adicionada à fila.`).waitFor();
    const boardRow = itemOf(board, ".wl-waiting", ".wl-number", n);
    h.check((await text(boardRow.locator(".wl-name"))) === "Beatriz", "the board does not list the group with its name");
    h.check((await text(boardRow.locator(".wl-party"))) === "4 pessoas", "the board does not show 4 pessoas");
    // The ticket's QR code, its link the entry's ticketUrl.
    await board.getByRole("img", { name: `QR Code da senha ${n}` }).waitFor();
    h.check(
      await board.locator(".wl-qr-image").evaluate((img) => img.decode().then(() => img.naturalWidth > 0)),
      "the ticket's QR code did not load",
    );
    const listed = await (await board.request.get(`${server.secureBase}/api/fila`)).json();
    const mine = listed.waiting.find((e) => e.id === entry.id);
    h.check(mine && mine.ticketUrl === entry.ticketUrl, `GET /api/fila ticketUrl: ${JSON.stringify(mine)}`);
    const ticketUrl = new URL(entry.ticketUrl);
    h.check(
      ticketUrl.pathname === "/fila/acompanhar" && /^[a-z2-7]{26}$/.test(ticketUrl.searchParams.get("s") ?? ""),
      `ticketUrl: ${entry.ticketUrl}`,
    );

    // 2. The TV lists it under the next groups, live, and the ticket shows its number.
    const nextRow = itemOf(screenPage, ".wl-tv-next", ".wl-tv-number", n);
    await nextRow.waitFor();
    h.check((await text(nextRow.locator(".wl-tv-party"))) === "4 pessoas", "the TV does not show the group's size");
    const ticket = await mobile.context.newPage();
    h.watch(ticket, problems);
    const following = ticket.waitForResponse((r) => new URL(r.url()).pathname === "/api/public/fila/eventos");
    await ticket.goto(entry.ticketUrl);
    h.check((await following).status() === 200, "the ticket's stream did not open"); // before any look: see soundLocked
    await ticket.locator(".waitlist.is-ticket .waitlist-number", { hasText: String(n) }).waitFor();
    h.check((await text(ticket.locator(".waitlist-number"))) === String(n), "the ticket shows another number");
    const waitingStatus = await text(ticket.locator(".waitlist-status"));
    h.check(waitingStatus === "Na fila", `ticket status: ${waitingStatus}`);
    await ticket.locator(".waitlist-connection", { hasText: "Atualização ao vivo" }).waitFor();

    // 3. One tap on each page; then the reception calls the group to Mesa 3.
    // Both pages made their audio context while locked (soundLocked), so
    // both offer their sound control until the tap, as the kitchen display does.
    const ticketSound = ticket.locator(".waitlist-sound");
    h.check((await ticketSound.count()) === 1, "the ticket offers no sound button before a tap");
    await ticketSound.tap();
    await ticketSound.waitFor({ state: "detached" });
    const tvSound = await text(screenPage.locator(".tv-sound"));
    h.check(tvSound === "Ativar som", `the TV's sound control before a tap: ${tvSound}`);
    await screenPage.getByRole("button", { name: "Ativar som" }).click();
    await screenPage.locator(".tv-sound", { hasText: "Som ativo" }).waitFor();

    await boardRow.getByRole("button", { name: "Chamar", exact: true }).click();
    const chooser = boardRow.locator("form.wl-chooser");
    await chooser.locator("select").selectOption({ label: tableLabel });
    await chooser.getByRole("button", { name: `Chamar senha ${n}` }).click();
    const calledRow = itemOf(board, ".wl-called", ".wl-number", n);
    await calledRow.locator(".wl-table", { hasText: tableLabel }).waitFor();

    await ticket.locator(".waitlist-ticket.is-called").waitFor();
    h.check((await text(ticket.locator(".waitlist-status"))) === "Sua mesa está pronta!", "the ticket does not show the call");
    // Told, not thrown: the rest of the call is checked all the same.
    const ticketTable = await text(ticket.locator(".waitlist-table"));
    if (ticketTable !== tableLabel) {
      problems.push(`the called ticket's table reads ${JSON.stringify(ticketTable)}, not ${JSON.stringify(tableLabel)}`);
    }
    await ticket.waitForFunction(() => window.__vibrations.length > 0);
    const buzz = await ticket.evaluate(() => window.__vibrations);
    h.check(
      buzz.every((v) => v.active) && JSON.stringify(buzz[0].pattern) === "[400,200,400]",
      `vibrations: ${JSON.stringify(buzz)}`,
    );

    const callTv = itemOf(screenPage, ".wl-tv-called", ".wl-tv-number", n);
    await callTv.waitFor();
    const tvTable = await text(callTv.locator(".wl-tv-table"));
    h.check(tvTable === tableLabel, `the TV's table: ${tvTable}`);
    h.check(await callTv.evaluate((li) => li.classList.contains("is-fresh")), "the new call is not highlighted");
    h.check(!(await nextRow.count()), "the called group is still under the next groups");
    const said = `Senha ${n}, ${tableLabel}.`;
    await screenPage.waitForFunction(() => window.__spoken.length >= 1);
    let spoken = await screenPage.evaluate(() => window.__spoken);
    h.check(
      spoken.length === 1 && spoken[0].text === said && spoken[0].lang === "pt-BR" && spoken[0].active,
      `the TV spoke ${JSON.stringify(spoken)}`,
    );
    await board.screenshot({ path: path.join(h.outDir, "waitlist-board.png"), fullPage: true });
    problems.push(...(await checkAxe(board, "waitlist board", { staff: true })));
    await screenPage.screenshot({ path: path.join(h.outDir, "waitlist-tv.png") });
    problems.push(...(await checkAxe(screenPage, "waitlist TV", { staff: true })));

    // 4. A call again: the TV speaks again.
    await calledRow.getByRole("button", { name: "Chamar de novo" }).click();
    await calledRow.locator(".wl-tag", { hasText: "2ª chamada" }).waitFor();
    await screenPage.waitForFunction(() => window.__spoken.length >= 2);
    spoken = await screenPage.evaluate(() => window.__spoken);
    h.check(spoken.length === 2 && spoken[1].text === said, `after the call again the TV spoke ${JSON.stringify(spoken)}`);

    // 5. Seated at its table: "Chamando" empties on the TV.
    await calledRow.getByRole("button", { name: "Acomodar" }).click();
    const seat = calledRow.locator("form.wl-chooser");
    const offered = await text(seat.locator("select option:checked"));
    h.check(offered.startsWith(tableLabel), `seating offers ${offered}`);
    await seat.getByRole("button", { name: `Acomodar senha ${n}` }).click();
    await calledTv.getByText("Nenhuma senha chamada agora.").waitFor();
    h.check(!(await calledTv.locator("li").count()), "a call is left under Chamando");
    await ticket.locator(".waitlist-ticket.is-seated").waitFor();

    // 6. The call board on the same shell: a guest's call from Mesa 3 shows.
    await screenPage.goto(`${server.secureBase}/tv/${tvToken}`);
    await screenPage.locator(".tv-monitor .tv-header").waitFor();
    const guest = await mobile.context.newPage();
    h.watch(guest, problems);
    await guest.goto(`${server.base}/m/${tableToken}`);
    await guest.locator(".client-call").waitFor();
    await guest.getByRole("button", { name: /Chamar garçom/ }).tap();
    await screenPage.locator("li.tv-call", { hasText: tableLabel }).waitFor();
  } finally {
    await staff.close();
    await tv.close();
    await mobile.close();
  }
}

export default {
  name: "waitlist staff and TV boards",
  async run(server, h) {
    const problems = [];
    try {
      await run(server, h, problems);
    } catch (e) {
      problems.push(e.message);
    }
    return problems;
  },
};
