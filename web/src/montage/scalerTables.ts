// The scaler's numbers for scale=W:H from RGBA to RGBA with its default bicubic filter: filter
// positions and integer coefficients per output sample, the colour rows, and what the two
// scaling passes take. The filter's intermediates pass 2^53, so they are big integers.

const SHIFT = 1 << 15;
const weight = (v: number, span: number) => {
  const w = Math.trunc(Math.abs(v) * span / 255 * SHIFT + 0.5);
  return v >= 0 ? w : -w;
};

/** BT.601 rows from RGB to Y, U and V in 15-bit fixed point, limited range: the colour table
 *  rounds the weights to three digits first. */
export const Y_ROW = [0.299, 0.587, 0.114].map((v) => weight(v, 219));
export const U_ROW = [-0.169, -0.331, 0.5].map((v) => weight(v, 224));
export const V_ROW = [0.5, -0.419, -0.081].map((v) => weight(v, 224));

/** (Y coefficient, Y offset, V to red, V to green, U to green, U to blue) as 16-bit words. */
export function toRgbWords(): number[] {
  const crv = 104597, cbu = 132201, cgu = -25675, cgv = -53279;
  const cy = Math.floor((1 << 16) * 255 / 219);
  const word = (f: number) => Math.max(-32768, Math.min(32767, Math.floor((f + 0x8000) / 65536)));
  return [cy * 8192, (16 << 16) * 512, crv * 8192, cgv * 8192, cgu * 8192, cbu * 8192].map(word);
}

const babs = (v: bigint) => (v < 0n ? -v : v);
const rdiv = (a: bigint, b: bigint) => (a >= 0n ? a + (b >> 1n) : a - (b >> 1n)) / b;

export interface Filter { taps: number; pos: number[]; coeffs: number[][] }

/** The filter from `src` samples to `dst` at `step` (16.16), B = 0, C = 0.6, reduced, aligned
 *  to `align` taps, folded at the borders and normalised to `one`. */
export function bicubic(step: number, src: number, dst: number, align: number, one: number): Filter {
  const q = Math.floor(src / dst);
  const fone = 1n << BigInt(54 - Math.min(Math.max(q > 0 ? 31 - Math.clz32(q) : -1, 0), 8));
  let taps: number;
  const pos: number[] = [];
  const filt: bigint[][] = [];
  if (Math.abs(step - 0x10000) < 10) {
    taps = 1;
    for (let i = 0; i < dst; i++) { pos.push(i); filt.push([fone]); }
  } else {
    taps = step <= 1 << 16 ? 5 : 1 + Math.floor((4 * src + dst - 1) / dst);
    taps = Math.max(Math.min(taps, src - 2), 1);
    const b = 0n, c = BigInt(Math.trunc(0.6 * (1 << 24))), u24 = 1n << 24n, u30 = 1n << 30n;
    const bstep = BigInt(step), up = step > 1 << 16;
    let at = bstep - 0x10000n; // both centres at 128 of 256
    for (let i = 0; i < dst; i++) {
      let xx = (at - BigInt(taps - 2) * (1n << 16n)) / (1n << 17n);
      pos.push(Number(xx));
      const row: bigint[] = [];
      for (let j = 0; j < taps; j++) {
        let d = babs(xx * (1n << 17n) - at) << 13n;
        if (up) d = (d * BigInt(dst)) / BigInt(src);
        let coeff = 0n;
        if (d < 1n << 31n) {
          const dd = (d * d) >> 30n, ddd = (dd * d) >> 30n;
          coeff = d < u30
            ? (12n * u24 - 9n * b - 6n * c) * ddd + (-18n * u24 + 12n * b + 6n * c) * dd + (6n * u24 - 2n * b) * u30
            : (-b - 6n * c) * ddd + (6n * b + 30n * c) * dd + (-12n * b - 48n * c) * d + (8n * b + 24n * c) * u30;
        }
        row.push(coeff / ((1n << 54n) / fone));
        xx++;
      }
      filt.push(row);
      at += 2n * bstep;
    }
  }
  // Near-zero ends go: the left by moving the filter right, the right by shortening it.
  const cut = 0.002 * Number(fone);
  let widest = 0;
  for (let i = dst - 1; i >= 0; i--) {
    const row = filt[i];
    let n = taps, acc = 0n;
    for (let k = 0; k < taps; k++) {
      acc += babs(row[0]);
      if (acc > cut || (i < dst - 1 && pos[i] >= pos[i + 1])) break;
      row.shift(); row.push(0n);
      pos[i]++;
    }
    acc = 0n;
    for (let j = taps - 1; j > 0; j--) {
      acc += babs(row[j]);
      if (acc > cut) break;
      n--;
    }
    widest = Math.max(widest, n);
  }
  if (widest === 1 && align === 2) align = 1;
  const size = (widest + align - 1) & ~(align - 1);
  // The scaler then goes through a smaller 4:2:0 picture first, which two passes do not.
  if (size >= 256) throw new RangeError(`${src} to ${dst}: ${size} taps, the scaler cascades`);
  const rows = filt.map((row) => Array.from({ length: size }, (_, j) => (j < taps ? row[j] : 0n)));
  // Taps outside the source fold onto its first and last sample.
  rows.forEach((row, i) => {
    if (pos[i] < 0) {
      for (let j = 1; j < size; j++) {
        const left = Math.max(j + pos[i], 0);
        row[left] += row[j];
        row[j] = 0n;
      }
      pos[i] = 0;
    }
    if (pos[i] + size > src) {
      const shift = pos[i] + Math.min(size - src, 0);
      let acc = 0n;
      for (let j = size - 1; j >= 0; j--) if (pos[i] + j >= src) { acc += row[j]; row[j] = 0n; }
      for (let j = size - 1; j >= 0; j--) row[j] = j < shift ? 0n : row[j - shift];
      pos[i] -= shift;
      row[src - 1 - pos[i]] += acc;
    }
  });
  const bone = BigInt(one);
  const coeffs = rows.map((row) => {
    const total = (row.reduce((a, v) => a + v, 0n) + bone / 2n) / bone || 1n;
    let err = 0n;
    return row.map((v0) => {
      const v = v0 + err;
      const iv = rdiv(v, total);
      err = v - iv * total;
      return Number(iv);
    });
  });
  return { taps: size, pos, coeffs };
}

const stepOf = (src: number, dst: number) => Math.floor((src * 65536 + (dst >> 1)) / dst);
const entries = (f: Filter) => f.pos.flatMap((p, i) => [p, ...f.coeffs[i]]);

export interface ScaleHalf { rows: number[][]; table: number[] }

/** The uniform rows and table of the horizontal pass and of the vertical pass of scale=dw:dh.
 *  Chroma comes from pixel pairs when the output is at most half the input's width. */
export function scaleTables(sw: number, sh: number, dw: number, dh: number): { horizontal: ScaleHalf; vertical: ScaleHalf } {
  if (sw === dw && sh === dh) throw new RangeError("the same size is copied as it is, not scaled");
  const pairs = dw <= sw >> 1;
  const cw = pairs ? (sw + 1) >> 1 : sw;
  const l = bicubic(stepOf(sw, dw), sw, dw, 4, 1 << 14);
  const c = bicubic(stepOf(cw, dw), cw, dw, 4, 1 << 14);
  const v = bicubic(stepOf(sh, dh), sh, dh, 2, 1 << 12);
  const luma = entries(l), chroma = entries(c);
  // Single-pixel chroma has the luma filter itself: it is given as the same entries.
  const same = luma.length === chroma.length && luma.every((x, i) => x === chroma[i]);
  const horizontal = same
    ? { rows: [[l.taps, l.taps, 0, 0], Y_ROW, U_ROW, V_ROW], table: luma }
    : { rows: [[l.taps, c.taps, pairs ? 1 : 0, luma.length], Y_ROW, U_ROW, V_ROW], table: [...luma, ...chroma] };
  const [yc, yo, v2r, v2g, u2g, u2b] = toRgbWords();
  return { horizontal, vertical: { rows: [[v.taps, sh], [yc, yo, v2r, v2g], [u2g, u2b]], table: entries(v) } };
}
