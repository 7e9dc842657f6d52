// The built page in headless Chromium against the real executable's --headless bridge.
// Usage: node page_test.mjs /path/to/vorn-rozirari   (VORN_PAGE_SHOTS=dir keeps screenshots)
import { mkdtempSync, existsSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { assert, bridgeCall, launchBrowser, check, finish, homeEnv, setupFailed, startApp as startProgram, tearDown, until } from "./harness.mjs";

const exe = process.argv[2];
if (!exe) { console.error("usage: page_test.mjs EXECUTABLE"); process.exit(2); }
const shots = process.env.VORN_PAGE_SHOTS || null;
const base = mkdtempSync(join(tmpdir(), "vorn-page-"));

// The storage folder at first run, then the project file chosen after a drop.
const startApp = () => startProgram(exe, homeEnv(base, [join(base, "picked root"), join(base, "dropped.vornproject")]));


const app = startApp();
let browser;
try {
  const [tag, origin, token] = await app.line;
  assert(tag === "vorn-ipc", "no address line");
  browser = await launchBrowser(join(base, "chromium"));
  const page = browser.pages()[0] ?? await browser.newPage();
  const problems = [];
  // A command's rejection (400) is an answer the page handles, such as "no offer" of the update
  // commands this back end does not have yet; the browser still prints it as an error.
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const at = m.location()?.url ? new URL(m.location().url).pathname : "";
    if (!(at.startsWith("/ipc/") && /status of 400/.test(m.text()))) problems.push(m.text() + (at ? " (" + at + ")" : ""));
  });
  const calls = [];
  page.on("request", (r) => { const p = new URL(r.url()).pathname; if (p.startsWith("/ipc/")) calls.push(p.slice(5)); });
  const ipc = (name, args = {}) => bridgeCall(origin, token, name, args);
  page.on("pageerror", (e) => problems.push(String(e)));

  await check("first run asks for the storage root, in Russian", async () => {
    await page.goto(`${origin}/#vorn-ipc-token=${token}`);
    await page.getByText("Где хранить данные?").waitFor({ timeout: 15000 });
    assert(await page.evaluate(() => document.documentElement.lang) === "ru", "lang is not ru");
    assert(await page.evaluate(() => document.documentElement.dataset.platform) === "linux", "data-platform is not linux");
    if (shots) await page.screenshot({ path: join(shots, "first-run.png") });
  });

  await check("the folder dialog fills the path and the setup lands in the workspace", async () => {
    await page.getByTestId("pick-folder").click();
    const input = page.locator("input[name=storage-root]");
    await page.waitForFunction((want) => document.querySelector("input[name=storage-root]")?.value === want,
      join(base, "picked root"), { timeout: 10000 });
    assert(await input.inputValue() === join(base, "picked root"), "path not filled");
    await page.getByTestId("setup-submit").click();
    // A new document asks the first-run questions; skipping keeps the defaults.
    await page.getByTestId("wizard-skip").click({ timeout: 15000 });
    await page.locator(".switcher").waitFor({ timeout: 15000 });
    const tabs = await page.locator(".switcher-tab").allInnerTexts();
    assert(JSON.stringify(tabs) === JSON.stringify(["Менеджмент", "Заметки", "Холст", "Монтаж", "3D", "Фидбек"]), "tabs: " + tabs);
    assert(existsSync(join(base, "picked root")), "the storage folder was not made");
    await page.locator(".workspace[data-area=manage] [data-testid=manage]").waitFor({ timeout: 15000 });
    if (shots) await page.screenshot({ path: join(shots, "workspace.png") });
  });

  await check("every area opens; the ones still to come show the panel", async () => {
    await page.locator(".switcher-tab[data-area=edit]").click();
    await page.locator(".workspace[data-area=edit] [data-testid=edit-area]").waitFor();
    assert(await page.locator(".switcher-tab[data-area=edit] .switcher-mark").count() === 0, "the Edit area is marked as not built");
    for (const [area, label] of [["canvas", "Холст"], ["three", "3D"], ["review", "Фидбек"], ["notes", "Заметки"]]) {
      await page.locator(`.switcher-tab[data-area=${area}]`).click();
      await page.locator(`.workspace[data-area=${area}] [data-testid=not-built]`).waitFor();
      const title = await page.locator(".workspace h2").innerText();
      assert(title.includes(label), `${area}: ${title}`);
    }
  });

  await check("switching the language redraws in English", async () => {
    // Every screen hears of the change, as of any change of the interface preferences.
    await page.evaluate(() => {
      window.__prefLangs = [];
      window.addEventListener("vorn-panel-prefs", (e) => window.__prefLangs.push(e.detail?.lang));
    });
    await page.locator(".titlebar-tools [data-lang-choice=en]").click();
    await page.waitForFunction(() => window.__prefLangs.includes("en"), null, { timeout: 10000 });
    await page.locator(".switcher-tab", { hasText: "Management" }).waitFor({ timeout: 5000 });
    assert(await page.evaluate(() => document.documentElement.lang) === "en", "lang is not en");
    const title = await page.locator(".workspace h2").innerText();
    assert(title.includes("not built yet"), "panel not redrawn: " + title);
    if (shots) await page.screenshot({ path: join(shots, "workspace-en.png") });
  });

  await check("the stored language wins over the web view's; the active area is kept in the document", async () => {
    // The save is debounced: reload only once the file holds both.
    const tracker = join(base, "picked root", "tracker.json");
    await until("the language and the area are saved", () => {
      const doc = JSON.parse(readFileSync(tracker, "utf8"));
      return doc.settings?.ui?.lang === "en" && doc.workspaces?.active === "notes";
    });
    await page.reload();
    await page.locator(".switcher-tab", { hasText: "Management" }).waitFor({ timeout: 15000 });
    assert(await page.evaluate(() => navigator.language) === "ru-RU", "the web view is not Russian");
    assert(await page.evaluate(() => document.documentElement.lang) === "en", "stored language not applied");
    assert(await page.locator(".workspace[data-area=notes]").count() === 1, "the active area was not kept");
    await page.locator(".titlebar-tools [data-lang-choice=ru]").click();
    await page.locator(".switcher-tab", { hasText: "Менеджмент" }).waitFor();
    await page.locator(".switcher-tab[data-area=manage]").click();
    await page.locator(".workspace[data-area=manage] [data-testid=manage]").waitFor();
  });

  await check("the entry document reads early and preloads the core and kernel modules and the first view's; the icon is served as built", async () => {
    const get = (path) => page.evaluate(async (p) => { const r = await fetch(p); return { type: r.headers.get("content-type"), text: await r.text() }; }, path);
    const html = (await get("/index.html")).text;
    for (const stem of ["core", "openInWorkspace", "ManageArea"])
      assert(new RegExp(`<link rel="modulepreload" crossorigin href="/assets/${stem}-[\\w-]{8}\\.js">`).test(html), "no preload of " + stem);
    // The early read of tracker.json first, written into the document, then one main module; after
    // the root element the script that draws the kept first screen.
    const scripts = html.match(/<script[^>]*>/g) ?? [];
    assert(scripts.length === 3 && scripts[0] === "<script>" && /^<script type="module" crossorigin src="\/assets\/index-/.test(scripts[1]) && scripts[2] === "<script>",
      "not the early read, one main module and the first screen: " + scripts);
    for (const file of ["early.js", "first.js"]) {
      const code = readFileSync(new URL("../" + file, import.meta.url), "utf8").trimEnd();
      assert(html.includes("<script>\n" + code + "\n</script>"), file + " is not written into the document as it is");
    }
    assert(html.indexOf('<div id="root"></div>') < html.lastIndexOf("<script>\n"), "the first screen's script comes before the root element");
    // The page's policy let them run.
    assert(await page.evaluate(() => typeof window.__vornEarly === "object" && typeof window.__vornFirst === "object"), "the inline scripts did not run");
    assert((html.match(/rel="stylesheet"/g) ?? []).length === 1, "not one stylesheet");
    const icon = await get("/favicon.svg");
    assert(icon.type?.startsWith("image/svg+xml"), "icon type " + icon.type);
    const want = readFileSync(new URL("../public/favicon.svg", import.meta.url), "utf8");
    assert(icon.text === want && want.length === 457, "icon differs");
  });

  await check("with no update commands there is no offer and no notice; both were asked in order", async () => {
    const asked = calls.filter((c) => c === "update_offer" || c === "update_check");
    assert(asked.slice(0, 2).join() === "update_offer,update_check", "asked: " + asked);
    assert(await page.getByTestId("update-notice").count() === 0, "an update notice is shown");
  });

  await check("the engine status is in the action log: flags off", async () => {
    const entry = await until("a render.engine entry", async () =>
      ((await ipc("actionlog_snapshot")).value ?? []).find((e) => e.name === "render.engine"));
    assert(entry.kind === "render" && entry.detail === "reason=flag-off", JSON.stringify(entry));
  });

  await check("the window controls exist only in a real window", async () => {
    for (const id of ["mode-compact", "mode-mini", "mode-pin"])
      assert(await page.getByTestId(id).count() === 0, id + " shown in the browser");
  });

  await check("a dropped file without its path: the notice, then the file dialog", async () => {
    // The page's own dialog call must have been answered before the test asks for what is left.
    const pageAsked = page.waitForResponse((r) => decodeURIComponent(new URL(r.url()).pathname) === "/ipc/plugin:dialog|open", { timeout: 30000 });
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(["x"], "plan.vornproject"));
      document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.getByTestId("notice").filter({ hasText: "Путь перетащенного файла не пришёл — выберите файл проекта в окне." }).waitFor({ timeout: 5000 });
    await pageAsked;
    // The scripted dialog answer is used up only when the page opened the dialog.
    const left = await ipc("plugin:dialog|open", { options: {} });
    assert(left.status === 200 && left.value === null, "the file dialog was not opened: " + JSON.stringify(left));
  });

  // The SIGTERM check needs the reloaded page's event stream; its answer means the bridge listens.
  let streamOpen = null;
  await check("a reload keeps the token and goes straight to the workspace", async () => {
    streamOpen = page.waitForResponse((r) => new URL(r.url()).pathname === "/ipc/events", { timeout: 15000 });
    await page.goto(`${origin}/`);
    await page.locator(".switcher").waitFor({ timeout: 15000 });
  });

  await check("no policy violations or page errors", async () => {
    assert(problems.length === 0, problems.join(" | "));
  });

  await check("the first SIGTERM becomes tray-exit-requested; the page quits with code 0", async () => {
    await streamOpen;
    app.proc.kill("SIGTERM");
    const timeout = new Promise((r) => setTimeout(() => r(null), 15000));
    const end = await Promise.race([app.exited, timeout]);
    assert(end !== null, "the program did not exit; last calls: " + calls.slice(-8).join(" "));
    assert(end.code === 0, "exit " + JSON.stringify(end));
  });
} catch (e) {
  setupFailed(e);
} finally {
  await tearDown(browser, app, base);
}

finish();
