// Follows a server-sent event stream of the server (/api/events and the
// features' streams). Every stream opens with a "snapshot" event and goes on
// with named events whose data is JSON. The connection is read with fetch so
// that the retry time the server announces ("retry: 3000"), a 429's
// Retry-After and a final "gone" event are all honoured; a stream that ends
// for any other reason is opened again after the retry time, and the new
// stream starts with a new snapshot.

export type StreamState = "connecting" | "open" | "reconnecting" | "closed";

export interface StreamOptions {
  /** Handlers by event name; the data is decoded JSON (the raw text when it is not JSON). */
  on: Record<string, (data: unknown) => void>;
  /** Told about every change of the connection; "closed" carries the final status (0 after close()). */
  onState?: (state: StreamState, status?: number) => void;
  /** Wait before reconnecting until the server says otherwise, in milliseconds. */
  retryMs?: number;
  /**
   * The wait before the next attempt, given the retry time and the number of
   * attempts that failed in a row since the stream was last open (1 for the
   * first). Without it every attempt waits the retry time.
   */
  nextDelay?: (retryMs: number, failures: number) => number;
}

export interface Stream {
  close(): void;
}

/**
 * An incremental parser of the event-stream format: feed it text as it
 * arrives; it calls `onEvent` for each complete event (blank line) that has
 * data and `onRetry` for each valid retry field. Comments are skipped.
 */
export class EventStreamParser {
  private buffer = "";
  private event = "";
  private data: string[] = [];
  private hasData = false;

  constructor(
    private readonly onEvent: (name: string, data: string) => void,
    private readonly onRetry: (ms: number) => void = () => {},
  ) {}

  push(chunk: string): void {
    this.buffer += chunk;
    for (;;) {
      const m = /\r\n|\r|\n/.exec(this.buffer);
      if (!m) return;
      // A lone "\r" at the end may be the first half of "\r\n".
      if (m[0] === "\r" && m.index === this.buffer.length - 1) return;
      const line = this.buffer.slice(0, m.index);
      this.buffer = this.buffer.slice(m.index + m[0].length);
      this.line(line);
    }
  }

  private line(line: string): void {
    if (line === "") {
      if (this.hasData) this.onEvent(this.event || "message", this.data.join("\n"));
      this.event = "";
      this.data = [];
      this.hasData = false;
      return;
    }
    if (line.startsWith(":")) return;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    switch (field) {
      case "event":
        this.event = value;
        break;
      case "data":
        this.data.push(value);
        this.hasData = true;
        break;
      case "retry":
        if (/^\d+$/.test(value)) this.onRetry(Number(value));
        break;
    }
  }
}

function decode(data: string): unknown {
  try {
    return JSON.parse(data);
  } catch {
    return data;
  }
}

/** Statuses after which asking again cannot help: the stream is given up. */
const finalStatuses = new Set([400, 401, 403, 404, 410]);

/** Opens the stream at `url` and keeps it open until close() or a final answer. */
export function openStream(url: string, opts: StreamOptions): Stream {
  let retry = opts.retryMs ?? 3000;
  let closed = false;
  let controller: AbortController | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let everOpen = false;
  let failures = 0;

  const state = (s: StreamState, status?: number) => opts.onState?.(s, status);

  const finish = (status: number) => {
    if (closed) return;
    closed = true;
    controller?.abort();
    clearTimeout(timer);
    state("closed", status);
  };

  const again = (wait: number) => {
    if (closed) return;
    state("reconnecting");
    failures++;
    const delay = opts.nextDelay ? Math.max(wait, opts.nextDelay(retry, failures)) : wait;
    timer = setTimeout(connect, delay);
  };

  async function connect(): Promise<void> {
    if (closed) return;
    if (!everOpen) state("connecting");
    controller = new AbortController();
    let gone = false;
    try {
      const res = await fetch(url, {
        headers: { Accept: "text/event-stream" },
        credentials: "same-origin",
        cache: "no-store",
        signal: controller.signal,
      });
      if (finalStatuses.has(res.status)) return finish(res.status);
      if (!res.ok || !res.body) {
        const after = Number(res.headers.get("Retry-After"));
        return again(res.status === 429 && after > 0 ? Math.max(retry, after * 1000) : retry);
      }
      everOpen = true;
      failures = 0;
      state("open");
      const parser = new EventStreamParser(
        (name, data) => {
          if (closed || gone) return; // nothing after "gone" counts
          opts.on[name]?.(decode(data));
          if (name === "gone") gone = true;
        },
        (ms) => (retry = ms),
      );
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      for (;;) {
        const { value, done } = await reader.read();
        if (done || closed) break;
        parser.push(value);
        if (gone) {
          await reader.cancel().catch(() => {});
          break;
        }
      }
    } catch {
      // Network failure or abort: handled below.
    }
    if (gone) return finish(200);
    again(retry);
  }

  void connect();
  return { close: () => finish(0) };
}
