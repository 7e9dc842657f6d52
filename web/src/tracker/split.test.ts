import { describe, expect, it } from "vitest";
import { areaName, createSplitFeed, createSplitStore, createSplitTable, cyrb53, groupOf, isNewerSplit, isSplitIndex, longTextName, sendCut } from "./split";

type Call = { index: any; parts: Record<string, string>; keep: string[] };

// A back end with the real rules: parts are written once, keep names must all exist.
function fakeDisk() {
  const files = new Map<string, string>();
  const calls: Call[] = [];
  let failNext: string | null = null;
  return {
    files, calls,
    failWith(text: string) { failNext = text; },
    write: async (index: string, parts: Record<string, string>, keep: string[]) => {
      calls.push({ index: JSON.parse(index), parts, keep });
      if (failNext) { const t = failNext; failNext = null; throw new Error(t); }
      for (const [n, t] of Object.entries(parts)) if (!files.has(n)) files.set(n, t);
      const missing = keep.filter((n) => !files.has(n));
      if (missing.length) throw new Error("missing:" + missing.join(","));
      for (const n of [...files.keys()]) if (!keep.includes(n)) files.delete(n);
      files.set("tracker.json", index);
      return [10, 20, 30, 40, 55];
    },
    read: async (names: string[]) => Object.fromEntries(names.filter((n) => files.has(n)).map((n) => [n, files.get(n)!])),
  };
}

const doc = () => ({
  schemaVersion: 19,
  projects: [{ id: "p" }],
  tasks: [{ id: "t1", title: "a" }, { id: "t2", title: "b", tabs: [{ id: "tab1", type: "text", content: "z".repeat(5000) }] }],
  notes: [{ id: "n/1 x", content: "y".repeat(4096) }],
  settings: { theme: "dark" },
  pageTemplates: [],
});

describe("hash and names", () => {
  it.each([
    ["abc", "11f9f91ac18c8d"],
    ["", cyrb53("")],
  ])("cyrb53(%j)", (text, want) => {
    expect(cyrb53(text)).toBe(want);
    expect(cyrb53(text)).toMatch(/^[0-9a-f]{14}$/);
  });

  it("hashes UTF-16 code units, so a character outside the BMP counts twice", () => {
    expect(cyrb53("😀")).not.toBe(cyrb53("\ud83d"));
    expect(areaName("notes", "😀")).toBe(`a-notes-${cyrb53("😀")}-2.json`);
    expect(areaName("manage", "x".repeat(36))).toMatch(/-10\.json$/);
  });

  it.each([
    ["a/b c", /^d-abc-/],
    ["", /^d-x-/],
    ["///", /^d-x-/],
    [null, /^d-x-/],
    ["k".repeat(50), new RegExp(`^d-${"k".repeat(40)}-[0-9a-f]{14}-`)],
    ["Ok_id-9", /^d-Ok_id-9-/],
  ])("long-text name for id %j", (id, re) => {
    expect(longTextName(id, "text")).toMatch(re);
  });

  it.each([
    ["tasks", "manage"], ["spaces", "manage"], ["people", "manage"], ["pages", "notes"], ["databases", "notes"],
    ["units", "units"], ["elementTombs", "media"], ["reviews", "review"], ["assistant", "assistant"],
    ["workspaces", "workspaces"], ["settings", "settings"], ["trash", "trash"], ["schemaVersion", "other"], ["pageTemplates", "other"],
  ])("%s belongs to %s", (key, group) => expect(groupOf(key)).toBe(group));
});

describe("writing", () => {
  it("writes an index with the keys, areas and long texts, and reads back the same document", async () => {
    const disk = fakeDisk();
    const s = createSplitStore(disk);
    const d = doc();
    const stats = await s.write(d);
    const { index } = disk.calls[0];
    expect(index.schemaVersion).toBe(20);
    expect(index.split).toMatchObject({ kind: "vorn-split", v: 1, keys: Object.keys(d) });
    expect(Object.keys(index.split.areas)).toEqual(["manage", "notes", "settings", "other"]);
    expect(index.split.docs).toHaveLength(2);
    expect(index.split.docs[1]).toMatch(/^d-n1x-/);
    expect(stats).toMatchObject({ partsSent: 6, retry: null, backendUs: 55 });
    const manage = JSON.parse(disk.files.get(index.split.areas.manage)!);
    expect(manage.tasks[1].tabs[0].content).toEqual({ $doc: index.split.docs[0] });
    const fresh = createSplitStore(disk);
    expect(await fresh.read(JSON.parse(disk.files.get("tracker.json")!))).toEqual(d);
  });

  it("keeps 4,095 characters inside the area part and moves 4,096", async () => {
    const disk = fakeDisk();
    await createSplitStore(disk).write({ tasks: [{ id: "a", content: "q".repeat(4095) }, { id: "b", content: "q".repeat(4096) }] });
    const { index, parts } = disk.calls[0];
    expect(index.split.docs).toEqual([longTextName("b", "q".repeat(4096))]);
    const area = JSON.parse(parts[index.split.areas.manage]);
    expect(area.tasks[0].content).toHaveLength(4095);
  });

  it("sends one new manage part and the index when one task changed", async () => {
    const disk = fakeDisk();
    const s = createSplitStore(disk);
    const d = doc();
    await s.write(d);
    const next = { ...d, tasks: [{ ...d.tasks[0], title: "changed" }, d.tasks[1]] };
    await s.write(next);
    const sent = Object.keys(disk.calls[1].parts);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatch(/^a-manage-/);
    expect(disk.calls[1].keep).toHaveLength(6);
    // The same objects again: nothing to send.
    await s.write(next);
    expect(disk.calls[2].parts).toEqual({});
  });

  it("after a read, an unchanged document sends no parts", async () => {
    const disk = fakeDisk();
    await createSplitStore(disk).write(doc());
    const s = createSplitStore(disk);
    const read = await s.read(JSON.parse(disk.files.get("tracker.json")!));
    await s.write(read);
    expect(disk.calls[1].parts).toEqual({});
  });

  // The load's check compares each area with the text read for it, a piece at a time; it must
  // say what a whole cut says.
  it.each<[string, (d: any) => any, (head: string) => string, boolean]>([
    ["unchanged", (d) => d, (h) => h, true],
    ["a title changed", (d) => ({ ...d, tasks: [{ ...d.tasks[0], title: "другая" }, d.tasks[1]] }), (h) => h, false],
    ["a long text changed", (d) => ({ ...d, notes: [{ ...d.notes[0], content: "w".repeat(4096) }] }), (h) => h, false],
    ["a group more", (d) => ({ ...d, reviews: [{ id: "r" }] }), (h) => h, false],
    ["a group less", (d) => { const { notes: _n, ...rest } = d; return rest; }, (h) => h, false],
    ["keys in another order", (d) => { const { schemaVersion, ...rest } = d; return { ...rest, schemaVersion }; }, (h) => h, false],
    ["the head written another way", (d) => d, (h) => JSON.stringify(JSON.parse(h), null, 1), false],
  ])("after a read, the area check agrees with a whole cut: %s", async (_what, change, headOf, want) => {
    const disk = fakeDisk();
    await createSplitStore(disk).write(doc());
    const head = headOf(disk.files.get("tracker.json")!);
    const checks: number[] = [];
    const mk = () => createSplitStore({ ...disk, same: async (v, t) => { checks.push(t.length); return JSON.stringify(v) === t; } });
    const areas = mk(), whole = mk();
    const wholeRead = await whole.read(JSON.parse(head));
    const read = await areas.read(JSON.parse(head));
    expect(whole.unchanged(change(wholeRead), head)).toBe(want);
    expect(await areas.sameAsRead(change(read), head)).toBe(want);
    expect(checks.length).toBeGreaterThan(0);
    if (!want) return;
    // Unchanged: the areas it compared are those the next write keeps; nothing is sent.
    await areas.write(read);
    expect(disk.calls.at(-1)!.parts).toEqual({});
  });

  it("a head that is a whole document (the form about to change) is no cut's index: nothing is cut", async () => {
    let cuts = 0;
    const s = createSplitStore({ ...fakeDisk(), serialize: (v) => { cuts++; return JSON.stringify(v); } });
    const d = doc();
    expect(await s.sameAsRead(d, JSON.stringify(d))).toBe(false);
    expect(cuts).toBe(0);
    // An index of this writer's is still cut and compared.
    const disk = fakeDisk();
    await createSplitStore(disk).write(d);
    expect(s.unchanged(d, disk.files.get("tracker.json")!)).toBe(false);
    expect(cuts).toBeGreaterThan(0);
  });

  it("an area stored under a name not its own counts as a change, though its text is the same", async () => {
    const disk = fakeDisk();
    await createSplitStore(disk).write(doc());
    const index = JSON.parse(disk.files.get("tracker.json")!);
    const own = index.split.areas.settings;
    const wrong = own.replace(/-[0-9a-f]{14}-/, "-00000000000000-");
    disk.files.set(wrong, disk.files.get(own)!);
    index.split.areas.settings = wrong;
    const head = JSON.stringify(index);
    const s = createSplitStore(disk);
    const read = await s.read(JSON.parse(head));
    expect(await s.sameAsRead(read, head)).toBe(false);
    // Once per read: a second check cuts the document whole.
    expect(await s.sameAsRead(read, head)).toBe(s.unchanged(read, head));
  });

  it("on missing: sends exactly the listed parts of this version, once", async () => {
    const disk = fakeDisk();
    const s = createSplitStore(disk);
    await s.write(doc());
    const lost = disk.calls[0].index.split.areas.settings;
    disk.files.delete(lost);
    const stats = await s.write(doc());
    expect(disk.calls).toHaveLength(3);
    expect(Object.keys(disk.calls[2].parts)).toEqual([lost]);
    expect(stats.retry).toBe("missing:" + lost);
    expect(disk.files.has(lost)).toBe(true);
  });

  it("on missing: with names of no part of this version, sends all parts", async () => {
    const disk = fakeDisk();
    const s = createSplitStore(disk);
    disk.failWith("missing:a-old-1.json");
    await s.write(doc());
    expect(Object.keys(disk.calls[1].parts)).toHaveLength(6);
  });

  it("passes other failures and a second missing: to the caller", async () => {
    const disk = fakeDisk();
    const s = createSplitStore(disk);
    disk.failWith("недопустимое имя части: x");
    await expect(s.write(doc())).rejects.toThrow("недопустимое имя части");
    expect(disk.calls).toHaveLength(1);
    const never = createSplitStore({ read: disk.read, write: async () => { throw new Error("missing:a-x.json"); } });
    await expect(never.write(doc())).rejects.toThrow("missing:");
  });
});

describe("the save worker's cut", () => {
  // The page thread's message, joined by the worker's table and sent: the calls and files must be
  // those of the page's own writer, step by step.
  function workerWriter(disk: ReturnType<typeof fakeDisk>) {
    const feed = createSplitFeed();
    const table = createSplitTable();
    let onDisk = new Set<string>();
    return async (d: Record<string, any>) => {
      // Through structured cloning, as a message to a worker goes.
      const { index, all } = table.apply(structuredClone(feed.message(d, onDisk)));
      const done = await sendCut(index, all, onDisk, disk.write);
      onDisk = new Set(done.keep);
    };
  }
  const steps: [string, (d: Record<string, any>) => Record<string, any>][] = [
    ["one task changed", (d) => ({ ...d, tasks: [{ ...d.tasks[0], title: "changed" }, ...d.tasks.slice(1)] })],
    ["the same objects", (d) => d],
    ["a group gone", (d) => { const { settings: _, ...rest } = d; return rest; }],
    ["the group back, another key order", (d) => ({ settings: { theme: "light" }, ...d })],
    ["a long tab text changed", (d) => ({ ...d, tasks: d.tasks.map((t: any) => (t.tabs ? { ...t, tabs: [{ ...t.tabs[0], content: "w".repeat(6000) }] } : t)) })],
    ["a new item with the same long text as another", (d) => ({ ...d, notes: [...d.notes, { id: "n2", content: "y".repeat(4096) }] })],
    ["a long text gone", (d) => ({ ...d, notes: d.notes.slice(1) })],
    ["an item that is not an object, and a value that is undefined", (d) => ({ ...d, tasks: [...d.tasks, 7, null], extra: undefined })],
  ];

  it("sends what the page's own writer sends, at every step", async () => {
    const own = fakeDisk(), viaWorker = fakeDisk();
    const page = createSplitStore({ ...own, serialize: JSON.stringify });
    const worker = workerWriter(viaWorker);
    let d: Record<string, any> = doc();
    await page.write(d);
    await worker(d);
    for (const [what, step] of steps) {
      d = step(d);
      await page.write(d);
      await worker(d);
      expect(viaWorker.calls.at(-1), what).toEqual(own.calls.at(-1));
      expect(viaWorker.files, what).toEqual(own.files);
    }
    const fresh = createSplitStore(viaWorker);
    expect(await fresh.read(JSON.parse(viaWorker.files.get("tracker.json")!))).toEqual(JSON.parse(JSON.stringify(d)));
  });

  it("on missing: sends the listed parts, as the page's writer does", async () => {
    const disk = fakeDisk();
    const worker = workerWriter(disk);
    await worker(doc());
    const lost = disk.calls[0].index.split.areas.notes;
    disk.files.delete(lost);
    await worker(doc());
    expect(disk.calls).toHaveLength(3);
    expect(Object.keys(disk.calls[2].parts)).toEqual([lost]);
    expect(disk.files.has(lost)).toBe(true);
  });

  it("a table that lacks a text the message does not carry fails rather than writing without it", () => {
    const feed = createSplitFeed();
    const d = doc();
    feed.message(d, new Set());
    // A second message counts on the first: a fresh table has not seen it.
    expect(() => createSplitTable().apply(feed.message(d, new Set()))).toThrow(/unknown/);
  });
});

describe("reading", () => {
  it("recognises split indexes and the newer form", () => {
    expect(isSplitIndex({ split: { kind: "vorn-split" } })).toBe(true);
    expect(isSplitIndex({ split: { kind: "other" } })).toBe(false);
    expect(isSplitIndex({ schemaVersion: 19 })).toBe(false);
    expect(isSplitIndex(null)).toBe(false);
    expect(isNewerSplit({ split: { kind: "vorn-split", v: 2 } })).toBe(true);
    expect(isNewerSplit({ split: { kind: "vorn-split", v: 1 } })).toBe(false);
  });

  it("fails with missing: and the name of a part that did not arrive", async () => {
    const disk = fakeDisk();
    await createSplitStore(disk).write(doc());
    const index = JSON.parse(disk.files.get("tracker.json")!);
    const gone = index.split.docs[0];
    disk.files.delete(gone);
    await expect(createSplitStore(disk).read(index)).rejects.toThrow("missing:" + gone);
  });
});
