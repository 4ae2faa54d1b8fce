// One event stream per address for every island of a page: the guest's
// table page shows the calls and the bill, and both follow the table's
// stream (/api/public/m/{token}/events). The server counts streams per
// guest, so the page opens one connection and hands each event to every
// island that subscribed. An island that subscribes after the stream opened
// first receives the last snapshot and the events that followed it, so it
// starts from the same state as the others.

import { openStream, type Stream, type StreamState } from "./events";

export interface StreamSubscriber {
  on: Record<string, (data: unknown) => void>;
  onState?: (state: StreamState, status?: number) => void;
}

export type Opener = typeof openStream;

interface Shared {
  stream: Stream;
  subscribers: Set<StreamSubscriber>;
  // The last snapshot and the events since it, replayed to late subscribers.
  replay: [string, unknown][];
  state?: [StreamState, number | undefined];
  follow: (names: string[]) => void;
}

/** The most events kept after a snapshot for late subscribers. */
export const replayLimit = 200;

const streams = new Map<string, Shared>();

/**
 * Subscribes to the stream at `url`, opening it on the first subscription
 * and closing it when the last one ends. Returns the unsubscribe function.
 */
export function subscribeStream(url: string, sub: StreamSubscriber, open: Opener = openStream): () => void {
  let shared = streams.get(url);
  if (!shared) {
    const s: Shared = { stream: { close() {} }, subscribers: new Set(), replay: [], follow: () => {} };
    const deliver = (name: string, data: unknown) => {
      if (name === "snapshot") s.replay = [];
      if (s.replay.length < replayLimit) s.replay.push([name, data]);
      for (const one of [...s.subscribers]) one.on[name]?.(data);
    };
    // Every event name is delivered (and kept for the replay), whoever asks
    // for it later; the names known so far are also the table's own keys.
    const named: Record<string, (data: unknown) => void> = {};
    s.follow = (names) => {
      for (const name of names) if (!(name in named)) named[name] = (data) => deliver(name, data);
    };
    s.follow(["snapshot", "gone", ...Object.keys(sub.on)]);
    const on = new Proxy(named, {
      get: (target, name) =>
        typeof name === "string" ? (target[name] ?? ((data: unknown) => deliver(name, data))) : undefined,
    });
    streams.set(url, s);
    shared = s;
    s.stream = open(url, {
      on,
      onState: (state, status) => {
        s.state = [state, status];
        for (const one of [...s.subscribers]) one.onState?.(state, status);
      },
    });
  }
  const s = shared;
  s.follow(Object.keys(sub.on));
  for (const [name, data] of s.replay) sub.on[name]?.(data);
  if (s.state) sub.onState?.(s.state[0], s.state[1]);
  s.subscribers.add(sub);
  return () => {
    if (!s.subscribers.delete(sub) || s.subscribers.size > 0) return;
    streams.delete(url);
    s.stream.close();
  };
}

/** The guest table stream's address. */
export function tableStreamUrl(token: string): string {
  return `/api/public/m/${token}/events`;
}
