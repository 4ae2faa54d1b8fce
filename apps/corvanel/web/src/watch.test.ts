import { describe, expect, it, vi } from "vitest";

// The stream is replaced by one whose handlers the test calls.
const handlers: Record<string, (data: unknown) => void> = {};
let onState: ((state: string, status?: number) => void) | undefined;
vi.mock("./lib/events", () => ({
  openStream: (
    _url: string,
    opts: { on: Record<string, (data: unknown) => void>; onState?: (s: string, n?: number) => void },
  ) => {
    Object.assign(handlers, opts.on);
    onState = opts.onState;
    return { close() {} };
  },
}));
vi.mock("./lib/boot", () => ({ boot: () => {} }));

import { initWatch } from "./watch";

const call = (id: number, changeSeq: number, status: string, extra: Record<string, unknown> = {}) => ({
  id,
  changeSeq,
  status,
  tableLabel: `Mesa ${id}`,
  buttonLabel: "Chamar garçom",
  createdAt: "2026-01-10T12:00:00Z",
  acknowledgedByName: "",
  ...extra,
});

describe("watch page", () => {
  it("lists the open calls from the snapshot and the events, with the connection's state", () => {
    const root = document.createElement("section");
    root.dataset.props = JSON.stringify({ endpoint: "/api/calls", events: "/api/events" });
    root.innerHTML =
      '<p class="watch-status">Conectando…</p><p class="watch-alert" hidden></p><ul class="watch-calls"></ul>';
    initWatch(root, () => Date.parse("2026-01-10T12:05:00Z"));
    const rows = () => Array.from(root.querySelectorAll("li")).map((li) => li.textContent ?? "");

    handlers.snapshot({ calls: [call(2, 5, "pending", { createdAt: "2026-01-10T12:01:00Z" }), call(1, 4, "pending")],
      watermark: 6, serverTime: "2026-01-10T12:05:00Z" });
    handlers.call(call(3, 6, "pending")); // already in the snapshot's state
    handlers.call(call(1, 8, "acknowledged", { acknowledgedByName: "Ana <b>" }));
    handlers.call(call(1, 7, "done")); // older than what is shown
    expect(rows()).toEqual(["Mesa 1 Chamar garçom 5 min Ana <b>", "Mesa 2 Chamar garçom 4 min"]);
    expect(root.querySelector("b")).toBeNull(); // names are text, never markup

    handlers.call(call(1, 9, "done"));
    handlers.call(call(2, 10, "done"));
    expect(rows()).toEqual(["Nenhum chamado aberto."]);

    onState?.("open");
    expect(root.querySelector(".watch-status")?.textContent).toBe("Ao vivo");
    onState?.("closed", 401);
    const alert = root.querySelector<HTMLElement>(".watch-alert");
    expect(alert?.hidden).toBe(false);
    expect(alert?.textContent).toContain("Recarregue a página");
  });
});
