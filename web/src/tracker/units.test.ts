import { describe, expect, it } from "vitest";
import {
  absPath, awakeLimit, copyIds, diskView, evictionOrder, isWorkingFile, newUnit, normalizeAreas, normalizeUnit,
  overLimit, packUnit, relPath, rootOfFile, TEXT, unitFromEntries, type Entries, type Unit,
} from "./units";

const NOW = Date.UTC(2026, 0, 2, 3, 4, 5);
let n = 0;
const newId = () => "n" + ++n;

function unitFixture(): { unit: Unit; pages: any[]; reviews: any[]; elementSets: any[]; media: any[] } {
  const unit = normalizeUnit({
    id: "u1", name: "Ролик", root: "/work/Ролик", file: "/work/Ролик/Ролик.vornd", layout: "areas",
    areas: { notes: true, canvas: false, edit: true, three: false, review: false },
    tabs: [
      { id: "t1", name: "Монтаж 1", type: "edit", content: '{"clip":"library://m_in","page":"pg1"}' },
      { id: "t2", type: "canvas", content: "library://m_out" },
      { id: "bad", type: "notes", content: "" },
    ],
  }, NOW);
  const pages = [
    { id: "pg1", title: "План", content: "см. library://m_rel", parentId: null, ownerKind: "unit", ownerId: "u1" },
    { id: "pg2", title: "Дальше", content: "", parentId: "pg1", ownerKind: "unit", ownerId: "u1" },
  ];
  const reviews = [{ id: "rv1", unitId: "u1", versions: [{ src: "library://m_in" }], page: "pg2" }];
  const elementSets = [{ id: "es1", name: "Набор", unitId: "u1", rev: 2, items: [{ id: "ei1", mediaId: "m_in", name: "a" }] }];
  const media = [
    { id: "m_in", name: "a.mp4", extPath: "/work/Ролик/Монтаж/a.mp4" },
    { id: "m_out", name: "b.png", extPath: "/elsewhere/b.png" },
    { id: "m_rel", name: "c.png", ownerId: "u1" },
    { id: "m_unused", name: "d.png", extPath: "/work/Ролик/d.png" },
  ];
  return { unit, pages, reviews, elementSets, media };
}

const pack = async (areas?: any) => {
  const f = unitFixture();
  const r = await packUnit({ unit: f.unit, pages: f.pages, reviews: f.reviews, elementSets: f.elementSets }, {
    now: NOW, media: f.media, areas, folderOf: async (id) => (id === "u1" ? "/work/Ролик/Заметки" : ""),
  });
  if (!r.ok) throw new Error(r.why);
  return r.value;
};
const parsed = (e: Entries, name: string) => JSON.parse(e[name]);

describe("unit records", () => {
  it.each([
    [{}, { notes: true, canvas: true, edit: true, three: true, review: true }],
    [{ notes: false, canvas: false, edit: false, three: false, review: false }, { notes: true, canvas: true, edit: true, three: true, review: true }],
    [{ notes: "yes", edit: true }, { notes: false, canvas: false, edit: true, three: false, review: false }],
    ["broken", { notes: true, canvas: true, edit: true, three: true, review: true }],
  ])("areas %j come out as %j", (input, want) => {
    expect(normalizeAreas(input)).toEqual(want);
  });

  it("fills defaults and keeps only what its fields allow", () => {
    const u = normalizeUnit({
      id: "u", name: "", date: "2026-03-04T10:00:00Z", ask: "no", linkGb: -2, importKeep: 1, mediaMode: "x",
      tabs: [{ id: "a", type: "three" }, { id: "b", type: "notes" }], items: [
        { id: "s", kind: "solid", w: 99999 }, { id: "s", kind: "file" }, { id: "f", kind: "file", name: "x" }, { id: "z", kind: "other" },
      ], placed: { a: "x", b: 3 },
    }, NOW);
    expect(u).toMatchObject({ name: "Задача", date: "2026-03-04", linkGb: null, importKeep: null, mediaMode: "originals", file: null });
    expect("ask" in u).toBe(false);
    expect(u.tabs).toEqual([{ id: "a", name: "Страница", type: "three", content: undefined }]);
    expect(u.items.map((i) => i.id)).toEqual(["s", "f"]);
    expect(u.items[0]).toMatchObject({ color: "#808080", w: 16384, h: 1080 });
    expect(u.placed).toEqual({ a: "x" });
  });

  it("a new unit starts with layout type, an empty bin and its home in the root", () => {
    const u = newUnit({ name: "Клип", root: "/p/Клип/", stem: "Клип" }, "u9", NOW);
    expect(u).toMatchObject({ layout: "type", tabs: [], items: [], bins: [], placed: {}, itemsV: 1, root: "/p/Клип", file: "/p/Клип/Клип.vornd" });
    expect(newUnit({ name: "x", root: "/p/x" }, "u8", NOW).file).toBe("/p/x/project.vornd");
  });
});

describe("paths against the root", () => {
  it.each([
    ["/work/Ролик", "/work/Ролик/Монтаж/a.mp4", "Монтаж\\a.mp4"],
    ["/work/Ролик/", "/WORK/ролик/a.mp4", "a.mp4"],
    ["/work/Ролик", "/work/Ролик2/a.mp4", null],
    ["/work/Ролик", "/work/Ролик", null],
    ["/work/Ролик", "/elsewhere/b.png", null],
    ["C:\\Work\\P", "c:\\work\\p\\sub\\x.png", "sub\\x.png"],
  ])("under %s, %s is %s", (root, abs, rel) => {
    expect(relPath(root, abs)).toBe(rel);
  });

  it.each([
    ["/work/Ролик", "Монтаж\\a.mp4", "/work/Ролик/Монтаж/a.mp4"],
    ["C:\\Work\\P", "sub/x.png", "C:\\Work\\P\\sub\\x.png"],
  ])("%s + %s rebuilds %s", (root, rel, abs) => {
    expect(absPath(root, rel)).toBe(abs);
  });

  it.each([
    ["/p/Ролик/Ролик.vornd", true],
    ["/P/ролик/other.vornd", true],
    ["\\p\\Ролик\\x.vornd", true],
    ["/p/Ролик/Монтаж/x.vornd", false],
    ["/p/x.vornd", false],
  ])("%s is a working file: %s", (file, want) => {
    expect(isWorkingFile({ root: "/p/Ролик/" }, file)).toBe(want);
  });

  it.each([
    ["/p/Ролик/Ролик.vornd", false, "/p/Ролик"],
    ["/p/Ролик/сохранения/v2.vornd", false, "/p/Ролик"],
    ["/p/Ролик/СОХРАНЕНИЯ/v2.vornd", false, "/p/Ролик"],
    ["/p/Ролик/Сохранения/v2.vornd", true, "/p/Ролик"],
    ["/p/Ролик/saves/v2.vornd", true, "/p/Ролик/saves"],
  ])("the root of %s (portable %s) is %s", (file, portable, root) => {
    expect(rootOfFile(file, portable)).toBe(root);
  });
});

describe("home entries", () => {
  it("writes the manifest, the media rows against the root and every area", async () => {
    const e = await pack();
    expect(Object.keys(e).sort()).toEqual(["areas/canvas.json", "areas/edit.json", "areas/notes.json", "areas/review.json",
      "areas/three.json", "elements.json", "manifest.json", "media.json"]);
    expect(e["manifest.json"]).toContain('\n  "v": 2');
    expect(parsed(e, "manifest.json")).toMatchObject({ v: 2, kind: "vorn-unit", id: "u1", root: "/work/Ролик", savedAt: new Date(NOW).toISOString() });
    expect(parsed(e, "manifest.json")).not.toHaveProperty("layout");
    expect(parsed(e, "manifest.json")).not.toHaveProperty("partial");
    const rows = parsed(e, "media.json");
    expect(rows).toEqual([
      { id: "m_in", name: "a.mp4", type: null, folderId: null, rel: "Монтаж\\a.mp4", path: null },
      { id: "m_out", name: "b.png", type: null, folderId: null, rel: null, path: "/elsewhere/b.png" },
      { id: "m_rel", name: "c.png", type: null, folderId: null, rel: "Заметки\\c.png", path: null },
    ]);
    expect(parsed(e, "areas/edit.json").map((t: any) => t.id)).toEqual(["t1"]);
    expect(parsed(e, "areas/notes.json").map((p: any) => p.id)).toEqual(["pg1", "pg2"]);
    expect(parsed(e, "elements.json")[0]).toEqual({ id: "es1", name: "Набор", rev: 2, items: [{ id: "ei1", mediaId: "m_in", name: "a" }] });
  });

  it("a partial write names its areas and says so", async () => {
    const e = await pack(["edit"]);
    expect(Object.keys(e).filter((k) => k.startsWith("areas/"))).toEqual(["areas/edit.json"]);
    expect(parsed(e, "manifest.json").partial).toBe(true);
  });

  it("reads back the unit it wrote, with rows pointing at the same files", async () => {
    const back = unitFromEntries(await pack(), "/work/Ролик/Ролик.vornd", { mode: "same", now: NOW, newId, portable: false });
    if (!back.ok) throw new Error(back.why);
    const f = unitFixture();
    expect(back.value.unit).toMatchObject({ id: "u1", name: "Ролик", root: "/work/Ролик", layout: "areas", areas: f.unit.areas });
    expect(back.value.unit.tabs.map((t) => [t.id, t.type])).toEqual([["t2", "canvas"], ["t1", "edit"]]);
    expect(back.value.pages).toEqual(f.pages);
    expect(back.value.reviews).toEqual(f.reviews);
    expect(back.value.media.map((m) => [m.id, m.extPath, m.homeId, m.size, m.hash])).toEqual([
      ["m_in", "/work/Ролик/Монтаж/a.mp4", "u1", 0, null],
      ["m_out", "/elsewhere/b.png", "u1", 0, null],
      ["m_rel", "/work/Ролик/Заметки/c.png", "u1", 0, null],
    ]);
  });

  it("a unit whose areas are all off comes back with all five on", async () => {
    const e = await pack();
    const m = parsed(e, "manifest.json");
    m.areas = { notes: false, canvas: false, edit: false, three: false, review: false };
    const back = unitFromEntries({ ...e, "manifest.json": JSON.stringify(m) }, "/work/Ролик/Ролик.vornd", { mode: "same", now: NOW, newId, portable: false });
    expect(back.ok && back.value.unit.areas).toEqual({ notes: true, canvas: true, edit: true, three: true, review: true });
  });

  it.each([
    [{ "media.json": "[]" }, TEXT.notUnit],
    [{ "manifest.json": "{broken" }, TEXT.notUnit],
    [{ "manifest.json": JSON.stringify({ v: 2, kind: "other" }) }, TEXT.notUnit],
    [{ "manifest.json": JSON.stringify({ v: 3, kind: "vorn-unit", id: "u" }) }, TEXT.newer],
  ])("refuses %j", (entries, why) => {
    expect(unitFromEntries(entries as Entries, "/p/x.vornd", { mode: "same", now: NOW, newId, portable: false })).toEqual({ ok: false, why });
  });

  it("a copy gets new ids everywhere that still refer to each other", async () => {
    const e = await pack();
    // An id that begins with another must not be touched by that other's replacement.
    const notes = parsed(e, "areas/notes.json");
    notes.push({ id: "pg12", title: "x", content: "pg1 pg12", ownerKind: "unit", ownerId: "u1", parentId: "pg1" });
    const input = { ...e, "areas/notes.json": JSON.stringify(notes) };
    let k = 0;
    const back = unitFromEntries(input, "/work/Ролик/Ролик.vornd", { mode: "copy", now: NOW, newId: () => "c" + ++k, portable: false });
    if (!back.ok) throw new Error(back.why);
    const v = back.value;
    const old = ["u1", "pg1", "pg2", "pg12", "rv1", "t1", "t2", "es1", "ei1"];
    const all = JSON.stringify(v);
    for (const id of old) expect(all).not.toMatch(new RegExp(`(?<![A-Za-z0-9_-])${id}(?![A-Za-z0-9_-])`));
    const [p1, p2, p12] = v.pages;
    expect(v.pages.every((p) => p.ownerId === v.unit.id)).toBe(true);
    expect(p2.parentId).toBe(p1.id);
    expect(p12.content).toBe(`${p1.id} ${p12.id}`);
    expect(v.reviews[0].unitId).toBe(v.unit.id);
    expect(v.reviews[0].page).toBe(p2.id);
    expect(JSON.parse(v.unit.tabs.find((t) => t.type === "edit")!.content as string).page).toBe(p1.id);
    expect(v.elementSets[0].unitId).toBe(v.unit.id);
    expect(new Set([v.unit.id, ...v.pages.map((p) => p.id), v.reviews[0].id, ...v.unit.tabs.map((t) => t.id), v.elementSets[0].id, v.elementSets[0].items[0].id]).size).toBe(9);
    // Media ids are the library's, not the unit's: they stay.
    expect(v.media.map((m) => m.id)).toEqual(["m_in", "m_out", "m_rel"]);
    expect(copyIds({ a: "x" }, newId)).toEqual({ a: "x" });
  });
});

describe("the awake limit", () => {
  it.each([[undefined, 3], ["5", 3], [-1, 3], [0, 0], [1, 1], [7.9, 7], [500, 64]])("maxActiveUnits %j means %d", (v, want) => {
    expect(awakeLimit(v)).toBe(want);
  });

  it.each([
    [["a", "b", "c"], "d", 3, 1],
    [["a", "b", "c"], "a", 3, 0],
    [["a", "b"], "c", 1, 2],
    [["a", "b", "c", "d"], "e", 0, 0],
    [[], "a", 1, 0],
  ])("awake %j opening %s with limit %d puts %d to sleep", (awake, opening, limit, want) => {
    expect(overLimit(awake, opening, limit)).toBe(want);
  });

  it("puts untouched units first in document order, then the least recently touched", () => {
    const touched = new Map([["c", 5], ["a", 9], ["e", 1]]);
    expect(evictionOrder(["a", "b", "c", "d", "e"], "d", touched)).toEqual(["b", "e", "c", "a"]);
  });
});

describe("the disk view", () => {
  const doc = () => {
    const f = unitFixture();
    const plain = normalizeUnit({ id: "p", name: "без папки", tabs: [{ id: "x", type: "edit", content: "" }] }, NOW);
    return { schemaVersion: 19, units: [f.unit, plain], pages: [...f.pages, { id: "own", ownerKind: "task", ownerId: "u1" }], reviews: f.reviews };
  };

  it("keeps units with a home as stubs without their pages and reviews", () => {
    const d = doc();
    const v = diskView(d, () => false);
    expect(v.units[0]).toMatchObject({ id: "u1", asleep: true, tabs: [] });
    expect(v.units[1]).toBe(d.units[1]);
    expect(v.pages.map((p: any) => p.id)).toEqual(["own"]);
    expect(v.reviews).toEqual([]);
    expect(d.units[0].tabs).toHaveLength(2);
    // The same stub object each time, so the split writer reuses its text.
    expect(diskView(d, () => false).units[0]).toBe(v.units[0]);
  });

  it("keeps an awake unit whose home write failed whole", () => {
    const d = doc();
    const v = diskView(d, (id) => id === "u1");
    expect(v).toBe(d);
  });
});
