import { describe, expect, it } from "vitest";
import { createWaveStore, MAX_KEYS } from "./wave";
import { buildHald } from "./hald";

describe("wave columns", () => {
  it("gives the middle time and the largest peak of each column", () => {
    const w = createWaveStore();
    w.put("a", [0.1, 0.5, 0.2, 0.9, 0.3, 0.4, 0.8]);
    expect(Array.from(w.cols("a", 0, 4, 2, 10)!)).toEqual([0.1, 0.5, 0.3, 0.9, 0.5, 0.4, 0.7, 0.8].map(Math.fround));
    expect(Array.from(w.cols("a", 1, 2, 3, 3)!)).toEqual([1.5, 0.9].map(Math.fround));
  });
  it("takes the whole peaks inside a column whose step is not whole", () => {
    const w = createWaveStore();
    w.put("f", [0, 0, 0, 0.9, 0.8, 0, 0]);
    // Column 1 of step 2.5 covers [2.5, 5): peaks 3 and 4.
    expect(Array.from(w.cols("f", 1, 2, 2.5, 1)!)).toEqual([3.75, 0.9].map(Math.fround));
  });

  it("misses an unknown key and drops the oldest beyond 64", () => {
    const w = createWaveStore();
    for (let i = 0; i <= MAX_KEYS; i++) w.put("k" + i, [1]);
    expect(w.cols("k0", 0, 1, 1, 1)).toBeNull();
    expect(w.cols("k1", 0, 1, 1, 1)).not.toBeNull();
    expect(w.cols("nope", 0, 1, 1, 1)).toBeNull();
  });
});

describe("colour table", () => {
  const flat = (v: number) => new Array(33).fill(v);
  it("identity curves give the identity table", () => {
    const rgba = buildHald({ hue: flat(0.5), sat: flat(0.5), lum: flat(0.5) })!;
    expect(rgba.length).toBe(262_144 * 4);
    // One comparison for all 262,144 entries: a per-entry expect costs seconds on a busy machine.
    const off: string[] = [];
    for (let b = 0, o = 0; b < 64; b++) for (let g = 0; g < 64; g++) for (let r = 0; r < 64; r++, o += 4) {
      const near = (c: number, v: number) => Math.abs(rgba[o + c] - Math.round((v / 63) * 255)) <= 1;
      if (!(near(0, r) && near(1, g) && near(2, b) && rgba[o + 3] === 255) && off.length < 8)
        off.push(`(${r},${g},${b}) → ${Array.from(rgba.subarray(o, o + 4))}`);
    }
    expect(off).toEqual([]);
  });
  it("a full luminance curve brightens coloured entries but leaves greys; wrong lengths give null", () => {
    const rgba = buildHald({ hue: flat(0.5), sat: flat(0.5), lum: flat(0.75) })!;
    const at = (r: number, g: number, b: number) => ((b * 64 + g) * 64 + r) * 4;
    expect(rgba[at(40, 0, 0)]).toBeGreaterThan(Math.round((40 / 63) * 255));
    expect(rgba[at(20, 20, 20)]).toBe(Math.round((20 / 63) * 255));
    expect(buildHald({ hue: flat(0.5), sat: flat(0.5), lum: new Array(32).fill(0.5) })).toBeNull();
  });
});
