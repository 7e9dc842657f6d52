// The engine route of a montage export: the plan (can every frame be described?), nested
// compositions flattened into the outer time line, and the run that opens the session, sends
// the pictures each frame needs, streams the frames and always closes the session.
import type { CompClip, CompLookup, Composition } from "../edit/comp";
import { frameLayers, Rasters, type ClipExtra } from "./editFrameDesc";
import { compileFrame, frameHeader, gxHandle, packBatch, type HeaderOpts } from "./montage";

export const CANCELLED = "cancelled";
export const NATIVE = "native: ";
const PENDING_WAIT_MS = 15;
const PENDING_TRIES = 200;
const MAX_LEVELS = 4;

/** Frames of an export: at least one, a hair under a whole frame not counted. */
export const frameCount = (total: number, fps: number) => Math.max(1, Math.ceil(total * fps - 1e-6));

/** Clip timing the flattening reads; the FFmpeg route's clips leave these out (speed 1). */
export interface TimedClip extends CompClip, ClipExtra {
  speed?: number;
  freeze?: boolean;
  reverse?: boolean;
  ramp?: unknown;
  speedKeys?: unknown[];
  /** Time-remap points [clip time, source time]. */
  remap?: [number, number][];
  /** The clip's key, when flattening gave it another than its id. */
  key?: string;
}

export type Flat = { ok: true; clips: TimedClip[] } | { ok: false; reason: string };

/** The composition's clips with every nested composition's video clips in its place, on the
 *  outer time line: an inner time t lands at a + b·t. */
export function flattenNested(comp: Composition, lookup: CompLookup): Flat {
  const out: TimedClip[] = [];
  const walk = (c: Composition, a: number, b: number, path: string, level: number): string | null => {
    if (level > MAX_LEVELS) return "precomp-depth";
    for (const raw of c.clips as TimedClip[]) {
      const key = raw.key ?? raw.id;
      if (raw.comp) {
        const inner = lookup(raw.comp);
        if (!inner) continue;
        if (raw.freeze || raw.reverse || raw.ramp || (raw.speedKeys?.length ?? 0) > 0) return "precomp-time: " + raw.id;
        const s = raw.speed && raw.speed > 0 ? raw.speed : 1;
        const why = walk(inner, a + b * (raw.at - raw.in / s), b / s, path + raw.id + "/", level + 1);
        if (why) return why;
        continue;
      }
      if (level === 0) { out.push(raw); continue; }
      if (raw.kind !== "video" || raw.gen || !key) continue;
      if (raw.ramp) return "precomp-inner-ramp: " + key;
      const at = a + b * raw.at;
      if (at < -1e-6) return "precomp-inner-before-start: " + key;
      out.push({
        ...raw, at: Math.max(0, at), muted: true, volume: 0, speed: (raw.speed ?? 1) / b,
        remap: raw.remap?.map(([x, y]) => [x * b, y] as [number, number]), key: path + key,
      });
    }
    return null;
  };
  const why = walk(comp, 0, 1, "", 0);
  return why ? { ok: false, reason: why } : { ok: true, clips: out };
}

export interface PlanInput {
  comp: Composition;
  total: number;
  header: Omit<HeaderOpts, "w" | "h">;
  /** The 3-D feature is on: a 3-D clip then cannot be drawn here. */
  space3dOn: boolean;
  /** The export's spec: another output size or rate is not drawn here yet. */
  spec?: Record<string, unknown>;
}

export type Plan = { ok: true; frames: number } | { ok: false; reason: string };

const secs = (n: number, fps: number) => (n / fps).toFixed(2);

/** Every frame described once with placeholder pictures; the first that fails names the reason. */
export function planGpu(p: PlanInput): Plan {
  const { comp } = p;
  if (p.space3dOn && (comp.clips as TimedClip[]).some((c) => c.space3d)) return { ok: false, reason: "space3d" };
  const ow = Number(p.spec?.out_w ?? comp.w), oh = Number(p.spec?.out_h ?? comp.h);
  if (ow !== comp.w || oh !== comp.h) return { ok: false, reason: `вывод ${ow}×${oh}` };
  if (p.spec?.out_fps !== undefined && Number(p.spec.out_fps) !== comp.fps) return { ok: false, reason: `вывод ${p.spec.out_fps} к/с` };
  const frames = frameCount(p.total, comp.fps);
  const rasters = new Rasters();
  const header = frameHeader({ ...p.header, w: comp.w, h: comp.h }, 0);
  for (let n = 0; n < frames; n++) {
    const c = compileFrame(frameLayers(comp, n / comp.fps, rasters, keyOf), header);
    if (!c.ok && !c.pending) return { ok: false, reason: `${secs(n, comp.fps)} s: ${c.cause}` };
  }
  return { ok: true, frames };
}

const keyOf = (c: CompClip) => (c as TimedClip).key ?? c.id;

/** Sent handles and the frame that last used each: one not used for more than twice the frame
 *  rate is released and forgotten, so the back end holds only what the next frames need. */
export class HandleWindow {
  private last = new Map<number, number>();
  private sent = new Map<number, number>();
  constructor(private readonly window: number) {}

  /** Marks a use at frame n; true when the picture must be sent first (new, changed or dropped). */
  use(handle: number, n: number, version = 0): boolean {
    this.last.set(handle, n);
    const had = this.sent.get(handle);
    this.sent.set(handle, version);
    return had === undefined || had !== version;
  }

  /** Handles to release before frame n. */
  drops(n: number): number[] {
    const out: number[] = [];
    for (const [h, at] of this.last) {
      if (n - at > this.window) { out.push(h); this.last.delete(h); this.sent.delete(h); }
    }
    return out;
  }

  get held() { return this.sent.size; }
}

export interface GpuCommands {
  gpuExportBegin(job: string, spec: unknown, clips: unknown, keys: unknown, adjust: unknown, bits: unknown, frames: unknown): Promise<any>;
  gpuExportSource(bytes: Uint8Array, h: { job: string; handle: number; w: number; h: number }): Promise<unknown>;
  gpuExportFrame(bytes: Uint8Array, h: { job: string; n: number; vids: string; drop: string }): Promise<unknown>;
  gpuExportEnd(job: string, abort: boolean): Promise<any>;
}

export interface GpuRunInput {
  job: string;
  /** The composition as drawn: its clips those of `clips`, in the same order. */
  comp: Composition;
  spec: Record<string, unknown>;
  clips: unknown[];
  adjust: unknown[];
  frames: number;
  header: Omit<HeaderOpts, "w" | "h">;
}

export interface GpuRunDeps {
  cmd: GpuCommands;
  sleep(ms: number): Promise<void>;
  cancelled(): boolean;
  report(ratio: number, encoder: string): void;
}

export interface GpuResult { path: string; encoder: string; note: string; result: any }

/** Runs the engine's export; any failure ends the session with abort and goes on unchanged. */
export async function runGpuExport(inp: GpuRunInput, deps: GpuRunDeps): Promise<GpuResult> {
  const { job, comp } = inp;
  const keys = comp.clips.map((c) => (c.gen ? "" : keyOf(c)));
  const bits = inp.header.bits;
  const begun = await deps.cmd.gpuExportBegin(job, { ...inp.spec, fix: true }, inp.clips, keys, inp.adjust, bits, inp.frames);
  const encoder = String(begun?.encoder ?? "");
  try {
    deps.report(0.03, encoder);
    const rasters = new Rasters();
    const window = new HandleWindow(2 * comp.fps);
    for (let n = 0; n < inp.frames; n++) {
      if (deps.cancelled()) throw new Error(CANCELLED);
      const header = frameHeader({ ...inp.header, w: comp.w, h: comp.h }, n);
      const layersAt = () => frameLayers(comp, n / comp.fps, rasters, keyOf);
      let layers = layersAt();
      let c = compileFrame(layers, header);
      for (let tries = 0; !c.ok && c.pending && tries < PENDING_TRIES; tries++) {
        await deps.sleep(PENDING_WAIT_MS);
        if (deps.cancelled()) throw new Error(CANCELLED);
        layers = layersAt();
        c = compileFrame(layers, header);
      }
      if (!c.ok) throw new Error(`${NATIVE}${secs(n, comp.fps)} s: ${c.cause}`);
      for (const l of layers) {
        const s = l.source;
        if (s.type === "raster") {
          const handle = gxHandle(s.key);
          if (window.use(handle, n, s.version)) await deps.cmd.gpuExportSource(s.pixels(), { job, handle, w: s.w, h: s.h });
        } else if (s.type === "video") {
          window.use(gxHandle("v:" + s.clipKey), n);
        }
      }
      // After this frame's uses, so a handle the frame needs is never released under it.
      const drop = window.drops(n);
      await deps.cmd.gpuExportFrame(packBatch(c.desc), { job, n, vids: JSON.stringify(c.vids), drop: JSON.stringify(drop) });
      const done = n + 1;
      if (done % 10 === 0 || done === inp.frames) deps.report(0.03 + (0.97 * done) / inp.frames, encoder);
    }
  } catch (e) {
    await deps.cmd.gpuExportEnd(job, true).catch(() => undefined);
    throw e;
  }
  const result = await deps.cmd.gpuExportEnd(job, false);
  return {
    path: String(result?.path ?? ""), encoder: String(result?.encoder ?? encoder),
    note: String(result?.note || begun?.note || ""), result,
  };
}
