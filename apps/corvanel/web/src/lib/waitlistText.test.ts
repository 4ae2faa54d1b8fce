import { describe, expect, it } from "vitest";
import { countdown, estimateText, paceText, phoneText, restorable, statusLabel, tableName } from "./waitlistText";

describe("waitlist words", () => {
  it.each([
    [{ minMinutes: 10, maxMinutes: 20 }, "10 a 20 min"],
    [{ minMinutes: 0, maxMinutes: 15 }, "até 15 min"],
    [{ minMinutes: 15, maxMinutes: 15 }, "até 15 min"],
    [{ minMinutes: 0, maxMinutes: 0 }, "Sem estimativa no momento"],
    [null, "Sem estimativa no momento"],
  ])("estimate %j reads %j", (e, want) => expect(estimateText(e)).toBe(want));

  it.each([
    [{ minutesPerGroup: 4.5, source: "recent" }, "1 grupo a cada 4,5 min (pelas últimas acomodações)"],
    [{ minutesPerGroup: 6, source: "history" }, "1 grupo a cada 6 min (pelo histórico)"],
    [{ minutesPerGroup: 2.25, source: "default" }, "1 grupo a cada 2,3 min (pelo ritmo configurado)"],
    [{ minutesPerGroup: 0, source: "none" }, "Sem ritmo calculado ainda"],
  ])("pace %j reads %j", (p, want) => expect(paceText(p)).toBe(want));

  it.each([
    ["seated", "", "Acomodado", true],
    ["cancelled", "staff", "Cancelado", true],
    ["cancelled", "client", "Desistiu", true],
    ["no_show", "manual", "Não compareceu", true],
    ["no_show", "timeout", "Não compareceu (prazo esgotado)", true],
    ["expired", "day_end", "Expirado", false],
    ["waiting", "", "Aguardando", false],
  ])("status %s (%s) reads %j; restorable: %s", (status, reason, label, back) => {
    expect(statusLabel(status, reason)).toBe(label);
    expect(restorable(status)).toBe(back);
  });

  it.each([
    ["81987654321", "(81) 98765-4321"],
    ["(81) 98765-4321", "(81) 98765-4321"],
    ["8134567890", "(81) 3456-7890"],
    ["1234", "1234"],
  ])("phone %j reads %j", (p, want) => expect(phoneText(p)).toBe(want));

  it.each([
    ["12", "Mesa 12"],
    [" 3 ", "Mesa 3"],
    ["Mesa 4", "Mesa 4"],
    ["Varanda 1", "Varanda 1"],
  ])("table %j reads %j", (label, want) => expect(tableName(label)).toBe(want));

  it.each([
    [245_000, "4:05"],
    [244_001, "4:05"],
    [0, "0:00"],
    [-5_000, "0:00"],
  ])("countdown %d ms reads %s", (ms, want) => expect(countdown(ms)).toBe(want));
});
