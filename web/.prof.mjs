import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";
import { ACCEPTED_TERMS } from "./e2e/harness.mjs";
const exe = process.argv[2]; const count = Number(process.argv[3] || 5000);
const top = mkdtempSync(join(tmpdir(), "vorn-prof-"));
const pad = (n) => String(n).padStart(2, "0");
const day = (offset) => { const d = new Date(); d.setDate(d.getDate() + offset); return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`; };
const VIEWS = ["today", "week", "month", "timeline", "board", "table", "notes", "inbox"];
function document(count) {
  const projects = Array.from({ length: 50 }, (_, i) => ({ id: "p" + i, name: "Проект " + i, color: null, deadline: null, parentId: i >= 40 ? "p" + (i - 40) : null, archived: false }));
  const tasks = Array.from({ length: count }, (_, i) => ({ id: "t" + i, title: "Задача номер " + i, projectId: i % 7 ? "p" + (i % 50) : null, date: i % 10 === 9 ? null : day((i % 121) - 60), endDate: null, startMin: i % 3 ? 540 + (i % 40) * 15 : null, endMin: null, estimate: 1 + (i % 4), deadline: null, important: i % 11 === 0, urgent: i % 13 === 0, status: i % 5 === 0 ? "doing" : null, done: i % 4 === 0, doneAt: i % 4 === 0 ? Date.now() : null, tabs: [{ id: "tab1", name: "Заметки", type: "text", content: "" }] }));
  return { schemaVersion: 19, projects, tasks, settings: { wizardDone: true, views: VIEWS.map((id) => ({ id, visible: true })) } };
}
const base = join(top, "p"); const root = join(base, "root"); const env = { ...process.env };
for (const [key, sub] of [["HOME", "home"], ["XDG_DATA_HOME", "data"], ["XDG_CONFIG_HOME", "config"], ["XDG_RUNTIME_DIR", "run"]]) { mkdirSync(join(base, sub), { recursive: true, mode: 0o700 }); env[key] = join(base, sub); }
mkdirSync(root, { recursive: true }); mkdirSync(join(base, "data", "com.mavrel.quorbapp"), { recursive: true });
writeFileSync(join(base, "data", "com.mavrel.quorbapp", "config.json"), JSON.stringify({ storage_root: root }));
writeFileSync(join(base, "data", "com.mavrel.quorbapp", "legal.json"), JSON.stringify(ACCEPTED_TERMS));
writeFileSync(join(root, "tracker.json"), JSON.stringify(document(count)));
const proc = spawn(exe, ["--headless"], { env, stdio: ["ignore", "pipe", "ignore"] });
const [, origin, token] = await new Promise((res) => createInterface({ input: proc.stdout }).once("line", (l) => res(l.split(" "))));
const url = origin + "/#vorn-ipc-token=" + token;
const browser = await chromium.launchPersistentContext(join(top, "chromium"), { executablePath: "/usr/bin/chromium", headless: true, args: ["--headless", "--no-sandbox", "--disable-gpu"], viewport: { width: 1600, height: 800 }, locale: "ru-RU" });
const page = await browser.newPage();
await page.addInitScript(() => { new MutationObserver((_, w) => { if (!document.querySelector("[data-testid=view-today] .task-row")) return; w.disconnect(); requestAnimationFrame(() => { window.__firstDraw = performance.now(); }); }).observe(document, { childList: true, subtree: true }); });
for (let i = 0; i < 3; i++) { await page.goto("about:blank"); await page.goto(url); await page.waitForFunction(() => window.__firstDraw, null, { timeout: 60000 }); await page.waitForTimeout(3000); }
const cdp = await page.context().newCDPSession(page);
await cdp.send("Profiler.enable"); await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
await page.goto("about:blank");
const events=[]; cdp.on("Tracing.dataCollected",(d)=>events.push(...d.value));
await cdp.send("Tracing.start",{categories:"devtools.timeline,v8,blink,loading,disabled-by-default-devtools.timeline",transferMode:"ReportEvents"});

await page.goto(url);
const fd = await (await page.waitForFunction(() => window.__firstDraw, null, { timeout: 60000 })).jsonValue();
const profile={nodes:[],samples:[],timeDeltas:[]};
const ended=new Promise((r)=>cdp.once("Tracing.tracingComplete",r)); await cdp.send("Tracing.end"); await ended;
writeFileSync("/work/tmp/trace.json", JSON.stringify(events));
console.log("dom", await page.evaluate(() => [document.querySelectorAll("*").length, document.querySelectorAll(".task-row").length, document.querySelectorAll("[data-testid=view-today] .task-row").length, [...document.querySelectorAll("[data-testid]")].map(e=>e.dataset.testid).slice(0,60).join(" ")]));
const res = await page.evaluate(() => performance.getEntriesByType("resource").map((e) => [e.name.replace(/^.*\//, "").slice(0, 40), Math.round(e.startTime), Math.round(e.responseEnd)]).concat(performance.getEntriesByType("navigation").map((e) => ["nav", Math.round(e.startTime), Math.round(e.domContentLoadedEventEnd)])));
console.log("firstDraw", Math.round(fd)); for (const r of res) if (r[1] < fd + 50) console.log(r.join("\t"));
const self = new Map(); const byId = new Map(profile.nodes.map((n) => [n.id, n]));
const dt = profile.timeDeltas; let t = 0;
const startT = profile.startTime;
for (let i = 0; i < profile.samples.length; i++) { t += dt[i]; const n = byId.get(profile.samples[i]); const k = `${n.callFrame.functionName || "(anon)"} ${n.callFrame.url.replace(/^.*\//, "")}:${n.callFrame.lineNumber}`; self.set(k, (self.get(k) || 0) + dt[i] / 1000); }
console.log([...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 35).map(([k, v]) => v.toFixed(1) + "\t" + k).join("\n"));
writeFileSync("/work/tmp/prof.cpuprofile", JSON.stringify(profile));
await browser.close(); proc.kill();
