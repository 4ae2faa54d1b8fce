// The secure address guests are sent to. On the default local setup (the
// staff HTTPS listener, certified by the installation's own authority) the
// web-order admin page says so and links to the guide, which opens. Then a
// second program runs behind a small HTTPS reverse proxy in node, with the
// public URL https://pedidos.corvanel.test:<port> and the proxy declared
// trusted, in a browser that trusts the proxy's certificate (its key's SPKI
// hash given to Chromium, certificate errors NOT ignored otherwise): that
// browser refuses the program's own HTTPS listener, the admin page has no
// notice, and a guest answers the survey from the table page, sends a web
// order from the public menu through its checkout, and makes an account and
// a check-in at a table, all through the proxy.

import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import * as survey from "./survey.mjs";
import * as weborder from "./weborder.mjs";
import { checkAxe, checkReflow } from "../a11y.mjs";

const domain = "pedidos.corvanel.test";
const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const checkInToken = "prox" + "y".repeat(22);

// A self-signed certificate for the domain, made with openssl in `dir`, and
// the base64 SHA-256 of its public key (what Chromium's SPKI list takes).
function testCertificate(dir) {
  const key = path.join(dir, "proxy.key");
  const cert = path.join(dir, "proxy.crt");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
    "-subj", `/CN=${domain}`, "-addext", `subjectAltName=DNS:${domain}`, "-keyout", key, "-out", cert,
  ], { stdio: "ignore" });
  const pem = fs.readFileSync(cert);
  const spki = new crypto.X509Certificate(pem).publicKey.export({ type: "spki", format: "der" });
  return { key: fs.readFileSync(key), cert: pem, spki: crypto.createHash("sha256").update(spki).digest("base64") };
}

// The reverse proxy: TLS on `port`, every request passed to the program's
// plain HTTP port with its Host kept and the forwarding headers a proxy adds;
// answers (event streams too) stream back as they come.
async function startProxy(tls, port, target) {
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    const headers = { ...req.headers, "x-forwarded-proto": "https", "x-forwarded-for": req.socket.remoteAddress };
    const upstream = http.request(
      { host: "127.0.0.1", port: target, method: req.method, path: req.url, headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.rawHeaders);
        answer.pipe(res);
      },
    );
    upstream.on("error", () => res.destroy());
    req.pipe(upstream);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    async stop() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// On the default local setup the notice is on the web-order admin page and
// its link opens the guide.
async function localNotice(server, h, problems) {
  const { context, close } = await h.launch({});
  try {
    const page = await context.newPage();
    h.watch(page, problems);
    await h.login(page, server);
    await page.goto(`${server.secureBase}/admin/pedidos-web`);
    const notice = page.locator("[data-secure-address-notice]");
    await notice.waitFor();
    const text = (await notice.textContent()) ?? "";
    h.check(text.includes(`(${server.secureBase})`), `notice does not name the secure address: ${text}`);
    await page.screenshot({ path: path.join(h.outDir, "secure-address-notice.png") });
    problems.push(...(await checkAxe(page, "secure address notice", { staff: true })));
    problems.push(...(await checkReflow(page, "web-order settings", { text: false })));
    await Promise.all([page.waitForNavigation(), notice.getByRole("link", { name: "Endereço seguro para os clientes" }).click()]);
    await h.expectPath(page, "/admin/ajuda/ENDERECO-SEGURO");
    await page.getByRole("heading", { level: 1, name: "Endereço seguro para os clientes" }).waitFor();
  } finally {
    await close();
  }
}

async function behindProxy(h, problems) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "corvanel-proxy-"));
  const tls = testCertificate(dir);
  const proxyPort = await h.freePort();
  const base = `https://${domain}:${proxyPort}`;
  const server = await h.startServer("server-proxy.log", {
    publicURL: base,
    environment: { CORVANEL_TRUSTED_PROXY: "127.0.0.1/32" },
  });
  const proxy = await startProxy(tls, proxyPort, server.apiPort);
  const browser = await h.startBrowser([
    `--host-resolver-rules=MAP ${domain} 127.0.0.1`,
    `--ignore-certificate-errors-spki-list=${tls.spki}`,
  ]);
  // Certificate errors are not ignored: only the proxy's key is trusted.
  const open = async (options) => {
    const context = await browser.newContext({ locale: "pt-BR", ...options });
    context.setDefaultTimeout(h.patience);
    return { context, close: () => context.close() };
  };
  try {
    await h.setUp(server, open);
    // The staff and guests' secure address is the proxy's from now on.
    const proxied = { ...server, secureBase: base };

    const staff = await open({});
    try {
      // This browser refuses the program's own HTTPS listener, as a guest's
      // phone does (on a page of its own: the error page it shows would
      // interrupt the next navigation).
      const probe = await staff.context.newPage();
      const refused = await probe.goto(`${server.secureBase}/healthz`).then(
        () => "",
        (e) => e.message,
      );
      await probe.close();
      h.check(/ERR_CERT_AUTHORITY_INVALID/.test(refused), `the local authority's address was not refused: ${refused || "it opened"}`);
      const page = await staff.context.newPage();
      h.watch(page, problems);
      await h.login(page, proxied);
      await page.goto(`${base}/admin/pedidos-web`);
      await page.locator("h1", { hasText: "Pedidos pela web" }).waitFor();
      h.check(!(await page.locator("[data-secure-address-notice]").count()), "notice shown behind a trusted proxy");
    } finally {
      await staff.close();
    }

    // A guest answers the survey from the table page.
    await survey.seed(server, h);
    const guest = await open(phone);
    try {
      const page = await guest.context.newPage();
      h.watch(page, problems);
      await page.goto(`${base}/m/${survey.token}`);
      await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: /Avalie e ganhe/ }).click()]);
      h.check(page.url() === `${base}/p/${survey.token}/avaliar`, `the survey button led to ${page.url()}`);
      await survey.answer(page, "11987654321");
      await page.getByRole("heading", { level: 1, name: "Obrigado por compartilhar!" }).waitFor();
      await page.screenshot({ path: path.join(h.outDir, "proxy-survey.png"), fullPage: true });
    } finally {
      await guest.close();
    }

    // A customer sends a web order from the public menu through the checkout.
    await weborder.seed(server, h);
    const customer = await open(phone);
    try {
      const page = await customer.context.newPage();
      h.watch(page, problems);
      await weborder.pickupOrder(page, base, h);
      await page.screenshot({ path: path.join(h.outDir, "proxy-web-order.png"), fullPage: true });
    } finally {
      await customer.close();
    }

    // With customer accounts, a guest makes an account and checks in.
    await h.sqlite(
      server,
      "UPDATE establishments SET settings_json = json_set(json_set(COALESCE(settings_json, '{}'), '$.orders_enabled', " +
        "json('true')), '$.customer_accounts_enabled', json('true')) WHERE id = 1;" +
        `INSERT INTO tables (establishment_id, label, public_token) VALUES (1, 'Mesa Proxy', '${checkInToken}');`,
    );
    const client = await open(phone);
    try {
      const page = await client.context.newPage();
      h.watch(page, problems);
      const checkIn = `${base}/m/${checkInToken}/check-in`;
      await page.goto(checkIn);
      const register = page.locator("form.customer-register");
      await register.locator('input[name="name"]').fill("Caio Prado");
      await register.locator('input[name="phone"]').fill("(11) 97654-3210");
      await register.locator('input[name="password"]').fill("senha-do-caio");
      await Promise.all([page.waitForNavigation(), register.getByRole("button", { name: "Criar conta" }).click()]);
      h.check(page.url() === checkIn, `registration did not come back: ${page.url()}`);
      const confirm = page.getByRole("button", { name: "Confirmar check-in" });
      await confirm.waitFor();
      await Promise.all([page.waitForNavigation(), confirm.click()]);
      await page.goto(checkIn);
      await page.getByText("Check-in confirmado. Seu pedido será enviado para esta mesa.").waitFor();
      await page.screenshot({ path: path.join(h.outDir, "proxy-check-in.png"), fullPage: true });
    } finally {
      await client.close();
    }
  } finally {
    await browser.close();
    await proxy.stop();
    await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

export default {
  name: "secure address",
  async run(server, h) {
    const problems = [];
    await localNotice(server, h, problems);
    await behindProxy(h, problems);
    return problems;
  },
};
