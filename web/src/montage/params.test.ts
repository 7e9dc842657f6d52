import { describe, expect, it } from "vitest";
import { computeBlurParams, doublingSteps, gblurParams } from "./gblurParams";
import { scaleTables } from "./scalerTables";
import { intSin, rotation } from "./rotation";
import { colourCodes, gradientPass } from "./gradientStops";
import { noiseTable, planeNoise, PLANE_BLOCK } from "./noiseTables";
import { buildHald, vibranceHald } from "../workers/hald";

// Node's modules, untyped: the page's types know only the browser.
const { execFileSync } = await import("node:child_process" as string);
const { fileURLToPath } = await import("node:url" as string);
const RENDER = fileURLToPath(new URL("../../../tests/render", import.meta.url));

/** The render tests' own generators, run on `body` (which prints one JSON value). */
function reference(body: string): any {
  // The test modules read their driver from argv at import; none is started here.
  const py = `import json, math, sys\nsys.argv = ["-", "-", "-", "plain"]\nsys.path.insert(0, ${JSON.stringify(RENDER)})\n${body}`;
  return JSON.parse(execFileSync("python3", ["-c", py], { encoding: "utf8", maxBuffer: 1 << 28 }));
}
const f32 = (v: number[]) => v.map(Math.fround);

describe("gblur", () => {
  const cases: [number, number][] = [[0.5, 1e-5], [2, 1e-5], [2, 1e-8], [8, 1e-8], [30, 1e-8], [0.1, 1e-5]];
  const want = reference(`
from ops_test import gblur_params
from framelib import f32
out = []
for sigma, tail in ${JSON.stringify(cases)}:
    nu, post, taps, tab = gblur_params(sigma, tail)
    lam = sigma * sigma / 2
    dnu = (1 + 2 * lam - math.sqrt(1 + 4 * lam)) / (2 * lam)
    steps = max(1, math.ceil(math.log2(taps + 1)))
    out.append({"nu": nu, "post": post, "taps": taps, "tab": tab[:taps + 1],
                "steps": [[1 << j, f32(nu ** (1 << j))] for j in range(steps)],
                "end": f32(1 / (1 - dnu)), "post2": f32(post * post)})
print(json.dumps(out))`);

  it.each(cases.map((c, i) => [...c, i]))("σ %s, tail %s: ν, L, postscale and the tables as the render tests'", (sigma, tail, i) => {
    const w = want[i];
    const p = gblurParams(sigma, tail);
    expect([p.nu, p.postscale, p.taps]).toEqual([w.nu, w.post, w.taps]);
    expect(p.powers).toEqual(f32(w.tab));
    expect(doublingSteps(p).map((s) => [s.n, s.nuN])).toEqual(w.steps);
    expect(computeBlurParams(sigma)).toEqual({ nu: w.nu, endScale: w.end, postscale: w.post2 });
  });

  it("the direct sums with these numbers give ffmpeg's σ 2 frame", () => {
    // The two one-sided sums a direction, the edge repeated, as the fragment blur draws them.
    const [w, h] = [41, 23];
    let seed = 7;
    const img = Uint8Array.from({ length: w * h }, () => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 24));
    const out: Uint8Array = execFileSync("ffmpeg", ["-v", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt", "gray",
      "-s", `${w}x${h}`, "-i", "-", "-vf", "gblur=sigma=2:steps=1", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
    { input: img });
    const p = gblurParams(2, 1e-8);
    const axis = (line: number[]) => {
      const n = line.length;
      const fwd = line.map((_, x) => p.powers.reduce((a, nu, j) => a + line[Math.max(x - j, 0)] * nu, 0));
      return fwd.map((_, x) => p.postscale * p.powers.reduce((a, nu, i) => a + fwd[Math.min(x + i, n - 1)] * nu, 0));
    };
    const rows = Array.from({ length: h }, (_, y) => axis(Array.from(img.subarray(y * w, (y + 1) * w))));
    const cols = Array.from({ length: w }, (_, x) => axis(rows.map((r) => r[x])));
    let worst = 0;
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) worst = Math.max(worst, Math.abs(Math.round(cols[x][y]) - out[y * w + x]));
    expect(worst).toBeLessThanOrEqual(1);
  });

  it("refuses a sigma the filter would not blur with", () => {
    for (const s of [0, -1, NaN]) expect(() => gblurParams(s)).toThrow(RangeError);
  });
});

describe("scaler tables", () => {
  // Up and down, one axis alone, odd sizes, chroma from pixel pairs, a filter of over a hundred
  // taps, a source of four rows, and a factor near one (the step's own identity filter).
  const cases: [number, number, number, number][] = [[37, 23, 80, 51], [37, 23, 11, 7], [37, 23, 37, 61], [37, 23, 100, 23], [33, 17, 16, 9],
    [20, 4, 20, 9], [1920, 1080, 1280, 720], [1920, 1080, 960, 540], [1920, 1080, 2401, 1351],
    [1920, 1080, 73, 41], [1, 1, 3, 2], [3, 2, 1, 1], [640, 480, 641, 480]];
  const want = reference(`
from scaler import scale_words
out = []
for sw, sh, dw, dh in ${JSON.stringify(cases)}:
    (rows, tab), (cols, vtab) = scale_words(sw, sh, dw, dh)
    out.append([[list(r) for r in rows], tab, [list(r) for r in cols], vtab])
print(json.dumps(out))`);

  it.each(cases.map((c, i) => [...c, i] as [number, number, number, number, number]))("%s×%s to %s×%s: the passes' words as the scaler's", (sw, sh, dw, dh, i) => {
    const got = scaleTables(sw, sh, dw, dh);
    expect([got.horizontal.rows, got.horizontal.table, got.vertical.rows, got.vertical.table]).toEqual(want[i]);
  });

  it("refuses what two passes cannot scale: the same size and a cascading reduction", () => {
    expect(() => scaleTables(40, 30, 40, 30)).toThrow(/same size/);
    expect(() => scaleTables(4000, 20, 30, 20)).toThrow(/cascades/);
  });
});

describe("rotation", () => {
  // Every quadrant, both signs, past a full turn, and a 4K frame whose start passes 2^16 rows.
  const cases: [number, number, number][] = [[0.3, 37, 23], [-1.1, 37, 23], [2.5, 1920, 1080], [4.0, 1920, 1080],
    [0, 64, 32], [Math.PI / 2, 5, 3], [-7.5, 3840, 2160], [1e-7, 1, 1]];
  const want = reference(`
from layers_test import rotation, int_sin
out = [list(rotation(a, w, h)) for a, w, h in ${JSON.stringify(cases)}]
sines = [int_sin(a) for a in range(-7000000, 7000000, 9973)]
print(json.dumps({"rot": [[ow, oh, [list(r) for r in rows]] for ow, oh, rows in out], "sines": sines}))`);

  it.each(cases.map((c, i) => [...c, i] as [number, number, number, number]))("angle %s of %s×%s: size and integers as the filter's", (angle, w, h, i) => {
    const r = rotation(angle, w, h);
    expect([r.ow, r.oh, r.rows]).toEqual(want.rot[i]);
  });

  it("the fixed-point sine over more than two turns", () => {
    const got: number[] = [];
    for (let a = -7000000; a < 7000000; a += 9973) got.push(intSin(a));
    expect(got).toEqual(want.sines);
  });
});

describe("gradient stops", () => {
  const pad = (v: number[]) => [...v, ...new Array(33 - v.length).fill(0)];
  it.each([
    ["a solid keeps its colour and no table", { type: "solid", color: "#0a0b0c" }, [[0, 0, 0, 0], [0, 0, 0, 0], [10, 11, 12, 255]], []],
    ["stops sorted, equal positions in the order given",
      { type: "linear", x1: 1, y1: 2, x2: 30, y2: 2, color: "#fff", stops: [{ offset: 1, color: "#00f" }, { offset: 0.5, color: "#f00" }, { offset: 0.5, color: "#0f08" }] },
      [[1, 3, 0, 0], [1, 2, 30, 2], [255, 255, 255, 255]], pad([0.5, 255, 0, 0, 255, 0.5, 0, 255, 0, 136, 1, 0, 0, 255, 255])],
    ["a gradient without stops is transparent", { type: "conic", color: "#123456", stops: [] }, [[3, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]], []],
  ] as const)("%s", (_n, fill, rows, table) => {
    expect(gradientPass(fill as any)).toEqual({ rows, table });
  });

  it("seven stops fill two table rows", () => {
    const stops = Array.from({ length: 7 }, (_, i) => ({ offset: i / 6, color: "#808080" }));
    const got = gradientPass({ type: "radial", stops });
    expect("table" in got && got.table.length).toBe(66);
  });

  it.each([
    ["an offset past 1", { type: "linear", stops: [{ offset: 1.5, color: "#fff" }] }, "позиция 1.5"],
    ["an offset that is no number", { type: "linear", stops: [{ offset: NaN, color: "#fff" }] }, "позиция NaN"],
    ["a stop colour it cannot read", { type: "radial", stops: [{ offset: 0, color: "red" }] }, "цвет red"],
    ["an unknown fill", { type: "mesh" }, "заливка mesh"],
  ])("refuses %s", (_n, fill, error) => {
    expect(gradientPass(fill as any)).toEqual({ error });
  });

  it.each([["#abc", [170, 187, 204, 255]], ["#abcd", [170, 187, 204, 221]], ["102030", [16, 32, 48, 255]],
    ["#10203040", [16, 32, 48, 64]], ["#12345", null], ["#ggg", null]] as const)("colour %s", (text, codes) => {
    expect(colourCodes(text)).toEqual(codes);
  });
});

describe("noise tables", () => {
  // Gaussian and uniform, plain and averaged, odd strengths, and planes seeded apart.
  const cases: [number, boolean, boolean, number][] = [[20, false, false, 0], [30, true, false, 1], [7, false, true, 2],
    [33, true, true, 3], [100, false, false, 0]];
  const want = reference(`
from noise_tables import tables
print(json.dumps([tables(s, averaged=a, uniform=u, comp=c) for s, a, u, c in json.loads(${JSON.stringify(JSON.stringify(cases))})]))`);

  it.each(cases.map((c, i) => [...c, i] as [number, boolean, boolean, number, number]))(
    "strength %s, averaged %s, uniform %s, plane %s: the filter's draw", (strength, averaged, uniform, comp, i) => {
      const p = planeNoise(strength, averaged, uniform, 123457, comp);
      expect([p.noise, p.shifts, p.offsets]).toEqual(want[i]);
    });

  it("lays the planes out as the grain pass reads them, as the colour tests' table", () => {
    const ref = reference(`
from colour_test import grain_tables
print(json.dumps(grain_tables(25, True, [0, 2])))`);
    const got = noiseTable([25, 0, 25, 0], true);
    expect(got.length % 33).toBe(0);
    expect(got.slice(0, 4 * PLANE_BLOCK)).toEqual(ref);
  });

  it("gives ffmpeg's noise on a flat grey frame", () => {
    const [w, h] = [300, 5];
    const out: Uint8Array = execFileSync("ffmpeg", ["-v", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt", "gray",
      "-s", `${w}x${h}`, "-i", "-", "-vf", "noise=alls=20", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
    { input: new Uint8Array(w * h).fill(128) });
    const p = planeNoise(20);
    const want = new Uint8Array(w * h);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) want[y * w + x] = Math.min(255, Math.max(0, 128 + p.noise[p.shifts[y] + x]));
    expect(Array.from(out)).toEqual(Array.from(want));
  });
});

describe("Hald pictures", () => {
  const flat = new Array(33).fill(0.5);
  const node = (t: Uint8ClampedArray, r: number, g: number, b: number) => Array.from(t.subarray(4 * (r + 64 * g + 4096 * b), 4 * (r + 64 * g + 4096 * b) + 4));

  it("vibrance of no strength is the hue curves' neutral table", () => {
    expect(vibranceHald(0, 25, 30, 0.5)).toEqual(buildHald({ hue: flat, sat: flat, lum: flat }));
  });

  it.each([
    // Node (38, 32, 32) is (0.603, 0.508, 0.508): s = 0.158, lum 0.528, m = 1.842 unprotected.
    ["lifts a pale colour", vibranceHald(1, 25, 30, 0), [38, 32, 32], [170, 125, 125, 255]],
    ["spares skin at full protection", vibranceHald(1, 0, 30, 1), [38, 32, 32], [154, 130, 130, 255]],
    ["greys at strength −1 on grey-free pale colour", vibranceHald(-1, 180, 1, 0), [63, 0, 0], [255, 0, 0, 255]],
    ["keeps grey", vibranceHald(2, 25, 30, 0), [20, 20, 20], [81, 81, 81, 255]],
  ] as [string, Uint8ClampedArray, [number, number, number], number[]][])("vibrance %s", (_n, t, [r, g, b], want) => {
    expect(node(t, r, g, b)).toEqual(want);
  });
});
