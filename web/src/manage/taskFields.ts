// The task fields beyond title and dates: dependencies, the assignee among the people,
// estimate with time spent and per-day hours, and the start notice. Pure changes on the document.
import type { TrackerDoc } from "../tracker/store";
import { uniqueId } from "../lib/ids";
import { taskDays, type Task } from "./tasks";
export { nextRepeatDay, repeatOf, REPEAT_EVERY, withNextOccurrence, type Repeat, type RepeatEvery } from "./repeat";

// ---- dependencies -----------------------------------------------------------------------------

export const depsOf = (task: Record<string, any>): string[] =>
  Array.isArray(task.deps) ? task.deps.filter((d: unknown): d is string => typeof d === "string") : [];

/** The tasks this one still waits for: its dependencies that exist and are not done. */
export function waitingFor(task: Task, byId: Map<string, Task>): Task[] {
  const out: Task[] = [];
  for (const id of depsOf(task)) { const d = byId.get(id); if (d && !d.done) out.push(d); }
  return out;
}

/** Whether making `task` wait for `dep` would close a loop (dep already waits for task, at any depth). */
export function wouldLoop(taskId: string, depId: string, byId: Map<string, Task>): boolean {
  if (taskId === depId) return true;
  const seen = new Set<string>();
  const stack = [depId];
  while (stack.length) {
    const id = stack.pop()!;
    if (id === taskId) return true;
    if (seen.has(id)) continue;
    seen.add(id);
    const t = byId.get(id);
    if (t) stack.push(...depsOf(t));
  }
  return false;
}

/** The dependencies kept: known tasks, no repeats, none that would make a loop. */
export function cleanDeps(taskId: string, deps: string[], byId: Map<string, Task>): string[] {
  const out: string[] = [];
  for (const d of deps) if (byId.has(d) && !out.includes(d) && !wouldLoop(taskId, d, byId)) out.push(d);
  return out;
}

// ---- people -----------------------------------------------------------------------------------

export type Person = { id: string; name: string; color?: string | null; [key: string]: any };

export const peopleOf = (doc: TrackerDoc | null): Person[] =>
  Array.isArray(doc?.people) ? doc!.people.filter((p: any) => p && typeof p.id === "string") : [];

const PERSON_COLORS = ["#4C8DFF", "#8FBF6E", "#E06A5A", "#7A8FD4", "#C07AD4", "#F2A531"];

export function newPerson(name: string, index: number, id: string = uniqueId()): Person {
  return { id, name: name.trim(), color: PERSON_COLORS[index % PERSON_COLORS.length], photo: null, tg: "", email: "", phone: "", projectId: null, calendarUrl: "" };
}

/** Initials for the row mark: the first letters of the first two words. */
export const initials = (name: string) =>
  name.trim().split(/\s+/).filter(Boolean).slice(0, 2).map((w) => [...w][0]!.toUpperCase()).join("") || "?";

// ---- time -------------------------------------------------------------------------------------

/** Minutes as "h:mm". */
export const hm = (minutes: number) => {
  const m = Math.max(0, Math.round(minutes));
  return Math.floor(m / 60) + ":" + String(m % 60).padStart(2, "0");
};

/** "h:mm" or a plain number of minutes read back; undefined when it is neither. */
export function parseSpent(text: string): number | undefined {
  const s = text.trim();
  if (!s) return 0;
  const m = /^(\d{1,4}):([0-5]\d)$/.exec(s);
  if (m) return Number(m[1]) * 60 + Number(m[2]);
  if (/^\d{1,6}$/.test(s)) return Number(s);
  return undefined;
}

/** Per-day hours kept only for days the task spans and only as finite, non-negative numbers. */
export function cleanPerDay(task: Pick<Task, "date" | "endDate" | "includeWeekends">, perDay: Record<string, unknown>): Record<string, number> {
  const days = new Set(taskDays(task as Task));
  const out: Record<string, number> = {};
  for (const [d, v] of Object.entries(perDay)) if (days.has(d) && typeof v === "number" && Number.isFinite(v) && v >= 0) out[d] = Math.min(24, v);
  return out;
}

// ---- the start notice -------------------------------------------------------------------------

/** Open tasks of day whose start minute lies in (from, to]: each is told once as the clock passes it. */
export function tasksStarting(tasks: Task[], day: string, from: number, to: number): Task[] {
  return tasks.filter((t) => !t.done && t.date === day && typeof t.startMin === "number" && t.startMin > from && t.startMin <= to);
}
