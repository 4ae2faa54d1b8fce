import { afterEach, describe, expect, it, vi } from "vitest";
import { createApp, defineComponent, h } from "vue";

vi.mock("./events", () => ({ openStream: () => ({ close() {} }) }));

import { stubSpeech } from "./fakeSpeech";
import { Sound } from "./sound";
import { useTvBoard } from "./tvBoard";

interface Payload {
  serverTime: string;
  called: number[];
}

describe("useTvBoard", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it.each([
    ["speaks a new call after the chime while the board is shown", false, ["Senha 2."]],
    ["says nothing once the board is gone", true, []],
  ])("%s", (_name, unmount, want) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const spoken: string[] = [];
    stubSpeech((u) => spoken.push(u.text));
    let apply: (p: Payload) => void = () => {};
    const Board = defineComponent({
      setup() {
        const board = useTvBoard<Payload, number>({
          eventsUrl: "/e",
          snapshotUrl: "/s",
          event: "waitlist",
          initial: { serverTime: "2026-03-05T20:00:00Z", called: [1] },
          read: (p) => p,
          news: (p, b) => {
            const added = p.called.filter((n) => n > 1);
            if (added.length) b.sayLater(added.map((n) => `Senha ${n}.`));
          },
          sound: new Sound(),
        });
        apply = board.apply;
        return () => h("p");
      },
    });
    const app = createApp(Board);
    app.mount(document.createElement("div"));
    apply({ serverTime: "2026-03-05T20:00:05Z", called: [1, 2] });
    if (unmount) app.unmount();
    vi.advanceTimersByTime(700);
    expect(spoken).toEqual(want);
    if (!unmount) app.unmount();
  });
});
