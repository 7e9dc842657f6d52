// Task and project changes on the tracker document. Every change builds a new document and keeps
// the identity of everything it does not touch, so the split writer sees only what changed.
import type { TrackerDoc } from "../tracker/store";
import { uniqueId } from "../lib/ids";
import { addDays, dayNum, isDay, isWeekend } from "./dates";
import { withNextOccurrence } from "./repeat";

export type Task = {
  id: string;
  title: string;
  projectId: string | null;
  date: string | null;
  endDate: string | null;
  startMin: number | null;
  endMin: number | null;
  estimate: number;
  deadline: string | null;
  important: boolean;
  urgent: boolean;
  status: string | null;
  done: boolean;
  doneAt: number | null;
  includeWeekends?: boolean;
  perDay?: Record<string, unknown>;
  [key: string]: any;
};

export type Project = {
  id: string;
  name: string;
  color?: string | null;
  deadline: string | null;
  parentId: string | null;
  archived: boolean;
  [key: string]: any;
};

export const tasksOf = (doc: TrackerDoc | null): Task[] => (Array.isArray(doc?.tasks) ? doc!.tasks : []);
export const projectsOf = (doc: TrackerDoc | null): Project[] => (Array.isArray(doc?.projects) ? doc!.projects : []);
/** The projects by id. */
export const projectMap = (doc: TrackerDoc | null): Map<string, Project> => new Map(projectsOf(doc).map((p) => [p.id, p]));
/** The sections view's groups, in order: each open project (empty ones too) with its sections
 *  (sub-projects) under it, depth first; then the archived projects the tasks name, each at the top;
 *  then the tasks of no known project (`project` null). */
export function projectSections(projects: Project[], tasks: Task[]): { project: Project | null; depth: number; tasks: Task[] }[] {
  const byProject = new Map<string | null, Task[]>();
  const all = new Set(projects.map((x) => x.id));
  for (const task of tasks) {
    const key = task.projectId && all.has(task.projectId) ? task.projectId : null;
    (byProject.get(key) ?? byProject.set(key, []).get(key)!).push(task);
  }
  const open = projects.filter((x) => !x.archived);
  const byId = new Map(open.map((x) => [x.id, x]));
  const parentOf = (x: Project) => (x.parentId && byId.has(x.parentId) ? x.parentId : null);
  const children = new Map<string | null, Project[]>();
  for (const proj of open) { const k = parentOf(proj); (children.get(k) ?? children.set(k, []).get(k)!).push(proj); }
  const out: { project: Project | null; depth: number; tasks: Task[] }[] = [];
  const placed = new Set<Project>();
  const walk = (parent: string | null, depth: number) => {
    for (const proj of children.get(parent) ?? []) {
      if (placed.has(proj)) continue;
      placed.add(proj);
      out.push({ project: proj, depth, tasks: byProject.get(proj.id) ?? [] });
      if (depth < 8) walk(proj.id, depth + 1);
    }
  };
  walk(null, 0);
  // Parents that go round in a circle, or sections deeper than the walk goes, are out of reach from
  // the top: the highest such project not yet shown heads a group of its own.
  for (const proj of open) {
    if (placed.has(proj)) continue;
    let top = proj;
    const path = new Set([proj]);
    for (let up = parentOf(top); up !== null; up = parentOf(top)) {
      const p = byId.get(up)!;
      if (placed.has(p) || path.has(p)) break;
      path.add(p);
      top = p;
    }
    placed.add(top);
    out.push({ project: top, depth: 0, tasks: byProject.get(top.id) ?? [] });
    walk(top.id, 1);
  }
  // An archived project's tasks still show where the view shows them: under its own name.
  for (const proj of projects) if (proj.archived && byProject.has(proj.id)) out.push({ project: proj, depth: 0, tasks: byProject.get(proj.id)! });
  const loose = byProject.get(null);
  if (loose?.length) out.push({ project: null, depth: 0, tasks: loose });
  return out;
}
export const settingsOf = (doc: TrackerDoc | null): Record<string, any> =>
  doc?.settings && typeof doc.settings === "object" ? doc.settings : {};

/** The fields a new task starts with; the load fills the rest of its defaults. */
export function newTask(fields: Partial<Task>, id: string = uniqueId()): Task {
  return {
    id,
    title: "",
    projectId: null,
    date: null,
    endDate: null,
    startMin: null,
    endMin: null,
    estimate: 1,
    deadline: null,
    important: false,
    urgent: false,
    status: null,
    done: false,
    doneAt: null,
    spentMinutes: 0,
    color: null,
    perDay: {},
    includeWeekends: false,
    workDays: null,
    repeat: null,
    noPlan: false,
    deps: [],
    routes: {},
    log: [],
    tabs: [{ id: "tab1", name: "Заметки", type: "text", content: "" }],
    ...fields,
  };
}

export const addTask = (doc: TrackerDoc, task: Task): TrackerDoc => ({ ...doc, tasks: [...tasksOf(doc), task] });

/** Applies a patch to one task; the document comes back unchanged (same object) when the id is unknown. */
export function updateTask(doc: TrackerDoc, id: string, patch: Partial<Task>): TrackerDoc {
  const tasks = tasksOf(doc);
  const i = tasks.findIndex((t) => t.id === id);
  if (i < 0) return doc;
  const next = tasks.slice();
  next[i] = withSlots(tasks[i], fixTimes({ ...tasks[i], ...patch }));
  return { ...doc, tasks: next };
}

// The time slots follow the date and times while the task has at most the one slot they make.
function withSlots(before: Task, task: Task): Task {
  const same = before.date === task.date && before.endDate === task.endDate &&
    before.startMin === task.startMin && before.endMin === task.endMin;
  if (same || (Array.isArray(task.slots) && task.slots.length > 1)) return task;
  const slots = typeof task.date === "string" && task.date
    ? [{ date: task.date, endDate: task.endDate ?? null, startMin: task.startMin ?? null, endMin: task.endMin ?? null }]
    : [];
  return { ...task, slots };
}

// An end before the start, or an end date before the date, would draw a task backwards.
function fixTimes(task: Task): Task {
  let out = task;
  if (typeof out.startMin === "number" && typeof out.endMin === "number" && out.endMin < out.startMin)
    out = { ...out, endMin: out.startMin };
  if (out.endDate != null && (!isDay(out.date) || dayNum(out.endDate)! <= dayNum(out.date)!)) out = { ...out, endDate: null };
  return out;
}

/** Done on or off; a done task records when, and its board status follows. */
export function setDone(doc: TrackerDoc, id: string, done: boolean, now: number = Date.now()): TrackerDoc {
  const task = tasksOf(doc).find((t) => t.id === id);
  if (!task || task.done === done) return doc;
  const next = updateTask(doc, id, done
    ? { done: true, doneAt: now, status: "done" }
    : { done: false, doneAt: null, status: task.status === "done" ? null : task.status });
  // A repeating task comes back as its next occurrence.
  return done ? withNextOccurrence(next, tasksOf(next).find((t) => t.id === id)!) : next;
}

/** Moves a task to a board column; the "done" column completes it, any other one reopens it. */
export function moveToStatus(doc: TrackerDoc, id: string, status: string, now: number = Date.now()): TrackerDoc {
  const task = tasksOf(doc).find((t) => t.id === id);
  if (!task) return doc;
  if (status === "done") {
    if (task.done && task.status === "done") return doc;
    const next = updateTask(doc, id, { status, done: true, doneAt: task.done ? task.doneAt : now });
    // Completed here as by its checkbox: a repeating task comes back as its next occurrence.
    return task.done ? next : withNextOccurrence(next, tasksOf(next).find((t) => t.id === id)!);
  }
  if (task.status === status && !task.done) return doc;
  return updateTask(doc, id, { status, done: false, doneAt: null });
}

export function deleteTask(doc: TrackerDoc, id: string): TrackerDoc {
  const tasks = tasksOf(doc);
  if (!tasks.some((t) => t.id === id)) return doc;
  // Other tasks may wait on this one; a dangling dependency would never clear.
  const next = tasks.filter((t) => t.id !== id).map((t) =>
    Array.isArray(t.deps) && t.deps.includes(id) ? { ...t, deps: t.deps.filter((d: unknown) => d !== id) } : t);
  const pages = Array.isArray(doc.pages) ? doc.pages : null;
  const keptPages = pages?.filter((p: any) => !(p?.ownerKind === "task" && p?.ownerId === id));
  const out: TrackerDoc = { ...doc, tasks: next };
  if (pages && keptPages!.length !== pages.length) out.pages = keptPages;
  return out;
}

// -- projects --

export function newProject(fields: Partial<Project>, id: string = uniqueId()): Project {
  return {
    id, name: "", color: null, deadline: null, parentId: null, rate: null, currency: "₽", discount: 0, expenses: [],
    tokens: null, tax: 0, archived: false, estimateOrder: [], revisionsMode: "pct", revisionsValue: 0,
    storageMode: "shared", mediaMode: "originals", folderPath: null, ...fields,
  };
}

export const addProject = (doc: TrackerDoc, project: Project): TrackerDoc => ({ ...doc, projects: [...projectsOf(doc), project] });

export function updateProject(doc: TrackerDoc, id: string, patch: Partial<Project>): TrackerDoc {
  const projects = projectsOf(doc);
  const i = projects.findIndex((p) => p.id === id);
  if (i < 0) return doc;
  // A project cannot become its own section, directly or through its sections. A parent it already
  // has is sent along with every edit, so only a new one is checked: else a looping project could
  // never be edited out of its loop.
  const parentId = patch.parentId;
  if (parentId != null && parentId !== projects[i].parentId && (parentId === id || descendants(projects, id).has(parentId))) return doc;
  const next = projects.slice();
  next[i] = { ...projects[i], ...patch };
  return { ...doc, projects: next };
}

/** Every project below id (its sections, their sections …). */
export function descendants(projects: Project[], id: string): Set<string> {
  const out = new Set<string>();
  let frontier = [id];
  while (frontier.length) {
    const found = projects.filter((p) => p.parentId != null && frontier.includes(p.parentId) && !out.has(p.id)).map((p) => p.id);
    found.forEach((f) => out.add(f));
    frontier = found;
  }
  return out;
}

// -- which tasks a view shows --

// Whether day number n of a task's span (first day start) is one it is planned on: its first day
// always, a weekend day only when the task includes weekends.
const plannedOn = (task: Task, start: number, n: number, weekend: boolean) => n === start || !!task.includeWeekends || !weekend;

/** The days a task occupies: date to endDate, without weekends unless the task includes them. */
export function taskDays(task: Task): string[] {
  if (!isDay(task.date)) return [];
  const start = dayNum(task.date)!;
  const end = isDay(task.endDate) ? Math.max(start, dayNum(task.endDate)!) : start;
  const days: string[] = [];
  for (let n = start; n <= end && days.length < 366; n++) {
    const d = addDays(task.date, n - start);
    if (plannedOn(task, start, n, isWeekend(d))) days.push(d);
  }
  return days;
}

/** Whether a task is planned on day (its span covers the day). */
export function onDay(task: Task, day: string): boolean {
  if (!isDay(task.date)) return false;
  if (task.date === day) return true;
  if (!isDay(task.endDate)) return false;
  const n = dayNum(day)!;
  const start = dayNum(task.date)!;
  if (n < start || n > dayNum(task.endDate)!) return false;
  return plannedOn(task, start, n, isWeekend(day));
}

const byTime = (a: Task, b: Task) =>
  Number(a.done) - Number(b.done) ||
  (a.startMin ?? 1e9) - (b.startMin ?? 1e9) ||
  Number(b.important) - Number(a.important) ||
  Number(b.urgent) - Number(a.urgent);

/** The tasks planned on day, undone first, then by start time and priority. */
export function tasksOn(tasks: Task[], day: string): Task[] {
  return tasks.filter((t) => onDay(t, day)).sort(byTime);
}

// A task's last day number: its end date when that is a day, else its first day. Worked out on each
// pass (the day texts' numbers are kept): a cache per task cost more on a first pass over many
// tasks than it saved on the next.
function lastDay(task: Task, start: number): number {
  const end = dayNum(task.endDate);
  return end === null ? start : end;
}

// The last day a task is planned on: its last day, less the weekend days it skips at its end (its
// first day is always planned).
function lastPlannedDay(task: Task, start: number): number {
  let end = lastDay(task, start);
  if (!task.includeWeekends) while (end > start && (end + 3) % 7 >= 5) end--;
  return end;
}

/** What the Today view lists, in one pass over the tasks: the undone tasks whose last planned day is
 *  before today, by first day and then list order; and the tasks planned on today, in `tasksByDay`'s order. */
export function todayLists(tasks: Task[], today: string): { late: Task[]; on: Task[] } {
  const n = dayNum(today)!;
  const weekend = isWeekend(today);
  const late: { task: Task; start: number; at: number }[] = [];
  const on: Task[] = [];
  for (let i = 0; i < tasks.length; i++) {
    const t = tasks[i];
    // A day after today, as text (days sort as their texts do), is in neither list: most of a
    // large tracker is passed over without reading its day.
    if (typeof t.date === "string" && t.date > today) continue;
    const start = dayNum(t.date);
    if (start === null) continue;
    if (lastPlannedDay(t, start) < n) { if (!t.done) late.push({ task: t, start, at: i }); }
    else if (start <= n && plannedOn(t, start, n, weekend)) on.push(t);
  }
  // The list order breaks ties, as a stable sort by date alone would.
  late.sort((a, b) => a.start - b.start || a.at - b.at);
  on.sort(byTime);
  return { late: late.map((l) => l.task), on };
}

/** Tasks per day for the days given, in one pass over the tasks. */
export function tasksByDay(tasks: Task[], days: string[]): Map<string, Task[]> {
  const map = new Map<string, Task[]>(days.map((d) => [d, []]));
  const lo = dayNum(days[0])!;
  const hi = dayNum(days[days.length - 1])!;
  for (const t of tasks) {
    const s = dayNum(t.date);
    if (s === null) continue;
    const e = lastDay(t, s);
    if (e < lo || s > hi) continue;
    for (let n = Math.max(s, lo); n <= Math.min(e, hi); n++) {
      const d = addDays(days[0], n - lo);
      if (plannedOn(t, s, n, isWeekend(d))) map.get(d)?.push(t);
    }
  }
  for (const list of map.values()) list.sort(byTime);
  return map;
}

/** "Когда-нибудь": undone tasks without a date. */
export const someday = (tasks: Task[]) => tasks.filter((t) => !t.done && !isDay(t.date));

// -- planning load --

/** Hours a task takes on one of its days: its own per-day figure, else the estimate spread over its days. */
export function hoursOn(task: Task, day: string): number {
  const own = task.perDay?.[day];
  if (typeof own === "number" && Number.isFinite(own) && own >= 0) return own;
  const est = typeof task.estimate === "number" && Number.isFinite(task.estimate) && task.estimate > 0 ? task.estimate : 0;
  if (!isDay(task.endDate)) return est;
  return est / Math.max(1, taskDays(task).length);
}

export type DayLoad = { hours: number; limit: number; level: "free" | "ok" | "over" | "fire" };

/** Planned hours of a day against its limit (maxHours, a per-day override, none on weekends unless planned). */
export function dayLoad(tasks: Task[], day: string, settings: Record<string, any>): DayLoad {
  const hours = tasks.reduce((sum, t) => (t.noPlan ? sum : sum + hoursOn(t, day)), 0);
  const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : d);
  const override = settings.dayOverrides?.[day];
  const base = isWeekend(day) && !settings.planWeekends ? 0 : num(settings.maxHours, 8);
  const limit = typeof override === "number" ? num(override, base) : typeof override?.maxHours === "number" ? num(override.maxHours, base) : base;
  const fire = num(settings.fireHours, 10);
  const level = hours === 0 ? "free" : hours >= fire ? "fire" : hours > limit ? "over" : "ok";
  return { hours: Math.round(hours * 100) / 100, limit, level };
}

// -- board and table --

export type Status = { id: string; label?: string; color?: string; hidden?: boolean };

export const BUILTIN_STATUSES: Status[] = [
  { id: "todo", color: "#6E6759" },
  { id: "doing", color: "#4C8DFF" },
  { id: "review", color: "#F2A33C", hidden: true },
  { id: "changes", color: "#E06A5A", hidden: true },
  { id: "done", color: "#8FBF6E" },
];

export function statusesOf(settings: Record<string, any>): Status[] {
  const stored = Array.isArray(settings.statuses) ? settings.statuses.filter((s: any) => typeof s?.id === "string") : [];
  return stored.length ? stored : BUILTIN_STATUSES;
}

/** The column a task stands in among the shown statuses. */
export function columnOf(task: Task, shown: Status[]): string {
  if (task.done) return "done";
  if (task.status && task.status !== "done" && shown.some((s) => s.id === task.status)) return task.status;
  return "todo";
}

/** Board columns: the shown statuses with their tasks; a task in a hidden status falls back to "todo". */
export function boardColumns(tasks: Task[], statuses: Status[]): { status: Status; tasks: Task[] }[] {
  const shown = statuses.filter((s) => !s.hidden || s.id === "todo" || s.id === "done");
  const cols = new Map(shown.map((s) => [s.id, [] as Task[]]));
  if (!cols.has("todo")) cols.set("todo", []);
  if (!cols.has("done")) cols.set("done", []);
  for (const t of tasks) cols.get(columnOf(t, shown))!.push(t);
  const order = shown.map((s) => s.id);
  for (const id of ["todo", "done"]) if (!order.includes(id)) order.push(id);
  return order.map((id) => ({ status: shown.find((s) => s.id === id) ?? { id }, tasks: cols.get(id)! }));
}

export type SortKey = "title" | "project" | "date" | "deadline" | "estimate" | "status" | "priority";

// One collator for a whole sort: localeCompare with a locale looks its collation up again on every
// comparison, which made sorting 20,000 tasks take over a tenth of a second. Made on first use, so
// a start that sorts nothing pays nothing.
let russian: Intl.Collator | undefined;
const compareRussian = (a: string, b: string) => (russian ??= new Intl.Collator("ru")).compare(a, b);

/** A sorted copy; empty values go last in both directions. */
export function sortTasks(tasks: Task[], key: SortKey, dir: 1 | -1, projectName: (id: string | null) => string): Task[] {
  const val = (t: Task): string | number | null => {
    switch (key) {
      case "title": return t.title || null;
      case "project": return t.projectId ? projectName(t.projectId) || null : null;
      case "date": return isDay(t.date) ? t.date : null;
      case "deadline": return isDay(t.deadline) ? t.deadline : null;
      case "estimate": return typeof t.estimate === "number" ? t.estimate : null;
      case "status": return t.done ? "done" : t.status ?? "todo";
      case "priority": return (t.important ? 2 : 0) + (t.urgent ? 1 : 0);
    }
  };
  const keyed = tasks.map((t) => [val(t), t] as const);
  // Done tasks follow every status whatever its name; a marker character would not, as the
  // collation puts punctuation before letters.
  const doneRank = (t: Task) => (key === "status" && t.done ? 1 : 0);
  // Days (YYYY-MM-DD) collate as their characters do: compared as they are, at a fraction of the cost.
  const days = key === "date" || key === "deadline";
  const texts = (a: string, b: string) => (days ? (a < b ? -1 : a > b ? 1 : 0) : compareRussian(a, b));
  keyed.sort(([a, ta], [b, tb]) => {
    if (a === null || b === null) return a === b ? 0 : a === null ? 1 : -1;
    const c = doneRank(ta) - doneRank(tb) ||
      (typeof a === "number" && typeof b === "number" ? a - b : texts(String(a), String(b)));
    return c * dir;
  });
  return keyed.map(([, t]) => t);
}

// -- views --

export const VIEW_IDS = ["today", "week", "month", "timeline", "board", "table", "notes", "inbox"] as const;
export type ViewId = (typeof VIEW_IDS)[number];
const SHOWN_BY_DEFAULT: Record<ViewId, boolean> = {
  today: true, week: true, month: true, timeline: false, board: false, table: false, notes: false, inbox: true,
};

export type ViewEntry = { id: ViewId; visible: boolean };

const visibleOf = (v: any, id: ViewId): boolean =>
  typeof v?.visible === "boolean" ? v.visible : typeof v?.shown === "boolean" ? v.shown
    : typeof v?.hidden === "boolean" ? !v.hidden : SHOWN_BY_DEFAULT[id];

/** The views in their stored order with their visibility; unknown and repeated ones dropped, missing ones added. */
export function viewsOf(settings: Record<string, any>): ViewEntry[] {
  const out: ViewEntry[] = [];
  const stored = Array.isArray(settings.views) ? settings.views : [];
  for (const v of stored) {
    const id = typeof v === "string" ? v : v?.id;
    if ((VIEW_IDS as readonly string[]).includes(id) && !out.some((o) => o.id === id))
      out.push({ id, visible: typeof v === "string" ? true : visibleOf(v, id) });
  }
  for (const id of VIEW_IDS) if (!out.some((o) => o.id === id)) out.push({ id, visible: SHOWN_BY_DEFAULT[id] });
  return out;
}

/** Shows or hides a view; at least one view stays shown. */
export function setViewVisible(doc: TrackerDoc, id: ViewId, visible: boolean): TrackerDoc {
  const settings = settingsOf(doc);
  const views = viewsOf(settings);
  if (!visible && views.filter((v) => v.visible && v.id !== id).length === 0) return doc;
  const stored = Array.isArray(settings.views) ? settings.views : [];
  const next = views.map((v) => {
    const old = stored.find((s: any) => s?.id === v.id);
    const base = old && typeof old === "object" ? old : { id: v.id };
    if (v.id !== id) return old && typeof old === "object" ? old : { ...base, visible: v.visible };
    const out: any = { ...base, visible };
    if ("shown" in out) out.shown = visible;
    if ("hidden" in out) out.hidden = !visible;
    return out;
  });
  return { ...doc, settings: { ...settings, views: next } };
}

/** Quick add: a task for today with the default estimate. */
export function quickTask(title: string, today: string, projectId: string | null = null): Task | null {
  const clean = title.trim();
  if (!clean) return null;
  return newTask({ title: clean, date: today, projectId });
}

/** A day the task occupies, shifted by n days with its end date. */
export function shiftTask(doc: TrackerDoc, id: string, n: number): TrackerDoc {
  const task = tasksOf(doc).find((t) => t.id === id);
  if (!task || !isDay(task.date) || n === 0) return doc;
  return updateTask(doc, id, { date: addDays(task.date, n), endDate: isDay(task.endDate) ? addDays(task.endDate, n) : task.endDate });
}

// -- task notes --

// The page editor keeps its blocks as JSON text (a list or an object); a page whose content does
// not parse as such is plain text and is edited as notes here.
const plainText = (v: unknown): v is string => {
  if (typeof v !== "string") return false;
  if (!/^\s*[[{]/.test(v)) return true;
  try { const parsed = JSON.parse(v); return typeof parsed !== "object" || parsed === null; } catch { return true; }
};

const rootPageOf = (doc: TrackerDoc, id: string) =>
  Array.isArray(doc.pages) ? doc.pages.find((p: any) => p?.ownerKind === "task" && p?.ownerId === id && !p?.parentId) : undefined;

/** The plain text of a task's notes: its root note page when that holds plain text, else its first text tab. */
export function taskNotes(doc: TrackerDoc, task: Task): string {
  const page = rootPageOf(doc, task.id);
  if (page && plainText(page.content)) return page.content;
  const tab = Array.isArray(task.tabs) ? task.tabs.find((t: any) => (t?.type ?? "text") === "text") : undefined;
  return typeof tab?.content === "string" ? tab.content : "";
}

/**
 * Writes the notes where they are read from. A root page whose content is not plain text belongs to
 * the page editor and is left alone; the note then goes into the first text tab.
 */
export function setTaskNotes(doc: TrackerDoc, id: string, text: string, now: number = Date.now()): TrackerDoc {
  const task = tasksOf(doc).find((t) => t.id === id);
  if (!task || taskNotes(doc, task) === text) return doc;
  const page = rootPageOf(doc, id);
  if (page && plainText(page.content)) {
    return { ...doc, pages: doc.pages.map((p: any) => (p === page ? { ...p, content: text, updatedAt: now } : p)) };
  }
  const tabs: any[] = Array.isArray(task.tabs) && task.tabs.length ? task.tabs : [{ id: "tab1", name: "Заметки", type: "text", content: "" }];
  const i = tabs.findIndex((t: any) => (t?.type ?? "text") === "text");
  const next = i < 0 ? [...tabs, { id: "tab" + (tabs.length + 1), name: "Заметки", type: "text", content: text }]
    : tabs.map((t, j) => (j === i ? { ...t, content: text } : t));
  return updateTask(doc, id, { tabs: next });
}
