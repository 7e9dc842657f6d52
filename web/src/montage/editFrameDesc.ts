// One frame's layer list: what shows at a time of a composition, bottom first, each layer with
// its picture (a decoded video frame named by clip key, or a raster the page draws) and where it
// goes. Generated pictures are kept per key and redrawn only when their settings change.
import type { CompClip, Composition } from "../edit/comp";
import { colourCodes } from "./gradientStops";

export type LayerSource =
  | { type: "video"; clipKey: string }
  | { type: "raster"; key: string; w: number; h: number; version: number; pending: boolean; pixels: () => Uint8Array }
  | { type: "unsupported"; cause: string };

export interface FrameLayer {
  clipId: string;
  source: LayerSource;
  x: number;
  y: number;
  opacity: number;
}

/** What a clip carries beyond the FFmpeg route's fields: the engine reads these when present. */
export interface ClipExtra {
  /** A clip placed in 3-D space. */
  space3d?: boolean;
  opacity?: number;
  x?: number;
  y?: number;
}

function hexRgb(color: string): [number, number, number] | null {
  const c = /^#?[0-9a-f]{6}$/i.test(color.trim()) ? colourCodes(color) : null;
  return c && [c[0], c[1], c[2]];
}

/** A clip shows at `t` when `t` falls in [at, at + out − in). */
export const showsAt = (c: CompClip, t: number) => t >= c.at - 1e-9 && t < c.at + (c.out - c.in) - 1e-9;

/** Generated pictures of one export: drawn once per settings, their version raised on change. */
export class Rasters {
  private kept = new Map<string, { sig: string; version: number; pixels: Uint8Array | null; draw: () => Uint8Array }>();

  get(key: string, sig: string, draw: () => Uint8Array): { version: number; pixels: () => Uint8Array } {
    let e = this.kept.get(key);
    if (!e || e.sig !== sig) {
      e = { sig, version: (e?.version ?? 0) + 1, pixels: null, draw };
      this.kept.set(key, e);
    }
    const entry = e;
    return { version: entry.version, pixels: () => (entry.pixels ??= entry.draw()) };
  }
}

function solidPixels(w: number, h: number, rgb: [number, number, number]): Uint8Array {
  const out = new Uint8Array(w * h * 4);
  for (let i = 0; i < out.length; i += 4) { out[i] = rgb[0]; out[i + 1] = rgb[1]; out[i + 2] = rgb[2]; out[i + 3] = 255; }
  return out;
}

/** The layer list of composition `comp` at `t` seconds; `keyOf` gives a clip's key (its id
 *  unless flattening prefixed it). */
export function frameLayers(comp: Composition, t: number, rasters: Rasters, keyOf: (c: CompClip) => string = (c) => c.id): FrameLayer[] {
  const out: FrameLayer[] = [];
  for (const clip of comp.clips) {
    if (clip.kind !== "video" || !showsAt(clip, t)) continue;
    const extra = clip as CompClip & ClipExtra;
    const place = { clipId: clip.id, x: extra.x ?? 0, y: extra.y ?? 0, opacity: extra.opacity ?? 1 };
    if (clip.gen) {
      const rgb = clip.gen.type === "color" ? hexRgb(clip.gen.color) : null;
      if (!rgb) { out.push({ ...place, source: { type: "unsupported", cause: `генератор ${clip.gen.type}` } }); continue; }
      // The key names the generator, the clip, the size, the margin and the supersampling.
      const key = `g:color:${clip.id}:${comp.w}x${comp.h}:0:1`;
      const r = rasters.get(key, clip.gen.color, () => solidPixels(comp.w, comp.h, rgb));
      out.push({ ...place, source: { type: "raster", key, w: comp.w, h: comp.h, version: r.version, pending: false, pixels: r.pixels } });
      continue;
    }
    out.push({ ...place, source: { type: "video", clipKey: keyOf(clip) } });
  }
  return out;
}
