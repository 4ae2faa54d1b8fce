// Real-browser test of the staff pages: starts the corvanel program on free
// loopback ports with a fresh database, drives the system's Chromium through
// playwright-core (never a downloaded browser) and walks the first visit of a
// restaurant: /setup, the administrator account, login, the dashboard and the
// side menu. Any console error, page error or Content Security Policy
// violation fails the run. A second browser with JavaScript switched off logs
// in through the plain forms. A guest then calls from a table page while the
// waiter's panel follows, and calls again through the page's plain form; the
// TV board, opened with the room PIN, shows a call and acknowledges it; the
// A4 sheet of table QR codes renders; the menu item editor adds an option
// row, counts the description and shrinks a large photo, and saves without
// scripts too.
//
//   node e2e/browser.mjs --program <corvanel> --out <folder> [--unit <unit>]
//   node e2e/browser.mjs --summary --out <folder>
//
// The flows come in units, each on a server of its own (its ports, data
// folder and log): "staff" is the six flows of this file, which build on one
// another; every file of e2e/flows/ is a unit named after the file
// ("weborder" for flows/weborder.mjs). `--unit` runs one unit, as ctest does
// (one test per unit, browser.<unit>, so that they run beside the rest of the
// suite and one slow unit cannot sink the others); `--list` prints the unit
// names. Without `--unit` every unit runs.
// CORVANEL_BROWSER_ONLY=<text> runs only the flows whose name holds <text>;
// CORVANEL_BROWSER_JOBS=<n> (default 1) runs the units on n servers at once.
// Each flow's seconds are printed with its result.
//
// The screenshots, the server logs (server-<unit>.log, or server.log,
// server-2.log... without --unit) and the axe findings (axe-<unit>.json, or
// axe.json) are written to <folder>.
// CORVANEL_CHROMIUM overrides the browser path (default /usr/bin/chromium).

import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { axeSummary, checkAxe, checkReflow, checkTabWalk } from "./a11y.mjs";
import { checkContrast } from "./contrast.mjs";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith("--") ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const flowsDir = path.join(path.dirname(new URL(import.meta.url).pathname), "flows");
const flowFiles = fs.existsSync(flowsDir) ? fs.readdirSync(flowsDir).filter((f) => f.endsWith(".mjs")).sort() : [];
const unitNames = ["staff", ...flowFiles.map((f) => f.slice(0, -".mjs".length))];
if ("list" in args) {
  console.log(unitNames.join("\n"));
  process.exit(0);
}
// --summary --out <folder>: after the units (ctest runs it last), gathers
// their axe findings into one axe.json, for the record of the whole run.
if ("summary" in args && args.out) {
  const dir = path.resolve(args.out);
  const all = [];
  for (const unit of unitNames) {
    const file = path.join(dir, `axe-${unit}.json`);
    if (fs.existsSync(file)) all.push(...JSON.parse(fs.readFileSync(file, "utf8")).map((f) => ({ unit, ...f })));
  }
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "axe.json"), JSON.stringify(all, null, 1));
  console.log(`browser test: ${all.length} axe finding(s) of the units in ${path.join(dir, "axe.json")}`);
  process.exit(0);
}
if (!args.program || !args.out) {
  console.error("usage: node e2e/browser.mjs --program <corvanel> --out <folder> [--unit <unit>] | --list");
  process.exit(2);
}
const unitArg = args.unit;
if (unitArg !== undefined && !unitNames.includes(unitArg)) {
  console.error(`browser test: no unit "${unitArg}"; the units are ${unitNames.join(", ")}`);
  process.exit(2);
}
const program = path.resolve(args.program);
const outDir = path.resolve(args.out);
const browserPath = process.env.CORVANEL_CHROMIUM || "/usr/bin/chromium";
for (const [what, file] of [["program", program], ["browser", browserPath]]) {
  if (!fs.existsSync(file)) {
    console.error(`browser test: ${what} ${file} is missing (scripts/deps.sh installs chromium)`);
    process.exit(1);
  }
}
fs.mkdirSync(outDir, { recursive: true });

const admin = {
  establishment: "Cantina Teste",
  slug: "cantina-teste",
  name: "Ana Souza",
  email: "ana@example.com",
  password: "senha-forte-123",
};

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// How long any wait of a flow may last: every action and wait of the
// browser contexts (their default timeout) and until() below. A passing
// flow never waits for it, so it is generous: the test must pass on a slow,
// loaded two-core machine, where the sanitized server and the browser share
// the cores with other tests.
const patience = 60_000;

// Polls `cond` (on the test's side, not in a page) every 100 ms until it
// holds or the patience runs out; returns whether it held.
async function until(cond) {
  const deadline = Date.now() + patience;
  while (!(await cond())) {
    if (Date.now() > deadline) return false;
    await sleep(100);
  }
  return true;
}

// The server, its folder and its log; stopped with SIGTERM at the end.
// `publicURL` replaces the plain loopback address as urls.api, and
// `environment` adds settings (a flow that puts a proxy in front).
async function startServer(logName = "server.log", { publicURL, environment = {} } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "corvanel-browser-"));
  const apiPort = await freePort();
  let tlsPort = await freePort();
  while (tlsPort === apiPort) tlsPort = await freePort();
  const operation = {
    execution: { action: "serve" },
    database: { path: path.join(work, "data", "corvanel.db") },
    ports: { api: apiPort, tls: tlsPort },
    urls: { api: publicURL ?? `http://127.0.0.1:${apiPort}`, staff: "" },
    network: { host: "127.0.0.1" },
    environment: { CORVANEL_LOG_LEVEL: "info", CORVANEL_LOG_FORMAT: "text", ...environment },
  };
  const opFile = path.join(work, "config.json");
  fs.writeFileSync(opFile, JSON.stringify(operation, null, 2), { mode: 0o600 });

  const logFile = path.join(outDir, logName);
  const log = fs.openSync(logFile, "w");
  const env = { ...process.env, QUINTOR_CORVANEL_CONFIG: opFile };
  for (const name of Object.keys(env)) if (name.startsWith("CORVANEL_") || name.startsWith("ZARNHOST_")) delete env[name];
  const child = spawn(program, [], { cwd: work, env, stdio: ["ignore", log, log] });
  let exited = null;
  const exit = new Promise((resolve) => child.on("exit", (code, signal) => resolve((exited = { code, signal }))));

  const base = `http://127.0.0.1:${apiPort}`;
  const deadline = Date.now() + 60_000;
  for (;;) {
    if (exited) throw new Error(`server exited before answering (${JSON.stringify(exited)}); see ${logFile}`);
    try {
      const res = await fetch(`${base}/healthz`);
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`server did not answer /healthz within 60 s; see ${logFile}`);
    await sleep(200);
  }

  return {
    base,
    apiPort,
    database: operation.database.path,
    secureBase: `https://127.0.0.1:${tlsPort}`,
    logFile,
    async stop() {
      if (!exited) child.kill("SIGTERM");
      const result = await Promise.race([exit, sleep(20_000).then(() => null)]);
      if (!result) {
        child.kill("SIGKILL");
        await exit;
        throw new Error(`server did not stop within 20 s of SIGTERM; see ${logFile}`);
      }
      fs.closeSync(log);
      fs.rmSync(work, { recursive: true, force: true });
      if (result.code !== 0) throw new Error(`server stopped with ${JSON.stringify(result)}; see ${logFile}`);
    },
  };
}

// One headless Chromium for the whole run; every launch() is a fresh browser
// context (its own cookies, storage, cache and permissions, like a new empty
// profile) which costs a fraction of starting another browser. The HTTPS
// listener's local CA is not known to it, so certificate errors are ignored.
// startBrowser(extra) starts another one with more command-line switches
// (its caller closes it).
function startBrowser(extra = []) {
  return chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-gpu",
      "--disable-quic",
      ...extra,
    ],
  });
}
let browserStarted = null;
function sharedBrowser() {
  browserStarted ??= startBrowser();
  return browserStarted;
}

// The contexts that run no scripts (a guest's browser with them off).
const scriptsOff = new WeakSet();

async function launch(options) {
  const browser = await sharedBrowser();
  const context = await browser.newContext({ ignoreHTTPSErrors: true, locale: "pt-BR", ...options });
  context.setDefaultTimeout(patience);
  if (options.javaScriptEnabled === false) scriptsOff.add(context);
  return {
    context,
    async close() {
      await context.close();
    },
  };
}

// Collects what would show as a fault in the browser's console.
function watch(page, problems) {
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console error on ${page.url()}: ${m.text()}`);
    else if (/Content Security Policy/i.test(m.text())) problems.push(`CSP on ${page.url()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error on ${page.url()}: ${e.message}`));
  page.on("requestfailed", (r) => {
    // Leaving a page cancels its open requests (event streams among them).
    if (r.failure()?.errorText === "net::ERR_ABORTED") return;
    // With scripts off the browser drops the page's module preloads, and
    // reports each as blocked by the page's policy ("csp"); a real policy
    // violation also shows in the console, which is watched above.
    if (scriptsOff.has(page.context()) && r.resourceType() === "script" && r.failure()?.errorText === "csp") return;
    problems.push(`request failed: ${r.url()} (${r.failure()?.errorText})`);
  });
  page.on("response", (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()} for ${r.url()}`);
  });
}

function check(cond, message) {
  if (!cond) throw new Error(message);
}

async function expectPath(page, want) {
  await page.waitForURL((u) => u.pathname === want).catch(() => {
    throw new Error(`expected ${want}, browser is at ${page.url()}`);
  });
}

async function login(page, server) {
  await page.goto(`${server.base}/login`);
  // Outside development mode the staff pages live on the HTTPS listener.
  check(page.url().startsWith(`${server.secureBase}/login`), `/login did not lead to the HTTPS panel: ${page.url()}`);
  await page.fill('input[name="email"]', admin.email);
  await page.fill('input[name="password"]', admin.password);
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
}

async function withScripts(server) {
  const { context, close } = await launch({});
  const problems = [];
  try {
    const page = await context.newPage();
    watch(page, problems);

    // First visit: the root sends the server PC to the setup page.
    await page.goto(`${server.base}/`);
    await expectPath(page, "/setup");
    await page.getByRole("link", { name: "Pular etapa" }).click();
    await expectPath(page, "/setup");
    check(new URL(page.url()).searchParams.get("etapa") === "conta", `not on the account step: ${page.url()}`);
    await page.fill('input[name="establishment"]', admin.establishment);
    await page.fill('input[name="slug"]', admin.slug);
    await page.fill('input[name="name"]', admin.name);
    await page.fill('input[name="email"]', admin.email);
    await page.fill('input[name="password"]', admin.password);
    await page.fill('input[name="confirmation"]', admin.password);
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Criar conta e continuar" }).click()]);
    // The new administrator logs in on the staff panel.
    await expectPath(page, "/login");
    check(page.url().startsWith(server.secureBase), `setup did not lead to the HTTPS login: ${page.url()}`);

    await page.fill('input[name="email"]', admin.email);
    await page.fill('input[name="password"]', admin.password);
    await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
    check(!(await page.locator(".ui.negative.message").count()), `login refused: ${page.url()}`);

    await page.goto(`${server.secureBase}/admin`);
    await expectPath(page, "/admin");
    const shell = page.locator("[data-app-shell]");
    await shell.waitFor();
    check((await page.title()).startsWith("Início"), `dashboard title: ${await page.title()}`);
    check((await page.locator(".app-establishment").textContent())?.trim() === admin.establishment, "establishment name missing from the side menu");
    // Styled: the bundle's stylesheet is loaded and lays out the shell.
    const styled = await page.evaluate(() => ({
      sheets: document.styleSheets.length,
      display: getComputedStyle(document.querySelector("[data-app-shell]")).display,
      sidebar: getComputedStyle(document.querySelector(".app-sidebar")).position,
    }));
    check(styled.sheets > 0 && styled.display !== "block", `dashboard is not styled: ${JSON.stringify(styled)}`);
    await page.screenshot({ path: path.join(outDir, "dashboard.png"), fullPage: true });
    problems.push(...(await checkAxe(page, "dashboard", { staff: true })));

    // The side menu collapses and expands, and the choice survives a reload.
    const collapse = page.locator("[data-sidebar-collapse]");
    check((await collapse.getAttribute("aria-label")) === "Recolher menu", "collapse button label");
    await collapse.click();
    await page.waitForFunction(() => document.querySelector("[data-app-shell]").classList.contains("is-collapsed"));
    check((await collapse.getAttribute("aria-label")) === "Expandir menu", "label after collapsing");
    await page.reload();
    check(await page.locator("[data-app-shell].is-collapsed").count(), "collapsed menu not kept after reload");
    await page.locator("[data-sidebar-collapse]").click();
    await page.waitForFunction(() => !document.querySelector("[data-app-shell]").classList.contains("is-collapsed"));
    await page.screenshot({ path: path.join(outDir, "dashboard-menu.png") });

    // The start page's entry is the active one.
    check(await page.locator('.app-nav-link.active[href="/admin"][aria-current="page"]').count(), "Início entry not active on /admin");

    // On a phone the closed side menu is no Tab stop: a walk with Tab stops
    // only at what is seen, none under the sticky top bar; "Abrir menu" says
    // whether the menu is open, and Escape closes it with the focus back on it.
    await page.setViewportSize({ width: 390, height: 844 });
    // The menu leaves once it has slid out of the screen.
    await page.locator(".app-sidebar").waitFor({ state: "hidden" });
    const walk = await checkTabWalk(page, "dashboard at 390 px");
    problems.push(...walk.problems);
    if (walk.stops.includes("Relatórios")) problems.push(`the closed side menu is in the Tab order: ${walk.stops.join(" | ")}`);
    const opener = page.getByRole("button", { name: "Abrir menu" });
    check((await opener.getAttribute("aria-expanded")) === "false", "Abrir menu: aria-expanded is not false with the menu closed");
    await opener.click();
    check((await opener.getAttribute("aria-expanded")) === "true", "Abrir menu: aria-expanded is not true with the menu open");
    await page.locator(".app-sidebar a", { hasText: "Relatórios" }).focus();
    await page.keyboard.press("Escape");
    check(await page.evaluate(() => document.activeElement?.matches("[data-sidebar-open]")), "Escape did not give the focus back to Abrir menu");
    await page.locator(".app-sidebar").waitFor({ state: "hidden" });
  } finally {
    await close();
  }
  return problems;
}

// Runs SQL on the program's database (the running program sees it at once).
async function sqlite(server, sql) {
  await new Promise((resolve, reject) => {
    // A busy timeout: the program may hold its write lock for a moment.
    const p = spawn("sqlite3", ["-cmd", `.timeout ${patience}`, server.database, sql], { stdio: "inherit" });
    p.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`sqlite3 exited with ${code}`))));
  });
}

// A table of the first establishment, written straight into the database;
// returns its public token.
// Each flow picks its own letter: tokens are unique in the database.
const tableLetters = new Set();
async function addTable(server, label = "Mesa 1", letter = "a") {
  if (tableLetters.has(letter)) throw new Error(`addTable: the letter "${letter}" is taken by another flow`);
  tableLetters.add(letter);
  const token = "mesa" + letter.repeat(22);
  await sqlite(server, `INSERT INTO tables (establishment_id, label, public_token) VALUES (1, '${label}', '${token}');`);
  return token;
}

// A bcrypt hash of `secret` from the system's crypt (libxcrypt), as the
// program stores PINs.
async function bcryptHash(secret) {
  const code = "import crypt,sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))";
  return await new Promise((resolve, reject) => {
    let out = "";
    const p = spawn("python3", ["-W", "ignore", "-c", code, secret], { stdio: ["ignore", "pipe", "inherit"] });
    p.stdout.on("data", (d) => (out += d));
    p.on("exit", (c) => (c === 0 && out.startsWith("$2") ? resolve(out.trim()) : reject(new Error(`crypt exited with ${c}`))));
  });
}

// The guest calls from the table page; the waiter's panel shows the call
// without a reload and acknowledges it; the guest's page shows who is coming;
// the dashboard's live card and the watch page list the open call.
async function callFlow(server) {
  const staff = await launch({});
  const guest = await launch({});
  const problems = [];
  try {
    const token = await addTable(server);
    const panel = await staff.context.newPage();
    watch(panel, problems);
    await login(panel, server);
    await panel.goto(`${server.secureBase}/painel`);
    await expectPath(panel, "/painel");
    await panel.locator(".waiter-queue").waitFor();

    const table = await guest.context.newPage();
    watch(table, problems);
    await table.goto(`${server.base}/m/${token}`);
    await table.locator(".client-call").waitFor();
    problems.push(...(await checkAxe(table, "table page")));
    problems.push(...(await checkReflow(table, "table page")));
    await table.getByRole("button", { name: /Chamar garçom/ }).click();

    const row = panel.locator("li.queue-call", { hasText: "Mesa 1" });
    await row.waitFor();
    // What the waiter reads: the table, the button and the age apart.
    const card = await row.innerText();
    check(/^Mesa 1\s+Chamar garçom\s+agora\b/.test(card), `call card reads ${JSON.stringify(card)}`);
    await panel.screenshot({ path: path.join(outDir, "waiter-panel-call.png"), fullPage: true });
    // Every text of the panel reads on its background (4.5:1), the call's too.
    problems.push(...(await checkContrast(panel, "waiter panel", "main")));
    problems.push(...(await checkAxe(panel, "waiter panel with a call", { staff: true })));
    await row.getByRole("button", { name: "Atender" }).click();
    await table.locator(".client-call-list", { hasText: "Ana" }).waitFor();
    problems.push(...(await checkContrast(panel, "waiter panel, call taken", "main")));
    problems.push(...(await checkContrast(table, "table page, call taken", "body")));
    await table.screenshot({ path: path.join(outDir, "table-call.png"), fullPage: true });
    problems.push(...(await checkAxe(table, "table page, call taken")));

    // The open call is on the dashboard's live card and on the watch page.
    await panel.goto(`${server.secureBase}/admin`);
    await panel.locator(".waiter-queue.compact li.queue-call", { hasText: "Mesa 1" }).waitFor();
    await panel.goto(`${server.secureBase}/relogio`);
    await panel.locator(".watch-calls li.queue-call", { hasText: "Mesa 1" }).waitFor();
    await panel.locator(".watch-status", { hasText: "Ao vivo" }).waitFor();
    problems.push(...(await checkAxe(panel, "watch page", { staff: true })));
  } finally {
    await staff.close();
    await guest.close();
  }
  return problems;
}

// The TV board behind its PIN gate: a room PIN opens it, a guest's call shows
// on it, the board acknowledges it and the waiter's panel shows that.
async function tvFlow(server) {
  const tvToken = "tv" + "c".repeat(24);
  const roomPIN = await bcryptHash("4321");
  await sqlite(
    server,
    `UPDATE establishments SET tv_token = '${tvToken}', settings_json = json_set(settings_json, ` +
      `'$.tv_require_pin', json('true'), '$.tv_show_actions', json('true'), '$.tv_room_pin', '${roomPIN}') WHERE id = 1;`,
  );
  const token = await addTable(server, "Mesa 2", "b");
  const staff = await launch({});
  const tv = await launch({});
  const guest = await launch({});
  const problems = [];
  try {
    const board = await tv.context.newPage();
    watch(board, problems);
    await board.goto(`${server.secureBase}/tv/${tvToken}`);
    await board.getByRole("heading", { name: "Entrar no monitor TV" }).waitFor();
    problems.push(...(await checkAxe(board, "TV PIN gate", { staff: true })));
    await board.fill('input[name="pin"]', "4321");
    await Promise.all([board.waitForNavigation(), board.getByRole("button", { name: "Entrar" }).click()]);
    await board.locator(".tv-monitor").waitFor();

    const panel = await staff.context.newPage();
    watch(panel, problems);
    await login(panel, server);
    await panel.goto(`${server.secureBase}/painel`);
    await panel.locator(".waiter-queue").waitFor();

    const table = await guest.context.newPage();
    watch(table, problems);
    await table.goto(`${server.base}/m/${token}`);
    await table.locator(".client-call").waitFor();
    await table.getByRole("button", { name: /Chamar garçom/ }).click();

    const row = board.locator("li.tv-call", { hasText: "Mesa 2" });
    await row.waitFor();
    await row.getByRole("button", { name: "Atender" }).click();
    await panel.locator("li.queue-call.acknowledged", { hasText: "Mesa 2" }).waitFor();
    await board.screenshot({ path: path.join(outDir, "tv-board.png"), fullPage: true });
    problems.push(...(await checkAxe(board, "TV board", { staff: true })));

    // The A4 sheet of QR codes renders with every active table's image.
    const sheet = await panel.goto(`${server.secureBase}/admin/mesas/imprimir?formato=a4`);
    check(sheet?.status() === 200, `print sheet answered ${sheet?.status()}`);
    await panel.waitForFunction(() => {
      const imgs = Array.from(document.querySelectorAll("img[src*='qr.svg']"));
      return imgs.length >= 2 && imgs.every((i) => i.complete && i.naturalWidth > 0);
    });
    await panel.screenshot({ path: path.join(outDir, "print-a4.png"), fullPage: true });
  } finally {
    await staff.close();
    await tv.close();
    await guest.close();
  }
  return problems;
}

// Without scripts the table page's plain form calls and shows the notice.
async function callWithoutScripts(server) {
  const { context, close } = await launch({ javaScriptEnabled: false });
  const problems = [];
  try {
    const page = await context.newPage();
    watch(page, problems);
    await page.goto(`${server.base}/m/${"mesa" + "a".repeat(22)}`);
    await page.locator("details.table-nojs summary").click();
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Pedir a conta" }).click()]);
    check(new URL(page.url()).searchParams.get("ok") === "1", `form call did not come back with ok=1: ${page.url()}`);
    check(await page.getByText("Chamado enviado!").count(), "no notice after the form call");
  } finally {
    await close();
  }
  return problems;
}

async function withoutScripts(server) {
  const { context, close } = await launch({ javaScriptEnabled: false });
  const problems = [];
  try {
    const page = await context.newPage();
    watch(page, problems);
    await login(page, server);
    await page.goto(`${server.secureBase}/admin`);
    await expectPath(page, "/admin");
    check(await page.locator("[data-app-shell]").count(), "no dashboard without JavaScript");
    // Logging out is a plain form too.
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Sair" }).click()]);
    await expectPath(page, "/login");
    await page.screenshot({ path: path.join(outDir, "logout-noscript.png") });
  } finally {
    await close();
  }
  return problems;
}

// The menu item editor: a variation row added with its default group, the
// description counter while typing, and a large photo shrunk by the page
// before it is sent; then the same form saved with scripts switched off.
async function menuItemFlow(server) {
  await sqlite(
    server,
    "INSERT INTO menu_categories (id, establishment_id, name) VALUES (1, 1, 'Bebidas');" +
      "INSERT INTO menu_items (id, establishment_id, category_id, name, price_cents, available) VALUES (1, 1, 1, 'Suco', 900, 1);" +
      "INSERT INTO menu_tags (establishment_id, name, color, position) VALUES " +
      "(1, 'Selo verde', 'green', 91), (1, 'Selo teal', 'teal', 92), (1, 'Selo laranja', 'orange', 93), (1, 'Selo azul', 'blue', 94);",
  );
  const problems = [];
  const staff = await launch({});
  try {
    const page = await staff.context.newPage();
    watch(page, problems);
    await login(page, server);
    await page.goto(`${server.secureBase}/admin/cardapio/itens/1`);
    const form = page.locator("form[data-item-form]");
    await form.waitFor();

    const rows = form.locator('[data-kind="variation"] [data-option-row]');
    const before = await rows.count();
    await form.getByRole("button", { name: "Adicionar variação" }).click();
    check((await rows.count()) === before + 1, "no variation row added");
    const added = rows.nth(before);
    check((await added.locator('input[name="variation_group"]').inputValue()) === "Tamanho", "new row's group");
    check((await added.locator('input[name="variation_price"]').inputValue()) === "0,00", "new row's price");
    await added.locator('input[name="variation_name"]').fill("Grande");

    const counter = form.locator("[data-char-count]");
    const start = await counter.textContent();
    await form.locator('textarea[name="description"]').pressSequentially("Laranja");
    check((await counter.textContent()) === "7" && start === "0", `description counter: ${start} → ${await counter.textContent()}`);

    await page.screenshot({ path: path.join(outDir, "menu-item.png"), fullPage: true });
    problems.push(...(await checkAxe(page, "menu item editor", { staff: true })));

    // Each tag chip, reached by the keyboard, is ringed so that the ring
    // stands out (3:1) both against the chip's colour and against the page.
    for (const name of ["Selo verde", "Selo teal", "Selo laranja", "Selo azul"]) {
      const chip = form.locator("label.menu-tag", { hasText: name });
      await chip.locator("input").focus();
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Tab");
      const ring = await chip.evaluate((chip) => {
        const lum = (css) => {
          const [r, g, b] = css.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
          const lin = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
          return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
        };
        const ratio = (a, b) => {
          const [l1, l2] = [lum(a), lum(b)].sort((x, y) => y - x);
          return (l1 + 0.05) / (l2 + 0.05);
        };
        let page = "rgb(255, 255, 255)";
        for (let e = chip.parentElement; e; e = e.parentElement) {
          const c = getComputedStyle(e).backgroundColor;
          if (!/rgba\(.*, 0\)$|transparent/.test(c)) {
            page = c;
            break;
          }
        }
        const s = getComputedStyle(chip);
        const inner = s.boxShadow.match(/rgba?\([^)]*\)/)?.[0];
        return {
          focused: chip.querySelector("input").matches(":focus-visible"),
          name: chip.textContent.trim(),
          page: s.outlineStyle === "none" ? 0 : ratio(s.outlineColor, page),
          chip: inner && s.boxShadow.includes("inset") ? ratio(inner, s.backgroundColor) : 0,
        };
      });
      check(ring.focused, `tag chip ${ring.name} not focused by the keyboard`);
      if (ring.page < 3 || ring.chip < 3) {
        problems.push(`focus ring of the tag chip ${ring.name}: ${ring.page.toFixed(2)}:1 against the page, ${ring.chip.toFixed(2)}:1 against the chip`);
      }
    }
    // The tags stay out of the menus the later flows read.
    await sqlite(server, "DELETE FROM menu_tags WHERE establishment_id = 1 AND name LIKE 'Selo %';");

    // A 3000 × 2000 JPEG drawn by the page itself, chosen in the photo field.
    await page.evaluate(async () => {
      const canvas = document.createElement("canvas");
      canvas.width = 3000;
      canvas.height = 2000;
      const g = canvas.getContext("2d");
      g.fillStyle = "#e07a1f";
      g.fillRect(0, 0, 3000, 2000);
      g.fillStyle = "#2a6";
      g.fillRect(500, 500, 1500, 900);
      const blob = await new Promise((r) => canvas.toBlob(r, "image/jpeg", 0.9));
      const input = document.querySelector("input[data-shrink-image]");
      const list = new DataTransfer();
      list.items.add(new File([blob], "grande.jpeg", { type: "image/jpeg" }));
      input.files = list.files;
      input.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await page.waitForFunction(() => document.querySelector("input[data-shrink-image]").files[0]?.name === "grande.jpg");
    await Promise.all([page.waitForNavigation(), form.getByRole("button", { name: "Salvar item" }).click()]);
    await expectPath(page, "/admin/cardapio");
    const size = await page.evaluate(async () => {
      const img = document.querySelector("#item-1 img.item-thumb");
      if (!img) return null;
      await img.decode();
      return [img.naturalWidth, img.naturalHeight];
    });
    check(size && Math.max(...size) <= 1200 && Math.max(...size) >= 1000, `stored photo size: ${JSON.stringify(size)}`);
    await page.screenshot({ path: path.join(outDir, "menu.png"), fullPage: true });
    problems.push(...(await checkAxe(page, "menu admin", { staff: true })));
  } finally {
    await staff.close();
  }

  const plain = await launch({ javaScriptEnabled: false });
  try {
    const page = await plain.context.newPage();
    watch(page, problems);
    await login(page, server);
    await page.goto(`${server.secureBase}/admin/cardapio/itens/1`);
    await page.fill('form[data-item-form] input[name="name"]', "Suco natural");
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Salvar item" }).click()]);
    await expectPath(page, "/admin/cardapio");
    check(new URL(page.url()).searchParams.get("ok") === "item", `no ok=item after the plain save: ${page.url()}`);
    check(await page.getByText("Suco natural").count(), "saved name not on the menu page");
  } finally {
    await plain.close();
  }
  return problems;
}

// Further flows live one per file in e2e/flows/: each exports a default
// { name, run(server, harness) } returning its list of problems, and gets the
// helpers above through the harness object. They run after the flows here, in
// file-name order.
const harness = {
  admin,
  outDir,
  launch,
  watch,
  check,
  expectPath,
  login,
  sqlite,
  addTable,
  bcryptHash,
  freePort,
  startServer,
  startBrowser,
  setUp,
  until,
  patience,
};
const moreFlows = [];
for (const file of flowFiles) {
  const unit = file.slice(0, -".mjs".length);
  if (unitArg !== undefined && unit !== unitArg) continue;
  const flow = (await import(path.join(flowsDir, file))).default;
  moreFlows.push([flow.name, (server) => flow.run(server, harness)]);
}

let failed = false;

// The flows in order. The six of the "staff" unit share one restaurant and
// build on each other (the setup, then the tables the later ones call from);
// every flow from e2e/flows/ is a unit of its own and begins with setUp().
const only = process.env.CORVANEL_BROWSER_ONLY;
const chosen = (flows) => flows.filter(([name]) => !only || name.includes(only));
const staffUnit = [
  ["with JavaScript", withScripts],
  ["without JavaScript", withoutScripts],
  ["guest call and waiter panel", callFlow],
  ["guest call without JavaScript", callWithoutScripts],
  ["TV board", tvFlow],
  ["menu item editor", menuItemFlow],
];
const units = [
  ...(unitArg === undefined || unitArg === "staff" ? [chosen(staffUnit)] : []),
  ...moreFlows.map((flow) => chosen([flow])),
].filter((unit) => unit.length);

// CORVANEL_BROWSER_JOBS servers (default 1: on 2 cores the browser's and the
// sanitized server's CPU is the limit, and two servers were slower) run the
// units side by side, each on its own ports, data folder and log
// (server.log, server-2.log, ...), sharing the one browser. Units are dealt
// round-robin, so a unit always meets the same neighbours.
const wanted = Number.parseInt(process.env.CORVANEL_BROWSER_JOBS || "1", 10) || 1;
const jobs = Math.max(0, Math.min(units.length, wanted));
const seconds = (since) => `${((performance.now() - since) / 1000).toFixed(1)} s`;

// The first visit's setup through the pages, for a server whose flows do not
// begin with it: an establishment and its administrator. `open` gives the
// browser context (launch by default).
async function setUp(server, open = launch) {
  const { context, close } = await open({});
  try {
    const page = await context.newPage();
    await page.goto(`${server.base}/`);
    if (new URL(page.url()).pathname !== "/setup") return;
    await page.getByRole("link", { name: "Pular etapa" }).click();
    await expectPath(page, "/setup");
    await page.fill('input[name="establishment"]', admin.establishment);
    await page.fill('input[name="slug"]', admin.slug);
    await page.fill('input[name="name"]', admin.name);
    await page.fill('input[name="email"]', admin.email);
    await page.fill('input[name="password"]', admin.password);
    await page.fill('input[name="confirmation"]', admin.password);
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Criar conta e continuar" }).click()]);
    await expectPath(page, "/login");
  } finally {
    await close();
  }
}

async function worker(index) {
  const mine = units.filter((_, i) => i % jobs === index).flat();
  const tag = jobs > 1 ? ` [server ${index + 1}]` : "";
  const serverStarted = performance.now();
  const logName = unitArg !== undefined ? `server-${unitArg}.log` : index === 0 ? "server.log" : `server-${index + 1}.log`;
  const server = await startServer(logName);
  console.log(`browser test${tag}: server answered in ${seconds(serverStarted)}`);
  try {
    if (mine[0][1] !== withScripts) {
      const setupStarted = performance.now();
      await setUp(server);
      console.log(`browser test${tag}: setup in ${seconds(setupStarted)}`);
    }
    for (const [name, run] of mine) {
      const started = performance.now();
      const problems = await run(server);
      if (problems.length) {
        failed = true;
        console.error(`browser test (${name})${tag}: ${problems.length} problem(s) in ${seconds(started)}:\n  ${problems.join("\n  ")}`);
      } else {
        console.log(`browser test (${name})${tag}: ok in ${seconds(started)}`);
      }
    }
  } catch (e) {
    failed = true;
    console.error(`browser test${tag}: ${e.stack || e}`);
  } finally {
    try {
      await server.stop();
    } catch (e) {
      failed = true;
      console.error(`browser test${tag}: ${e.message}`);
    }
  }
}

const runStarted = performance.now();
// The browser starts while the servers migrate their databases; a launch
// failure is reported by the first flow that needs it.
sharedBrowser().then(
  () => console.log(`browser test: browser started in ${seconds(runStarted)}`),
  () => {},
);
await Promise.all(Array.from({ length: jobs }, (_, i) => worker(i)));
try {
  if (browserStarted) await (await browserStarted).close();
} catch (e) {
  failed = true;
  console.error(`browser test: closing the browser: ${e.message}`);
}
// Every axe violation of the run, serious or not, for the record.
const axeSeen = axeSummary();
const axeFile = path.join(outDir, unitArg !== undefined ? `axe-${unitArg}.json` : "axe.json");
fs.writeFileSync(axeFile, JSON.stringify(axeSeen, null, 1));
if (axeSeen.length) console.log(`browser test: ${axeSeen.length} axe finding(s) in all, listed in ${axeFile}`);
if (!units.length) console.log(`browser test: no flow matches CORVANEL_BROWSER_ONLY=${only}`);
console.log(`browser test: ${jobs} server(s), all flows in ${seconds(runStarted)}; screenshots and server log in ${outDir}`);
process.exit(failed ? 1 : 0);
