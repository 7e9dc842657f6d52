// The AI planner: what the model is told of the user's days and open tasks, and how its answer is
// read; the user reviews the answer before anything is applied.
import { t } from "../lib/i18n";
import { addDays, dayNum, isDay, isWeekend, weekStart } from "../manage/dates";
import { newTask } from "../manage/tasks";
import { oneShot, type CallDeps } from "./call";
import type { ModelEntry } from "./models";

type Obj = Record<string, any>;

export type PlanWindow = "today" | "week" | "month" | "days60";
export type Pace = "normal" | "dense" | "fire";

export const PLANNER_MAX_TOKENS = 4_000;

export function windowOf(kind: PlanWindow, today: string): { from: string; to: string } {
  if (kind === "today") return { from: today, to: today };
  if (kind === "week") return { from: today, to: addDays(weekStart(today), 6) };
  if (kind === "month") {
    const [y, m] = today.split("-").map(Number);
    const last = new Date(Date.UTC(y, m, 0)).getUTCDate();
    return { from: today, to: today.slice(0, 8) + String(last).padStart(2, "0") };
  }
  return { from: today, to: addDays(today, 59) };
}

const hours = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : d);

/** Hours a day can take: its override, else 0 on a day without working time, else the pace's hours. */
export function capacityOn(day: string, settings: Obj, pace: Pace): number {
  const o = settings.dayOverrides?.[day];
  if (typeof o === "number" && Number.isFinite(o) && o >= 0) return o;
  if (o && typeof o.maxHours === "number" && Number.isFinite(o.maxHours) && o.maxHours >= 0) return o.maxHours;
  if (isWeekend(day) && settings.planWeekends !== true) return 0;
  return pace === "fire" ? hours(settings.fireHours, 10) : pace === "dense" ? hours(settings.maxHours, 8) : hours(settings.defaultHours, 6);
}

const hhmm = (min: unknown, d: number) => {
  const m = typeof min === "number" && Number.isFinite(min) ? min : d;
  return String(Math.floor(m / 60)).padStart(2, "0") + ":" + String(m % 60).padStart(2, "0");
};

export function planRequest(doc: Obj, today: string, kind: PlanWindow, pace: Pace, wish: string): Obj {
  const s = doc.settings ?? {};
  const w = windowOf(kind, today);
  const capacityByDate: Record<string, number> = {};
  for (let d = w.from; dayNum(d)! <= dayNum(w.to)!; d = addDays(d, 1)) capacityByDate[d] = capacityOn(d, s, pace);
  const inWindow = (d: unknown) => isDay(d) && d >= w.from && d <= w.to;
  const tasks = (Array.isArray(doc.tasks) ? doc.tasks : [])
    .filter((x: Obj) => x && !x.done && !x.repeat && !x.noPlan && (!isDay(x.date) || inWindow(x.date)))
    .map((x: Obj) => ({
      id: x.id, title: x.title ?? "", projectId: x.projectId ?? null, date: x.date ?? null, endDate: x.endDate ?? null,
      estimate: x.estimate ?? 1, important: x.important === true, urgent: x.urgent === true, deadline: x.deadline ?? null,
      startMin: x.startMin ?? null, endMin: x.endMin ?? null,
    }));
  const projects = (Array.isArray(doc.projects) ? doc.projects : []).filter((p: Obj) => p && !p.archived)
    .map((p: Obj) => ({ id: p.id, name: p.name ?? "", deadline: p.deadline ?? null, parent: p.parentId ?? null }));
  return {
    today, planningWindow: w, workdayFrom: hhmm(s.dayStart, 600), workdayTo: hhmm(s.dayEnd, 1200),
    capacityByDate, projects, tasks, wish,
  };
}

export const plannerPrompt = (request: Obj) => t("planner.prompt") + "\n\n" + JSON.stringify(request);

export interface Plan { note: string; updates: { id: string; date: string | null; endDate: string | null; startMin: number | null }[]; creates: Obj[] }

/** The plan in the model's answer: the text from the first "{" to the last "}", code fences removed. */
export function readPlan(text: string): Plan | null {
  const bare = text.replace(/```[a-zA-Z]*\s*/g, "").replace(/```/g, "");
  const a = bare.indexOf("{"), b = bare.lastIndexOf("}");
  if (a < 0 || b <= a) return null;
  let v: Obj;
  try { v = JSON.parse(bare.slice(a, b + 1)); } catch { return null; }
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const dayOrNull = (d: unknown) => (isDay(d) ? d : null);
  const updates = (Array.isArray(v.updates) ? v.updates : []).filter((u: Obj) => u && typeof u.id === "string")
    .map((u: Obj) => ({ id: u.id, date: dayOrNull(u.date), endDate: dayOrNull(u.endDate),
      startMin: typeof u.startMin === "number" && u.startMin >= 0 && u.startMin < 1440 ? Math.round(u.startMin) : null }));
  const creates = (Array.isArray(v.creates) ? v.creates : []).filter((c: Obj) => c && typeof c.title === "string" && c.title.trim());
  return { note: typeof v.note === "string" ? v.note : "", updates, creates };
}

/** Asks the model for a plan (one-shot, 4,000 tokens); an answer without a plan fails with its reason. */
export async function askPlanner(deps: CallDeps, model: ModelEntry | null, llmServer: unknown, request: Obj): Promise<Plan> {
  const text = await oneShot(deps, model, llmServer, t("assistant.system"), plannerPrompt(request), PLANNER_MAX_TOKENS);
  const plan = readPlan(text);
  if (!plan) throw new Error(t("planner.unreadable"));
  return plan;
}

/** The document with a reviewed plan applied: known tasks moved, new ones added; unknown ids ignored. */
export function applyPlan(doc: Obj, plan: Plan, newId: () => string): Obj {
  const byId = new Map(plan.updates.map((u) => [u.id, u]));
  const tasks = (Array.isArray(doc.tasks) ? doc.tasks : []).map((x: Obj) => {
    const u = byId.get(x.id);
    if (!u) return x;
    return { ...x, ...(u.date ? { date: u.date } : {}), ...(u.endDate ? { endDate: u.endDate } : {}), ...(u.startMin !== null ? { startMin: u.startMin } : {}) };
  });
  const created = plan.creates.map((c) => newTask({
    title: String(c.title).trim().slice(0, 200), date: isDay(c.date) ? c.date : null,
    estimate: typeof c.estimate === "number" && c.estimate > 0 ? c.estimate : 1, projectId: typeof c.projectId === "string" ? c.projectId : null,
  }, newId()));
  return { ...doc, tasks: [...tasks, ...created] };
}
