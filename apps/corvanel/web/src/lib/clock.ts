// The device clock check of the two-step pages. Authenticator codes depend on
// the time, so a phone whose clock is off by more than a step produces codes
// the server refuses; the page warns before the user types one.

/**
 * Milliseconds since the page arrived: since the first byte of the response
 * when the browser reports it (the server read its clock just before
 * sending), else since navigation began.
 */
export function sincePageLoad(perf: Performance = performance): number {
  const nav = perf.getEntriesByType?.("navigation")[0] as PerformanceNavigationTiming | undefined;
  const start = nav && nav.responseStart > 0 ? nav.responseStart : 0;
  return Math.max(0, perf.now() - start);
}

/** How far the device clock is ahead of the server's (negative: behind), in ms. */
export function clockSkewMs(serverTimeMs: number, deviceNowMs: number, sinceLoadMs: number): number {
  return deviceNowMs - (serverTimeMs + sinceLoadMs);
}

function count(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** A difference in words, in the largest unit that keeps it readable: "45 segundos", "3 minutos", "5 horas", "2 dias". */
export function skewText(ms: number): string {
  const s = Math.round(Math.abs(ms) / 1000);
  if (s < 120) return count(s, "segundo", "segundos");
  const min = Math.round(s / 60);
  if (min < 120) return count(min, "minuto", "minutos");
  const h = Math.round(s / 3600);
  if (h < 48) return count(h, "hora", "horas");
  return count(Math.round(s / 86400), "dia", "dias");
}

/**
 * An instant as day/month/year hours:minutes:seconds in the named zone, and
 * the zone actually used: UTC when this browser does not know the name.
 */
export function zoneTime(ms: number, zone: string): { text: string; zone: string } {
  let fmt: Intl.DateTimeFormat;
  try {
    fmt = formatter(zone);
  } catch {
    zone = "UTC";
    fmt = formatter(zone);
  }
  const part: Record<string, string> = {};
  for (const p of fmt.formatToParts(new Date(ms))) part[p.type] = p.value;
  return { text: `${part.day}/${part.month}/${part.year} ${part.hour}:${part.minute}:${part.second}`, zone };
}

function formatter(timeZone: string): Intl.DateTimeFormat {
  return new Intl.DateTimeFormat("pt-BR", {
    timeZone,
    day: "2-digit",
    month: "2-digit",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hourCycle: "h23",
  });
}
