// Figures, not a test: typing into a task's notes of 250,000 characters in the task editor, against
// a bare page's textarea holding the same text in the same browser. Each key's time runs from the
// key event's own time stamp (so a wait in the queue counts) to the end of the frame that shows
// it. Keys come in bursts with pauses between them, so the editor's write into the document (a
// quarter of a second after the last key) falls between bursts, and the first key after a pause
// is counted as well. Also: the longest main-thread task while typing.
// Usage: node bench/note_typing_bench.mjs /path/to/vorn-rozirari [chars] [tasks] [keys]
//   (default 250000 characters in a tracker of 2000 tasks, 120 keys; prints milliseconds)
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { fromWeb, web } from "./webdeps.mjs";

const { chromium } = (await fromWeb("playwright-core")).default;
const { homeWithRoot, largeTracker, startApp } = await import(pathToFileURL(join(web, "e2e/harness.mjs")).href);

const exe = process.argv[2];
const chars = Number(process.argv[3]) || 250_000;
const taskCount = Number(process.argv[4]) || 2000;
const keys = Math.max(20, Number(process.argv[5]) || 120);
if (!exe) { console.error("usage: note_typing_bench.mjs EXECUTABLE [CHARS] [TASKS] [KEYS]"); process.exit(2); }
const top = mkdtempSync(join(tmpdir(), "vorn-note-bench-"));

// Lines of a working note, Cyrillic like the user's, to the size asked.
function noteText(n) {
  const lines = [];
  let size = 0;
  for (let i = 0; size < n; i++) {
    const line = `${i + 1}. Съёмка сцены ${i % 40}: свет, звук, дубли ${i % 7}, замечания режиссёра по кадру.`;
    lines.push(line);
    size += line.length + 1;
  }
  return lines.join("\n").slice(0, n);
}

// The program on a fresh home whose storage root holds the tracker.
async function startProgram(text) {
  const { env, root } = homeWithRoot(exe, join(top, "app"));
  writeFileSync(join(root, "tracker.json"), text);
  const app = startApp(exe, env);
  const [tag, origin, token] = await app.line;
  if (tag !== "vorn-ipc") throw new Error("no address line");
  return { proc: app.proc, origin, hash: `#vorn-ipc-token=${token}` };
}

// Notes each key's time: from the event's time stamp to the frame after the text changed.
const probe = () => {
  window.__keys = [];
  window.__long = [];
  new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push(e.duration); }).observe({ type: "longtask", buffered: true });
  let stamp = 0;
  document.addEventListener("keydown", (e) => { stamp = e.timeStamp; }, true);
  document.addEventListener("input", () => {
    const from = stamp;
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => window.__keys.push(performance.now() - from);
      ch.port2.postMessage(0);
    });
  }, true);
};

// Bursts of 20 keys 40 ms apart, 800 ms between bursts.
async function typeInto(page, field) {
  await field.focus();
  await page.evaluate(() => { const el = document.activeElement; el.selectionStart = el.selectionEnd = el.value.length; window.__keys = []; window.__long = []; });
  for (let i = 0; i < keys; i++) {
    await page.keyboard.press(i % 10 === 9 ? "Space" : "KeyA");
    await page.waitForTimeout(i % 20 === 19 ? 800 : 40);
  }
  await page.waitForTimeout(1000);
  return page.evaluate(() => ({ keys: window.__keys, long: window.__long }));
}

const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const line = (name, r) => `${name}: per key median ${pct(r.keys, 0.5).toFixed(1)} ms, p95 ${pct(r.keys, 0.95).toFixed(1)} ms, ` +
  `max ${Math.max(...r.keys).toFixed(1)} ms over ${r.keys.length} keys; longest task ${Math.max(0, ...r.long).toFixed(0)} ms`;

const note = noteText(chars);
const doc = largeTracker(taskCount);
doc.tasks.unshift({ id: "long-note", title: "Задача с длинной заметкой", projectId: null, date: null, estimate: 1, done: false,
  tabs: [{ id: "tab1", name: "Заметки", type: "text", content: note }] });
let program;
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking"] });
try {
  program = await startProgram(JSON.stringify(doc));
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 }, locale: "ru-RU" });
  await page.addInitScript(probe);
  await page.goto(program.origin + "/" + program.hash);
  await page.locator(".view-tab[data-view=inbox]").click({ timeout: 60000 });
  const row = page.locator(".task-row", { hasText: "Задача с длинной заметкой" });
  await row.dblclick({ timeout: 60000 });
  const field = page.locator("textarea[name=task-notes]");
  await field.waitFor();
  // The bare page's textarea takes the editor's own font, size and width: the browser's cost of
  // laying out the text is then the same on both sides.
  const look = await field.evaluate((el) => { const s = getComputedStyle(el); return `font-family:${s.fontFamily};font-size:${s.fontSize};line-height:${s.lineHeight};width:${el.clientWidth}px;padding:${s.padding};box-sizing:border-box`; });
  const own = await typeInto(page, field);
  const typed = await field.inputValue();
  // The stylesheets that bring the page's fonts.
  const fontLinks = (await page.evaluate(() => [...document.querySelectorAll("link[rel=stylesheet]")].map((l) => l.href)))
    .map((h) => `<link rel="stylesheet" href="${h}">`).join("");
  if (!own.keys.length) throw new Error("no key reached the task editor's notes");

  // The bare page: the same text in a plain textarea, same browser, same viewport.
  const bare = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  // The page's fonts come from the same program, so the bare page is served from its origin.
  await bare.route(program.origin + "/bare.html", (r) => r.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><meta charset=utf-8>" }));
  await bare.goto(program.origin + "/bare.html");
  await bare.setContent(`<!doctype html><meta charset="utf-8">${fontLinks}<textarea rows="12" style="${look}">${
    note.replace(/&/g, "&amp;").replace(/</g, "&lt;")}</textarea>`);
  await bare.evaluate(() => document.fonts.ready);
  await bare.evaluate(probe);
  const peer = await typeInto(bare, bare.locator("textarea"));

  console.log(`note of ${chars} characters in a tracker of ${taskCount} tasks, ${keys} keys (bursts of 20, 40 ms apart, 800 ms pauses)`);
  console.log(line("task editor", own));
  console.log(line("bare textarea", peer));
  console.log(`ratio of medians ${(pct(own.keys, 0.5) / pct(peer.keys, 0.5)).toFixed(2)}, of p95 ${(pct(own.keys, 0.95) / pct(peer.keys, 0.95)).toFixed(2)}`);
  if (process.env.VORN_BENCH_DETAIL) for (const [n, r] of [["task editor", own], ["bare", peer]]) console.log(n + " keys:", r.keys.map((k) => k.toFixed(0)).join(" "), "long:", r.long.map((k) => k.toFixed(0)).join(" "));
  console.log(`text grew by ${typed.length - chars} characters (expected ${keys})`);
} finally {
  await browser.close();
  program?.proc.kill("SIGKILL");
  rmSync(top, { recursive: true, force: true });
}
