// The frame description the renderer draws and the batch it travels in: a frame's layer list
// compiled into segments and passes, and packed as the four little-endian sections of a VNCF1
// body (words, uniforms, tables, RGBA pictures).
import { cyrb53h1 } from "../tracker/split";
import type { FrameLayer } from "./editFrameDesc";

export const DESC_VERSION = 4;
export const UNI_FLOATS = 44;
export const TABLE_ROW = 33;

/** A pass's table values padded with zeros to whole rows: the batch carries whole rows only. */
export const tableRows = (values: readonly number[]): number[] =>
  [...values, ...new Array((TABLE_ROW - (values.length % TABLE_ROW)) % TABLE_ROW).fill(0)];
/** Handles at and above this are a frame's kept results; below, slots of one chain. */
export const HANDLE_BASE = 2 ** 30;

export const SEG_CHAIN = 0;
export const SEG_PUSH = 1;
export const SEG_POP = 2;
export const SEG_KEEP = 3;
export const SEG_RELEASE = 4;

/** Lays a picture over the frame. */
export const KIND_LAYER = 37;

export interface Pass {
  kind: number;
  /** 33 floats a row. */
  tables?: number[];
  image?: Uint8Array;
  imageW?: number;
  imageH?: number;
  /** 44 floats; missing ones are 0. */
  uni?: number[];
  input?: number;
  input2?: number;
  output?: number;
  outW?: number;
  outH?: number;
  input3?: number;
  handle?: number;
}

export interface Seg {
  kind: number;
  width?: number;
  height?: number;
  color?: readonly [number, number, number, number];
  handle?: number;
  passes: Pass[];
}

export interface FrameDesc {
  width: number;
  height: number;
  /** Precision in the low bits (1 full, else half), 16 for linear light. */
  mode: number;
  frameNo: number;
  /** Kept results as 8-bit codes. */
  code8: boolean;
  clear: readonly [number, number, number, number];
  segs: Seg[];
}

/** A source's handle: never 0, which means "none"; an empty key has none. */
export function gxHandle(key: string): number {
  if (!key) return 0;
  return cyrb53h1("gx:" + key) || 1;
}

export interface HeaderOpts {
  w: number;
  h: number;
  bits: number;
  linear: boolean;
  alpha: boolean;
  /** "#rrggbb" or empty. */
  bg: string;
}

function bgCodes(bg: string): [number, number, number, number] {
  const m = /^#?([0-9a-f]{6})$/i.exec(bg.trim());
  if (!m) return [0, 0, 0, 255];
  const v = parseInt(m[1], 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255, 255];
}

/** The frame's header: 32 bits draw in full precision, 8 bits keep results as codes, linear light
 *  only above 8 bits, a transparent start when the output keeps alpha. */
export function frameHeader(o: HeaderOpts, frameNo: number): Omit<FrameDesc, "segs"> {
  const linear = o.bits > 8 && o.linear;
  return {
    width: o.w, height: o.h, mode: (o.bits === 32 ? 1 : 0) | (linear ? 16 : 0), frameNo,
    code8: o.bits === 8, clear: o.alpha ? [0, 0, 0, 0] : bgCodes(o.bg),
  };
}

export type Compiled =
  | { ok: true; desc: FrameDesc; vids: [number, string][]; rasters: number[] }
  | { ok: false; pending: boolean; cause: string };

/** One layer over the frame: an integer shift as the overlay filter places it, with the
 *  opacity factor only where it changes something. */
function layerPass(l: FrameLayer, handle: number): Pass {
  const uni = new Array<number>(UNI_FLOATS).fill(0);
  uni[0] = 0; uni[1] = 0; uni[2] = Math.trunc(l.x); uni[3] = Math.trunc(l.y);
  uni[4] = 1; uni[7] = 1;
  if (l.opacity < 1) { uni[10] = Math.max(0, l.opacity); uni[11] = 1; }
  return { kind: KIND_LAYER, uni, handle };
}

/** Compiles a frame's layer list; a layer whose picture is still loading makes it "pending". */
export function compileFrame(layers: readonly FrameLayer[], header: Omit<FrameDesc, "segs">): Compiled {
  const segs: Seg[] = [];
  const vids: [number, string][] = [];
  const rasters: number[] = [];
  for (const l of layers) {
    const src = l.source;
    if (src.type === "raster" && src.pending) return { ok: false, pending: true, cause: `${src.key}: загружается` };
    if (src.type === "unsupported") return { ok: false, pending: false, cause: src.cause };
    const handle = gxHandle(src.type === "video" ? "v:" + src.clipKey : src.key);
    if (src.type === "video") { if (!vids.some((v) => v[0] === handle)) vids.push([handle, src.clipKey]); }
    else if (!rasters.includes(handle)) rasters.push(handle);
    segs.push({ kind: SEG_CHAIN, passes: [layerPass(l, handle)] });
  }
  return { ok: true, desc: { ...header, segs }, vids, rasters };
}

/** The VNCF1 body of one frame. */
export function packBatch(f: FrameDesc): Uint8Array {
  const words: number[] = [DESC_VERSION, f.width, f.height, f.mode, f.frameNo, f.code8 ? 1 : 0, ...f.clear, f.segs.length];
  const uni: number[] = [];
  const tab: number[] = [];
  const imgs: Uint8Array[] = [];
  for (const s of f.segs) {
    words.push(s.kind, s.width ?? 0, s.height ?? 0, ...(s.color ?? [0, 0, 0, 0]), s.handle ?? 0, s.passes.length);
    for (const p of s.passes) {
      const t = p.tables ?? [];
      const w = p.image ? p.imageW ?? 0 : 0;
      const h = p.image ? p.imageH ?? 0 : 0;
      words.push(p.kind, Math.floor(t.length / TABLE_ROW), w, h, p.input ?? 0, p.input2 ?? 0, p.output ?? 0,
        p.outW ?? 0, p.outH ?? 0, p.input3 ?? 0, p.handle ?? 0);
      for (let k = 0; k < UNI_FLOATS; k++) uni.push(p.uni?.[k] ?? 0);
      for (let k = 0; k < Math.floor(t.length / TABLE_ROW) * TABLE_ROW; k++) tab.push(t[k]);
      if (w && h && p.image) imgs.push(p.image.subarray(0, w * h * 4));
    }
  }
  const imgLen = imgs.reduce((a, b) => a + b.length, 0);
  const total = 5 + 16 + words.length * 4 + uni.length * 4 + tab.length * 4 + imgLen;
  const out = new Uint8Array(total);
  const dv = new DataView(out.buffer);
  out.set([0x56, 0x4e, 0x43, 0x46, 0x31], 0);
  let at = 5;
  const section = (n: number, put: (off: number) => void) => { dv.setUint32(at, n, true); put(at + 4); at += 4 + n; };
  section(words.length * 4, (o) => words.forEach((v, i) => dv.setUint32(o + 4 * i, v >>> 0, true)));
  section(uni.length * 4, (o) => uni.forEach((v, i) => dv.setFloat32(o + 4 * i, v, true)));
  section(tab.length * 4, (o) => tab.forEach((v, i) => dv.setFloat32(o + 4 * i, v, true)));
  section(imgLen, (o) => { let p = o; for (const b of imgs) { out.set(b, p); p += b.length; } });
  return out;
}
