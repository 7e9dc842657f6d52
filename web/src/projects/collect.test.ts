import { describe, expect, it } from "vitest";
import { startCollect, type CollectDeps, type CollectResult, type CollectState } from "./collect";
import type { FsNode } from "./tree";

const file = (path: string, over: Partial<FsNode> = {}): FsNode =>
  ({ path, name: path.split("/").pop()!, dir: false, link: false, target: null, size: 1, missing: false, ...over });

function fixture(over: Partial<CollectDeps> = {}) {
  const calls: string[] = [];
  const handlers = new Map<string, Set<(p: any) => void>>();
  let finish: (r: CollectResult) => void = () => {};
  const zipCalls: { job: string; out: string; items: unknown }[] = [];
  const deps: CollectDeps = {
    flush: async () => { calls.push("flush"); },
    scan: async (d) => { calls.push("scan " + d); return d === "/p/Proj" ? [file("/p/Proj/a.png"), file("/p/Proj/l.mov", { link: true, missing: true, target: "/x/l.mov" })] : []; },
    freeZip: async (p, n) => { calls.push(`free ${p} ${n}`); return p + "/" + n + ".zip"; },
    collectZip: (job, out, items) => { calls.push("zip"); zipCalls.push({ job, out, items }); return new Promise((r) => { finish = r; }); },
    abortJob: async (job) => { calls.push("abort " + job); },
    listen: (event, fn) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(fn);
      return () => handlers.get(event)!.delete(fn);
    },
    newId: () => "id1",
    ...over,
  };
  const states: CollectState[] = [];
  const emit = (event: string, p: unknown) => handlers.get(event)?.forEach((h) => h(p));
  const until = async (pred: () => boolean) => { for (let i = 0; i < 100 && !pred(); i++) await Promise.resolve(); };
  return { deps, calls, states, emit, zipCalls, finish: (r: CollectResult) => finish(r), until, listeners: () => handlers.get("export:progress")?.size ?? 0 };
}

const result = (over: Partial<CollectResult> = {}): CollectResult => ({ path: "/p/Proj.zip", copied: 1, bytes: 1, failed: [], cancelled: false, ...over });

describe("a collect run", () => {
  it("saves first, packs the walk beside the folder, follows only its own job's progress", async () => {
    const f = fixture();
    const run = startCollect("/p/Proj", f.deps, (s) => f.states.push(s));
    await f.until(() => f.zipCalls.length > 0);
    expect(f.calls.slice(0, 3)).toEqual(["flush", "scan /p/Proj", "free /p Proj"]);
    expect(f.zipCalls[0]).toEqual({ job: run.job, out: "/p/Proj.zip", items: [{ src: "/p/Proj/a.png", rel: "Proj/a.png" }] });
    f.emit("export:progress", { job: "someone else", done: 9, total: 9, bytes: 9, total_bytes: 9 });
    f.emit("export:progress", { job: run.job, done: 1, total: 4, bytes: 25, total_bytes: 100 });
    expect(f.states.at(-1)).toEqual({ kind: "running", done: 1, total: 4, ratio: 0.25 });
    f.finish(result());
    await run.done;
    expect(f.states.at(-1)).toEqual({ kind: "done", result: result(), missing: ["Proj/l.mov"] });
    expect(f.listeners()).toBe(0);
  });

  it("a cancel asks the back end to stop the very job it runs, and its answer is shown as it came", async () => {
    const f = fixture();
    const run = startCollect("/p/Proj", f.deps, (s) => f.states.push(s));
    await f.until(() => f.zipCalls.length > 0);
    await run.cancel();
    expect(f.calls.at(-1)).toBe("abort " + f.zipCalls[0].job);
    f.finish(result({ path: null, cancelled: true, copied: 0 }));
    await run.done;
    expect(f.states.at(-1)).toMatchObject({ kind: "done", result: { path: null, cancelled: true } });
  });

  it.each([
    ["a folder that cannot be listed", { scan: async () => { throw new Error("Permission denied"); } }, "Permission denied"],
    ["the back end refusing the call", { collectZip: async () => { throw "Command collect_zip: missing key job"; } }, "Command collect_zip: missing key job"],
  ])("%s ends in its error text", async (_w, over, want) => {
    const f = fixture(over as Partial<CollectDeps>);
    const run = startCollect("/p/Proj", f.deps, (s) => f.states.push(s));
    await run.done;
    expect(f.states.at(-1)).toEqual({ kind: "error", text: want });
  });

  it("after the screen goes away no state is told", async () => {
    const f = fixture();
    const run = startCollect("/p/Proj", f.deps, (s) => f.states.push(s));
    await f.until(() => f.zipCalls.length > 0);
    run.drop();
    const seen = f.states.length;
    f.emit("export:progress", { job: run.job, done: 1, total: 1 });
    f.finish(result());
    await run.done;
    expect(f.states.length).toBe(seen);
  });
});

describe("stopping while the run prepares", () => {
  const cancelled = { kind: "done", result: { path: null, copied: 0, bytes: 0, failed: [], cancelled: true }, missing: [] };
  it.each([
    ["flush", "cancel", [cancelled]],
    ["scan", "cancel", [cancelled]],
    ["freeZip", "cancel", [cancelled]],
    ["flush", "drop", []],
    ["scan", "drop", []],
    ["freeZip", "drop", []],
  ] as const)("held in %s, a %s packs nothing", async (step, how, after) => {
    const f = fixture({ collectZip: async (job, out, items) => { f.zipCalls.push({ job, out, items }); return result(); } });
    let release!: () => void;
    const gate = new Promise<void>((r) => { release = r; });
    let entered = false;
    const own = f.deps[step] as (...a: unknown[]) => Promise<unknown>;
    Object.assign(f.deps, { [step]: async (...a: unknown[]) => { entered = true; await gate; return own(...a); } });
    const run = startCollect("/p/Proj", f.deps, (s) => f.states.push(s));
    await f.until(() => entered);
    if (how === "cancel") await run.cancel(); else run.drop();
    const seen = f.states.length;
    release();
    await run.done;
    expect(f.zipCalls).toEqual([]);
    expect(f.states.slice(seen)).toEqual(after);
  });
});
