// The on-screen keypad of the waiters' PIN login. The page's markup carries
// the keys (data-pin-key with a digit, data-pin-clear, data-pin-back) next to
// the PIN field (data-pin-input). The field stays the only state: each key
// reads and rewrites its value, so typed digits and tapped digits mix freely,
// and the form still posts as a plain form. Nothing is submitted by a key.

const digit = /^[0-9]$/;

/** Applies one key to the field's value: a digit (while under maxlength), clear, or delete the last character. */
function pressPinKey(input: HTMLInputElement, key: Element): void {
  const before = input.value;
  let after = before;
  if (key.hasAttribute("data-pin-clear")) {
    after = "";
  } else if (key.hasAttribute("data-pin-back")) {
    after = before.slice(0, -1);
  } else {
    const d = key.getAttribute("data-pin-key") ?? "";
    if (!digit.test(d)) return;
    if (input.maxLength >= 0 && before.length >= input.maxLength) return;
    after = before + d;
  }
  if (after === before) return;
  input.value = after;
  // Listeners of the field (validation, other scripts) see the change as if typed.
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

/**
 * Wires every PIN field's keypad: the keys inside the field's form (or the
 * page, for a field outside any form) act on that field.
 */
export function initPinKeypad(doc: Document = document): void {
  doc.querySelectorAll<HTMLInputElement>("input[data-pin-input]").forEach((input) => {
    const scope: HTMLElement = input.form ?? doc.body;
    scope.addEventListener("click", (ev) => {
      const key = (ev.target as Element | null)?.closest?.("[data-pin-key], [data-pin-clear], [data-pin-back]");
      if (!key || !scope.contains(key)) return;
      ev.preventDefault();
      if (input.disabled || input.readOnly) return;
      pressPinKey(input, key);
    });
  });
}
