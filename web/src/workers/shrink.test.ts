import { describe, expect, it } from "vitest";
import { decodedSize, ladder, longLimit, shrink, type Step } from "./shrink";

const Q = [0.92, 0.85, 0.75, 0.62, 0.5];
const atLong = (long: number) => Q.map((quality) => ({ long, quality }));

describe("shrink ladder", () => {
  it.each([
    ["defaults", 4000, {}, [...atLong(2048), { long: 1024, quality: 0.92 }, { long: 512, quality: 0.92 }]],
    ["a small image keeps its size and is never halved under 512", 900, {}, atLong(900)],
    ["longMax 1500", 5000, { longMax: 1500 }, [...atLong(1500), { long: 750, quality: 0.92 }]],
    ["longMax above 2048 without a ceiling", 5000, { longMax: 3000 }, [...atLong(2048), { long: 1024, quality: 0.92 }, { long: 512, quality: 0.92 }]],
    ["longMax above 2048 under a higher ceiling", 5000, { longMax: 3000, ceiling: 4096 },
      [...atLong(3000), { long: 1500, quality: 0.92 }, { long: 750, quality: 0.92 }]],
    ["a ceiling alone does not raise the default", 5000, { ceiling: 4096 }, [...atLong(2048), { long: 1024, quality: 0.92 }, { long: 512, quality: 0.92 }]],
    ["longMax not a number", 5000, { longMax: "800" }, [...atLong(2048), { long: 1024, quality: 0.92 }, { long: 512, quality: 0.92 }]],
    ["longMax not positive", 5000, { longMax: -5 }, [...atLong(2048), { long: 1024, quality: 0.92 }, { long: 512, quality: 0.92 }]],
    ["longMax 512 is never halved", 5000, { longMax: 512 }, atLong(512)],
  ] as const)("%s", (_name, source, opts, want) => {
    expect(ladder(source, opts)).toEqual(want);
  });

  it("the limit with NaN and missing options", () => {
    expect(longLimit({ longMax: NaN })).toBe(2048);
    expect(longLimit(null)).toBe(2048);
  });

  it.each([
    ["data:image/jpeg;base64,AAAA", 3],
    ["data:image/jpeg;base64,AAA=", 2],
    ["data:image/jpeg;base64,AA==", 1],
    ["data:image/jpeg;base64,", 0],
  ])("%s decodes to %i bytes", (url, n) => expect(decodedSize(url)).toBe(n));
});

describe("shrink run", () => {
  // A fake encoder whose output size is the pixel count times quality divided by 1000, in bytes.
  const encoder = (made: Step[], skip = () => false) => async (s: Step) => {
    made.push(s);
    if (skip()) return null;
    const n = Math.round((s.long * s.long * s.quality) / 1000);
    return "data:image/jpeg;base64," + "A".repeat(Math.ceil(n / 3) * 4);
  };

  it("returns the first result that fits the byte limit", async () => {
    const made: Step[] = [];
    const out = await shrink("src", 2048, { bytesMax: 2000 }, encoder(made));
    // 2048² × q / 1000 is over 2000 bytes at every quality; 1024² × 0.92 / 1000 ≈ 965 fits
    expect(made.map((s) => s.long)).toEqual([2048, 2048, 2048, 2048, 2048, 1024]);
    expect(decodedSize(out)).toBeLessThanOrEqual(2000);
  });

  it("stops at the first quality that fits under the default limit", async () => {
    const made: Step[] = [];
    await shrink("src", 2048, undefined, encoder(made));
    expect(made).toEqual([{ long: 2048, quality: 0.92 }]);
  });

  it("gives the last result when nothing fits, and the source when nothing was made", async () => {
    const made: Step[] = [];
    const out = await shrink("src", 2048, { bytesMax: 1 }, encoder(made));
    expect(made.at(-1)).toEqual({ long: 512, quality: 0.92 });
    expect(out).toBe(await encoder([])({ long: 512, quality: 0.92 }));
    expect(await shrink("src", 2048, { bytesMax: 1 }, encoder([], () => true))).toBe("src");
  });
});
