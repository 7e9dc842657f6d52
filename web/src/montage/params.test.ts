import { describe, expect, it } from "vitest";
import { computeBlurParams, doublingSteps, gblurParams } from "./gblurParams";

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

  it("refuses a sigma the filter would not blur with", () => {
    for (const s of [0, -1, NaN]) expect(() => gblurParams(s)).toThrow(RangeError);
  });
});
