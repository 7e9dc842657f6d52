import { describe, expect, it } from "vitest";
import { createUnitHomes } from "./unitHomes";
import { normalizeUnit, TEXT, type Entries } from "./units";

type Doc = { schemaVersion: number; [key: string]: any };

/** Homes as files: entries per path, a stamp that moves with every write (ours or outside). */
function fakeDisk() {
  const files = new Map<string, Entries>();
  const stamps = new Map<string, number>();
  const calls: string[] = [];
  const reads = new Map<string, (job: string) => void>();
  // Media files: those in `missing` are not on disk; `present` is what a search by name can find.
  const missing = new Set<string>();
  const present = new Set<string>();
  let tick = 0;
  const bump = (path: string) => stamps.set(path, ++tick);
  const readHome = (path: string) => {
    const e = files.get(path);
    if (!e) throw new Error("файла задачи нет: " + path);
    if (e.__damaged) throw new Error("файл проекта повреждён: syntax error");
    return { ...e };
  };
  const cmd = {
    async unitHomeRead(_root: string, file: string, opts: { job?: string; bind?: boolean } = {}) {
      calls.push("read " + file + (opts.bind ? " bind" : ""));
      if (opts.job) reads.get("progress")?.(opts.job);
      return readHome(file);
    },
    async unitHomeWrite(_root: string, file: string, entries: Entries) {
      calls.push("write " + file);
      if (files.get(file)?.__refuse) throw new Error("диск полон");
      files.set(file, { ...entries }); bump(file); return file;
    },
    async vornprojectRead(path: string) { calls.push("read " + path); return readHome(path); },
    async vornprojectWrite(path: string, entries: Entries) { calls.push("write " + path); files.set(path, { ...entries }); bump(path); },
    async projHomeFind() { return null; },
    async projfsStamp(path: string) { return stamps.has(path) ? String(stamps.get(path)) : null; },
    async getFolderPath(id: string) { return "/store/" + id; },
    async pathsExist(paths: string[]) { return paths.map((p) => !missing.has(p)); },
    async projectFindMedia(dir: string, name: string) {
      calls.push("find " + dir + " " + name);
      return [dir + "/media/" + name, dir + "/" + name].find((p) => present.has(p)) ?? null;
    },
    async vornprojectPending() { return []; },
    async projfsMkdir(path: string) { calls.push("mkdir " + path); },
  };
  return { files, cmd, calls, bump, reads, missing, present };
}

function homeOf(id: string, name: string, extra: Record<string, string> = {}): Entries {
  return {
    "manifest.json": JSON.stringify({ v: 2, kind: "vorn-unit", id, name, areas: { edit: true }, mediaMode: "originals", root: "/p/" + id }),
    "media.json": "[]",
    "areas/notes.json": JSON.stringify([{ id: "pg_" + id, title: "заметка " + id, content: "текст", ownerKind: "unit", ownerId: id }]),
    "areas/review.json": "[]",
    "areas/canvas.json": "[]",
    "areas/edit.json": JSON.stringify([{ id: "t_" + id, name: "Монтаж", type: "edit", content: "{}" }]),
    "areas/three.json": "[]",
    ...extra,
  };
}

const stub = (id: string) => normalizeUnit({ id, name: id, root: "/p/" + id, file: "/p/" + id + "/" + id + ".vornd", asleep: true, layout: "areas" });

function setup(opts: { limit?: number; units?: string[]; active?: string | null; features?: unknown; now?: () => number } = {}) {
  const disk = fakeDisk();
  const ids = opts.units ?? ["a", "b"];
  for (const id of ids) { disk.files.set("/p/" + id + "/" + id + ".vornd", homeOf(id, id)); disk.bump("/p/" + id + "/" + id + ".vornd"); }
  let data: Doc = {
    schemaVersion: 19, units: ids.map(stub), pages: [{ id: "keep", ownerKind: "task", ownerId: "t" }], reviews: [], media: [], elementSets: [],
    settings: { maxActiveUnits: opts.limit ?? 3, features: opts.features ?? {} },
    workspaces: { docs: { tabs: opts.active ? [{ id: "tab1", kind: "unit", objectId: opts.active }] : [], activeTabId: opts.active ? "tab1" : null } },
  };
  const store = {
    get: () => ({ data, readOnly: false }),
    quickSave: (fn: (d: Doc) => Doc) => { data = fn(data); },
    flush: async () => {},
  };
  const progress: unknown[] = [];
  const listeners = new Map<string, (p: any) => void>();
  disk.reads.set("progress", (job) => { listeners.get(job)?.({ job, done: 1, total: 2 }); });
  let k = 0;
  const homes = createUnitHomes({
    cmd: disk.cmd, store, now: opts.now ?? (() => 1_700_000_000_000), newId: () => "new" + ++k,
    onRead: (job, fn) => { progress.push(job); listeners.set(job, fn); return () => listeners.delete(job); },
    warn: () => {},
  });
  const unit = (id: string) => data.units.find((u: any) => u.id === id);
  const edit = (id: string, content: string) => store.quickSave((d) => ({
    ...d, units: d.units.map((u: any) => (u.id === id ? { ...u, tabs: u.tabs.map((t: any) => ({ ...t, content })) } : u)),
  }));
  return { disk, homes, store, get data() { return data; }, unit, edit, progress };
}

describe("waking and sleeping", () => {
  it("wakes a unit from its home with progress under a wake job, and puts it to sleep again", async () => {
    const s = setup();
    const res = await s.homes.wake("a");
    expect(res).toEqual({ ok: true, value: undefined });
    expect(s.unit("a")).toMatchObject({ asleep: false, tabs: [{ id: "t_a", type: "edit" }] });
    expect(s.data.pages.map((p: any) => p.id)).toEqual(["keep", "pg_a"]);
    expect(s.progress).toEqual(["wake:a:" + (1_700_000_000_000).toString(36)]);
    // Waking changed nothing, so sleeping writes nothing.
    s.disk.calls.length = 0;
    expect(await s.homes.sleep("a")).toEqual({ ok: true, value: "slept" });
    expect(s.disk.calls).toEqual([]);
    expect(s.unit("a")).toMatchObject({ asleep: true, tabs: [] });
    expect(s.data.pages.map((p: any) => p.id)).toEqual(["keep"]);
  });

  it("an edited unit is written, read back and compared before it sleeps", async () => {
    const s = setup();
    await s.homes.wake("a");
    s.edit("a", '{"changed":1}');
    s.disk.calls.length = 0;
    expect((await s.homes.sleep("a")).ok).toBe(true);
    expect(s.disk.calls).toEqual(["write /p/a/a.vornd", "read /p/a/a.vornd"]);
    expect(JSON.parse(s.disk.files.get("/p/a/a.vornd")!["areas/edit.json"])[0].content).toBe('{"changed":1}');
  });

  it("a save arriving while a checked write reads back waits its turn, so the comparison holds", async () => {
    // Every write stamps a new savedAt: a second write between the first and its read-back
    // would make the read-back differ.
    let t = 1_700_000_000_000;
    const s = setup({ now: () => (t += 1000) });
    await s.homes.wake("a");
    s.edit("a", "y");
    const read = s.disk.cmd.unitHomeRead;
    let entered!: () => void;
    let release!: () => void;
    const inRead = new Promise<void>((r) => { entered = r; });
    const held = new Promise<void>((r) => { release = r; });
    s.disk.cmd.unitHomeRead = async (root, file, o) => { entered(); await held; return read(root, file, o); };
    s.disk.calls.length = 0;
    const sleeping = s.homes.sleep("a");
    await inRead;
    const saving = s.homes.saveHomes(s.data);
    // Let the save run as far as it can on the fake disk before the read-back goes on.
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    release();
    expect(await sleeping).toEqual({ ok: true, value: "slept" });
    await saving;
    expect(s.disk.calls).toEqual(["write /p/a/a.vornd", "read /p/a/a.vornd"]);
  });

  it("a home that reads back different marks the unit failed and keeps it awake", async () => {
    const s = setup();
    await s.homes.wake("a");
    s.edit("a", "x");
    const write = s.disk.cmd.unitHomeWrite;
    s.disk.cmd.unitHomeWrite = async (root, file, entries) => write(root, file, { ...entries, "areas/edit.json": "[]" });
    expect(await s.homes.sleep("a")).toEqual({ ok: false, why: TEXT.mismatch });
    expect(s.unit("a").asleep).toBe(false);
    expect(s.homes.views().find((v) => v.unit.id === "a")!.failed).toBe(true);
    expect(s.homes.diskView(s.data).units.find((u: any) => u.id === "a").tabs).toHaveLength(1);
  });

  it.each([
    ["the first is not the active tab", null, ["b"], ["a"]],
    ["the first is the active tab", "a", ["a", "b"], []],
  ])("with a limit of 1, opening a second unit when %s", async (_what, active, awake, asleep) => {
    const s = setup({ limit: 1, active });
    await s.homes.wake("a");
    await s.homes.wake("b");
    expect(s.data.units.filter((u: any) => !u.asleep).map((u: any) => u.id)).toEqual(awake);
    expect(s.data.units.filter((u: any) => u.asleep).map((u: any) => u.id)).toEqual(asleep);
  });

  it("evicts the least recently touched when the limit is reached", async () => {
    const s = setup({ limit: 2, units: ["a", "b", "c"] });
    await s.homes.wake("a");
    await s.homes.wake("b");
    await s.homes.wake("a");
    await s.homes.wake("c");
    expect(s.data.units.filter((u: any) => !u.asleep).map((u: any) => u.id)).toEqual(["a", "c"]);
  });

  it.each([
    ["a damaged home", { __damaged: "1" }, "файл проекта повреждён: syntax error"],
    ["a newer home", { "manifest.json": JSON.stringify({ v: 9, kind: "vorn-unit", id: "a" }) }, TEXT.newer],
  ])("%s is refused with a problem to show; the document stays as it was", async (_what, change, why) => {
    const s = setup();
    s.disk.files.set("/p/a/a.vornd", { ...homeOf("a", "a"), ...change } as Entries);
    const before = s.data;
    expect(await s.homes.wake("a")).toEqual({ ok: false, why: why.slice(0, 120) });
    expect(s.data).toBe(before);
    expect(s.homes.problems()).toEqual([expect.objectContaining({ kind: "damaged", unitId: "a", why })]);
    expect(s.homes.views().find((v) => v.unit.id === "a")!.progress).toBeNull();
  });

  it.each([["an unknown unit", "zz", TEXT.gone], ["a unit without a file", "nofile", TEXT.noFile]])("%s cannot wake", async (_w, id, why) => {
    const s = setup();
    s.store.quickSave((d) => ({ ...d, units: [...d.units, normalizeUnit({ id: "nofile", asleep: true })] }));
    expect(await s.homes.wake(id)).toEqual({ ok: false, why });
  });

  it("a home naming another unit is taken as this unit's, its pages with it", async () => {
    const s = setup();
    s.disk.files.set("/p/a/a.vornd", homeOf("elsewhere", "копия"));
    expect((await s.homes.wake("a")).ok).toBe(true);
    expect(s.unit("a")).toMatchObject({ id: "a", name: "копия", asleep: false });
    expect(s.data.pages.filter((p: any) => p.ownerId === "a").map((p: any) => p.id)).toEqual(["pg_elsewhere"]);
  });

  it.each([
    [{ gpuEngine: { enabled: true, portable: true } }, "read /p/a/a.vornd bind"],
    [{ gpuEngine: { enabled: false, portable: true } }, "read /p/a/a.vornd"],
    [{}, "read /p/a/a.vornd"],
  ])("with engine features %j the read is %s", async (features, call) => {
    const s = setup({ features });
    await s.homes.wake("a");
    expect(s.disk.calls).toEqual([call]);
  });

  it("wakes the active tab's unit at load into the document it is given", async () => {
    const s = setup({ active: "b" });
    const next = await s.homes.wakeActiveUnit(s.data);
    expect(next!.units.find((u: any) => u.id === "b").asleep).toBe(false);
    expect(s.unit("b").asleep).toBe(true);
    expect(await setup().homes.wakeActiveUnit(setup().data)).toBeNull();
  });
});

describe("saving homes", () => {
  it("writes only changed awake units; a failure keeps the unit whole until a later save succeeds", async () => {
    const s = setup();
    await s.homes.wake("a");
    await s.homes.wake("b");
    s.disk.calls.length = 0;
    await s.homes.saveHomes(s.data);
    expect(s.disk.calls).toEqual([]);
    s.edit("a", "1");
    s.disk.files.get("/p/a/a.vornd")!.__refuse = "1";
    await s.homes.saveHomes(s.data);
    expect(s.disk.calls).toEqual(["write /p/a/a.vornd"]);
    const kept = s.homes.diskView(s.data);
    expect(kept.units.find((u: any) => u.id === "a")).toMatchObject({ asleep: false, tabs: [{ content: "1" }] });
    expect(kept.units.find((u: any) => u.id === "b")).toMatchObject({ asleep: true, tabs: [] });
    expect(kept.pages.map((p: any) => p.id)).toEqual(["keep", "pg_a"]);
    delete s.disk.files.get("/p/a/a.vornd")!.__refuse;
    await s.homes.saveHomes(s.data);
    expect(s.homes.diskView(s.data).units.find((u: any) => u.id === "a").asleep).toBe(true);
    expect(JSON.parse(s.disk.files.get("/p/a/a.vornd")!["areas/edit.json"])[0].content).toBe("1");
  });

  it("a unit brought back awake by an older document after it slept is not written over its home", async () => {
    const s = setup();
    await s.homes.wake("a");
    s.edit("a", "новое");
    const older = s.data;
    s.edit("a", "ещё новее");
    expect((await s.homes.sleep("a")).ok).toBe(true);
    s.store.quickSave(() => older);
    await s.homes.saveHomes(s.data);
    expect(JSON.parse(s.disk.files.get("/p/a/a.vornd")!["areas/edit.json"])[0].content).toBe("ещё новее");
    expect(s.homes.diskView(s.data).units.find((u: any) => u.id === "a").asleep).toBe(true);
    // Shown asleep again; woken, it is written as usual.
    expect(s.unit("a")).toMatchObject({ asleep: true, tabs: [] });
    expect(s.data.pages.some((p: any) => p.ownerId === "a")).toBe(false);
    await s.homes.wake("a");
    expect(s.unit("a").tabs[0].content).toBe("ещё новее");
    s.edit("a", "после");
    await s.homes.saveHomes(s.data);
    expect(JSON.parse(s.disk.files.get("/p/a/a.vornd")!["areas/edit.json"])[0].content).toBe("после");
  });

  it.each([
    ["its own file", "/p/a/a.vornd", (_root: string, file: string) => file],
    ["another document of its folder", "/p/a/project.vornd", (root: string) => root + "/Named.vornd"],
  ])("every save writes when the back end writes %s", async (_w, file, target) => {
    const s = setup({ units: [] });
    s.store.quickSave((d) => ({ ...d, units: [normalizeUnit({ id: "a", name: "a", root: "/p/a", file, asleep: true, layout: "areas" })] }));
    s.disk.files.set(file, homeOf("a", "a"));
    s.disk.bump(file);
    await s.homes.wake("a");
    const write = s.disk.cmd.unitHomeWrite;
    s.disk.cmd.unitHomeWrite = async (root, f, entries) => write(root, target(root, f), entries);
    const written = target("/p/a", file);
    s.disk.calls.length = 0;
    for (const text of ["первая", "вторая"]) {
      s.edit("a", text);
      await s.homes.saveHomes(s.data);
      expect(JSON.parse(s.disk.files.get(written)!["areas/edit.json"])[0].content).toBe(text);
    }
    expect(s.disk.calls).toEqual(["write " + written, "write " + written]);
    expect(s.homes.problems()).toEqual([]);
    expect(s.homes.diskView(s.data).units[0].asleep).toBe(true);
  });

  it("a partial write carries the other areas as they were", async () => {
    const s = setup();
    await s.homes.wake("a");
    s.edit("a", "2");
    s.store.quickSave((d) => ({ ...d, pages: d.pages.map((p: any) => (p.id === "pg_a" ? { ...p, content: "не записано" } : p)) }));
    expect((await s.homes.writeAreas("a", ["edit"])).ok).toBe(true);
    const home = s.disk.files.get("/p/a/a.vornd")!;
    expect(JSON.parse(home["manifest.json"]).partial).toBe(true);
    expect(JSON.parse(home["areas/edit.json"])[0].content).toBe("2");
    expect(JSON.parse(home["areas/notes.json"])[0].content).toBe("текст");
  });
});

describe("a home changed outside", () => {
  async function changedOutside() {
    const s = setup();
    await s.homes.wake("a");
    s.edit("a", "моя правка");
    const theirs = homeOf("a", "a", { "areas/edit.json": JSON.stringify([{ id: "t_a", type: "edit", content: "их правка" }]) });
    s.disk.files.set("/p/a/a.vornd", theirs);
    s.disk.bump("/p/a/a.vornd");
    await s.homes.saveHomes(s.data);
    return s;
  }
  const editOf = (e: Entries) => JSON.parse(e["areas/edit.json"])[0].content;

  it("is not overwritten: the page asks, and tracker.json keeps the unit whole meanwhile", async () => {
    const s = await changedOutside();
    expect(editOf(s.disk.files.get("/p/a/a.vornd")!)).toBe("их правка");
    expect(s.homes.problems()).toEqual([{ kind: "changed", unitId: "a", name: "a", file: "/p/a/a.vornd" }]);
    expect(s.homes.diskView(s.data).units.find((u: any) => u.id === "a").tabs[0].content).toBe("моя правка");
    expect((await s.homes.sleep("a")).ok).toBe(false);
    expect(s.unit("a").asleep).toBe(false);
  });

  it.each([
    ["page", "моя правка", "их правка", "с диска"],
    ["disk", "их правка", "моя правка", "из программы"],
  ] as const)("keeping the %s version sets the other aside", async (keep, home, aside, label) => {
    const s = await changedOutside();
    const res = await s.homes.resolveChanged("a", keep);
    if (!res.ok) throw new Error(res.why);
    expect(res.value).toMatch(new RegExp("^/p/a/\\.vorn/a — " + label + " .*\\.vornproject$"));
    expect(editOf(s.disk.files.get("/p/a/a.vornd")!)).toBe(home);
    expect(editOf(s.disk.files.get(res.value)!)).toBe(aside);
    expect(s.unit("a").tabs[0].content).toBe(home);
    expect(s.homes.problems()).toEqual([]);
    // Settled: the next edit is written as usual.
    s.edit("a", "дальше");
    await s.homes.saveHomes(s.data);
    expect(editOf(s.disk.files.get("/p/a/a.vornd")!)).toBe("дальше");
  });
});

describe("making a unit for a folder", () => {
  it.each([
    ["areas", ["mkdir /p/new/Монтаж", "mkdir /p/new/Фидбек"]],
    ["type", []],
  ] as const)("with layout %s makes folders %j, then writes and checks the home", async (layout, dirs) => {
    const s = setup({ units: [] });
    const res = await s.homes.createUnit({ name: "Новый", root: "/p/new", stem: "Новый", layout, areas: { edit: true, review: true } });
    if (!res.ok) throw new Error(res.why);
    expect(s.disk.calls).toEqual([...dirs, "write /p/new/Новый.vornd", "read /p/new/Новый.vornd"]);
    expect(res.value).toMatchObject({ name: "Новый", asleep: false, file: "/p/new/Новый.vornd", layout });
    expect(JSON.parse(s.disk.files.get("/p/new/Новый.vornd")!["manifest.json"]).areas).toEqual({ notes: false, canvas: false, edit: true, three: false, review: true });
  });
});

describe("a home changed between two runs", () => {
  it.each([
    ["the time the page last knew", "2026-01-01T00:00:00.000Z", true],
    ["another time", "2026-03-03T00:00:00.000Z", false],
  ])("a unit kept whole in tracker.json whose home carries %s", async (_w, onDisk, writes) => {
    const s = setup({ units: [] });
    const whole = normalizeUnit({ id: "w", name: "w", root: "/p/w", file: "/p/w/w.vornd", homeSavedAt: "2026-01-01T00:00:00.000Z",
      tabs: [{ id: "t", type: "edit", content: "из трекера" }] });
    s.store.quickSave((d) => ({ ...d, units: [whole] }));
    const home = homeOf("w", "w");
    home["manifest.json"] = JSON.stringify({ ...JSON.parse(home["manifest.json"]), savedAt: onDisk });
    s.disk.files.set("/p/w/w.vornd", home);
    s.disk.bump("/p/w/w.vornd");
    await s.homes.saveHomes(s.data);
    const edit = JSON.parse(s.disk.files.get("/p/w/w.vornd")!["areas/edit.json"]);
    expect(edit[0].content === "из трекера").toBe(writes);
    expect(s.homes.problems().length).toBe(writes ? 0 : 1);
    const stored = s.homes.diskView(s.data).units[0];
    // Written: a stub with the new time. Not written: whole, with the time the page knew.
    expect(stored.asleep).toBe(writes);
    expect(stored.homeSavedAt).toBe(writes ? JSON.parse(s.disk.files.get("/p/w/w.vornd")!["manifest.json"]).savedAt : "2026-01-01T00:00:00.000Z");
  });
});

describe("opening project files", () => {
  it.each([
    ["a home of a unit not in the document", "/q/new/x.vornd", "x", false],
    ["a home whose id is taken gets a copy", "/q/dup/a.vornd", "a", true],
    ["an outside project file", "/q/pkg/p.vornproject", "p", false],
  ])("%s", async (_what, path, id, copied) => {
    const s = setup();
    s.disk.files.set(path, homeOf(id, "открытый"));
    const res = await s.homes.openFile(path);
    if (!res.ok) throw new Error(res.why);
    expect(res.value).toMatchObject({ name: "открытый", file: path, root: path.slice(0, path.lastIndexOf("/")), asleep: false });
    expect(res.value.id === id).toBe(!copied);
    expect(s.data.pages.filter((p: any) => p.ownerId === res.value.id)).toHaveLength(1);
    if (copied) expect(s.unit("a").asleep).toBe(true);
  });

  it("another home file of a unit, straight in its root, is that unit's working file", async () => {
    const s = setup();
    s.disk.files.set("/p/a/Другое имя.vornd", homeOf("a", "a"));
    const res = await s.homes.openFile("/p/a/Другое имя.vornd");
    expect(res.ok && res.value.id).toBe("a");
    expect(s.data.units).toHaveLength(2);
    expect(s.unit("a").asleep).toBe(false);
  });

  it("a file of a known unit wakes that unit", async () => {
    const s = setup();
    const res = await s.homes.openFile("/P/A/A.vornd");
    expect(res.ok && res.value.id).toBe("a");
    expect(s.data.units).toHaveLength(2);
  });
});

describe("media of a woken unit", () => {
  const row = (id: string, over: Record<string, unknown> = {}) => ({ id, name: id + ".mp4", extPath: "/p/a/Монтаж/" + id + ".mp4", ...over });
  const mediaHome = (rows: object[]) => homeOf("a", "a", {
    "manifest.json": JSON.stringify({ v: 2, kind: "vorn-unit", id: "a", name: "a", areas: { canvas: true, edit: true }, mediaMode: "originals", root: "/p/a" }),
    "media.json": JSON.stringify(rows.map((r: any) => ({ id: r.id, name: r.name, type: null, folderId: null, rel: null, path: r.extPath }))),
  });

  it("a file that moved inside the project is found by its name and its row follows; one found nowhere is marked gone", async () => {
    const s = setup();
    s.disk.files.set("/p/a/a.vornd", mediaHome([row("kept"), row("toMedia"), row("toArea"), row("lost"), row("away", { extPath: "/elsewhere/away.mp4" })]));
    // The document already has a row of "toArea" (from before the unit slept); it is re-pointed in place.
    s.store.quickSave((d) => ({ ...d, media: [{ id: "other", name: "x", extPath: "/x" }, row("toArea", { size: 5, gone: false })] }));
    for (const id of ["toMedia", "toArea", "lost"]) s.disk.missing.add("/p/a/Монтаж/" + id + ".mp4");
    s.disk.missing.add("/elsewhere/away.mp4");
    s.disk.present.add("/p/a/media/toMedia.mp4");
    s.disk.present.add("/p/a/Холст/toArea.mp4");
    s.disk.present.add("/p/a/Холст/away.mp4");
    expect((await s.homes.wake("a")).ok).toBe(true);
    const byId = new Map<string, any>(s.data.media.map((m: any) => [m.id, m]));
    expect(byId.get("kept")).toMatchObject({ extPath: "/p/a/Монтаж/kept.mp4" });
    expect(byId.get("kept").gone).toBeUndefined();
    expect(byId.get("toMedia")).toMatchObject({ extPath: "/p/a/media/toMedia.mp4", gone: false });
    expect(byId.get("toArea")).toEqual(row("toArea", { size: 5, gone: false, extPath: "/p/a/Холст/toArea.mp4" }));
    expect(byId.get("lost")).toMatchObject({ extPath: "/p/a/Монтаж/lost.mp4", gone: true });
    // A file outside the project is looked for inside it too (the folder may have been collected).
    expect(byId.get("away")).toMatchObject({ extPath: "/p/a/Холст/away.mp4", gone: false });
    expect(byId.get("other")).toEqual({ id: "other", name: "x", extPath: "/x" });
    expect(s.data.media.filter((m: any) => m.id === "toArea")).toHaveLength(1);
    // The root first, then the folders of the areas the unit has (canvas and edit), in area order.
    expect(s.disk.calls.filter((c) => c.startsWith("find ") && c.endsWith(" lost.mp4"))).toEqual(["find /p/a lost.mp4", "find /p/a/Холст lost.mp4", "find /p/a/Монтаж lost.mp4"]);
  });

  it("a row marked gone whose file is back loses the mark; nothing to repair leaves the list as it was", async () => {
    const s = setup();
    s.disk.files.set("/p/a/a.vornd", mediaHome([row("back")]));
    s.store.quickSave((d) => ({ ...d, media: [row("back", { gone: true })] }));
    expect((await s.homes.wake("a")).ok).toBe(true);
    expect(s.data.media).toEqual([row("back", { gone: false })]);
    expect(s.disk.calls.some((c) => c.startsWith("find "))).toBe(false);
    const t = setup();
    t.disk.files.set("/p/a/a.vornd", mediaHome([row("same")]));
    const media = [row("same")];
    t.store.quickSave((d) => ({ ...d, media }));
    await t.homes.wake("a");
    expect(t.data.media).toBe(media);
  });
});
