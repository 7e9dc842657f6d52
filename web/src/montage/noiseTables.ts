// The grain pass's tables, drawn as the noise filter draws them: its lagged Fibonacci generator
// seeded through MD5, each plane's noise, the three offsets a row of averaged noise and the row
// shifts, in the filter's order, laid out as the pass reads them.
import { tableRows } from "./montage";

const S = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
const K = Array.from({ length: 64 }, (_, i) => Math.floor(Math.abs(Math.sin(i + 1)) * 2 ** 32) >>> 0);

/** MD5 of a message under 56 bytes (one block), as four little-endian words. */
function md5Short(msg: Uint8Array): number[] {
  const block = new Uint8Array(64);
  block.set(msg);
  block[msg.length] = 0x80;
  new DataView(block.buffer).setUint32(56, msg.length * 8, true);
  const m = Array.from({ length: 16 }, (_, i) => new DataView(block.buffer).getUint32(4 * i, true));
  let [a, b, c, d] = [0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476];
  for (let i = 0; i < 64; i++) {
    const r = i >> 4;
    const f = r === 0 ? (b & c) | (~b & d) : r === 1 ? (d & b) | (~d & c) : r === 2 ? b ^ c ^ d : c ^ (b | ~d);
    const g = r === 0 ? i : r === 1 ? (5 * i + 1) & 15 : r === 2 ? (3 * i + 5) & 15 : (7 * i) & 15;
    const s = S[4 * r + (i & 3)];
    const x = (a + f + K[i] + m[g]) | 0;
    [a, d, c] = [d, c, b];
    b = (b + ((x << s) | (x >>> (32 - s)))) | 0;
  }
  return [a + 0x67452301, b + 0xefcdab89, c + 0x98badcfe, d + 0x10325476].map((v) => v >>> 0);
}

class Lfg {
  private state = new Uint32Array(64);
  private index = 0;
  constructor(seed: number) {
    let tmp = new Uint8Array(16);
    for (let i = 8; i < 64; i += 4) {
      new DataView(tmp.buffer).setUint32(0, seed >>> 0, true);
      tmp[4] = i;
      const h = md5Short(tmp);
      this.state.set(h, i);
      tmp = new Uint8Array(16);
      h.forEach((v, j) => new DataView(tmp.buffer).setUint32(4 * j, v, true));
    }
  }
  get(): number {
    const s = this.state, i = this.index++;
    s[i & 63] = s[(i - 24) & 63] + s[(i - 55) & 63];
    return s[i & 63];
  }
}

export interface PlaneNoise { noise: number[]; shifts: number[]; offsets: number[] }

/** One plane's tables; the filter seeds plane `comp` with seed + 31415·comp. */
export function planeNoise(strength: number, averaged = false, uniform = false, seed = 123457, comp = 0): PlaneNoise {
  const lfg = new Lfg(seed + comp * 31415);
  const randN = (r: number) => Math.trunc((r * lfg.get()) / 4294967296);
  const noise: number[] = [];
  for (let n = 0; n < 5120; n++) {
    let v: number;
    if (uniform) {
      v = randN(strength) - Math.floor(strength / 2);
      if (averaged) v = Math.trunc(v / 3) | 0;
    } else {
      let x1: number, x2: number, w: number;
      do {
        x1 = (2 * lfg.get()) / 4294967296 - 1;
        x2 = (2 * lfg.get()) / 4294967296 - 1;
        w = x1 * x1 + x2 * x2;
      } while (w >= 1);
      w = Math.sqrt((-2 * Math.log(w)) / w);
      let y1 = x1 * w * (strength / Math.sqrt(3));
      y1 = Math.min(Math.max(y1, -128), 127);
      if (averaged) y1 /= 3;
      v = Math.trunc(y1) | 0; // no negative zero in the table
    }
    noise.push(v);
    randN(6); // the filter draws once more for its pattern
  }
  const offsets = Array.from({ length: 4096 * 3 }, () => lfg.get() & 1023);
  const shifts = Array.from({ length: 4096 }, () => lfg.get() & 1023);
  return { noise, shifts, offsets };
}

/** Each plane's block of the grain pass's table. */
export const PLANE_BLOCK = 21504;

/** The grain pass's table: plane c (0 G, 1 B, 2 R, 3 A) at PLANE_BLOCK·c, noise, row shifts,
 *  then the offsets; a plane without noise keeps zeros. */
export function noiseTable(strengths: readonly number[], averaged = false, uniform = false, seed = 123457): number[] {
  const out = new Array<number>(PLANE_BLOCK * 4).fill(0);
  strengths.forEach((strength, c) => {
    if (!strength) return;
    const p = planeNoise(strength, averaged, uniform, seed, c);
    [...p.noise, ...p.shifts, ...p.offsets].forEach((v, i) => (out[PLANE_BLOCK * c + i] = v));
  });
  return tableRows(out);
}
