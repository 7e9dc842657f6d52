import { describe, expect, it } from "vitest";
import { RECENT_MAX, addSizes, orderProjects, renamedFile, sizeFolders, withProjectOpened, withUnitPlace } from "./projects";
import { areasOn, isPicture } from "./common";
import { ru } from "../dict/projects.ru";
import { en } from "../dict/projects.en";
import { ru as allRu } from "../dict/ru";
import { en as allEn } from "../dict/en";
import type { UnitView } from "../tracker/unitsApi";

const view = (id: string, over: Record<string, unknown> = {}) =>
  ({ unit: { id, name: id, root: "/p/" + id, file: "/p/" + id + "/" + id + ".vornd", at: "2026-01-01T00:00:00Z", editedAt: "2026-01-01T00:00:00Z", ...over },
     awake: false, failed: false, newer: false, changed: false, progress: null }) as unknown as UnitView;

describe("the project list", () => {
  it("lists only units with a folder, the last edited first, equal times in document order", () => {
    const got = orderProjects([
      view("a"), view("noRoot", { root: null }), view("b", { editedAt: "2026-03-01T00:00:00Z" }),
      view("c"), view("d", { editedAt: "not a time" }), view("e", { at: "2026-02-01T00:00:00Z" }),
    ]);
    expect(got.map((v) => v.unit.id)).toEqual(["b", "e", "a", "c", "d"]);
  });

  it("puts the last opened first; projects never opened follow by their last edit", () => {
    const views = [
      view("a", { editedAt: "2026-05-01T00:00:00Z" }), view("b"), view("c"), view("d", { editedAt: "2026-04-01T00:00:00Z" }), view("e"),
    ];
    const recent = [
      { kind: "unit", objectId: "c", pageTabId: null, at: 300 },
      // Another kind with the same id and a broken entry do not count; the unit opened on a page tab does.
      { kind: "task", objectId: "a", pageTabId: null, at: 900 },
      { kind: "unit", objectId: "e", pageTabId: "pg1", at: 250 },
      { kind: "unit", objectId: 7, at: 700 },
      { kind: "unit", objectId: "b", pageTabId: null, at: 200 },
      // An older entry of the same project does not move it back.
      { kind: "unit", objectId: "c", pageTabId: null, at: 100 },
    ];
    expect(orderProjects(views, recent).map((v) => v.unit.id)).toEqual(["c", "e", "b", "a", "d"]);
    // Opening one that was edited last but never opened brings it to the top; the edit alone does not.
    let doc: Record<string, any> = { workspaces: { docs: { tabs: [], activeTabId: null, recent } } };
    doc = withProjectOpened(doc, "d", 1000);
    expect(orderProjects(views, doc.workspaces.docs.recent).map((v) => v.unit.id)).toEqual(["d", "c", "e", "b", "a"]);
  });

  it("notes an opened project once, newest first, within the list's bound, keeping the rest of the document", () => {
    const tabs = [{ id: "t1", kind: "task", objectId: "x", pageTabId: null }];
    const recent = Array.from({ length: RECENT_MAX }, (_, i) => ({ kind: i % 2 ? "task" : "unit", objectId: "o" + i, pageTabId: null, at: 100 - i }));
    const doc = { tasks: [1], workspaces: { active: "manage", docs: { tabs, activeTabId: "t1", recent: [...recent.slice(0, 3), { kind: "unit", objectId: "p", pageTabId: null, at: 1 }, ...recent.slice(3)] } } };
    const next = withProjectOpened(doc, "p", 5000);
    const got = next.workspaces.docs.recent;
    expect(got.length).toBe(RECENT_MAX);
    expect(got[0]).toEqual({ kind: "unit", objectId: "p", pageTabId: null, at: 5000 });
    expect(got.filter((r: any) => r.objectId === "p").length).toBe(1);
    expect(got.slice(1)).toEqual(recent.slice(0, RECENT_MAX - 1));
    expect(next.workspaces.docs.tabs).toBe(tabs);
    expect(next.workspaces.docs.activeTabId).toBe("t1");
    expect(next.workspaces.active).toBe("manage");
    expect(next.tasks).toBe(doc.tasks);
    expect(doc.workspaces.docs.recent.length).toBe(RECENT_MAX + 1);
    // A document without workspaces gets the list made.
    expect(withProjectOpened<Record<string, any>>({}, "p", 7).workspaces.docs).toEqual({ tabs: [], activeTabId: null, recent: [{ kind: "unit", objectId: "p", pageTabId: null, at: 7 }] });
  });

  it.each([
    ["the area layout: the root, then the folders of the areas switched on", { root: "/p/A/", layout: "areas", areas: { notes: true, canvas: false, edit: true, three: false, review: true } },
      ["/p/A/", "/p/A/Заметки", "/p/A/Монтаж", "/p/A/Фидбек"]],
    ["the area layout with no area on counts all five", { root: "/p/A", layout: "areas", areas: {} },
      ["/p/A", "/p/A/Заметки", "/p/A/Холст", "/p/A/Монтаж", "/p/A/3D", "/p/A/Фидбек"]],
    ["the type layout: every area is the root, counted once", { root: "/p/A", layout: "type", areas: { edit: true, canvas: true } }, ["/p/A"]],
    ["no folder: nothing to count", { root: null, layout: "areas", areas: {} }, []],
  ] as const)("a project's size folders: %s", (_w, unit, want) => expect(sizeFolders(unit as never)).toEqual(want));

  it("a project's size: the root's document, media and cache added up over its folders", () => {
    expect(addSizes([
      { exists: true, doc_bytes: 120, media_bytes: 7, media_files: 1, cache_bytes: 20 },
      { exists: false, doc_bytes: 999, media_bytes: 1500, media_files: 2, cache_bytes: 0 },
      { exists: false, doc_bytes: 0, media_bytes: 0, media_files: 0, cache_bytes: 300 },
      {},
    ])).toEqual({ exists: true, doc_bytes: 120, media_bytes: 1507, media_files: 3, cache_bytes: 320 });
    expect(addSizes([])).toEqual({ exists: false, doc_bytes: 0, media_bytes: 0, media_files: 0, cache_bytes: 0 });
  });

  it.each([
    ["a home inside the folder follows it", "/p/A/A.vornd", "/p/A", "/q/A (2)", "/q/A (2)/A.vornd"],
    ["a home in a saves folder keeps its place below", "/p/A/Сохранения/A.vornd", "/p/A", "/q/A", "/q/A/Сохранения/A.vornd"],
    ["a home outside stays", "/elsewhere/A.vornd", "/p/A", "/q/A", "/elsewhere/A.vornd"],
    ["a folder named like the start of another is not its parent", "/p/AB/A.vornd", "/p/A", "/q/A", "/p/AB/A.vornd"],
  ])("%s", (_w, file, from, to, want) => expect(renamedFile(file, from, to)).toBe(want));

  it("changing a unit's place keeps the others and every other field, and moves its edit time", () => {
    const doc = { units: [{ id: "a", name: "A", root: "/p/A", tabs: [1] }, { id: "b", name: "B" }], other: 1 };
    const next = withUnitPlace(doc, "a", { name: "A2", file: "/p/A/A2.vornd" }, Date.UTC(2026, 0, 2));
    expect(next.units[0]).toEqual({ id: "a", name: "A2", root: "/p/A", tabs: [1], file: "/p/A/A2.vornd", editedAt: "2026-01-02T00:00:00.000Z" });
    expect(next.units[1]).toBe(doc.units[1]);
    expect(next.other).toBe(1);
    expect(withUnitPlace(doc, "gone", { name: "x" })).toBe(doc);
  });

  it.each([
    [{ notes: true, canvas: false, edit: true, three: false, review: false }, ["notes", "edit"]],
    [{ notes: false, canvas: false, edit: false, three: false, review: false }, ["notes", "canvas", "edit", "three", "review"]],
    [null, ["notes", "canvas", "edit", "three", "review"]],
  ])("areas %j show as tabs %j", (areas, want) => expect(areasOn(areas)).toEqual(want));

  it.each([["a.PNG", true], ["b.jpeg", true], [".png", false], ["clip.mp4", false], ["noext", false]])("%s is a picture: %s", (n, want) =>
    expect(isPicture(n)).toBe(want));
});

describe("project texts", () => {
  it("both languages carry the same keys, none empty, and both dictionaries take them in", () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(ru).sort());
    for (const [k, v] of [...Object.entries(ru), ...Object.entries(en)]) expect(v.trim(), k).not.toBe("");
    for (const k of Object.keys(ru)) { expect(allRu[k], k).toBe(ru[k]); expect(allEn[k], k).toBe(en[k]); }
  });

  it("every text key the screens name exists", () => {
    const sources = import.meta.glob("./*.tsx", { query: "?raw", import: "default", eager: true }) as Record<string, string>;
    const used = new Set<string>();
    for (const text of Object.values(sources)) {
      for (const m of text.matchAll(/t\("((?:projects|menu)\.[A-Za-z0-9.]*[A-Za-z0-9])"/g)) used.add(m[1]);
    }
    expect(used.size).toBeGreaterThan(20);
    for (const k of used) expect(allRu[k], k).toBeTruthy();
    // Keys built at run time: the wake stages and the size units.
    for (const s of ["read", "parse", "apply", "draw"]) expect(ru["projects.wake." + s]).toBeTruthy();
    for (const u of ["B", "KB", "MB", "GB", "TB"]) expect(en["projects.size." + u]).toBeTruthy();
  });
});
