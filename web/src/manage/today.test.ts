import { afterEach, describe, expect, it, vi } from "vitest";
import { untilMidnight, watchDay } from "./today";

// The page's types hold no Node; the test runner's process sets the zone dates are read in.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;

describe("the day the views call today", () => {
  const zone = env.TZ;
  afterEach(() => { vi.useRealTimers(); env.TZ = zone; });

  it.each([
    // A plain night, then the nights before a day of 23 and of 25 hours.
    ["Europe/Moscow", [2026, 0, 14, 23, 30], ["2026-01-15", "2026-01-16"]],
    ["America/New_York", [2026, 2, 7, 23, 30], ["2026-03-08", "2026-03-09"]],
    ["America/New_York", [2026, 9, 31, 23, 30], ["2026-11-01", "2026-11-02"]],
  ] as const)("in %s it moves on at each midnight, not a fixed 24 hours after the last", (tz, start, days) => {
    env.TZ = tz;
    vi.useFakeTimers();
    vi.setSystemTime(new Date(start[0], start[1], start[2], start[3], start[4]));
    const seen: string[] = [];
    const stop = watchDay((d) => seen.push(d));
    vi.advanceTimersByTime(29 * 60 * 1000);
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(2 * 60 * 1000);
    expect(seen).toEqual([days[0]]);
    // Two minutes before the next midnight, whatever the length of that day.
    vi.advanceTimersByTime(untilMidnight(new Date()) - 2 * 60 * 1000);
    expect(seen).toEqual([days[0]]);
    vi.advanceTimersByTime(3 * 60 * 1000);
    expect(seen).toEqual([...days]);
    stop();
    vi.advanceTimersByTime(48 * 3600 * 1000);
    expect(seen).toEqual([...days]);
  });
});
