import { describe, expect, it } from "vitest";
import type { TrackerDoc } from "../tracker/store";
import {
  boardColumns, dayLoad, deleteTask, moveToStatus, newProject, newTask, projectSections, quickTask, setDone, setViewVisible,
  shiftTask, someday, sortTasks, tasksByDay, tasksOn, todayLists, updateProject, updateTask, viewsOf, addProject, addTask, BUILTIN_STATUSES,
  setTaskNotes, taskNotes, type Task,
} from "./tasks";
import { addDays, dayNum, dayShown, dayTyped, minText, monthGrid, parseMin, weekStart, weekday } from "./dates";

const task = (id: string, f: Partial<Task> = {}) => newTask({ title: id, ...f }, id);
const doc = (tasks: Task[], extra: Partial<TrackerDoc> = {}): TrackerDoc => ({
  schemaVersion: 19, projects: [], tasks, settings: { maxHours: 8, fireHours: 10, planWeekends: false }, ...extra,
});

describe("days", () => {
  it.each([
    ["2025-03-03", 0], // Monday
    ["2025-03-08", 5],
    ["2025-03-09", 6],
    ["2024-02-29", 3],
  ])("weekday of %s is %i", (d, w) => expect(weekday(d)).toBe(w));

  it("crosses months and years", () => {
    expect(addDays("2024-12-31", 1)).toBe("2025-01-01");
    expect(addDays("2024-03-01", -1)).toBe("2024-02-29");
    expect(weekStart("2025-01-01")).toBe("2024-12-30");
    const grid = monthGrid("2025-03-15");
    expect(grid).toHaveLength(42);
    expect(grid[0]).toBe("2025-02-24");
    expect(dayNum("2025-3-1")).toBeNull();
  });

  it.each([
    ["9:30", 570], ["09:05", 545], ["24:00", 1440], ["", null], ["25:00", undefined], ["9:60", undefined], ["abc", undefined],
  ])("reads the time %j", (text, min) => expect(parseMin(text)).toBe(min));

  // Dates follow the interface language, whatever the web view's own; a day that is no day is refused.
  it.each([
    ["31.12.2025", "dmy", "2025-12-31"], ["1.2.2026", "dmy", "2026-02-01"], ["12/31/2025", "mdy", "2025-12-31"],
    ["2/1/2026", "mdy", "2026-02-01"], ["2025-12-31", "dmy", "2025-12-31"], ["2025-12-31", "mdy", "2025-12-31"],
    ["  ", "dmy", ""], ["31.02.2025", "dmy", null], ["12/31/2025", "dmy", null], ["31.12.25", "dmy", null], ["завтра", "dmy", null],
  ] as const)("reads the date %j (%s)", (text, order, day) => expect(dayTyped(text, order)).toBe(day));

  it("shows a day in the language's order, and what it shows reads back", () => {
    expect(dayShown("2025-03-07", "dmy")).toBe("07.03.2025");
    expect(dayShown("2025-03-07", "mdy")).toBe("03/07/2025");
    expect(dayShown("", "dmy")).toBe("");
    for (const order of ["dmy", "mdy"] as const) expect(dayTyped(dayShown("2024-02-29", order), order)).toBe("2024-02-29");
  });

  // A fraction of a minute must not show as a minute 60, which the editor refuses to read back.
  it.each([[599.5, "10:00"], [59.7, "01:00"], [1439.5, "24:00"]])("shows %f minutes as %j, which reads back", (min, text) => {
    expect(minText(min)).toBe(text);
    expect(parseMin(minText(min))).toBe(Math.round(min));
  });
});

describe("task changes", () => {
  it("keeps the identity of untouched tasks and of the rest of the document", () => {
    const a = task("a"), b = task("b");
    const d = doc([a, b]);
    const next = updateTask(d, "b", { title: "B" });
    expect(next).not.toBe(d);
    expect(next.tasks[0]).toBe(a);
    expect(next.tasks[1]).toEqual({ ...b, title: "B" });
    expect(next.settings).toBe(d.settings);
    expect(d.tasks[1].title).toBe("b");
    expect(updateTask(d, "nope", { title: "x" })).toBe(d);
  });

  it("never stores an end before the start", () => {
    const d = doc([task("a", { date: "2025-03-05" })]);
    expect(updateTask(d, "a", { startMin: 600, endMin: 540 }).tasks[0].endMin).toBe(600);
    expect(updateTask(d, "a", { endDate: "2025-03-04" }).tasks[0].endDate).toBeNull();
    expect(updateTask(d, "a", { endDate: "2025-03-07" }).tasks[0].endDate).toBe("2025-03-07");
    expect(updateTask(d, "a", { date: null, endDate: "2025-03-07" }).tasks[0].endDate).toBeNull();
  });

  it("the time slot follows an edited date and times; several slots are left to their editor", () => {
    const d = doc([task("a", { date: "2025-03-05", slots: [{ date: "2025-03-05", endDate: null, startMin: null, endMin: null }] })]);
    expect(updateTask(d, "a", { date: "2025-03-06", startMin: 540, endMin: 600 }).tasks[0].slots)
      .toEqual([{ date: "2025-03-06", endDate: null, startMin: 540, endMin: 600 }]);
    expect(updateTask(d, "a", { date: null }).tasks[0].slots).toEqual([]);
    const kept = updateTask(d, "a", { title: "t" }).tasks[0];
    expect(kept.slots).toBe(d.tasks[0].slots);
    const two = [{ date: "2025-03-05" }, { date: "2025-03-09" }];
    expect(updateTask(doc([task("b", { date: "2025-03-05", slots: two })]), "b", { date: "2025-03-07" }).tasks[0].slots).toBe(two);
  });

  it("done and board status move together", () => {
    const d = doc([task("a", { status: "doing" })]);
    const done = setDone(d, "a", true, 1000);
    expect(done.tasks[0]).toMatchObject({ done: true, doneAt: 1000, status: "done" });
    expect(setDone(done, "a", true, 2000)).toBe(done);
    expect(setDone(done, "a", false).tasks[0]).toMatchObject({ done: false, doneAt: null, status: null });

    const moved = moveToStatus(d, "a", "done", 5);
    expect(moved.tasks[0]).toMatchObject({ done: true, doneAt: 5, status: "done" });
    expect(moveToStatus(moved, "a", "review").tasks[0]).toMatchObject({ done: false, doneAt: null, status: "review" });
    expect(moveToStatus(d, "a", "doing")).toBe(d);
  });

  it("sections: open projects with their sections, then archived ones the tasks name, then the rest", () => {
    const projects = [newProject({ name: "A" }, "a"), newProject({ name: "B", parentId: "a" }, "b"),
      newProject({ name: "Old", archived: true }, "z"), newProject({ name: "Spare", archived: true }, "y")];
    const tasks = [task("a1", { projectId: "a" }), task("b1", { projectId: "b" }), task("z1", { projectId: "z" }),
      task("n1"), task("x1", { projectId: "gone" })];
    const got = projectSections(projects, tasks).map((g) => [g.project?.id ?? null, g.depth, g.tasks.map((t) => t.id)]);
    expect(got).toEqual([["a", 0, ["a1"]], ["b", 1, ["b1"]], ["z", 0, ["z1"]], [null, 0, ["n1", "x1"]]]);
  });

  it("a repeating task completed in the done column comes back as by its checkbox", () => {
    const d = doc([task("a", { date: "2026-03-02", repeat: { every: "day", interval: 1 }, status: "doing" })]);
    for (const done of [setDone(d, "a", true, 7), moveToStatus(d, "a", "done", 7)]) {
      expect(done.tasks).toHaveLength(2);
      expect(done.tasks[0]).toMatchObject({ id: "a", done: true, status: "done", repeat: null });
      expect(done.tasks[1]).toMatchObject({ date: "2026-03-03", done: false, status: null, repeat: { every: "day", interval: 1 } });
    }
    // A task already done that only changes column starts no second series.
    const first = moveToStatus(d, "a", "done", 7);
    expect(moveToStatus({ ...first, tasks: [{ ...first.tasks[0], status: "review" }] }, "a", "done").tasks).toHaveLength(1);
  });

  it("delete drops the task, its note pages and dependencies on it", () => {
    const d = doc([task("a"), task("b", { deps: ["a", "c"] }), task("c")], {
      pages: [{ id: "p1", ownerKind: "task", ownerId: "a" }, { id: "p2", ownerKind: "task", ownerId: "c" }],
    });
    const next = deleteTask(d, "a");
    expect(next.tasks.map((t: Task) => t.id)).toEqual(["b", "c"]);
    expect(next.tasks[0].deps).toEqual(["c"]);
    expect(next.tasks[1]).toBe(d.tasks[2]);
    expect(next.pages.map((p: any) => p.id)).toEqual(["p2"]);
    expect(deleteTask(d, "zz")).toBe(d);
  });

  it("shifts a span with its end", () => {
    const d = doc([task("a", { date: "2025-03-05", endDate: "2025-03-07" }), task("b")]);
    expect(shiftTask(d, "a", 2).tasks[0]).toMatchObject({ date: "2025-03-07", endDate: "2025-03-09" });
    expect(shiftTask(d, "b", 2)).toBe(d);
  });

  it("quick add makes a task for today and ignores blank titles", () => {
    expect(quickTask("  Позвонить  ", "2025-03-05")).toMatchObject({ title: "Позвонить", date: "2025-03-05", done: false, estimate: 1 });
    expect(quickTask("   ", "2025-03-05")).toBeNull();
  });
});

describe("projects", () => {
  it("renames and archives, and refuses a parent loop", () => {
    let d = doc([]);
    d = addProject(d, newProject({ name: "A" }, "a"));
    d = addProject(d, newProject({ name: "B", parentId: "a" }, "b"));
    expect(updateProject(d, "a", { name: "A2", archived: true }).projects[0]).toMatchObject({ name: "A2", archived: true });
    expect(updateProject(d, "a", { parentId: "b" })).toBe(d);
    expect(updateProject(d, "a", { parentId: "a" })).toBe(d);
    expect(d.projects[0]).toMatchObject({ currency: "₽", archived: false, deadline: null });
  });
});

describe("projects whose parents loop", () => {
  const sections = (projects: ReturnType<typeof newProject>[], tasks: Task[] = []) =>
    projectSections(projects, tasks).map((g) => [g.project?.id ?? null, g.depth, g.tasks.map((t) => t.id)]);

  it("shows a project that is its own parent, with its tasks", () => {
    const got = sections([newProject({ parentId: "p" }, "p"), newProject({ parentId: "p" }, "c")], [task("p1", { projectId: "p" }), task("c1", { projectId: "c" })]);
    expect(got).toEqual([["p", 0, ["p1"]], ["c", 1, ["c1"]]]);
  });

  it("shows two projects that are each other's parent, and their sections", () => {
    const got = sections([newProject({}, "r"), newProject({ parentId: "b" }, "s"), newProject({ parentId: "a" }, "b"), newProject({ parentId: "b" }, "a")],
      [task("s1", { projectId: "s" }), task("a1", { projectId: "a" })]);
    // Reached from s, the circle b–a is headed by the project farthest up from s; s stays b's section.
    expect(got).toEqual([["r", 0, []], ["a", 0, ["a1"]], ["b", 1, []], ["s", 2, ["s1"]]]);
  });

  it("shows sections nested deeper than the outline goes", () => {
    const chain = Array.from({ length: 12 }, (_, i) => newProject({ parentId: i ? "p" + (i - 1) : null }, "p" + i));
    const got = sections(chain.slice().reverse(), [task("deep", { projectId: "p11" })]);
    expect(got.map((g) => g[0])).toEqual(chain.map((p) => p.id));
    expect(got.at(-1)).toEqual(["p11", 2, ["deep"]]);
  });

  it("edits a looping project that keeps its parent, and refuses a new parent that loops", () => {
    const d = doc([], { projects: [newProject({ name: "P", parentId: "p" }, "p"), newProject({ name: "Q" }, "q"), newProject({ name: "R", parentId: "q" }, "r")] });
    expect(updateProject(d, "p", { name: "N", parentId: "p" }).projects[0]).toMatchObject({ name: "N", parentId: "p" });
    expect(updateProject(d, "p", { parentId: "q" }).projects[0].parentId).toBe("q");
    expect(updateProject(d, "q", { name: "Q2", parentId: "r" })).toBe(d);
    expect(updateProject(d, "q", { parentId: "q" })).toBe(d);
  });
});

describe("which tasks a view shows", () => {
  const tasks = [
    task("single", { date: "2025-03-05", startMin: 600 }),
    task("early", { date: "2025-03-05", startMin: 540 }),
    task("span", { date: "2025-03-06", endDate: "2025-03-10" }), // Thu to Mon
    task("spanWe", { date: "2025-03-07", endDate: "2025-03-09", includeWeekends: true }),
    task("old", { date: "2025-03-01" }),
    task("oldDone", { date: "2025-03-01", done: true }),
    task("oldSpan", { date: "2025-03-01", endDate: "2025-03-05" }),
    task("nodate"),
    task("nodateDone", { done: true }),
  ];
  const ids = (l: Task[]) => l.map((t) => t.id);

  it.each([
    ["2025-03-05", ["early", "single", "oldSpan"]],
    ["2025-03-08", ["spanWe"]], // Saturday: the plain span skips it
    ["2025-03-10", ["span"]],
    ["2025-03-11", []],
  ])("on %s", (day, want) => {
    expect(ids(tasksOn(tasks, day)).sort()).toEqual([...want].sort());
    expect(ids(tasksByDay(tasks, [day]).get(day)!).sort()).toEqual([...want].sort());
  });

  it("orders a day by start time, timeless last, done at the end", () => {
    const day = [task("x", { date: "2025-03-05" }), task("d", { date: "2025-03-05", startMin: 100, done: true }), task("y", { date: "2025-03-05", startMin: 700 })];
    expect(ids(tasksOn(day, "2025-03-05"))).toEqual(["y", "x", "d"]);
  });

  it("overdue means undone and past its last day", () => {
    expect(ids(todayLists(tasks, "2025-03-05").late)).toEqual(["old"]);
    expect(ids(todayLists(tasks, "2025-03-06").late).sort()).toEqual(["early", "old", "oldSpan", "single"]);
  });

  // A span that ends on a weekend it skips was last planned on the Friday: late from the Saturday on.
  it.each([
    ["Wed–Sat, on the Friday", "2025-03-05", "2025-03-08", false, "2025-03-07", "on"],
    ["Wed–Sat, on the Saturday", "2025-03-05", "2025-03-08", false, "2025-03-08", "late"],
    ["Wed–Sun, on the Sunday", "2025-03-05", "2025-03-09", false, "2025-03-09", "late"],
    ["Wed–Sat with weekends, on the Saturday", "2025-03-05", "2025-03-08", true, "2025-03-08", "on"],
    ["Sat–Sun, on the Saturday", "2025-03-08", "2025-03-09", false, "2025-03-08", "on"],
    ["Sat–Sun, on the Sunday", "2025-03-08", "2025-03-09", false, "2025-03-09", "late"],
    ["Wed–Mon, on the Sunday", "2025-03-05", "2025-03-10", false, "2025-03-09", "neither"],
  ])("a span %s", (_name, date, endDate, includeWeekends, today, where) => {
    const got = todayLists([task("s", { date, endDate, includeWeekends })], today);
    expect({ late: ids(got.late), on: ids(got.on) })
      .toEqual({ late: where === "late" ? ["s"] : [], on: where === "on" ? ["s"] : [] });
  });

  it("overdue keeps list order among tasks of one day and follows a changed task", () => {
    const list = [task("b", { date: "2025-03-02" }), task("a", { date: "2025-03-01" }), task("c", { date: "2025-03-02" }), task("z", { date: "2025-03-01" })];
    expect(ids(todayLists(list, "2025-03-05").late)).toEqual(["a", "z", "b", "c"]);
    // Days are read once per task object; a change makes a new object and is read afresh.
    const moved = updateTask(doc(list), "z", { date: "2025-03-09" });
    expect(ids(todayLists(moved.tasks, "2025-03-05").late)).toEqual(["a", "b", "c"]);
    expect(ids(tasksByDay(moved.tasks, ["2025-03-09"]).get("2025-03-09")!)).toEqual(["z"]);
    expect(ids(todayLists(list, "2025-03-05").late)).toEqual(["a", "z", "b", "c"]);
  });

  // Today's one pass lists the day as the grid's pass does, in its order, on weekdays and at a weekend.
  it.each(["2025-03-01", "2025-03-05", "2025-03-06", "2025-03-08", "2025-03-10", "2025-03-11"])("today's tasks on %s", (day) => {
    const list = [...tasks, task("sameDay", { date: "2025-03-05", startMin: 540, important: true }), task("doneToday", { date: day, done: true })];
    expect(ids(todayLists(list, day).on)).toEqual(ids(tasksByDay(list, [day]).get(day)!));
  });

  it("someday lists undone tasks without a date", () => expect(ids(someday(tasks))).toEqual(["nodate"]));

  it("a week grid puts a span on each of its working days", () => {
    const week = Array.from({ length: 7 }, (_, i) => addDays("2025-03-03", i));
    const map = tasksByDay(tasks, week);
    const where = (id: string) => week.filter((d) => map.get(d)!.some((t) => t.id === id));
    expect(where("span")).toEqual(["2025-03-06", "2025-03-07"]);
    expect(where("spanWe")).toEqual(["2025-03-07", "2025-03-08", "2025-03-09"]);
    expect(where("oldSpan")).toEqual(["2025-03-03", "2025-03-04", "2025-03-05"]);
  });
});

describe("planning load", () => {
  const settings = { maxHours: 8, fireHours: 10, planWeekends: false, dayOverrides: { "2025-03-04": 4 } };
  it.each([
    ["no tasks", [], "2025-03-03", { hours: 0, limit: 8, level: "free" }],
    ["within the limit", [task("a", { date: "2025-03-03", estimate: 3 }), task("b", { date: "2025-03-03", estimate: 5 })], "2025-03-03", { hours: 8, limit: 8, level: "ok" }],
    ["over the limit", [task("a", { date: "2025-03-03", estimate: 9 })], "2025-03-03", { hours: 9, limit: 8, level: "over" }],
    ["on fire", [task("a", { date: "2025-03-03", estimate: 10 })], "2025-03-03", { hours: 10, limit: 8, level: "fire" }],
    ["a day override", [task("a", { date: "2025-03-04", estimate: 5 })], "2025-03-04", { hours: 5, limit: 4, level: "over" }],
    ["a weekend without planning", [task("a", { date: "2025-03-08", estimate: 1 })], "2025-03-08", { hours: 1, limit: 0, level: "over" }],
    ["a span spreads its estimate over working days", [task("a", { date: "2025-03-06", endDate: "2025-03-10", estimate: 6 })], "2025-03-07", { hours: 2, limit: 8, level: "ok" }],
    ["a per-day figure wins", [task("a", { date: "2025-03-06", endDate: "2025-03-10", estimate: 6, perDay: { "2025-03-07": 5 } })], "2025-03-07", { hours: 5, limit: 8, level: "ok" }],
    ["unplanned tasks do not count", [task("a", { date: "2025-03-03", estimate: 9, noPlan: true })], "2025-03-03", { hours: 0, limit: 8, level: "free" }],
  ])("%s", (_n, list, day, want) => {
    const onIt = (list as Task[]).filter((t) => tasksOn([t], day as string).length);
    expect(dayLoad(onIt, day as string, settings)).toEqual(want);
  });
});

describe("board and table", () => {
  it("puts tasks in shown columns and hidden statuses back in todo", () => {
    const tasks = [task("a"), task("b", { status: "doing" }), task("c", { status: "review" }), task("d", { done: true }), task("e", { status: "gone" })];
    const cols = boardColumns(tasks, BUILTIN_STATUSES);
    expect(cols.map((c) => [c.status.id, c.tasks.map((t) => t.id)])).toEqual([
      ["todo", ["a", "c", "e"]], ["doing", ["b"]], ["done", ["d"]],
    ]);
    const withReview = BUILTIN_STATUSES.map((s) => (s.id === "review" ? { ...s, hidden: false } : s));
    expect(boardColumns(tasks, withReview).map((c) => c.status.id)).toEqual(["todo", "doing", "review", "done"]);
    expect(boardColumns(tasks, [{ id: "doing" }]).map((c) => c.status.id)).toEqual(["doing", "todo", "done"]);
  });

  const dated = [task("b", { date: "2025-03-02" }), task("n"), task("a", { date: "2025-03-01" })];
  const pri = [task("p0"), task("p3", { important: true, urgent: true }), task("p2", { important: true })];
  const statused = [task("d", { done: true }), task("t"), task("w", { status: "doing" })];
  it.each([
    ["date", 1, dated, ["a", "b", "n"]],
    ["date", -1, dated, ["b", "a", "n"]],
    ["title", 1, dated, ["a", "b", "n"]],
    ["priority", -1, pri, ["p3", "p2", "p0"]],
    ["status", 1, statused, ["w", "t", "d"]],
    ["status", -1, statused, ["d", "t", "w"]],
  ] as const)("sorts by %s (%i), empty values last either way", (key, dir, tasks, want) => {
    expect(sortTasks([...tasks], key, dir, () => "").map((t) => t.id)).toEqual(want);
  });

  it("sorts days as the Russian collation does", () => {
    const days = ["2025-12-31", "2026-01-01", "2025-01-09", "2025-01-10", "1999-10-01", "2025-10-01", "2025-09-30"];
    const byCollation = [...days].sort(new Intl.Collator("ru").compare);
    for (const key of ["date", "deadline"] as const) {
      const tasks = days.map((d) => task(d, { [key]: d }));
      expect(sortTasks(tasks, key, 1, () => "").map((t) => t.id)).toEqual(byCollation);
    }
  });
});

describe("views", () => {
  it("reads the stored order, drops unknown and repeated views, adds the missing ones", () => {
    const views = viewsOf({ views: [{ id: "board", visible: true }, { id: "bogus" }, { id: "today", visible: false }, { id: "board", visible: false }] });
    expect(views.map((v) => v.id)).toEqual(["board", "today", "week", "month", "timeline", "table", "notes", "inbox"]);
    expect(views.slice(0, 3).map((v) => v.visible)).toEqual([true, false, true]);
    expect(viewsOf({}).filter((v) => v.visible).map((v) => v.id)).toEqual(["today", "week", "month", "inbox"]);
  });

  it("toggles one view and keeps the last shown one", () => {
    const d = doc([]);
    const shown = viewsOf(setViewVisible(d, "board", true).settings);
    expect(shown.find((v) => v.id === "board")!.visible).toBe(true);
    let only = d;
    for (const id of ["week", "month", "inbox"] as const) only = setViewVisible(only, id, false);
    expect(viewsOf(only.settings).filter((v) => v.visible).map((v) => v.id)).toEqual(["today"]);
    expect(setViewVisible(only, "today", false)).toBe(only);
    // A stored entry keeps its other fields and its own visibility key.
    const stored = doc([], { settings: { views: [{ id: "today", hidden: false, extra: 1 }] } });
    expect(setViewVisible(stored, "today", false).settings.views[0]).toEqual({ id: "today", hidden: true, visible: false, extra: 1 });
  });
});

describe("add", () => {
  it("appends without touching the old list", () => {
    const d = doc([task("a")]);
    const next = addTask(d, task("b"));
    expect(d.tasks).toHaveLength(1);
    expect(next.tasks.map((t: Task) => t.id)).toEqual(["a", "b"]);
    expect(next.tasks[0]).toBe(d.tasks[0]);
  });
});

describe("task notes", () => {
  it("go to the text page when there is one, else to the first text tab", () => {
    const a = task("a"), b = task("b");
    const d = doc([a, b], { pages: [{ id: "p", ownerKind: "task", ownerId: "b", parentId: null, content: "old" }] });
    const withTab = setTaskNotes(d, "a", "hello", 7);
    expect(taskNotes(withTab, withTab.tasks[0])).toBe("hello");
    expect(withTab.tasks[0].tabs[0]).toMatchObject({ id: "tab1", content: "hello" });
    expect(withTab.pages).toBe(d.pages);
    const withPage = setTaskNotes(d, "b", "new", 7);
    expect(withPage.pages[0]).toMatchObject({ content: "new", updatedAt: 7 });
    expect(withPage.tasks).toBe(d.tasks);
    expect(setTaskNotes(d, "b", "old")).toBe(d);
  });

  it.each(["[x] купить хлеб", "{важно} позвонить", "[1, 2", "  [ ] список"])(
    "plain notes that begin like JSON stay notes: %j", (text) => {
      const d = doc([task("a")], { pages: [{ id: "p", ownerKind: "task", ownerId: "a", parentId: null, content: "" }] });
      const next = setTaskNotes(d, "a", text, 7);
      expect(taskNotes(next, next.tasks[0])).toBe(text);
      expect(setTaskNotes(next, "a", text + "!", 8).pages[0].content).toBe(text + "!");
    });

  it.each([
    ["blocks", [{ type: "paragraph" }]],
    ["blocks as JSON text", '[{"type":"paragraph"}]'],
    ["an object as JSON text", ' {"v":1}'],
  ])("leave a page of the page editor alone: %s", (_n, content) => {
    const d = doc([task("a")], { pages: [{ id: "p", ownerKind: "task", ownerId: "a", content }] });
    const next = setTaskNotes(d, "a", "plain");
    expect(next.pages).toBe(d.pages);
    expect(next.tasks[0].tabs[0].content).toBe("plain");
  });
});
