// Keeps the screen of a board awake while its page is visible: the browser
// releases a screen wake lock whenever the page is hidden, so it is asked for
// again each time the page becomes visible. Devices without the Screen Wake
// Lock API (or that refuse it) simply sleep as they would anyway.

interface WakeLockSentinelLike {
  release(): Promise<void>;
}
interface WakeLockLike {
  request(type: "screen"): Promise<WakeLockSentinelLike>;
}

export function keepAwake(doc: Document = document): () => void {
  const api = (doc.defaultView?.navigator as unknown as { wakeLock?: WakeLockLike } | undefined)?.wakeLock;
  if (!api) return () => {};
  let sentinel: WakeLockSentinelLike | null = null;
  let stopped = false;
  const acquire = () => {
    if (stopped || doc.visibilityState !== "visible") return;
    api.request("screen").then(
      (s) => {
        if (stopped) void s.release().catch(() => {});
        else sentinel = s;
      },
      () => {},
    );
  };
  const onVisible = () => acquire();
  doc.addEventListener("visibilitychange", onVisible);
  acquire();
  return () => {
    stopped = true;
    doc.removeEventListener("visibilitychange", onVisible);
    void sentinel?.release().catch(() => {});
    sentinel = null;
  };
}
