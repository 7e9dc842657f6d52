// What an export reads of a composition, and the clip records the back end's export reads.

export interface CompClip {
  id: string;
  kind: "video" | "audio";
  /** A file path or a media reference; empty for generated and nested clips. */
  src: string;
  /** Another composition placed as this clip, by id. */
  comp?: string;
  /** A generated colour in place of a file. */
  gen?: { type: string; color: string };
  still?: boolean;
  in: number;
  out: number;
  at: number;
  muted?: boolean;
  volume?: number;
}

export interface AdjustLayer {
  at: number;
  dur: number;
  fx: string;
}

export interface Composition {
  id: string;
  name: string;
  w: number;
  h: number;
  fps: number;
  /** "#rrggbb", or empty for the renderer's own. */
  bg: string;
  /** Seconds. */
  duration: number;
  /** The start time code in seconds. */
  tcStart?: number;
  dropFrame?: boolean;
  clips: CompClip[];
  adjust?: AdjustLayer[];
}

export type CompLookup = (id: string) => Composition | undefined;

/** A composition's length as the export counts it: at least one frame. */
export const compTotal = (c: Composition) => Math.max(c.duration, 1 / (c.fps > 0 ? c.fps : 25));

/** The back end's clip record for one clip; `path` is where its source is on disk. */
export function exportClip(c: CompClip, path: string, mute: boolean): Record<string, unknown> {
  const rec: Record<string, unknown> = {
    path, kind: c.kind, in: c.in, out: c.out, at: c.at, speed: 1,
    volume: c.volume ?? 1, muted: mute || c.muted === true,
    fade_in: 0, fade_out: 0, x: 0, y: 0, scale: 1,
  };
  if (c.gen) rec.gen = { type: c.gen.type, color: c.gen.color };
  if (c.still) rec.still = true;
  return rec;
}

export const exportAdjust = (a: AdjustLayer) => ({ at: a.at, dur: a.dur, fx: a.fx });

/** The start time code ("HH:MM:SS:FF", ";" before drop-frame frames), or null when none is due. */
export function startTimecode(c: Composition): string | null {
  const start = c.tcStart ?? 0;
  const drop = c.dropFrame === true && (Math.abs(c.fps - 29.97) < 0.01 || Math.abs(c.fps - 59.94) < 0.01);
  if (!(start > 0) && !drop) return null;
  const nominal = Math.round(c.fps);
  let frame = Math.round(start * c.fps);
  if (drop) {
    // Drop-frame numbering skips the first labels of every minute except each tenth.
    const dropped = nominal === 60 ? 4 : 2;
    const perMinute = nominal * 60 - dropped;
    const perTen = perMinute * 10 + dropped;
    const tens = Math.floor(frame / perTen);
    const rest = frame % perTen;
    frame += dropped * 9 * tens + (rest > dropped ? dropped * Math.floor((rest - dropped) / perMinute) : 0);
  }
  const ff = frame % nominal;
  const secs = Math.floor(frame / nominal);
  const p = (n: number, w = 2) => String(n).padStart(w, "0");
  return `${p(Math.floor(secs / 3600))}:${p(Math.floor(secs / 60) % 60)}:${p(secs % 60)}${drop ? ";" : ":"}${p(ff, nominal > 99 ? 3 : 2)}`;
}

// ---- the built-in compositions ------------------------------------------------------------

const solid = (id: string, color: string, at: number, len: number): CompClip =>
  ({ id, kind: "video", src: "", gen: { type: "color", color }, in: 0, out: len, at });

const scene = (id: string, name: string, duration: number, clips: CompClip[]): Composition =>
  ({ id, name, w: 640, h: 360, fps: 25, bg: "#000000", duration, clips });

/** Test compositions built into the page: colour fields, one of them nesting another. */
export const COMP_SCENES: readonly Composition[] = [
  scene("scene-bars", "Цветные поля", 2, [solid("c1", "#c0392b", 0, 1), solid("c2", "#2980b9", 1, 1)]),
  scene("scene-inner", "Вставка", 1, [solid("i1", "#27ae60", 0, 1)]),
  scene("scene-outer", "С вложенной", 2, [solid("o1", "#8e44ad", 0, 1),
    { id: "o2", kind: "video", src: "", comp: "scene-inner", in: 0, out: 1, at: 1 }]),
];
