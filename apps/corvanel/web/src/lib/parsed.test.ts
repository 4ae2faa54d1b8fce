import { afterEach, describe, expect, it } from "vitest";
import { parsed, parsing } from "./fakeParsing";
import { growingList, parsedPast, whenParsed, whileParsing } from "./parsed";

describe("the document while it is parsed", () => {
  afterEach(() => parsed());

  it("tells which elements the parser is past", () => {
    document.body.innerHTML = `<main><div id="done"></div><section><div id="open"></div></section></main>`;
    parsing();
    // Nothing follows #open yet: the parser may still add into it.
    expect(parsedPast(document.querySelector("#done"))).toBe(true);
    expect(parsedPast(document.querySelector("#open"))).toBe(false);
    expect(parsedPast(null)).toBe(false);
    document.querySelector("main")!.append(document.createElement("footer"));
    expect(parsedPast(document.querySelector("#open"))).toBe(true);
    parsed();
    document.body.innerHTML = `<div id="last"></div>`;
    expect(parsedPast(document.querySelector("#last"))).toBe(true);
  });

  it("reads a list as it grows, each element once, and runs the rest once parsed", () => {
    document.body.innerHTML = `<ul><li>a</li></ul>`;
    parsing();
    const ul = document.querySelector("ul")!;
    const seen: string[] = [];
    const list = growingList(ul, "li", (el) => (seen.push(el.textContent!), el.textContent));
    const ran: string[] = [];
    whenParsed(() => ran.push("parsed"));
    expect(list()).toEqual(["a"]);
    ul.insertAdjacentHTML("beforeend", "<li>b</li>");
    expect(list()).toEqual(["a", "b"]);
    expect(ran).toEqual([]);
    parsed();
    expect(ran).toEqual(["parsed"]);
    expect(list()).toEqual(["a", "b"]);
    // Once the document is parsed the list is final.
    ul.insertAdjacentHTML("beforeend", "<li>c</li>");
    expect(list()).toEqual(["a", "b"]);
    expect(seen).toEqual(["a", "b"]);
    whenParsed(() => ran.push("now"));
    expect(ran).toEqual(["parsed", "now"]);
  });

  // Mutation records are delivered after the task that made them.
  const delivered = () => new Promise((r) => setTimeout(r, 0));

  it("runs a step as the parser adds, until it is done or the page is parsed", async () => {
    document.body.innerHTML = `<main></main>`;
    parsing();
    const main = document.querySelector("main")!;
    let steps = 0;
    whileParsing(() => (steps++, parsedPast(main.querySelector("#island"))));
    expect(steps).toBe(1);
    main.insertAdjacentHTML("beforeend", `<div id="island"></div>`);
    await delivered();
    expect(steps).toBe(2);
    main.insertAdjacentHTML("beforeend", `<p>after</p>`);
    await delivered();
    expect(steps).toBe(3);
    // Done: later additions run no step.
    main.insertAdjacentHTML("beforeend", `<p>more</p>`);
    await delivered();
    expect(steps).toBe(3);

    let waiting = 0;
    whileParsing(() => (waiting++, false));
    parsed();
    main.insertAdjacentHTML("beforeend", `<p>after the parse</p>`);
    await delivered();
    expect(waiting).toBe(1);
    // On a parsed page it runs nothing.
    whileParsing(() => (waiting++, false));
    expect(waiting).toBe(1);
  });
});
