// The numbers the renderer's blur passes take, made as the filter makes them: ν and the axis
// postscale of the recursive Gaussian, rounded to 32-bit floats where the filter keeps floats.
const f32 = Math.fround;

export interface GblurParams {
  /** ν as the filter's float. */
  nu: number;
  /** The postscale of one axis. */
  postscale: number;
  /** L: the taps of the direct sum, the weight past them under the tail. */
  taps: number;
  /** ν^i for i = 0..L, the direct sum's table. */
  powers: number[];
}

function exactNu(sigma: number): { dnu: number; lam: number } {
  const lam = (sigma * sigma) / 2;
  return { dnu: (1 + 2 * lam - Math.sqrt(1 + 4 * lam)) / (2 * lam), lam };
}

/** The fragment blur's parameters; `tail` bounds the weight the taps drop. */
export function gblurParams(sigma: number, tail = 1e-5): GblurParams {
  if (!(sigma > 0)) throw new RangeError(`sigma ${sigma}`);
  const { dnu, lam } = exactNu(sigma);
  const nu = f32(dnu);
  let taps = 0;
  while (nu ** (taps + 1) >= tail) taps++;
  const powers = Array.from({ length: taps + 1 }, (_, i) => f32(nu ** i));
  return { nu, postscale: f32(dnu / lam), taps, powers };
}

/** The doubled sums' steps of one direction: n = 1, 2, 4 … with ν^n, log2 of the taps passes. */
export function doublingSteps(p: GblurParams): { n: number; nuN: number }[] {
  const steps = Math.max(1, Math.ceil(Math.log2(p.taps + 1)));
  return Array.from({ length: steps }, (_, j) => ({ n: 2 ** j, nuN: f32(p.nu ** (2 ** j)) }));
}

/** The compute blur's k[0].w, k[1].x and k[1].y: ν, 1/(1 − ν) and the postscale of both axes. */
export function computeBlurParams(sigma: number): { nu: number; endScale: number; postscale: number } {
  const p = gblurParams(sigma, 1);
  const { dnu } = exactNu(sigma);
  return { nu: p.nu, endScale: f32(1 / (1 - dnu)), postscale: f32(p.postscale * p.postscale) };
}
