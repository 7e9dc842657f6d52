// The export window's vocabulary: formats, qualities, profiles, hardware families, rate modes,
// audio by container, output sizes and file-name templates. Pure rules; the window and the run
// read them, and so will the engine's route of the same window.

export type FormatKind = "video" | "seq" | "audio";
export type AlphaRule = "none" | "optional" | "always";
export type ProfileSet = "h264" | "prores" | "dnxhr";

export interface Format {
  id: string;
  /** The label where it reads the same in every language; empty where the dictionaries name it. */
  label: string;
  kind: FormatKind;
  /** The container's extension; sequences have none (the back end names the frames). */
  ext: string;
  alpha: AlphaRule;
  profiles?: ProfileSet;
  /** Depths the user may choose; a single value is the format's fixed depth. */
  depths?: readonly number[];
  gop?: boolean;
  /** The encoder the back end's list must hold for the format to be offered. */
  needs?: string;
  silent?: boolean;
  internal?: boolean;
  /** Written only by the engine's route. */
  gpuOnly?: boolean;
  /** The codec id the back end gets, when it is not the format's own. */
  sendAs?: string;
}

const F = (id: string, label: string, kind: FormatKind, ext: string, more: Partial<Format> = {}): Format =>
  ({ id, label, kind, ext, alpha: "none", ...more });

export const FORMATS: readonly Format[] = [
  F("h264", "MP4 · H.264", "video", "mp4", { profiles: "h264", gop: true }),
  F("h265", "MP4 · H.265", "video", "mp4", { depths: [8, 10], gop: true }),
  F("av1", "MP4 · AV1", "video", "mp4", { depths: [8, 10], gop: true }),
  F("webm", "WebM · VP9", "video", "webm", { alpha: "optional" }),
  F("prores", "MOV · ProRes", "video", "mov", { profiles: "prores", alpha: "optional" }),
  F("dnxhr", "MOV · DNxHR", "video", "mov", { profiles: "dnxhr" }),
  F("h264mov", "MOV · H.264", "video", "mov", { profiles: "h264", gop: true }),
  F("h265mov", "MOV · H.265", "video", "mov", { depths: [8, 10], gop: true }),
  F("png", "", "seq", "", { alpha: "optional" }),
  F("jpg", "", "seq", ""),
  F("nested", "nested", "video", "mkv", { alpha: "always", internal: true }),
  F("ffv1", "FFV1", "video", "mkv", { alpha: "optional", depths: [8, 10, 16], needs: "ffv1" }),
  F("gif", "GIF", "video", "gif", { alpha: "optional", silent: true, needs: "gif" }),
  F("webpanim", "", "video", "webp", { alpha: "optional", silent: true, needs: "libwebp_anim" }),
  F("tiff", "", "seq", "", { alpha: "optional", depths: [8, 16], needs: "tiff" }),
  F("png16", "", "seq", "", { alpha: "optional", depths: [16], internal: true, gpuOnly: true, sendAs: "png" }),
  F("wav", "WAV", "audio", "wav"),
  F("mp3", "MP3", "audio", "mp3", { needs: "libmp3lame" }),
  F("m4a", "M4A · AAC", "audio", "m4a"),
  F("flac", "FLAC", "audio", "flac", { needs: "flac" }),
  F("opus", "Opus", "audio", "opus", { needs: "libopus" }),
  F("webp", "", "seq", "", { alpha: "optional" }),
  F("exr", "", "seq", "", { alpha: "optional", internal: true, gpuOnly: true }),
];

const BY_ID = new Map(FORMATS.map((f) => [f.id, f]));

/** An unknown id is H.264. */
export const formatOf = (id: string): Format => BY_ID.get(id) ?? BY_ID.get("h264")!;
export const isSequence = (f: Format) => f.kind === "seq";
/** Whether the format carries sound at all. */
export const hasSound = (f: Format) => f.kind !== "seq" && !f.silent;

/** The formats the window offers: not internal, and their encoder present when they need one. */
export function offeredFormats(encoders: readonly string[]): Format[] {
  const have = new Set(encoders);
  return FORMATS.filter((f) => !f.internal && (!f.needs || have.has(f.needs)));
}

/** The depths the user may pick; AV1 offers them only with a software encoder that has 10 bits. */
export function depthChoices(f: Format, encoders: readonly string[]): readonly number[] {
  if (f.id === "av1" && !encoders.some((e) => e === "libsvtav1" || e === "libaom-av1")) return [];
  return f.depths && f.depths.length > 1 ? f.depths : [];
}

// ---- quality and profiles -----------------------------------------------------------------

export const QUALITY = { high: 18, normal: 22, light: 27 } as const;
export type QualityId = keyof typeof QUALITY;
export const DEFAULT_QUALITY: QualityId = "normal";

export const PROFILES: Record<ProfileSet, readonly { id: string; label: string }[]> = {
  h264: [{ id: "", label: "" }, { id: "baseline", label: "Baseline" }, { id: "main", label: "Main" }, { id: "high", label: "High" }],
  prores: [
    { id: "proxy", label: "422 Proxy" }, { id: "lt", label: "422 LT" }, { id: "422", label: "422" },
    { id: "hq", label: "422 HQ" }, { id: "4444", label: "4444" }, { id: "4444xq", label: "4444 XQ" },
  ],
  dnxhr: [{ id: "lb", label: "LB" }, { id: "sq", label: "SQ" }, { id: "hq", label: "HQ" }, { id: "hqx", label: "HQX" }, { id: "444", label: "444" }],
};
export const DEFAULT_PROFILE: Record<ProfileSet, string> = { h264: "", prores: "hq", dnxhr: "sq" };

/** Whether the format keeps transparency with this profile when the user asks for it. */
export function alphaOffered(f: Format, profile: string | undefined): boolean {
  if (f.alpha !== "optional") return false;
  if (f.id === "prores") return profile === "4444" || profile === "4444xq";
  return true;
}

// ---- encoders -----------------------------------------------------------------------------

const HW_FAMILIES: Record<string, readonly string[]> = {
  h264: ["h264_nvenc", "h264_qsv", "h264_amf", "h264_videotoolbox"],
  h265: ["hevc_nvenc", "hevc_qsv", "hevc_amf", "hevc_videotoolbox"],
  av1: ["av1_nvenc", "av1_qsv", "av1_amf"],
};
const FAMILY_OF: Record<string, string> = { h264: "h264", h264mov: "h264", h265: "h265", h265mov: "h265", av1: "av1" };
const SOFTWARE: Record<string, string> = { h264: "libx264", h264mov: "libx264", h265: "libx265", h265mov: "libx265", av1: "libsvtav1" };

/** The software encoder of a format that allows bitrate modes, else null. */
export const softwareEncoder = (f: Format): string | null => SOFTWARE[f.id] ?? null;

/** The first hardware encoder of the format's family that the back end lists and, when a list of
 *  tested encoders is known, that passed its test; null for sequences and formats without one. */
export function hardwareEncoder(f: Format, encoders: readonly string[], tested: ReadonlySet<string> | null): string | null {
  if (isSequence(f)) return null;
  const family = HW_FAMILIES[FAMILY_OF[f.id] ?? ""];
  if (!family) return null;
  return family.find((e) => encoders.includes(e) && (tested === null || tested.has(e))) ?? null;
}

export type RateMode = "quality" | "cbr" | "vbr" | "vbr2" | "size";
export const RATE_MODES: readonly RateMode[] = ["quality", "cbr", "vbr", "vbr2", "size"];

const ends = (e: string, tails: string[]) => tails.some((t) => e.endsWith(t));
export function supportsRate(encoder: string, mode: RateMode): boolean {
  const cbr = encoder === "libx264" || encoder === "libx265" || ends(encoder, ["_nvenc", "_qsv", "_amf"]);
  switch (mode) {
    case "quality": return true;
    case "cbr": return cbr;
    case "vbr": return cbr || encoder === "libsvtav1" || encoder === "libaom-av1" || encoder.endsWith("_videotoolbox");
    case "vbr2": return encoder === "libx264" || encoder === "libx265" || encoder.endsWith("_nvenc");
    case "size": return supportsRate(encoder, "vbr");
  }
}

/** The rate modes the window offers for a format with its encoder. */
export function rateChoices(f: Format, encoder: string | null): RateMode[] {
  if (!softwareEncoder(f) || !encoder) return ["quality"];
  return RATE_MODES.filter((m) => supportsRate(encoder, m));
}

/** The bitrate in kbit/s that fills `sizeMb` over `duration` seconds beside the sound. */
export function sizeBitrate(sizeMb: number, duration: number, audioKbps: number): number {
  const d = Math.max(0.04, duration);
  return Math.max(100, Math.floor((sizeMb * 1024 * 1024 * 8) / 1000 / d * 0.98 - audioKbps));
}

// ---- audio --------------------------------------------------------------------------------

export const AUDIO_BY_CONTAINER: Record<string, readonly string[]> = {
  mp4: ["aac"], mov: ["pcm16", "pcm24", "aac"], webm: ["opus"], mkv: ["pcm16", "pcm24", "flac"],
  wav: ["pcm16", "pcm24", "pcm32f"], mp3: ["mp3"], m4a: ["aac"], flac: ["flac"], opus: ["opus"],
};
export const AUDIO_KBPS: Record<string, number> = { aac: 192, opus: 160, mp3: 320 };
export const AUDIO_RATES = [44100, 48000] as const;
export const AUDIO_CHANNELS = [1, 2] as const;
const PCM_BITS: Record<string, number> = { pcm16: 16, pcm24: 24, pcm32f: 32 };

export const audioCodecs = (f: Format): readonly string[] => (hasSound(f) ? AUDIO_BY_CONTAINER[f.ext] ?? [] : []);

/** The sound's bitrate as the size rule counts it: the codec's rate, or what raw samples take. */
export function audioKbpsOf(codec: string, kbps: number | null, hz: number | null, ch: number | null): number {
  if (PCM_BITS[codec]) return ((hz ?? 48000) * (ch ?? 2) * PCM_BITS[codec]) / 1000;
  if (codec === "flac") return 0;
  return kbps ?? AUDIO_KBPS[codec] ?? 0;
}

// ---- output size --------------------------------------------------------------------------

export type SizeChoice = "full" | "50" | "25" | "custom";
const side = (v: number) => Math.min(16384, Math.max(16, 2 * Math.round(v / 2)));

/** The output sides for a choice, or null when the output is the composition's own size. */
export function outputSize(w: number, h: number, choice: SizeChoice, custom?: { w: number; h: number }): { w: number; h: number } | null {
  let ow = w, oh = h;
  if (choice === "50") { ow = w / 2; oh = h / 2; }
  else if (choice === "25") { ow = w / 4; oh = h / 4; }
  else if (choice === "custom" && custom) { ow = custom.w; oh = custom.h; }
  ow = side(ow); oh = side(oh);
  return ow === w && oh === h ? null : { w: ow, h: oh };
}

/** Whether a fit mode applies: the output's aspect differs from the composition's. */
export const needsFit = (w: number, h: number, ow: number, oh: number) => Math.abs(ow / oh - w / h) > 0.005;

export const GIF_DEFAULTS = { fps: 15, width: 720, loop: true } as const;

// ---- names --------------------------------------------------------------------------------

export const KNOWN_EXTS = ["mp4", "mov", "webm", "png", "jpg", "jpeg", "webp", "mkv", "gif", "tif", "tiff", "wav", "mp3", "m4a", "flac", "opus"];

/** A typed name without a known media extension. */
export function stripKnownExt(name: string): string {
  const m = /\.([A-Za-z0-9]+)$/.exec(name);
  return m && KNOWN_EXTS.includes(m[1].toLowerCase()) ? name.slice(0, m.index) : name;
}

const pad2 = (n: number) => String(n).padStart(2, "0");
const ymd = (d: Date) => `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
const PLACE = /\{(композиция|comp|дата|date|версия|version|размер|size)\}/giu;
const VERSION = /^\{(версия|version)\}$/iu;

/** The next version after those among `existing` names that start with `prefix` ("v" + 1–4 digits). */
export function nextVersion(prefix: string, existing: readonly string[]): number {
  let top = 0;
  const low = prefix.toLowerCase();
  for (const name of existing) {
    if (!name.toLowerCase().startsWith(low)) continue;
    const m = /^v(\d{1,4})(?!\d)/i.exec(name.slice(prefix.length));
    if (m) top = Math.max(top, Number(m[1]));
  }
  return top + 1;
}

export interface NameFacts { comp: string; date: Date; w?: number; h?: number }

/** A file name template filled in; a version counts on from the names already there. */
export function fillTemplate(template: string, facts: NameFacts, existing: readonly string[] = []): string {
  let out = "";
  let last = 0;
  for (const m of template.matchAll(PLACE)) {
    out += template.slice(last, m.index);
    last = m.index! + m[0].length;
    const key = m[1].toLowerCase();
    if (VERSION.test(m[0])) out += "v" + pad2(nextVersion(out, existing));
    else if (key === "композиция" || key === "comp") out += facts.comp;
    else if (key === "дата" || key === "date") out += ymd(facts.date);
    else out += facts.w && facts.h ? `${facts.w}x${facts.h}` : "";
  }
  return out + template.slice(last);
}

/** The name the back end gets: a sequence's bare name, else the name with the format's extension. */
export function outputName(typed: string, f: Format): string {
  const bare = stripKnownExt(typed.trim()) || "export";
  return isSequence(f) ? bare : bare + "." + f.ext;
}
