// The guest's waitlist on a phone-sized screen, on an establishment of its
// own reached by its join link over HTTPS: the join page counts the groups
// already waiting; a group of three joins and the page becomes its ticket at
// /fila/acompanhar; a name and phone saved with the consent stay known after
// a reload; giving up (with its confirmation) closes the ticket, and a second
// tab on the same ticket follows through its stream. With presence required
// (Wi-Fi or GPS), a join from a device whose position lies inside the radius
// is first refused for want of the position, then sent again with it and
// accepted. Without scripts the join page shows its notice.

import path from "node:path";
import { checkAxe, checkReflow } from "../a11y.mjs";

const est = 3;
const joinToken = "fila" + "w".repeat(22);
const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
// The establishment's centre for the presence gate, and a device about 11 m away.
const centre = { lat: -8.0631, lng: -34.8711 };
const inside = { latitude: -8.0632, longitude: -34.8711, accuracy: 10 };

const text = async (locator) => ((await locator.textContent()) ?? "").replace(/\s+/g, " ").trim();

async function seed(server, h) {
  await h.sqlite(
    server,
    `INSERT INTO establishments (id, name, slug) VALUES (${est}, 'Bistrô da Fila', 'bistro-da-fila');` +
      `UPDATE establishments SET waitlist_token = '${joinToken}', settings_json = json_set(COALESCE(settings_json, '{}'), ` +
      `'$.waitlist_enabled', json('true')) WHERE id = ${est};`,
  );
}

// Opens the join page and waits for its island.
async function openJoin(page, server) {
  await page.goto(`${server.secureBase}/fila?c=${joinToken}`);
  await page.locator(".waitlist.is-join form.waitlist-join").waitFor();
}

// Waits until the island shows the ticket at its own address; its number.
async function becameTicket(page, h) {
  await page.locator(".waitlist.is-ticket .waitlist-number").waitFor();
  await page.waitForFunction(() => location.pathname === "/fila/acompanhar");
  const url = new URL(page.url());
  h.check(/^[a-z2-7]{26}$/.test(url.searchParams.get("s") ?? ""), `ticket address: ${page.url()}`);
  const number = await text(page.locator(".waitlist-number"));
  h.check(/^[1-9]\d*$/.test(number), `ticket number: ${number}`);
  return number;
}

// A group of two joins from a device of its own.
async function otherGroup(server, h, problems) {
  const { context, close } = await h.launch(phone);
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await openJoin(page, server);
    await page.getByRole("button", { name: "Mais uma pessoa" }).click();
    await page.getByRole("button", { name: "Entrar na fila" }).click();
    await becameTicket(page, h);
  } finally {
    await close();
  }
}

async function joinAndFollow(server, h, problems) {
  await otherGroup(server, h, problems);
  await otherGroup(server, h, problems);

  const { context, close } = await h.launch(phone);
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await openJoin(page, server);
    const waiting = await text(page.locator(".waitlist-waiting"));
    h.check(waiting === "2 grupos aguardando", `waiting on the join page: ${waiting}`);
    problems.push(...(await checkReflow(page, "waitlist join", { shot: path.join(h.outDir, "waitlist-join-text-200.png") })));

    // Three people join; the page becomes the ticket in place.
    await page.getByRole("button", { name: "Mais uma pessoa" }).click();
    await page.getByRole("button", { name: "Mais uma pessoa" }).click();
    h.check((await text(page.locator(".waitlist-party-count"))) === "3 pessoas", "the stepper does not show 3 pessoas");
    await page.getByRole("button", { name: "Entrar na fila" }).click();
    const number = await becameTicket(page, h);
    h.check((await text(page.locator(".waitlist-status"))) === "Na fila", `status: ${await text(page.locator(".waitlist-status"))}`);
    h.check((await text(page.locator(".waitlist-ahead"))) === "2 grupos na sua frente", `ahead: ${await text(page.locator(".waitlist-ahead"))}`);
    h.check((await text(page.locator(".waitlist-queue"))).includes("3 pessoas"), "the ticket does not show the party of 3");
    h.check((await page.locator(".waitlist-number").getAttribute("aria-label")) === `Senha ${number}`, "number label");

    // The contact with its consent; kept after a reload.
    const form = page.locator("form.waitlist-contact-form");
    await form.locator("#waitlist-name").fill("Ana");
    await form.locator("#waitlist-phone").fill("(11) 98765-4321");
    const consent = form.locator('input[name="consent"]');
    h.check(
      (await text(form.locator("label.waitlist-check"))).startsWith("Autorizo Bistrô da Fila a usar meu nome e telefone"),
      `consent text: ${await text(form.locator("label.waitlist-check"))}`,
    );
    await consent.check();
    await form.getByRole("button", { name: "Salvar contato" }).click();
    const contact = page.locator(".waitlist-contact");
    await contact.getByText("Contato salvo.").waitFor();
    const kept = "Seus dados ficam guardados só até o fim do atendimento.";
    h.check(await contact.getByText(kept).isVisible(), "no kept-contact text after saving");
    await page.reload();
    await page.locator(".waitlist.is-ticket .waitlist-number").waitFor();
    h.check((await text(page.locator(".waitlist-number"))) === number, "another number after the reload");
    await contact.getByText(kept).waitFor();
    h.check(await contact.getByRole("button", { name: "Apagar meus dados" }).isVisible(), "no erase button after the reload");
    h.check((await form.count()) === 0, "the contact form is back after the reload");
    await page.screenshot({ path: path.join(h.outDir, "waitlist-ticket.png"), fullPage: true });
    problems.push(...(await checkAxe(page, "waitlist ticket")));
    problems.push(...(await checkReflow(page, "waitlist ticket")));

    // A second tab on the ticket; both live before the guest gives up.
    const tab = await context.newPage();
    h.watch(tab, problems);
    await tab.goto(page.url());
    const live = (p) => p.locator(".waitlist-connection", { hasText: "Atualização ao vivo" }).waitFor();
    await live(page);
    await live(tab);
    // After the reload the ticket's audio is locked again and the page offers
    // to unlock it above "Sair da fila". Any tap unlocks it, and the offer
    // then goes, moving the buttons under it up: a tap on "Sair da fila"
    // while the offer is still there may land beside it. The guest's first
    // tap is on the offer, as the page asks.
    const unlock = page.getByRole("button", { name: "Toque para ativar o som dos avisos" });
    if (await unlock.isVisible()) {
      await unlock.click();
      await unlock.waitFor({ state: "detached" });
    }
    await page.getByRole("button", { name: "Sair da fila" }).click();
    const confirm = page.getByRole("alertdialog", { name: "Sair da fila?" });
    await confirm.waitFor();
    await confirm.getByRole("button", { name: "Sim, sair da fila" }).click();
    for (const p of [page, tab]) {
      await p.locator(".waitlist-ticket.is-cancelled").waitFor();
      h.check((await text(p.locator(".waitlist-status"))) === "Senha cancelada", `status after giving up: ${await text(p.locator(".waitlist-status"))}`);
      h.check((await text(p.locator(".waitlist-outcome"))) === "Você saiu da fila.", `outcome: ${await text(p.locator(".waitlist-outcome"))}`);
      h.check((await p.getByRole("button", { name: "Sair da fila" }).count()) === 0, "the give-up button stays on a closed ticket");
    }
  } finally {
    await close();
  }
}

// Presence by Wi-Fi or GPS: the first post lacks the position and is
// refused with gps_denied; the island reads the granted position and posts
// again inside the radius.
async function joinWithPosition(server, h, problems) {
  await h.sqlite(
    server,
    // The mode is kept in its column too, which wins over the document's copy.
    `UPDATE establishments SET presence_mode = 'wifi_or_gps', settings_json = json_set(settings_json, ` +
      `'$.waitlist_require_presence', json('true'), '$.presence_mode', 'wifi_or_gps', ` +
      `'$.geo_lat', ${centre.lat}, '$.geo_lng', ${centre.lng}, '$.geo_radius_m', 100) WHERE id = ${est};`,
  );
  const mine = [];
  const { context, close } = await h.launch({ ...phone, permissions: ["geolocation"], geolocation: inside });
  try {
    const page = await context.newPage();
    h.watch(page, mine);
    const posts = [];
    page.on("response", (r) => {
      if (r.request().method() === "POST" && new URL(r.url()).pathname === "/api/public/fila/entrar") posts.push(r);
    });
    await openJoin(page, server);
    const notice = "Permita sua localização ou conecte-se ao Wi-Fi do estabelecimento.";
    h.check(await page.getByText(notice).isVisible(), "the join page does not ask for the position");
    await page.getByRole("button", { name: "Entrar na fila" }).click();
    await becameTicket(page, h);
    h.check(posts.length === 2, `join posts: ${posts.length}`);
    const [refused, accepted] = posts;
    const first = refused.request().postDataJSON();
    const answer = await refused.json();
    h.check(refused.status() === 403 && answer.code === "gps_denied", `first join: ${refused.status()} ${JSON.stringify(answer)}`);
    h.check(first.lat === undefined && first.partySize === 1, `first join body: ${JSON.stringify(first)}`);
    const second = accepted.request().postDataJSON();
    h.check(accepted.status() === 201, `second join: ${accepted.status()}`);
    h.check(
      second.lat === inside.latitude && second.lng === inside.longitude && second.accuracy === inside.accuracy,
      `second join body: ${JSON.stringify(second)}`,
    );
  } finally {
    await close();
  }
  // The one refusal asked for: its answer and Chromium's console line about it.
  const provoked = [
    `HTTP 403 for ${server.secureBase}/api/public/fila/entrar?c=${joinToken}`,
    `console error on ${server.secureBase}/fila?c=${joinToken}: Failed to load resource: the server responded with a status of 403 (Forbidden)`,
  ];
  for (const p of provoked) {
    const at = mine.indexOf(p);
    if (at >= 0) mine.splice(at, 1);
  }
  problems.push(...mine);
}

async function withoutScripts(server, h, problems) {
  const { context, close } = await h.launch({ ...phone, javaScriptEnabled: false });
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await page.goto(`${server.secureBase}/fila?c=${joinToken}`);
    // Found by its element: text locators skip what a <noscript> holds.
    const notice = page.locator(".waitlist-page noscript p");
    h.check(await notice.isVisible(), "no notice without scripts");
    h.check((await text(notice)) === "Ative o JavaScript para entrar na fila de espera.", `notice: ${await text(notice)}`);
  } finally {
    await close();
  }
}

export default {
  name: "guest waitlist",
  async run(server, h) {
    const problems = [];
    try {
      await seed(server, h);
      await joinAndFollow(server, h, problems);
      await joinWithPosition(server, h, problems);
      await withoutScripts(server, h, problems);
    } catch (e) {
      problems.push(e.message);
    }
    return problems;
  },
};
