import { afterEach, describe, expect, it, vi } from "vitest";
import { api, ApiError, newIdempotencyKey, requestHeaders } from "./http";

function page(head: string): Document {
  const doc = document.implementation.createHTMLDocument("t");
  doc.head.innerHTML = head;
  return doc;
}

const staff = () => page('<meta name="csrf-token" content="tok123">');
const guestEn = () =>
  page('<script type="application/json" id="corvanel-i18n">{"lang":"en","offered":["pt-BR","en"]}</script>');

describe("requestHeaders", () => {
  it.each([
    // [case, document, method, expected CSRF, expected language]
    ["staff POST carries the token", staff, "POST", "tok123", null],
    ["staff DELETE carries the token", staff, "DELETE", "tok123", null],
    ["staff GET carries no token", staff, "GET", null, null],
    ["staff page without a session sends no empty token", () => page('<meta name="csrf-token" content="">'), "POST", null, null],
    ["guest page sends its language", guestEn, "POST", null, "en"],
    ["plain Portuguese guest page sends pt-BR", () => page(""), "GET", null, "pt-BR"],
    ["unreadable language element counts as Portuguese", () => page('<script type="application/json" id="corvanel-i18n">{oops</script>'), "GET", null, "pt-BR"],
  ])("%s", (_name, doc, method, csrf, lang) => {
    const h = requestHeaders(method, {}, doc());
    expect(h.get("X-CSRF-Token")).toBe(csrf);
    expect(h.get("X-Corvanel-Lang")).toBe(lang);
    expect(h.get("Accept")).toBe("application/json");
  });

  it("sends JSON content type only for plain values, and the idempotency key when given", () => {
    expect(requestHeaders("POST", { body: { a: 1 } }, staff()).get("Content-Type")).toBe("application/json");
    expect(requestHeaders("POST", { body: new FormData() }, staff()).get("Content-Type")).toBeNull();
    expect(requestHeaders("POST", {}, staff()).get("Idempotency-Key")).toBeNull();
    expect(requestHeaders("POST", { idempotencyKey: "k".repeat(20) }, staff()).get("Idempotency-Key")).toBe("k".repeat(20));
  });
});

describe("newIdempotencyKey", () => {
  it("has the shape the server accepts and differs each time", () => {
    const a = newIdempotencyKey();
    expect(a).toMatch(/^[A-Za-z0-9_-]{16,128}$/);
    expect(newIdempotencyKey()).not.toBe(a);
  });
});

describe("api", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    document.head.innerHTML = "";
  });

  it("posts JSON with the page's headers and decodes the answer", async () => {
    document.head.innerHTML = '<meta name="csrf-token" content="abc">';
    const fetchMock = vi.fn(async () => new Response('{"ok":true}', { headers: { "Content-Type": "application/json" } }));
    vi.stubGlobal("fetch", fetchMock);
    await expect(api("/api/x", { body: { n: 1 }, idempotencyKey: "key-key-key-key-1" })).resolves.toEqual({ ok: true });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/api/x");
    expect(init.method).toBe("POST");
    expect(init.body).toBe('{"n":1}');
    const h = init.headers as Headers;
    expect(h.get("X-CSRF-Token")).toBe("abc");
    expect(h.get("Idempotency-Key")).toBe("key-key-key-key-1");
  });

  it("turns an error answer into an ApiError with the server's message and code", async () => {
    vi.stubGlobal("fetch", async () =>
      new Response('{"code":"idempotency_mismatch","error":"Outro conteúdo."}', {
        status: 409,
        headers: { "Content-Type": "application/json" },
      }),
    );
    const err = await api("/api/x", { method: "POST" }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ status: 409, code: "idempotency_mismatch", message: "Outro conteúdo." });
  });

  it("gives the generic message for an answer without JSON, and status 0 without an answer", async () => {
    vi.stubGlobal("fetch", async () => new Response("upstream down", { status: 502 }));
    await expect(api("/api/x")).rejects.toMatchObject({ status: 502, message: "Não foi possível concluir a solicitação." });
    vi.stubGlobal("fetch", async () => {
      throw new TypeError("Failed to fetch");
    });
    const err = (await api("/api/x").catch((e: unknown) => e)) as ApiError;
    expect(err.status).toBe(0);
    expect(err.offline).toBe(true);
  });
});
