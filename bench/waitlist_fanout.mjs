// The clients and the driver of bench/waitlist_fanout.sh: one change of the
// waitlist makes every open page read its snapshot again.
//
// node bench/waitlist_fanout.mjs <server output>
//
// Reads what bench/waitlist_fanout_server printed (the address, the ticket
// tokens with their visitors, the staff logins, the TV link), then, with
// Node's own fetch and nothing else:
//   - opens one event stream per listener, as the pages do: a ticket page
//     per group (GET /api/public/fila/eventos?s=<ticket> with its visitor
//     cookie), a staff board per waiter (GET /api/fila/eventos with the
//     session cookie) and the TV boards (GET /api/tv/<link>/fila/events);
//   - on every "waitlist" event each listener reads its snapshot again (GET
//     /api/public/fila/senha?s=<ticket>, GET /api/fila, GET
//     /api/tv/<link>/fila): a board after a random delay of up to
//     BOARD_DELAY_MS (400), tickets and TVs at once;
//   - a driver signed in as the first waiter makes CHANGES (50) changes
//     SPACING_MS (2000) apart, alternately adding a group at the desk (POST
//     /api/fila) and cancelling it (POST /api/fila/<id>/cancelar), with the
//     session's CSRF token;
//   - then, with the streams still open, HEALTH_BURSTS (20) bursts of as many
//     concurrent GET /healthz as there are listeners, read the same way, to
//     show what this process can drive.
//
// Prints, per change, the time from the change's answer to the last re-read
// answered (p50 and p99 over the changes), the re-reads per second served
// while any was in flight, and the same rate of the /healthz bursts. With
// SNAPSHOT_RATE (the store's snapshot reads per second) it prints the ratio
// and the aims. Exits 1 when a stream does not open or a listener misses a
// change.

import { readFileSync } from 'node:fs';
import { monitorEventLoopDelay, performance } from 'node:perf_hooks';

const env = (name, fallback) => (process.env[name] ? Number(process.env[name]) : fallback);
const CHANGES = env('CHANGES', 50);
const SPACING_MS = env('SPACING_MS', 2000);
const BOARD_DELAY_MS = env('BOARD_DELAY_MS', 400);
const HEALTH_BURSTS = env('HEALTH_BURSTS', 20);
const TV_STREAMS = env('TV_STREAMS', 3);
const SNAPSHOT_RATE = env('SNAPSHOT_RATE', 0);
const AIM_P99_MS = 1000;
const AIM_RATIO = 0.5;

// ---- What the server printed ----

const lines = readFileSync(process.argv[2], 'utf8').split('\n');
const field = (prefix) =>
  lines.filter((l) => l.startsWith(prefix + ' ')).map((l) => l.slice(prefix.length + 1).split(' '));
const address = lines.find((l) => /^127\.0\.0\.1:\d+$/.test(l));
if (!address) throw new Error('no address in the server output');
const base = `http://${address}`;
const cookies = Object.fromEntries(field('cookies')[0].map((kv) => kv.split('=')));
const [tvToken] = field('tv')[0];
const tickets = field('ticket').map(([token, visitor]) => ({ token, visitor }));
const staff = field('staff').map(([cookie, csrf]) => ({ cookie, csrf }));

const now = () => performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));

// ---- Listeners ----

const listeners = [];
for (const t of tickets) {
  const q = `?s=${encodeURIComponent(t.token)}`;
  listeners.push({
    kind: 'ticket',
    events: `/api/public/fila/eventos${q}`,
    snapshot: `/api/public/fila/senha${q}`,
    headers: { Cookie: `${cookies.visitor}=${t.visitor}` },
    delay: 0,
  });
}
for (const s of staff) {
  listeners.push({
    kind: 'board',
    events: '/api/fila/eventos',
    snapshot: '/api/fila',
    headers: { Cookie: `${cookies.session}=${s.cookie}` },
    delay: BOARD_DELAY_MS,
  });
}
for (let i = 0; i < TV_STREAMS; ++i) {
  const path = `/api/tv/${encodeURIComponent(tvToken)}/fila`;
  listeners.push({ kind: 'tv', events: `${path}/events`, snapshot: path, headers: {}, delay: 0 });
}

// One read of a snapshot, as a page makes it: the body read whole and
// parsed. Returns its interval and status.
async function read(path, headers) {
  const sentAt = now();
  let status = 0;
  let ok = false;
  try {
    const res = await fetch(base + path, { headers });
    status = res.status;
    const text = await res.text();
    if (status === 200) {
      JSON.parse(text);
      ok = true;
    }
  } catch {
    ok = false;
  }
  return { sentAt, answeredAt: now(), status, ok };
}

let currentChange = -1; // the change whose request was sent last
let ending = false; // the streams are being closed
let inFlight = 0;
const rereads = []; // {kind, change, eventAt, sentAt, answeredAt, status, ok}
const stray = []; // events outside the changes, or a second event of one change

async function reread(l, change, eventAt) {
  if (l.delay > 0) await sleep(Math.random() * l.delay);
  inFlight++;
  const r = await read(l.snapshot, l.headers);
  inFlight--;
  rereads.push({ kind: l.kind, change, eventAt, ...r });
}

function onFrame(l, frame) {
  let name = 'message';
  for (const line of frame.split('\n')) {
    if (line.startsWith('event:')) name = line.slice(6).trim();
  }
  if (frame.split('\n').every((line) => line.startsWith(':') || line === '')) return; // keep-alive
  if (name === 'snapshot') {
    l.ready();
    return;
  }
  if (name !== 'waitlist') return;
  const eventAt = now();
  const change = currentChange;
  if (change < 0 || l.seen.has(change)) stray.push({ kind: l.kind, change });
  l.seen.add(change);
  reread(l, change, eventAt);
}

async function open(l) {
  l.seen = new Set();
  l.controller = new AbortController();
  const ready = new Promise((resolve) => (l.ready = resolve));
  const res = await fetch(base + l.events, {
    headers: { ...l.headers, Accept: 'text/event-stream' },
    signal: l.controller.signal,
  });
  if (res.status !== 200) throw new Error(`a ${l.kind} stream answered ${res.status}: ${await res.text()}`);
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  (async () => {
    let buffer = '';
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        for (let at = buffer.indexOf('\n\n'); at >= 0; at = buffer.indexOf('\n\n')) {
          onFrame(l, buffer.slice(0, at));
          buffer = buffer.slice(at + 2);
        }
      }
    } catch {
      // aborted at the end
    }
    if (!ending) l.closedEarly = true;
  })();
  await ready;
}

// ---- Figures ----

// The nearest-rank percentile of the values.
function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)];
}

// Reads per second while at least one was in flight: the count over the
// union of the reads' intervals.
function busyRate(reads) {
  const spans = reads.map((r) => [r.sentAt, r.answeredAt]).sort((a, b) => a[0] - b[0]);
  let busy = 0;
  let [from, to] = spans[0];
  for (const [s, e] of spans.slice(1)) {
    if (s > to) {
      busy += to - from;
      [from, to] = [s, e];
    } else {
      to = Math.max(to, e);
    }
  }
  busy += to - from;
  return { rate: reads.length / (busy / 1000), busyMs: busy };
}

const ms = (v) => `${v.toFixed(1)} ms`;

// ---- The run ----

async function main() {
  // The snapshot addresses answer before anything opens.
  for (const kind of ['ticket', 'board', 'tv']) {
    const l = listeners.find((x) => x.kind === kind);
    if (!l) continue;
    const r = await read(l.snapshot, l.headers);
    if (!r.ok) throw new Error(`the ${kind} snapshot answered ${r.status}`);
  }

  await Promise.all(listeners.map(open));
  const counts = { ticket: 0, board: 0, tv: 0 };
  for (const l of listeners) counts[l.kind]++;
  console.log(
    `listeners: ${listeners.length} streams open (${counts.ticket} tickets, ${counts.board} boards, ${counts.tv} TVs)`,
  );

  const driver = staff[0];
  const post = async (path, body) => {
    const res = await fetch(base + path, {
      method: 'POST',
      headers: {
        Cookie: `${cookies.session}=${driver.cookie}`,
        'X-CSRF-Token': driver.csrf,
        'Content-Type': 'application/json',
        'Sec-Fetch-Site': 'same-origin',
      },
      body: JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  };

  const loop = monitorEventLoopDelay({ resolution: 10 });
  loop.enable();
  const cpuBefore = process.cpuUsage();
  const changes = [];
  let added = 0;
  const start = now() + 200;
  for (let k = 0; k < CHANGES; ++k) {
    await sleep(start + k * SPACING_MS - now());
    currentChange = k;
    const c = { sentAt: now() };
    const adding = k % 2 === 0;
    const r = adding ? await post('/api/fila', { partySize: 2 }) : await post(`/api/fila/${added}/cancelar`, {});
    c.answeredAt = now();
    if (r.status !== (adding ? 201 : 200)) {
      throw new Error(`change ${k + 1} answered ${r.status}: ${JSON.stringify(r.body)}`);
    }
    if (adding) added = r.body.entry.id;
    changes.push(c);
  }
  // The last change's re-reads, then any still in flight.
  await sleep(SPACING_MS);
  for (let waited = 0; inFlight > 0 && waited < 10000; waited += 50) await sleep(50);
  const cpu = process.cpuUsage(cpuBefore);
  const runMs = now() - start;
  loop.disable();

  // Per change: the last re-read answered after the change's answer, and who
  // missed it.
  const perChange = changes.map((c, k) => {
    const mine = rereads.filter((r) => r.change === k);
    const last = (kind) =>
      Math.max(...mine.filter((r) => !kind || r.kind === kind).map((r) => r.answeredAt)) - c.answeredAt;
    return {
      count: mine.length,
      failed: mine.filter((r) => !r.ok).length,
      all: last(),
      ticket: last('ticket'),
      board: last('board'),
      tv: last('tv'),
      lastEvent: Math.max(...mine.map((r) => r.eventAt)) - c.answeredAt,
      answer: c.answeredAt - c.sentAt,
    };
  });
  const missed = perChange.filter((c) => c.count !== listeners.length).length;
  const failed = rereads.filter((r) => !r.ok);
  const served = busyRate(rereads);

  // The same process, the same concurrency, the cheapest address.
  const health = [];
  for (let b = 0; b < HEALTH_BURSTS; ++b) {
    const burst = await Promise.all(listeners.map((l) => read('/healthz', l.headers)));
    health.push(...burst);
    await sleep(200);
  }
  const healthRate = busyRate(health);
  const healthFailed = health.filter((r) => r.status !== 200).length;

  const col = (name, pick) => {
    const values = perChange.map(pick);
    if (!values.every(Number.isFinite)) return;
    const p = (q) => ms(percentile(values, q)).padStart(10);
    console.log(`  ${name.padEnd(44)} p50 ${p(50)}   p99 ${p(99)}`);
  };
  const rate = (v) => `${v.toFixed(0)}/s`;
  console.log(`changes: ${changes.length}, ${SPACING_MS} ms apart (add a group at the desk / cancel it)`);
  console.log("per change, from the change's answer:");
  col('last re-read answered, all listeners', (c) => c.all);
  col('  tickets', (c) => c.ticket);
  col(`  boards (after their 0-${BOARD_DELAY_MS} ms delay)`, (c) => c.board);
  col('  TVs', (c) => c.tv);
  col('last event received', (c) => c.lastEvent);
  col("the change's own answer (from its request)", (c) => c.answer);
  console.log(
    `re-reads: ${rereads.length} (${failed.length} not 200/JSON), ` +
      `${missed} changes not re-read by every listener, ${stray.length} stray events`,
  );
  console.log(
    `re-reads per second served while any was in flight: ${rate(served.rate)} ` +
      `(${(served.busyMs / 1000).toFixed(2)} s busy of ${(runMs / 1000).toFixed(1)} s)`,
  );
  console.log(
    `client: GET /healthz, ${HEALTH_BURSTS} bursts of ${listeners.length} at once, same process: ` +
      `${rate(healthRate.rate)} (${healthFailed} not 200)`,
  );
  const cpuShare = ((cpu.user + cpu.system) / 1000 / runMs) * 100;
  console.log(
    `client: CPU ${cpuShare.toFixed(1)}% of one core over the changes, ` +
      `event-loop delay p99 ${(loop.percentile(99) / 1e6).toFixed(1)} ms`,
  );

  const p99 = percentile(perChange.map((c) => c.all), 99);
  const verdict = (ok) => (ok ? 'met' : 'MISSED');
  console.log(
    `aim: p99 under ${AIM_P99_MS} ms for the ${listeners.length} listeners: ${verdict(p99 < AIM_P99_MS)} (${ms(p99)})`,
  );
  if (SNAPSHOT_RATE > 0) {
    const ratio = served.rate / SNAPSHOT_RATE;
    console.log(
      `aim: re-reads at least ${AIM_RATIO.toFixed(2)} of the store snapshot reads per second ` +
        `(${rate(SNAPSHOT_RATE)}): ${verdict(ratio >= AIM_RATIO)} (ratio ${ratio.toFixed(2)})`,
    );
  }
  const versus = `healthz ${rate(healthRate.rate)} vs re-reads ${rate(served.rate)}`;
  console.log(
    healthRate.rate > served.rate
      ? `load generator: not the bottleneck (${versus})`
      : `load generator: MAY BE the bottleneck (${versus})`,
  );

  const closedEarly = listeners.filter((l) => l.closedEarly).length;
  if (closedEarly) console.log(`streams that ended during the run: ${closedEarly}`);
  ending = true;
  for (const l of listeners) l.controller.abort();
  return missed === 0 && failed.length === 0 && closedEarly === 0 ? 0 : 1;
}

main().then(
  (code) => process.exit(code),
  (err) => {
    console.error(`bench/waitlist_fanout.mjs: ${err.message}`);
    process.exit(1);
  },
);
