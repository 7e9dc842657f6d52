// Figures, not a test: the load's repair of a large tracker against the parse every reader pays.
// The page's own document code is built as it ships (vite, the page's target), then, per run,
//  - parse: JSON.parse of the stored text (what the bare page does with it);
//  - repair: normalizeDocument of the parsed object, handed over as the store hands it;
//  - stored text: the stored form and its text, as the load's check against the file builds it.
// Runs of the three alternate in one process; medians with spread, and repair / parse.
// Usage: node bench/repair_bench.mjs [tasks,tasks…] [runs]   (default 5000,20000 tasks, 15 runs)
import { mkdtempSync, rmSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { pathToFileURL } from "node:url";
import { fromWeb, web } from "./webdeps.mjs";

const { build } = await fromWeb("vite");
const { largeTracker } = await import(pathToFileURL(join(web, "e2e/harness.mjs")).href);
const counts = String(process.argv[2] ?? "5000,20000").split(",").map(Number).filter((n) => n > 0);
const runs = Math.max(3, Number(process.argv[3]) || 15);
const out = mkdtempSync(join(tmpdir(), "vorn-repair-bench-"));

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const fig = (xs) => `median ${median(xs).toFixed(1)} ms (spread ${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)}, n=${xs.length})`;

try {
  await build({
    logLevel: "error", configFile: false, root: web,
    build: {
      outDir: out, emptyOutDir: true, target: "es2022", minify: true,
      lib: { entry: { document: join(web, "src/tracker/document.ts"), serialize: join(web, "src/tracker/serialize.ts") }, formats: ["es"] },
    },
  });
  const file = (name) => pathToFileURL(join(out, name + ".js")).href;
  const { normalizeDocument, storedForm } = await import(file("document"));
  const { documentText } = await import(file("serialize"));
  for (const count of counts) {
    // What the file holds after the first load has stored its own form of the generated document.
    const text = documentText(storedForm(normalizeDocument(largeTracker(count)).doc));
    const got = { parse: [], repair: [], stored: [] };
    for (let i = 0; i < runs; i++) {
      let t0 = performance.now();
      const raw = JSON.parse(text);
      got.parse.push(performance.now() - t0);
      t0 = performance.now();
      const { doc } = normalizeDocument(raw, { owned: true });
      got.repair.push(performance.now() - t0);
      t0 = performance.now();
      const again = documentText(storedForm(doc));
      got.stored.push(performance.now() - t0);
      if (again !== text) throw new Error("the stored text of an unchanged load differs from the file");
    }
    console.log(`\n${count} tasks, stored tracker.json ${(Buffer.byteLength(text) / 1048576).toFixed(1)} MiB, ${runs} runs`);
    console.log(`  parse:       ${fig(got.parse)}`);
    console.log(`  repair:      ${fig(got.repair)}`);
    console.log(`  stored text: ${fig(got.stored)}`);
    console.log(`  repair / parse: ${(median(got.repair) / median(got.parse)).toFixed(2)}; stored text / parse: ${(median(got.stored) / median(got.parse)).toFixed(2)}`);
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
