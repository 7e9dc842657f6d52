// One run of the export queue: nested compositions first, then the clips, the export description,
// the route, the encode, the copy into the chosen folder, the check of the file and the library row. The
// commands come in, so the same run is tested without a back end and reused by the engine route.
import { exportAdjust, exportClip, type CompClip, type CompLookup, type Composition } from "./comp";
import { formatOf, hasSound, isSequence } from "./formats";
import { nestedFileName, planNested } from "./nested";
import { buildSpec, nestedSpec, type Encoders, type ExportChoices } from "./spec";
import { flattenNested, NATIVE, planGpu, runGpuExport, type GpuCommands } from "../montage/editExportGpu";

export type Phase = "nested" | "prepare" | "encode";

export interface RunCommands {
  ffmpegExport(spec: unknown, clips: unknown, adjust: unknown, job: string): Promise<any>;
  ffmpegCancel(job: string): Promise<unknown>;
  copyExportTo(src: string, dir: string, name: string): Promise<any>;
  projfsStamp(path: string): Promise<unknown>;
  ffmpegProbe(path: string): Promise<unknown>;
  deleteExportTemp(names: string[]): Promise<unknown>;
}

export interface RunDeps {
  cmd: RunCommands;
  /** Subscribes to a job's ffmpeg:progress payloads. */
  onProgress(job: string, fn: (p: { ratio?: number; done?: boolean }) => void): () => void;
  newJob(): string;
  /** Where a clip's source is on disk (a media reference resolved; a path as it is). */
  pathOf(src: string): Promise<string>;
  /** Adds the finished file (or sequence folder) to the media library. */
  register(path: string, kind: "video" | "audio" | "image", name: string): Promise<void>;
  /** Texts of the run's own failures and warnings, from the dictionaries. */
  text(key: string, ...values: unknown[]): string;
  /** The engine's commands; without them every export takes the FFmpeg route. */
  gpu?: GpuCommands;
  sleep?(ms: number): Promise<void>;
}

/** The engine's settings of an export, present when its "export" flag is on. */
export interface EngineSettings {
  /** 8, 16 or 32. */
  bits: number;
  linear: boolean;
  /** Motion blur by the engine: nested compositions are then flattened into the outer one. */
  mblur: boolean;
  /** The 3-D feature is on. */
  space3d: boolean;
}

/** The route's decision: the engine's route fills `gpu` later; until then the FFmpeg route runs. */
export interface Route { gpu: boolean; reason: string }
export type ChooseRoute = (comp: Composition, format: string) => Route;

export interface RunRequest {
  comp: Composition;
  lookup: CompLookup;
  choices: ExportChoices;
  encoders: Encoders;
  /** The engine's export flag: adds the audio timing repair to every spec. */
  gpuOn: boolean;
  route: ChooseRoute;
  /** The folder the user chose, or null for the export folder. */
  dir: string | null;
  /** An export description to use instead of the one built from the window (a single frame). */
  spec?: Record<string, unknown>;
  /** A single frame: the time it is taken at. */
  frameAt?: number;
  /** The engine route's settings; absent: the FFmpeg route. */
  engine?: EngineSettings;
}

export type RunResult =
  // `route`: who drew the frames; `reason`: why not the engine, when it did not.
  | { status: "done"; path: string; warnings: string[]; encoder: string; route?: "gpu" | "ffmpeg"; reason?: string; note?: string }
  | { status: "empty"; warnings: string[] }
  | { status: "cancelled" }
  | { status: "failed"; error: string };

export interface RunControl {
  cancel(): void;
  readonly cancelled: boolean;
}

const CANCELLED = "cancelled";
const errText = (e: unknown) => String((e as Error)?.message ?? e);
const stampOk = (v: unknown) => typeof v === "string" && Number(v.split("-")[0]) > 0;

/** The records with what the FFmpeg route's driver reads of each file itself (one probe a path):
 *  `untagged` for a video without colour tags, and a file without sound muted. */
async function withSourceFacts(clips: Record<string, unknown>[], probe: (path: string) => Promise<unknown>) {
  const seen = new Map<string, Promise<any>>();
  const facts = (path: string) => {
    let p = seen.get(path);
    if (!p) seen.set(path, p = probe(path).catch(() => null));
    return p;
  };
  const out: Record<string, unknown>[] = [];
  for (const c of clips) {
    const path = String(c.path ?? "");
    if (c.gen || c.still || !path || (c.kind !== "video" && c.kind !== "audio")) { out.push(c); continue; }
    const f = await facts(path);
    const rec = { ...c };
    if (c.kind === "video") rec.untagged = f?.untagged === true;
    if (f && f.has_audio === false) rec.muted = true;
    out.push(rec);
  }
  return out;
}

/** Starts a run; `report` gets the phase, the whole run's ratio and the job that runs now. */
export function startRun(req: RunRequest, deps: RunDeps, report: (phase: Phase, ratio: number) => void) {
  let cancelled = false;
  let running: string | null = null;
  const control: RunControl = {
    cancel() {
      cancelled = true;
      if (running) void deps.cmd.ffmpegCancel(running).catch(() => undefined);
    },
    get cancelled() { return cancelled; },
  };

  // One FFmpeg job, its progress mapped into [from, from + span] of the bar.
  const encode = async (spec: unknown, clips: unknown, adjust: unknown, phase: Phase, from: number, span: number) => {
    const job = deps.newJob();
    const off = deps.onProgress(job, (p) => {
      if (typeof p.ratio === "number" && !p.done) report(phase, from + span * Math.min(1, Math.max(0, p.ratio)));
    });
    running = job;
    try {
      return await deps.cmd.ffmpegExport(spec, clips, adjust, job);
    } finally {
      running = null;
      off();
    }
  };

  const run = async (): Promise<RunResult> => {
    const { comp, lookup, choices } = req;
    const f = formatOf(req.spec ? String(req.spec.codec) : choices.format);
    const plan = planNested(comp, lookup);
    const warnings: string[] = plan.cycles.map((id) => deps.text("edit.export.cycle", lookup(id)?.name ?? id));
    const rendered = new Map<string, string>();
    const temps: string[] = [];
    const total = plan.weights.reduce((a, b) => a + b, 0);
    const mute = !(choices.sound && hasSound(f));

    // The records, and beside them the clips as the engine draws them (cut as the records are).
    const clipsOf = async (c: Composition, muteAll: boolean, frame: number | null = null, from: CompClip[] = []) => {
      const out: Record<string, unknown>[] = [];
      for (const clip of c.clips) {
        if (cancelled) throw new Error(CANCELLED);
        let path: string;
        if (clip.comp) {
          const made = rendered.get(clip.comp);
          if (!made) continue;
          path = made;
        } else if (clip.gen) {
          path = "";
        } else {
          path = await deps.pathOf(clip.src);
        }
        const rec = exportClip(clip, path, muteAll);
        if (frame !== null) {
          // One frame at `frame`: only the clips that show then, cut to that frame, at 0.
          const start = clip.in + (frame - clip.at);
          if (frame < clip.at || start >= clip.out) continue;
          Object.assign(rec, { in: start, out: Math.min(clip.out, start + 1 / c.fps), at: 0 });
        }
        out.push(rec);
        from.push({ ...clip, in: Number(rec.in), out: Number(rec.out), at: Number(rec.at) });
      }
      return out;
    };

    try {
      // Nested compositions first, each after the ones it holds.
      let done = 0;
      for (let i = 0; i < plan.order.length; i++) {
        if (cancelled) return { status: "cancelled" };
        const inner = plan.order[i];
        report("nested", total ? (plan.share * done) / total : 0);
        const clips = await clipsOf(inner, false);
        const span = total ? (plan.share * plan.weights[i]) / total : 0;
        done += plan.weights[i];
        if (!clips.length) continue;
        const name = nestedFileName(inner.id);
        temps.push(name);
        const res = await encode(nestedSpec(inner, name, req.gpuOn), clips, (inner.adjust ?? []).map(exportAdjust),
          "nested", total ? (plan.share * (done - plan.weights[i])) / total : 0, span);
        rendered.set(inner.id, String(res.path));
      }

      // The clip records the back end reads.
      if (cancelled) return { status: "cancelled" };
      report("prepare", plan.share);
      const drawn: CompClip[] = [];
      const clips = await clipsOf(comp, mute, req.frameAt ?? null, drawn);
      if (cancelled) return { status: "cancelled" };
      if (!clips.length) return { status: "empty", warnings };

      // The export description, then which renderer takes it.
      const spec = req.spec ?? buildSpec(comp, choices, req.encoders, req.gpuOn);
      const adjust = (comp.adjust ?? []).map(exportAdjust);
      let reason = "";
      let gpu: Awaited<ReturnType<typeof runGpuExport>> | null = null;
      if (req.engine && deps.gpu) {
        const eng = req.engine;
        const header = { bits: eng.bits, linear: eng.linear, alpha: spec.alpha === true, bg: comp.bg };
        let gClips = clips;
        let gDrawn = drawn;
        let why = "";
        if (eng.mblur && plan.order.length && req.frameAt === undefined) {
          const flat = flattenNested(comp, lookup);
          if (!flat.ok) why = flat.reason;
          else {
            gDrawn = flat.clips;
            gClips = [];
            for (const c of flat.clips) {
              const rec = exportClip(c, c.gen ? "" : await deps.pathOf(c.src), mute || c.muted === true);
              if (c.speed !== undefined) rec.speed = c.speed;
              gClips.push(rec);
            }
          }
        }
        // The FFmpeg route reads the sources' colour tags and sound itself; the engine takes them
        // from the records, so both routes see the same files the same way.
        if (!why) gClips = await withSourceFacts(gClips, deps.cmd.ffmpegProbe);
        const drawnComp = { ...comp, clips: gDrawn };
        const gplan = why ? null : planGpu({ comp: drawnComp, total: Number(spec.total), header, space3dOn: eng.space3d, spec });
        if (gplan && gplan.ok) {
          const job = deps.newJob();
          running = job;
          try {
            gpu = await runGpuExport({ job, comp: drawnComp, spec, clips: gClips, adjust, frames: gplan.frames, header }, {
              cmd: deps.gpu, sleep: deps.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms))),
              cancelled: () => cancelled,
              report: (ratio) => report("encode", plan.share + (1 - plan.share) * ratio),
            });
          } catch (e) {
            const text = errText(e);
            if (cancelled || text === CANCELLED) return { status: "cancelled" };
            if (!text.startsWith(NATIVE)) throw e;
            why = text.slice(NATIVE.length);
          } finally {
            running = null;
          }
        } else if (gplan) why = gplan.reason;
        reason = why;
      } else {
        reason = req.route(comp, f.id).reason;
      }
      if (f.gpuOnly && !gpu) return { status: "failed", error: deps.text("edit.export.gpuOnly", reason) };

      // The encode, unless the GPU route already made the file.
      const result = gpu ? gpu.result : await encode(spec, clips, adjust, "encode", plan.share, 1 - plan.share);
      let path = String(result?.path ?? "");

      // Into the chosen folder, then a probe that the file is whole.
      if (req.dir && !isSequence(f)) {
        try {
          path = String(await deps.cmd.copyExportTo(path, req.dir, String(spec.name)));
        } catch (e) {
          warnings.push(deps.text("edit.export.copyFailed", req.dir, path, errText(e)));
        }
      }
      if (!isSequence(f)) {
        let readable = false;
        // Both asked at once: the probe starts a process, the stamp is a look at the disk.
        try {
          const [stamp, probe] = await Promise.all([deps.cmd.projfsStamp(path), deps.cmd.ffmpegProbe(path)]);
          readable = stampOk(stamp) && probe != null;
        } catch { readable = false; }
        if (!readable) return { status: "failed", error: deps.text("edit.export.noFile") };
      }

      // The media library's row for the new file.
      const kind = f.kind === "audio" ? "audio" : isSequence(f) ? "image" : "video";
      try { await deps.register(path, kind, String(spec.name)); }
      catch (e) { warnings.push(deps.text("edit.export.libraryFailed", errText(e))); }
      report("encode", 1);
      const encoder = gpu ? gpu.encoder : String(result?.encoder ?? "");
      if (!req.engine) return { status: "done", path, warnings, encoder };
      return { status: "done", path, warnings, encoder, route: gpu ? "gpu" : "ffmpeg", reason, note: gpu ? gpu.note : "" };
    } catch (e) {
      const why = errText(e);
      if (cancelled || why === CANCELLED) return { status: "cancelled" };
      return { status: "failed", error: why.startsWith("probe: ") ? why.slice(7) : why };
    } finally {
      // Nested renders are removed whether the export worked or not.
      if (temps.length) await deps.cmd.deleteExportTemp(temps).catch(() => undefined);
    }
  };

  return { control, done: run() };
}

/** The route until the engine's route is built: FFmpeg, with the reason the engine does not draw. */
export const ffmpegRoute = (gpuOn: boolean, text: (key: string) => string): ChooseRoute =>
  () => ({ gpu: false, reason: text(gpuOn ? "edit.export.route.notBuilt" : "edit.export.route.off") });
