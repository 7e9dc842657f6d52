// The rotation pass's integers: the rotate filter's output size, its sine and cosine in 16.16
// from its own fixed-point Taylor series, and the start of its integer walk split in halves
// that survive float uniforms.
const FIXP = 1 << 16, FIXP2 = 1 << 20, INT_PI = 3294199;

/** C's integer division, toward zero. */
const cdiv = (a: number, b: number) => Math.trunc(a / b);

/** Sine of `a` (radians × 2^20) in 16.16, as the filter computes it. */
export function intSin(a: number): number {
  if (a < 0) a = INT_PI - a;
  a %= 2 * INT_PI;
  if (a >= Math.floor((INT_PI * 3) / 2)) a -= 2 * INT_PI;
  if (a >= Math.floor(INT_PI / 2)) a = INT_PI - a;
  const a2 = cdiv(a * a, FIXP2);
  let res = 0;
  for (let i = 2; i <= 10; i += 2) {
    res += a;
    a = cdiv(-a * a2, FIXP2 * i * (i + 1));
  }
  return (res + 8) >> 4;
}

export interface Rotation {
  ow: number;
  oh: number;
  /** k[0] and k[1] of the pass: (cos, sin, in w, in h), (x0 high, x0 low, y0 high, y0 low). */
  rows: [number[], number[]];
}

/** rotate=angle:ow=rotw(angle):oh=roth(angle) of an `inw` × `inh` picture. */
export function rotation(angle: number, inw: number, inh: number): Rotation {
  const s = Math.sin(angle), c = Math.cos(angle);
  const ow = Math.trunc(Math.max(0, inh * s) + Math.max(0, -inw * c) + Math.max(0, inw * c) + Math.max(0, -inh * s) + 0.5);
  const oh = Math.trunc(Math.max(0, -inh * c) + Math.max(0, -inw * s) + Math.max(0, inh * c) + Math.max(0, inw * s) + 0.5);
  const a = Math.trunc(angle * FIXP2);
  const si = intSin(a), co = intSin(a + Math.floor(INT_PI / 2));
  const x0 = cdiv(-(oh - 1) * si, 2) + cdiv(-(ow - 1) * co, 2) + cdiv(FIXP * (inw - 1), 2);
  const y0 = cdiv(-(oh - 1) * co, 2) + cdiv((ow - 1) * si, 2) + cdiv(FIXP * (inh - 1), 2);
  const split = (v: number) => { const high = Math.floor(v / 65536); return [high, v - high * 65536]; };
  return { ow, oh, rows: [[co, si, inw, inh], [...split(x0), ...split(y0)]] };
}
