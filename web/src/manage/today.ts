// The local day the views call today, kept as the clock passes midnight: a window left open
// overnight would else go on showing yesterday's lists as today's.
import { useEffect, useState } from "react";
import { localDay } from "./dates";

export type DayTimers = { set(fn: () => void, ms: number): unknown; clear(handle: unknown): void };
const realTimers: DayTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** Milliseconds from `now` to the next local midnight: a day of 23 or 25 hours counts as it is. */
export function untilMidnight(now: Date): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1).getTime() - now.getTime();
}

/** Calls `on` with the local day each time it changes, until the returned stop is called. */
export function watchDay(on: (day: string) => void, clock: () => Date = () => new Date(), timers: DayTimers = realTimers): () => void {
  let shown = localDay(clock());
  let handle: unknown = null;
  const check = () => {
    const day = localDay(clock());
    if (day !== shown) { shown = day; on(day); }
  };
  // A little past midnight, and at least a second on: a timer that comes a moment early looks again.
  const arm = () => { handle = timers.set(() => { check(); arm(); }, Math.max(1000, untilMidnight(clock()) + 50)); };
  arm();
  // A machine asleep over midnight wakes with its timer late: coming back to the window looks at once.
  const doc = typeof document === "undefined" ? null : document;
  const win = typeof window === "undefined" ? null : window;
  doc?.addEventListener("visibilitychange", check);
  win?.addEventListener("focus", check);
  return () => {
    timers.clear(handle);
    doc?.removeEventListener("visibilitychange", check);
    win?.removeEventListener("focus", check);
  };
}

/** Today's local day, drawn again when it changes. */
export function useToday(): string {
  const [day, setDay] = useState(() => localDay());
  useEffect(() => watchDay(setDay), []);
  return day;
}
