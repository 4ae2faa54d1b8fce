// The guest's bill on the table page in the real browser: the page shows no
// no-script text once its islands run; an open bill of two items shows both
// lines, the total (kept on one line) and the balance, with one split
// control; a payment taken through the staff API shows the new balance
// without a reload, after exactly one more read of the bill; the
// guest's card-in-3-parts preference reaches the staff's bill; the Pix QR
// image shows and its copy button puts the code on the clipboard; the page
// holds one event stream; with ?lang=en the island speaks English. No
// console error, no CSP violation. Run alone, it first makes the
// administrator through /setup.

import path from "node:path";
import { checkAxe, checkReflow } from "../a11y.mjs";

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

// A JSON request of the signed-in staff page, with its CSRF token.
async function staffAPI(page, method, url, body) {
  return await page.evaluate(
    async ({ method, url, body }) => {
      const csrf = document.querySelector('meta[name="csrf-token"]')?.content ?? "";
      const r = await fetch(url, {
        method,
        headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: r.status, body: await r.json().catch(() => null) };
    },
    { method, url, body },
  );
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export default {
  name: "bill guest",
  async run(server, h) {
    const problems = [];
    const staff = await h.launch({});
    const guest = await h.launch({ permissions: ["clipboard-read", "clipboard-write"] });
    try {
      const panel = await staff.context.newPage();
      h.watch(panel, problems);
      await signIn(panel, server, h);
      await panel.goto(`${server.secureBase}/painel`);

      // Mesa 5 with an open bill of two items; Pix on a CNPJ key; English offered.
      const token = await h.addTable(server, "Mesa 5", "m");
      const table = `(SELECT id FROM tables WHERE public_token = '${token}')`;
      await h.sqlite(
        server,
        `INSERT INTO bills (id, establishment_id, table_id, people, service_enabled) VALUES (951, 1, ${table}, 2, 0);
         INSERT INTO orders (id, establishment_id, table_id, status, total_cents, bill_id) VALUES (951, 1, ${table}, 'delivered', 8700, 951);
         INSERT INTO order_items (order_id, establishment_id, name, unit_price_cents, quantity, status, position)
           VALUES (951, 1, 'Moqueca de peixe', 3900, 2, 'delivered', 0), (951, 1, 'Suco de caju', 900, 1, 'delivered', 1);
         UPDATE establishments SET settings_json = json_set(COALESCE(settings_json, '{}'),
           '$.pix_enabled', json('true'), '$.pix_public', json('true'), '$.pix_key', '11.222.333/0001-81',
           '$.pix_merchant_name', 'Cantina Teste', '$.pix_merchant_city', 'Recife', '$.languages', json('["en"]'))
           WHERE id = 1;`,
      );

      const page = await guest.context.newPage();
      h.watch(page, problems);
      let billReads = 0;
      let lastBillRead = 0;
      let streams = 0;
      page.on("request", (r) => {
        const p = new URL(r.url()).pathname;
        if (p === `/api/public/m/${token}/bill`) {
          billReads++;
          lastBillRead = Date.now();
        }
        if (p === `/api/public/m/${token}/events`) streams++;
      });
      await page.goto(`${server.base}/m/${token}`);
      const island = page.locator(".table-bill");
      await island.waitFor();
      // With scripts on, the page's plain form for browsers without them
      // (and its "Ative o JavaScript…" line) is gone once the call island runs.
      await page.locator(".client-call").waitFor();
      await page.locator("details.table-nojs").waitFor({ state: "hidden" });
      const shown = await page.evaluate(() => document.body.innerText);
      h.check(!/JavaScript/.test(shown), `no-script text shown with scripts on: ${shown.slice(0, 200)}`);
      // One split control; amounts stay on one line.
      h.check((await page.getByText("Dividir a conta", { exact: true }).count()) === 1, "more than one split control");
      const totalCell = page.locator(".table-bill-total td");
      h.check((await totalCell.evaluate((td) => getComputedStyle(td).whiteSpace)) === "nowrap", "the total may break across lines");
      const lines = await page.locator(".table-bill-line").allTextContents();
      h.check(lines.length === 2, `bill lines: ${JSON.stringify(lines)}`);
      h.check(/Moqueca de peixe/.test(lines[0]) && /R\$\s78,00/.test(lines[0]), `first line: ${lines[0]}`);
      h.check(/Suco de caju/.test(lines[1]), `second line: ${lines[1]}`);
      const total = await page.locator(".table-bill-total").textContent();
      h.check(/R\$\s87,00/.test(total), `total: ${total}`);
      const balance = page.locator(".table-bill-balance");
      h.check(/Falta pagar\s*R\$\s87,00/.test(await balance.textContent()), `balance: ${await balance.textContent()}`);

      // A payment through the staff API: the new balance after one read (the
      // seconds it took are printed).
      // Past the reader's gap (2 s after its last read), so the cue reads at once.
      await sleep(Math.max(0, lastBillRead + 2100 - Date.now()));
      const readsBefore = billReads;
      const paid = await staffAPI(panel, "POST", "/api/bills/951/payments", { method: "cash", amountCents: 2000 });
      h.check(paid.status === 200, `payment: ${paid.status} ${JSON.stringify(paid.body)}`);
      const started = Date.now();
      await page.waitForFunction(() => /R\$\s67,00/.test(document.querySelector(".table-bill-balance")?.textContent ?? ""));
      console.log(`billguest: the guest saw the new balance ${((Date.now() - started) / 1000).toFixed(2)} s after the payment`);
      await sleep(500);
      h.check(billReads - readsBefore === 1, `reads after the payment: ${billReads - readsBefore}`);

      // The Pix code of the balance: the QR image and the copy button.
      const qr = page.locator(".table-bill-qr");
      await qr.waitFor();
      h.check((await qr.getAttribute("src")).startsWith("data:image/svg+xml"), "QR is not an SVG data URL");
      h.check(await qr.evaluate((img) => img.complete && img.naturalWidth > 0), "QR image did not load");
      const payload = await page.locator(".table-bill-code textarea").inputValue();
      await page.getByRole("button", { name: "Copiar código" }).click();
      await page.locator(".table-bill-copied", { hasText: "Código copiado!" }).waitFor();
      const clip = await page.evaluate(() => navigator.clipboard.readText());
      h.check(clip === payload && payload.startsWith("000201"), `clipboard: ${clip}`);

      // The guest's preference: card, in 3 parts.
      await page.locator('input[name="bill-method"][value="card"]').check();
      await page.fill('input[name="bill-split"]', "3");
      await page.locator(".table-bill-split-result", { hasText: /^\s*3 partes/ }).waitFor();
      await page.getByRole("button", { name: "Enviar preferência" }).click();
      await page.locator(".table-bill-pref .positive").waitFor();
      const staffBill = await staffAPI(panel, "GET", "/api/bills/951");
      h.check(
        staffBill.body?.bill?.requestedMethod === "card" && staffBill.body?.bill?.requestedSplit === 3,
        `staff bill after the preference: ${JSON.stringify(staffBill.body?.bill && { m: staffBill.body.bill.requestedMethod, s: staffBill.body.bill.requestedSplit })}`,
      );
      h.check(streams === 1, `event streams opened: ${streams}`);
      await page.screenshot({ path: path.join(h.outDir, "bill-guest.png"), fullPage: true });
      problems.push(...(await checkAxe(page, "table page, bill")));
      problems.push(...(await checkReflow(page, "table page, bill")));

      // In English.
      const en = await guest.context.newPage();
      h.watch(en, problems);
      await en.goto(`${server.base}/m/${token}?lang=en`);
      await en.locator(".table-bill").waitFor();
      const title = await en.locator(".table-bill h2").textContent();
      h.check(title.trim() === "Your bill", `English title: ${title}`);
      h.check(/Left to pay/.test(await en.locator(".table-bill-balance").textContent()), "English balance label");
      await en.screenshot({ path: path.join(h.outDir, "bill-guest-en.png"), fullPage: true });
    } catch (e) {
      problems.push(e.message);
    } finally {
      await guest.close();
      await staff.close();
      // The other flows share the establishment: Pix and English off again.
      await h
        .sqlite(server, "UPDATE establishments SET settings_json = json_set(settings_json, '$.pix_enabled', json('false'), '$.languages', json('[]')) WHERE id = 1;")
        .catch((e) => problems.push(e.message));
    }
    return problems;
  },
};
