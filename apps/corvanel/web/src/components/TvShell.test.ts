import { afterEach, describe, expect, it, vi } from "vitest";
import { createApp, h, nextTick } from "vue";
import TvShell from "./TvShell.vue";

function mount(props: Record<string, unknown>, onUnlock = () => {}) {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  const app = createApp({
    render: () => h(TvShell, { ...props, onUnlock }, { default: () => h("p", { class: "board" }, "quadro") }),
  });
  app.mount(el);
  return { el, app };
}

describe("TvShell", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("keeps the screen awake while shown and shows the clock on the server's time", async () => {
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
    vi.setSystemTime(new Date(2026, 2, 5, 20, 0, 30));
    const release = vi.fn(async () => {});
    const request = vi.fn(async () => ({ release }));
    Object.defineProperty(navigator, "wakeLock", { value: { request }, configurable: true });
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("visible");
    // The device runs 2 minutes ahead of the server.
    const { el, app } = mount({ establishmentName: "bistrô", initial: true, clock: true, skewMs: 120_000 });
    await Promise.resolve();
    expect(request).toHaveBeenCalledWith("screen");
    expect(el.querySelector(".tv-initial")?.textContent).toBe("B");
    expect(el.querySelector(".tv-clock")?.textContent).toBe("19:58");
    vi.advanceTimersByTime(30_000);
    await nextTick();
    expect(el.querySelector(".tv-clock")?.textContent).toBe("19:59");
    await Promise.resolve();
    app.unmount();
    expect(release).toHaveBeenCalledTimes(1);
    Reflect.deleteProperty(navigator, "wakeLock");
  });

  it.each([
    [{ gone: true, goneMessage: "Painel desativado.", unauthorized: true, state: "reconnecting" }, "Painel desativado."],
    [{ unauthorized: true, state: "reconnecting" }, "Este aparelho precisa informar o PIN de novo. Recarregue a página."],
    [{ state: "reconnecting" }, "Reconectando…"],
    [{ state: "offline" }, "Sem conexão. Tentando reconectar…"],
    [{ state: "open" }, ""],
  ])("with %j says only %j", (props, message) => {
    const { el, app } = mount(props);
    const said = Array.from(el.querySelectorAll("[role=alert], .tv-state")).map((p) => p.textContent?.trim());
    expect(said).toEqual(message ? [message] : []);
    expect(el.querySelector(".board")?.textContent).toBe("quadro");
    app.unmount();
  });

  it("offers \"Ativar som\" while audio is locked and tells the board when it is tapped", async () => {
    const unlock = vi.fn();
    const { el, app } = mount({ soundState: "blocked", brand: { logoUrl: "/static/logo.png" }, initial: true }, unlock);
    expect(el.querySelector(".tv-logo")?.getAttribute("src")).toBe("/static/logo.png");
    expect(el.querySelector(".tv-initial")).toBeNull();
    el.querySelector<HTMLButtonElement>("button.tv-sound")!.click();
    expect(unlock).toHaveBeenCalledTimes(1);
    app.unmount();
    const on = mount({ soundState: "on" });
    expect(on.el.querySelector(".tv-sound")?.textContent).toBe("Som ativo");
    expect(on.el.querySelector("button")).toBeNull();
    on.app.unmount();
    const silent = mount({});
    expect(silent.el.querySelector(".tv-sound")).toBeNull();
    silent.app.unmount();
  });
});
