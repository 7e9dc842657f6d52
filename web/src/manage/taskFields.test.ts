import { describe, expect, it } from "vitest";
import { newTask, type Task } from "./tasks";
import { cleanDeps, cleanPerDay, initials, nextRepeatDay, parseSpent, repeatOf, tasksStarting, waitingFor, withNextOccurrence } from "./taskFields";
import { setDone } from "./tasks";

const task = (id: string, f: Partial<Task> = {}) => newTask(f, id);

describe("repeat", () => {
  it.each([
    ["2025-03-03", { every: "day", interval: 2 }, "2025-03-05"],
    ["2025-03-07", { every: "weekdays", interval: 1 }, "2025-03-10"], // Friday → Monday
    ["2025-03-03", { every: "week", interval: 1 }, "2025-03-10"],
    ["2025-01-31", { every: "month", interval: 1 }, "2025-02-28"],
    ["2024-02-29", { every: "year", interval: 1 }, "2025-02-28"],
    ["2025-11-15", { every: "month", interval: 3 }, "2026-02-15"],
  ] as const)("%s %j → %s", (day, r, want) => {
    expect(nextRepeatDay(day, r)).toBe(want);
  });

  // The day of the month outlives a short month: completing each occurrence in turn.
  it.each([
    ["2025-01-31", { every: "month", interval: 1 }, ["2025-02-28", "2025-03-31", "2025-04-30", "2025-05-31"]],
    ["2025-01-30", { every: "month", interval: 1 }, ["2025-02-28", "2025-03-30", "2025-04-30"]],
    ["2024-02-29", { every: "year", interval: 1 }, ["2025-02-28", "2026-02-28", "2027-02-28", "2028-02-29"]],
    ["2025-01-15", { every: "month", interval: 1 }, ["2025-02-15", "2025-03-15"]],
  ] as const)("from %s %j", (date, rule, want) => {
    let doc: { schemaVersion: number; tasks: Task[] } = { schemaVersion: 19, tasks: [task("t0", { date, repeat: rule })] };
    const got: string[] = [];
    for (let i = 0; i < want.length; i++) {
      const open = doc.tasks[doc.tasks.length - 1];
      doc = setDone(doc, open.id, true) as typeof doc;
      got.push(String(doc.tasks[doc.tasks.length - 1].date));
    }
    expect(got).toEqual(want);
  });

  it("a date moved by hand keeps its own day from then on", () => {
    const t = task("a", { date: "2025-03-15", repeat: { every: "month", interval: 1, day: 31 } });
    const out = withNextOccurrence({ schemaVersion: 19, tasks: [t] }, t, "n");
    expect(out.tasks[1].date).toBe("2025-04-15");
    expect(out.tasks[1].repeat).toEqual({ every: "month", interval: 1 });
  });

  it("reads only known rules", () => {
    expect(repeatOf({ repeat: null })).toBeNull();
    expect(repeatOf({ repeat: { every: "hour" } })).toBeNull();
    expect(repeatOf({ repeat: { every: "week", interval: 0 } })).toEqual({ every: "week", interval: 1 });
  });

  it("completing makes the next open occurrence; the done one loses the rule", () => {
    const t = task("a", { title: "Отчёт", date: "2025-03-03", endDate: "2025-03-04", startMin: 600, done: true, doneAt: 1, spentMinutes: 30,
      repeat: { every: "week", interval: 1 } });
    const doc = { schemaVersion: 19, tasks: [t, task("b")] };
    const out = withNextOccurrence(doc, t, "n");
    expect(out.tasks.map((x: Task) => x.id)).toEqual(["a", "b", "n"]);
    expect(out.tasks[0].repeat).toBeNull();
    expect(out.tasks[1]).toBe(doc.tasks[1]);
    expect(out.tasks[2]).toMatchObject({ title: "Отчёт", date: "2025-03-10", endDate: "2025-03-11", startMin: 600, done: false, doneAt: null, spentMinutes: 0,
      repeat: { every: "week", interval: 1 } });
    const undated = task("c", { repeat: { every: "day", interval: 1 } });
    const d2 = { schemaVersion: 19, tasks: [undated] };
    expect(withNextOccurrence(d2, undated)).toBe(d2);
  });
});

describe("dependencies", () => {
  const a = task("a", { deps: ["b"] });
  const b = task("b", { deps: ["c"] });
  const c = task("c", { done: true });
  const byId = new Map([a, b, c].map((t) => [t.id, t]));
  it("a task waits only for open dependencies", () => {
    expect(waitingFor(a, byId).map((t) => t.id)).toEqual(["b"]);
    expect(waitingFor(b, byId)).toEqual([]);
  });
  it("loops, itself, unknown ids and repeats are dropped", () => {
    expect(cleanDeps("c", ["a", "b", "c", "zz", "a"], byId)).toEqual([]);
    expect(cleanDeps("a", ["b", "c", "b"], byId)).toEqual(["b", "c"]);
  });
});

describe("time and people", () => {
  it.each([["1:30", 90], ["45", 45], ["", 0], ["0:05", 5], ["1:75", undefined], ["abc", undefined], ["-3", undefined]])("spent %j", (text, want) => {
    expect(parseSpent(text)).toBe(want);
  });
  it("per-day hours are kept for the task's own days only", () => {
    const t = { date: "2025-03-07", endDate: "2025-03-10", includeWeekends: false };
    expect(cleanPerDay(t, { "2025-03-07": 2, "2025-03-08": 3, "2025-03-10": -1, "2025-03-11": 1, x: 1 })).toEqual({ "2025-03-07": 2 });
  });
  it("initials", () => {
    expect(initials("анна петрова")).toBe("АП");
    expect(initials("  ")).toBe("?");
  });
  it("each start is told once as the clock passes it", () => {
    const list = [task("a", { date: "2025-03-03", startMin: 600 }), task("b", { date: "2025-03-03", startMin: 601, done: true }), task("c", { date: "2025-03-04", startMin: 600 })];
    expect(tasksStarting(list, "2025-03-03", 599, 600).map((t) => t.id)).toEqual(["a"]);
    expect(tasksStarting(list, "2025-03-03", 600, 700)).toEqual([]);
  });
});

describe("completing through setDone", () => {
  it("a repeating task with a date gets its next occurrence; reopening makes none", () => {
    const t = task("a", { title: "Ежедневно", date: "2025-03-03", repeat: { every: "day", interval: 1 } });
    const doc = { schemaVersion: 19, tasks: [t] };
    const done = setDone(doc, "a", true, 5);
    expect(done.tasks).toHaveLength(2);
    expect(done.tasks[0]).toMatchObject({ id: "a", done: true, doneAt: 5, repeat: null });
    expect(done.tasks[1]).toMatchObject({ title: "Ежедневно", date: "2025-03-04", done: false, repeat: { every: "day", interval: 1 } });
    const reopened = setDone(done, "a", false);
    expect(reopened.tasks).toHaveLength(2);
  });
});
