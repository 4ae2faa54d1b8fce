import { describe, expect, it } from "vitest";
import { clockSkewMs, sincePageLoad, skewText, zoneTime } from "./clock";

function perf(now: number, responseStart?: number): Performance {
  const entries = responseStart === undefined ? [] : [{ responseStart }];
  return { now: () => now, getEntriesByType: () => entries } as unknown as Performance;
}

describe("sincePageLoad", () => {
  it.each([
    ["from the response's first byte", perf(5000, 1200), 3800],
    ["from navigation when no timing is known", perf(5000), 5000],
    ["from navigation when the response start is 0", perf(5000, 0), 5000],
  ])("counts %s", (_name, p, want) => {
    expect(sincePageLoad(p)).toBe(want);
  });
});

describe("clockSkewMs", () => {
  it("takes the time since the page arrived off the device clock", () => {
    const server = Date.UTC(2025, 2, 7, 17, 5, 9);
    expect(clockSkewMs(server, server + 10_000, 10_000)).toBe(0); // in step, page open for 10 s
    expect(clockSkewMs(server, server + 40_000, 10_000)).toBe(30_000); // 30 s ahead
    expect(clockSkewMs(server, server - 60_000, 10_000)).toBe(-70_000); // 70 s behind
  });
});

describe("skewText", () => {
  it.each([
    [1_000, "1 segundo"],
    [-45_400, "45 segundos"],
    [119_000, "119 segundos"],
    [180_000, "3 minutos"],
    [-(2 * 3600 + 10 * 60) * 1000, "2 horas"],
    [(47 * 3600 + 1200) * 1000, "47 horas"],
    [3 * 86_400_000, "3 dias"],
  ])("%d ms → %s", (ms, want) => {
    expect(skewText(ms)).toBe(want);
  });
});

describe("zoneTime", () => {
  const at = Date.UTC(2025, 2, 7, 17, 5, 9);
  it.each([
    ["America/Sao_Paulo", { text: "07/03/2025 14:05:09", zone: "America/Sao_Paulo" }],
    ["UTC", { text: "07/03/2025 17:05:09", zone: "UTC" }],
    ["Not/AZone", { text: "07/03/2025 17:05:09", zone: "UTC" }],
  ])("%s", (zone, want) => {
    expect(zoneTime(at, zone)).toEqual(want);
  });

  it("writes midnight as 00, not 24", () => {
    expect(zoneTime(Date.UTC(2025, 0, 1, 0, 0, 5), "UTC").text).toBe("01/01/2025 00:00:05");
  });
});
