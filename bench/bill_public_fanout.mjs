// The fan-out of bench/bill_public.sh: N guest phones follow one table's
// stream; each reads the bill again on every "bill" cue. One payment goes in
// through the staff API and the harness measures the time from sending it to
// the moment the last phone has its new bill, over P payments.
//
//   node bench/bill_public_fanout.mjs <base> <token> <bill id> <session> <csrf> [phones] [payments]
//
// Prints "fanout <phones> <payments> <median ms> <p99 ms>".

const [base, token, billId, session, csrf, phonesArg, paymentsArg] = process.argv.slice(2);
const phones = Number(phonesArg ?? 20);
const payments = Number(paymentsArg ?? 50);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One phone: its own stream (its own visitor cookie, issued by the stream),
// and a read of the bill on each cue. `onRead` gets the balance read.
async function phone(i, onRead) {
  const res = await fetch(`${base}/api/public/m/${token}/events`, {
    headers: { Accept: "text/event-stream", "X-Forwarded-For": `10.9.${i >> 8}.${i & 255}` },
  });
  if (res.status !== 200) throw new Error(`phone ${i}: stream answered ${res.status}`);
  const cookie = (res.headers.get("set-cookie") ?? "").split(";")[0];
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = "";
  (async () => {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += value;
      let end;
      while ((end = buffer.indexOf("\n\n")) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        if (!/^event: bill$/m.test(block)) continue;
        const r = await fetch(`${base}/api/public/m/${token}/bill`, {
          headers: { Cookie: cookie, "X-Forwarded-For": `10.9.${i >> 8}.${i & 255}` },
        });
        const body = await r.json();
        onRead(i, body.bill?.balanceCents);
      }
    }
  })();
}

const latest = new Array(phones).fill(null);
let waiting = null;
function onRead(i, balance) {
  latest[i] = balance;
  if (waiting && latest.every((b) => b === waiting.balance)) {
    const w = waiting;
    waiting = null;
    w.resolve(performance.now());
  }
}

for (let i = 0; i < phones; i++) await phone(i, onRead);
await sleep(500);

const times = [];
for (let n = 0; n < payments; n++) {
  const started = performance.now();
  const done = new Promise((resolve) => (waiting = { resolve, balance: undefined }));
  const r = await fetch(`${base}/api/bills/${billId}/payments`, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      "X-Forwarded-Proto": "https",
      Cookie: `corvanel_session=${session}`,
      "X-CSRF-Token": csrf,
    },
    body: JSON.stringify({ method: "cash", amountCents: 1 }),
  });
  const paid = await r.json();
  if (r.status !== 200) throw new Error(`payment answered ${r.status}: ${JSON.stringify(paid)}`);
  waiting.balance = paid.bill.balanceCents;
  if (latest.every((b) => b === waiting.balance)) waiting.resolve(performance.now());
  const timeout = sleep(5000).then(() => null);
  const finished = await Promise.race([done, timeout]);
  if (finished === null) throw new Error(`payment ${n}: not every phone read the new bill within 5 s`);
  times.push(finished - started);
  await sleep(50);
}
times.sort((a, b) => a - b);
const pick = (q) => times[Math.min(times.length - 1, Math.ceil(q * times.length) - 1)];
console.log(`fanout ${phones} ${payments} ${pick(0.5).toFixed(2)} ${pick(0.99).toFixed(2)}`);
process.exit(0);
