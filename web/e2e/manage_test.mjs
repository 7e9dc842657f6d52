// The Manage area in headless Chromium against the real executable: projects and tasks survive a
// restart of the program, and tracker.json holds them as the page showed them.
// Usage: node manage_test.mjs /path/to/vorn-rozirari   (VORN_PAGE_SHOTS=dir keeps screenshots)
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { assert, bridgeCall, launchBrowser, check, finish, homeEnv, openViewsMenu, setupFailed, startApp as startProgram, tearDown } from "./harness.mjs";

const exe = process.argv[2];
if (!exe) { console.error("usage: manage_test.mjs EXECUTABLE"); process.exit(2); }
const shots = process.env.VORN_PAGE_SHOTS || null;
const base = mkdtempSync(join(tmpdir(), "vorn-manage-"));
const root = join(base, "picked root");
const trackerPath = join(root, "tracker.json");

const startApp = () => startProgram(exe, homeEnv(base, [root]));

async function endApp(app) {
  app.proc.kill("SIGTERM");
  const end = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r(null), 15000))]);
  assert(end !== null, "the program did not exit");
  assert(end.code === 0, "exit " + JSON.stringify(end));
}


const readTracker = () => (existsSync(trackerPath) ? JSON.parse(readFileSync(trackerPath, "utf8")) : null);
async function waitForFile(pred, what, ms = 10000) {
  const until = Date.now() + ms;
  for (;;) {
    let doc = null;
    try { doc = readTracker(); } catch { /* mid-rename */ }
    if (doc && pred(doc)) return doc;
    if (Date.now() > until) throw new Error("tracker.json never showed " + what);
    await new Promise((r) => setTimeout(r, 150));
  }
}

async function openPage(browser, origin, token, before = async () => {}) {
  const page = await browser.newPage();
  await before(page);
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text()); });
  page.on("response", (r) => { if (r.status() >= 400) console.log("      (answer " + r.status() + " to " + new URL(r.url()).pathname + ")"); });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(`${origin}/#vorn-ipc-token=${token}`);
  return { page, problems };
}

const launch = () => launchBrowser(join(base, "chromium"));

const taskRow = (page, title) => page.locator(".task-row", { hasText: title });
const boardCard = (page, status, title) => page.locator(`.board-col[data-status=${status}] .board-card`, { hasText: title });

let app = startApp();
let browser;
try {
  let [tag, origin, token] = await app.line;
  assert(tag === "vorn-ipc", "no address line");
  browser = await launch();
  let { page, problems } = await openPage(browser, origin, token);

  await check("first run picks the root and lands in the Manage area with its default views", async () => {
    await page.getByText("Где хранить данные?").waitFor({ timeout: 60000 });
    await page.getByTestId("pick-folder").click();
    await page.waitForFunction((want) => document.querySelector("input[name=storage-root]")?.value === want, root, { timeout: 40000 });
    await page.getByTestId("setup-submit").click();
    // A new document asks the first-run questions; skipping keeps the defaults.
    await page.getByTestId("wizard-skip").click({ timeout: 60000 });
    await page.getByTestId("manage").waitFor({ timeout: 60000 });
    const tabs = await page.locator(".view-tab").allInnerTexts();
    assert(JSON.stringify(tabs) === JSON.stringify(["Сегодня", "Неделя", "Месяц", "Когда-нибудь"]), "tabs: " + tabs);
  });

  await check("a project is created and chosen", async () => {
    await page.getByTestId("project-add").click();
    await page.locator("input[name=project-name]").fill("Проект Альфа");
    await page.getByTestId("project-save").click();
    await page.locator(".proj-item", { hasText: "Проект Альфа" }).locator(".proj-name").click();
    await page.locator(".proj-item[data-active]", { hasText: "Проект Альфа" }).waitFor();
  });

  await check("quick add makes two tasks for today in the chosen project", async () => {
    await page.getByTestId("quick-open").click();
    const field = page.locator("input[name=quick-add]");
    await field.waitFor();
    assert(await field.evaluate((el) => el === document.activeElement), "the quick-add field is not focused");
    await field.fill("Первая задача");
    await field.press("Enter");
    await field.fill("Вторая задача");
    await field.press("Enter");
    await page.getByTestId("quick-added").filter({ hasText: "Вторая задача" }).waitFor();
    await page.keyboard.press("Escape");
    await taskRow(page, "Первая задача").waitFor();
    await taskRow(page, "Вторая задача").waitFor();
    assert(await page.locator("[data-testid=view-today] .task-project", { hasText: "Проект Альфа" }).count() === 2, "tasks not in the project");
  });

  await check("the board is switched on and a task moves to «В работе»", async () => {
    await openViewsMenu(page);
    await page.locator("[data-view-toggle=board]").click();
    await page.keyboard.press("Escape");
    await page.locator(".view-tab[data-view=board]").click();
    await boardCard(page, "todo", "Вторая задача").waitFor();
    await boardCard(page, "todo", "Вторая задача").locator(".card-move").click();
    await page.locator("[data-move=doing]").click();
    await boardCard(page, "doing", "Вторая задача").waitFor();
    assert(await boardCard(page, "todo", "Первая задача").count() === 1, "the other task moved too");
    if (shots) await page.screenshot({ path: join(shots, "manage-board.png") });
  });

  await check("the change reaches tracker.json", async () => {
    const doc = await waitForFile((d) => d.tasks?.some((t) => t.title === "Вторая задача" && t.status === "doing"), "the moved task");
    const proj = doc.projects.find((p) => p.name === "Проект Альфа");
    assert(proj, "no project");
    assert(doc.tasks.filter((t) => t.projectId === proj.id).length === 2, "tasks not bound to the project");
    assert(doc.settings.views.find((v) => v.id === "board")?.visible === true, "board visibility not stored");
  });

  await check("no page errors", async () => { assert(problems.length === 0, problems.join(" | ")); });

  await check("SIGTERM ends the program with code 0", async () => {
    await endApp(app);
    await page.close();
  });

  if (app.proc.exitCode === null && app.proc.signalCode === null) { app.proc.kill("SIGKILL"); await app.exited; }
  app = startApp();
  [tag, origin, token] = await app.line;
  ({ page, problems } = await openPage(browser, origin, token));

  await check("after a restart everything is there", async () => {
    await page.getByTestId("manage").waitFor({ timeout: 60000 });
    await page.locator(".proj-item", { hasText: "Проект Альфа" }).waitFor({ timeout: 40000 });
    await taskRow(page, "Первая задача").waitFor();
    await taskRow(page, "Вторая задача").waitFor();
    await page.locator(".view-tab[data-view=board]").click();
    await boardCard(page, "doing", "Вторая задача").waitFor();
    await boardCard(page, "todo", "Первая задача").waitFor();
  });

  await check("a reload draws today's rows before the page's own code has run, and a click given then is not lost", async () => {
    await page.close();
    // The area's code is held back: until it comes the page cannot have drawn a screen of its own.
    let release = () => {};
    const gate = new Promise((resolve) => { release = resolve; });
    let asked = false;
    ({ page, problems } = await openPage(browser, origin, token, (p) => p.route(/\/assets\/ManageArea-[^/]*\.js$/, async (route) => {
      asked = true;
      await gate;
      await route.continue();
    })));
    try {
      await page.locator("[data-testid=view-today] .task-row", { hasText: "Вторая задача" }).waitFor({ timeout: 60000 });
      assert(asked, "the area's code was never asked for");
      await page.locator(".view-tab[data-view=week]").click();
      assert(await page.locator("[data-testid=view-week]").count() === 0, "the week came before the page's code");
    } finally {
      release();
    }
    await page.locator("[data-testid=view-week]").waitFor({ timeout: 60000 });
    await page.unrouteAll();
  });

  await check("with the settings changed since, the kept frame is taken away and the page starts as before", async () => {
    // The language is one of the settings: the frame kept at this page's start was drawn under the other.
    await page.locator("[data-lang-choice=en]").click();
    await waitForFile((d) => d.settings?.ui?.lang === "en", "the language chosen");
    await page.close();
    let release = () => {};
    const gate = new Promise((resolve) => { release = resolve; });
    ({ page, problems } = await openPage(browser, origin, token, (p) => p.route(/\/assets\/ManageArea-[^/]*\.js$/, async (route) => {
      await gate;
      await route.continue();
    })));
    try {
      // The frame comes at once and goes once the document has been read; the area's code is held
      // back, so rows could only be the frame's.
      await page.waitForFunction(() => document.documentElement.dataset.firstScreen === "dropped", null, { timeout: 60000 });
      assert(await page.locator(".task-row").count() === 0, "rows drawn from a frame kept under other settings");
    } finally {
      release();
    }
    await taskRow(page, "Вторая задача").waitFor({ timeout: 60000 });
    await page.unrouteAll();
    await page.locator("[data-lang-choice=ru]").click();
    await waitForFile((d) => d.settings?.ui?.lang === "ru", "the language chosen back");
  });

  await check("the tray's quick add opens in the Manage area from another area", async () => {
    await page.locator(".switcher-tab[data-area=notes]").click();
    await page.locator(".workspace[data-area=notes]").waitFor();
    const sent = await bridgeCall(origin, token, "plugin:event|emit", { event: "tray-quick-add" });
    assert(sent.status === 200, "emit: " + JSON.stringify(sent));
    const field = page.locator("input[name=quick-add]");
    await field.waitFor({ timeout: 40000 });
    assert(await page.locator(".workspace[data-area=manage]").count() === 1, "not in the Manage area");
    assert(await field.evaluate((el) => el === document.activeElement), "the quick-add field is not focused");
    await page.keyboard.press("Escape");
  });

  await check("marking a task done in Today is saved with its time", async () => {
    await page.locator(".view-tab[data-view=today]").click();
    await taskRow(page, "Первая задача").locator("input[type=checkbox]").click();
    await page.locator(".task-row[data-done]", { hasText: "Первая задача" }).waitFor();
    // The ticked row keeps its place until the pointer leaves it; then the change is made.
    await page.mouse.move(5, 700);
    await waitForFile((d) => d.tasks.some((t) => t.title === "Первая задача" && t.done === true && typeof t.doneAt === "number"), "the done task");
  });

  await check("Python reads the same document", async () => {
    const out = execFileSync("python3", ["-c", `
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
assert doc["schemaVersion"] == 19, doc["schemaVersion"]
proj = [p for p in doc["projects"] if p["name"] == "Проект Альфа"]
assert len(proj) == 1, proj
tasks = {t["title"]: t for t in doc["tasks"]}
# A field equal to its default (done false) is left out of the file.
assert tasks["Вторая задача"]["status"] == "doing" and not tasks["Вторая задача"].get("done", False)
assert tasks["Первая задача"]["done"] is True
assert all(t["projectId"] == proj[0]["id"] and len(t["date"]) == 10 for t in tasks.values())
print("ok")
`, trackerPath]).toString().trim();
    assert(out === "ok", out);
  });

  await check("the pomodoro counts down and stops", async () => {
    await page.getByTestId("pomo-toggle").click();
    await page.waitForFunction(() => {
      const t = document.querySelector("[data-testid=pomo-clock]")?.textContent ?? "";
      return /^\d\d:\d\d$/.test(t) && t !== "30:00";
    }, null, { timeout: 20000 });
    await page.getByTestId("pomo-stop").click();
    await page.locator(".pomo[data-state=stopped]").waitFor();
  });

  await check("the snapshot list shows today's snapshot with its tasks", async () => {
    await page.getByTestId("backups-open").click();
    const row = page.locator(".backup-row").first();
    await row.waitFor({ timeout: 40000 });
    const text = await row.innerText();
    assert(/\d{4}-\d{2}-\d{2}/.test(text) && /2 задачи/.test(text), "row: " + text);
    await page.keyboard.press("Escape");
  });

  await check("no page errors after the restart", async () => { assert(problems.length === 0, problems.join(" | ")); });

  await check("the second run ends with code 0", async () => { await endApp(app); });
} catch (e) {
  setupFailed(e);
} finally {
  await tearDown(browser, app, base);
}

finish();
