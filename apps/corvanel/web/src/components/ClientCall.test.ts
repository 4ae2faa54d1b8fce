import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick, type App } from "vue";

// The table stream is replaced by one whose handlers the test calls.
const handlers: Record<string, (data: unknown) => void> = {};
vi.mock("../lib/events", () => ({
  openStream: (_url: string, opts: { on: Record<string, (data: unknown) => void> }) => {
    Object.assign(handlers, opts.on);
    return { close() {} };
  },
}));

import ClientCall from "./ClientCall.vue";

const waiter = { id: 1, url: "", kind: "waiter", label: "Chamar garçom", subtitle: "", color: "", requiresPresence: false };
const bill = { ...waiter, id: 2, kind: "bill", label: "Pedir a conta" };
const call = (id: number, changeSeq: number, status: string) => ({
  id,
  changeSeq,
  status,
  type: "waiter",
  buttonId: 1,
  buttonLabel: "Chamar garçom",
  acknowledgedByName: "",
});

let app: App | null = null;
let posts: string[] = [];

async function settle() {
  for (let i = 0; i < 6; i++) {
    await Promise.resolve();
    await nextTick();
  }
}
function mount(): HTMLElement {
  const el = document.createElement("div");
  document.body.replaceChildren(el);
  app = createApp(ClientCall, { token: "t", endpoint: "/api/public/m/t/calls", buttons: [waiter, bill], returnSeconds: 15 });
  app.mount(el);
  handlers.snapshot({ calls: [], watermark: 1 });
  return el;
}
const button = (el: HTMLElement, label: string) =>
  Array.from(el.querySelectorAll("button")).find((b) => b.textContent?.includes(label)) as HTMLButtonElement | undefined;

describe("ClientCall", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    posts = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string) => {
        posts.push(url);
        const body = url.endsWith("/cancel") ? call(9, 3, "done") : call(9, 2, "pending");
        return new Response(JSON.stringify(body), { status: 201, headers: { "Content-Type": "application/json" } });
      }),
    );
  });
  afterEach(() => {
    app?.unmount();
    app = null;
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("thanks for the call for returnSeconds without a farewell, keeping the buttons and the cancel button in reach", async () => {
    const el = mount();
    button(el, "Chamar garçom")!.click();
    await settle();

    const thanks = el.querySelector(".client-call-thanks");
    expect(thanks?.textContent?.trim()).toBe("Obrigado por chamar! A equipe já foi avisada.");
    expect(el.textContent).not.toMatch(/Volte sempre/);
    expect(button(el, "Cancelar chamado")).toBeDefined();
    // The bill can be asked for right after calling the waiter.
    expect(button(el, "Pedir a conta")?.disabled).toBe(false);
    button(el, "Pedir a conta")!.click();
    await settle();
    expect(posts).toEqual(["/api/public/m/t/calls", "/api/public/m/t/calls"]);

    await vi.advanceTimersByTimeAsync(14_000);
    expect(el.querySelector(".client-call-thanks")).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(el.querySelector(".client-call-thanks")).toBeNull();
    expect(button(el, "Pedir a conta")).toBeDefined();
  });

  it("keeps the focus on the pressed button while the call goes out, then announces it", async () => {
    let answer: (r: Response) => void = () => undefined;
    vi.stubGlobal(
      "fetch",
      vi.fn((url: string) => {
        posts.push(url);
        return new Promise<Response>((resolve) => (answer = resolve));
      }),
    );
    const el = mount();
    const pressed = button(el, "Chamar garçom")!;
    pressed.focus();
    pressed.click();
    await settle();
    // Sending: the button says so and refuses a second press, but keeps the focus.
    expect(pressed.textContent).toContain("Enviando…");
    expect(pressed.disabled).toBe(false);
    expect(pressed.getAttribute("aria-disabled")).toBe("true");
    expect(document.activeElement).toBe(pressed);
    button(el, "Pedir a conta")!.click();
    await settle();
    expect(posts).toEqual(["/api/public/m/t/calls"]);

    answer(new Response(JSON.stringify(call(9, 2, "pending")), { status: 201, headers: { "Content-Type": "application/json" } }));
    await settle();
    expect(el.querySelector("[data-call-announce]")?.textContent).toBe("Obrigado por chamar! A equipe já foi avisada.");
    expect(document.activeElement).toBe(pressed);
    expect(pressed.hasAttribute("aria-disabled")).toBe(false);
  });

  it("cancels one's own call from the thank-you screen", async () => {
    const el = mount();
    button(el, "Chamar garçom")!.click();
    await settle();
    button(el, "Cancelar chamado")!.click();
    await settle();
    expect(posts).toEqual(["/api/public/m/t/calls", "/api/public/m/t/calls/9/cancel"]);
    expect(el.querySelector(".client-call-list")).toBeNull();
  });

  it("opens the survey from its button instead of calling, even while calls are blocked", async () => {
    const survey = { ...waiter, id: 3, kind: "survey", label: "Avalie e ganhe" };
    const el = document.createElement("div");
    document.body.replaceChildren(el);
    const surveyUrl = "https://staff.example/p/t/avaliar";
    app = createApp(ClientCall, {
      token: "t",
      endpoint: "/api/public/m/t/calls",
      buttons: [waiter, survey],
      surveyUrl,
      blockCallsWhenClosed: true,
      isOpen: false,
    });
    app.mount(el);
    handlers.snapshot({ calls: [], watermark: 1 });
    await settle();
    const location = { href: "" };
    vi.stubGlobal("location", location);
    const open = button(el, "Avalie e ganhe")!;
    expect(open.disabled).toBe(false);
    open.click();
    await settle();
    expect(location.href).toBe(surveyUrl);
    expect(posts).toEqual([]);
  });
});
