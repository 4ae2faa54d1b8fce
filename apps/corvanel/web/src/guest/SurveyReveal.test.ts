import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick, type App } from "vue";
import SurveyReveal from "./SurveyReveal.vue";

let app: App | null = null;

function page(): { island: HTMLElement; panel: HTMLElement } {
  document.body.innerHTML =
    '<div id="island"></div><div class="survey-voucher" data-survey-voucher><p>RES-000042</p></div>';
  return {
    island: document.getElementById("island") as HTMLElement,
    panel: document.querySelector("[data-survey-voucher]") as HTMLElement,
  };
}

function reducedMotion(on: boolean): void {
  vi.stubGlobal("matchMedia", (q: string) => ({ matches: on && q.includes("reduce"), media: q }));
}

async function mount(props: Record<string, unknown>) {
  const p = page();
  app = createApp(SurveyReveal, props);
  app.mount(p.island);
  await nextTick();
  return p;
}

const text = (el: HTMLElement) => el.textContent?.replace(/\s+/g, " ").trim() ?? "";

describe("SurveyReveal", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    reducedMotion(false);
  });
  afterEach(() => {
    app?.unmount();
    app = null;
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("hides the voucher until the game opens it, 900 ms after the play", async () => {
    const { island, panel } = await mount({ mode: "wheel", prize: "Doce da casa" });
    expect(panel.hidden).toBe(true);
    expect(text(island)).toContain("Um presente da casa");
    (Array.from(island.querySelectorAll("button")).find((b) => text(b) === "Girar e revelar") as HTMLElement).click();
    await nextTick();
    expect(text(island)).toContain("Abrindo seu presente…");
    expect(panel.hidden).toBe(true);
    vi.advanceTimersByTime(899);
    await nextTick();
    expect(text(island)).not.toContain("Seu presente:");
    vi.advanceTimersByTime(1);
    await nextTick();
    expect(text(island)).toContain("Seu presente: Doce da casa");
    expect(panel.hidden).toBe(false);
    await nextTick();
    expect(document.activeElement).toBe(island.querySelector(".survey-prize-line"));
  });

  it("opens at once when the browser asks for reduced motion", async () => {
    reducedMotion(true);
    const { island, panel } = await mount({ mode: "boxes", prize: "Café" });
    expect(text(island)).toContain("Escolha uma caixa para conhecer seu presente.");
    (island.querySelectorAll("button.survey-box")[1] as HTMLElement).click();
    await nextTick();
    expect(text(island)).toContain("Seu presente: Café");
    expect(panel.hidden).toBe(false);
    await nextTick();
    expect(document.activeElement).toBe(island.querySelector(".survey-prize-line"));
  });

  it("scratches by a tap or a pressed pointer moving, and plays one of the games for any other mode", async () => {
    const { island } = await mount({ mode: "scratch", prize: "Café" });
    const surface = island.querySelector(".survey-scratch") as HTMLElement;
    expect(text(surface)).toBe("Raspe ou toque para revelar ✦");
    surface.dispatchEvent(new PointerEvent("pointermove", { buttons: 0 }));
    await nextTick();
    expect(text(island)).not.toContain("Abrindo");
    surface.dispatchEvent(new PointerEvent("pointermove", { buttons: 1 }));
    await nextTick();
    expect(text(island)).toContain("Abrindo seu presente…");
    app?.unmount();

    for (const pick of [0, 0.5, 0.99]) {
      vi.spyOn(Math, "random").mockReturnValue(pick);
      const { island: other } = await mount({ mode: "random", prize: "Café" });
      const game = other.querySelector(".survey-game") as HTMLElement;
      expect(game.className).toBe(`survey-game is-${["scratch", "boxes", "wheel"][Math.floor(pick * 3)]}`);
      app?.unmount();
      app = null;
    }
  });

  it("puts the voucher back when it goes away", async () => {
    const { panel } = await mount({ mode: "wheel", prize: "Café" });
    expect(panel.hidden).toBe(true);
    app?.unmount();
    app = null;
    expect(panel.hidden).toBe(false);
  });
});
