// The watch page (/relogio): a waiter's live list of open calls on a small
// screen. The staff stream's snapshot fills the list and its "call" events
// keep it current, merged by change number; the status line follows the
// connection and the alert line says when the stream ended for good.
import "./styles/base.css";
import "./styles/public.css";
import { boot } from "./lib/boot";
import { CallQueue, ordered, waitedLabel, type QueueCall } from "./lib/callqueue";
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
  const queue = new CallQueue<WatchCall>(now);

  const render = (): void => {
    const items = ordered(queue.calls).map((c) => {
      const li = document.createElement("li");
      li.className = `queue-call ${c.status}`;
      const table = document.createElement("strong");
      table.textContent = c.tableLabel ?? "";
      const parts: Node[] = [table, span("queue-label", c.buttonLabel ?? ""), span("queue-age", waitedLabel(queue.minutesWaited(c)))];
      if (c.status === "acknowledged" && c.acknowledgedByName) parts.push(span("queue-by", c.acknowledgedByName));
      // One space between the texts, or they run together on screen.
      li.append(...parts.flatMap((p, i) => (i ? [" ", p] : [p])));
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
        queue.snapshot(data);
        render();
      },
      call: (data) => {
        if (queue.event(data)) render();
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
