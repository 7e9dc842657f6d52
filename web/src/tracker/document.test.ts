import { describe, expect, it } from "vitest";
import { documentText } from "./serialize";
import { deleteTask, updateTask } from "../manage/tasks";
import type { TrackerDoc } from "./store";
import {
  dropExpiredTrash, engineFlagOn, newDocument, normalizeDocument, normalizeStatuses, normalizeUi, normalizeViews,
  setInlineImageRewriter, storedForm, VIEW_DEFAULTS, warmStored, warmTasks,
} from "./document";

const NOW = Date.parse("2025-03-10T12:00:00Z");
const norm = (d: unknown) => normalizeDocument(d, { now: NOW }).doc;
const FIRST = { id: "tab1", name: "Заметки", type: "text", content: "" };

describe("new document", () => {
  it("has its keys in stored order and the default settings", () => {
    const d = newDocument();
    expect(Object.keys(d)).toEqual(["schemaVersion", "projects", "originals", "tasks", "notes", "archive", "frames",
      "ghosts", "media", "mediaFolders", "elementSets", "elementTombs", "spaces", "units", "pages", "pageTemplates",
      "databases", "people", "workspaces", "reviews", "assistant", "trash", "settings"]);
    expect(d.schemaVersion).toBe(19);
    expect(d.settings.views.map((v: any) => [v.id, v.visible])).toEqual([["today", true], ["week", true], ["month", true],
      ["timeline", false], ["board", false], ["table", false], ["notes", false], ["inbox", true]]);
    expect(d.settings.statuses.map((s: any) => [s.id, s.color, s.hidden])).toEqual([["todo", "#6E6759", false],
      ["doing", "#4C8DFF", false], ["review", "#F2A33C", true], ["changes", "#E06A5A", true], ["done", "#8FBF6E", false]]);
    expect(Object.keys(d.settings.features.gpuEngine)).toHaveLength(17);
    expect(d.settings).toMatchObject({ dayStart: 600, dayEnd: 1200, trashRetentionDays: 30, llamaIdleMin: 15, wizardDone: false, seenVersion: "" });
  });

  it("stays a first run after normalising, while a stored document without wizardDone does not", () => {
    expect(norm(newDocument()).settings.wizardDone).toBe(false);
    expect(norm({ schemaVersion: 12, settings: {} }).settings.wizardDone).toBe(true);
    expect(norm({ settings: { wizardDone: false } }).settings.wizardDone).toBe(false);
    expect(norm({ settings: { wizardDone: "yes" } }).settings.wizardDone).toBe(true);
  });
});

describe("normalisation of legacy shapes", () => {
  const legacy = () => ({
    schemaVersion: 7,
    projects: { p1: { id: "p1", name: "P", expenses: { a: { sum: 3 } }, storageMode: "cloud" }, junk: 5 },
    tasks: [{ id: "t1", perDay: [1], routes: "x", deps: { a: "t2" }, log: 4, workDays: "mon", chat: Array.from({ length: 230 }, (_, i) => i) }, "bad"],
    notes: [{ id: "n1", type: "text", content: "hello" }, { id: "n2", type: "canvas", content: "{}" }],
    ghosts: [{ id: "g1", routes: [], deps: "x" }],
    trash: { a: { id: "x", deletedAt: NOW } },
    originals: [{ id: "o1", path: "/a.vorn", kind: "weird" }, { id: "o2" }],
    settings: { downloadDir: "/tmp", aiProvider: "x", dayOverrides: 3, theme: "light", custom: 1 },
    pageTemplates: [{ id: "pt" }],
    extraKey: { kept: true },
  });

  it("turns objects into lists, drops non-objects and repairs record fields", () => {
    const d = norm(legacy());
    expect(d.projects.map((p: any) => p.id)).toEqual(["p1"]);
    expect(d.projects[0]).toMatchObject({ expenses: [{ sum: 3 }], storageMode: "shared", mediaMode: "originals", currency: "₽", folderPath: null });
    expect(d.tasks).toHaveLength(1);
    expect(d.tasks[0]).toMatchObject({ perDay: {}, routes: {}, deps: ["t2"], log: [], workDays: null, estimate: 1, done: false });
    expect(d.tasks[0].chat).toHaveLength(200);
    expect(d.tasks[0].chat[0]).toBe(30);
    expect(d.tasks[0].tabs).toEqual([{ id: "tab1", name: "Заметки", type: "text", content: "" }]);
    expect(d.ghosts[0]).toMatchObject({ routes: {}, deps: [], refKind: "task", x: 0 });
    expect(d.trash).toHaveLength(1);
    expect(d.originals).toEqual([{ id: "o1", path: "/a.vorn", kind: "canvas" }]);
  });

  // Tasks whose fields need nothing keep their lists; every other stored shape is repaired.
  it.each([
    ["no tabs", undefined, [FIRST]],
    ["an empty list", [], [FIRST]],
    ["sound tabs", [{ id: "a", type: "canvas", content: "{}" }, { id: "b", type: "edit" }], [{ id: "a", type: "canvas", content: "{}" }, { id: "b", type: "edit" }]],
    ["tabs kept by key", { x: { id: "a", type: "canvas" } }, [{ id: "a", type: "canvas" }]],
    ["a tab without a type", [{ id: "a", type: "edit" }, { id: "b", content: "" }], [{ id: "a", type: "edit" }, { id: "b", content: "", type: "text" }]],
    ["items that are not tabs", [null, 3, "x", [1]], [FIRST]],
    ["some items that are not tabs", [null, { id: "a", type: "edit" }], [{ id: "a", type: "edit" }]],
    ["not a list", "tabs", [FIRST]],
  ])("repairs task tabs stored as %s", (_name, tabs, want) => {
    const d = norm({ tasks: [{ id: "t", tabs, slots: { a: { date: "2025-03-10" } }, chat: { a: 1 } }] });
    expect(d.tasks[0].tabs).toEqual(want);
    expect(d.tasks[0].slots).toEqual([{ date: "2025-03-10" }]);
    expect(d.tasks[0].chat).toEqual([1]);
  });

  it("keeps a task's stored keys in their order, the filled ones after them", () => {
    const d = norm({ tasks: [{ title: "x", perDay: [], id: "t", done: true, workDays: 3 }] });
    expect(Object.keys(d.tasks[0]).slice(0, 6)).toEqual(["title", "perDay", "id", "done", "workDays", "endDate"]);
    expect(d.tasks[0]).toMatchObject({ perDay: {}, workDays: null, done: true });
  });

  // A file in the stored form loads and is stored again as the same text, whatever order its
  // tasks' keys come in: an unchanged load writes nothing.
  it.each([
    ["in the usual order", { id: "t", title: "x", date: "2026-03-01", done: true, gx: 4, zz: 1 }],
    ["a known key after an unknown one", { id: "t", zz: 1, title: "x", done: true }],
    ["known keys out of order", { done: true, id: "t", gx: 4, title: "x", date: "2026-03-01" }],
    ["a stored __proto__", JSON.parse('{"id":"t","__proto__":{"a":1},"title":"x"}')],
    ["the fewest keys", { id: "t" }],
  ])("stores a task with keys %s as it was read", (_, task) => {
    const text = documentText(storedForm(norm({ schemaVersion: 19, settings: { wizardDone: true }, tasks: [task] })));
    const again = documentText(storedForm(normalizeDocument(JSON.parse(text), { now: NOW, owned: true }).doc));
    expect(again).toBe(text);
    expect(JSON.parse(text).tasks[0]).toEqual(JSON.parse(JSON.stringify(task)));
    expect(Object.keys(JSON.parse(text).tasks[0])).toEqual(Object.keys(task));
    expect(Object.getPrototypeOf(norm({ tasks: [task] }).tasks[0])).toBe(Object.prototype);
  });

  it("merges the settings over the defaults and removes retired ones", () => {
    const s = norm(legacy()).settings;
    expect(s.theme).toBe("light");
    expect(s.custom).toBe(1);
    expect(s.dayOverrides).toEqual({});
    expect(s.pomoWork).toBe(30);
    for (const k of ["downloadDir", "aiProvider"]) expect(k in s).toBe(false);
    expect(norm({ settings: [1, 2] }).settings.pomoWork).toBe(30);
  });

  it("keeps default key order first and unknown top-level keys after", () => {
    const d = norm(legacy());
    const keys = Object.keys(d);
    expect(keys.slice(0, 23)).toEqual(Object.keys(newDocument()));
    expect(keys[23]).toBe("extraKey");
    expect(d.schemaVersion).toBe(19);
  });

  it("builds note tabs from the old type and content", () => {
    const d = norm(legacy());
    const [n1, n2] = d.notes;
    expect("type" in n1 || "content" in n1).toBe(false);
    expect(n2.tabs).toEqual([{ id: "tab1", name: "Заметки", type: "canvas", content: "{}" }]);
    // The text went into a root page, which the tab now points to.
    const page = d.pages.find((p: any) => p.id === n1.tabs[0].pageId);
    expect(page).toMatchObject({ title: "Заметки", content: "hello", parentId: null, ownerKind: "note", ownerId: "n1" });
  });

  it("leaves the caller's object alone and is stable when run again", () => {
    const input = legacy();
    const copy = structuredClone(input);
    const once = norm(input);
    expect(input).toEqual(copy);
    expect(norm(once)).toEqual(once);
  });

  it("repairs a handed-over object in place to the same result as a copy", () => {
    const input = legacy();
    const copied = norm(legacy());
    const owned = normalizeDocument(input, { now: NOW, owned: true }).doc;
    expect(owned).toEqual(copied);
    expect(owned.notes[0]).toBe(input.notes[0]);
  });

  it("copies values that are not plain JSON data as they are, leaving the caller's object alone", () => {
    const at = new Date(NOW);
    const deep: any = {};
    let cur = deep;
    for (let i = 0; i < 1500; i++) cur = cur.next = {};
    const input = { schemaVersion: 19, settings: { wizardDone: true }, extra: { at, tags: new Set(["a"]) }, deep };
    const out = norm(input);
    expect(out.extra.at).toEqual(at);
    expect(out.extra.at).not.toBe(at);
    expect(out.extra.tags).toEqual(new Set(["a"]));
    expect(out.deep).toEqual(deep);
    expect(out.deep).not.toBe(deep);
    expect(input.extra.at).toBe(at);
  });

  it("refuses a document that is not an object", () => {
    for (const bad of [null, [], 3, "x"]) expect(() => normalizeDocument(bad)).toThrow();
  });
});

describe("views and statuses", () => {
  it("keeps one of each known view in stored order and appends the missing ones", () => {
    const views = normalizeViews([{ id: "board", visible: true }, { id: "nope" }, { id: "today", visible: false }, { id: "board", visible: false }]);
    expect(views.map((v) => v.id)).toEqual(["board", "today", ...VIEW_DEFAULTS.map((v) => v.id).filter((id) => id !== "board" && id !== "today")]);
    expect(views[0].visible).toBe(true);
    expect(views[1].visible).toBe(false);
  });

  it("replaces translated labels and old colours, and brings back todo and done", () => {
    const tr = (key: string) => (key === "tracker.status.doing" ? ["В работе", "In progress"] : []);
    const out = normalizeStatuses([
      { id: "doing", label: "In progress", color: "#F2A33C" },
      { id: "review", label: "Мой обзор", color: "#7A8FD4" },
      { id: "custom", label: "Своё" },
      { id: "doing", label: "dup" },
    ], tr);
    expect(out.map((s) => s.id)).toEqual(["todo", "doing", "review", "custom", "done"]);
    expect(out[1]).toMatchObject({ label: "tracker.status.doing", color: "#4C8DFF" });
    expect(out[2]).toMatchObject({ label: "Мой обзор", color: "#F2A33C", hidden: true });
    expect(out[3]).toMatchObject({ label: "Своё", hidden: false });
  });
});

describe("pages and file tabs", () => {
  it("turns text tabs with content into a root page and children, once", () => {
    const d = norm({
      tasks: [
        { id: "a/b", tabs: [{ id: "t1", name: "Один", content: "first" }, { id: "t2", name: "Два", type: "text", content: "second" }] },
        { id: "c", tabs: [{ id: "x", type: "canvas", content: "{}" }] },
        { id: "e", tabs: [{ id: "y", type: "text", content: "" }] },
      ],
    });
    const rootA = d.pages.find((p: any) => p.ownerId === "a/b" && p.parentId === null);
    expect(rootA).toMatchObject({ title: "Заметки", content: "first", ownerKind: "task" });
    expect(d.pages.filter((p: any) => p.parentId === rootA.id).map((p: any) => [p.title, p.content])).toEqual([["Два", "second"]]);
    expect(d.tasks[0].tabs.map((t: any) => t.pageId)).toEqual([rootA.id, rootA.id]);
    // A task with no text tab gets an empty root page; an empty text tab gets none.
    expect(d.pages.filter((p: any) => p.ownerId === "c")).toMatchObject([{ content: "", parentId: null }]);
    expect(d.pages.some((p: any) => p.ownerId === "e")).toBe(false);
    expect(norm(d).pages).toHaveLength(d.pages.length);
  });

  it("moves file entries of an old files tab into the media library", () => {
    const files = [{ id: "f1", kind: "file", name: "a.png", size: 10, path: "/x/a.png" }, { id: "l1", kind: "link", url: "u" }];
    const d = norm({ notes: [{ id: "n", tabs: [{ id: "ft", type: "files", content: JSON.stringify(files) }] }] });
    expect(d.media).toHaveLength(1);
    const m = d.media[0];
    expect(m).toMatchObject({ name: "a.png", size: 10, ownerId: "n", homeId: "n", extPath: "/x/a.png", thumb: null });
    expect(JSON.parse(d.notes[0].tabs[0].content)).toEqual([{ id: "f1", kind: "ref", mediaId: m.id }, files[1]]);
    expect(norm(d).media).toHaveLength(1);
  });

  it("asks the canvas rewriter only about inline images and reports a change", () => {
    const doc = { tasks: [{ id: "t", tabs: [{ id: "c", type: "canvas", content: '{"items":[{"url":"data:image/png;base64,AA"}]}' }] }] };
    expect(normalizeDocument(doc).inlineImages).toBe(false);
    let seen = 0;
    setInlineImageRewriter(() => { seen++; return true; });
    try {
      expect(normalizeDocument(doc).inlineImages).toBe(true);
      expect(normalizeDocument({ tasks: [{ id: "t" }] }).inlineImages).toBe(false);
      expect(seen).toBe(1);
    } finally { setInlineImageRewriter(() => false); }
  });
});

describe("records", () => {
  it("fills defaults of frames, spaces, media, element sets and the assistant", () => {
    const d = norm({
      frames: [{ id: "f" }], spaces: [{ id: "s", content: { v: 2, items: [1] } }, { id: "s2" }],
      media: [{ id: "m", ownerId: "o" }],
      elementSets: [{ id: "e", items: [{ id: "i", mediaId: "m", name: "ok" }, { id: "j", name: "no media" }, { mediaId: "m", name: "no id" }] }],
      assistant: { chats: Array.from({ length: 90 }, (_, i) => ({ i })), mcp: { on: true } },
      pages: [{ id: "p", ownerKind: "space" }],
      databases: [{ id: "d", columns: [{ id: "c", width: 20 }, { id: "c2" }] }],
    });
    expect(d.frames[0]).toEqual({ id: "f", projectId: null, title: "Этап", color: "#7A8FD4", x: 0, y: 0, w: 420, h: 300 });
    expect(d.spaces.map((s: any) => s.content)).toEqual(['{"v":2,"items":[1]}', '{"v":2,"items":[]}']);
    expect(d.spaces[1].name).toBe("Пространство");
    expect(d.media[0]).toMatchObject({ homeId: "o", thumb: null });
    expect(d.elementSets[0].items.map((i: any) => i.id)).toEqual(["i"]);
    expect(d.assistant.chats).toHaveLength(80);
    expect(d.assistant.mcp).toEqual({ url: "http://127.0.0.1:9876", on: true });
    expect(d.assistant.bridge).toEqual({ port: 9877, on: false });
    expect(d.pages[0].ownerKind).toBeNull();
    expect(d.databases[0].columns.map((c: any) => c.width)).toEqual([60, 160]);
  });
});

describe("tasks repaired ahead", () => {
  // Stored in order, out of order, with unknown keys, missing fields, odd tabs.
  const tasks = () => [
    { id: "a", title: "Первая", projectId: null, date: "2025-03-10" },
    { date: "2025-03-11", id: "b", title: "Вторая", projectId: "p", extra: 1 },
    { id: "c", title: 7, projectId: null, date: null, tabs: { x: { content: "t" } }, slots: "no" },
    { id: "d", title: "Без вкладок", projectId: null, date: "2025-03-12", tabs: [] },
  ];
  it("gives the document the repair would give at once, a slice at a time", async () => {
    const at = (raw: any) => JSON.stringify(normalizeDocument(raw, { now: NOW, owned: true }).doc);
    const plain = at({ tasks: tasks() });
    let pauses = 0, tick = 0;
    const raw = { tasks: tasks() };
    // A clock that passes a whole slice at each look: every task is a slice of its own.
    await warmTasks(raw, async () => { pauses++; }, 8, () => (tick += 10));
    expect(pauses).toBe(4);
    expect(at(raw)).toBe(plain);
    // Each repair ahead is taken once: the same parsed tasks repaired again are repaired afresh.
    expect(at(raw)).toBe(plain);
  });
});

describe("names, titles and ids", () => {
  it.each([[null, ""], [5, "5"], [{ first: "A" }, ""], [true, ""], [["A"], ""]])("a person named %j reads as %j", (name, want) => {
    expect(norm({ people: [{ id: "u", name }] }).people[0].name).toBe(want);
  });

  // A title or name that is not text would be drawn as a child, sorted with localeCompare or trimmed.
  it.each([[5, "5"], [0, "0"], [null, ""], [{ text: "x" }, ""], [["x"], ""], [false, ""]])("a title or project name %j reads as %j", (odd, want) => {
    const sound = [{ id: "s", title: "Монтаж", date: "2025-03-10", startMin: 600 }, { id: "m", date: "2025-03-11" }];
    const d = norm({ schemaVersion: 19, settings: { wizardDone: true }, tasks: [{ id: "t", title: odd }, ...sound],
      projects: [{ id: "p", name: odd }, { id: "q" }] });
    expect(d.tasks[0].title).toBe(want);
    expect(d.projects[0].name).toBe(want);
    const stored = JSON.parse(documentText(storedForm(d)));
    expect(stored.tasks.slice(1)).toEqual(sound);
    expect(stored.projects[1]).toEqual({ id: "q" });
  });

  it("gives a missing, empty, non-text or repeated task or project id a fresh one; the first keeps its own", () => {
    const bad = [{}, { id: "" }, { id: 7 }, { id: null }, { id: "a" }];
    const d = norm({
      tasks: [{ id: "a", title: "first" }, ...bad.map((t, i) => ({ ...t, title: "t" + i })), { id: "b", title: "last" }],
      projects: [{ id: "a", name: "first" }, ...bad.map((p, i) => ({ ...p, name: "p" + i })), { id: "b", name: "last" }],
    });
    for (const [list, field, prefix] of [[d.tasks, "title", "t"], [d.projects, "name", "p"]] as const) {
      const ids = list.map((r: any) => r.id);
      expect(ids.every((id: unknown) => typeof id === "string" && id !== "")).toBe(true);
      expect(new Set(ids).size).toBe(7);
      expect([ids[0], ids[6]]).toEqual(["a", "b"]);
      expect(list.map((r: any) => r[field])).toEqual(["first", ...bad.map((_, i) => prefix + i), "last"]);
      expect(Object.keys(list[1])[0]).toBe("id");
    }
    const left = deleteTask(d as TrackerDoc, "a").tasks;
    expect(left.map((t: any) => t.title)).toEqual(["t0", "t1", "t2", "t3", "t4", "last"]);
    expect(updateTask(d as TrackerDoc, left[4].id, { done: true }).tasks.filter((t: any) => t.done).map((t: any) => t.title)).toEqual(["t4"]);
  });
});

describe("workspaces, modes and engine flags", () => {
  it("merges the old per-area tab sets into docs when docs is missing", () => {
    const w = norm({
      workspaces: {
        active: "nowhere",
        notes: { tabs: [{ id: "1", kind: "note", objectId: "n" }, { id: "2", kind: "canvas", objectId: "c" }], recent: [{ kind: "note", objectId: "n", at: 1 }] },
        canvas: { tabs: [{ id: "3", kind: "task", objectId: "t" }, { id: "1", kind: "note", objectId: "n" }], recent: [{ kind: "task", objectId: "t", at: 5 }] },
        three: { tabs: [{ id: "s" }], activeTabId: "s" },
      },
    }).workspaces;
    expect(w.active).toBe("manage");
    expect(w.docs.tabs.map((t: any) => t.id)).toEqual(["1", "3"]);
    expect(w.docs.activeTabId).toBe("1");
    expect(w.docs.recent.map((r: any) => r.at)).toEqual([5, 1]);
    expect(w.notes.tabs).toEqual([]);
    expect(w.canvas.tabs).toEqual([]);
    expect(w.three.activeTabId).toBe("s");
  });

  it("keeps docs rules: known kinds, an existing active tab, at most 12 recent", () => {
    const w = norm({
      workspaces: { active: "edit", docs: {
        tabs: [{ id: "a", kind: "task", objectId: "t" }, { id: "b", kind: "task" }, { kind: "note", objectId: "n" }],
        activeTabId: "zz", recent: Array.from({ length: 20 }, (_, i) => ({ kind: "task", objectId: "t" + i, at: i })),
      } },
    }).workspaces;
    expect(w.active).toBe("edit");
    expect(w.docs.tabs).toEqual([{ id: "a", kind: "task", objectId: "t", pageTabId: null }]);
    expect(w.docs.activeTabId).toBe("a");
    expect(w.docs.recent).toHaveLength(12);
  });

  it("keeps only boolean engine flags and forces the app mode", () => {
    const s = norm({ settings: { appMode: "pro", seenVersion: 5, features: { gpuEngine: { enabled: "yes", split: true, bogus: true } } } }).settings;
    expect(s.appMode).toBe("manage");
    expect(s.seenVersion).toBe("");
    expect(s.features.gpuEngine.enabled).toBe(false);
    expect(s.features.gpuEngine.split).toBe(true);
    expect("bogus" in s.features.gpuEngine).toBe(false);
    expect(norm({ settings: { appMode: "design" } }).settings.appMode).toBe("design");
  });

  it.each([
    [{ enabled: true, split: true }, true],
    [{ enabled: false, split: true }, false],
    [{ enabled: true, split: false }, false],
    [{ enabled: true, split: "true" }, false],
    [{ split: true }, false],
  ])("engineFlagOn %j → %s", (gpuEngine, on) => {
    expect(engineFlagOn({ features: { gpuEngine } }, "split")).toBe(on);
  });
  it("engineFlagOn survives missing settings", () => {
    expect(engineFlagOn(undefined, "split")).toBe(false);
    expect(engineFlagOn({ features: null }, "split")).toBe(false);
  });
});

describe("interface preferences", () => {
  it.each([
    ["ganttH", 50, 160], ["ganttH", 0, 0], ["ganttH", 9000, 4000],
    ["editMixer", 20, 110], ["outliner", { width: 999, open: true }, { width: 460, open: true }],
    ["reviewPanel", 100, 240], ["fbChatPanel", 700, 560],
    ["neuroQuality", "ultra", "medium"], ["lang", "de", ""], ["feedbackAuthor", "x".repeat(50), "x".repeat(40)],
    ["supportSeen", "s".repeat(70), "s".repeat(64)],
    ["reviewPen", { w: 0, op: 0 }, { color: "#FF4D4D", w: 1, bw: 24, size: 24, hard: 0.8, op: 0.05 }],
    ["reviewPip", { w: 1000 }, { x: 16, y: 16, w: 720, hidden: false }],
    ["assistant", { width: 100, side: 999, inputH: 900 }, { width: 340, side: 420, inputH: 600 }],
    ["reviewSound", { vol: 3 }, { muted: false, vol: 1 }],
    ["editSplit", { top: 0.99 }, { top: 0.85 }],
    ["d3", { nav: "max", wire: "only" }, { nav: "blender", fill: "solid", wire: "only", bg: "dark" }],
    ["headerWidths", { a: 900, b: "x" }, { a: 700 }],
    ["canvasViews", { c1: { x: 1, y: Infinity, z: NaN, k: 2 } }, { c1: { x: 1, k: 2 } }],
  ])("%s: %j → %j", (key, value, want) => {
    expect(normalizeUi({ [key]: value })[key]).toEqual(want);
  });

  it("limits lists: recent commands, generation times and models", () => {
    const genTimes: Record<string, number[]> = {};
    for (let i = 0; i < 70; i++) genTimes["m" + i] = [1, 2, 3, 4, 5, 6, 4_000_000];
    genTimes["x".repeat(130)] = [1];
    const ui = normalizeUi({ recentCommands: Array.from({ length: 15 }, (_, i) => "c" + i), genTimes });
    expect(ui.recentCommands).toHaveLength(10);
    expect(Object.keys(ui.genTimes)).toHaveLength(64);
    expect(ui.genTimes["m69"]).toEqual([2, 3, 4, 5, 6]);
    expect(Object.keys(ui.genTimes).at(-1)).toHaveLength(120);
  });

  it("leaves an empty ui empty", () => {
    expect(norm({ settings: { ui: {} } }).settings.ui).toEqual({});
    expect(norm({ settings: { ui: 4 } }).settings.ui).toEqual({});
  });
});

describe("trash", () => {
  const day = 86_400_000;
  it("drops entries 30 days old or more and keeps the rest", () => {
    const doc = { trash: [
      { id: "old", deletedAt: NOW - 30 * day }, { id: "new", deletedAt: NOW - 29 * day },
      { id: "iso", deletedAt: new Date(NOW - 40 * day).toISOString() }, { id: "none" },
    ] };
    expect(dropExpiredTrash(doc, NOW).trash.map((e: any) => e.id)).toEqual(["new", "none"]);
    const fresh = { trash: [{ id: "a", deletedAt: NOW }] };
    expect(dropExpiredTrash(fresh, NOW)).toBe(fresh);
  });
});

describe("the stored form", () => {
  const opts = { now: Date.parse("2025-03-10T12:00:00Z") };
  const legacy = {
    schemaVersion: 14,
    projects: [{ id: "p1", name: "Клип" }, { id: "p2", storageMode: "folder", folderPath: "/x", discount: 0.1 }],
    tasks: [
      { id: "t1", title: "Монтаж", date: "2025-03-10", startMin: 600 },
      { id: "t2", title: "со слотами", date: "2025-03-11", slots: [{ date: "2025-03-12", endDate: null, startMin: null, endMin: null }] },
      { id: "t3", estimate: null, deadline: "2025-04-01", done: true, perDay: { "2025-03-10": 2 }, tabs: [{ id: "tab1", name: "Заметки", content: "текст" }] },
      { id: "t4", tabs: [{ id: "e", type: "edit", content: "{}" }], chat: [{ role: "user", text: "привет" }] },
    ],
    notes: [{ id: "n1", type: "text", content: "старая заметка" }, { id: "n2" }],
    settings: { wizardDone: false, views: [{ id: "board", visible: true }] },
  };

  it("reads back as the same document, and writes the same text again", () => {
    const once = normalizeDocument(legacy, opts).doc;
    const text = documentText(storedForm(once));
    const again = normalizeDocument(JSON.parse(text), opts).doc;
    expect(again).toEqual(once);
    expect(documentText(storedForm(again))).toBe(text);
  });

  it("worked out ahead a slice at a time, gives the same stored form and text", async () => {
    const doc = normalizeDocument(legacy, opts).doc;
    const expected = documentText(storedForm(normalizeDocument(legacy, opts).doc));
    // Each record costs a tick of this clock: a slice of 2 ticks pauses after every few records.
    let tick = 0, pauses = 0;
    await warmStored(doc, async () => { pauses++; }, 2, () => tick++);
    expect(pauses).toBeGreaterThan(1);
    expect(documentText(storedForm(doc))).toBe(expected);
    // Nothing left to do for the same records.
    pauses = 0;
    await warmStored(doc, async () => { pauses++; }, 0, () => tick++);
    expect(pauses).toBe(0);
  });

  it("leaves out what a load fills in and keeps everything else", () => {
    const doc = normalizeDocument(legacy, opts).doc;
    const stored = JSON.parse(documentText(storedForm(doc)));
    const [t1, t2, t3, t4] = stored.tasks;
    expect(t1).toEqual({ id: "t1", title: "Монтаж", date: "2025-03-10", startMin: 600 });
    expect(t2.slots).toEqual(legacy.tasks[1].slots);
    expect(t3).toMatchObject({ estimate: null, deadline: "2025-04-01", done: true, perDay: { "2025-03-10": 2 } });
    expect(t3.tabs[0].pageId).toBeTruthy();
    expect(t4.chat).toHaveLength(1);
    expect(t4.tabs[0].type).toBe("edit");
    expect(stored.projects[0]).toEqual({ id: "p1", name: "Клип" });
    expect(stored.projects[1]).toMatchObject({ storageMode: "folder", folderPath: "/x", discount: 0.1 });
    // A stored false wizardDone must stay: a document without one reads as past the wizard.
    expect(stored.settings.wizardDone).toBe(false);
    expect(Object.keys(stored)).toEqual(Object.keys(doc));
    expect(stored.notes.map((n: any) => n.id)).toEqual(["n1", "n2"]);
    expect(documentText(storedForm(doc)).length).toBeLessThan(JSON.stringify(doc).length);
  });

  it("keeps a record's stored form and text while the record keeps its identity", () => {
    const doc = normalizeDocument(legacy, opts).doc;
    const a = storedForm(doc);
    const next = { ...doc, tasks: doc.tasks.map((t: any) => (t.id === "t2" ? { ...t, title: "новое" } : t)) };
    const b = storedForm(next);
    expect(b.tasks[0]).toBe(a.tasks[0]);
    expect(b.tasks[1]).not.toBe(a.tasks[1]);
    expect(storedForm(next).tasks).toBe(b.tasks);
    expect(b.settings).toBe(a.settings);
    expect(documentText(b)).toBe(JSON.stringify(b));
  });
});

describe("record defaults", () => {
  // Each field is filled only where it is missing, and a stored value (null too) stays as it was.
  it.each([["tasks"], ["projects"], ["notes"]] as const)("fill each missing field of %s and keep stored ones", (list) => {
    const filled = (rec: object) => (norm({ [list]: [{ id: "x", ...rec }] }) as any)[list][0];
    const blank = filled({});
    const checked = new Set(["id", "tabs", "chat", "slots", "pageId", "storageMode", "mediaMode", "folderPath"]);
    const fields = Object.keys(blank).filter((k) => !checked.has(k));
    expect(fields.length).toBeGreaterThan(5);
    for (const k of fields) {
      const kept = Array.isArray(blank[k]) ? [["stored"]] : blank[k] !== null && typeof blank[k] === "object" ? [{ stored: 1 }] : [null, k === "workDays" ? [1, 2] : "stored"];
      for (const stored of kept) {
        const rec = filled({ [k]: stored });
        expect(rec[k], k).toEqual(stored);
        for (const other of fields) if (other !== k) expect(rec[other], other + " beside " + k).toEqual(blank[other]);
        // The filled fields come in one fixed order, and the stored form keeps the stored one after the id.
        expect(Object.keys(rec).filter((x) => x !== k)).toEqual(Object.keys(blank).filter((x) => x !== k));
        const kept = Object.keys((storedForm({ [list]: [rec] }) as any)[list][0]);
        if (kept.length > 1) expect(kept.slice(0, 2)).toEqual(["id", k]);
      }
    }
  });
});

describe("the document text", () => {
  it.each([
    ["plain values", { a: 1, b: "x", c: null, d: true }],
    ["lists with holes and undefined", { a: [1, undefined, { x: undefined, y: 2 }], b: undefined, c: [] }],
    ["unicode and escapes", { "ключ\n": ["\u2028", "\"", "\\"], "1": "numeric key first" }],
    ["nested records", { tasks: [{ id: "t", tabs: [{ id: "a", content: "c" }] }], settings: { ui: {} } }],
  ])("is JSON.stringify's for %s", (_name, doc) => {
    expect(documentText(doc as any)).toBe(JSON.stringify(doc));
  });
});
