import { describe, expect, it } from "vitest";
import { createUndoStack, revert } from "./undo";

const task = (id: string, extra: Record<string, unknown> = {}): Record<string, any> => ({ id, title: id, done: false, ...extra });
const base = () => ({
  schemaVersion: 19,
  tasks: [task("a"), task("b", { deps: ["c"] }), task("c")],
  pages: [{ id: "p1", ownerId: "c" }],
  settings: { ui: { lang: "ru" }, views: [{ id: "today", visible: true }], mediaGcRuns: 1 },
});
const without = (doc: ReturnType<typeof base>, id: string) => ({
  ...doc,
  tasks: doc.tasks.filter((t) => t.id !== id).map((t) => (t.deps?.includes(id) ? { ...t, deps: [] } : t)),
  pages: doc.pages.filter((p) => p.ownerId !== id),
});

describe("taking a change back", () => {
  it("gives the earlier document itself when nothing happened since", () => {
    const before = base();
    const after = without(before, "c");
    expect(revert(before, after, after)).toBe(before);
  });

  it("keeps what changed since in parts the change did not touch", () => {
    const before = base();
    const after = without(before, "c");
    const later = { ...after, settings: { ...after.settings, mediaGcRuns: 2, ui: { lang: "en" } } };
    const back = revert(before, after, later) as any;
    expect(back.tasks).toBe(before.tasks);
    expect(back.pages).toBe(before.pages);
    expect(back.settings).toBe(later.settings);
  });

  it("puts a deleted record back at its place and keeps a record added since", () => {
    const before = base();
    const after = without(before, "b");
    const later = { ...after, tasks: [...after.tasks.map((t) => (t.id === "a" ? { ...t, title: "A!" } : t)), task("d")] };
    const back = revert(before, after, later) as any;
    expect(back.tasks.map((t: any) => t.id)).toEqual(["a", "b", "c", "d"]);
    expect(back.tasks[0].title).toBe("A!");
    expect(back.tasks[1]).toBe(before.tasks[1]);
  });

  it("takes back one field of a record while another field changed since stays", () => {
    const before = base();
    const after = { ...before, tasks: before.tasks.map((t) => (t.id === "a" ? { ...t, done: true } : t)) };
    const later = { ...after, tasks: after.tasks.map((t) => (t.id === "a" ? { ...t, title: "renamed" } : t)) };
    const back = revert(before, after, later) as any;
    expect(back.tasks[0]).toEqual({ id: "a", title: "renamed", done: false });
    expect(back.tasks[1]).toBe(before.tasks[1]);
  });

  it("removes a key the change added and brings back a key it removed", () => {
    const before = { a: 1, b: 2 } as Record<string, number>;
    const after = { a: 1, c: 3 } as Record<string, number>;
    expect(revert(before, after, { ...after, d: 4 })).toEqual({ a: 1, b: 2, d: 4 });
  });
});

describe("the undo stack", () => {
  it("keeps the last 40 changes, oldest dropped", () => {
    const s = createUndoStack<any>(40);
    let doc: any = { n: 0 };
    for (let i = 1; i <= 45; i++) { const next = { n: i }; s.push({ label: "n", prev: doc, next }); doc = next; }
    expect(s.size()).toBe(40);
    for (let i = 0; i < 40; i++) doc = s.undo(doc)!.doc;
    expect(doc).toEqual({ n: 5 });
    expect(s.undo(doc)).toBeNull();
  });

  it("redoes what was undone, in order, until a new change comes", () => {
    const s = createUndoStack<any>(40);
    const d0 = base();
    const d1 = without(d0, "a");
    const d2 = without(d1, "b");
    s.push({ label: "del", prev: d0, next: d1 });
    s.push({ label: "del", prev: d1, next: d2 });
    let cur: any = s.undo(d2)!.doc;
    cur = s.undo(cur)!.doc;
    expect(cur).toBe(d0);
    cur = s.redo(cur)!.doc;
    expect(cur.tasks.map((t: any) => t.id)).toEqual(["b", "c"]);
    expect(s.redoSize()).toBe(1);
    const d3 = { ...cur, tasks: [] };
    s.push({ label: "clear", prev: cur, next: d3 });
    expect(s.redoSize()).toBe(0);
    expect(s.redo(d3)).toBeNull();
  });

  it("takes back an entry of created ids by removing those records", () => {
    const s = createUndoStack<any>(40);
    const doc = { tasks: [task("a"), task("n")], notes: [{ id: "n2" }] };
    s.push({ label: "add", created: ["n", "n2"] });
    expect(s.undo(doc)!.doc).toEqual({ tasks: [task("a")], notes: [] });
    expect(s.redoSize()).toBe(0);
  });
});

describe("one edit that goes on", () => {
  it("is taken back as one step while nothing came in between, and ends when something does", () => {
    const s = createUndoStack<any>(40);
    const d0 = base();
    const d1 = { ...d0, tasks: d0.tasks.map((t) => (t.id === "a" ? { ...t, title: "A" } : t)) };
    const d2 = { ...d1, tasks: d1.tasks.map((t) => (t.id === "a" ? { ...t, title: "AB" } : t)) };
    const entry = { label: "task", prev: d0, next: d1 };
    s.push(entry);
    expect(s.amend(entry, d2)).toBe(true);
    expect(s.size()).toBe(1);
    const back = s.undo(d2)!;
    expect(back.doc.tasks[0].title).toBe("a");
    // Undone, then another change: the session's entry is no longer the newest.
    const other = { label: "task", prev: d0, next: without(d0, "c") };
    s.push(other);
    expect(s.amend(entry, d2)).toBe(false);
    expect(s.size()).toBe(1);
  });
});
