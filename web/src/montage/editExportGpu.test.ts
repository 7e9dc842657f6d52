import { describe, expect, it } from "vitest";
import type { CompClip, Composition } from "../edit/comp";
import { flattenNested, frameCount, HandleWindow, planGpu, runGpuExport, type GpuCommands, type TimedClip } from "./editExportGpu";
import { gxHandle } from "./montage";

const comp = (id: string, clips: TimedClip[], duration = 2, fps = 25): Composition =>
  ({ id, name: id, w: 8, h: 4, fps, bg: "#000000", duration, clips });
const video = (id: string, more: Partial<TimedClip> = {}): TimedClip => ({ id, kind: "video", src: "/" + id, in: 0, out: 1, at: 0, ...more });
const header = { bits: 8, linear: false, alpha: false, bg: "#000000" };

describe("frame count", () => {
  it.each([[0.01, 25, 1], [2, 25, 50], [2 + 1e-9, 25, 50], [1.01, 25, 26], [0, 30, 1]])("%f s at %i fps: %i", (total, fps, n) => {
    expect(frameCount(total, fps)).toBe(n);
  });
});

describe("flattening nested compositions", () => {
  it("maps inner clips onto the outer time line, muted, keyed by the path of outer clips", () => {
    const inner = comp("in", [video("x", { at: 1, speed: 2 }), { id: "g", kind: "video", src: "", gen: { type: "color", color: "#fff" }, in: 0, out: 1, at: 0 }]);
    const mid = comp("mid", [video("p", { comp: "in", src: "", at: 0.5, in: 0 })]);
    const outer = comp("out", [video("a"), video("q", { comp: "mid", src: "", at: 2, in: 1, speed: 0.5 })]);
    const flat = flattenNested(outer, (id) => [inner, mid].find((c) => c.id === id));
    if (!flat.ok) throw new Error(flat.reason);
    expect(flat.clips.map((c) => c.key ?? c.id)).toEqual(["a", "q/p/x"]);
    // Outer: a = 2 − 1/0.5 = 0, b = 2; mid: a = 0 + 2·0.5 = 1, b = 2; the inner clip at 1 lands at 3.
    expect(flat.clips[1]).toMatchObject({ at: 3, speed: 1, muted: true, volume: 0 });
  });

  const deep = (levels: number) => {
    const comps = Array.from({ length: levels }, (_, i) => comp("c" + i, [i + 1 < levels ? video("n" + i, { comp: "c" + (i + 1), src: "" }) : video("leaf")]));
    return flattenNested(comps[0], (id) => comps.find((c) => c.id === id));
  };

  it.each<[string, () => ReturnType<typeof flattenNested>, string]>([
    ["five levels", () => deep(6), "precomp-depth"],
    ["a frozen outer clip", () => flattenNested(comp("o", [video("f", { comp: "i", freeze: true })]), () => comp("i", [video("x")])), "precomp-time: f"],
    ["a reversed outer clip", () => flattenNested(comp("o", [video("r", { comp: "i", reverse: true })]), () => comp("i", [video("x")])), "precomp-time: r"],
    ["speed keys on the outer clip", () => flattenNested(comp("o", [video("k", { comp: "i", speedKeys: [1] })]), () => comp("i", [video("x")])), "precomp-time: k"],
    ["an inner ramp", () => flattenNested(comp("o", [video("o1", { comp: "i" })]), () => comp("i", [video("x", { ramp: {} })])), "precomp-inner-ramp: x"],
    ["an inner clip before 0", () => flattenNested(comp("o", [video("o1", { comp: "i", in: 1 })]), () => comp("i", [video("x", { at: 0.5 })])), "precomp-inner-before-start: x"],
  ])("refuses %s", (_, run, reason) => {
    expect(run()).toEqual({ ok: false, reason });
  });

  it("four levels still flatten", () => {
    expect(deep(5).ok).toBe(true);
  });
});

describe("planning", () => {
  it("names the first frame that cannot be described, with its time", () => {
    const c = comp("c", [video("a"), { id: "w", kind: "video", src: "", gen: { type: "gradient", color: "" }, in: 0, out: 1, at: 1.6 }]);
    expect(planGpu({ comp: c, total: 2, header, space3dOn: false })).toEqual({ ok: false, reason: "1.60 s: генератор gradient" });
    expect(planGpu({ comp: comp("c", [video("a")], 0.01), total: 0.01, header, space3dOn: false })).toEqual({ ok: true, frames: 1 });
  });

  it.each([
    [{ out_w: 4, out_h: 2 }, "вывод 4×2"],
    [{ out_fps: 30 }, "вывод 30 к/с"],
  ])("leaves another output size or rate to FFmpeg: %j", (spec, reason) => {
    expect(planGpu({ comp: comp("c", [video("a")]), total: 2, header, space3dOn: false, spec })).toEqual({ ok: false, reason });
    expect(planGpu({ comp: comp("c", [video("a")]), total: 2, header, space3dOn: false, spec: { out_w: 8, out_h: 4, out_fps: 25 } }).ok).toBe(true);
  });

  it("refuses 3-D clips only while the 3-D feature is on", () => {
    const c = comp("c", [video("a", { space3d: true })]);
    expect(planGpu({ comp: c, total: 2, header, space3dOn: true })).toEqual({ ok: false, reason: "space3d" });
    expect(planGpu({ comp: c, total: 2, header, space3dOn: false }).ok).toBe(true);
  });
});

describe("the drop window", () => {
  it("a handle used at frames 0 and 60 at 25 fps is released after frame 50 and sent again at 60", () => {
    const w = new HandleWindow(50);
    expect(w.use(7, 0, 1)).toBe(true);
    for (let n = 1; n <= 50; n++) expect(w.drops(n)).toEqual([]);
    expect(w.drops(51)).toEqual([7]);
    expect(w.held).toBe(0);
    expect(w.use(7, 60, 1)).toBe(true);
    expect(w.use(7, 61, 1)).toBe(false);
    expect(w.use(7, 62, 2)).toBe(true);
  });
});

// A back end played by the test: it records every call and fails where it is told to.
function backend(opts: { failFrame?: number; failEndAbort?: boolean; failBegin?: string } = {}) {
  const calls: any[] = [];
  const cmd: GpuCommands = {
    async gpuExportBegin(job, spec, clips, keys, adjust, bits, frames) {
      calls.push({ c: "begin", job, spec, clips, keys, adjust, bits, frames });
      if (opts.failBegin) throw new Error(opts.failBegin);
      return { encoder: "libx264", note: "начало", dims: {} };
    },
    async gpuExportSource(bytes, h) { calls.push({ c: "source", ...h, len: bytes.length }); },
    async gpuExportFrame(bytes, h) {
      calls.push({ c: "frame", ...h, len: bytes.length });
      if (h.n === opts.failFrame) throw new Error("кадр: сбой");
    },
    async gpuExportEnd(job, abort) {
      calls.push({ c: "end", job, abort });
      if (abort && opts.failEndAbort) throw new Error("нет сессии");
      return { path: "/out.mp4", note: "" };
    },
  };
  return { cmd, calls };
}

describe("running the engine export", () => {
  // A picture at frames 0 and 60 and a video throughout, 62 frames at 25 fps.
  const flash = (id: string, at: number): CompClip => ({ id: "s", kind: "video", src: "", gen: { type: "color", color: "#ff0000" }, in: 0, out: 0.04, at, ...{ key: id } });
  const c = comp("c", [video("v", { out: 3 }), flash("f1", 0), flash("f2", 2.4)], 2.48);
  const clips = c.clips.map((x) => ({ path: x.src }));

  const run = (b: ReturnType<typeof backend>, more: { cancelAt?: number } = {}) => {
    const ratios: number[] = [];
    let sent = 0;
    const done = runGpuExport({ job: "j", comp: c, spec: { codec: "h264" }, clips, adjust: [], frames: 62, header }, {
      cmd: b.cmd, sleep: async () => undefined,
      cancelled: () => more.cancelAt !== undefined && (sent = b.calls.filter((x) => x.c === "frame").length) >= more.cancelAt,
      report: (r) => ratios.push(r),
    });
    return { done, ratios, sent: () => sent };
  };

  it("begins with the fix and the keys, sends pictures when needed, drops what waits too long, ends", async () => {
    const b = backend();
    const r = run(b);
    expect(await r.done).toMatchObject({ path: "/out.mp4", encoder: "libx264", note: "начало" });
    const begin = b.calls[0];
    expect(begin).toMatchObject({ c: "begin", job: "j", spec: { codec: "h264", fix: true }, keys: ["v", "", ""], bits: 8, frames: 62 });
    const frames = b.calls.filter((x) => x.c === "frame");
    expect(frames.map((f) => f.n)).toEqual(Array.from({ length: 62 }, (_, i) => i));
    const pic = gxHandle("g:color:s:8x4:0:1");
    expect(JSON.parse(frames[0].vids)).toEqual([[gxHandle("v:v"), "v"]]);
    // The picture goes before frames 0 and 60 only; it is released in the header of frame 51.
    const order = b.calls.map((x) => (x.c === "source" ? "s" : x.c === "frame" ? x.n : x.c));
    expect(order.filter((_, i) => order[i + 1] === "s" || order[i] === "s")).toEqual(["begin", "s", 59, "s"]);
    expect(frames.filter((f) => f.drop !== "[]").map((f) => [f.n, JSON.parse(f.drop)])).toEqual([[51, [pic]]]);
    expect(b.calls.at(-1)).toEqual({ c: "end", job: "j", abort: false });
    expect(r.ratios[0]).toBe(0.03);
    expect(r.ratios.at(-1)).toBe(1);
    expect(r.ratios).toHaveLength(1 + 6 + 1);
    expect([...r.ratios].sort((a, b2) => a - b2)).toEqual(r.ratios);
  });

  it.each([
    ["a frame the back end refuses", { failFrame: 5 }, "кадр: сбой"],
    ["a refused frame whose abort fails too", { failFrame: 5, failEndAbort: true }, "кадр: сбой"],
  ])("%s ends the session with abort and keeps the error", async (_, opts, error) => {
    const b = backend(opts);
    await expect(run(b).done).rejects.toThrow(error);
    expect(b.calls.at(-1)).toEqual({ c: "end", job: "j", abort: true });
    expect(b.calls.filter((x) => x.c === "frame")).toHaveLength(6);
  });

  it("a cancel in the middle stops before the next frame and aborts", async () => {
    const b = backend();
    const r = run(b, { cancelAt: 20 });
    await expect(r.done).rejects.toThrow("cancelled");
    expect(b.calls.filter((x) => x.c === "frame")).toHaveLength(20);
    expect(b.calls.at(-1)).toEqual({ c: "end", job: "j", abort: true });
  });

  it("a frame that cannot be described fails as an engine failure with its time", async () => {
    const b = backend();
    const odd = comp("c", [video("v"), { id: "g", kind: "video", src: "", gen: { type: "noise", color: "" }, in: 0, out: 1, at: 0.08 }], 0.2);
    const done = runGpuExport({ job: "j", comp: odd, spec: {}, clips: [{}, {}], adjust: [], frames: 5, header }, {
      cmd: b.cmd, sleep: async () => undefined, cancelled: () => false, report: () => undefined,
    });
    await expect(done).rejects.toThrow(/^native: 0\.08 s: генератор noise$/);
    expect(b.calls.filter((x) => x.c === "frame")).toHaveLength(2);
    expect(b.calls.at(-1)).toEqual({ c: "end", job: "j", abort: true });
  });
});
