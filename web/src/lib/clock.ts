// One clock for the page's waits: tests swap in fake timers and every pause, poll and deadline
// moves with them.
import type { Timers } from "../tracker/store";

export interface Clock extends Timers { now(): number }

// Read lazily, so fake timers installed after import still take over.
export const realClock: Clock = {
  now: () => Date.now(),
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** Waits `ms`; a stop ends the wait at once. Resolves true when the time ran out, false when stopped. */
export function sleep(clock: Clock, ms: number, signal?: AbortSignal): Promise<boolean> {
  return new Promise((resolve) => {
    if (signal?.aborted) { resolve(false); return; }
    const stop = () => { clock.clear(handle); resolve(false); };
    const handle = clock.set(() => { signal?.removeEventListener("abort", stop); resolve(true); }, Math.max(0, ms));
    signal?.addEventListener("abort", stop, { once: true });
  });
}
