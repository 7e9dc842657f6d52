import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createTrackerStore, CORRUPT_JSON, quarantineStamp, SNAPSHOT_EMPTY, type Commands, type StoreHooks, UNDO_MAX, PLACE_VERSION } from "./store";
import type { KeyStore } from "./localkeys";
import type { ParsedRead } from "../lib/core";
import { storedForm } from "./document";
import { createSplitStore } from "./split";

type Call = [string, ...unknown[]];

// The back end as the store sees it: one tracker.json, split parts, and a log of every call.
function backend(tracker: string | null, opts: { readFails?: string; writeDelay?: number } = {}) {
  const calls: Call[] = [];
  const files = new Map<string, string>();
  const b = {
    tracker, calls, files,
    writeError: null as string | null,
    mirrorAt: null as string | null, localAt: null as string | null, mirrorDoc: null as string | null,
    backupText: "" as string | null,
    written: () => calls.filter((c) => c[0] === "write" || c[0] === "split").length,
  };
  const log = (name: string, ...args: unknown[]) => { calls.push([name, ...args]); };
  const wait = () => new Promise((r) => setTimeout(r, opts.writeDelay ?? 0));
  const cmd: Commands = {
    readTrackerJson: async () => { log("read"); if (opts.readFails) throw new Error(opts.readFails); return b.tracker; },
    writeTrackerJson: async (json) => {
      log("write", json);
      if (opts.writeDelay) await wait();
      if (b.writeError) throw new Error(b.writeError);
      b.tracker = json;
      log("write-done");
      return null;
    },
    splitWrite: async (index, parts, keep) => {
      log("split", index, parts, keep);
      for (const [k, v] of Object.entries(parts)) files.set(k, v);
      b.tracker = index;
      return [1, 2, 3, 4, 5];
    },
    splitRead: async (names) => Object.fromEntries(names.filter((n) => files.has(n)).map((n) => [n, files.get(n)!])),
    writeDailySnapshot: async (json) => { log("snapshot", json); return true; },
    listBackups: async () => { log("backups"); return [{ filename: "2025-01-01.json", date: "2025-01-01", tasks: 2 }]; },
    getLocalSavedAt: async () => b.localAt as any, // the back end answers an RFC 3339 text
    getMirrorSavedAt: async () => b.mirrorAt as any,
    pullMirror: async (folder) => { log("pull", folder); b.tracker = b.mirrorDoc; return null; },
    readBackup: async (name) => { log("readBackup", name); return b.backupText; },
    quarantineTrackerJson: async (stamp) => { log("quarantine", stamp); b.tracker = null; return "unreadable-x.json"; },
    hubBackupOnce: async (tag) => { log("hub", tag); return true; },
    vornprojectOwnerOf: async (root) => (root === "/u1" ? "p1" : null),
    sweepAttachmentTrash: async (days) => log("sweep", days),
    purgeDownloaderLeftovers: async () => log("purge"),
    recSweep: async () => log("rec"),
    mediaGc: async (media, proxies) => log("gc", media, proxies),
    ffmpegSetPath: async (p) => log("ffmpeg", p),
    blendSetPath: async (p) => log("blend", p),
    llamaSetPath: async (p, idle, ctx) => log("llama", p, idle, ctx),
  };
  return { b, cmd };
}

function makeStore(cmd: Commands, extra: { storage?: KeyStore; hooks?: Partial<StoreHooks>; early?: () => Promise<string | null | ParsedRead> | null } = {}) {
  return createTrackerStore({
    cmd,
    early: extra.early,
    timers: { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
    now: () => Date.now(),
    clock: () => 0,
    storage: extra.storage ?? null,
    hooks: { applySettings: () => {}, ...extra.hooks },
  });
}

const stored = (over: Record<string, unknown> = {}, settings: Record<string, unknown> = {}) =>
  JSON.stringify({ schemaVersion: 19, tasks: [{ id: "t1", title: "x" }], settings: { wizardDone: true, placeV: 92, ...settings }, ...over });

beforeEach(() => { vi.useFakeTimers(); vi.setSystemTime(Date.parse("2025-03-10T12:00:00Z")); });
afterEach(() => { vi.useRealTimers(); });

describe("loading", () => {
  it("starts a new document when there is none, without a daily snapshot", async () => {
    const { b, cmd } = backend(null);
    const s = makeStore(cmd);
    await s.load();
    expect(s.get().data?.schemaVersion).toBe(19);
    expect(s.get().data?.settings.wizardDone).toBe(false);
    expect(b.calls.some((c) => c[0] === "snapshot")).toBe(false);
    expect(s.get().backups).toHaveLength(1);
    expect(b.calls.map((c) => c[0])).toEqual(expect.arrayContaining(["sweep", "purge", "rec", "ffmpeg", "blend", "llama"]));
    expect(b.calls.find((c) => c[0] === "llama")).toEqual(["llama", null, 15, 0]);
  });

  it("asks for the daily snapshot of the file on disk, before the load's own save", async () => {
    const { b, cmd } = backend(stored());
    const s = makeStore(cmd);
    await s.load();
    await vi.advanceTimersByTimeAsync(2000);
    const snap = b.calls.findIndex((c) => c[0] === "snapshot");
    expect(b.calls[snap]).toEqual(["snapshot", undefined]);
    // This file was not written by the page, so the load writes its own form once, after the snapshot.
    expect(b.calls.findIndex((c) => c[0] === "write")).toBeGreaterThan(snap);
  });

  // A document as the page itself wrote it: what a load reads and what it would write are one.
  async function savedByThePage(split: boolean) {
    const features = split ? { gpuEngine: { enabled: true, split: true } } : {};
    const { b, cmd } = backend(stored({ tasks: [{ id: "t1", title: "x", date: "2025-03-10", estimate: 2 }, { id: "t2" }] },
      { mediaGcRuns: 4, features }));
    const first = makeStore(cmd);
    await first.load();
    await vi.advanceTimersByTimeAsync(2000);
    await first.flush();
    return { b, cmd };
  }

  it.each([[false], [true]])("a load of an unchanged document writes nothing (split %s)", async (split) => {
    const { b, cmd } = await savedByThePage(split);
    const disk = b.tracker;
    const parts = new Map(b.files);
    const writes = b.written();
    const s = makeStore(cmd);
    // A fresh page: the split writer knows the parts from what it reads.
    await s.load();
    await vi.advanceTimersByTimeAsync(5000);
    expect(b.written()).toBe(writes);
    expect(b.tracker).toBe(disk);
    expect(new Map(b.files)).toEqual(parts);
    // The count of loads is kept in memory and goes with the next save.
    const runs = s.get().data!.settings.mediaGcRuns;
    expect(runs).toBe(6);
    s.persist({ ...s.get().data!, tasks: [...s.get().data!.tasks, { id: "t3" }] });
    await vi.advanceTimersByTimeAsync(1000);
    expect(b.written()).toBe(writes + 1);
    const after = makeStore(cmd);
    await after.load();
    expect(after.get().data!.tasks.map((t: any) => t.id)).toEqual(["t1", "t2", "t3"]);
    expect(after.get().data!.settings.mediaGcRuns).toBe(runs + 1);
  });

  // A load that must write (here: the places moved to this release's form) still hands the save
  // worker its texts a slice at a time before the save, as an unchanged load does.
  it.each([[false], [true]])("a load that must write readies the save worker first (split %s)", async (split) => {
    const features = split ? { gpuEngine: { enabled: true, split: true } } : {};
    const { b, cmd } = backend(stored({}, { placeV: 0, features }));
    const order: string[] = [];
    const s = createTrackerStore({
      cmd,
      timers: { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
      now: () => Date.now(), clock: () => 0, storage: null, hooks: { applySettings: () => {} },
      pause: async () => {},
      whole: {
        prime: async (_d, pause) => { order.push(pause ? "prime in slices" : "prime"); },
        primeSplit: async (_d, _on, pause) => { order.push(pause ? "prime in slices" : "prime"); },
        write: async () => { order.push("write"); return false; },
        writeSplit: async () => { order.push("write"); return false; },
      },
    });
    const before = b.written();
    await s.load();
    await vi.advanceTimersByTimeAsync(5000);
    await s.flush();
    expect(order[0]).toBe("prime in slices");
    expect(order).toContain("write");
    // The worker declined: the page wrote the migrated document itself.
    expect(b.written()).toBeGreaterThan(before);
    const again = makeStore(cmd);
    await again.load();
    expect(again.get().data!.settings.placeV).toBe(PLACE_VERSION);
  });

  it("a load whose repair changed the document writes it back", async () => {
    const { b, cmd } = await savedByThePage(false);
    const doc = JSON.parse(b.tracker!);
    // An older release's form: the notes of a task in its tab, no page for them.
    doc.tasks[0].tabs = [{ id: "tab1", name: "Заметки", type: "text", content: "старый текст" }];
    b.tracker = JSON.stringify(doc);
    const writes = b.written();
    const s = makeStore(cmd);
    await s.load();
    await vi.advanceTimersByTimeAsync(2000);
    expect(b.written()).toBe(writes + 1);
    const disk = JSON.parse(b.tracker!);
    expect(disk.pages.some((p: any) => p.content === "старый текст")).toBe(true);
    expect(disk.settings.mediaGcRuns).toBe(6);
  });

  it("a read started ahead serves the next load once; a dropped one is not used", async () => {
    const { b, cmd } = backend(stored());
    const s = makeStore(cmd);
    s.prefetch();
    b.tracker = stored({ tasks: [{ id: "later" }] });
    await s.load();
    expect(s.get().data?.tasks[0].id).toBe("t1");
    expect(b.calls.filter((c) => c[0] === "read")).toHaveLength(1);
    await s.load();
    expect(s.get().data?.tasks[0].id).toBe("later");
    // The lock question came between: the load reads afresh.
    b.tracker = stored({ tasks: [{ id: "after the question" }] });
    s.prefetch();
    s.dropPrefetch();
    b.tracker = stored({ tasks: [{ id: "read at the load" }] });
    await s.load();
    expect(s.get().data?.tasks[0].id).toBe("read at the load");
  });

  it("a read started ahead is prepared when it arrives; one that does not parse fails its load only", async () => {
    const { b, cmd } = backend("{ broken");
    const s = makeStore(cmd);
    s.prefetch();
    b.tracker = stored({ tasks: [{ id: "mended" }] });
    await s.load();
    expect(s.get().loadError).toEqual({ kind: "corrupt", why: CORRUPT_JSON });
    expect(s.get().data).toBeNull();
    await s.load();
    expect([s.get().loadError, s.get().data?.tasks[0].id]).toEqual([null, "mended"]);
    expect(b.calls.filter((c) => c[0] === "read")).toHaveLength(2);
  });

  it("the read sent before the page ran serves the first prefetch only", async () => {
    const { b, cmd } = backend(stored({ tasks: [{ id: "on disk" }] }));
    let sent: Promise<string | null> | null = Promise.resolve(stored({ tasks: [{ id: "sent early" }] }));
    const s = makeStore(cmd, { early: () => { const p = sent; sent = null; return p; } });
    s.prefetch();
    await s.load();
    expect(s.get().data?.tasks[0].id).toBe("sent early");
    expect(b.calls.filter((c) => c[0] === "read")).toHaveLength(0);
    s.prefetch();
    await s.load();
    expect(s.get().data?.tasks[0].id).toBe("on disk");
  });

  it("an early read that came parsed is not parsed again; one that is no JSON is a corrupt document", async () => {
    const text = stored({ tasks: [{ id: "in the text" }] });
    // The parsed value stands for the text: a second parse would show the text's task.
    const parsed = JSON.parse(stored({ tasks: [{ id: "parsed" }] }));
    for (const [ahead, want, error] of [
      [{ text, raw: parsed }, "parsed", null],
      [{ text: "{not json" }, undefined, { kind: "corrupt", why: CORRUPT_JSON }],
      [{ text: null }, undefined, null],
    ] as const) {
      const { b, cmd } = backend(stored({ tasks: [{ id: "on disk" }] }));
      const s = makeStore(cmd, { early: () => Promise.resolve(ahead as ParsedRead) });
      s.prefetch();
      await s.load();
      expect([s.get().data?.tasks[0]?.id, s.get().loadError]).toEqual([want, error]);
      expect(b.calls.filter((c) => c[0] === "read")).toHaveLength(0);
    }
  });

  it.each([[false], [true]])("the hook sees the parsed document and whether it came split (split %s)", async (split) => {
    const { cmd } = await savedByThePage(split);
    const seen: [unknown, boolean][] = [];
    const s = makeStore(cmd, { hooks: { parsed: async (raw, splitForm) => { seen.push([(raw as any).tasks.map((t: any) => t.id), splitForm]); } } });
    await s.load();
    expect(seen).toEqual([[["t1", "t2"], split]]);
  });

  it("runs one load for calls made while it runs", async () => {
    const { b, cmd } = backend(stored());
    const s = makeStore(cmd);
    const p1 = s.load(), p2 = s.load();
    expect(p1).toBe(p2);
    await p1;
    expect(b.calls.filter((c) => c[0] === "read")).toHaveLength(1);
  });

  it.each([
    ["broken JSON", "{not json", undefined, { kind: "corrupt", why: CORRUPT_JSON }],
    ["a JSON array", "[1,2]", undefined, { kind: "corrupt", why: CORRUPT_JSON }],
    ["a failed read", null, "tracker.json не читается: Permission denied", { kind: "unreadable", why: "tracker.json не читается: Permission denied" }],
    ["a split index with a part gone", JSON.stringify({ schemaVersion: 20, split: { kind: "vorn-split", v: 1, keys: ["tasks"], areas: { manage: "a-manage-1-1.json" }, docs: [] } }),
      undefined, { kind: "unreadable", why: "missing:a-manage-1-1.json" }],
  ])("%s ends in a load error and nothing is written", async (_name, text, readFails, want) => {
    const { b, cmd } = backend(text, { readFails });
    const s = makeStore(cmd);
    await s.load();
    expect(s.get().loadError).toEqual(want);
    expect(s.get().data).toBeNull();
    s.persist({ schemaVersion: 19, tasks: [] });
    await s.flush();
    await vi.advanceTimersByTimeAsync(5000);
    expect(b.written()).toBe(0);
    expect(b.calls.some((c) => ["snapshot", "sweep", "gc"].includes(c[0]))).toBe(false);
  });

  it("a load that succeeds later clears the error", async () => {
    const { b, cmd } = backend("{");
    const s = makeStore(cmd);
    await s.load();
    b.tracker = stored();
    await s.load();
    expect(s.get().loadError).toBeNull();
    expect(s.get().data?.tasks[0].id).toBe("t1");
  });

  it("pulls the mirror when it was saved later and reads the pulled document", async () => {
    const { b, cmd } = backend(stored({}, { syncEnabled: true, syncFolderPath: "/m" }));
    b.localAt = "2025-03-01T10:00:00+00:00";
    b.mirrorAt = "2025-03-02T10:00:00+00:00";
    b.mirrorDoc = stored({ tasks: [{ id: "from-mirror" }] }, { syncEnabled: true, syncFolderPath: "/m" });
    const s = makeStore(cmd);
    await s.load();
    expect(b.calls.filter((c) => c[0] === "pull")).toEqual([["pull", "/m"]]);
    expect(s.get().data?.tasks[0].id).toBe("from-mirror");
  });

  it("does not pull an older mirror", async () => {
    const { b, cmd } = backend(stored({}, { syncEnabled: true, syncFolderPath: "/m" }));
    b.localAt = "2025-03-02T10:00:00+00:00";
    b.mirrorAt = "2025-03-01T10:00:00+00:00";
    await makeStore(cmd).load();
    expect(b.calls.some((c) => c[0] === "pull")).toBe(false);
  });

  it("moves the earlier local-storage preferences into an empty ui and saves", async () => {
    const keys = new Map([["vorn_recent_commands", JSON.stringify(["a", "b"])]]);
    const storage: KeyStore = { getItem: (k) => keys.get(k) ?? null, setItem: (k, v) => { keys.set(k, v); }, removeItem: (k) => { keys.delete(k); } };
    const { b, cmd } = backend(stored());
    const s = makeStore(cmd, { storage });
    await s.load();
    expect(s.get().data?.settings.ui).toEqual({ recentCommands: ["a", "b"] });
    expect(keys.size).toBe(0);
    await vi.advanceTimersByTimeAsync(700);
    expect(JSON.parse(b.tracker!).settings.ui.recentCommands).toEqual(["a", "b"]);
  });

  it("migrates places once: hub backup, owners bound, per-type units get every area", async () => {
    const units = [{ id: "u1", root: "/u1", file: "u1.vornd", layout: "type", areas: { notes: true } }, { id: "u2", root: "/u2", projectId: "p9" }];
    const { b, cmd } = backend(stored({ projects: [{ id: "p1" }], units }, { placeV: 0 }));
    const s = makeStore(cmd);
    await s.load();
    const d = s.get().data!;
    expect(b.calls.find((c) => c[0] === "hub")).toEqual(["hub", "92"]);
    expect(d.settings.placeV).toBe(92);
    expect(d.units[0].projectId).toBe("p1");
    expect(d.units[0].areas).toEqual({ notes: true, canvas: true, edit: true, three: true, review: true });
    expect(d.units[1].projectId).toBe("p9");
  });
});

describe("the first draw", () => {
  it("comes before the snapshot and the rest of the maintenance", async () => {
    const { b, cmd } = backend(stored());
    let drawnWith: unknown = "not asked";
    const s = createTrackerStore({
      cmd,
      timers: { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
      now: () => Date.now(),
      clock: () => 0,
      storage: null,
      hooks: { applySettings: () => {} },
      // The upkeep waits for the screen's word that the document is on screen.
      afterDraw: (shown) => { drawnWith = s.get().data; b.calls.push(["draw"]); return shown; },
    });
    const loading = s.load();
    // waitFor's limit runs on the real clock: generous, since it only tells a hang apart.
    await vi.waitFor(() => expect(b.calls.map((c) => c[0])).toContain("draw"), { timeout: 60_000 });
    expect(drawnWith).toBe(s.get().data);
    expect(b.calls.map((c) => c[0])).toEqual(["read", "draw"]);
    for (let i = 0; i < 10; i++) await Promise.resolve();
    expect(b.calls.map((c) => c[0])).toEqual(["read", "draw"]);
    s.screenDrawn();
    await loading;
    expect(b.calls.map((c) => c[0]).slice(0, 4)).toEqual(["read", "draw", "snapshot", "backups"]);
  });
  it("is told to work that waits for it only once a screen has shown a loaded document", async () => {
    const { cmd } = backend(stored({ tasks: [{ id: "t" }] }));
    const s = makeStore(cmd);
    let told = 0;
    void s.firstDrawn().then(() => { told++; });
    await s.load();
    for (let i = 0; i < 10; i++) await Promise.resolve();
    expect(told).toBe(0);
    s.screenDrawn();
    await s.firstDrawn();
    expect(told).toBe(1);
    // Later loads and draws change nothing: asked again, it is already so.
    await s.load();
    s.screenDrawn();
    await s.firstDrawn();
    expect(told).toBe(1);
  });
});

describe("media clean-up", () => {
  it.each([[8, false], [9, true], [19, true], [10, false]])("stored count %i → media_gc %s", async (count, runs) => {
    const tasks = [{ id: "t", tabs: [{ id: "e", type: "edit", content: JSON.stringify({ clips: [{ src: "local-media://a.mp4", proxyFile: "/p/a_proxy.mp4" }] }) }] }];
    const { b, cmd } = backend(stored({ tasks }, { mediaGcRuns: count }));
    const s = makeStore(cmd);
    await s.load();
    const gc = b.calls.filter((c) => c[0] === "gc");
    expect(gc.length).toBe(runs ? 1 : 0);
    if (runs) expect(gc[0]).toEqual(["gc", ["a.mp4"], ["a_proxy.mp4"]]);
    expect(s.get().data?.settings.mediaGcRuns).toBe(count + 1);
  });

  it("counting a load keeps what the user changed while the upkeep ran", async () => {
    const { b, cmd } = backend(stored({}, { mediaGcRuns: 3 }));
    let release!: () => void;
    const held = new Promise<void>((r) => { release = r; });
    const slowList = cmd.listBackups;
    cmd.listBackups = async () => { await held; return slowList(); };
    const s = makeStore(cmd);
    const loading = s.load();
    await vi.advanceTimersByTimeAsync(50);
    const cur = s.get().data!;
    s.persist({ ...cur, tasks: [...cur.tasks, { ...cur.tasks[0], id: "t2" }] });
    release();
    await loading;
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.get().data?.tasks.map((t: any) => t.id)).toEqual(["t1", "t2"]);
    expect(s.get().data?.settings.mediaGcRuns).toBe(4);
    const disk = JSON.parse(b.tracker!);
    expect(disk.tasks.map((t: any) => t.id)).toEqual(["t1", "t2"]);
    expect(disk.settings.mediaGcRuns).toBe(4);
  });

  it("is skipped when a unit home cannot be read", async () => {
    const { b, cmd } = backend(stored({ units: [{ id: "u", root: "/r", file: "f.vornd" }] }, { mediaGcRuns: 9 }));
    await makeStore(cmd).load();
    expect(b.calls.some((c) => c[0] === "gc")).toBe(false);
  });
});

describe("saving", () => {
  it("two changes 500 ms apart give one write 700 ms after the second", async () => {
    const { b, cmd } = backend(stored({}, { mediaGcRuns: 1 }));
    const s = makeStore(cmd);
    await s.load();
    await vi.advanceTimersByTimeAsync(2000);
    const before = b.written();
    const d = s.get().data!;
    s.persist({ ...d, tasks: [{ id: "a" }] });
    expect(s.get().saveState).toBe("saving");
    await vi.advanceTimersByTimeAsync(500);
    s.persist({ ...d, tasks: [{ id: "b" }] });
    await vi.advanceTimersByTimeAsync(699);
    expect(b.written()).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(b.written()).toBe(before + 1);
    expect(JSON.parse(b.tracker!).tasks[0].id).toBe("b");
    expect(s.get().saveState).toBe("saved");
    await vi.advanceTimersByTimeAsync(1599);
    expect(s.get().saveState).toBe("saved");
    await vi.advanceTimersByTimeAsync(1);
    expect(s.get().saveState).toBe("idle");
  });

  it("quickSave writes without showing the saving state", async () => {
    const { b, cmd } = backend(stored());
    const s = makeStore(cmd);
    await s.load();
    await vi.advanceTimersByTimeAsync(3000);
    const before = b.written();
    s.quickSave((cur) => ({ ...cur, tasks: [] }));
    expect(s.get().saveState).toBe("idle");
    await vi.advanceTimersByTimeAsync(700);
    expect(b.written()).toBe(before + 1);
    expect(s.get().saveState).toBe("idle");
  });

  it("a save failure shows error, then the next change retries", async () => {
    const { b, cmd } = backend(stored());
    const s = makeStore(cmd);
    await s.load();
    await vi.advanceTimersByTimeAsync(3000);
    b.writeError = "диск полон";
    s.persist({ ...s.get().data!, tasks: [] });
    await vi.advanceTimersByTimeAsync(700);
    expect(s.get().saveState).toBe("error");
    b.writeError = null;
    s.persist({ ...s.get().data!, tasks: [{ id: "again" }] });
    await vi.advanceTimersByTimeAsync(700);
    expect(JSON.parse(b.tracker!).tasks[0].id).toBe("again");
  });

  it("never writes a newer document", async () => {
    const { b, cmd } = backend(JSON.stringify({ schemaVersion: 20, tasks: [{ id: "t" }], settings: { mediaGcRuns: 9 } }));
    const s = makeStore(cmd);
    await s.load();
    expect(s.get()).toMatchObject({ readOnly: true, readOnlyWhy: "newer" });
    s.persist({ ...s.get().data!, tasks: [] });
    expect(s.get().data!.tasks).toEqual([]);
    await s.flush();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(b.written()).toBe(0);
    expect(b.calls.some((c) => c[0] === "snapshot" || c[0] === "gc" || c[0] === "hub")).toBe(false);
  });

  it("a split index of a later form opens read-only", async () => {
    const { b, cmd } = backend(null);
    b.files.set("a-other-1-1.json", JSON.stringify({ schemaVersion: 19 }));
    b.tracker = JSON.stringify({ schemaVersion: 20, split: { kind: "vorn-split", v: 2, keys: ["schemaVersion"], areas: { other: "a-other-1-1.json" }, docs: [] } });
    const s = makeStore(cmd);
    await s.load();
    expect(s.get().readOnlyWhy).toBe("newer");
    await vi.advanceTimersByTimeAsync(5000);
    expect(b.written()).toBe(0);
  });

  it.each([
    ["no key list", { kind: "vorn-split", v: 1, areas: {}, docs: [] }],
    ["no part table", { kind: "vorn-split", v: 1, keys: ["schemaVersion"], docs: [] }],
    ["a part table that is a list", { kind: "vorn-split", v: 1, keys: [], areas: [], docs: [] }],
  ])("a split index with %s is unreadable and never written over", async (_what, split) => {
    const { b, cmd } = backend(JSON.stringify({ schemaVersion: 20, split }));
    const s = makeStore(cmd);
    await s.load();
    expect(s.get().loadError?.kind).toBe("unreadable");
    s.persist({ schemaVersion: 19, tasks: [] });
    await vi.advanceTimersByTimeAsync(5000);
    expect(b.written()).toBe(0);
  });

  it("a newer answer from the back end makes the store read-only", async () => {
    const { b, cmd } = backend(stored());
    const s = makeStore(cmd);
    await s.load();
    b.writeError = "newer: tracker.json on disk was written by a newer Vorn Rozirari";
    await vi.advanceTimersByTimeAsync(700);
    expect(s.get()).toMatchObject({ readOnly: true, readOnlyWhy: "newer" });
    b.writeError = null;
    s.persist({ ...s.get().data!, tasks: [] });
    await vi.advanceTimersByTimeAsync(5000);
    expect(b.calls.filter((c) => c[0] === "write-done")).toHaveLength(0);
  });

  it("writes one at a time", async () => {
    const { b, cmd } = backend(stored(), { writeDelay: 100 });
    const s = makeStore(cmd);
    await s.load();
    const f1 = s.flush();
    s.persist({ ...s.get().data!, tasks: [{ id: "second" }] });
    const f2 = s.flush();
    await vi.advanceTimersByTimeAsync(500);
    await Promise.all([f1, f2]);
    const order = b.calls.filter((c) => c[0] === "write" || c[0] === "write-done").map((c) => c[0]);
    expect(order.slice(0, 4)).toEqual(["write", "write-done", "write", "write-done"]);
    expect(JSON.parse(b.tracker!).tasks[0].id).toBe("second");
  });

  it("flush tells the before-save hooks, cancels the timer and writes at once", async () => {
    const { b, cmd } = backend(stored());
    const s = makeStore(cmd);
    await s.load();
    let told = 0;
    s.onBeforeSave(() => { told++; });
    s.persist({ ...s.get().data!, tasks: [{ id: "now" }] });
    await s.flush();
    expect(told).toBe(1);
    const n = b.written();
    await vi.advanceTimersByTimeAsync(5000);
    expect(b.written()).toBe(n);
    expect(JSON.parse(b.tracker!).tasks[0].id).toBe("now");
  });

  it("uses the split form when the split flag is on", async () => {
    const { b, cmd } = backend(stored({}, { features: { gpuEngine: { enabled: true, split: true } } }));
    const s = makeStore(cmd);
    await s.load();
    await s.flush();
    expect(b.calls.some((c) => c[0] === "write")).toBe(false);
    const index = JSON.parse(b.tracker!);
    expect(index.split.kind).toBe("vorn-split");
    // A second store reads the split form back.
    const again = makeStore(cmd);
    await again.load();
    expect(again.get().data!.tasks[0].id).toBe("t1");
    expect(s.lastWriteStats()?.split?.backendUs).toBe(5);
  });

  it("a foreign-lock read-only state holds across a reload and keeps saves in memory", async () => {
    const { b, cmd } = backend(stored());
    const s = makeStore(cmd);
    s.setReadOnly(true);
    await s.load();
    expect(s.get()).toMatchObject({ readOnly: true, readOnlyWhy: null });
    s.persist({ ...s.get().data!, tasks: [] });
    await vi.advanceTimersByTimeAsync(5000);
    expect(b.written()).toBe(0);
  });
});

describe("undo", () => {
  it("keeps the last 40 entries and restores data or removes created records", async () => {
    const { cmd } = backend(stored());
    const s = makeStore(cmd);
    await s.load();
    const first = s.get().data!;
    for (let i = 0; i < UNDO_MAX + 5; i++) s.pushUndo({ label: "e" + i });
    expect(s.undoSize()).toBe(UNDO_MAX);
    s.persist({ ...first, tasks: [...first.tasks, { id: "new" }] });
    s.pushUndo({ label: "add", created: ["new"] });
    expect(s.undo()?.label).toBe("add");
    expect(s.get().data!.tasks.map((t: any) => t.id)).toEqual(["t1"]);
    s.pushUndo({ label: "edit", prev: first });
    s.persist({ ...first, tasks: [] });
    s.undo();
    expect(s.get().data).toBe(first);
  });

  it("a delete taken back is written as it stood, keeping a settings change made since; redo deletes again", async () => {
    const { b, cmd } = backend(stored({ tasks: [{ id: "t1", title: "x" }, { id: "t2", title: "y", deps: [] }] }, { mediaGcRuns: 1 }));
    const s = makeStore(cmd);
    await s.load();
    await vi.advanceTimersByTimeAsync(2000);
    const before = s.get().data!;
    const deleted = { ...before, tasks: before.tasks.filter((t: any) => t.id !== "t2") };
    s.pushUndo({ label: "task", prev: before, next: deleted });
    s.persist(deleted);
    s.quickSave((d) => ({ ...d, settings: { ...d.settings, theme: "light" } }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(JSON.parse(b.tracker!).tasks.map((t: any) => t.id)).toEqual(["t1"]);
    expect(s.undo()?.label).toBe("task");
    await vi.advanceTimersByTimeAsync(1000);
    const back = JSON.parse(b.tracker!);
    expect(back.tasks).toEqual(JSON.parse(JSON.stringify(storedForm(before).tasks)));
    expect(back.settings.theme).toBe("light");
    expect(s.redoSize()).toBe(1);
    s.redo();
    await vi.advanceTimersByTimeAsync(1000);
    expect(JSON.parse(b.tracker!).tasks.map((t: any) => t.id)).toEqual(["t1"]);
    expect(s.undoSize()).toBe(1);
  });
});

describe("restoring a snapshot", () => {
  it("stamps the quarantine with the UTC second", () => {
    expect(quarantineStamp(new Date("2025-03-10T12:34:56.789Z"))).toBe("2025-03-10T12-34-56");
  });

  it("keeps the broken file aside, writes the snapshot and loads it", async () => {
    const { b, cmd } = backend("{broken");
    const s = makeStore(cmd);
    await s.load();
    b.backupText = stored({ tasks: [{ id: "restored" }] });
    await s.restoreBackup("2025-03-09.json");
    expect(b.calls.map((c) => c[0]).filter((n) => ["readBackup", "quarantine", "write"].includes(n))).toEqual(["readBackup", "quarantine", "write"]);
    expect(b.calls.find((c) => c[0] === "quarantine")).toEqual(["quarantine", "2025-03-10T12-00-00"]);
    expect(s.get().loadError).toBeNull();
    expect(s.get().data!.tasks[0].id).toBe("restored");
  });

  it("a snapshot that does not load fails the restore with the load's reason, the document still unloaded", async () => {
    const { b, cmd } = backend("{broken");
    const s = makeStore(cmd);
    await s.load();
    b.backupText = "{also broken";
    await expect(s.restoreBackup("2025-03-08.json")).rejects.toThrow(CORRUPT_JSON);
    expect(s.get().loadError).toMatchObject({ kind: "corrupt", why: CORRUPT_JSON });
    expect(s.get().data).toBeNull();
    // A good snapshot after it still restores.
    b.backupText = stored({ tasks: [{ id: "restored" }] });
    await s.restoreBackup("2025-03-09.json");
    expect(s.get().loadError).toBeNull();
    expect(s.get().data!.tasks[0].id).toBe("restored");
  });

  it("reading a split snapshot leaves the writer's record of the stored parts alone", async () => {
    const features = { gpuEngine: { enabled: true, split: true } };
    const { b, cmd } = backend(stored({ notes: [{ id: "n1", title: "kept" }] }, { features }));
    const first = makeStore(cmd);
    await first.load();
    await first.flush();
    // An older day's parts, kept on disk for its snapshot.
    let snapshot = "";
    const older = createSplitStore({
      write: async (index, parts) => { snapshot = index; for (const [k, v] of Object.entries(parts)) b.files.set(k, v); },
      read: async () => ({}),
    });
    await older.write({ schemaVersion: 19, tasks: [{ id: "old" }], settings: { wizardDone: true, placeV: 92, features } });
    const s = makeStore(cmd);
    await s.load();
    await vi.advanceTimersByTimeAsync(5000);
    expect(await s.readSplitSnapshot(JSON.parse(snapshot))).toMatchObject({ ok: true, doc: { tasks: [{ id: "old" }] } });
    s.persist({ ...s.get().data!, tasks: [{ id: "t2" }] });
    await vi.advanceTimersByTimeAsync(1000);
    const sent = b.calls.filter((c) => c[0] === "split").pop()![2] as Record<string, string>;
    // The notes part is on disk already and is not sent again.
    expect(Object.keys(sent).map((n) => n.split("-")[1]).sort()).toEqual(["manage", "settings"]);
  });

it.each([[""], [null], ["  \n"]])("an empty snapshot (%j) fails before anything is touched", async (text) => {
    const { b, cmd } = backend("{broken");
    const s = makeStore(cmd);
    await s.load();
    b.backupText = text;
    await expect(s.restoreBackup("x.json")).rejects.toThrow(SNAPSHOT_EMPTY);
    expect(b.calls.some((c) => c[0] === "quarantine" || c[0] === "write")).toBe(false);
  });
});
