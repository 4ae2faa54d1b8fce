import { afterEach, describe, expect, it } from "vitest";
import { createApp, nextTick, type App } from "vue";
import ConfirmDelete from "./ConfirmDelete.vue";
import { initModals } from "../lib/forms";

let app: App | null = null;
initModals(document);

describe("ConfirmDelete", () => {
  afterEach(() => {
    app?.unmount();
    app = null;
  });

  it("opens a dialog naming what goes, whose form posts the deletion", async () => {
    const el = document.createElement("div");
    document.body.replaceChildren(el);
    app = createApp(ConfirmDelete, {
      action: "/admin/clientes/7/excluir",
      csrf: "tok",
      title: "Excluir contato",
      text: "Excluir o contato (11) 9xxxx-4321?",
      fields: { confirm: "yes" },
    });
    app.mount(el);
    await nextTick();
    const dialog = el.querySelector(".ui.modal") as HTMLElement;
    expect(dialog.classList.contains("active")).toBe(false);
    (el.querySelector("button") as HTMLElement).click();
    expect(dialog.classList.contains("active")).toBe(true);
    expect(dialog.querySelector("h2")?.textContent).toBe("Excluir contato");
    expect(dialog.textContent).toContain("Excluir o contato (11) 9xxxx-4321?");
    const form = dialog.querySelector("form") as HTMLFormElement;
    expect(form.getAttribute("action")).toBe("/admin/clientes/7/excluir");
    expect(form.method.toLowerCase()).toBe("post");
    const fields = Object.fromEntries(
      Array.from(form.querySelectorAll<HTMLInputElement>("input[type=hidden]")).map((i) => [i.name, i.value]),
    );
    expect(fields).toEqual({ csrf_token: "tok", confirm: "yes" });

    (dialog.querySelector("[data-modal-close]") as HTMLElement).click();
    expect(dialog.classList.contains("active")).toBe(false);
  });
});
