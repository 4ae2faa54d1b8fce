import { describe, expect, it, vi } from "vitest";
import { defineComponent, h } from "vue";
import { mountEarlyIslands, mountIslands, preloadIslands, readProps, registerIslands } from "./islands";
import { parsed, parsing, settle } from "./fakeParsing";

function el(props: string | null): Element {
  const e = document.createElement("div");
  if (props !== null) e.setAttribute("data-props", props);
  return e;
}

describe("readProps", () => {
  it.each([
    ["absent", null, {}],
    ["empty", "", {}],
    ["null (an absent map)", "null", {}],
    ["an object", '{"a":1,"b":"\\u003cx\\u003e"}', { a: 1, b: "<x>" }],
  ])("%s", (_name, text, want) => {
    expect(readProps(el(text))).toEqual(want);
  });

  it("reads the JSON block an island names", () => {
    document.body.innerHTML = `
      <script type="application/json" id="p">{"name":"\\u003c/script\\u003e"}</script>
      <div id="a" data-props-from="p" data-props='{"name":"attribute"}'></div>
      <div id="b" data-props-from="missing"></div>`;
    expect(readProps(document.querySelector("#a")!)).toEqual({ name: "</script>" });
    expect(readProps(document.querySelector("#b")!)).toEqual({});
  });

  it.each([
    ["an array", "[1]"],
    ["a number", "3"],
    ["broken JSON", "{a:1}"],
  ])("refuses %s", (_name, text) => {
    expect(() => readProps(el(text))).toThrow();
  });
});

describe("mountIslands", () => {
  const Hello = defineComponent({
    props: { name: { type: String, default: "" } },
    setup: (p) => () => h("p", { class: "hello" }, `Olá ${p.name}`),
  });

  it("mounts each island with its props once, and a broken one does not stop the rest", async () => {
    registerIslands({ Hello: () => Promise.resolve({ default: Hello }) });
    document.body.innerHTML = `
      <div id="a" data-vue="Hello" data-props='{"name":"Ana"}'>Carregando…</div>
      <div id="b" data-vue="Hello" data-props='[oops'>Carregando…</div>
      <div id="c" data-vue="Missing">Carregando…</div>
      <div id="d" data-vue="Hello">Carregando…</div>`;
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});

    await mountIslands();
    await mountIslands(); // a second pass leaves mounted islands alone

    expect(document.querySelectorAll("#a .hello")).toHaveLength(1);
    expect(document.querySelector("#a")!.textContent).toBe("Olá Ana");
    expect(document.querySelector("#d")!.textContent).toBe("Olá ");
    expect(document.querySelector("#b")!.textContent).toBe("Carregando…");
    expect(document.querySelector("#c")!.textContent).toBe("Carregando…");
    expect(error).toHaveBeenCalled();
    expect(warn).toHaveBeenCalled();
    error.mockRestore();
    warn.mockRestore();
  });

  it("hides the page's stand-ins for an island once it runs, and keeps them when it fails", async () => {
    const Broken = defineComponent({
      setup: () => {
        throw new Error("broken");
      },
    });
    registerIslands({ Hello: () => Promise.resolve({ default: Hello }), Broken: () => Promise.resolve({ default: Broken }) });
    document.body.innerHTML = `
      <div data-vue="Hello">Carregando…</div>
      <details id="hello-plain" data-island-fallback="Hello"><summary>Ative o JavaScript</summary></details>
      <div data-vue="Broken">Carregando…</div>
      <p id="broken-plain" data-island-fallback="Broken">Sem scripts</p>
      <p id="other" data-island-fallback="Missing">Sem scripts</p>`;
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});

    await mountIslands();

    expect(document.querySelector<HTMLElement>("#hello-plain")!.hidden).toBe(true);
    expect(document.querySelector<HTMLElement>("#broken-plain")!.hidden).toBe(false);
    expect(document.querySelector<HTMLElement>("#other")!.hidden).toBe(false);
    error.mockRestore();
    warn.mockRestore();
  });

  it("loads a component once for its preload and mount, and loads it again after a failed load", async () => {
    const loader = vi.fn(() => Promise.resolve({ default: Hello }));
    let fail = true;
    const flaky = vi.fn(() => (fail ? Promise.reject(new Error("offline")) : Promise.resolve({ default: Hello })));
    registerIslands({ Hello: loader, Flaky: flaky });
    document.body.innerHTML = `
      <div id="a" data-vue="Hello" data-props='{"name":"Ana"}'></div>
      <div id="b" data-vue="Hello" data-props='{"name":"Bia"}'></div>
      <div id="f" data-vue="Flaky">Carregando…</div>`;
    const error = vi.spyOn(console, "error").mockImplementation(() => {});

    preloadIslands();
    expect(loader).toHaveBeenCalledTimes(1);
    await mountIslands();
    expect(loader).toHaveBeenCalledTimes(1);
    expect(document.querySelector("#b")!.textContent).toBe("Olá Bia");
    expect(document.querySelector("#f")!.textContent).toBe("Carregando…");

    fail = false;
    await mountIslands();
    expect(flaky).toHaveBeenCalledTimes(2);
    expect(document.querySelector("#f")!.textContent).toBe("Olá ");
    error.mockRestore();
  });

  it("mounts an early island the parser is past, and moves it after the page once parsed unless it holds the focus", async () => {
    const Button = defineComponent({ setup: () => () => h("button", { class: "bar" }, "Ver pedido") });
    registerIslands({ Button: () => Promise.resolve({ default: Button }) });
    document.body.innerHTML = `
      <div id="menu"><div id="early" data-vue-early data-vue="Button"></div><ul><li>prato</li></ul></div>
      <div id="menu2"><div id="focused" data-vue-early data-vue="Button"></div><p>x</p></div>
      <div id="menu3"><p>y</p><div id="last" data-vue-early data-vue="Button"></div></div>`;
    parsing();
    mountEarlyIslands();
    await settle();
    expect(document.querySelector("#early .bar")).not.toBeNull();
    expect(document.querySelector("#focused .bar")).not.toBeNull();
    // The parser may still add into the page's last element.
    expect(document.querySelector("#last")!.childElementCount).toBe(0);
    document.querySelector<HTMLElement>("#focused .bar")!.focus();

    parsed();
    expect(document.querySelector("#menu")!.lastElementChild!.id).toBe("early");
    expect(document.querySelector("#menu2")!.firstElementChild!.id).toBe("focused");
    mountEarlyIslands();
    await settle();
    expect(document.querySelector("#last .bar")).not.toBeNull();
  });
});
