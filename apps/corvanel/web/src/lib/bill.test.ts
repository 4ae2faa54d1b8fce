import { afterEach, describe, expect, it, vi } from "vitest";
import tablesSource from "../../../../../internal/features/shared/tables.cpp?raw";
import {
  coalescedReader,
  IdempotentForm,
  parseMoney,
  partsLabel,
  paymentMethodLabels,
  printReport,
  ReadError,
  requestedMethodLabel,
  splitBalance,
} from "./bill";

describe("coalescedReader", () => {
  afterEach(() => vi.useRealTimers());

  function setup(answers: Array<() => Promise<number>>) {
    vi.useFakeTimers();
    let reads = 0;
    const resolvers: Array<(v: number) => void> = [];
    const got: unknown[] = [];
    const reader = coalescedReader<number>({
      read: () => {
        reads++;
        const next = answers.shift();
        if (next) return next();
        return new Promise<number>((r) => resolvers.push(r));
      },
      onAnswer: (v) => got.push(v),
      onError: (e) => got.push(e),
    });
    return { reader, reads: () => reads, resolvers, got };
  }

  it("runs one read at a time, one more after a burst, at least 2 s apart", async () => {
    const s = setup([]);
    s.reader.request();
    expect(s.reads()).toBe(1);
    for (let i = 0; i < 5; i++) s.reader.request(); // a burst of cues during the read
    expect(s.reads()).toBe(1);
    s.resolvers[0](1);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.reads()).toBe(1); // waits for the gap
    await vi.advanceTimersByTimeAsync(1999);
    expect(s.reads()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.reads()).toBe(2);
    s.resolvers[1](2);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(s.reads()).toBe(2); // nothing asked for meanwhile
    expect(s.got).toEqual([1, 2]);
  });

  it("stops reading for a 429's Retry-After", async () => {
    const s = setup([() => Promise.reject(new ReadError(429, 60_000))]);
    s.reader.request();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.reader.pausedUntil).toBeGreaterThan(Date.now());
    s.reader.request();
    await vi.advanceTimersByTimeAsync(59_999);
    expect(s.reads()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.reads()).toBe(2);
  });
});

describe("splitBalance", () => {
  it.each([
    [9000, 3, { parts: 3, low: 3000, high: 3000, even: true }],
    [10000, 3, { parts: 3, low: 3333, high: 3334, even: false }],
    [101, 2, { parts: 2, low: 50, high: 51, even: false }],
    [5, 7, { parts: 7, low: 0, high: 5, even: false }],
    [0, 2, null],
    [-100, 2, null],
    [100, 0, null],
  ])("%i cents in %i parts", (balance, parts, want) => {
    const got = splitBalance(balance, parts);
    expect(got).toEqual(want);
    if (got) expect(got.high + got.low * (got.parts - 1)).toBe(balance);
  });
});

describe("parseMoney", () => {
  it.each([
    ["50", 5000],
    ["50,00", 5000],
    ["R$ 12,5", 1250],
    ["1.234,56", 123456],
    ["0.05", 5],
    ["", null],
    ["1.234", null],
    ["12,345", null],
    ["-3", null],
  ])("%s", (text, want) => expect(parseMoney(text)).toBe(want));
});

describe("payment method labels", () => {
  it("are the server's table, in the same order", () => {
    const body = /paymentMethodLabels\(\) \{([\s\S]*?)return t;/.exec(tablesSource)?.[1] ?? "";
    const server = Object.fromEntries(Array.from(body.matchAll(/\{"(\w+)", "([^"]+)"\}/g), (m) => [m[1], m[2]]));
    expect(paymentMethodLabels).toEqual(server);
    expect(Object.keys(paymentMethodLabels)).toEqual(["cash", "pix", "debit", "credit", "voucher", "other"]);
  });

  it.each([
    ["pix", "Pix"],
    ["card", "Cartão"],
    ["cash", "Dinheiro"],
    ["voucher", "Vale-refeição"],
    ["cheque", "cheque"],
  ])("name the guest's preference %s as %s", (code, want) => expect(requestedMethodLabel(code)).toBe(want));

  it.each([
    [1, "1 parte"],
    [2, "2 partes"],
    [12, "12 partes"],
  ])("count %i parts as %s", (n, want) => expect(partsLabel(n)).toBe(want));
});

describe("IdempotentForm", () => {
  it("keeps the key while the same content is retried and renews it after a change or a success", () => {
    let n = 0;
    const form = new IdempotentForm(() => `k${++n}`);
    const body = { method: "cash", amountCents: 100 };
    expect(form.keyFor(body)).toBe("k1");
    expect(form.keyFor({ ...body })).toBe("k1");
    expect(form.keyFor({ ...body, amountCents: 200 })).toBe("k2");
    expect(form.pending).toBe(true);
    form.succeeded();
    expect(form.pending).toBe(false);
    expect(form.keyFor({ ...body, amountCents: 200 })).toBe("k3");
  });
});

describe("printReport", () => {
  it.each([
    [202, "Caixa", "", "Pré-conta enviada para a impressora Caixa."],
    [409, "", "Nenhuma impressora escolhida.", "Nenhuma impressora escolhida."],
    [403, "", "Acesso negado.", "Sua sessão mudou. Recarregue a página."],
    [401, "", "", "Sua sessão mudou. Recarregue a página."],
    [0, "", "", "Sem conexão. Confira a rede e tente de novo."],
    [500, "", "x", "Não foi possível enviar para a impressora. A impressão pelo navegador continua disponível."],
  ])("%i", (status, printer, error, want) => expect(printReport(status, printer, error)).toBe(want));
});
