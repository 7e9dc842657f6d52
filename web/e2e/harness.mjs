// What the page's end-to-end scripts share: fresh per-user folders, the real program with its
// loopback bridge, and the "ok"/"FAIL" lines with the closing summary.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { request } from "node:http";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

/** legal.json with the terms accepted, so the page opens straight on its screens. */
export const ACCEPTED_TERMS = { accepted: { license: { version: "1.1", ui_text_sha256: "0".repeat(64), lang: "ru", at: "2026-01-01T00:00:00+00:00" } } };

/** The benches' large tracker: `count` tasks in 50 projects (ten of them subprojects), dated over the
 *  60 days either side of today (every tenth undated), every view shown; `settings` join the settings. */
export function largeTracker(count, settings = {}) {
  const pad = (n) => String(n).padStart(2, "0");
  const day = (offset) => { const d = new Date(); d.setDate(d.getDate() + offset); return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`; };
  const projects = Array.from({ length: 50 }, (_, i) => ({ id: "p" + i, name: "Проект " + i, color: null, deadline: null, parentId: i >= 40 ? "p" + (i - 40) : null, archived: false }));
  const tasks = Array.from({ length: count }, (_, i) => ({
    id: "t" + i, title: "Задача номер " + i, projectId: i % 7 ? "p" + (i % 50) : null,
    date: i % 10 === 9 ? null : day((i % 121) - 60), endDate: null,
    startMin: i % 3 ? 540 + (i % 40) * 15 : null, endMin: null, estimate: 1 + (i % 4),
    deadline: null, important: i % 11 === 0, urgent: i % 13 === 0, status: i % 5 === 0 ? "doing" : null,
    done: i % 4 === 0, doneAt: i % 4 === 0 ? Date.now() : null,
    tabs: [{ id: "tab1", name: "Заметки", type: "text", content: "" }],
  }));
  const views = ["today", "week", "month", "timeline", "board", "table", "notes", "inbox"].map((id) => ({ id, visible: true }));
  return { schemaVersion: 19, projects, tasks, settings: { wizardDone: true, views, ...settings } };
}

/** An environment whose per-user folders lie under dir; the file dialogs answer `dialogs` in turn.
 *  The terms count as accepted unless `terms` is false. */
export function homeEnv(dir, dialogs = [], { terms = true } = {}) {
  const env = { ...process.env };
  for (const [name, sub] of [["HOME", "home"], ["XDG_DATA_HOME", "data"], ["XDG_CONFIG_HOME", "config"], ["XDG_RUNTIME_DIR", "run"]]) {
    mkdirSync(join(dir, sub), { recursive: true, mode: 0o700 });
    env[name] = join(dir, sub);
  }
  for (const name of ["VORN_IPC_PORT", "VORN_BENCH", "VORN_WASM", "VORN_COEP"]) delete env[name];
  const file = join(dir, "dialogs.json");
  writeFileSync(file, JSON.stringify(dialogs));
  env.VORN_HEADLESS_DIALOGS = file;
  if (terms) {
    const data = join(dir, "data", "com.mavrel.quorbapp");
    mkdirSync(data, { recursive: true });
    writeFileSync(join(data, "legal.json"), JSON.stringify(ACCEPTED_TERMS));
  }
  return env;
}

/** A home file's entries, read the way the back end writes them: a zip archive or one JSON object. */
export function homeEntries(file) {
  const bytes = readFileSync(file);
  if (bytes[0] === 0x50 && bytes[1] === 0x4b) {
    const names = execFileSync("unzip", ["-Z1", file], { encoding: "utf8" }).split("\n").filter(Boolean);
    return Object.fromEntries(names.map((n) => [n, execFileSync("unzip", ["-p", file, n], { encoding: "utf8" })]));
  }
  return JSON.parse(bytes.toString("utf8"));
}

/** The page's script errors and console errors (failed resource loads aside), gathered as they come. */
export function watchProblems(page) {
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  return problems;
}

/** The program with --headless (and args after it); `line` resolves to its address line split at
 *  spaces. With `keepStderr`, what it writes there is kept in `stderr()` (and still shown). */
export function startApp(exe, env, args = [], { keepStderr = false } = {}) {
  const proc = spawn(exe, ["--headless", ...args], { env, stdio: ["ignore", "pipe", keepStderr ? "pipe" : "inherit"] });
  let errText = "";
  if (keepStderr) proc.stderr.on("data", (c) => { errText += c; process.stderr.write(c); });
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  const line = new Promise((resolve, reject) => {
    const rl = createInterface({ input: proc.stdout });
    rl.once("line", (l) => resolve(l.split(" ")));
    proc.once("exit", () => reject(new Error("the program ended before it printed its address")));
  });
  return { proc, exited, line, stderr: () => errText };
}

/** One call over the bridge, on a connection of its own (a kept-alive one would hold the bridge open at exit). */
export function bridgeCall(origin, token, name, args = {}) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify(args);
    const req = request(`${origin}/ipc/${encodeURIComponent(name)}`, {
      method: "POST", agent: false,
      headers: { "content-type": "application/json", "x-vorn-ipc-token": token, connection: "close", "content-length": Buffer.byteLength(body) },
    }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (c) => { text += c; });
      res.on("end", () => { let value = null; try { value = JSON.parse(text); } catch { /* not JSON */ } resolve({ status: res.statusCode, value }); });
    });
    req.on("error", reject);
    req.end(body);
  });
}

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");

/** The local peer playing the maker's server (tests/peers/maker.py); `info` resolves to its info line. */
export function startPeer(dir) {
  const proc = spawn("python3", [join(REPO, "tests", "peers", "maker.py"), "--dir", dir], { stdio: ["pipe", "pipe", "inherit"] });
  const info = new Promise((res, rej) => {
    createInterface({ input: proc.stdout }).once("line", (l) => res(JSON.parse(l)));
    proc.once("exit", () => rej(new Error("the peer ended before it printed its ports")));
  });
  return { proc, info, stop() { proc.stdin.end(); proc.kill(); } };
}

/** One control request to the peer (GET without a body, POST with one). */
export async function peerCtl(info, path, body) {
  const r = await fetch(`http://127.0.0.1:${info.ports.plain}/_ctl${path}`, { method: body ? "POST" : "GET", headers: { "content-type": "application/json" }, body: body ? JSON.stringify(body) : undefined });
  return r.json();
}

/** The requests the peer logged for a path, oldest first. */
export async function peerRequests(info, path) {
  const log = await peerCtl(info, "/log?path=" + encodeURIComponent(path));
  return (Array.isArray(log) ? log : log.entries ?? []).filter((e) => (e.kind ?? "request") === "request" && e.path === path);
}

/** env reaching the peer through the test network settings, with no proxy in the way. */
export function peerEnv(env, info, extra = {}) {
  const out = { ...env };
  for (const n of ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"]) delete out[n];
  out.VORN_TEST_NET = JSON.stringify({
    server_host: "maker.test", server_port: info.ports.tls, fixed_ip: "127.0.0.1",
    resolve: info.hosts.flatMap((h) => [`${h}:${info.ports.tls}:127.0.0.1`, `${h}:${info.ports.plain}:127.0.0.1`]),
    ca_file: info.ca_file, google_base: `https://google.test:${info.ports.tls}`, ...extra,
  });
  return out;
}

/** Debian's Chromium, headless, with a fresh profile folder (playwright passes it as --user-data-dir). */
export function launchBrowser(profileDir) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1280, height: 800 },
    locale: "ru-RU",
  });
}

// ---- Pages of the program in one shared headless browser ----------------------------------

/** Debian's Chromium, headless, for pages opened with withAppPage. */
export function launchHeadless() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

/** A fresh home under dir (homeEnv) with its storage root recorded before the page starts: { env, root }. */
export function homeWithRoot(exe, dir) {
  const env = homeEnv(dir);
  const root = join(dir, "root");
  const out = execFileSync(exe, ["--invoke", "init_storage_root", JSON.stringify({ path: root })], { env, encoding: "utf-8" });
  assert(out.includes('"ok"'), "init_storage_root: " + out);
  return { env, root };
}

/** Runs fn(page) on the page of a program started for it (args after --headless); fails on any
 *  page error; the page is closed and the program killed afterwards. */
export async function withAppPage(browser, exe, env, fn, args = []) {
  const app = startApp(exe, env, args);
  const page = await browser.newPage({ locale: "ru-RU", viewport: { width: 1280, height: 800 } });
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  try {
    const [tag, origin, token] = await app.line;
    assert(tag === "vorn-ipc", "no address line");
    await page.goto(`${origin}/#vorn-ipc-token=${token}`);
    await fn(page);
    assert(problems.length === 0, "page errors: " + problems.join(" | "));
  } finally {
    await page.close().catch(() => {});
    if (app.proc.exitCode === null && app.proc.signalCode === null) app.proc.kill("SIGKILL");
    await app.exited;
  }
}

export const results = [];

export async function check(name, fn) {
  try { await fn(); results.push([name, null]); console.log("ok    " + name); }
  catch (e) {
    results.push([name, e]);
    // The head says what failed; a call log's tail says why it kept waiting.
    const lines = String(e?.stack ?? e).split("\n");
    const log = lines.findIndex((l) => l.includes("Call log:"));
    let end = lines.findIndex((l, i) => i > log && /^\s+at /.test(l));
    if (end < 0) end = lines.length;
    const tail = Math.max(log + 3, end - 5);
    const shown = log < 0 ? lines.slice(0, 4)
      : [...lines.slice(0, log + 3), ...(tail > log + 3 ? ["  …"] : []), ...lines.slice(tail, end), ...lines.slice(end, end + 1)];
    console.log("FAIL  " + name + "\n      " + shown.join("\n      "));
  }
}

export function assert(cond, what) { if (!cond) throw new Error(what); }

/** Polls fn (a throw counts as "not yet") until it gives a truthy value; the limit only keeps a
 *  broken run from hanging. */
export async function until(what, fn, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    try { const v = await fn(); if (v) return v; } catch { /* not yet */ }
    if (Date.now() > end) throw new Error("timed out: " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** A failure before or between the checks counts as one failed check. */
// Opens the Manage area's views menu, clicking again until its items show: under full load a
// click once left the menu closed for good.
export async function openViewsMenu(page) {
  const item = page.locator("[data-view-toggle]").first();
  for (let attempt = 0; attempt < 5; attempt++) {
    if (await item.isVisible()) return;
    await page.getByTestId("views-menu").click();
    try {
      await item.waitFor({ timeout: 10000 });
      return;
    } catch { /* not opened: try again */ }
  }
  throw new Error("the views menu did not open");
}

export function setupFailed(e) {
  results.push(["setup", e]);
  console.log("FAIL  setup: " + (e?.stack ?? e));
}

/** Closes the browser, kills a program still running and removes the scratch folder. */
export async function tearDown(browser, app, base) {
  await browser?.close().catch(() => {});
  if (app && app.proc.exitCode === null && app.proc.signalCode === null) app.proc.kill("SIGKILL");
  rmSync(base, { recursive: true, force: true });
}

/** Prints the summary line and ends the script with its status. */
export function finish() {
  const failed = results.filter(([, e]) => e).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

/** The program on a fresh storage root and its page open in Chromium, the first-run wizard
 *  skipped. `hold` gets `app` and `browser` as they start, so a failure on the way still has them
 *  for tearDown. */
export async function openOnStore(exe, env, base, store, hold) {
  hold.app = startApp(exe, env);
  const [tag, origin, token] = await hold.app.line;
  assert(tag === "vorn-ipc", "no address line");
  assert((await bridgeCall(origin, token, "init_storage_root", { path: store })).status === 200, "no storage root");
  hold.browser = await launchBrowser(join(base, "chromium"));
  const page = await hold.browser.newPage();
  const problems = watchProblems(page);
  await page.goto(`${origin}/#vorn-ipc-token=${token}`);
  await page.getByTestId("wizard-skip").click({ timeout: 120000 });
  await page.getByTestId("manage").waitFor({ timeout: 60000 });
  return { page, problems };
}

/** The Edit area's scripts' scratch: a folder with the storage root's place, a parent folder for
 *  projects and one for media files, the last two made. */
export function editScratch(prefix) {
  const base = mkdtempSync(join(tmpdir(), prefix));
  const dirs = { base, store: join(base, "store"), parent: join(base, "Проекты"), media: join(base, "media") };
  mkdirSync(dirs.parent);
  mkdirSync(dirs.media);
  return dirs;
}

/** Picks an option of a select field by its shown label. */
export async function choose(page, testId, label) {
  await page.getByTestId(testId).click();
  await page.getByRole("option", { name: label, exact: true }).click();
}

/** A new project made from the page menu's projects screen, both closed again; its folder. */
export async function newProject(page, parent, name) {
  await page.getByTestId("app-menu").click();
  await page.getByTestId("menu-projects").click();
  await page.getByTestId("projects-new").click();
  await page.locator("input[name=project-name]").fill(name);
  await page.locator("input[name=project-parent]").fill(parent);
  await page.getByTestId("project-create-submit").click();
  const root = join(parent, name);
  await page.locator(`[data-testid=project-ws][data-root="${root}"]`).waitFor({ timeout: 60000 });
  // Esc goes back one level: to the list, then out of the screen.
  await page.keyboard.press("Escape");
  await page.getByTestId("project-row").waitFor();
  await page.keyboard.press("Escape");
  await page.getByTestId("projects-modal").waitFor({ state: "detached" });
  return root;
}
