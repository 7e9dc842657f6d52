// Profile of one page load to first row. Usage: node e2e/.prof.mjs EXE COUNT [bare]
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";
import { ACCEPTED_TERMS, largeTracker } from "./harness.mjs";
const [exe, countS, mode] = process.argv.slice(2);
const count = Number(countS || 5000);
const top = mkdtempSync(join(tmpdir(), "vorn-prof-"));
const base = join(top, "p"), root = join(base, "root");
const env = { ...process.env };
for (const [key, sub] of [["HOME", "home"], ["XDG_DATA_HOME", "data"], ["XDG_CONFIG_HOME", "config"], ["XDG_RUNTIME_DIR", "run"]]) { mkdirSync(join(base, sub), { recursive: true, mode: 0o700 }); env[key] = join(base, sub); }
for (const key of ["VORN_IPC_PORT", "VORN_BENCH", "VORN_WASM", "VORN_COEP"]) delete env[key];
mkdirSync(root, { recursive: true }); mkdirSync(join(base, "data", "com.mavrel.quorbapp"), { recursive: true });
writeFileSync(join(base, "data", "com.mavrel.quorbapp", "config.json"), JSON.stringify({ storage_root: root }));
writeFileSync(join(base, "data", "com.mavrel.quorbapp", "legal.json"), JSON.stringify(ACCEPTED_TERMS));
writeFileSync(join(root, "tracker.json"), JSON.stringify(largeTracker(count)));
const proc = spawn(exe, ["--headless"], { env, stdio: ["ignore", "pipe", "ignore"] });
const [, origin, token] = await new Promise((r) => createInterface({ input: proc.stdout }).once("line", (l) => r(l.split(" "))));
const url = origin + "/#vorn-ipc-token=" + token;
const browser = await chromium.launchPersistentContext(join(top, "chromium"), { executablePath: "/usr/bin/chromium", headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-sync"], viewport: { width: 1600, height: 800 }, locale: "ru-RU" });
const page = await browser.newPage();
await page.addInitScript(() => {
  const seen = () => document.querySelector("[data-testid=view-today] .task-row");
  new MutationObserver((_, w) => { if (!seen()) return; w.disconnect(); window.__rowAt = performance.now(); requestAnimationFrame(() => { window.__firstDraw = performance.now(); }); }).observe(document, { childList: true, subtree: true });
});
await page.addInitScript(() => {
  window.__m = {};
  const mark = (k) => { if (!(k in window.__m)) window.__m[k] = Math.round(performance.now()); };
  new MutationObserver(() => {
    if (document.querySelector("#root > *")) mark("shell");
    if (document.querySelector("[data-testid=view-today]")) mark("view");
    if (document.querySelector("[data-testid=view-today] .task-row")) mark("row");
  }).observe(document, { childList: true, subtree: true });
  const f = window.fetch; window.fetch = function (u, ...a) { const p = f.call(this, u, ...a); if (String(u).includes("read_tracker_json")) p.then((r) => { mark("readHead"); r.clone().text().then(() => mark("readBody")); }); return p; };
  addEventListener("DOMContentLoaded", () => mark("dcl"));
});
const load = async () => { await page.goto("about:blank"); await page.goto(url); return (await page.waitForFunction(() => window.__firstDraw, null, { timeout: 60000 })).jsonValue(); };
const rows = [];
for (let i = 0; i < 9; i++) {
  const r = await load();
  const m = await page.evaluate(() => ({ ...window.__m, fcp: Math.round(performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint")?.startTime ?? -1), draw: Math.round(window.__firstDraw), marks: performance.getEntriesByType("mark").map((e) => e.name + " " + Math.round(e.startTime)), res: performance.getEntriesByType("resource").filter((e) => e.startTime < window.__firstDraw).map((e) => `${e.name.split("/").pop().slice(0, 28)} ${Math.round(e.startTime)}-${Math.round(e.responseEnd)}`) }));
  if (i >= 7) { rows.push(m); console.log(JSON.stringify(m, null, 1)); }
  await page.waitForTimeout(3000);
}
await browser.close(); proc.kill("SIGKILL"); process.exit(0);
