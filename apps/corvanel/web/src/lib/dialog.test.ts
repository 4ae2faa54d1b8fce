import { afterEach, describe, expect, it, vi } from "vitest";
import { defineComponent, h, nextTick, ref } from "vue";
import { createApp } from "vue";
import { holdDialog, useDialog } from "./dialog";

function page(): { opener: HTMLButtonElement; panel: HTMLElement; first: HTMLElement; last: HTMLElement; outside: HTMLElement } {
  document.body.innerHTML = `
    <button id="opener">Abrir</button>
    <a id="outside" href="#x">Fora</a>
    <div id="panel" role="dialog" aria-modal="true">
      <button id="first">×</button>
      <button disabled>Desligado</button>
      <input type="hidden" name="t">
      <span hidden><button>Escondido</button></span>
      <select id="mid"><option>1</option></select>
      <button id="last">Adicionar</button>
    </div>`;
  const $ = (id: string) => document.getElementById(id)! as HTMLElement;
  return { opener: $("opener") as HTMLButtonElement, panel: $("panel"), first: $("first"), last: $("last"), outside: $("outside") };
}

const key = (k: string, shiftKey = false) => {
  const ev = new KeyboardEvent("keydown", { key: k, shiftKey, bubbles: true, cancelable: true });
  (document.activeElement ?? document.body).dispatchEvent(ev);
  return ev;
};

afterEach(() => {
  document.body.innerHTML = "";
});

describe("holdDialog", () => {
  it("moves the focus in, keeps Tab and Shift+Tab inside and gives the focus back on release", () => {
    const p = page();
    p.opener.focus();
    const release = holdDialog(p.panel, { close: () => undefined });
    expect(document.activeElement).toBe(p.first);

    p.last.focus();
    expect(key("Tab").defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(p.first);
    key("Tab", true);
    expect(document.activeElement).toBe(p.last);
    // Inside the round the browser moves the focus itself.
    document.getElementById("mid")!.focus();
    expect(key("Tab").defaultPrevented).toBe(false);

    // Focus that lands behind the panel comes back.
    p.outside.focus();
    expect(p.panel.contains(document.activeElement)).toBe(true);

    release();
    expect(document.activeElement).toBe(p.opener);
    // Released: the keys are the page's again.
    p.outside.focus();
    expect(key("Tab").defaultPrevented).toBe(false);
    expect(document.activeElement).toBe(p.outside);
  });

  it("closes on Escape, which the page's own handlers then do not see", () => {
    const p = page();
    const close = vi.fn();
    const pageKeys = vi.fn();
    document.addEventListener("keydown", pageKeys);
    const release = holdDialog(p.panel, { close });
    key("Escape");
    expect(close).toHaveBeenCalledTimes(1);
    expect(pageKeys).not.toHaveBeenCalled();
    release();
    key("Escape");
    expect(close).toHaveBeenCalledTimes(1);
    expect(pageKeys).toHaveBeenCalledTimes(1);
    document.removeEventListener("keydown", pageKeys);
  });

  it.each([
    ["left the page after the panel opened", false],
    ["left the page with the focus before the panel opened", true],
  ])("gives the focus to returnTo when the opener %s", (_, early) => {
    const p = page();
    p.opener.focus();
    // A button the panel replaces takes the focus away with it.
    if (early) p.opener.remove();
    const release = holdDialog(p.panel, { close: () => undefined, returnTo: () => p.outside });
    if (!early) p.opener.remove();
    release();
    expect(document.activeElement).toBe(p.outside);
  });

  it("lets only the newest of two open panels answer the keys", () => {
    const p = page();
    const inner = document.createElement("div");
    inner.innerHTML = `<button id="a">A</button><button id="b">B</button>`;
    document.body.append(inner);
    const closeOuter = vi.fn();
    const closeInner = vi.fn();
    const releaseOuter = holdDialog(p.panel, { close: closeOuter });
    const releaseInner = holdDialog(inner, { close: closeInner });
    expect(document.activeElement?.id).toBe("a");
    key("Escape");
    expect(closeInner).toHaveBeenCalledTimes(1);
    expect(closeOuter).not.toHaveBeenCalled();
    releaseInner();
    // Back on the outer panel's control that had the focus.
    expect(document.activeElement).toBe(p.first);
    key("Escape");
    expect(closeOuter).toHaveBeenCalledTimes(1);
    releaseOuter();
  });
});

describe("useDialog", () => {
  it("holds the panel while open and gives the focus to the opener named by the component", async () => {
    document.body.innerHTML = `<button id="tap">Abrir</button><div id="root"></div>`;
    const tap = document.getElementById("tap")!;
    const open = ref(false);
    const App = defineComponent({
      setup() {
        const panel = ref<HTMLElement | null>(null);
        useDialog(panel, open, { close: () => (open.value = false), opener: () => tap });
        return () =>
          open.value ? h("div", { ref: panel, role: "dialog" }, [h("button", { id: "inside" }, "Fechar")]) : h("p", "fechado");
      },
    });
    const app = createApp(App);
    app.mount("#root");
    // A tap leaves the focus on the page, not on the button.
    open.value = true;
    await nextTick();
    expect(document.activeElement?.id).toBe("inside");
    key("Escape");
    await nextTick();
    expect(open.value).toBe(false);
    expect(document.activeElement).toBe(tap);
    app.unmount();
  });
});
