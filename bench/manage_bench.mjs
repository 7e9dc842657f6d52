// Figures, not a test: the Manage area with a large tracker against a bare page in the same run.
//  - load to the first drawn row of «Сегодня» (the end of the frame that draws it; when that frame
//    began is shown too), the page against a bare page that reads the same
//    tracker.json over the same bridge as the page does (its text, parsed once) and draws today's
//    tasks as a plain list
//    (runs alternate, medians and spread), as a ratio and as a difference: a small tracker (100
//    tasks) shows the part of the difference that does not depend on the tracker;
//  - the longest main-thread task after one edit (a task ticked done) until its save has landed;
//  - every view switch, click to the frame that shows the view; the switch to the week also against
//    the bare page drawing the same week (seven days, at most 40 rows each) as plain rows;
//  - the bytes one task edit writes in the split form, against the whole document's size.
// Usage: node bench/manage_bench.mjs /path/to/vorn-rozirari [tasks,tasks…] [runs]
//   (default 5000,20000 tasks in 50 projects, 7 runs; prints milliseconds)
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";
import { fromWeb, web } from "./webdeps.mjs";

const { chromium } = (await fromWeb("playwright-core")).default;  // a CommonJS package
const { ACCEPTED_TERMS, largeTracker } = await import(pathToFileURL(join(web, "e2e/harness.mjs")).href);

const exe = process.argv[2];
const counts = String(process.argv[3] ?? "5000,20000").split(",").map(Number).filter((n) => n > 0);
const runs = Math.max(3, Number(process.argv[4]) || 7);
if (!exe) { console.error("usage: manage_bench.mjs EXECUTABLE [TASKS,…] [RUNS]"); process.exit(2); }
const top = mkdtempSync(join(tmpdir(), "vorn-manage-bench-"));
const VIEWS = ["today", "week", "month", "timeline", "board", "table", "notes", "inbox"];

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
  writeFileSync(join(base, "data", "com.mavrel.quorbapp", "legal.json"), JSON.stringify(ACCEPTED_TERMS));
  writeFileSync(join(root, "tracker.json"), text);
  const proc = spawn(exe, ["--headless"], { env, stdio: ["ignore", "pipe", "ignore"] });
  started.push(proc);
  const [tag, origin, token] = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once("line", (l) => resolve(l.split(" ")));
    proc.once("exit", () => reject(new Error("the program ended before it printed its address")));
  });
  if (tag !== "vorn-ipc") throw new Error("no address line");
  return { origin, hash: `#vorn-ipc-token=${token}` };
}

// Both pages note the frame that first shows a row and every long main-thread task.
const probe = () => {
  window.__long = [];
  new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__long.push([e.startTime, e.duration]); })
    .observe({ type: "longtask", buffered: true });
  const seen = () => document.querySelector("[data-testid=view-today] .task-row, #bare .row");
  new MutationObserver((_, watch) => {
    if (!seen()) return;
    watch.disconnect();
    // A frame's callbacks run before its style, layout and paint: the message posted from one is
    // taken once that frame has been drawn.
    requestAnimationFrame(() => {
      window.__frameStart = performance.now();
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        window.__firstDraw = performance.now();
        console.debug("vorn-bench-first-draw", window.__frameStart, window.__firstDraw, window.__bareRead ?? -1, window.__bareParsed ?? -1,
          document.documentElement.dataset.firstScreen === "kept" ? 1 : 0);
      };
      channel.port2.postMessage(0);
    });
  }).observe(document, { childList: true, subtree: true });
};

// The bare page: the same call over the same bridge, read as the page reads it (the document's
// own text, one parse), a plain list; its button draws the current week as plain rows in place of
// the list.
const BARE = `<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>bare</title></head>
<body><button id="bare-week">week</button><div id="bare"></div><script type="module">
const token = decodeURIComponent(/vorn-ipc-token=([^&]+)/.exec(location.hash)[1]);
const res = await fetch("/ipc/read_tracker_json", { method: "POST", headers: { "content-type": "application/json", "accept": "text/plain", "x-vorn-ipc-token": token }, body: "{}" });
const body = await res.text();
window.__bareRead = performance.now();
const doc = JSON.parse(body);
window.__bareParsed = performance.now();
const d = new Date(), pad = (n) => String(n).padStart(2, "0");
const today = d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate());
const list = document.getElementById("bare");
for (const t of doc.tasks) if (t.date === today) {
  const row = document.createElement("div");
  row.className = "row";
  row.textContent = t.title;
  list.append(row);
}
document.getElementById("bare-week").onclick = () => {
  const monday = new Date(d.getFullYear(), d.getMonth(), d.getDate() - ((d.getDay() + 6) % 7));
  const grid = document.createElement("div");
  grid.dataset.testid = "view-week";
  grid.style.cssText = "display:grid;grid-template-columns:repeat(7,1fr);gap:6px";
  for (let i = 0; i < 7; i++) {
    const at = new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + i);
    const key = at.getFullYear() + "-" + pad(at.getMonth() + 1) + "-" + pad(at.getDate());
    const col = document.createElement("div");
    for (const t of doc.tasks.filter((t) => t.date === key).slice(0, 40)) {
      const row = document.createElement("div");
      const box = document.createElement("input");
      box.type = "checkbox";
      box.checked = !!t.done;
      const title = document.createElement("span");
      title.textContent = t.title;
      row.append(box, title);
      col.append(row);
    }
    grid.append(col);
  }
  list.replaceChildren(grid);
};
</script></body></html>`;

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const spread = (xs) => `${Math.round(Math.min(...xs))}–${Math.round(Math.max(...xs))}`;
const fig = (xs) => `median ${Math.round(median(xs))} ms (spread ${spread(xs)}, n=${xs.length})`;
const utf8 = (s) => Buffer.byteLength(s, "utf8");
const drawnRow = (page) => page.locator("[data-testid=view-today] .task-row").first().waitFor({ timeout: 60000 });

// While a route is in place the driver holds and answers every request of the tab, which slows a
// page of many files far more than the bare page of two: the bare page's route is there only for
// the bare page's own load, and it answers the document only, so the bare page's bridge call is
// not held either.
// The figures come back as a console message: the driver's own script, which a wait for a
// condition runs in the page, would take the main thread while the page loads.
async function firstDraw(page, url, bare = null) {
  await page.goto("about:blank");
  if (bare) await page.route(bare, (r) => r.fulfill({ status: 200, contentType: "text/html", body: BARE }), { times: 1 });
  try {
    const told = page.waitForEvent("console", { predicate: (m) => m.text().startsWith("vorn-bench-first-draw"), timeout: 60000 });
    await page.goto(url);
    return (await told).text().split(" ").slice(1).map(Number);
  } finally {
    if (bare) await page.unroute(bare);
  }
}

// Waits for the load's last upkeep call, then until no bridge call is under way for `quietMs`
// (longer than the save debounce, so a save the load asked for has been sent and answered).
async function afterUpkeep(page, calls, since, quietMs = 3000) {
  const deadline = Date.now() + 60000;
  while (!calls.done.slice(since).some((r) => r.url().endsWith("/ipc/llama_set_path"))) {
    if (Date.now() > deadline) throw new Error("the load's upkeep did not end");
    await page.waitForTimeout(50);
  }
  await settle(page, calls.pending, quietMs);
}

async function settle(page, pending, quietMs = 1500) {
  for (let quiet = Date.now(); Date.now() - quiet < quietMs; await page.waitForTimeout(100)) {
    if (pending.size) quiet = Date.now();
  }
}

// The longest main-thread task noted since `from` (the page's clock).
const longestSince = (page, from) => page.evaluate((f) => Math.max(0, ...window.__long.filter(([at]) => at >= f).map(([, ms]) => ms)), from);

// Ticks a task done with `box`, then waits until its save (the command named) has landed and all
// is quiet: the longest main-thread task meanwhile, and the save's request.
async function tickAndSave(page, calls, box, command) {
  const t0 = await page.evaluate(() => performance.now());
  const before = calls.done.length;
  await box.click();
  const saved = () => calls.done.slice(before).find((r) => r.url().endsWith("/ipc/" + command));
  for (const deadline = Date.now() + 30000; !saved(); await page.waitForTimeout(50)) {
    if (Date.now() > deadline) throw new Error(`the edit was not saved (${command})`);
  }
  await settle(page, calls.pending, 1000);
  return { longest: await longestSince(page, t0), save: saved() };
}

function trackCalls(page) {
  const pending = new Set();
  const done = [];
  page.on("request", (r) => { if (r.url().includes("/ipc/") && !r.url().includes("/ipc/events")) pending.add(r); });
  const end = (r) => { if (pending.delete(r)) done.push(r); };
  page.on("requestfinished", end);
  page.on("requestfailed", end);
  return { pending, done };
}

async function measure(browser, count) {
  const text = JSON.stringify(largeTracker(count));
  const { origin, hash } = await startProgram("whole-" + count, text);
  const page = await browser.newPage();
  await page.addInitScript(probe);
  const bareFile = origin + "/bare.html";
  const pageUrl = origin + "/" + hash, bareUrl = origin + "/bare.html" + hash;
  const calls = trackCalls(page);
  // First visits warm the browser's cache of the page files (the web view has them embedded)
  // and let the page store its own form of the generated file once.
  await firstDraw(page, bareUrl, bareFile);
  let since = calls.done.length;
  await firstDraw(page, pageUrl);
  await afterUpkeep(page, calls, since);
  const warmed = calls.done.length;
  const got = { page: [], bare: [] }, starts = { page: [], bare: [] }, bareRead = [], bareParsed = [], upkeep = [];
  let fromKept = 0;
  for (let i = 0; i < runs; i++) {
    for (const site of i % 2 ? ["page", "bare"] : ["bare", "page"]) {
      since = calls.done.length;
      const [start, drawn, read, parsed, kept] = await (site === "page" ? firstDraw(page, pageUrl) : firstDraw(page, bareUrl, bareFile));
      if (site === "page") fromKept += kept;
      got[site].push(drawn);
      starts[site].push(start);
      if (site === "bare") { bareRead.push(read); bareParsed.push(parsed); }
      if (site === "page") {
        await afterUpkeep(page, calls, since);
        upkeep.push(await longestSince(page, await page.evaluate(() => window.__firstDraw)));
      } else {
        // The driver's route turns the browser's cache off while it is in place, and a page load
        // right after the bare page's ran slower than one after a page load: a load not counted
        // comes between, as in the first visits.
        since = calls.done.length;
        await firstDraw(page, pageUrl);
        await afterUpkeep(page, calls, since);
      }
    }
  }
  const loadWrites = calls.done.slice(warmed).filter((r) => /\/ipc\/(write_tracker_json|split_write)$/.test(new URL(r.url()).pathname)).length;

  // Edits: tick one task done, then wait until its save has landed and all is quiet.
  await drawnRow(page);
  await settle(page, calls.pending);
  const edits = [], saveMs = [];
  for (let i = 0; i < runs; i++) {
    const { longest, save } = await tickAndSave(page, calls, page.locator("[data-testid=view-today] .task-row input[type=checkbox]").nth(i), "write_tracker_json");
    edits.push(longest);
    saveMs.push(save.timing().responseEnd);
  }

  // View switches: click to the frame that shows the view.
  const switches = Object.fromEntries(VIEWS.map((v) => [v, []]));
  for (let i = 0; i < runs; i++) {
    for (const v of [...VIEWS.slice(1), "today"]) {
      const ms = await page.evaluate((id) => new Promise((resolve) => {
        const t0 = performance.now();
        document.querySelector(`.view-tab[data-view=${id}]`).click();
        const look = () => document.querySelector(`[data-testid=view-${id}]`)
          ? requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0)) : requestAnimationFrame(look);
        look();
      }), v);
      switches[v].push(ms);
    }
  }
  await firstDraw(page, bareUrl, bareFile);
  const bareWeek = [];
  for (let i = 0; i < runs; i++) {
    bareWeek.push(await page.evaluate(() => new Promise((resolve) => {
      const t0 = performance.now();
      document.getElementById("bare-week").click();
      const look = () => document.querySelector("[data-testid=view-week]")
        ? requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0)) : requestAnimationFrame(look);
      look();
    })));
    await page.evaluate(() => document.querySelector("[data-testid=view-week]")?.remove());
  }
  await page.close();
  return { count, mib: utf8(text) / 1048576, got, fromKept, starts, bareRead, bareParsed, upkeep, loadWrites, edits, saveMs, switches, bareWeek };
}

// The split form: one task edit after the load should send only the part holding the tasks and the index.
async function splitEdit(browser, count) {
  const text = JSON.stringify(largeTracker(count, { features: { gpuEngine: { enabled: true, split: true } } }));
  const { origin, hash } = await startProgram("split-" + count, text);
  const page = await browser.newPage();
  await page.addInitScript(probe);
  const calls = trackCalls(page);
  await page.goto(origin + "/" + hash);
  await drawnRow(page);
  await afterUpkeep(page, calls, 0);
  const upkeep = await longestSince(page, await page.evaluate(() => window.__firstDraw));
  const { longest, save } = await tickAndSave(page, calls, page.locator("[data-testid=view-today] .task-row input[type=checkbox]").first(), "split_write");
  const body = JSON.parse(save.postData());
  const parts = Object.values(body.parts ?? {});
  await page.close();
  return { names: Object.keys(body.parts ?? {}), partBytes: parts.reduce((n, p) => n + utf8(p), 0), indexBytes: utf8(body.index), whole: utf8(text), upkeep, longest };
}

let browser;
let code = 0;
try {
  browser = await chromium.launchPersistentContext(join(top, "chromium"), {
    executablePath: "/usr/bin/chromium", headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-sync"],
    viewport: { width: 1600, height: 800 }, locale: "ru-RU",
  });
  for (const count of counts) {
    const r = await measure(browser, count);
    const ratio = median(r.got.page) / median(r.got.bare);
    const ratios = r.got.page.map((p, i) => p / r.got.bare[i]);
    console.log(`\n${count} tasks in 50 projects, tracker.json ${r.mib.toFixed(1)} MiB, ${runs} runs each`);
    console.log(`  first row drawn, page: ${fig(r.got.page)}; from the kept first screen in ${r.fromKept} of ${r.got.page.length} loads`);
    console.log(`  first row drawn, bare: ${fig(r.got.bare)}`);
    console.log(`  (the frame that draws it begun, page: ${fig(r.starts.page)}; bare: ${fig(r.starts.bare)}; ${(median(r.starts.page) / median(r.starts.bare)).toFixed(2)})`);
    // How much of the bare page's time is the read itself: the browser's delivery of the answer.
    console.log(`  bare page, its answer read: ${fig(r.bareRead)}; its document parsed: ${fig(r.bareParsed)}`);
    console.log(`  page / bare: ${ratio.toFixed(2)} (per pair ${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}; aim ≤ 1.3, and ≤ 1000 ms)`);
    // What the page adds whatever the tracker's size: compare it across sizes to see what grows.
    const gaps = r.got.page.map((p, i) => p - r.got.bare[i]);
    console.log(`  page − bare: ${Math.round(median(r.got.page) - median(r.got.bare))} ms of the medians (per pair ${spread(gaps)} ms)`);
    console.log(`  writes during ${runs} loads of an unchanged tracker: ${r.loadWrites}`);
    console.log(`  longest main-thread task of a load's upkeep, after the first draw: ${fig(r.upkeep)} (aim ≤ 50 ms)`);
    console.log(`  longest main-thread task after an edit: ${fig(r.edits)} (aim ≤ 50 ms)`);
    console.log(`  save call after an edit, request to answer: ${fig(r.saveMs)}`);
    for (const v of VIEWS) console.log(`  switch to ${v.padEnd(8)}: ${fig(r.switches[v])} (aim ≤ 150 ms)`);
    console.log(`  the same week drawn by the bare page: ${fig(r.bareWeek)}; page / bare ${(median(r.switches.week) / median(r.bareWeek)).toFixed(2)}`);
    const s = await splitEdit(browser, count);
    const kib = (n) => (n / 1024).toFixed(1) + " KiB";
    console.log(`  split form, one task edit: ${s.names.length} part(s) ${kib(s.partBytes)} + index ${kib(s.indexBytes)}` +
      ` of ${kib(s.whole)} whole; longest main-thread task ${Math.round(s.longest)} ms`);
    console.log(`  split form, longest main-thread task of the load's upkeep, after the first draw: ${Math.round(s.upkeep)} ms (aim ≤ 50 ms)`);
  }
} catch (e) {
  console.log("bench failed: " + (e?.stack ?? e));
  code = 1;
} finally {
  await browser?.close().catch(() => {});
  for (const proc of started) proc.kill("SIGKILL");
  rmSync(top, { recursive: true, force: true });
}
process.exit(code);
