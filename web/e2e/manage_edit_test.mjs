// Editing in the Manage area, in headless Chromium against the real executable: a new task is
// written only on save, delete and undo give back the same bytes, the shortcuts (one of them the
// user's own), held ticks, a failed save that keeps its banner until the folder is back, the not
// built areas, and the Week view at the window's minimum width (screenshot kept).
// Usage: node manage_edit_test.mjs /path/to/vorn-rozirari   (VORN_TEST_ARTIFACTS=dir keeps the screenshots)
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { assert, check, finish, homeEnv, launchBrowser, openViewsMenu, setupFailed, startApp as startProgram, tearDown, until } from "./harness.mjs";

const exe = process.argv[2];
if (!exe) { console.error("usage: manage_edit_test.mjs EXECUTABLE"); process.exit(2); }
const artifacts = process.env.VORN_TEST_ARTIFACTS || join(tmpdir(), "vorn-test-artifacts");
mkdirSync(artifacts, { recursive: true });
const base = mkdtempSync(join(tmpdir(), "vorn-manage-edit-"));
const env = homeEnv(base);
const root = join(base, "root");
const trackerPath = join(root, "tracker.json");

const pad = (n) => String(n).padStart(2, "0");
const now = new Date();
const today = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
const LONG = "Подготовить квартальный отчёт для бухгалтерии";
const task = (id, title) => ({ id, title, date: today, projectId: null, estimate: 1, done: false, doneAt: null, status: null });
const VIEWS = ["today", "week", "month", "timeline", "board", "table", "notes", "inbox"];

// A stored document (so no first-run question), every view shown, and one key of the user's own.
function seed() {
  const out = execFileSync(exe, ["--invoke", "init_storage_root", JSON.stringify({ path: root })], { env, encoding: "utf-8" });
  assert(out.includes('"ok"'), "init_storage_root: " + out);
  writeFileSync(trackerPath, JSON.stringify({
    schemaVersion: 19,
    projects: [],
    tasks: [task("t1", "Купить молоко"), task("t2", "Позвонить Ивану"), task("t3", "Написать письмо"), task("t4", LONG)],
    settings: { wizardDone: true, views: VIEWS.map((id) => ({ id, visible: true })), hotkeys: { complete: "KeyX" } },
  }));
}

const raw = () => readFileSync(trackerPath);
const doc = () => JSON.parse(raw().toString("utf8"));
const py = (code, ...args) => execFileSync("python3", ["-c", code, trackerPath, ...args], { encoding: "utf-8" }).trim();
async function fileShows(what, pred) {
  return until("tracker.json shows " + what, () => { try { return pred(doc()) ? doc() : null; } catch { return null; } }, 20000);
}
const byId = (d, id) => d.tasks.find((t) => t.id === id);

const row = (page, title) => page.locator(".manage-view .task-row", { hasText: title });
const focused = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-task") ?? null);

let app;
let browser;
try {
  seed();
  app = startProgram(exe, env);
  const [tag, origin, token] = await app.line;
  assert(tag === "vorn-ipc", "no address line");
  browser = await launchBrowser(join(base, "chromium"));
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text()); });
  await page.goto(`${origin}/#vorn-ipc-token=${token}`);
  await page.getByTestId("manage").waitFor({ timeout: 80000 });
  await row(page, "Купить молоко").waitFor({ timeout: 60000 });
  // The load's own upkeep writes once; every check below starts from that file.
  await fileShows("the load's upkeep", (d) => typeof d.settings?.mediaGcRuns === "number" && d.settings.mediaGcRuns >= 1);

  await check("tooltips name the keys, the user's own key among them", async () => {
    assert(await row(page, "Купить молоко").locator("input[type=checkbox]").getAttribute("title") === "Готово · X", "checkbox title");
    assert(await page.locator(".view-tab[data-view=week]").getAttribute("title") === "Неделя · 2", "week tab title");
    await page.getByTestId("quick-open").hover();
    await page.getByRole("tooltip").filter({ hasText: "Быстро добавить задачу · Q" }).waitFor();
    await page.mouse.move(5, 400);
    // A tooltip is built on the first hover of its button: that hover shows it, leaving hides it,
    // and the next hover shows it again.
    for (const [id, text] of [["pomo-toggle", "Старт"], ["quick-open", "Быстро добавить задачу · Q"]]) {
      const tip = page.getByRole("tooltip").filter({ hasText: text });
      await page.getByTestId(id).hover();
      await tip.waitFor();
      await page.mouse.move(5, 400);
      await tip.waitFor({ state: "detached" });
      await page.getByTestId(id).hover();
      await tip.waitFor();
      await page.mouse.move(5, 400);
      await tip.waitFor({ state: "detached" });
    }
  });

  await check("«+ Задача» then Escape writes nothing; Save writes the one task", async () => {
    const before = py("import json,sys; print(json.dumps(json.load(open(sys.argv[1], encoding='utf-8'))['tasks'], ensure_ascii=False))");
    await page.getByTestId("task-add").click();
    const title = page.locator("input[name=task-title]");
    await title.waitFor();
    assert(await title.inputValue() === "", "the title is not empty");
    assert(await title.getAttribute("placeholder") === "Что сделать?", "placeholder");
    assert(await page.getByTestId("task-save").isDisabled(), "an empty new task can be saved");
    await page.keyboard.press("Escape");
    await title.waitFor({ state: "detached" });
    assert(await page.locator(".task-row", { hasText: "Без названия" }).count() === 0, "an untitled row was left behind");
    await page.getByTestId("task-add").click();
    await title.fill("Созданная в редакторе");
    await page.getByTestId("task-save").click();
    const d = await fileShows("the saved task", (x) => x.tasks.some((t) => t.title === "Созданная в редакторе"));
    const out = py(`
import json, sys
before = json.loads(sys.argv[2])
doc = json.load(open(sys.argv[1], encoding="utf-8"))
new = [t for t in doc["tasks"] if t["id"] not in {b["id"] for b in before}]
assert [t["title"] for t in new] == ["Созданная в редакторе"], new
assert [t for t in doc["tasks"] if t["id"] in {b["id"] for b in before}] == before
print("ok")`, before);
    assert(out === "ok", out);
    assert(d.tasks.length === 5, "tasks: " + d.tasks.length);
  });

  await check("rows walk with the arrows and open with Enter", async () => {
    await row(page, "Купить молоко").focus();
    await page.keyboard.press("ArrowDown");
    const second = await focused(page);
    assert(second && second !== "t1", "ArrowDown did not move: " + second);
    await page.keyboard.press("ArrowUp");
    assert(await focused(page) === "t1", "ArrowUp did not come back");
    await page.keyboard.press("Enter");
    const title = page.locator("input[name=task-title]");
    await title.waitFor();
    assert(await title.inputValue() === "Купить молоко", "another task opened");
    await page.keyboard.press("Escape");
    await title.waitFor({ state: "detached" });
  });

  // The list's first frame leaves the open buttons out; the frame after adds them.
  await check("a row's open button shows under the pointer and opens its task", async () => {
    await row(page, "Купить молоко").hover();
    const open = row(page, "Купить молоко").locator(".task-open");
    await page.waitForFunction((el) => getComputedStyle(el).opacity === "1", await open.elementHandle());
    await open.click();
    const title = page.locator("input[name=task-title]");
    await title.waitFor();
    assert(await title.inputValue() === "Купить молоко", "another task opened");
    await page.keyboard.press("Escape");
    await title.waitFor({ state: "detached" });
  });

  await check("Delete removes the focused task; Ctrl+Z brings the file back byte for byte; Ctrl+Shift+Z redoes", async () => {
    const before = raw();
    await row(page, "Позвонить Ивану").focus();
    await page.keyboard.press("Delete");
    await page.getByTestId("undo-toast").filter({ hasText: "Задача удалена" }).waitFor();
    await fileShows("the task gone", (d) => !byId(d, "t2"));
    assert(await focused(page) !== null, "the focus did not stay on a row");
    await page.keyboard.press("Control+KeyZ");
    await row(page, "Позвонить Ивану").waitFor();
    await until("the same bytes as before the delete", () => raw().equals(before), 20000);
    await page.keyboard.press("Control+Shift+KeyZ");
    await fileShows("the task gone again", (d) => !byId(d, "t2"));
    await page.keyboard.press("Control+KeyZ");
    await until("the same bytes after undoing the redo", () => raw().equals(before), 20000);
  });

  await check("a change without an undo offer of its own takes the shown offer away", async () => {
    await row(page, "Позвонить Ивану").focus();
    await page.keyboard.press("Delete");
    const toast = page.getByTestId("undo-toast").filter({ hasText: "Задача удалена" });
    await toast.waitFor();
    await page.keyboard.press("KeyQ");
    const field = page.locator("input[name=quick-add]");
    await field.waitFor();
    await field.fill("Полить цветы");
    await page.keyboard.press("Enter");
    await page.getByTestId("quick-added").waitFor();
    await page.keyboard.press("Escape");
    await field.waitFor({ state: "detached" });
    // Its button would have taken back the new task while naming the deletion.
    await toast.waitFor({ state: "detached" });
    await fileShows("the new task saved", (d) => d.tasks.some((t) => t.title === "Полить цветы"));
    await row(page, "Купить молоко").focus();
    await page.keyboard.press("Control+KeyZ");
    await fileShows("the new task taken back", (d) => !d.tasks.some((t) => t.title === "Полить цветы"));
    await page.keyboard.press("Control+KeyZ");
    await fileShows("the deleted task back", (d) => !!byId(d, "t2"));
  });

  await check("the user's own key completes the focused task; the toast takes it back", async () => {
    await row(page, "Написать письмо").focus();
    await page.keyboard.press("Space");
    assert(await page.locator(".task-row[data-done]", { hasText: "Написать письмо" }).count() === 0, "the default key still completes");
    await page.keyboard.press("KeyX");
    await page.locator(".task-row[data-done]", { hasText: "Написать письмо" }).waitFor();
    await page.getByTestId("undo-toast").filter({ hasText: "Задача выполнена" }).getByTestId("undo-button").click();
    await page.locator(".task-row:not([data-done])", { hasText: "Написать письмо" }).waitFor();
    // Once more, with the file looked at between: done on disk, then open again after Ctrl+Z.
    await row(page, "Написать письмо").focus();
    await page.keyboard.press("KeyX");
    await fileShows("the task done", (d) => byId(d, "t3").done === true);
    await page.keyboard.press("Control+KeyZ");
    await fileShows("the task open again", (d) => !byId(d, "t3").done && (byId(d, "t3").doneAt ?? null) === null);
  });

  await check("a ticked row stays under the pointer until the pointer leaves", async () => {
    const rows = page.locator(".manage-view .task-row");
    const at = async () => rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-task")));
    const order = await at();
    const i = order.indexOf("t1");
    await row(page, "Купить молоко").locator("input[type=checkbox]").click();
    await page.locator(".task-row[data-held][data-done]", { hasText: "Купить молоко" }).waitFor();
    const inPlace = await rows.evaluateAll((els, i) => els[i]?.getAttribute("data-task") === "t1" && els[i].hasAttribute("data-held"), i);
    assert(inPlace, "the ticked row moved while the pointer was on it");
    await page.mouse.move(5, 700);
    await fileShows("the ticked task done", (d) => byId(d, "t1").done === true);
    await until("the done row goes down", async () => (await at()).indexOf("t1") > i || (await at()).indexOf("t1") === order.length - 1);
  });

  await check("the editor's Save keeps a tick that landed while it was open", async () => {
    await row(page, "Написать письмо").locator("input[type=checkbox]").click();
    await page.locator(".task-row[data-held][data-done]", { hasText: "Написать письмо" }).waitFor();
    await row(page, "Написать письмо").focus();
    await page.keyboard.press("Enter");
    const title = page.locator("input[name=task-title]");
    await title.waitFor();
    // The pointer leaves the row: the held tick lands after the editor took its draft.
    await page.mouse.move(5, 700);
    await fileShows("the ticked task done", (d) => byId(d, "t3").done === true);
    await title.fill("Написать письмо маме");
    await page.getByTestId("task-save").click();
    await title.waitFor({ state: "detached" });
    await fileShows("the new title with the tick kept", (d) => byId(d, "t3").title === "Написать письмо маме" && byId(d, "t3").done === true);
  });

  await check("the view keys and the quick-add key", async () => {
    for (const [key, view] of [["Digit2", "week"], ["Digit3", "month"], ["Digit8", "inbox"], ["Digit1", "today"]]) {
      await page.keyboard.press(key);
      await page.locator(`.manage-view[data-view=${view}]`).waitFor();
    }
    await page.keyboard.press("KeyQ");
    const field = page.locator("input[name=quick-add]");
    await field.waitFor();
    assert(await field.evaluate((el) => el === document.activeElement), "the quick-add field is not focused");
    await page.keyboard.press("KeyQ");
    assert(await field.inputValue() === "q", "the key did not reach the field");
    await page.keyboard.press("Escape");
    await field.waitFor({ state: "detached" });
  });

  await check("at 1100 px Week cards keep readable titles; views that do not fit are in the menu", async () => {
    await page.setViewportSize({ width: 1100, height: 760 });
    await page.keyboard.press("Digit2");
    const title = page.locator(".week-day .task-row .task-title", { hasText: "Подготовить" });
    await title.waitFor();
    const box = await title.evaluate((el) => ({ w: el.clientWidth, h: el.clientHeight, lh: parseFloat(getComputedStyle(el).lineHeight) }));
    assert(box.w >= 70, "the title is " + box.w + " px wide");
    assert(box.h >= 2 * box.lh - 1, "the title does not wrap: " + JSON.stringify(box));
    await page.screenshot({ path: join(artifacts, "manage-week-1100.png") });
    const bar = await page.evaluate(() => {
      const r = (s) => document.querySelector(s)?.getBoundingClientRect();
      const tabs = [...document.querySelectorAll(".view-tabs .view-tab")].map((e) => e.getBoundingClientRect());
      return { menu: r("[data-testid=views-menu]"), tools: r(".manage-tools"), strip: r(".view-strip"), tabs, ids: [...document.querySelectorAll(".view-tabs .view-tab")].map((e) => e.getAttribute("data-view")) };
    });
    assert(bar.menu.right <= bar.tools.left + 1 && bar.menu.right <= bar.strip.right + 1, "the views menu is outside the strip");
    assert(bar.tabs.every((t) => t.right <= bar.menu.left + 1), "a tab is cut by the menu");
    await openViewsMenu(page);
    // The tabs and the menu read at one moment: the strip may measure itself again after the resize.
    const { ids, overflow } = await page.evaluate(() => ({
      ids: [...document.querySelectorAll(".view-tabs .view-tab")].map((e) => e.getAttribute("data-view")),
      overflow: [...document.querySelectorAll("[data-view-overflow]")].map((e) => e.getAttribute("data-view-overflow")),
    }));
    assert([...ids, ...overflow].sort().join() === [...VIEWS].sort().join(), "views missing: " + ids + " / " + overflow);
    if (overflow.length) {
      // A late measure may still move a view between the tabs and the menu (or close the menu): a
      // view is picked as the menu holds it when clicked, reading the menu again when it has changed.
      let picked = null;
      for (let attempt = 0; attempt < 5 && !picked; attempt++) {
        await openViewsMenu(page);
        const id = await page.locator("[data-view-overflow]").first().getAttribute("data-view-overflow", { timeout: 5000 }).catch(() => null);
        if (!id) continue;
        try { await page.locator(`[data-view-overflow=${id}]`).click({ timeout: 5000 }); picked = id; } catch { /* moved meanwhile */ }
      }
      assert(picked, "no view in the menu could be picked");
      await page.locator(`.manage-view[data-view=${picked}]`).waitFor();
      await page.locator(`.view-tabs .view-tab[data-view=${picked}][data-active]`).waitFor();
    }
    await page.keyboard.press("Escape");
  });

  await check("«ещё N» in Month opens the whole day", async () => {
    await page.keyboard.press("Digit3");
    const cell = page.locator(".month-cell[data-today]");
    await cell.getByTestId("more-n").click();
    const dialog = page.getByTestId("day-dialog");
    await dialog.waitFor();
    const n = doc().tasks.filter((t) => t.date === today).length;
    assert(await dialog.locator(".task-row").count() === n, "the day shows " + (await dialog.locator(".task-row").count()) + " of " + n);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.keyboard.press("Digit1");
  });

  await check("the not-built areas are marked before a click and lead back to Manage", async () => {
    const tab = page.locator(".switcher-tab[data-area=canvas]");
    assert(await tab.locator(".switcher-mark").count() === 1, "no mark");
    assert(await page.locator(".switcher-tab[data-area=manage] .switcher-mark").count() === 0, "Manage is marked");
    await tab.click();
    await page.getByTestId("not-built-back").click();
    await page.getByTestId("manage").waitFor();
  });

  await check("a failed save keeps its banner until the folder is back, and the retry saves", async () => {
    const away = root + ".away";
    renameSync(root, away);
    writeFileSync(root, "not a folder");
    try {
      await page.getByTestId("quick-open").click();
      const field = page.locator("input[name=quick-add]");
      await field.fill("После сбоя");
      await field.press("Enter");
      await page.keyboard.press("Escape");
      const banner = page.getByTestId("save-failure");
      await banner.waitFor({ timeout: 80000 });
      await banner.getByText("Повторить").waitFor();
      await banner.getByText("Показать папку").waitFor();
      // The small mark goes back to idle; the banner stays, now with the cause from a retry.
      await page.getByTestId("save-state").waitFor({ state: "detached", timeout: 80000 });
      await banner.getByTestId("save-failure-why").waitFor({ timeout: 120000 });
      assert(await banner.isVisible(), "the banner went away while the save still fails");
    } finally {
      rmSync(root, { force: true });
      renameSync(away, root);
    }
    await page.getByTestId("save-failure").waitFor({ state: "detached", timeout: 60000 });
    await fileShows("the task saved by the retry", (d) => d.tasks.some((t) => t.title === "После сбоя"));
  });

  await check("Esc in the editor only closes: the edits are saved, a reload shows them, and Ctrl+Z takes the opening back whole", async () => {
    await row(page, "Позвонить Ивану").dblclick();
    const title = page.locator("input[name=task-title]");
    await title.waitFor();
    await title.fill("Позвонить Ивану в пятницу");
    await page.locator("textarea[name=task-notes]").fill("Спросить про договор\nи про сроки");
    await page.keyboard.press("Escape");
    await title.waitFor({ state: "detached" });
    await fileShows("the edits made before Esc", (d) => byId(d, "t2").title === "Позвонить Ивану в пятницу" &&
      JSON.stringify(d).includes("Спросить про договор\\nи про сроки"));
    await page.reload();
    await row(page, "Позвонить Ивану в пятницу").waitFor({ timeout: 80000 });
    await row(page, "Позвонить Ивану в пятницу").dblclick();
    await title.waitFor();
    assert(await page.locator("textarea[name=task-notes]").inputValue() === "Спросить про договор\nи про сроки", "the notes after the reload");
    // A click outside closes as Esc does.
    await page.mouse.click(4, 600);
    await title.waitFor({ state: "detached" });
    // The reload emptied the undo stack: a second opening, then one Ctrl+Z for all its edits.
    await row(page, "Позвонить Ивану в пятницу").dblclick();
    await title.fill("Позвонить Ивану");
    await page.locator("textarea[name=task-notes]").fill("");
    await page.getByTestId("task-save").click();
    await title.waitFor({ state: "detached" });
    await fileShows("the second opening", (d) => byId(d, "t2").title === "Позвонить Ивану" && !JSON.stringify(d).includes("Спросить про договор"));
    await page.locator(".manage-view").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Control+z");
    await fileShows("the opening taken back in one step", (d) => byId(d, "t2").title === "Позвонить Ивану в пятницу" &&
      JSON.stringify(d).includes("Спросить про договор"));
  });

  await check("a new task with a title asks before Esc or a click outside drops it", async () => {
    const count = doc().tasks.length;
    await page.getByTestId("task-add").click();
    const title = page.locator("input[name=task-title]");
    await title.fill("Не потерять меня");
    await page.keyboard.press("Escape");
    await page.getByTestId("task-drop-ask").waitFor();
    await page.getByTestId("task-drop-no").click();
    assert(await title.inputValue() === "Не потерять меня", "the title went");
    await page.mouse.click(4, 600);
    await page.getByTestId("task-drop-ask").waitFor();
    await page.getByTestId("task-drop-yes").click();
    await title.waitFor({ state: "detached" });
    await page.getByTestId("task-add").click();
    await title.fill("Сохранить из вопроса");
    await page.keyboard.press("Escape");
    await page.getByTestId("task-drop-save").click();
    await title.waitFor({ state: "detached" });
    const d = await fileShows("the task saved from the question", (x) => x.tasks.some((t) => t.title === "Сохранить из вопроса"));
    assert(d.tasks.length === count + 1 && !d.tasks.some((t) => t.title === "Не потерять меня"), "tasks: " + d.tasks.map((t) => t.title));
  });

  await check("date fields follow the interface language: дд.мм.гггг in Russian, mm/dd/yyyy in English", async () => {
    await row(page, "Купить молоко").dblclick();
    const date = page.locator("input[name=task-deadline]");
    await date.waitFor();
    assert(await date.getAttribute("placeholder") === "дд.мм.гггг", "placeholder " + await date.getAttribute("placeholder"));
    await date.fill("31.02.2030");
    await page.locator("input[name=task-deadline][aria-invalid=true]").waitFor();
    await date.fill("07.03.2030");
    await page.keyboard.press("Escape");
    await fileShows("the deadline typed in Russian order", (d) => byId(d, "t1").deadline === "2030-03-07");
    await page.locator("[data-lang-choice=en]").click();
    await row(page, "Купить молоко").dblclick();
    await date.waitFor();
    assert(await date.inputValue() === "03/07/2030", "shown in English: " + await date.inputValue());
    assert(await date.getAttribute("placeholder") === "mm/dd/yyyy", "English placeholder");
    await date.fill("12/31/2030");
    await page.keyboard.press("Escape");
    await fileShows("the deadline typed in English order", (d) => byId(d, "t1").deadline === "2030-12-31");
    await page.locator("[data-lang-choice=ru]").click();
    await page.locator(".view-tab[data-view=today]", { hasText: "Сегодня" }).waitFor();
  });

  await check("a board card cuts a long title to three lines; the whole title is its tooltip", async () => {
    const long = "Очень длинное название задачи, ".repeat(12).trim();
    await row(page, "Написать письмо маме").dblclick();
    await page.locator("input[name=task-title]").fill(long);
    await page.keyboard.press("Escape");
    await page.locator(".view-tab[data-view=board]").click();
    const card = page.locator(".board-card .task-title", { hasText: "Очень длинное" });
    await card.waitFor();
    const m = await card.evaluate((el) => ({ h: el.clientHeight, full: el.scrollHeight, line: parseFloat(getComputedStyle(el).lineHeight), title: el.getAttribute("title") }));
    assert(m.full > m.h && m.h <= m.line * 3 + 2, "card title " + JSON.stringify(m));
    assert(m.title === long, "tooltip " + m.title);
    await page.locator(".view-tab[data-view=today]").click();
  });

  await check("no page errors", async () => { assert(problems.length === 0, problems.join(" | ")); });
} catch (e) {
  setupFailed(e);
} finally {
  await tearDown(browser, app, base);
}

finish();
