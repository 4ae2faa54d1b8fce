// The kitchen board in a real browser under a full kitchen: starts the
// program on loopback with a fresh database, seeds 150 open orders through
// the staff API, opens the board after the room PIN and prints
//   - the time from navigation to the 150th card painted;
//   - the mean and worst cost of the board's one-second refresh (late and
//     critical marks, ages and countdowns) over 30 ticks: the tick itself,
//     Vue's re-render and the style and layout it causes.
// Aim: a tick under 16 ms. Run by hand after `bash scripts/bundle.sh` and a
// build of the program:
//
//   node bench/kds_board.mjs --program build/test/cmd/corvanel/corvanel
//
// CORVANEL_CHROMIUM overrides the browser path (default /usr/bin/chromium).

import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..");
const require = createRequire(path.join(root, "apps/corvanel/web/package.json"));
const { chromium } = require("playwright-core");

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith("--") ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
if (!args.program) {
  console.error("usage: node bench/kds_board.mjs --program <corvanel>");
  process.exit(2);
}
const program = path.resolve(args.program);
const browserPath = process.env.CORVANEL_CHROMIUM || "/usr/bin/chromium";
const orders = 150;
const ticks = 30;
const kdsToken = "kds" + "b".repeat(23);
const admin = { establishment: "Bancada", slug: "bancada", name: "Ana", email: "ana@example.com", password: "senha-forte-123" };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

function run(cmd, argv, input) {
  return new Promise((resolve, reject) => {
    let out = "";
    const p = spawn(cmd, argv, { stdio: ["pipe", "pipe", "inherit"] });
    p.stdout.on("data", (d) => (out += d));
    p.on("exit", (c) => (c === 0 ? resolve(out.trim()) : reject(new Error(`${cmd} exited with ${c}`))));
    p.stdin.end(input ?? "");
  });
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "corvanel-kds-bench-"));
const apiPort = await freePort();
let tlsPort = await freePort();
while (tlsPort === apiPort) tlsPort = await freePort();
const database = path.join(work, "data", "corvanel.db");
fs.writeFileSync(
  path.join(work, "config.json"),
  JSON.stringify({
    execution: { action: "serve" },
    database: { path: database },
    ports: { api: apiPort, tls: tlsPort },
    urls: { api: `http://127.0.0.1:${apiPort}`, staff: "" },
    network: { host: "127.0.0.1" },
    environment: { CORVANEL_LOG_LEVEL: "warn" },
  }),
  { mode: 0o600 },
);
const env = { ...process.env, QUINTOR_CORVANEL_CONFIG: path.join(work, "config.json") };
for (const name of Object.keys(env)) if (name.startsWith("CORVANEL_") || name.startsWith("ZARNHOST_")) delete env[name];
const server = spawn(program, [], { cwd: work, env, stdio: ["ignore", "ignore", "inherit"] });
const base = `http://127.0.0.1:${apiPort}`;
const secure = `https://127.0.0.1:${tlsPort}`;
for (let i = 0; ; i++) {
  try {
    if ((await fetch(`${base}/healthz`)).ok) break;
  } catch {
    // not listening yet
  }
  if (i > 300) throw new Error("server did not start");
  await sleep(200);
}

const browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ["--no-sandbox", "--disable-gpu"] });
try {
  // The administrator of the first run, signed in for the staff API.
  const staff = await browser.newContext({ ignoreHTTPSErrors: true, locale: "pt-BR" });
  const page = await staff.newPage();
  await page.goto(`${base}/`);
  await page.getByRole("link", { name: "Pular etapa" }).click();
  await page.fill('input[name="establishment"]', admin.establishment);
  await page.fill('input[name="slug"]', admin.slug);
  await page.fill('input[name="name"]', admin.name);
  await page.fill('input[name="email"]', admin.email);
  await page.fill('input[name="password"]', admin.password);
  await page.fill('input[name="confirmation"]', admin.password);
  await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Criar conta e continuar" }).click()]);
  await page.goto(`${base}/login`);
  await page.fill('input[name="email"]', admin.email);
  await page.fill('input[name="password"]', admin.password);
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  await page.goto(`${secure}/painel`);

  const pin = await run("python3", [
    "-W",
    "ignore",
    "-c",
    "import crypt; print(crypt.crypt('4321', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))",
  ]);
  const sql = [
    `UPDATE establishments SET kds_token = '${kdsToken}', settings_json = json_set(settings_json, '$.tv_room_pin', '${pin}', ` +
      `'$.staff_orders_enabled', json('true'), '$.orders_require_confirmation', json('false')) WHERE id = 1;`,
    `INSERT INTO production_stations (id, establishment_id, name) VALUES (8001, 1, 'Chapa bench');`,
    `INSERT INTO menu_categories (id, establishment_id, name, station_id) VALUES (8101, 1, 'Lanches bench', 8001);`,
    `INSERT INTO menu_items (id, establishment_id, category_id, name, price_cents) VALUES ` +
      `(8201, 1, 8101, 'X-Burger', 2500), (8202, 1, 8101, 'X-Salada', 2600);`,
  ];
  for (let i = 1; i <= orders; i++) {
    let n = i;
    let letters = "";
    for (let k = 0; k < 4; k++, n = Math.floor(n / 26)) letters = String.fromCharCode(97 + (n % 26)) + letters;
    const token = ("bench" + letters).padEnd(26, "q");
    sql.push(`INSERT INTO tables (id, establishment_id, label, public_token) VALUES (${7000 + i}, 1, 'B${i}', '${token}');`);
  }
  await run("sqlite3", [database], sql.join("\n"));

  const made = await page.evaluate(async (n) => {
    const csrf = document.querySelector('meta[name="csrf-token"]')?.content ?? "";
    let ok = 0;
    for (let i = 1; i <= n; i++) {
      const res = await fetch("/api/orders", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf },
        body: JSON.stringify({
          tableId: 7000 + i,
          items: [
            { itemId: 8201, quantity: 1 + (i % 3), note: i % 4 ? "" : "sem cebola" },
            { itemId: 8202, quantity: 1 },
          ],
        }),
      });
      if (res.status === 201) ok++;
    }
    return ok;
  }, orders);
  if (made !== orders) throw new Error(`only ${made} of ${orders} orders were created`);

  // The board, with its one-second refresh measured from inside the page.
  const kds = await browser.newContext({ ignoreHTTPSErrors: true, locale: "pt-BR", viewport: { width: 1920, height: 1080 } });
  const board = await kds.newPage();
  await board.addInitScript(() => {
    const plain = window.setInterval.bind(window);
    window.__ticks = [];
    window.setInterval = (fn, ms, ...rest) => {
      if (ms !== 1000 || typeof fn !== "function") return plain(fn, ms, ...rest);
      return plain(() => {
        const start = performance.now();
        fn(...rest);
        // Vue flushes its updates in a microtask queued by the tick; ours runs after it.
        Promise.resolve()
          .then(() => undefined)
          .then(() => {
            void document.body.offsetHeight; // style and layout of the change
            window.__ticks.push(performance.now() - start);
          });
      }, ms);
    };
  });
  await board.goto(`${secure}/kds/${kdsToken}`);
  await board.fill('input[name="pin"]', "4321");
  await Promise.all([board.waitForNavigation(), board.getByRole("button", { name: "Entrar" }).click()]);
  await board.waitForFunction((n) => document.querySelectorAll(".kds-card").length >= n, orders, { timeout: 60_000 });
  const painted = await board.evaluate(
    () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0))),
  );
  await board.evaluate(() => (window.__ticks = []));
  await board.waitForFunction((n) => window.__ticks.length >= n, ticks, { timeout: (ticks + 10) * 1000 });
  const costs = (await board.evaluate(() => window.__ticks)).slice(0, ticks);
  const mean = costs.reduce((a, b) => a + b, 0) / costs.length;
  console.log(`cards: ${orders}`);
  console.log(`navigation to the ${orders}th card painted: ${painted.toFixed(0)} ms`);
  console.log(`one-second refresh over ${ticks} ticks: mean ${mean.toFixed(2)} ms, worst ${Math.max(...costs).toFixed(2)} ms`);
} finally {
  await browser.close();
  server.kill("SIGTERM");
  await new Promise((r) => server.on("exit", r));
  fs.rmSync(work, { recursive: true, force: true });
}
