import { beforeEach, describe, expect, it } from "vitest";
import { initPinKeypad } from "./pin";

const keys = [1, 2, 3, 4, 5, 6, 7, 8, 9, 0].map((d) => `<button type="button" data-pin-key="${d}">${d}</button>`).join("");

describe("PIN keypad", () => {
  let input: HTMLInputElement;
  const tap = (sel: string) => document.querySelector<HTMLElement>(sel)!.click();

  beforeEach(() => {
    document.body.innerHTML = `
      <form method="post" action="/login/pin">
        <input type="password" name="pin" maxlength="6" data-pin-input>
        <div class="pin-keypad">${keys}
          <button type="button" data-pin-clear>Limpar</button>
          <button type="button" data-pin-back><span>⌫</span></button>
        </div>
      </form>`;
    input = document.querySelector<HTMLInputElement>("[data-pin-input]")!;
    initPinKeypad();
  });

  it("appends digits up to maxlength, deletes the last one and clears, without submitting", () => {
    const inputs: string[] = [];
    let submitted = 0;
    input.addEventListener("input", () => inputs.push(input.value));
    document.forms[0].addEventListener("submit", (e) => {
      submitted++;
      e.preventDefault();
    });
    for (const d of "1234567") tap(`[data-pin-key="${d}"]`);
    expect(input.value).toBe("123456"); // the seventh digit is over maxlength
    tap("[data-pin-back] span"); // a tap on the key's content counts as the key
    expect(input.value).toBe("12345");
    tap("[data-pin-clear]");
    expect(input.value).toBe("");
    tap("[data-pin-back]"); // nothing left to delete: no change, no event
    expect(inputs).toEqual(["1", "12", "123", "1234", "12345", "123456", "12345", ""]);
    expect(submitted).toBe(0);
  });

  it("works on what was typed: the field is the only state", () => {
    input.value = "98";
    tap('[data-pin-key="7"]');
    expect(input.value).toBe("987");
    input.value = "55";
    tap("[data-pin-back]");
    expect(input.value).toBe("5");
  });

  it("ignores keys that are not a single digit and keys outside the field's form", () => {
    document.body.insertAdjacentHTML(
      "beforeend",
      `<button type="button" id="bad" data-pin-key="12">12</button>
       <form><button type="button" id="other" data-pin-key="4">4</button></form>`,
    );
    tap('[data-pin-key="1"]');
    tap("#bad");
    tap("#other");
    expect(input.value).toBe("1");
  });

  it("leaves a disabled field alone", () => {
    input.value = "12";
    input.disabled = true;
    tap('[data-pin-key="3"]');
    tap("[data-pin-clear]");
    expect(input.value).toBe("12");
  });
});
