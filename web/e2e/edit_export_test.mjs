// The Edit area in headless Chromium against the real executable: a cut list made on its screen
// and kept in the project's home file, the export window's description and clips read and checked
// by the back end's own reader, the queue's phases and outcome, and the window without ffmpeg.
// Usage: node edit_export_test.mjs /path/to/vorn-rozirari
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { assert, bridgeCall, check, finish, homeEnv, launchBrowser, setupFailed, startApp, tearDown, until, withAppPage } from "./harness.mjs";

const exe = process.argv[2];
if (!exe) { console.error("usage: edit_export_test.mjs EXECUTABLE"); process.exit(2); }
const base = mkdtempSync(join(tmpdir(), "vorn-edit-"));
const store = join(base, "store");
const parent = join(base, "Проекты");
const media = join(base, "media");
mkdirSync(parent);
mkdirSync(media);
// A short clip with picture and sound, made by a real encoder.
const clipPath = join(media, "проба 1.mp4");
execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=2", "-f", "lavfi", "-i", "sine=f=440:d=2",
  "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clipPath], { timeout: 300000 });

function homeEntries(file) {
  const bytes = readFileSync(file);
  if (bytes[0] === 0x50 && bytes[1] === 0x4b) {
    const names = execFileSync("unzip", ["-Z1", file], { encoding: "utf8" }).split("\n").filter(Boolean);
    return Object.fromEntries(names.map((n) => [n, execFileSync("unzip", ["-p", file, n], { encoding: "utf8" })]));
  }
  return JSON.parse(bytes.toString("utf8"));
}

/** Picks an option of a select field by its shown label. */
async function choose(page, testId, label) {
  await page.getByTestId(testId).click();
  await page.getByRole("option", { name: label, exact: true }).click();
}

// What the back end answers while the encode itself is not built: the request was read and checked.
const READ_AND_CHECKED = "запрос прочитан и проверен";

let app, browser;
try {
  app = startApp(exe, homeEnv(base));
  const [tag, origin, token] = await app.line;
  assert(tag === "vorn-ipc", "no address line");
  assert((await bridgeCall(origin, token, "init_storage_root", { path: store })).status === 200, "no storage root");
  browser = await launchBrowser(join(base, "chromium"));
  const page = await browser.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(`${origin}/#vorn-ipc-token=${token}`);
  await page.getByTestId("wizard-skip").click({ timeout: 30000 });
  await page.getByTestId("manage").waitFor({ timeout: 15000 });
  const root = join(parent, "Ролик");
  const home = join(root, "project.vornd");

  await check("a project to keep the cut list in", async () => {
    await page.getByTestId("app-menu").click();
    await page.getByTestId("menu-projects").click();
    await page.getByTestId("projects-new").click();
    await page.locator("input[name=project-name]").fill("Ролик");
    await page.locator("input[name=project-parent]").fill(parent);
    await page.getByTestId("project-create-submit").click();
    await page.locator(`[data-testid=project-ws][data-root="${root}"]`).waitFor({ timeout: 15000 });
    await until("the home file", () => existsSync(home));
    // Esc goes back one level: to the list, then out of the screen.
    await page.keyboard.press("Escape");
    await page.getByTestId("project-row").waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("projects-modal").waitFor({ state: "detached" });
  });

  await check("the Edit area lists the built-in compositions and exports one: the back end reads the request whole", async () => {
    await page.locator(".switcher-tab[data-area=edit]").click();
    await page.getByTestId("edit-area").waitFor({ timeout: 15000 });
    await page.locator("[data-comp=scene-bars]").click();
    await page.getByTestId("open-export").click();
    await page.getByTestId("export-start").waitFor();
    await page.getByTestId("export-start").click();
    const item = page.getByTestId("queue-item").last();
    await item.locator("[data-testid=queue-error]").waitFor({ timeout: 30000 });
    const error = await item.locator("[data-testid=queue-error]").innerText();
    assert(error.includes(READ_AND_CHECKED), error);
  });

  await check("a cut list made on the screen: a file, a nested composition, numbers and a mute; kept in the home's areas/edit.json", async () => {
    await page.getByTestId("cut-new").click();
    await page.getByTestId("cut-editor").waitFor();
    await page.getByTestId("cut-path").fill(clipPath);
    await page.getByTestId("cut-len").fill("1.5");
    await page.getByTestId("cut-add").click();
    await choose(page, "cut-comp", "Вставка");
    await page.getByTestId("cut-clip").nth(1).waitFor();
    await page.getByTestId("cut-clip").first().locator("input[data-field=in]").fill("0.25");
    await page.getByTestId("cut-clip").first().getByRole("checkbox").check();
    const tab = await until("the cut list in the home file", () => {
      const entries = homeEntries(home);
      const tabs = JSON.parse(entries["areas/edit.json"] ?? "[]");
      const t = tabs.find((x) => x.type === "edit");
      const body = t && JSON.parse(t.content);
      return body?.clips?.length === 2 && body.clips[0].muted === true && body.clips[0].in === 0.25 ? { t, body } : null;
    });
    assert(tab.body.v === 1 && tab.body.w === 640 && tab.body.fps === 25, JSON.stringify(tab.body));
    assert(tab.body.clips[0].src === clipPath && tab.body.clips[0].out === 1.5, JSON.stringify(tab.body.clips[0]));
    assert(tab.body.clips[1].comp === "scene-inner" && tab.body.clips[1].at === 1.5, JSON.stringify(tab.body.clips[1]));
  });

  await check("exporting the cut list: its nested composition's render is asked first and read whole too", async () => {
    await page.getByTestId("open-export").click();
    await choose(page, "export-format", "MOV · ProRes");
    await page.getByTestId("export-start").click();
    const item = page.getByTestId("queue-item").last();
    await item.locator("[data-testid=queue-error]").waitFor({ timeout: 30000 });
    // The first request is the nested render's, and the back end read it too.
    const error = await item.locator("[data-testid=queue-error]").innerText();
    assert(error.includes(READ_AND_CHECKED), error);
    assert(await item.getAttribute("data-state") === "failed", await item.getAttribute("data-state"));
  });

  await check("no page errors", async () => { assert(problems.length === 0, problems.join("\n")); });

  await check("without ffmpeg the window says so and offers no format that needs an encoder", async () => {
    const dir = join(base, "bare");
    const env = homeEnv(dir);
    const bin = join(dir, "bin");
    mkdirSync(bin);
    for (const tool of ["unzip"]) if (existsSync("/usr/bin/" + tool)) symlinkSync("/usr/bin/" + tool, join(bin, tool));
    env.PATH = bin;
    execFileSync(exe, ["--invoke", "init_storage_root", JSON.stringify({ path: join(dir, "root") })], { env, encoding: "utf-8" });
    await withAppPage(browser, exe, env, async (p) => {
      const skip = p.getByTestId("wizard-skip");
      await Promise.race([skip.waitFor({ timeout: 30000 }).then(() => skip.click()), p.getByTestId("manage").waitFor({ timeout: 30000 })]);
      await p.locator(".switcher-tab[data-area=edit]").click();
      await p.getByTestId("open-export").click();
      await p.getByTestId("export-no-ffmpeg").waitFor({ timeout: 15000 });
      assert(await p.getByTestId("export-start").isDisabled(), "the export can start without ffmpeg");
      await p.getByTestId("export-format").click();
      const offered = await p.getByRole("option").allInnerTexts();
      for (const needs of ["GIF", "FFV1", "MP3", "FLAC", "Opus", "Анимированный WebP", "Последовательность TIFF"])
        assert(!offered.includes(needs), "offered without its encoder: " + needs);
      assert(offered.includes("MP4 · H.264") && offered.includes("WAV"), offered.join(", "));
    });
  });
} catch (e) {
  setupFailed(e);
} finally {
  await tearDown(browser, app, base);
}
finish();
