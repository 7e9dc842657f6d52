// Repeating tasks: the rule a task carries and the next occurrence made when it is completed.
import type { TrackerDoc } from "../tracker/store";
import { uniqueId } from "../lib/ids";
import { addDays, addMonths, dayNum, isDay, weekday } from "./dates";

type Task = { id: string; [key: string]: any };

export const REPEAT_EVERY = ["day", "weekdays", "week", "month", "year"] as const;
export type RepeatEvery = (typeof REPEAT_EVERY)[number];
/** `day`: the day of the month a month or year step keeps, once an occurrence had to be clamped to
 *  a shorter month's end. */
export type Repeat = { every: RepeatEvery; interval: number; day?: number };

/** A stored repeat rule, or null when the task does not repeat (or the rule is not one). */
export function repeatOf(task: Record<string, any>): Repeat | null {
  const r = task.repeat;
  if (!r || typeof r !== "object" || !(REPEAT_EVERY as readonly string[]).includes(r.every)) return null;
  const n = Number.isInteger(r.interval) && r.interval >= 1 && r.interval <= 365 ? r.interval : 1;
  const out: Repeat = { every: r.every, interval: r.every === "weekdays" ? 1 : n };
  if ((r.every === "month" || r.every === "year") && Number.isInteger(r.day) && r.day >= 1 && r.day <= 31) out.day = r.day;
  return out;
}

const daysInMonth = (y: number, m: number) => new Date(Date.UTC(y, m, 0)).getUTCDate();

// The day of the month a month or year step keeps from `day`: the rule's own while `day` is its
// clamped form (a date moved by hand starts afresh from its own day).
function keptDay(day: string, r: Repeat): number {
  const [y, m, d] = day.split("-").map(Number);
  return r.day !== undefined && Math.min(r.day, daysInMonth(y, m)) === d ? r.day : d;
}

/** The next day of a repeating task after day; a month or year step keeps the day, clamped to the month's end. */
export function nextRepeatDay(day: string, r: Repeat): string {
  switch (r.every) {
    case "day": return addDays(day, r.interval);
    case "week": return addDays(day, 7 * r.interval);
    case "weekdays": {
      let d = addDays(day, 1);
      while (weekday(d) >= 5) d = addDays(d, 1);
      return d;
    }
    case "month":
    case "year": {
      const first = addMonths(day, r.every === "month" ? r.interval : 12 * r.interval);
      const [y, m] = first.split("-").map(Number);
      const dd = Math.min(keptDay(day, r), daysInMonth(y, m));
      return first.slice(0, 8) + String(dd).padStart(2, "0");
    }
  }
}

/**
 * Completing a repeating task with a date: the done one stays as it is, without the rule, and the
 * next occurrence follows as a new, open task carrying the rule, shifted with its end date.
 */
export function withNextOccurrence(doc: TrackerDoc, done: Task, id: string = uniqueId()): TrackerDoc {
  const r = repeatOf(done);
  if (!r || !isDay(done.date)) return doc;
  const date = nextRepeatDay(done.date, r);
  const shift = dayNum(date)! - dayNum(done.date)!;
  const next: Task = {
    ...done, id, date, endDate: isDay(done.endDate) ? addDays(done.endDate, shift) : null,
    done: false, doneAt: null, status: null, spentMinutes: 0, perDay: {}, log: [],
    slots: [{ date, endDate: isDay(done.endDate) ? addDays(done.endDate, shift) : null, startMin: done.startMin ?? null, endMin: done.endMin ?? null }],
    tabs: [{ id: "tab1", name: "Заметки", type: "text", content: "" }],
    gcalEventId: null, gcalImported: false, gcalUpdatedAt: null, gcalPushHash: null,
  };
  // The 31st stays the 31st after a short month clamped one occurrence to its end.
  if (r.every === "month" || r.every === "year") {
    const kept = keptDay(done.date, r);
    if (kept !== Number(date.slice(8, 10))) next.repeat = { ...done.repeat, day: kept };
    else if (done.repeat.day !== undefined) { const { day: _day, ...rest } = done.repeat; next.repeat = rest; }
  }
  const tasks = (Array.isArray(doc.tasks) ? doc.tasks : []).map((t: Task) => (t.id === done.id ? { ...t, repeat: null } : t));
  return { ...doc, tasks: [...tasks, next] };
}

