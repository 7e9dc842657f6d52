// Storage paths, the first-run wizard, the settings screen, the task fields and the menu's Quit in
// headless Chromium against the real executable; tracker.json is read back from disk.
// Usage: node settings_test.mjs /path/to/vorn-rozirari   (VORN_PAGE_SHOTS=dir keeps screenshots)
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { assert, bridgeCall, check, finish, homeEnv, launchBrowser, setupFailed, tearDown, until } from "./harness.mjs";

const exe = process.argv[2] && resolve(process.argv[2]);
if (!exe) { console.error("usage: settings_test.mjs EXECUTABLE"); process.exit(2); }
const shots = process.env.VORN_PAGE_SHOTS || null;
const base = mkdtempSync(join(tmpdir(), "vorn-settings-"));
// The folder dialog answers with the home folder itself.
const env = homeEnv(base, [join(base, "home")]);
const home = env.HOME;
// The program starts in a folder of its own, so a root laid out relative to it would show here.
const work = join(base, "work");
mkdirSync(work);

function startApp() {
  const proc = spawn(exe, ["--headless"], { env, cwd: work, stdio: ["ignore", "pipe", "inherit"] });
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  const line = new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once("line", (l) => resolve(l.split(" ")));
    proc.once("exit", () => reject(new Error("the program ended before it printed its address")));
  });
  return { proc, exited, line };
}

const readDoc = (root) => JSON.parse(readFileSync(join(root, "tracker.json"), "utf8"));
async function waitForDoc(root, pred, what) {
  return until("tracker.json shows " + what, () => { try { const d = readDoc(root); return pred(d) && d; } catch { return false; } });
}

async function openPage(browser, origin, token) {
  const page = await browser.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(`${origin}/#vorn-ipc-token=${token}`);
  return { page, problems };
}

const logNames = async (origin, token) => ((await bridgeCall(origin, token, "actionlog_snapshot")).value ?? []).map((e) => e.name);

let app = startApp();
let browser;
const root = join(home, "Vorn");
try {
  let [tag, origin, token] = await app.line;
  assert(tag === "vorn-ipc", "no address line");
  browser = await launchBrowser(join(base, "chromium"));
  let { page, problems } = await openPage(browser, origin, token);
  const field = page.locator("input[name=storage-root]");

  await check("the home folder picked in the dialog stands for a folder of its own inside it", async () => {
    await page.getByText("Где хранить данные?").waitFor({ timeout: 15000 });
    await page.getByTestId("pick-folder").click();
    await page.waitForFunction((want) => document.querySelector("input[name=storage-root]")?.value === want, join(home, "Vorn Rozirari"), { timeout: 10000 });
  });

  await check("a relative folder is refused by the back end with its text; nothing is made", async () => {
    await field.fill("myvorn");
    await page.locator("[data-testid=setup-resolved][data-relative]").waitFor();
    await page.getByTestId("setup-submit").click();
    const error = await page.getByTestId("setup-error").innerText({ timeout: 10000 });
    assert(error.includes("«myvorn» не полный") && error.includes("начиная с «/»"), "error: " + error);
    assert(readdirSync(work).length === 0, "made in the working folder: " + readdirSync(work));
    assert(!existsSync(join(home, "myvorn")), "made in the home folder");
    assert((await bridgeCall(origin, token, "get_storage_root")).value === null, "a root was recorded");
  });

  await check("~/Vorn shows the full path first and creates $HOME/Vorn", async () => {
    await field.fill("~/Vorn");
    const shown = page.locator("[data-testid=setup-resolved]");
    await page.waitForFunction((want) => document.querySelector("[data-testid=setup-resolved]")?.getAttribute("data-path") === want, root);
    assert((await shown.innerText()).includes(root), "the full path is not shown");
    assert(!existsSync(root), "made before it was confirmed");
    await page.getByTestId("setup-submit").click();
    await page.getByTestId("wizard").waitFor({ timeout: 15000 });
    assert(existsSync(join(root, "backups")) && existsSync(join(root, "files", "_index.json")), "the root is not laid out");
    assert(!existsSync(join(home, "~")) && !existsSync(join(work, "~")), "a folder named ~ was made");
    assert((await bridgeCall(origin, token, "get_storage_root")).value === root, "recorded root differs");
  });

  await check("the wizard of a new document keeps its choices only when it ends", async () => {
    if (existsSync(join(root, "tracker.json"))) assert(readDoc(root).settings.wizardDone === false, "done before it ended");
    await page.getByTestId("wizard-mode-manage").click();
    await page.getByTestId("wizard-next").click();
    await page.locator("input[name=wizard-projects]").fill("~/Projects");
    await page.locator("[data-testid=wizard-projects-resolved]").filter({ hasText: join(home, "Projects") }).waitFor();
    await page.getByTestId("wizard-backup-on").click();
    await page.locator("input[name=wizard-backup]").fill("backups-here");
    assert(await page.getByTestId("wizard-next").isDisabled(), "a relative backup folder was let through");
    await page.locator("input[name=wizard-backup]").fill("~/Backups");
    await page.getByTestId("wizard-next").click();
    // A path that is not there, and a file that is no program: said at the field, the wizard stays.
    const ffmpegField = page.locator("input[name=wizard-ffmpeg]");
    for (const [bad, says] of [[join(home, "no", "ffmpeg"), "ничего нет"], ["/etc/hostname", "не запускается"]]) {
      await ffmpegField.fill(bad);
      await page.getByTestId("wizard-finish").click();
      await page.locator("input[name=wizard-ffmpeg][aria-invalid=true]").waitFor({ timeout: 20000 });
      const said = await page.locator(".mantine-TextInput-error", { hasText: says }).innerText();
      assert(said.includes(bad), "error: " + said);
      // The document may not be written yet: a wizard that has not ended leaves none, or one not done.
      if (existsSync(join(root, "tracker.json"))) assert(readDoc(root).settings.wizardDone === false, "the wizard ended with " + bad);
    }
    await ffmpegField.fill("/usr/bin/ffmpeg");
    if (shots) await page.screenshot({ path: join(shots, "wizard.png") });
    await page.getByTestId("wizard-finish").click();
    await page.getByTestId("wizard").waitFor({ state: "detached", timeout: 20000 });
    const doc = await waitForDoc(root, (d) => d.settings?.wizardDone === true, "the wizard's end");
    const s = doc.settings;
    assert(s.appMode === "manage" && s.newProjectDir === join(home, "Projects") && s.unitBackupOn === true &&
      s.unitBackupPath === join(home, "Backups") && s.ffmpegPath === "/usr/bin/ffmpeg", JSON.stringify(s));
    // The folder for new projects is made when it is chosen, so the first «Создать» finds it.
    await until("the projects folder made", () => existsSync(join(home, "Projects")));
  });

  await check("a reload of the same document does not ask again", async () => {
    await page.reload();
    await page.getByTestId("wizard-checked").waitFor({ state: "attached", timeout: 15000 });
    assert(await page.getByTestId("wizard").count() === 0, "the wizard is shown again");
  });

  await check("the settings screen opens from the menu and its changes land in the document", async () => {
    await page.getByTestId("app-menu").click();
    await page.getByTestId("menu-settings").click();
    await page.getByTestId("settings").waitFor();
    await until("settings.open in the action log", async () => (await logNames(origin, token)).includes("settings.open"));
    assert((await page.getByTestId("settings-root").innerText()) === root, "the current root is not shown");
    const section = async (id) => { await page.locator(`[data-section=${id}]`).click(); await page.locator(`[data-panel=${id}]`).waitFor(); };
    await section("work");
    await page.locator("[data-setting=maxHours] input, input[data-setting=maxHours]").first().fill("9");
    await page.locator("[data-setting=planWeekends]").first().click({ force: true });
    // The date field reads the interface language's order.
    await page.locator("input[name=override-day]").fill("02.01.2030");
    await page.getByTestId("override-add").click();
    await page.locator("[data-override='2030-01-02']").waitFor();
    await section("pomo");
    await page.locator("input[data-setting=pomoWork]").fill("25");
    await section("tasks");
    await page.getByText("Одним щелчком").click();
    await page.locator("[data-move-up=inbox]").click();
    await page.locator("[data-status-row=review] input").click({ force: true });
    await section("notify");
    await page.locator("[data-setting=notifyTaskStart]").first().click({ force: true });
    await section("look");
    await page.getByText("Светлая").click();
    await page.waitForFunction(() => document.documentElement.getAttribute("data-mantine-color-scheme") === "light");
    // A language picked here is announced to every screen, as the title bar's is.
    await page.evaluate(() => {
      window.__prefLangs = [];
      window.addEventListener("vorn-panel-prefs", (e) => window.__prefLangs.push(e.detail?.lang));
    });
    await page.locator("[data-setting=lang]").getByText("English").click();
    await page.waitForFunction(() => window.__prefLangs.includes("en"), null, { timeout: 10000 });
    await page.locator("[data-setting=lang]").getByText("Русский").click();
    await page.waitForFunction(() => window.__prefLangs.at(-1) === "ru", null, { timeout: 10000 });
    await section("trash");
    await page.locator("input[data-setting=trashRetentionDays]").fill("14");
    // A path of one's own to FFmpeg that is not there is refused at its field and not kept.
    await section("ffmpeg");
    await page.locator("input[data-testid=ffmpeg-custom]").fill(join(home, "nowhere", "ffmpeg"));
    await page.getByTestId("ffmpeg-custom-apply").click();
    await page.locator("[data-panel=ffmpeg] .mantine-TextInput-error", { hasText: "ffmpeg не найден" }).waitFor({ timeout: 20000 });
    await section("engine");
    await page.locator("[data-engine=enabled]").first().click({ force: true });
    await page.locator("[data-engine=render]").first().click({ force: true });
    if (shots) await page.screenshot({ path: join(shots, "settings.png") });
    const doc = await waitForDoc(root, (d) => d.settings.trashRetentionDays === 14 && d.settings.features?.gpuEngine?.render === true, "the settings");
    const s = doc.settings;
    const views = s.views.map((v) => v.id);
    const problemsFound = [
      s.maxHours !== 9 && "maxHours " + s.maxHours, s.planWeekends !== true && "planWeekends", s.dayOverrides?.["2030-01-02"] !== 4 && "dayOverrides " + JSON.stringify(s.dayOverrides),
      s.pomoWork !== 25 && "pomoWork " + s.pomoWork, s.taskOpenClicks !== 1 && "taskOpenClicks " + s.taskOpenClicks,
      views.indexOf("inbox") > views.indexOf("notes") && "views " + views, s.statuses.find((x) => x.id === "review")?.hidden !== false && "review status",
      s.notifyTaskStart !== false && "notifyTaskStart", s.theme !== "light" && "theme " + s.theme, s.features.gpuEngine.enabled !== true && "engine enabled",
      s.features.gpuEngine.split !== false && "split changed", s.ffmpegPath !== "/usr/bin/ffmpeg" && "ffmpegPath " + s.ffmpegPath,
    ].filter(Boolean);
    assert(problemsFound.length === 0, problemsFound.join("; "));
    await page.keyboard.press("Escape");
    await page.getByTestId("settings").waitFor({ state: "detached" });
    await until("settings.close in the action log", async () => (await logNames(origin, token)).includes("settings.close"));
  });

  // The page keeps the last scheme itself; the document's setting wins over it at each load.
  await check("a reload shows the document's scheme, whatever the page kept from before", async () => {
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await page.getByTestId("manage").waitFor({ timeout: 15000 });
    await page.waitForFunction(() => document.documentElement.getAttribute("data-mantine-color-scheme") === "light");
  });

  await check("the task editor keeps repeat, assignee with a new person, dependencies and time spent; completing repeats", async () => {
    await page.getByTestId("quick-open").click();
    const quick = page.locator("input[name=quick-add]");
    await quick.fill("Сдать отчёт");
    await quick.press("Enter");
    await quick.fill("Собрать данные");
    await quick.press("Enter");
    await page.getByTestId("quick-added").filter({ hasText: "Собрать данные" }).waitFor();
    await page.keyboard.press("Escape");
    // One click opens the editor now.
    await page.locator(".task-row", { hasText: "Сдать отчёт" }).locator(".task-title").click();
    await page.locator("[data-testid=task-fields]").waitFor();
    await page.getByRole("combobox", { name: "Повтор" }).click();
    await page.getByRole("option", { name: "Каждую неделю" }).click();
    await page.getByRole("combobox", { name: "Исполнитель" }).click();
    await page.getByRole("option", { name: "+ Новый человек…" }).click();
    await page.locator("input[name=task-new-person]").fill("Анна Петрова");
    await page.getByRole("combobox", { name: "Ждёт задачи" }).click();
    await page.getByRole("option", { name: "Собрать данные" }).click();
    await page.keyboard.press("Escape");
    await page.locator("input[name=task-spent]").fill("1:30");
    await page.getByTestId("task-save").click();
    const row = page.locator(".task-row", { hasText: "Сдать отчёт" });
    await row.locator(".task-person", { hasText: "АП" }).waitFor();
    await row.locator(".flag-repeat").waitFor();
    await row.locator("[data-waiting='1']").waitFor();
    const doc = await waitForDoc(root, (d) => d.tasks?.some((x) => x.title === "Сдать отчёт" && x.spentMinutes === 90), "the task fields");
    const task = doc.tasks.find((x) => x.title === "Сдать отчёт");
    const dep = doc.tasks.find((x) => x.title === "Собрать данные");
    const anna = doc.people.find((p) => p.name === "Анна Петрова");
    assert(anna && task.assigneeId === anna.id, "assignee: " + JSON.stringify({ people: doc.people, a: task.assigneeId }));
    assert(JSON.stringify(task.repeat) === JSON.stringify({ every: "week", interval: 1 }), "repeat " + JSON.stringify(task.repeat));
    assert(JSON.stringify(task.deps) === JSON.stringify([dep.id]), "deps " + JSON.stringify(task.deps));
    await row.locator("input[type=checkbox]").click();
    const after = await waitForDoc(root, (d) => d.tasks.filter((x) => x.title === "Сдать отчёт").length === 2, "the next occurrence");
    const [done, next] = after.tasks.filter((x) => x.title === "Сдать отчёт");
    const plus7 = new Date(Date.parse(done.date + "T00:00:00Z") + 7 * 86400000).toISOString().slice(0, 10);
    assert(done.done === true && (done.repeat ?? null) === null && !next.done && next.date === plus7 && next.repeat?.every === "week",
      JSON.stringify([done, next]));
  });

  await check("changing the storage folder refuses a relative path and opens the new folder", async () => {
    await page.getByTestId("app-menu").click();
    await page.getByTestId("menu-settings").click();
    const input = page.locator("input[name=settings-root]");
    await input.fill("elsewhere");
    await page.getByTestId("settings-root-apply").click();
    const error = await page.getByTestId("settings-root-error").innerText({ timeout: 10000 });
    assert(error.includes("«elsewhere» не полный"), "error: " + error);
    assert(!existsSync(join(work, "elsewhere")), "made in the working folder");
    await input.fill("~/Vorn2");
    await page.locator("[data-testid=settings-root-resolved]").filter({ hasText: join(home, "Vorn2") }).waitFor();
    await page.getByTestId("settings-root-apply").click();
    // The new folder holds no document: the page opens it as new.
    await page.getByTestId("wizard").waitFor({ timeout: 15000 });
    assert((await bridgeCall(origin, token, "get_storage_root")).value === join(home, "Vorn2"), "the new root is not recorded");
    await page.getByTestId("wizard-skip").click();
    await waitForDoc(join(home, "Vorn2"), (d) => d.settings?.wizardDone === true, "the skipped wizard");
    assert(readDoc(root).tasks.length === 3, "the old folder's document changed");
  });

  await check("«Дизайн» in the wizard has an area to open; «В Менеджмент» brings the Manage mode back; the settings switch modes", async () => {
    await page.getByTestId("app-menu").click();
    await page.getByTestId("menu-settings").click();
    await page.locator("input[name=settings-root]").fill("~/Vorn3");
    await page.getByTestId("settings-root-apply").click();
    await page.getByTestId("wizard").waitFor({ timeout: 15000 });
    await page.getByTestId("wizard-mode-design").click();
    // The Edit area is built, so the mode is not empty and the wizard does not warn.
    await page.locator("[data-testid=wizard-mode-design]:checked").waitFor();
    assert(await page.getByTestId("wizard-design-empty").count() === 0, "the design mode is called empty");
    await page.getByTestId("wizard-next").click();
    // The dialog script is used up: as in the browser face, no folder dialog can open, and the
    // field says so instead of doing nothing.
    await page.getByTestId("wizard-projects-pick").click();
    await page.getByTestId("wizard-projects-nodialog").getByText("Окно выбора папки здесь не открывается").waitFor();
    await page.getByTestId("wizard-next").click();
    await page.getByTestId("wizard-finish").click();
    const v3 = join(home, "Vorn3");
    await waitForDoc(v3, (d) => d.settings?.wizardDone === true && d.settings.appMode === "design", "the design mode");
    // Only the areas of the design mode; the first, not built yet, shows its panel.
    await page.getByTestId("not-built").waitFor();
    assert(await page.locator(".switcher-tab[data-area=manage]").count() === 0, "Manage is offered in the design mode");
    await page.getByTestId("not-built-back").click();
    await page.getByTestId("manage").waitFor();
    await page.locator(".switcher-tab[data-area=manage][data-active]").waitFor();
    await waitForDoc(v3, (d) => d.settings.appMode === "manage" && d.workspaces?.active === "manage", "the manage mode back");
    // The settings hold the mode both ways.
    await page.getByTestId("app-menu").click();
    await page.getByTestId("menu-settings").click();
    await page.locator("[data-section=mode]").click();
    await page.locator("[data-panel=mode]").getByText("Дизайн", { exact: true }).click();
    await waitForDoc(v3, (d) => d.settings.appMode === "design", "the design mode from the settings");
    assert(await page.getByTestId("mode-design-empty").count() === 0, "the design mode is called empty");
    await page.locator("[data-panel=mode]").getByText("Менеджмент", { exact: true }).click();
    await waitForDoc(v3, (d) => d.settings.appMode === "manage", "the manage mode from the settings");
    await page.keyboard.press("Escape");
    await page.locator(".switcher-tab[data-area=manage]").waitFor();
  });

  await check("no page errors", async () => { assert(problems.length === 0, problems.join(" | ")); });

  await check("«Выход» in the menu runs the exit sequence and the program ends with code 0", async () => {
    await page.getByTestId("app-menu").click();
    await page.getByTestId("menu-exit").click();
    const end = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r(null), 20000))]);
    assert(end !== null && end.code === 0, "exit " + JSON.stringify(end));
    await page.close();
  });

  if (app.proc.exitCode === null && app.proc.signalCode === null) { app.proc.kill("SIGKILL"); await app.exited; }
  // A document stored without the key (an earlier release's) never asks.
  const old = join(home, "Old");
  mkdirSync(old);
  writeFileSync(join(old, "tracker.json"), JSON.stringify({ schemaVersion: 19, tasks: [{ id: "t1", title: "Старая задача", date: null }], settings: {} }));
  const out = execFileSync(exe, ["--invoke", "init_storage_root", JSON.stringify({ path: old })], { env, cwd: work }).toString();
  assert(out.includes('"ok"'), "init: " + out);
  app = startApp();
  [tag, origin, token] = await app.line;
  ({ page, problems } = await openPage(browser, origin, token));

  await check("an old document never shows the wizard", async () => {
    await page.getByTestId("wizard-checked").waitFor({ state: "attached", timeout: 15000 });
    await page.locator(".view-tab[data-view=inbox]").click();
    await page.locator(".task-row", { hasText: "Старая задача" }).waitFor();
    assert(await page.getByTestId("wizard").count() === 0, "the wizard is shown");
  });
} catch (e) {
  setupFailed(e);
} finally {
  await tearDown(browser, app, base);
}

finish();
