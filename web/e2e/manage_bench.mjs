// Figure, not a test: load and first draw of «Сегодня» with 20,000 tasks in tracker.json.
// Also the bytes one task edit writes in the split form, against the whole document's size.
// Usage: node manage_bench.mjs /path/to/vorn-rozirari [tasks]   (prints milliseconds; the aim is under 1 s)
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const exe = process.argv[2];
const count = Number(process.argv[3] ?? 20000);
if (!exe) { console.error("usage: manage_bench.mjs EXECUTABLE [TASKS]"); process.exit(2); }
const top = mkdtempSync(join(tmpdir(), "vorn-manage-bench-"));

const pad = (n) => String(n).padStart(2, "0");
const day = (offset) => { const d = new Date(); d.setDate(d.getDate() + offset); return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`; };

function document(settings = {}) {
  const projects = Array.from({ length: 40 }, (_, i) => ({ id: "p" + i, name: "Проект " + i, color: null, deadline: null, parentId: i >= 30 ? "p" + (i - 30) : null, archived: false }));
  const tasks = Array.from({ length: count }, (_, i) => ({
    id: "t" + i, title: "Задача номер " + i, projectId: i % 7 ? "p" + (i % 40) : null,
    date: i % 10 === 9 ? null : day((i % 121) - 60), endDate: null,
    startMin: i % 3 ? 540 + (i % 40) * 15 : null, endMin: null, estimate: 1 + (i % 4),
    deadline: null, important: i % 11 === 0, urgent: i % 13 === 0, status: i % 5 === 0 ? "doing" : null,
    done: i % 4 === 0, doneAt: i % 4 === 0 ? Date.now() : null,
    tabs: [{ id: "tab1", name: "Заметки", type: "text", content: "" }],
  }));
  return { schemaVersion: 19, projects, tasks, settings: { wizardDone: true, ...settings } };
}

// Each program gets fresh home folders and a storage root holding the given tracker.json.
const started = [];
async function startProgram(name, text) {
  const base = join(top, name);
  const root = join(base, "root");
  const env = { ...process.env };
  for (const [key, sub] of [["HOME", "home"], ["XDG_DATA_HOME", "data"], ["XDG_CONFIG_HOME", "config"], ["XDG_RUNTIME_DIR", "run"]]) {
    mkdirSync(join(base, sub), { recursive: true, mode: 0o700 });
    env[key] = join(base, sub);
  }
  for (const key of ["VORN_IPC_PORT", "VORN_BENCH", "VORN_WASM", "VORN_COEP"]) delete env[key];
  mkdirSync(root, { recursive: true });
  mkdirSync(join(base, "data", "com.mavrel.quorbapp"), { recursive: true });
  writeFileSync(join(base, "data", "com.mavrel.quorbapp", "config.json"), JSON.stringify({ storage_root: root }));
  writeFileSync(join(root, "tracker.json"), text);
  const proc = spawn(exe, ["--headless"], { env, stdio: ["ignore", "pipe", "ignore"] });
  started.push(proc);
  const [tag, origin, token] = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once("line", (l) => resolve(l.split(" ")));
    proc.once("exit", () => reject(new Error("the program ended before it printed its address")));
  });
  if (tag !== "vorn-ipc") throw new Error("no address line");
  return `${origin}/#vorn-ipc-token=${token}`;
}

const drawn = (page) => page.locator("[data-testid=view-today] .task-row").first().waitFor({ timeout: 60000 });
// The page notes the frame that first shows a row of «Сегодня»; work the page does after that
// frame delays only the check from outside, not the draw itself.
const noteFirstDraw = () => {
  const seen = () => document.querySelector("[data-testid=view-today] .task-row");
  new MutationObserver((_, watch) => {
    if (!seen()) return;
    watch.disconnect();
    requestAnimationFrame(() => { window.__firstDraw = performance.now(); });
  }).observe(document, { childList: true, subtree: true });
};
const utf8 = (s) => Buffer.byteLength(s, "utf8");

// What one split write sent: the parts the back end lacked, and the index.
function splitSent(request) {
  const body = JSON.parse(request.postData() ?? "{}");
  const parts = Object.values(body.parts ?? {});
  return { parts: parts.length, names: Object.keys(body.parts ?? {}), partBytes: parts.reduce((n, p) => n + utf8(p), 0), indexBytes: utf8(body.index ?? "") };
}

const text = JSON.stringify(document());
const splitText = JSON.stringify(document({ features: { gpuEngine: { enabled: true, split: true } } }));
let browser;
let code = 0;
try {
  const url = await startProgram("whole", text);
  browser = await chromium.launchPersistentContext(join(top, "chromium"), {
    executablePath: "/usr/bin/chromium", headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-sync"],
    viewport: { width: 1280, height: 800 }, locale: "ru-RU",
  });
  const page = browser.pages()[0] ?? await browser.newPage();
  await page.addInitScript(noteFirstDraw);
  // A first visit warms the browser's cache of the page files, as the web view has them embedded.
  await page.goto(url);
  await drawn(page);
  const runs = [];
  for (let i = 0; i < 3; i++) {
    await page.goto("about:blank");
    const t0 = Date.now();
    await page.goto(url);
    await drawn(page);
    const wall = Date.now() - t0;
    const draw = await page.waitForFunction(() => window.__firstDraw).then((h) => h.jsonValue()).then(Math.round);
    const rows = await page.locator(".task-row").count();
    runs.push({ wall, draw, rows });
  }
  if (process.env.VORN_BENCH_TRACE) {
    await page.goto("about:blank");
    const t0 = Date.now();
    const seen = [];
    page.on("request", (r) => { if (r.url().includes("/ipc/")) seen.push([new URL(r.url()).pathname, Date.now() - t0, r]); });
    await page.goto(url);
    await drawn(page);
    console.log("drawn at " + (Date.now() - t0) + " ms");
    for (const [name, at, r] of seen) { const res = await r.response().catch(() => null); console.log(`  ${at} ms ${name} ${res ? res.status() : "?"} ${r.timing().responseEnd.toFixed(0)}`); }
    page.removeAllListeners("request");
  }
  const best = Math.min(...runs.map((r) => r.draw));
  console.log(`tracker.json: ${(text.length / 1048576).toFixed(1)} MiB, ${count} tasks`);
  for (const r of runs) console.log(`load + first draw of «Сегодня»: ${r.draw} ms (seen from outside after ${r.wall} ms, ${r.rows} rows drawn)`);
  console.log(`best: ${best} ms (aim: under 1000 ms)`);

  // The split form: the first save after the load stores every part; one task edit after it
  // should send only the part holding the tasks and the index.
  const splitUrl = await startProgram("split", splitText);
  const writes = [];
  let snapshot = null;
  page.on("request", (r) => {
    if (r.url().includes("/ipc/split_write")) writes.push(r);
    if (r.url().includes("/ipc/write_daily_snapshot")) snapshot = r;
  });
  const written = async (n) => {
    const deadline = Date.now() + 30000;
    while (writes.length < n || !(await writes[n - 1].response())) {
      if (Date.now() > deadline) throw new Error(`split write ${n} did not come`);
      await page.waitForTimeout(50);
    }
    return splitSent(writes[n - 1]);
  };
  await page.goto(splitUrl);
  await drawn(page);
  const first = await written(1);
  // Saves that follow the load (its repairs, the maintenance counter) come first; then all is quiet.
  for (let n = writes.length, quiet = Date.now(); Date.now() - quiet < 2000; await page.waitForTimeout(100)) {
    if (writes.length !== n) { n = writes.length; await written(n); quiet = Date.now(); }
  }
  const before = writes.length;
  await page.locator("[data-testid=view-today] .task-row input[type=checkbox]").first().click();
  const edit = await written(before + 1);
  // The whole document as it is written whole: the daily snapshot sends exactly that text.
  if (!snapshot) throw new Error("no daily snapshot was written");
  const whole = utf8(JSON.parse(snapshot.postData()).json);
  const kib = (n) => (n / 1024).toFixed(1) + " KiB";
  console.log(`split form, first save: ${first.parts} parts, ${kib(first.partBytes + first.indexBytes)}`);
  console.log(`split form, one task edit: ${edit.parts} part(s) (${edit.names.join(", ")}) ${kib(edit.partBytes)} + index ${kib(edit.indexBytes)}` +
    ` = ${kib(edit.partBytes + edit.indexBytes)} written, whole document ${kib(whole)}` +
    ` (${(100 * (edit.partBytes + edit.indexBytes) / whole).toFixed(1)} %)`);
} catch (e) {
  console.log("bench failed: " + (e?.stack ?? e));
  code = 1;
} finally {
  await browser?.close().catch(() => {});
  for (const proc of started) proc.kill("SIGKILL");
  rmSync(top, { recursive: true, force: true });
}
process.exit(code);
