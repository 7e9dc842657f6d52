// The 64×64×64 colour table of three 33-point curves (hue, saturation, luminance) over HSV.
const N = 64;

function curveAt(curve: ArrayLike<number>, hue: number): number {
  const x = hue * 32;
  const i = Math.min(31, Math.max(0, Math.floor(x)));
  const f = Math.min(1, Math.max(0, x - i));
  return curve[i] + (curve[i + 1] - curve[i]) * f;
}
const clamp01 = (v: number) => Math.min(1, Math.max(0, v));
const smoothstep = (x: number) => { const t = clamp01(x); return t * t * (3 - 2 * t); };

function rgbToHsv(r: number, g: number, b: number): [number, number, number] {
  const max = Math.max(r, g, b), min = Math.min(r, g, b), d = max - min;
  let h = 0;
  if (d > 0) {
    if (max === r) h = ((g - b) / d) % 6;
    else if (max === g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    h /= 6;
    if (h < 0) h += 1;
  }
  return [h, max === 0 ? 0 : d / max, max];
}

function hsvToRgb(h: number, s: number, v: number): [number, number, number] {
  const i = Math.floor(h * 6), f = h * 6 - i;
  const p = v * (1 - s), q = v * (1 - f * s), t = v * (1 - (1 - f) * s);
  switch (((i % 6) + 6) % 6) {
    case 0: return [v, t, p];
    case 1: return [q, v, p];
    case 2: return [p, v, t];
    case 3: return [p, q, v];
    case 4: return [t, p, v];
    default: return [v, p, q];
  }
}

/** The level-8 table of `f` over 0..1 channels (red fastest, 512 × 512 RGBA), alpha 255. */
export function haldOf(f: (r: number, g: number, b: number) => [number, number, number]): Uint8ClampedArray {
  const out = new Uint8ClampedArray(N * N * N * 4);
  let o = 0;
  for (let b = 0; b < N; b++) for (let g = 0; g < N; g++) for (let r = 0; r < N; r++) {
    const [rr, gg, bb] = f(r / (N - 1), g / (N - 1), b / (N - 1));
    out[o++] = Math.round(rr * 255);
    out[o++] = Math.round(gg * 255);
    out[o++] = Math.round(bb * 255);
    out[o++] = 255;
  }
  return out;
}

export function buildHald(t: { hue?: ArrayLike<number>; sat?: ArrayLike<number>; lum?: ArrayLike<number> } | null):
  Uint8ClampedArray | null {
  const { hue, sat, lum } = t ?? {};
  if (hue?.length !== 33 || sat?.length !== 33 || lum?.length !== 33) return null;
  return haldOf((r, g, b) => {
    const [h, s, v] = rgbToHsv(r, g, b);
    const w = smoothstep(s / 0.1);
    let nh = h + (curveAt(hue, h) - 0.5) * 2 * w * 0.5;
    nh -= Math.floor(nh);
    const ns = clamp01(s * (1 + (curveAt(sat, h) * 2 - 1) * w));
    const nv = clamp01(v * (1 + (curveAt(lum, h) * 2 - 1) * w));
    return hsvToRgb(nh, ns, nv);
  });
}

/** Vibrance as a table: pale colours gain more than saturated ones, tones near `skinHue`
 *  (degrees, within `width`) are kept by `protection`. */
export function vibranceHald(strength: number, skinHue: number, width: number, protection: number,
  weights: readonly [number, number, number] = [0.2126, 0.7152, 0.0722]): Uint8ClampedArray {
  return haldOf((r, g, b) => {
    if (Math.abs(strength) < 1e-6) return [r, g, b];
    const [h, s] = rgbToHsv(r, g, b);
    let dh = Math.abs(h * 360 - skinHue);
    if (dh > 180) dh = 360 - dh;
    const z = dh / width;
    const w = (1 - s) * (1 - protection * Math.exp(-z * z));
    const lum = weights[0] * r + weights[1] * g + weights[2] * b;
    const m = Math.max(0, 1 + strength * w);
    return [clamp01(lum + (r - lum) * m), clamp01(lum + (g - lum) * m), clamp01(lum + (b - lum) * m)];
  });
}
