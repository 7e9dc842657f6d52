// What the list views draw, line by line, apart from how: the page's rows and the first screen
// (firstScreen.ts) draw the same lines.
import { t } from "../lib/i18n";
import { shortDay } from "./dates";
import { dayLoad, type Task } from "./tasks";

/** The height of one list line, in pixels. */
export const ROW = 34;

export type Line = { kind: "head"; text: string; extra?: string; level?: string } | { kind: "task"; task: Task; showDate?: boolean };

export function loadText(tasks: Task[], day: string, settings: Record<string, any>) {
  const load = dayLoad(tasks, day, settings);
  return { text: t(load.level === "over" || load.level === "fire" ? "manage.load.over" : "manage.load", load.hours, load.limit), level: load.level };
}

/** Today's lines: the overdue tasks under their head, then today's head with the day's load and its tasks. */
export function todayLines(late: Task[], on: Task[], today: string, settings: Record<string, any>, locale: string): Line[] {
  const out: Line[] = [];
  if (late.length) {
    out.push({ kind: "head", text: t("manage.today.overdue"), level: "late" });
    for (const task of late) out.push({ kind: "task", task, showDate: true });
  }
  const load = loadText(on, today, settings);
  out.push({ kind: "head", text: t("manage.view.today") + " · " + shortDay(today, locale), extra: load.text, level: load.level });
  for (const task of on) out.push({ kind: "task", task });
  return out;
}
