// The export description as the back end reads it (its keys exactly), built from a composition
// and the export window's choices.
import {
  alphaOffered, audioCodecs, audioKbpsOf, DEFAULT_PROFILE, depthChoices, formatOf, GIF_DEFAULTS, hardwareEncoder,
  hasSound, isSequence, needsFit, outputName, outputSize, QUALITY, softwareEncoder, sizeBitrate, supportsRate,
  type Format, type QualityId, type RateMode, type SizeChoice,
} from "./formats";
import { compTotal, startTimecode, type Composition } from "./comp";

export interface ExportChoices {
  format: string;
  quality: QualityId;
  profile?: string;
  depth?: number;
  gop?: number;
  /** Keep transparency, where the format leaves it to the user. */
  alpha?: boolean;
  rateMode: RateMode;
  /** Mbit/s of "cbr", "vbr" and "vbr2" (10 when not given), and their peak (15). */
  mbps?: number;
  maxMbps?: number;
  /** The target file size of "size", in MB. */
  sizeMb?: number;
  size: SizeChoice;
  custom?: { w: number; h: number };
  fit?: "fit" | "fill";
  fps?: number;
  sound: boolean;
  audioCodec?: string;
  audioHz?: number;
  audioCh?: number;
  audioKbps?: number;
  /** Negative LUFS; anything else leaves the level alone. */
  loudness?: number;
  colorTags?: "" | "709full" | "srgb";
  gifFps?: number;
  gifWidth?: number;
  gifLoop?: boolean;
  background: boolean;
  smart: boolean;
  /** The name as typed (a known extension is dropped). */
  name: string;
}

export interface Encoders {
  /** What ffmpeg_status lists. */
  list: readonly string[];
  /** The hardware encoders that passed their test on this machine; null while untested. */
  tested: ReadonlySet<string> | null;
}

export const defaultChoices = (name = "export"): ExportChoices => ({
  format: "h264", quality: "normal", rateMode: "quality", size: "full", sound: true,
  background: false, smart: true, name,
});

/** The encoder that will make the video: the hardware one when the page names one. */
export function chosenEncoder(f: Format, enc: Encoders): string | null {
  return hardwareEncoder(f, enc.list, enc.tested) ?? softwareEncoder(f);
}

type Spec = Record<string, unknown>;

/** The export description of `comp` with the window's choices `c`; `gpu` adds the GPU route's
 *  sound timing repair. */
export function buildSpec(comp: Composition, c: ExportChoices, enc: Encoders, gpu = false): Spec {
  const f = formatOf(c.format);
  const seq = isSequence(f);
  const total = compTotal(comp);
  const sound = c.sound && hasSound(f);
  const hw = seq ? null : hardwareEncoder(f, enc.list, enc.tested);
  const encoder = hw ?? softwareEncoder(f);

  const codecs = sound ? audioCodecs(f) : [];
  const audioCodec = c.audioCodec && codecs.includes(c.audioCodec) ? c.audioCodec : null;
  const audioKbps = sound && c.audioKbps && c.audioKbps > 0 ? Math.floor(c.audioKbps) : null;

  let rate: RateMode = softwareEncoder(f) && encoder && supportsRate(encoder, c.rateMode) ? c.rateMode : "quality";
  let bitrate: number | null = null;
  let maxrate: number | null = null;
  if (rate === "size") {
    const codec = audioCodec ?? codecs[0];
    const akbps = sound && codec ? audioKbpsOf(codec, audioKbps, c.audioHz ?? null, c.audioCh ?? null) : 0;
    bitrate = sizeBitrate(c.sizeMb ?? 0, total, akbps);
    rate = supportsRate(encoder!, "vbr2") ? "vbr2" : "vbr";
  } else if (rate !== "quality") {
    bitrate = Math.round((c.mbps ?? 10) * 1000);
    if (rate === "vbr" || rate === "vbr2") maxrate = Math.round((c.maxMbps ?? 15) * 1000);
  }

  const depths = depthChoices(f, enc.list);
  const depth = f.depths?.length === 1 ? f.depths[0]
    : depths.length ? (c.depth !== undefined && depths.includes(c.depth) ? c.depth : 8) : 0;
  const profile = f.profiles ? (c.profile !== undefined && c.profile !== "" ? c.profile : DEFAULT_PROFILE[f.profiles]) : undefined;

  const spec: Spec = {
    w: comp.w, h: comp.h, fps: comp.fps, total,
    codec: f.sendAs ?? f.id,
    quality: QUALITY[c.quality] ?? QUALITY.normal,
    bitrate, rate_mode: rate === "quality" ? "" : rate, maxrate,
    background: c.background,
    smart: c.smart && sound && !seq,
    bg: comp.bg || "",
    hw,
    alpha: f.alpha === "always" || (c.alpha === true && alphaOffered(f, profile)),
  };
  if (profile !== undefined) spec.profile = profile;
  spec.depth = depth;
  spec.gop = f.gop && c.gop !== undefined && Number.isFinite(c.gop) ? Math.max(0, Math.floor(c.gop)) : 0;
  spec.name = outputName(c.name, f);

  if (f.kind !== "audio") {
    const out = outputSize(comp.w, comp.h, c.size, c.custom);
    if (out) {
      spec.out_w = out.w;
      spec.out_h = out.h;
      if (needsFit(comp.w, comp.h, out.w, out.h)) spec.out_fit = c.fit ?? "fit";
    }
    if (c.fps && c.fps > 0 && Math.abs(c.fps - comp.fps) > 1e-6) spec.out_fps = c.fps;
  }
  if (sound) {
    if (audioCodec) spec.audio_codec = audioCodec;
    if (c.audioHz === 44100 || c.audioHz === 48000) spec.audio_hz = c.audioHz;
    if (c.audioCh === 1 || c.audioCh === 2) spec.audio_ch = c.audioCh;
    if (audioKbps) spec.audio_kbps = audioKbps;
    if (c.loudness !== undefined && Number.isFinite(c.loudness) && c.loudness < 0) spec.loudness = c.loudness;
  }
  if (c.colorTags && f.kind !== "audio") spec.color_tags = c.colorTags;
  if (f.id === "gif") {
    spec.gif_fps = c.gifFps && c.gifFps > 0 ? c.gifFps : GIF_DEFAULTS.fps;
    spec.gif_width = c.gifWidth && c.gifWidth > 0 ? Math.floor(c.gifWidth) : GIF_DEFAULTS.width;
  }
  if ((f.id === "gif" || f.id === "webpanim") && c.gifLoop === false) spec.gif_loop = false;
  const tc = f.kind === "audio" ? null : startTimecode(comp);
  if (tc) spec.timecode = tc;
  if (gpu) spec.fix = true;
  return spec;
}

/** The export description of a nested composition's intermediate render. */
export function nestedSpec(comp: Composition, fileName: string, gpu = false): Spec {
  const spec: Spec = {
    w: comp.w, h: comp.h, fps: comp.fps, total: compTotal(comp), codec: "nested", quality: 18,
    bitrate: null, rate_mode: "", maxrate: null, background: false, smart: false, bg: comp.bg || "",
    hw: null, alpha: true, depth: 0, gop: 0, name: fileName,
  };
  if (gpu) spec.fix = true;
  return spec;
}

export const FRAME_FORMATS = ["png", "jpg", "tiff", "exr"] as const;
export const FRAME_SCALES = [0.5, 1, 2] as const;

/** The export description of one frame written as a picture, scaled by 0.5, 1 or 2. */
export function frameSpec(comp: Composition, format: string, scale: number, alpha: boolean, name: string): Spec {
  const fmt = (FRAME_FORMATS as readonly string[]).includes(format) ? format : "png";
  const k = (FRAME_SCALES as readonly number[]).includes(scale) ? scale : 1;
  const w = comp.w > 0 ? comp.w : 1920;
  const h = comp.h > 0 ? comp.h : 1080;
  const fps = comp.fps > 0 ? comp.fps : 25;
  const spec: Spec = {
    w, h, fps, total: 1 / fps, codec: fmt, quality: 18, bitrate: null, rate_mode: "", maxrate: null,
    background: false, smart: false, bg: comp.bg || "", hw: null, alpha: fmt !== "jpg" && alpha,
    depth: 8, gop: 0, name: outputName(name, formatOf(fmt)),
  };
  if (k !== 1) {
    const even = (v: number) => Math.max(2, 2 * Math.round((v * k) / 2));
    spec.out_w = even(w);
    spec.out_h = even(h);
  }
  return spec;
}
