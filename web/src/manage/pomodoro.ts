// The pomodoro timer as a pure state machine: work, then a break, then stopped. Time is passed in,
// so the screen can tick it and a test can drive it.

export type Phase = "work" | "break";
export type Pomo =
  | { state: "stopped" }
  | { state: "running"; phase: Phase; endsAt: number }
  | { state: "paused"; phase: Phase; leftMs: number };

export type PomoSettings = { pomoWork?: unknown; pomoBreak?: unknown };

export const STOPPED: Pomo = { state: "stopped" };

/** Minutes of a phase from the settings; a missing or unusable value takes the default (30 and 5). */
export function phaseMs(settings: PomoSettings, phase: Phase): number {
  const raw = phase === "work" ? settings.pomoWork : settings.pomoBreak;
  const fallback = phase === "work" ? 30 : 5;
  const min = typeof raw === "number" && Number.isFinite(raw) && raw > 0 ? Math.min(raw, 24 * 60) : fallback;
  return Math.round(min * 60000);
}

export function start(p: Pomo, now: number, settings: PomoSettings): Pomo {
  if (p.state === "running") return p;
  if (p.state === "paused") return { state: "running", phase: p.phase, endsAt: now + p.leftMs };
  return { state: "running", phase: "work", endsAt: now + phaseMs(settings, "work") };
}

export function pause(p: Pomo, now: number): Pomo {
  if (p.state !== "running") return p;
  return { state: "paused", phase: p.phase, leftMs: Math.max(0, p.endsAt - now) };
}

export const stop = (): Pomo => STOPPED;

export const leftMs = (p: Pomo, now: number): number =>
  p.state === "running" ? Math.max(0, p.endsAt - now) : p.state === "paused" ? p.leftMs : 0;

/**
 * Advances the timer to now. A work phase that ran out becomes a break counted from the moment
 * it ended (not from now, so a late tick does not lengthen the break); a break that ran out stops.
 * `ended` names the phase that just finished, for a notification.
 */
export function tick(p: Pomo, now: number, settings: PomoSettings): { next: Pomo; ended: Phase | null } {
  if (p.state !== "running" || now < p.endsAt) return { next: p, ended: null };
  if (p.phase === "work") {
    const endsAt = p.endsAt + phaseMs(settings, "break");
    if (now < endsAt) return { next: { state: "running", phase: "break", endsAt }, ended: "work" };
    return { next: STOPPED, ended: "break" };
  }
  return { next: STOPPED, ended: "break" };
}

/** "25:00" style text of the time left, rounded up to the second. */
export function clock(ms: number): string {
  const s = Math.ceil(Math.max(0, ms) / 1000);
  const m = Math.floor(s / 60);
  return `${String(m).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

/**
 * The tray line. Stopped: empty. Otherwise the clock, put into the template of its phase
 * ({v0} = the clock): the caller passes the translated templates.
 */
export function trayLabel(p: Pomo, now: number, templates: { work: string; break: string; paused: string }): string {
  if (p.state === "stopped") return "";
  const text = clock(leftMs(p, now));
  const tpl = p.state === "paused" ? templates.paused : p.phase === "work" ? templates.work : templates.break;
  return tpl.replace("{v0}", text);
}
