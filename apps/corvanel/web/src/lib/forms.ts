// Forms of the server-rendered pages: refilling a form after a failed post,
// marking the field in error, and the dialogs of the registration pages.
//
// After a failed post the staff layout's body carries data-form-recovery (the
// posted values, without secrets), data-recovery-field and
// data-recovery-action (the path the form posted to). A dialog
// (.ui.modal) carries its own data-form, data-error-field and
// data-form-action, and data-open when it must reopen by itself.
//
// Buttons open dialogs with data-modal-open="#modal-x"; an edit button may add
// data-modal-action (where the form posts) and data-modal-values (a JSON
// object of field values, filled into the reset form and into the dialog's
// data-modal-text elements).

import { holdDialog } from "./dialog";

type Values = Record<string, string | string[] | null | undefined>;

/** Fields never refilled: the form's protection token, secrets and files. */
function skipped(el: Element): boolean {
  if (!(el instanceof HTMLInputElement)) return false;
  return el.type === "hidden" || el.type === "password" || el.type === "file";
}

/**
 * Puts values into a form's fields by name: text-like fields take the values
 * in order (one per field of that name), checkboxes and radios are checked
 * when their value is among them, selects select the matching options.
 * Names that are not in `values` are left alone.
 */
export function fillForm(form: HTMLFormElement, values: Values): void {
  for (const [name, raw] of Object.entries(values)) {
    if (raw === null || raw === undefined) continue;
    const list = Array.isArray(raw) ? raw.map(String) : [String(raw)];
    const fields = Array.from(form.elements).filter(
      (el): el is HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement =>
        "name" in el && (el as HTMLInputElement).name === name && !skipped(el),
    );
    let next = 0;
    for (const el of fields) {
      if (el instanceof HTMLInputElement && (el.type === "checkbox" || el.type === "radio")) {
        el.checked = list.includes(el.value);
      } else if (el instanceof HTMLSelectElement) {
        for (const opt of Array.from(el.options)) {
          opt.selected = el.multiple ? list.includes(opt.value) : opt.value === list[0];
        }
      } else if (next < list.length) {
        el.value = list[next++];
      }
    }
  }
}

/**
 * Puts values into a dialog's text: an element with data-modal-text="name"
 * shows the value of that name as plain text (the table a confirmation
 * names), or nothing when the values lack it.
 */
export function fillTexts(root: ParentNode, values: Values): void {
  root.querySelectorAll<HTMLElement>("[data-modal-text]").forEach((el) => {
    const raw = values[el.dataset.modalText ?? ""];
    el.textContent = raw === null || raw === undefined ? "" : Array.isArray(raw) ? raw.join(", ") : String(raw);
  });
}

/** Marks the named field as the one in error and moves the focus to it. */
export function markFieldError(form: HTMLFormElement, name: string): void {
  if (!name) return;
  const el = Array.from(form.elements).find((e) => (e as HTMLInputElement).name === name) as HTMLElement | undefined;
  if (!el) return;
  el.setAttribute("aria-invalid", "true");
  el.closest(".field")?.classList.add("error");
  el.focus();
}

/** The JSON object of an attribute, or null. */
function jsonAttr(el: Element, attr: string): Values | null {
  const text = el.getAttribute(attr);
  if (!text) return null;
  try {
    const v = JSON.parse(text) as unknown;
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Values) : null;
  } catch {
    return null;
  }
}

function samePath(action: string, path: string, doc: Document): boolean {
  try {
    return new URL(action || doc.location.href, doc.baseURI).pathname === path;
  } catch {
    return false;
  }
}

/** Refills the form that failed, from the attributes of the body. */
export function initFormRecovery(doc: Document = document): void {
  const body = doc.body;
  const field = body.getAttribute("data-recovery-field") ?? "";
  const path = body.getAttribute("data-recovery-action") ?? "";
  const values = jsonAttr(body, "data-form-recovery");
  if (!values || !path) return;
  const form = Array.from(doc.forms).find(
    (f) => f.method.toLowerCase() === "post" && samePath(f.getAttribute("action") ?? "", path, doc),
  );
  if (!form) return;
  fillForm(form, values);
  markFieldError(form, field);
}

let backdrop: HTMLElement | null = null;
// The open dialog's hold on the focus (holdDialog), released on closing.
const holds = new WeakMap<HTMLElement, () => void>();

export function openModal(modal: HTMLElement): void {
  const doc = modal.ownerDocument;
  doc.querySelectorAll<HTMLElement>(".ui.modal.active").forEach((m) => m !== modal && closeModal(m));
  if (!backdrop) {
    backdrop = doc.createElement("div");
    backdrop.className = "modal-backdrop";
    backdrop.addEventListener("click", () => doc.querySelectorAll<HTMLElement>(".ui.modal.active").forEach(closeModal));
  }
  doc.body.appendChild(backdrop);
  modal.setAttribute("role", "dialog");
  modal.setAttribute("aria-modal", "true");
  const header = modal.querySelector<HTMLElement>(".header");
  if (header) {
    header.id ||= `${modal.id}-title`;
    modal.setAttribute("aria-labelledby", header.id);
  }
  modal.classList.add("active");
  doc.body.classList.add("has-modal");
  const first = modal.querySelector<HTMLElement>(
    "[aria-invalid=true], input:not([type=hidden]):not([disabled]), select, textarea, button",
  );
  if (!holds.has(modal)) holds.set(modal, holdDialog(modal, { close: () => closeModal(modal), initial: first }));
  else first?.focus();
}

export function closeModal(modal: HTMLElement): void {
  if (!modal.classList.contains("active")) return;
  modal.classList.remove("active");
  const doc = modal.ownerDocument;
  if (!doc.querySelector(".ui.modal.active")) {
    backdrop?.remove();
    doc.body.classList.remove("has-modal");
  }
  holds.get(modal)?.();
  holds.delete(modal);
}

function modalTarget(ref: string, doc: Document): HTMLElement | null {
  const id = ref.startsWith("#") ? ref.slice(1) : ref;
  const el = id ? doc.getElementById(id) : null;
  return el?.classList.contains("modal") ? el : null;
}

/** Wires the dialogs: open buttons, close buttons, Escape, and the dialog a failed post reopens. */
export function initModals(doc: Document = document): void {
  doc.addEventListener("click", (ev) => {
    const target = ev.target as Element | null;
    const trigger = target?.closest?.<HTMLElement>("[data-modal-open]");
    if (trigger) {
      const modal = modalTarget(trigger.dataset.modalOpen ?? "", doc);
      if (!modal) return;
      ev.preventDefault();
      const form = modal.querySelector("form");
      const values = jsonAttr(trigger, "data-modal-values");
      if (form && values) {
        form.reset();
        form.querySelectorAll("[aria-invalid]").forEach((el) => el.removeAttribute("aria-invalid"));
        form.querySelectorAll(".field.error").forEach((el) => el.classList.remove("error"));
        modal.querySelectorAll(".ui.negative.message").forEach((el) => el.remove());
        fillForm(form, values);
      }
      if (values) fillTexts(modal, values);
      if (form && trigger.dataset.modalAction) form.setAttribute("action", trigger.dataset.modalAction);
      openModal(modal);
      return;
    }
    const close = target?.closest?.("[data-modal-close]");
    const modal = close?.closest<HTMLElement>(".ui.modal");
    if (modal) {
      ev.preventDefault();
      closeModal(modal);
    }
  });
  doc.addEventListener("keydown", (ev) => {
    if (ev.key !== "Escape") return;
    doc.querySelectorAll<HTMLElement>(".ui.modal.active").forEach(closeModal);
  });

  // The dialog of a failed post: refill it with the posted values, point its
  // form where it posted, mark the field, open it.
  const modal = doc.querySelector<HTMLElement>(".ui.modal[data-open]");
  if (!modal) return;
  const form = modal.querySelector("form");
  if (form) {
    const action = modal.getAttribute("data-form-action");
    if (action) form.setAttribute("action", action);
    const values = jsonAttr(modal, "data-form");
    if (values) fillForm(form, values);
  }
  openModal(modal);
  if (form) markFieldError(form, modal.getAttribute("data-error-field") ?? "");
}
