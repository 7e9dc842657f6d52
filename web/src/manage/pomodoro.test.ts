import { describe, expect, it } from "vitest";
import { STOPPED, clock, leftMs, pause, phaseMs, start, stop, tick, trayLabel, type Pomo } from "./pomodoro";

const S = { pomoWork: 25, pomoBreak: 5 };
const MIN = 60000;
const tpl = { work: "{v0}", break: "Перерыв {v0}", paused: "Пауза {v0}" };

describe("pomodoro", () => {
  it.each([
    [{ pomoWork: 25, pomoBreak: 5 }, 25 * MIN, 5 * MIN],
    [{}, 30 * MIN, 5 * MIN],
    [{ pomoWork: 0, pomoBreak: -1 }, 30 * MIN, 5 * MIN],
    [{ pomoWork: "25", pomoBreak: NaN }, 30 * MIN, 5 * MIN],
    [{ pomoWork: 0.5, pomoBreak: 1 }, 30000, MIN],
  ])("phase lengths from %j", (s, work, brk) => {
    expect(phaseMs(s, "work")).toBe(work);
    expect(phaseMs(s, "break")).toBe(brk);
  });

  it("runs work, then a break, then stops", () => {
    let p: Pomo = start(STOPPED, 0, S);
    expect(p).toEqual({ state: "running", phase: "work", endsAt: 25 * MIN });
    expect(trayLabel(p, 0, tpl)).toBe("25:00");
    expect(tick(p, 25 * MIN - 1, S)).toEqual({ next: p, ended: null });
    const r = tick(p, 25 * MIN + 2000, S);
    expect(r.ended).toBe("work");
    p = r.next;
    // The break counts from the end of work, not from the late tick.
    expect(p).toEqual({ state: "running", phase: "break", endsAt: 30 * MIN });
    expect(trayLabel(p, 25 * MIN + 2000, tpl)).toBe("Перерыв 04:58");
    const end = tick(p, 30 * MIN, S);
    expect(end).toEqual({ next: STOPPED, ended: "break" });
    expect(trayLabel(end.next, 30 * MIN, tpl)).toBe("");
  });

  it("a tick long after both phases stops instead of starting a stale break", () => {
    expect(tick(start(STOPPED, 0, S), 60 * MIN, S)).toEqual({ next: STOPPED, ended: "break" });
  });

  it("pause keeps the time left and resume continues from it", () => {
    const run = start(STOPPED, 0, S);
    const paused = pause(run, 10 * MIN);
    expect(paused).toEqual({ state: "paused", phase: "work", leftMs: 15 * MIN });
    expect(leftMs(paused, 99 * MIN)).toBe(15 * MIN);
    expect(tick(paused, 99 * MIN, S).next).toBe(paused);
    expect(trayLabel(paused, 0, tpl)).toBe("Пауза 15:00");
    const resumed = start(paused, 50 * MIN, S);
    expect(resumed).toEqual({ state: "running", phase: "work", endsAt: 65 * MIN });
    expect(start(resumed, 51 * MIN, S)).toBe(resumed);
    expect(pause(STOPPED, 1)).toBe(STOPPED);
    expect(stop()).toEqual(STOPPED);
  });

  it.each([[0, "00:00"], [1, "00:01"], [59999, "01:00"], [60000, "01:00"], [25 * MIN, "25:00"], [-5, "00:00"], [125 * MIN, "125:00"]])(
    "clock(%i) is %s", (ms, text) => expect(clock(ms)).toBe(text));
});
