import { describe, expect, it } from "vitest";
import { planNested, nestedFileName } from "./nested";
import { startRun, ffmpegRoute, type RunDeps, type RunRequest, type Phase } from "./run";
import { defaultChoices } from "./spec";
import type { CompClip, Composition } from "./comp";

const clip = (id: string, more: Partial<CompClip> = {}): CompClip => ({ id, kind: "video", src: "/m/" + id + ".mp4", in: 0, out: 1, at: 0, ...more });
const comp = (id: string, clips: CompClip[], duration = 2): Composition =>
  ({ id, name: "К " + id, w: 640, h: 360, fps: 25, bg: "", duration, clips });
const lookupOf = (...comps: Composition[]) => (id: string) => comps.find((c) => c.id === id);

describe("nested order", () => {
  it("depth first, dependencies before their users, each once, with weights and share", () => {
    const leaf = comp("leaf", [clip("a")], 0.2);
    const mid = comp("mid", [clip("m1", { comp: "leaf" }), clip("m2", { comp: "leaf" })], 3);
    const outer = comp("out", [clip("o1", { comp: "mid" }), clip("o2", { comp: "leaf" }), clip("o3", { comp: "gone" })], 1.5);
    const plan = planNested(outer, lookupOf(leaf, mid, outer));
    expect(plan.order.map((c) => c.id)).toEqual(["leaf", "mid"]);
    expect(plan.weights).toEqual([0.5, 3]);
    expect(plan.share).toBeCloseTo(3.5 / 5);
    expect(plan.missing).toEqual(["gone"]);
    expect(plan.cycles).toEqual([]);
  });

  it("a two-composition cycle is reported once and not followed", () => {
    const a = comp("a", [clip("x", { comp: "b" })]);
    const b = comp("b", [clip("y", { comp: "a" }), clip("z")]);
    const plan = planNested(a, lookupOf(a, b));
    expect(plan.order.map((c) => c.id)).toEqual(["b"]);
    expect(plan.cycles).toEqual(["a"]);
  });

  it("intermediate names keep letters, digits, _ and - only", () => {
    expect(nestedFileName("c/../x y:Ж_1-2")).toBe("_nested-cxyЖ_1-2.mkv");
  });
});

// A back end played by the test: each export answers a path, or what `fail` makes of the call.
function harness(opts: { fail?: (spec: any) => unknown; copyFails?: boolean; stamp?: unknown; registerFails?: boolean; onExport?: (job: string, spec: any) => void } = {}) {
  const calls: { name: string; args: any[] }[] = [];
  const progress = new Map<string, (p: any) => void>();
  const phases: [Phase, number][] = [];
  let n = 0;
  const log = (name: string, ...args: any[]) => { calls.push({ name, args }); };
  const deps: RunDeps = {
    cmd: {
      async ffmpegExport(spec: any, clips, adjust, job) {
        log("export", spec, clips, adjust, job);
        opts.onExport?.(job, spec);
        const why = opts.fail?.(spec);
        if (why) throw new Error(String(why));
        progress.get(job)?.({ job, ratio: 0.5 });
        return { path: "/store/files/_export/" + spec.name, encoder: "libx264" };
      },
      async ffmpegCancel(job) { log("cancel", job); },
      async copyExportTo(src, dir, name) { log("copy", src, dir, name); if (opts.copyFails) throw new Error("Permission denied"); return dir + "/" + name; },
      async projfsStamp(path) { log("stamp", path); return "stamp" in opts ? opts.stamp : "1234-5"; },
      async ffmpegProbe(path) { log("probe", path); return { streams: [] }; },
      async deleteExportTemp(names) { log("delete", names); return names.length; },
    },
    onProgress(job, fn) { progress.set(job, fn); return () => progress.delete(job); },
    newJob: () => "job" + ++n,
    pathOf: async (src) => src.replace("library://", "/lib/"),
    register: async (path, kind, name) => { log("register", path, kind, name); if (opts.registerFails) throw new Error("полон"); },
    text: (key, ...v) => [key, ...v].join("|"),
  };
  return { deps, calls, phases, report: (p: Phase, r: number) => phases.push([p, r]), named: (name: string) => calls.filter((c) => c.name === name) };
}

const request = (c: Composition, more: Partial<RunRequest> = {}, comps: Composition[] = []): RunRequest => ({
  comp: c, lookup: lookupOf(c, ...comps), encoders: { list: ["libx264"], tested: null }, gpuOn: false,
  route: ffmpegRoute(false, (k) => k), dir: null, ...more, choices: { ...defaultChoices("Итог"), ...more.choices },
});

describe("an export run", () => {
  it("renders nested compositions first, points the outer clip at the result and cleans up", async () => {
    const inner = comp("in:1", [clip("a", { src: "library://m1" })], 1);
    const outer = comp("out", [clip("o1"), clip("o2", { comp: "in:1", in: 0.2, out: 0.8, at: 1 })], 2);
    const h = harness();
    const { done } = startRun(request(outer, { dir: "/chosen" }, [inner]), h.deps, h.report);
    const res = await done;
    expect(res).toEqual({ status: "done", path: "/chosen/Итог.mp4", warnings: [], encoder: "libx264" });
    const [nested, main] = h.named("export");
    expect(nested.args[0]).toMatchObject({ codec: "nested", name: "_nested-in1.mkv", alpha: true, hw: null });
    expect(nested.args[1][0]).toMatchObject({ path: "/lib/m1", muted: false });
    expect(main.args[1].map((c: any) => c.path)).toEqual(["/m/o1.mp4", "/store/files/_export/_nested-in1.mkv"]);
    expect(main.args[1][1]).toMatchObject({ in: 0.2, out: 0.8, at: 1 });
    expect(h.named("copy")[0].args).toEqual(["/store/files/_export/Итог.mp4", "/chosen", "Итог.mp4"]);
    expect(h.named("stamp")[0].args).toEqual(["/chosen/Итог.mp4"]);
    expect(h.named("register")[0].args).toEqual(["/chosen/Итог.mp4", "video", "Итог.mp4"]);
    expect(h.named("delete")[0].args).toEqual([["_nested-in1.mkv"]]);
    // The bar: the nested share (1 of 3 s), its half-way mark, then the encode's.
    const ratios = h.phases.map(([, r]) => r);
    expect(ratios).toEqual([...ratios].sort((a, b) => a - b));
    expect(h.phases).toContainEqual(["nested", 1 / 6]);
    const half = h.phases.find(([p, r]) => p === "encode" && r < 1);
    expect(half?.[1]).toBeCloseTo(1 / 3 + (2 / 3) * 0.5);
    expect(h.phases.at(-1)).toEqual(["encode", 1]);
  });

  it.each([
    ["a silent format mutes every clip", { format: "gif" }, true],
    ["sound off mutes every clip", { sound: false }, true],
    ["with sound the clips keep theirs", {}, false],
  ])("%s", async (_, choices, muted) => {
    const h = harness();
    await startRun(request(comp("c", [clip("a"), clip("b", { kind: "audio" })]), { choices: choices as any }), h.deps, h.report).done;
    expect(h.named("export")[0].args[1].map((c: any) => c.muted)).toEqual([muted, muted]);
  });

  it("a composition with no clips ends without a file and starts nothing", async () => {
    const h = harness();
    expect(await startRun(request(comp("c", [])), h.deps, h.report).done).toEqual({ status: "empty", warnings: [] });
    expect(h.named("export")).toEqual([]);
  });

  it("a cycle is warned about and the export goes on", async () => {
    const a = comp("a", [clip("x", { comp: "b" }), clip("p")]);
    const b = comp("b", [clip("y", { comp: "a" }), clip("z")]);
    const h = harness();
    const res = await startRun(request(a, {}, [b]), h.deps, h.report).done;
    expect(res).toMatchObject({ status: "done", warnings: ["edit.export.cycle|К a"] });
    expect(h.named("export").map((c) => c.args[0].codec)).toEqual(["nested", "h264"]);
    expect(h.named("export")[0].args[1].map((c: any) => c.path)).toEqual(["/m/z.mp4"]);
  });

  it("GPU-only formats fail with the route's reason, and the temporaries still go", async () => {
    const inner = comp("i", [clip("a")]);
    const h = harness();
    const res = await startRun(request(comp("c", [clip("n", { comp: "i" })]), { choices: { format: "png16" } as any }, [inner]), h.deps, h.report).done;
    expect(res).toEqual({ status: "failed", error: "edit.export.gpuOnly|edit.export.route.off" });
    expect(h.named("export").map((c) => c.args[0].codec)).toEqual(["nested"]);
    expect(h.named("delete")[0].args).toEqual([["_nested-i.mkv"]]);
  });

  it("a failed copy still ends done, with a warning naming where the file is", async () => {
    const h = harness({ copyFails: true });
    const res = await startRun(request(comp("c", [clip("a")]), { dir: "/ro" }), h.deps, h.report).done;
    expect(res).toEqual({ status: "done", path: "/store/files/_export/Итог.mp4", encoder: "libx264",
      warnings: ["edit.export.copyFailed|/ro|/store/files/_export/Итог.mp4|Permission denied"] });
  });

  it.each([
    ["no file", null], ["an empty stamp", "0-0"],
  ])("a result that does not check fails the run: %s", async (_, stamp) => {
    const h = harness({ stamp });
    expect(await startRun(request(comp("c", [clip("a")])), h.deps, h.report).done).toEqual({ status: "failed", error: "edit.export.noFile" });
    expect(h.named("register")).toEqual([]);
  });

  it("a sequence is neither copied nor probed, and its folder becomes the library row", async () => {
    const h = harness();
    const res = await startRun(request(comp("c", [clip("a")]), { dir: "/chosen", choices: { format: "png" } as any }), h.deps, h.report).done;
    expect(res).toMatchObject({ status: "done", path: "/store/files/_export/Итог" });
    expect(h.named("copy").concat(h.named("stamp"), h.named("probe"))).toEqual([]);
    expect(h.named("register")[0].args[1]).toBe("image");
  });

  it("a library failure travels as a warning; a back-end failure is shown as it is", async () => {
    const h = harness({ registerFails: true });
    expect(await startRun(request(comp("c", [clip("a")])), h.deps, h.report).done)
      .toMatchObject({ status: "done", warnings: ["edit.export.libraryFailed|полон"] });
    const bad = harness({ fail: () => "ffmpeg не найден" });
    expect(await startRun(request(comp("c", [clip("a")])), bad.deps, bad.report).done).toEqual({ status: "failed", error: "ffmpeg не найден" });
  });

  it("cancel during the encode calls ffmpeg_cancel for that job and reads as cancelled", async () => {
    const h = harness();
    let onCancel!: () => void;
    const cancelCalled = new Promise<void>((r) => { onCancel = r; });
    let encoding!: () => void;
    const started = new Promise<void>((r) => { encoding = r; });
    h.deps.cmd.ffmpegCancel = async (job) => { h.calls.push({ name: "cancel", args: [job] }); onCancel(); };
    h.deps.cmd.ffmpegExport = async (spec: any) => {
      if (spec.codec === "nested") return { path: "/x/" + spec.name };
      encoding();
      await cancelCalled;
      throw new Error("cancelled");
    };
    const run = startRun(request(comp("c", [clip("n", { comp: "i" })]), {}, [comp("i", [clip("a")])]), h.deps, h.report);
    await started;
    run.control.cancel();
    expect(await run.done).toEqual({ status: "cancelled" });
    expect(h.named("cancel")[0].args).toEqual(["job2"]);
    expect(h.named("delete")[0].args).toEqual([["_nested-i.mkv"]]);
  });

  it("cancel before a nested render starts nothing more", async () => {
    const a = comp("a", [clip("x")]);
    const b = comp("b", [clip("y")]);
    const h = harness();
    const run = startRun(request(comp("c", [clip("1", { comp: "a" }), clip("2", { comp: "b" })]), {}, [a, b]), h.deps, h.report);
    h.deps.cmd.ffmpegExport = async () => { run.control.cancel(); return { path: "/x/_nested-a.mkv" }; };
    expect(await run.done).toEqual({ status: "cancelled" });
    expect(h.named("delete")[0].args).toEqual([["_nested-a.mkv"]]);
  });
});

describe("a single frame", () => {
  it("takes only the clips showing at that time, cut to one frame at 0", async () => {
    const h = harness();
    const c = comp("c", [clip("a", { in: 1, out: 3, at: 0 }), clip("b", { in: 0, out: 1, at: 2 }), clip("late", { at: 5 })]);
    const spec = { codec: "png", name: "f" };
    await startRun(request(c, { spec, frameAt: 1 }), h.deps, h.report).done;
    const [call] = h.named("export");
    expect(call.args[0]).toBe(spec);
    expect(call.args[1].map((r: any) => [r.path, r.in, r.out, r.at])).toEqual([["/m/a.mp4", 2, 2.04, 0]]);
  });
});
