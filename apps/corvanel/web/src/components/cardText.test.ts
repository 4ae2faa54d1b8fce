// The texts of staff cards as the screen lays them out: every piece written
// on its own line of a template is one word group apart from the next, never
// glued to it ("Mesa 1Chamar garçomagora").
import { afterEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick, type App } from "vue";

const handlers: Record<string, (data: unknown) => void> = {};
vi.mock("../lib/events", () => ({
  openStream: (_url: string, opts: { on: Record<string, (data: unknown) => void> }) => {
    Object.assign(handlers, opts.on);
    return { close() {} };
  },
}));

import KdsCard from "../kds/KdsCard.vue";
import type { KdsItem, KdsOrder } from "../kds/logic";
import WaiterQueue from "./WaiterQueue.vue";

let app: App | null = null;
function mount(component: unknown, props: Record<string, unknown>): HTMLElement {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  app = createApp(component as never, props);
  app.mount(el);
  return el;
}
// The text of an element as one line: runs of white space become one space,
// as the browser draws them.
const line = (el: Element | null) => (el?.textContent ?? "").replace(/\s+/g, " ").trim();

afterEach(() => {
  app?.unmount();
  app = null;
  vi.restoreAllMocks();
});

describe("separated texts", () => {
  it("of a call on the waiter's queue", async () => {
    vi.spyOn(Date, "now").mockReturnValue(Date.parse("2026-01-10T12:00:20Z"));
    const el = mount(WaiterQueue, { sound: { panelSound: false }, compact: true });
    const call = {
      id: 1,
      changeSeq: 5,
      status: "acknowledged",
      type: "waiter",
      kind: "waiter",
      buttonId: 1,
      buttonLabel: "Chamar garçom",
      buttonColor: "",
      tableLabel: "Mesa 1",
      sectorName: "",
      createdAt: "2026-01-10T12:00:00Z",
      acknowledgedAt: "2026-01-10T12:00:10Z",
      acknowledgedBy: 3,
      acknowledgedByName: "Ana",
    };
    handlers.snapshot({ calls: [call], watermark: 5, serverTime: "2026-01-10T12:00:20Z" });
    await nextTick();
    expect(line(el.querySelector("li.queue-call"))).toBe("Mesa 1 Chamar garçom agora Ana");
  });

  it("of an order's lines and header on the kitchen display", () => {
    const item = (over: Partial<KdsItem>): KdsItem => ({
      id: 1,
      menuItemId: 3,
      stationId: 2,
      name: "Pão de queijo",
      quantity: 2,
      note: "",
      status: "ready",
      options: null,
      ...over,
    });
    const order: KdsOrder = {
      id: 7,
      status: "preparing",
      changeSeq: 7,
      note: "",
      createdAt: new Date().toISOString(),
      updatedAt: new Date().toISOString(),
      items: [],
      tableLabel: "Mesa 4",
      sectorName: "",
      priority: true,
      allergy: "",
    };
    const items = [item({ id: 1 }), item({ id: 2, name: "Café", quantity: 1, status: "preparing", menuItemId: 9 })];
    const el = mount(KdsCard, {
      v: { order: { ...order, items }, items },
      stage: "preparing",
      number: 3,
      lim: { late: 10, critical: 20 },
      selected: false,
      busy: false,
      recalled: true,
      canUndo: false,
      canRecall: false,
      soldOut: new Set([9]),
    });
    const lines = Array.from(el.querySelectorAll(".kds-item")).map(line);
    expect(lines[0]).toMatch(/^2 × Pão de queijo Pronto\b/);
    expect(lines[1]).toMatch(/^1 × Café Esgotado\b/);
    expect(line(el.querySelector(".kds-card-header"))).toBe("3 Mesa 4 Urgente Rechamado");
  });
});
