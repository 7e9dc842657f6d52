// Figure, not a test: load and first draw of «Сегодня» with 20,000 tasks in tracker.json.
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
const base = mkdtempSync(join(tmpdir(), "vorn-manage-bench-"));
const root = join(base, "root");

const pad = (n) => String(n).padStart(2, "0");
const day = (offset) => { const d = new Date(); d.setDate(d.getDate() + offset); return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`; };

function document() {
  const projects = Array.from({ length: 40 }, (_, i) => ({ id: "p" + i, name: "Проект " + i, color: null, deadline: null, parentId: i >= 30 ? "p" + (i - 30) : null, archived: false }));
  const tasks = Array.from({ length: count }, (_, i) => ({
    id: "t" + i, title: "Задача номер " + i, projectId: i % 7 ? "p" + (i % 40) : null,
    date: i % 10 === 9 ? null : day((i % 121) - 60), endDate: null,
    startMin: i % 3 ? 540 + (i % 40) * 15 : null, endMin: null, estimate: 1 + (i % 4),
    deadline: null, important: i % 11 === 0, urgent: i % 13 === 0, status: i % 5 === 0 ? "doing" : null,
    done: i % 4 === 0, doneAt: i % 4 === 0 ? Date.now() : null,
    tabs: [{ id: "tab1", name: "Заметки", type: "text", content: "" }],
  }));
  return { schemaVersion: 19, projects, tasks, settings: { wizardDone: true } };
}

const env = { ...process.env };
for (const [name, sub] of [["HOME", "home"], ["XDG_DATA_HOME", "data"], ["XDG_CONFIG_HOME", "config"], ["XDG_RUNTIME_DIR", "run"]]) {
  mkdirSync(join(base, sub), { recursive: true, mode: 0o700 });
  env[name] = join(base, sub);
}
for (const name of ["VORN_IPC_PORT", "VORN_BENCH", "VORN_WASM", "VORN_COEP"]) delete env[name];
mkdirSync(root, { recursive: true });
mkdirSync(join(base, "data", "com.mavrel.quorbapp"), { recursive: true });
writeFileSync(join(base, "data", "com.mavrel.quorbapp", "config.json"), JSON.stringify({ storage_root: root }));
const text = JSON.stringify(document());
writeFileSync(join(root, "tracker.json"), text);

const proc = spawn(exe, ["--headless"], { env, stdio: ["ignore", "pipe", "ignore"] });
let browser;
let code = 0;
try {
  const [tag, origin, token] = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once("line", (l) => resolve(l.split(" ")));
    proc.once("exit", () => reject(new Error("the program ended before it printed its address")));
  });
  if (tag !== "vorn-ipc") throw new Error("no address line");
  browser = await chromium.launchPersistentContext(join(base, "chromium"), {
    executablePath: "/usr/bin/chromium", headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-sync"],
    viewport: { width: 1280, height: 800 }, locale: "ru-RU",
  });
  const page = browser.pages()[0] ?? await browser.newPage();
  // A first visit warms the browser's cache of the page files, as the web view has them embedded.
  await page.goto(`${origin}/#vorn-ipc-token=${token}`);
  await page.locator("[data-testid=view-today] .task-row").first().waitFor({ timeout: 60000 });
  const runs = [];
  for (let i = 0; i < 3; i++) {
    await page.goto("about:blank");
    const t0 = Date.now();
    await page.goto(`${origin}/#vorn-ipc-token=${token}`);
    await page.locator("[data-testid=view-today] .task-row").first().waitFor({ timeout: 60000 });
    const wall = Date.now() - t0;
    const inPage = await page.evaluate(() => Math.round(performance.now()));
    const rows = await page.locator(".task-row").count();
    runs.push({ wall, inPage, rows });
  }
  if (process.env.VORN_BENCH_TRACE) {
    await page.goto("about:blank");
    const t0 = Date.now();
    const seen = [];
    page.on("request", (r) => { if (r.url().includes("/ipc/")) seen.push([new URL(r.url()).pathname, Date.now() - t0, r]); });
    await page.goto(`${origin}/#vorn-ipc-token=${token}`);
    await page.locator("[data-testid=view-today] .task-row").first().waitFor({ timeout: 60000 });
    console.log("drawn at " + (Date.now() - t0) + " ms");
    for (const [name, at, r] of seen) { const res = await r.response().catch(() => null); console.log(`  ${at} ms ${name} ${res ? res.status() : "?"} ${r.timing().responseEnd.toFixed(0)}`); }
  }
  const best = Math.min(...runs.map((r) => r.wall));
  console.log(`tracker.json: ${(text.length / 1048576).toFixed(1)} MiB, ${count} tasks`);
  for (const r of runs) console.log(`load + first draw of «Сегодня»: ${r.wall} ms (page clock ${r.inPage} ms, ${r.rows} rows drawn)`);
  console.log(`best: ${best} ms (aim: under 1000 ms)`);
} catch (e) {
  console.log("bench failed: " + (e?.stack ?? e));
  code = 1;
} finally {
  await browser?.close().catch(() => {});
  proc.kill("SIGKILL");
  rmSync(base, { recursive: true, force: true });
}
process.exit(code);
