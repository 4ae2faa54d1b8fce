// The board clients and the driver of the second run of bench/web_board.sh:
// a burst of kitchen orders made from web orders, while every open staff
// board of web orders keeps its snapshot current.
//
// node bench/web_board_burst.mjs <server output>
//
// Reads what bench/web_board_server printed (the address, the managers'
// session cookies and CSRF tokens), then, with Node's own fetch and nothing
// else:
//   - opens BOARDS (5) staff streams (GET /api/events), one per board, each
//     signed in as a manager of its own, and keeps each board current as the board page does
//     (apps/corvanel/web/src/lib/webOrders.ts): a "web_order" event, or an
//     "order" event of a pickup or delivery order, asks for a re-read of GET
//     /api/pedidos-web after a random wait of up to DELAY_MS (400); requests
//     during the wait merge into it, and a request during a read makes
//     exactly one more read after it. A read takes the body whole and parses
//     it;
//   - once the first reads are done, the driver accepts BURST (20) received
//     web orders, the newest first, one every 1000 / BURST ms, with POST
//     /api/pedidos-web/<id>/aceitar: each acceptance makes a pickup or
//     delivery kitchen order, and so publishes one "order" event and one
//     "web_order" notice to every board.
//
// Prints the time from the last event of the burst (its arrival at the last
// board to get it) until the last board has a snapshot read after every
// event it got, the reads the boards made, their answer times (p50, p99)
// and the time from the first acceptance to the last snapshot. Exits 1 when
// a stream does not open, an acceptance fails or a board misses an event.

import { readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';

const env = (name, fallback) => (process.env[name] ? Number(process.env[name]) : fallback);
const BOARDS = env('BOARDS', 5);
const BURST = env('BURST', 20);
const DELAY_MS = env('DELAY_MS', 400);
const QUIET_MS = env('QUIET_MS', 1500);

const lines = readFileSync(process.argv[2], 'utf8').split('\n');
const value = (prefix) => lines.find((l) => l.startsWith(prefix + ' '))?.slice(prefix.length + 1);
const address = lines.find((l) => /^127\.0\.0\.1:\d+$/.test(l));
if (!address) throw new Error('no address in the server output');
const base = `http://${address}`;
const staff = lines.filter((l) => l.startsWith('staff ')).map((l) => l.split(' ').slice(1));
if (staff.length === 0) throw new Error('no staff login in the server output');
const [cookie, csrf] = staff[0]; // the driver's, and the first board's

const now = () => performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));

// Whether a stream event means the board is out of date, as the board decides.
function boardEvent(name, data) {
  if (name === 'web_order') return true;
  if (name !== 'order' || !data || typeof data !== 'object') return false;
  return data.channel === 'pickup' || data.channel === 'delivery';
}

async function readSnapshot(session = cookie) {
  const res = await fetch(base + '/api/pedidos-web', { headers: { Cookie: session } });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`GET /api/pedidos-web answered ${res.status}`);
  return JSON.parse(text);
}

// One board: its stream, its re-reader and what it saw.
class Board {
  constructor(index) {
    this.index = index;
    this.cookie = staff[index % staff.length][0];
    this.timer = undefined;
    this.reading = false;
    this.again = false;
    this.events = []; // {at, name}
    this.reads = []; // {startedAt, answeredAt, orders}
    this.errors = [];
    this.snapshot = null;
  }

  later() {
    if (this.reading) {
      this.again = true;
      return;
    }
    if (this.timer !== undefined) return;
    this.timer = setTimeout(
      () => {
        this.timer = undefined;
        void this.now();
      },
      Math.floor(Math.random() * DELAY_MS),
    );
  }

  async now() {
    if (this.reading) {
      this.again = true;
      return;
    }
    this.reading = true;
    this.again = false;
    const startedAt = now();
    try {
      this.snapshot = await readSnapshot(this.cookie);
      this.reads.push({ startedAt, answeredAt: now(), orders: this.snapshot.orders.length });
    } catch (e) {
      this.errors.push(String(e));
    } finally {
      this.reading = false;
      if (this.again) {
        this.again = false;
        this.later();
      }
    }
  }

  idle() {
    return !this.reading && this.timer === undefined;
  }

  onFrame(frame) {
    let name = 'message';
    let data = '';
    for (const line of frame.split('\n')) {
      if (line.startsWith('event:')) name = line.slice(6).trim();
      else if (line.startsWith('data:')) data += line.slice(5).trim();
    }
    if (frame.split('\n').every((line) => line.startsWith(':') || line === '' || line.startsWith('retry:'))) return;
    if (name === 'snapshot') {
      this.opened?.();
      this.later(); // each (re)connection may have missed events
      return;
    }
    let parsed = null;
    try {
      parsed = data ? JSON.parse(data) : null;
    } catch {
      parsed = null;
    }
    if (!boardEvent(name, parsed)) return;
    this.events.push({ at: now(), name, channel: parsed?.channel });
    this.later();
  }

  async open() {
    this.controller = new AbortController();
    const ready = new Promise((resolve) => (this.opened = resolve));
    const res = await fetch(base + '/api/events', {
      headers: { Cookie: this.cookie, Accept: 'text/event-stream' },
      signal: this.controller.signal,
    });
    if (res.status !== 200) throw new Error(`board ${this.index}: the stream answered ${res.status}`);
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    (async () => {
      let buffer = '';
      try {
        for (;;) {
          const { value: chunk, done } = await reader.read();
          if (done) break;
          buffer += decoder.decode(chunk, { stream: true }).replace(/\r\n/g, '\n');
          for (let at = buffer.indexOf('\n\n'); at >= 0; at = buffer.indexOf('\n\n')) {
            this.onFrame(buffer.slice(0, at));
            buffer = buffer.slice(at + 2);
          }
        }
      } catch {
        // aborted at the end
      }
      if (!this.ending) this.closedEarly = true;
    })();
    await ready;
  }

  close() {
    this.ending = true;
    clearTimeout(this.timer);
    this.controller.abort();
  }
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)];
}

const ms = (v) => `${v.toFixed(1)} ms`;

async function waitIdle(boards, quietMs, limitMs) {
  const until = now() + limitMs;
  let quietSince = now();
  while (now() < until) {
    const busy = boards.some((b) => !b.idle());
    if (busy) quietSince = now();
    else if (now() - quietSince >= quietMs) return true;
    await sleep(10);
  }
  return false;
}

async function main() {
  const first = await readSnapshot();
  const received = first.orders.filter((o) => o.state === 'received').sort((a, b) => b.id - a.id);
  if (received.length < BURST) throw new Error(`only ${received.length} received web orders to accept`);
  console.log(`board snapshot: ${first.orders.length} web orders, ${received.length} received`);

  const boards = Array.from({ length: BOARDS }, (_, i) => new Board(i));
  await Promise.all(boards.map((b) => b.open()));
  if (!(await waitIdle(boards, 300, 20000))) throw new Error('the boards did not settle after opening');
  for (const b of boards) {
    b.events = [];
    b.reads = [];
  }

  // The burst: BURST acceptances within one second.
  const spacing = 1000 / BURST;
  const start = now() + 50;
  const answers = await Promise.all(
    received.slice(0, BURST).map(async (o, k) => {
      await sleep(start + k * spacing - now());
      const sentAt = now();
      const res = await fetch(`${base}/api/pedidos-web/${o.id}/aceitar`, {
        method: 'POST',
        headers: {
          Cookie: cookie,
          'X-CSRF-Token': csrf,
          'Content-Type': 'application/json',
          'Sec-Fetch-Site': 'same-origin',
        },
        body: '{}',
      });
      const text = await res.text();
      return { id: o.id, status: res.status, sentAt, answeredAt: now(), text };
    }),
  );
  const failed = answers.filter((a) => a.status !== 200);
  if (failed.length) throw new Error(`acceptances failed: ${JSON.stringify(failed.slice(0, 3)).slice(0, 600)}`);
  if (!(await waitIdle(boards, QUIET_MS, 60000))) throw new Error('the boards did not settle after the burst');
  for (const b of boards) b.close();

  // Per board: its last event and the first read started after it.
  let problems = 0;
  const orderEvents = boards.map((b) => b.events.filter((e) => e.name === 'order').length);
  const webEvents = boards.map((b) => b.events.filter((e) => e.name === 'web_order').length);
  for (let i = 0; i < BOARDS; ++i) {
    if (orderEvents[i] < BURST || webEvents[i] < BURST) {
      console.log(`board ${i}: MISSED events (${orderEvents[i]} order, ${webEvents[i]} web_order of ${BURST} each)`);
      problems++;
    }
    if (boards[i].errors.length) {
      console.log(`board ${i}: read errors: ${boards[i].errors.slice(0, 3).join('; ')}`);
      problems++;
    }
    if (boards[i].closedEarly) {
      console.log(`board ${i}: its stream closed early`);
      problems++;
    }
  }
  const lastEventAt = Math.max(...boards.map((b) => Math.max(...b.events.map((e) => e.at))));
  const current = boards.map((b) => {
    const last = Math.max(...b.events.map((e) => e.at));
    const read = b.reads.find((r) => r.startedAt >= last);
    if (!read) return NaN;
    return read.answeredAt;
  });
  if (current.some(Number.isNaN)) {
    console.log('a board made no read after its last event');
    problems++;
  }
  const lastCurrentAt = Math.max(...current);
  const reads = boards.flatMap((b) => b.reads);
  const answer = reads.map((r) => r.answeredAt - r.startedAt);
  const acceptMs = answers.map((a) => a.answeredAt - a.sentAt);
  const burstStart = Math.min(...answers.map((a) => a.sentAt));
  const burstEnd = Math.max(...answers.map((a) => a.answeredAt));

  console.log(
    `burst: ${BURST} acceptances (pickup/delivery kitchen orders) sent over ${ms(Math.max(...answers.map((a) => a.sentAt)) - burstStart)}, ` +
      `answered by ${ms(burstEnd - burstStart)}; acceptance p50 ${ms(percentile(acceptMs, 50))}, p99 ${ms(percentile(acceptMs, 99))}`,
  );
  console.log(
    `boards: ${BOARDS}, each got ${Math.min(...orderEvents)}-${Math.max(...orderEvents)} order and ` +
      `${Math.min(...webEvents)}-${Math.max(...webEvents)} web_order events; ${reads.length} snapshot reads ` +
      `(${boards.map((b) => b.reads.length).join('/')} per board), answer p50 ${ms(percentile(answer, 50))}, ` +
      `p99 ${ms(percentile(answer, 99))}, max ${ms(Math.max(...answer))}`,
  );
  console.log(`first acceptance sent to the last board current: ${ms(lastCurrentAt - burstStart)}`);
  console.log(`last event to the last board current: ${ms(lastCurrentAt - lastEventAt)}`);
  console.log(`result last_event_to_current_ms=${(lastCurrentAt - lastEventAt).toFixed(1)}`);
  process.exit(problems ? 1 : 0);
}

main().catch((e) => {
  console.error(`bench/web_board_burst.mjs: ${e.message}`);
  process.exit(1);
});
