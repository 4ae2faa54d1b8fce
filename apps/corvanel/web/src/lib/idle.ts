// Work a page can leave until it is idle: what the server's markup already
// shows correctly, done once the page answers rather than before.

/** The handle of work left for idle time. */
export interface IdleWork {
  /** Runs the work now when it has not run yet (it never runs twice). */
  run(): void;
}

/**
 * Runs fn once the page is idle (at the latest after `timeout` ms, or on the
 * next turn where the browser offers no idle callback); run() runs it now
 * instead.
 */
export function whenIdle(fn: () => void, timeout = 1000): IdleWork {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    fn();
  };
  if (typeof requestIdleCallback === "function") requestIdleCallback(run, { timeout });
  else setTimeout(run, 0);
  return { run };
}
