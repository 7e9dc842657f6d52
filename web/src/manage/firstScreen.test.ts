import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { createElement as h } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { MantineProvider } from "@mantine/core";
import { theme } from "../ui/theme";
import { normalizeDocument } from "../tracker/document";
import { addDays } from "./dates";
import { TodayView } from "./views";
import { keptRows, screenKey, todayHtml } from "./firstScreen";
import { newTask, projectMap, type Task } from "./tasks";

// One fixed day: Today reads the clock again as it draws.
beforeAll(() => { vi.useFakeTimers({ toFake: ["Date"] }); vi.setSystemTime(new Date(2026, 0, 15, 12)); });
afterAll(() => { vi.useRealTimers(); });
const today = "2026-01-15";
const task = (id: string, f: Partial<Task> = {}) => newTask({ title: "Задача " + id, date: today, ...f }, id);

function docOf(tasks: Task[]) {
  const raw = {
    schemaVersion: 19,
    projects: [{ id: "p1", name: "Сайт <новый>", color: "#E06A5A" }, { id: "p2", name: "Без цвета", color: null }],
    tasks,
    settings: { maxHours: 8, fireHours: 10, planWeekends: true, wizardDone: true },
  };
  return normalizeDocument(raw, { now: Date.now() }).doc as Record<string, any>;
}

// The page's own first draw of Today, as the first screen must repeat it.
function pageToday(doc: Record<string, any>): string {
  const view = h(TodayView, {
    doc: doc as any, tasks: doc.tasks, projects: projectMap(doc as any), readOnly: false, openClicks: 2, onOpen: () => {}, locale: "ru-RU",
  });
  return renderToStaticMarkup(h(MantineProvider, { theme, defaultColorScheme: "dark", withCssVariables: false, withGlobalClasses: false }, view));
}

describe("the first screen's rows", () => {
  // Every part a row may show, and more lines than the first draw holds (it stops at the fold).
  const tasks: Task[] = [
    task("late", { date: addDays(today, -3), important: true }),
    task("late-done", { date: addDays(today, -2), done: true }),
    task("timed", { startMin: 9 * 60 + 15, endMin: 10 * 60, projectId: "p1" }),
    task("flags", { startMin: 600, important: true, urgent: true, deadline: addDays(today, 4), projectId: "p2" }),
    task("marks", { startMin: 610, repeat: { every: "week" }, spentMinutes: 95, estimate: 2 } as Partial<Task>),
    task("odd", { startMin: 620, title: `<b>&"'</b>` }),
    task("untitled", { startMin: 630, title: "" }),
    ...Array.from({ length: 8 }, (_, i) => task("n" + i, { startMin: 12 * 60 + i })),
    task("done", { done: true }),
    // Beyond the fold: not in the first draw.
    ...Array.from({ length: 30 }, (_, i) => task("d" + i, { done: true })),
  ];

  it("are the page's first draw of Today, markup for markup", () => {
    const doc = docOf(tasks);
    const own = todayHtml(doc, today, "ru-RU");
    expect(own).not.toBeNull();
    expect(own).toBe(pageToday(doc));
    for (const part of ["&lt;b&gt;&amp;&quot;&#x27;&lt;/b&gt;", "task-deadline", "flag-repeat", "task-spent", 'data-done="true"', "flag-urg", "Без названия"])
      expect(own).toContain(part);
  });

  it.each([
    ["a task waiting for another", { deps: ["x"] }],
    ["a task with a person", { assigneeId: "u1" }],
  ])("are not drawn for %s in view", (_name, extra) => {
    expect(todayHtml(docOf([task("a", extra as Partial<Task>)]), today, "ru-RU")).toBeNull();
  });

  it("are not drawn for a day without tasks (the page shows its empty text)", () => {
    expect(todayHtml(docOf([task("later", { date: addDays(today, 2) })]), today, "ru-RU")).toBeNull();
  });
});

describe("the kept screen", () => {
  // The record as first.js reads it from local storage: unchecked, null where it is no JSON.
  const asRead = (value: string | null): unknown => { try { return JSON.parse(value ?? "null"); } catch { return null; } };
  const doc = docOf([task("one")]);
  const key = screenKey("/assets/index-a.js", "ru", doc);

  it("takes today's rows when it was kept for the same build, language and settings", () => {
    const kept = JSON.stringify({ build: "/assets/index-a.js", key, html: "<header>x</header><!--vorn-first-today--><footer></footer>", scheme: "dark" });
    expect(keptRows(asRead(kept), key, doc, today, "ru-RU")).toBe(todayHtml(doc, today, "ru-RU"));
  });

  it.each([
    ["nothing kept", null],
    ["a broken record", "{not json"],
    ["a screen without the view", JSON.stringify({ key, html: "<header>x</header>" })],
    ["another build's screen", JSON.stringify({ key: screenKey("/assets/index-b.js", "ru", doc), html: "<!--vorn-first-today-->" })],
    ["another language's screen", JSON.stringify({ key: screenKey("/assets/index-a.js", "en", doc), html: "<!--vorn-first-today-->" })],
  ])("is not used with %s", (_name, value) => {
    expect(keptRows(asRead(value), key, doc, today, "ru-RU")).toBeNull();
  });

  it("is keyed by the settings and the open area, and keeps no setting's text", () => {
    const secret = { ...doc, settings: { ...doc.settings, gcalToken: "very-secret-token" } };
    const k = screenKey("b", "ru", secret);
    expect(k).not.toContain("secret");
    expect(k).toBe(screenKey("b", "ru", { ...secret, tasks: [] }));
    expect(k).toBe(screenKey("b", "ru", { ...secret, settings: { ...secret.settings, mediaGcRuns: 12, aiCaps: { llm: true } } }));
    expect(k).not.toBe(screenKey("b", "ru", { ...secret, settings: { ...secret.settings, maxHours: 7 } }));
    expect(k).not.toBe(screenKey("b", "ru", { ...secret, workspaces: { active: "edit" } }));
  });
});
