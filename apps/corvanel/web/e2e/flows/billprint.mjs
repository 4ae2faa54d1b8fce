// The printable bill in the real browser: a pre-bill of two items and one
// payment at 80 mm prints as a PDF whose first page is 80 × 155 mm (the page
// size the server computes from the bill), with no console error and no
// Content Security Policy violation; the 58 mm link switches the paper.
// Run alone, it first makes the administrator through /setup.

import { spawn } from "node:child_process";
import path from "node:path";
import { checkAxe } from "../a11y.mjs";

// The first page's size in points as pdfinfo reports it, [width, height].
function pdfPageSize(file) {
  return new Promise((resolve, reject) => {
    let out = "";
    const p = spawn("pdfinfo", [file], { stdio: ["ignore", "pipe", "inherit"] });
    p.stdout.on("data", (d) => (out += d));
    p.on("error", reject);
    p.on("exit", (code) => {
      const m = /Page size:\s+([\d.]+) x ([\d.]+) pts/.exec(out);
      if (code === 0 && m) resolve([Number(m[1]), Number(m[2])]);
      else reject(new Error(`pdfinfo exited with ${code}: ${out}`));
    });
  });
}

// Signs the administrator in, making the account first on a fresh server.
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

// Whether a page size in points is `mm` millimetres. Chromium lays the PDF
// page on its own device grid (80 × 155 mm comes out as 227.04 × 438.96 pt
// instead of 226.77 × 439.37), so a third of a millimetre either way counts.
function isMillimetres([w, h], [wmm, hmm]) {
  const pt = (mm) => (mm * 72) / 25.4;
  return Math.abs(w - pt(wmm)) <= 1 && Math.abs(h - pt(hmm)) <= 1;
}

export default {
  name: "bill print",
  async run(server, h) {
    const problems = [];
    const { context, close } = await h.launch({});
    try {
      const page = await context.newPage();
      h.watch(page, problems);
      await signIn(page, server, h);

      // A bill of Mesa 9 with two items and one payment, straight into the
      // database: 20 + 2 × 2 + 1 = 25 lines, 25 × 5 + 30 = 155 mm.
      const token = await h.addTable(server, "Mesa 9", "p");
      const table = `(SELECT id FROM tables WHERE public_token = '${token}')`;
      await h.sqlite(
        server,
        `INSERT INTO bills (id, establishment_id, table_id, people) VALUES (901, 1, ${table}, 2);
         INSERT INTO orders (id, establishment_id, table_id, status, total_cents, bill_id) VALUES (901, 1, ${table}, 'delivered', 6000, 901);
         INSERT INTO order_items (order_id, establishment_id, name, unit_price_cents, quantity, status, position)
           VALUES (901, 1, 'Prato do dia', 5000, 1, 'delivered', 0), (901, 1, 'Suco de uva', 1000, 1, 'delivered', 1);
         INSERT INTO bill_payments (bill_id, establishment_id, method, amount_cents) VALUES (901, 1, 'cash', 3000);`,
      );

      await page.goto(`${server.secureBase}/painel/conta/901/imprimir`);
      await h.expectPath(page, "/painel/conta/901/imprimir");
      h.check((await page.title()).startsWith("Pré-conta"), `bill page title: ${await page.title()}`);
      h.check(await page.getByText("Saldo a pagar").count(), "no balance line on the printed bill");
      h.check(await page.getByRole("button", { name: "Imprimir" }).count(), "no print button");
      await page.screenshot({ path: path.join(h.outDir, "bill-print.png"), fullPage: true });
      problems.push(...(await checkAxe(page, "printed bill", { staff: true })));

      const pdf = path.join(h.outDir, "bill-print-80.pdf");
      await page.pdf({ path: pdf, preferCSSPageSize: true, printBackground: true });
      const size = await pdfPageSize(pdf);
      h.check(isMillimetres(size, [80, 155]), `80 mm bill: first page is ${size.join(" x ")} pt, want 226.77 x 439.37 (80 × 155 mm)`);

      await Promise.all([page.waitForNavigation(), page.getByRole("link", { name: "Bobina de 58 mm" }).click()]);
      h.check(new URL(page.url()).searchParams.get("largura") === "58", `58 mm link led to ${page.url()}`);
      const narrow = path.join(h.outDir, "bill-print-58.pdf");
      await page.pdf({ path: narrow, preferCSSPageSize: true, printBackground: true });
      const size58 = await pdfPageSize(narrow);
      h.check(isMillimetres(size58, [58, 155]), `58 mm bill: first page is ${size58.join(" x ")} pt, want 164.41 x 439.37 (58 × 155 mm)`);
    } catch (e) {
      problems.push(e.message);
    } finally {
      await close();
    }
    return problems;
  },
};
