import { beforeEach, describe, expect, it } from "vitest";
import { fillForm, initFormRecovery, initModals } from "./forms";

const fields = `
  <input type="hidden" name="csrf_token" value="tok">
  <div class="field"><input name="label" value=""></div>
  <input type="password" name="password" value="">
  <input type="checkbox" name="days" value="1"><input type="checkbox" name="days" value="2" checked>
  <input type="radio" name="kind" value="a" checked><input type="radio" name="kind" value="b">
  <select name="sector"><option value="">—</option><option value="7">Varanda</option></select>
  <select name="tags" multiple><option value="x">X</option><option value="y">Y</option><option value="z">Z</option></select>
  <input name="phone" value=""><input name="phone" value="">
  <textarea name="note"></textarea>`;

describe("fillForm", () => {
  it("puts each kind of value into its fields and leaves secrets and the token alone", () => {
    document.body.innerHTML = `<form>${fields}</form>`;
    const form = document.forms[0];
    fillForm(form, {
      csrf_token: "evil",
      password: "x",
      label: "Mesa 5",
      days: ["1"],
      kind: "b",
      sector: ["7"],
      tags: ["x", "z"],
      phone: ["111", "222"],
      note: "sem gelo",
    });
    const v = (name: string) => form.querySelector<HTMLInputElement>(`[name=${name}]`)!;
    expect(v("csrf_token").value).toBe("tok");
    expect(v("password").value).toBe("");
    expect(v("label").value).toBe("Mesa 5");
    expect(Array.from(form.querySelectorAll<HTMLInputElement>("[name=days]")).map((c) => c.checked)).toEqual([true, false]);
    expect(form.querySelector<HTMLInputElement>("[name=kind][value=b]")!.checked).toBe(true);
    expect(form.querySelector<HTMLSelectElement>("[name=sector]")!.value).toBe("7");
    expect(Array.from(form.querySelector<HTMLSelectElement>("[name=tags]")!.selectedOptions).map((o) => o.value)).toEqual(["x", "z"]);
    expect(Array.from(form.querySelectorAll<HTMLInputElement>("[name=phone]")).map((p) => p.value)).toEqual(["111", "222"]);
    expect(form.querySelector("textarea")!.value).toBe("sem gelo");
  });
});

describe("after a failed post", () => {
  beforeEach(() => {
    document.body.removeAttribute("data-form-recovery");
  });

  it("reopens the dialog, pointed where it posted, refilled and with the field marked", () => {
    document.body.innerHTML = `
      <div class="ui modal" id="modal-editar" data-form='{"label":["Mesa 9"]}' data-error-field="label"
           data-form-action="/admin/mesas/9" data-open>
        <h2 class="header">Editar mesa</h2>
        <form method="post" action="/admin/mesas/0">${fields}</form>
      </div>`;
    initModals();
    const modal = document.getElementById("modal-editar")!;
    const form = modal.querySelector("form")!;
    expect(modal.classList.contains("active")).toBe(true);
    expect(modal.getAttribute("role")).toBe("dialog");
    expect(form.getAttribute("action")).toBe("/admin/mesas/9");
    const label = form.querySelector<HTMLInputElement>("[name=label]")!;
    expect(label.value).toBe("Mesa 9");
    expect(label.getAttribute("aria-invalid")).toBe("true");
    expect(label.closest(".field")!.classList.contains("error")).toBe(true);
    expect(document.activeElement).toBe(label);
  });

  it("refills the form that posted to the recovery path, not another one", () => {
    document.body.innerHTML = `
      <form method="post" action="/logout"><input name="label" value=""></form>
      <form method="post" action="/admin/configuracoes">${fields}</form>`;
    document.body.setAttribute("data-form-recovery", '{"label":["Bar do Zé"]}');
    document.body.setAttribute("data-recovery-field", "label");
    document.body.setAttribute("data-recovery-action", "/admin/configuracoes");
    initFormRecovery();
    expect(document.forms[0].querySelector("input")!.value).toBe("");
    const label = document.forms[1].querySelector<HTMLInputElement>("[name=label]")!;
    expect(label.value).toBe("Bar do Zé");
    expect(label.getAttribute("aria-invalid")).toBe("true");
  });
});

describe("a confirmation dialog", () => {
  it("names the record it was opened for, as text, and posts to the button's action", () => {
    const doc = document.implementation.createHTMLDocument("mesas");
    doc.body.innerHTML = `
      <button type="button" id="del" data-modal-open="#modal-excluir" data-modal-action="/admin/mesas/4/excluir"
              data-modal-values='{"label":"<b>Mesa 4</b>"}'>Excluir</button>
      <div class="ui modal" id="modal-excluir">
        <h2 class="header">Excluir mesa</h2>
        <form method="post" action="/admin/mesas"><p>Excluir a mesa «<strong data-modal-text="label"></strong>»?</p></form>
      </div>`;
    initModals(doc);
    doc.getElementById("del")!.click();
    const modal = doc.getElementById("modal-excluir")!;
    const name = modal.querySelector("[data-modal-text]")!;
    expect(modal.classList.contains("active")).toBe(true);
    expect(name.textContent).toBe("<b>Mesa 4</b>");
    expect(name.children).toHaveLength(0);
    expect(modal.querySelector("form")!.getAttribute("action")).toBe("/admin/mesas/4/excluir");
  });

  it("keeps Tab inside while open, and Escape closes it with the focus back on its button", () => {
    document.body.innerHTML = `
      <button type="button" id="del" data-modal-open="#modal-x">Excluir</button>
      <a href="/admin" id="behind">Início</a>
      <div class="ui modal" id="modal-x">
        <h2 class="header">Excluir mesa</h2>
        <form method="post" action="/admin/mesas/4/excluir">
          <button type="button" id="cancel" data-modal-close>Cancelar</button>
          <button type="submit" id="confirm">Excluir</button>
        </form>
      </div>`;
    initModals(document);
    const opener = document.getElementById("del")!;
    opener.focus();
    opener.click();
    const modal = document.getElementById("modal-x")!;
    expect(document.activeElement?.id).toBe("cancel");
    document.getElementById("confirm")!.focus();
    const tab = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
    document.activeElement!.dispatchEvent(tab);
    expect(tab.defaultPrevented).toBe(true);
    expect(document.activeElement?.id).toBe("cancel");
    document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(modal.classList.contains("active")).toBe(false);
    expect(document.activeElement).toBe(opener);
  });
});
