import { describe, expect, it } from "vitest";
import { applyServerAddress, initShell } from "./shell";

describe("applyServerAddress", () => {
  it("moves the page's links, images and fields to the new address", () => {
    document.body.innerHTML = `
      <div data-network-bar data-public-url="http://10.0.0.5:8080" data-staff-url="https://10.0.0.5:8443">
        <span data-network-address>http://10.0.0.5:8080</span></div>
      <a id="a" href="http://10.0.0.5:8080/m/abc">mesa</a>
      <a id="b" href="http://10.0.0.5:80801/x">outro</a>
      <a id="c" href="https://10.0.0.5:8443">equipe</a>
      <a id="d" href="/admin/mesas">relativo</a>
      <img id="q" data-qr src="/admin/mesas/1/qr.png">
      <input id="i" readonly value="http://10.0.0.5:8080/cardapio/bar">`;
    const seen: unknown[] = [];
    document.addEventListener("corvanel:server-address", (e) => seen.push((e as CustomEvent).detail), { once: true });
    const bar = document.querySelector<HTMLElement>("[data-network-bar]")!;
    const state = {
      publicURL: "http://192.168.1.20:8080",
      staffURL: "https://192.168.1.20:8443",
      automatic: true,
      localOnly: false,
      lanReady: true,
      lanIP: "192.168.1.20",
    };
    applyServerAddress(bar, state);

    const attr = (id: string, name: string) => document.getElementById(id)!.getAttribute(name);
    expect(attr("a", "href")).toBe("http://192.168.1.20:8080/m/abc");
    expect(attr("b", "href")).toBe("http://10.0.0.5:80801/x");
    expect(attr("c", "href")).toBe("https://192.168.1.20:8443");
    expect(attr("d", "href")).toBe("/admin/mesas");
    expect(attr("q", "src")).toMatch(/^\/admin\/mesas\/1\/qr\.png\?v=\d+$/);
    expect((document.getElementById("i") as HTMLInputElement).value).toBe("http://192.168.1.20:8080/cardapio/bar");
    expect(bar.dataset.publicUrl).toBe("http://192.168.1.20:8080");
    expect(bar.dataset.staffUrl).toBe("https://192.168.1.20:8443");
    expect(bar.querySelector("[data-network-address]")!.textContent).toBe("http://192.168.1.20:8080");
    expect(seen).toEqual([state]);
  });
});

describe("the side menu on a phone", () => {
  it("says whether it is open and gives the focus back to its button when it closes", () => {
    const doc = document.implementation.createHTMLDocument("menu");
    doc.body.innerHTML = `
      <div class="app-shell" data-app-shell>
        <header><button type="button" data-sidebar-open aria-expanded="false">menu</button></header>
        <div data-sidebar-backdrop></div>
        <nav class="app-sidebar"><a id="first" href="/admin">Início</a></nav>
        <main><button type="button" id="page">página</button></main>
      </div>`;
    initShell(doc);
    const shell = doc.querySelector<HTMLElement>("[data-app-shell]")!;
    const button = doc.querySelector<HTMLElement>("[data-sidebar-open]")!;
    const link = doc.getElementById("first")!;
    const escape = () => doc.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    const state = () => [shell.classList.contains("is-open"), button.getAttribute("aria-expanded")];

    button.click();
    expect(state()).toEqual([true, "true"]);
    link.focus();
    escape();
    expect(state()).toEqual([false, "false"]);
    expect(doc.activeElement).toBe(button);

    // Closed by a tap on the backdrop with the focus inside: back to the button too.
    button.click();
    link.focus();
    doc.querySelector<HTMLElement>("[data-sidebar-backdrop]")!.click();
    expect(state()).toEqual([false, "false"]);
    expect(doc.activeElement).toBe(button);

    // Escape with the menu closed leaves the focus where it is.
    const other = doc.getElementById("page")!;
    other.focus();
    escape();
    expect(doc.activeElement).toBe(other);
  });
});
