// A speech synthesis stand-in for the tests of the screens that speak: every
// utterance spoken is handed to `spoken`, with the text and language it had
// when spoken. Undone by vi.unstubAllGlobals().

import { vi } from "vitest";

export function stubSpeech(spoken: (u: { text: string; lang: string }) => void): void {
  vi.stubGlobal(
    "SpeechSynthesisUtterance",
    class {
      lang = "";
      rate = 1;
      voice: unknown = null;
      constructor(readonly text: string) {}
    },
  );
  vi.stubGlobal("speechSynthesis", { getVoices: () => [], speak: (u: { text: string; lang: string }) => spoken(u) });
}
