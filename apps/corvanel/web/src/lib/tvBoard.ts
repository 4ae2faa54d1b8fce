// What the TV boards that read their whole payload again on a change share
// (the waitlist's and the pickup numbers', on the TvShell frame): the payload
// shown, the connection state with its "gone" and "unauthorized" endings, the
// skew of the device clock against the server's time each payload carries,
// the highlight of what is new on the board, the spoken calls in Brazilian
// Portuguese, and the board's life: the page's own payload first (its server
// time read just before the page was sent), then the feed (BoardFeed) and a
// one-second tick from mount, all of it stopped on unmount.
//
// useTvBoard is called from a board's setup once the state its `read` and
// `news` use is declared: a payload the page carries is applied right away.

import { computed, onMounted, onUnmounted, ref, type Ref } from "vue";
import { BoardFeed } from "./boardFeed";
import { clockSkewMs, sincePageLoad } from "./clock";
import type { LiveState } from "./liveList";
import type { Sound } from "./sound";

/** The wait between the chime and the voice. */
export const speechDelayMs = 700;

/** What a board's `news` may do with what is new on it. */
export interface TvBoardNews<K> {
  /** Highlights the entries of `keys` for `ms` from now. */
  highlight(keys: K[], ms: number): void;
  /** Speaks `texts` in turn once the chime has played. */
  sayLater(texts: string[]): void;
}

export interface TvBoardOptions<P, K> {
  eventsUrl: string;
  snapshotUrl: string;
  /** The stream's event that means "read the payload again". */
  event: string;
  /** The payload the page carries, if any; without one the board reads it at mount. */
  initial: P | null;
  /** The board's form of a payload read (its lists checked); null: not shown. */
  read: (raw: P) => P | null;
  /** After a payload is shown: what is new on the board since the previous one. */
  news: (payload: P, board: TvBoardNews<K>) => void;
  /** The board's sound, attached while the board is mounted. */
  sound: Sound;
}

export function useTvBoard<P extends { serverTime?: string }, K>(opts: TvBoardOptions<P, K>) {
  const payload = ref(null) as Ref<P | null>;
  const conn = ref<LiveState>("connecting");
  const skew = ref(0);
  const now = ref(Date.now());
  const fresh = ref(new Map<K, number>()) as Ref<Map<K, number>>;
  let since = 0;
  let ticker: ReturnType<typeof setInterval> | undefined;
  const speechTimers = new Set<ReturnType<typeof setTimeout>>();

  const feed = new BoardFeed<P>({
    eventsUrl: opts.eventsUrl,
    snapshotUrl: opts.snapshotUrl,
    event: opts.event,
    apply: (p) => apply(p),
    onState: (s) => (conn.value = s),
  });

  const gone = computed(() => conn.value === "gone");
  const unauthorized = computed(() => conn.value === "unauthorized");
  /** The TvShell properties the board's state gives: its logo or initial, the clock on the server's time, the connection. */
  const frame = computed(() => ({
    initial: true,
    clock: true,
    skewMs: skew.value,
    state: conn.value,
    gone: gone.value,
    unauthorized: unauthorized.value,
  }));

  /** Shows a payload, on the clock of the server that sent it, then tells the board what is new. */
  function apply(raw: P): void {
    const p = opts.read(raw);
    if (!p) return;
    payload.value = p;
    const server = Date.parse(p.serverTime ?? "");
    if (Number.isFinite(server)) skew.value = clockSkewMs(server, Date.now(), since);
    now.value = Date.now();
    opts.news(p, { highlight, sayLater });
  }

  function highlight(keys: K[], ms: number): void {
    const until = Date.now() + ms;
    const marks = new Map(fresh.value);
    for (const k of keys) marks.set(k, until);
    fresh.value = marks;
  }

  function isFresh(key: K): boolean {
    return (fresh.value.get(key) ?? 0) > now.value;
  }

  function sayLater(texts: string[]): void {
    const timer = setTimeout(() => {
      speechTimers.delete(timer);
      for (const text of texts) speak(text);
    }, speechDelayMs);
    speechTimers.add(timer);
  }

  function tick(): void {
    now.value = Date.now();
    if (fresh.value.size && [...fresh.value.values()].every((until) => until <= now.value)) fresh.value = new Map();
  }

  // The page's own payload: the server read its clock just before sending it.
  if (opts.initial) {
    since = sincePageLoad();
    feed.offer(opts.initial);
    since = 0;
  }

  onMounted(() => {
    opts.sound.attach();
    feed.start();
    if (!opts.initial) void feed.read();
    ticker = setInterval(tick, 1000);
  });
  onUnmounted(() => {
    feed.close();
    clearInterval(ticker);
    for (const t of speechTimers) clearTimeout(t);
    speechTimers.clear();
    opts.sound.detach();
  });

  return { payload, frame, gone, unauthorized, apply, isFresh };
}

function speak(text: string): void {
  const synth = typeof window !== "undefined" ? window.speechSynthesis : undefined;
  if (!synth || typeof SpeechSynthesisUtterance === "undefined") return;
  try {
    const u = new SpeechSynthesisUtterance(text);
    u.lang = "pt-BR";
    u.rate = 0.95;
    const voices = synth.getVoices?.() ?? [];
    const lang = (v: SpeechSynthesisVoice) => (v.lang ?? "").toLowerCase().replace("_", "-");
    const voice = voices.find((v) => lang(v) === "pt-br") ?? voices.find((v) => lang(v).startsWith("pt"));
    if (voice) u.voice = voice;
    synth.speak(u);
  } catch {
    // A browser that refuses to speak still shows and chimes.
  }
}
