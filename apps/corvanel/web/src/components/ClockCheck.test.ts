import { afterEach, describe, expect, it, vi } from "vitest";
import { createApp } from "vue";
import ClockCheck from "./ClockCheck.vue";

const server = Date.UTC(2025, 2, 7, 17, 5, 9); // 14:05:09 in São Paulo

// Mounts the island as the page would, with the device clock at deviceNow and
// the page open for sinceLoad ms.
function mount(props: Record<string, unknown>, deviceNow: number, sinceLoad = 0): HTMLElement {
  vi.spyOn(Date, "now").mockReturnValue(deviceNow);
  vi.spyOn(performance, "now").mockReturnValue(sinceLoad);
  vi.spyOn(performance, "getEntriesByType").mockReturnValue([]);
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  createApp(ClockCheck, props).mount(el);
  return el;
}

const text = (el: HTMLElement) => el.textContent?.replace(/\s+/g, " ").trim() ?? "";

describe("ClockCheck", () => {
  afterEach(() => vi.restoreAllMocks());
  const props = { serverTimeMs: server, limitSeconds: 30, timeZone: "America/Sao_Paulo" };

  it.each([
    ["in step", server],
    ["exactly at the limit ahead", server + 30_000],
    ["exactly at the limit behind", server - 30_000],
  ])("shows nothing when the clocks are %s", (_name, now) => {
    const el = mount(props, now);
    expect(el.querySelector(".message")).toBeNull();
  });

  it("warns with the difference, its direction and the server time in the zone", () => {
    const ahead = mount(props, server + 5 * 60_000 + 20_000, 20_000);
    expect(ahead.querySelector("[role=alert]")).not.toBeNull();
    expect(text(ahead)).toBe(
      "O relógio deste aparelho está 5 minutos adiantado em relação ao servidor. " +
        "Hora do servidor agora: 07/03/2025 14:05:29 (America/Sao_Paulo). " +
        "O código do aplicativo depende da hora certa: ative a data e a hora automáticas no celular e recarregue esta página.",
    );
    const behind = mount(props, server - 31_000);
    expect(text(behind)).toContain("está 31 segundos atrasado em relação ao servidor.");
  });

  it("counts the time the page has been open, not as drift", () => {
    // Opened 10 minutes ago on a device in step: no warning.
    expect(mount(props, server + 600_000, 600_000).querySelector(".message")).toBeNull();
  });

  it("checks nothing without the server time", () => {
    expect(mount({ limitSeconds: 30 }, server).querySelector(".message")).toBeNull();
  });
});
