import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Cart, type CartMenu } from "./cart";
import { prepareSend } from "./orderSend";
import { followOrdering, orderingEveryMs, type WebOrdering } from "./webOrdering";

const url = "/api/public/cardapio/casa/pedidos-web";
const paused = { open: false, notice: "Pedidos pela web: Voltamos às 18h." };
const menu: CartMenu = {
  maxItems: 10,
  maxQuantity: 20,
  items: [{ id: 1, name: "Pastel", priceCents: 500, available: true, options: [] }],
};

let answer: WebOrdering = { open: true, notice: "" };
let reads = 0;
let visibility: DocumentVisibilityState = "visible";

describe("web ordering on an open menu", () => {
  beforeEach(() => {
    answer = { open: true, notice: "" };
    reads = 0;
    visibility = "visible";
    vi.stubGlobal(
      "fetch",
      vi.fn(async (input: string) => {
        if (String(input) === url) reads++;
        return new Response(JSON.stringify(answer), { status: 200, headers: { "Content-Type": "application/json" } });
      }),
    );
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("asks again when the guest comes back and every minute while the page is shown, never while hidden", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const seen: WebOrdering[] = [];
    const stop = followOrdering(url, (s) => seen.push(s));
    expect(reads).toBe(0); // the page was rendered open

    answer = paused;
    window.dispatchEvent(new Event("focus"));
    await vi.waitFor(() => expect(seen).toEqual([paused]));

    visibility = "hidden";
    vi.advanceTimersByTime(orderingEveryMs);
    expect(reads).toBe(1);
    visibility = "visible";
    answer = { open: true, notice: "" };
    vi.advanceTimersByTime(orderingEveryMs);
    await vi.waitFor(() => expect(seen).toEqual([paused, { open: true, notice: "" }]));

    stop();
    window.dispatchEvent(new Event("focus"));
    vi.advanceTimersByTime(orderingEveryMs);
    expect(reads).toBe(2);
  });

  it("holds the bag back at Continuar when ordering was paused after the page opened", async () => {
    const cart = new Cart("", null, "corvanel-cart:web:casa");
    cart.add({ itemId: 1, quantity: 1, optionIds: [], note: "" });
    const seen: WebOrdering[] = [];
    const stop = followOrdering(url, (s) => seen.push(s));
    answer = paused;
    const ready = await prepareSend(cart, menu, "", "/pedido/casa", () => undefined, url);
    expect(ready).toEqual({ post: false, message: paused.notice });
    // The page's notice follows the same answer.
    expect(seen).toEqual([paused]);
    expect(cart.lines()).toHaveLength(1);
    stop();
  });
});
