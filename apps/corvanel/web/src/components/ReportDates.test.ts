import { afterEach, describe, expect, it } from "vitest";
import { createApp, nextTick, type App } from "vue";
import ReportDates from "./ReportDates.vue";

const periods = [
  { value: "hoje", label: "Hoje" },
  { value: "7d", label: "7 dias" },
  { value: "custom", label: "Personalizado" },
];

let app: App | null = null;
afterEach(() => {
  app?.unmount();
  app = null;
});

// Mounts the island inside a filter form, as the page does.
function mount(props: Record<string, unknown>): HTMLFormElement {
  const form = document.createElement("form");
  const el = document.createElement("div");
  form.append(el);
  document.body.replaceChildren(form);
  app = createApp(ReportDates, { periods, ...props });
  app.mount(el);
  return form;
}

const sent = (form: HTMLFormElement) => Array.from(new FormData(form).entries());

async function choose(form: HTMLFormElement, value: string): Promise<void> {
  const radio = form.querySelector<HTMLInputElement>(`input[name="periodo"][value="${value}"]`)!;
  radio.checked = true;
  radio.dispatchEvent(new Event("change"));
  await nextTick();
}

describe("ReportDates", () => {
  it("shows the dates only for a custom period, and sends none for the others", async () => {
    const form = mount({ kind: "7d", from: "2027-06-01", to: "2027-06-10" });
    expect(form.querySelector("input[type=date]")).toBeNull();
    expect(sent(form)).toEqual([["periodo", "7d"]]);

    await choose(form, "custom");
    const [de, ate] = Array.from(form.querySelectorAll<HTMLInputElement>("input[type=date]"));
    expect([de.name, de.required, ate.name, ate.required]).toEqual(["de", true, "ate", true]);
    // The dates the page came with are kept for a later custom period.
    expect(sent(form)).toEqual([
      ["periodo", "custom"],
      ["de", "2027-06-01"],
      ["ate", "2027-06-10"],
    ]);

    await choose(form, "hoje");
    expect(sent(form)).toEqual([["periodo", "hoje"]]);
  });

  it("bounds each date by the other, so the range cannot be reversed", async () => {
    const form = mount({ kind: "custom", from: "2027-06-01", to: "" });
    const [de, ate] = Array.from(form.querySelectorAll<HTMLInputElement>("input[type=date]"));
    expect(ate.min).toBe("2027-06-01");
    expect(de.hasAttribute("max")).toBe(false);
    ate.value = "2027-06-10";
    ate.dispatchEvent(new Event("input"));
    await nextTick();
    expect(de.max).toBe("2027-06-10");
  });

  it("labels every choice and marks the current one", () => {
    const form = mount({ kind: "hoje" });
    const labels = Array.from(form.querySelectorAll("label.report-period")).map((l) => l.textContent?.trim());
    expect(labels).toEqual(["Hoje", "7 dias", "Personalizado"]);
    expect(form.querySelector<HTMLInputElement>("input[value=hoje]")!.checked).toBe(true);
    expect(form.querySelector("legend")?.textContent).toBe("Período");
  });
});
