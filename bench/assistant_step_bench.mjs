// Figures, not a test: one step of the assistant's tool loop on a long chat against
// JSON.stringify of that chat's history (what sending it costs at the least). The page's own
// modules are built as they ship (vite, the page's target), then, per run,
//  - step: the loop's own work — the answer and the tool message appended, the estimate of the
//    history and its folding into the budget, the call's signature;
//  - stringify: JSON.stringify of the same history.
// Runs of the two alternate in one process; medians with spread, and step / stringify.
// Usage: node bench/assistant_step_bench.mjs [messages] [runs]   (default 2000 messages, 31 runs)
import { mkdtempSync, rmSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { pathToFileURL } from "node:url";
import { fromWeb, web } from "./webdeps.mjs";

const { build } = await fromWeb("vite");
const count = Math.max(10, Number(process.argv[2]) || 2000);
const runs = Math.max(5, Number(process.argv[3]) || 31);
const out = mkdtempSync(join(tmpdir(), "vorn-assistant-bench-"));

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const fig = (xs) => `median ${median(xs).toFixed(3)} ms (spread ${Math.min(...xs).toFixed(3)}–${Math.max(...xs).toFixed(3)}, n=${xs.length})`;

/** A chat of user turns, assistant calls and tool results, as a working session leaves it. */
function chat(n) {
  return Array.from({ length: n }, (_, i) => {
    if (i % 3 === 0) return { role: "user", text: "Сделай задачу номер " + i + " и проверь проект " + (i % 50) + ". " + "Подробности. ".repeat(8) };
    if (i % 3 === 1) return { role: "assistant", text: "Смотрю.", calls: [{ id: "c" + i, name: "list_tasks", args: { query: "задача " + i, limit: 20 } }] };
    return { role: "tool", id: "c" + (i - 1), name: "list_tasks", result: { ok: true, tasks: Array.from({ length: 5 }, (_, k) => ({ id: "t" + k, title: "Задача " + k, done: k % 2 === 0 })) } };
  });
}

try {
  await build({
    logLevel: "error", configFile: false, root: web,
    build: {
      outDir: out, emptyOutDir: true, target: "es2022", minify: true,
      lib: { entry: { loop: join(web, "src/assistant/loop.ts"), models: join(web, "src/assistant/models.ts") }, formats: ["es"] },
    },
  });
  const file = (name) => pathToFileURL(join(out, name + ".js")).href;
  const { signature } = await import(file("loop"));
  const { foldHistory, SERVER_BUDGET } = await import(file("models"));

  const history = chat(count);
  let fold = {};
  const step = (i) => {
    const args = { query: "новая " + i, limit: 20 };
    history.push({ role: "assistant", text: "", calls: [{ id: "s" + i, name: "list_tasks", args }] });
    const f = foldHistory(history, SERVER_BUDGET, fold);
    fold = { summary: f.summary, folded: f.folded };
    signature("list_tasks", args);
    history.push({ role: "tool", id: "s" + i, name: "list_tasks", result: { ok: true, tasks: [] } });
    return f.sent.length;
  };
  // The first step folds the whole older part once; the figure is the steady step after it.
  for (let i = 0; i < 5; i++) step(-i - 1);
  const got = { step: [], stringify: [] };
  let sink = 0;
  for (let i = 0; i < runs; i++) {
    let t0 = performance.now();
    sink += step(i);
    got.step.push(performance.now() - t0);
    t0 = performance.now();
    sink += JSON.stringify(history).length;
    got.stringify.push(performance.now() - t0);
  }
  console.log(`\n${count} messages (${history.length} at the end), stringified ${(JSON.stringify(history).length / 1024).toFixed(0)} KiB, ${runs} runs (${sink > 0 ? "" : "-"}kept)`);
  console.log(`  step:      ${fig(got.step)}`);
  console.log(`  stringify: ${fig(got.stringify)}`);
  console.log(`  step / stringify: ${(median(got.step) / median(got.stringify)).toFixed(2)} (at most 2)`);
} finally {
  rmSync(out, { recursive: true, force: true });
}
