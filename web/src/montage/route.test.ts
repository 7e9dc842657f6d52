import { describe, expect, it } from "vitest";
import { startRun, ffmpegRoute, type RunDeps, type RunRequest } from "../edit/run";
import { defaultChoices } from "../edit/spec";
import type { CompClip, Composition } from "../edit/comp";

const clip = (id: string, more: Partial<CompClip> = {}): CompClip => ({ id, kind: "video", src: "/m/" + id + ".mp4", in: 0, out: 1, at: 0, ...more });
const comp = (clips: CompClip[], duration = 1): Composition => ({ id: "c", name: "К", w: 64, h: 36, fps: 25, bg: "#000000", duration, clips });

// Both routes played by the test; `gpu` says how the engine's calls go.
function harness(gpu: { begin?: string; frame?: string; cancelAt?: number } = {}) {
  const calls: string[] = [];
  const probes: string[] = [];
  const begun: any[] = [];
  let control: { cancel(): void } | null = null;
  let frames = 0;
  const deps: RunDeps = {
    cmd: {
      async ffmpegExport(spec: any) { calls.push("ffmpeg"); return { path: "/x/" + spec.name, encoder: "libx264" }; },
      async ffmpegCancel(job) { calls.push("cancel " + job); },
      async copyExportTo(_s, dir, name) { return dir + "/" + name; },
      async projfsStamp() { return "10-1"; },
      async ffmpegProbe(path) { probes.push(path); return path === "/x/engine.mp4" ? {} : { untagged: path.includes("raw"), has_audio: !path.includes("mute") }; },
      async deleteExportTemp() { return 0; },
    },
    gpu: {
      async gpuExportBegin(_j, spec: any, clips: any) {
        begun.push(clips);
        calls.push("begin" + (spec.fix ? " fix" : ""));
        if (gpu.begin) throw new Error(gpu.begin);
        return { encoder: "libx264", note: "заметка", dims: {} };
      },
      async gpuExportSource() { calls.push("source"); },
      async gpuExportFrame() {
        if (++frames === gpu.cancelAt) control?.cancel();
        if (gpu.frame) throw new Error(gpu.frame);
      },
      async gpuExportEnd(_j, abort) { calls.push("end " + abort); return abort ? null : { path: "/x/engine.mp4", encoder: "libx264" }; },
    },
    sleep: async () => undefined,
    onProgress: () => () => undefined,
    newJob: () => "job",
    pathOf: async (s) => s,
    register: async () => undefined,
    text: (key, ...v) => [key, ...v].join("|"),
  };
  const run = (c: Composition, format = "h264", engine = true) => {
    const req: RunRequest = {
      comp: c, lookup: () => undefined, encoders: { list: ["libx264"], tested: null }, gpuOn: engine,
      route: ffmpegRoute(engine, (k) => k), dir: null, choices: { ...defaultChoices("Итог"), format },
      engine: engine ? { bits: 8, linear: false, mblur: false, space3d: false } : undefined,
    };
    const ratios: number[] = [];
    const r = startRun(req, deps, (_p, ratio) => ratios.push(ratio));
    control = r.control;
    return { done: r.done, ratios };
  };
  return { run, calls, frames: () => frames, probes, begun };
}

describe("the engine route of an export run", () => {
  it("draws the frames through the engine and checks the file it made", async () => {
    const h = harness();
    const r = h.run(comp([clip("a"), clip("s", { src: "", gen: { type: "color", color: "#ff0000" } })]));
    expect(await r.done).toEqual({ status: "done", path: "/x/engine.mp4", warnings: [], encoder: "libx264", route: "gpu", reason: "", note: "заметка" });
    expect(h.calls).toEqual(["begin fix", "source", "end false"]);
    expect(h.frames()).toBe(25);
    expect(r.ratios.filter((x) => x > 0)[0]).toBeCloseTo(0.03);
    expect(r.ratios.at(-1)).toBe(1);
  });

  it("hands the engine each file's colour tags and silence, probing a path once", async () => {
    const h = harness();
    const clips = [clip("a", { src: "/m/raw.mp4" }), clip("b", { src: "/m/raw.mp4", at: 0.5 }), clip("c", { src: "/m/mute.mp4", kind: "audio" })];
    await h.run(comp(clips)).done;
    expect(h.begun[0].map((c: any) => [c.path, c.untagged, c.muted])).toEqual([
      ["/m/raw.mp4", true, false], ["/m/raw.mp4", true, false], ["/m/mute.mp4", undefined, true],
    ]);
    expect(h.probes.filter((p) => p !== "/x/engine.mp4")).toEqual(["/m/raw.mp4", "/m/mute.mp4"]);
  });

  it.each([
    ["a begin refused for the engine", { begin: "native: нет адаптера: пустой список" }, "h264", { status: "done", route: "ffmpeg", reason: "нет адаптера: пустой список" }, ["begin fix", "ffmpeg"]],
    ["a refused begin on a GPU-only format", { begin: "native: нет адаптера: x" }, "png16", { status: "failed", error: "edit.export.gpuOnly|нет адаптера: x" }, ["begin fix"]],
    ["another failure of the engine", { frame: "кадр: сбой" }, "h264", { status: "failed", error: "кадр: сбой" }, ["begin fix", "end true"]],
  ] as const)("%s", async (_, gpu, format, want, calls) => {
    const h = harness(gpu);
    expect(await h.run(comp([clip("a")]), format).done).toMatchObject(want);
    expect(h.calls).toEqual(calls);
  });

  it("a frame the plan cannot describe keeps its reason and takes the FFmpeg route", async () => {
    const h = harness();
    const res = await h.run(comp([clip("a"), clip("g", { src: "", gen: { type: "noise", color: "" }, at: 0.4 })])).done;
    expect(res).toMatchObject({ status: "done", route: "ffmpeg", reason: "0.40 s: генератор noise" });
    expect(h.calls).toEqual(["ffmpeg"]);
  });

  it("a cancel in the middle ends the session with abort and gives no file", async () => {
    const h = harness({ cancelAt: 10 });
    expect(await h.run(comp([clip("a")])).done).toEqual({ status: "cancelled" });
    expect(h.calls).toEqual(["begin fix", "cancel job", "end true"]);
    expect(h.frames()).toBe(10);
  });

  it("the engine off: a GPU-only format fails at once", async () => {
    const h = harness();
    expect(await h.run(comp([clip("a")]), "png16", false).done).toEqual({ status: "failed", error: "edit.export.gpuOnly|edit.export.route.off" });
    expect(h.calls).toEqual([]);
  });
});
