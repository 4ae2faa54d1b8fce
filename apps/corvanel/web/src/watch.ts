// The watch page (/relogio): a waiter's live list of open calls on a small
// screen. The staff stream's snapshot fills the list and its "call" events
// keep it current, merged by change number; the status line follows the
// connection and the alert line says when the stream ended for good.
import "./styles/base.css";
import "./styles/public.css";
import { boot } from "./lib/boot";
import { applyCall, ordered, snapshotCalls, type QueueCall } from "./lib/callqueue";
import { openStream, type Stream, type StreamState } from "./lib/events";

interface WatchCall extends QueueCall {
  tableLabel?: string;
  buttonLabel?: string;
  acknowledgedByName?: string;
}

interface WatchProps {
  endpoint?: string;
  events?: string;
}

const stateText: Record<StreamState, string> = {
  connecting: "Conectando…",
  open: "Ao vivo",
  reconnecting: "Reconectando…",
  closed: "Desconectado",
};

function age(c: WatchCall, nowMs: number, skewMs: number): string {
  const minutes = Math.floor((nowMs + skewMs - Date.parse(c.createdAt)) / 60000);
  return Number.isNaN(minutes) || minutes < 1 ? "agora" : `${minutes} min`;
}

function span(cls: string, text: string): HTMLSpanElement {
  const s = document.createElement("span");
  s.className = cls;
  s.textContent = text;
  return s;
}

/** Follows the stream and keeps the page's list current; returns the stream. */
export function initWatch(root: HTMLElement, now: () => number = Date.now): Stream | null {
  const list = root.querySelector<HTMLUListElement>(".watch-calls");
  const status = root.querySelector<HTMLElement>(".watch-status");
  const alert = root.querySelector<HTMLElement>(".watch-alert");
  if (!list) return null;
  let props: WatchProps = {};
  try {
    props = JSON.parse(root.dataset.props || "{}") as WatchProps;
  } catch {
    props = {};
  }
  let calls = new Map<number, WatchCall>();
  let watermark = 0;
  let skewMs = 0;

  const clock = (serverTime: unknown): void => {
    const t = typeof serverTime === "string" ? Date.parse(serverTime) : NaN;
    if (!Number.isNaN(t)) skewMs = t - now();
  };

  const render = (): void => {
    const items = ordered(calls).map((c) => {
      const li = document.createElement("li");
      li.className = `queue-call ${c.status}`;
      const table = document.createElement("strong");
      table.textContent = c.tableLabel ?? "";
      li.append(table, span("queue-label", c.buttonLabel ?? ""), span("queue-age", age(c, now(), skewMs)));
      if (c.status === "acknowledged" && c.acknowledgedByName) li.append(span("queue-by", c.acknowledgedByName));
      return li;
    });
    if (!items.length) {
      const empty = document.createElement("li");
      empty.className = "queue-empty";
      empty.textContent = "Nenhum chamado aberto.";
      items.push(empty);
    }
    list.replaceChildren(...items);
  };

  const stream = openStream(props.events || "/api/events", {
    on: {
      snapshot: (data) => {
        const snap = (data ?? {}) as { calls?: WatchCall[]; watermark?: number; serverTime?: string };
        clock(snap.serverTime);
        watermark = snap.watermark ?? 0;
        calls = snapshotCalls(snap.calls);
        render();
      },
      call: (data) => {
        const c = data as WatchCall & { serverTime?: string };
        clock(c.serverTime);
        if (c.changeSeq > 0 && c.changeSeq <= watermark) return;
        const next = applyCall(calls, c);
        if (!next) return;
        calls = next;
        render();
      },
    },
    onState: (state, code) => {
      if (status) status.textContent = stateText[state];
      if (!alert) return;
      const ended = state === "closed" && code !== undefined && code !== 0;
      alert.hidden = !ended;
      alert.textContent = ended ? "Não foi possível acompanhar os chamados. Recarregue a página." : "";
    },
  });
  setInterval(render, 15000);
  return stream;
}

boot({});
const page = document.querySelector<HTMLElement>(".watch-page");
if (page) initWatch(page);
