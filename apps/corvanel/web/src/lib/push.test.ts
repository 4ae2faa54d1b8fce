import { describe, expect, it } from "vitest";
import { base64UrlBytes, pushSupport } from "./push";

describe("pushSupport", () => {
  const win = (href: string) => ({ location: new URL(href), navigator: { serviceWorker: {} }, PushManager: {}, Notification: {} }) as unknown as Window;

  it.each([
    ["https://painel.local/painel", "ok"],
    ["http://localhost:8080/painel", "ok"],
    ["http://caixa.localhost/painel", "ok"],
    ["http://127.0.0.1/painel", "ok"],
    ["http://[::1]:8080/painel", "ok"],
    ["http://192.168.0.10:8080/painel", "insecure"],
    ["http://localhost.example.com/painel", "insecure"],
  ])("%s → %s", (href, want) => {
    expect(pushSupport(win(href))).toBe(want);
  });

  it("is unsupported without service workers", () => {
    const w = { location: new URL("https://x/"), navigator: {}, Notification: {} } as unknown as Window;
    expect(pushSupport(w)).toBe("unsupported");
  });
});

describe("base64UrlBytes", () => {
  it.each([
    ["", []],
    ["AQ", [1]],
    ["_-8", [255, 239]],
    ["AAEC", [0, 1, 2]],
  ])("%s", (text, want) => {
    expect(Array.from(base64UrlBytes(text))).toEqual(want);
  });
});
