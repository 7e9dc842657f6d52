// The Edit area in headless Chromium against the real executable and Debian's ffmpeg: a cut list
// made on its screen and kept in the project's home file, exports into a chosen folder checked with
// ffprobe, the library rows, no nested render left, cancel, an unwritable folder, an empty cut
// list and the window without ffmpeg.
// Usage: node edit_export_test.mjs /path/to/vorn-rozirari
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, symlinkSync } from "node:fs";
import { join } from "node:path";
import {
  assert, check, choose, editScratch, finish, homeEntries, homeEnv, newProject, openOnStore, setupFailed, tearDown, until, withAppPage,
} from "./harness.mjs";

const exe = process.argv[2];
if (!exe) { console.error("usage: edit_export_test.mjs EXECUTABLE"); process.exit(2); }
const { base, store, parent, media } = editScratch("vorn-edit-");
// A short clip with picture and sound, made by a real encoder.
const clipPath = join(media, "проба 1.mp4");
execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=2", "-f", "lavfi", "-i", "sine=f=440:d=2",
  "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clipPath], { timeout: 300000 });
// Long enough to be caught while it encodes.
const slowPath = join(media, "долгий.mp4");
execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=60", "-f", "lavfi", "-i", "sine=d=60",
  "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", slowPath], { timeout: 300000 });


const probe = (file) => JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_format", "-show_streams", "-of", "json", file], { encoding: "utf8" }));
const video = (doc) => doc.streams.find((x) => x.codec_type === "video");

const hold = {};
try {
  const { page, problems } = await openOnStore(exe, homeEnv(base), base, store, hold);
  const home = join(parent, "Ролик", "project.vornd");

  await check("a project to keep the cut list in", async () => {
    await newProject(page, parent, "Ролик");
    await until("the home file", () => existsSync(home));
  });

  // The export: the queue's bar seen moving, the item done with the file's path.
  async function exportAs(format, { dir = exportDir, name = null } = {}) {
    await page.getByTestId("open-export").click();
    await page.getByTestId("export-start").waitFor();
    if (format !== "MP4 · H.264") await choose(page, "export-format", format);
    if (name !== null) await page.getByTestId("export-name").fill(name);
    await page.getByTestId("export-dir").fill(dir ?? "");
    const before = await page.getByTestId("queue-item").count();
    await page.evaluate(() => {
      window.__ratios = [];
      window.__bars = new MutationObserver(() => {
        for (const bar of document.querySelectorAll("[data-testid=queue-bar]")) window.__ratios.push(Number(bar.dataset.ratio));
      });
      window.__bars.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["data-ratio"], childList: true });
    });
    await page.getByTestId("export-start").click();
    const item = page.getByTestId("queue-item").nth(before);
    await until(format + " finished", async () => !["waiting", "running"].includes(await item.getAttribute("data-state")), 120000);
    const ratios = await page.evaluate(() => { window.__bars.disconnect(); return window.__ratios; });
    const state = await item.getAttribute("data-state");
    const text = await item.innerText();
    const path = (await item.locator("[data-testid=queue-path]").count()) ? await item.locator("[data-testid=queue-path]").innerText() : null;
    return { state, text, path, ratios, item };
  }
  const exportDir = join(base, "Готовое");
  mkdirSync(exportDir);
  const exportFolder = join(store, "files", "_export");
  const noNested = () => !existsSync(exportFolder) || !readdirSync(exportFolder).some((n) => n.startsWith("_nested-"));
  const libraryHas = (path) => until("the library row of " + path, () => {
    try { return JSON.parse(readFileSync(join(store, "tracker.json"), "utf8")).media?.some((m) => m.extPath === path); } catch { return false; }
  });
  const moved = (ratios) => ratios.some((r) => r > 0 && r < 1);

  await check("a built-in composition exported as MP4 H.264 into a chosen folder: ffprobe agrees, the library has it", async () => {
    await page.locator(".switcher-tab[data-area=edit]").click();
    await page.getByTestId("edit-area").waitFor({ timeout: 60000 });
    await page.locator("[data-comp=scene-outer]").click();
    const r = await exportAs("MP4 · H.264", { name: "поля.mp4" });
    assert(r.state === "done", r.text);
    const file = join(exportDir, "поля.mp4");
    assert(r.path === file && existsSync(file), r.path);
    assert(moved(r.ratios), "the bar did not move: " + r.ratios.join(","));
    const v = video(probe(file));
    assert(v.width === 640 && v.height === 360 && v.r_frame_rate === "25/1", JSON.stringify(v));
    assert(Math.abs(Number(probe(file).format.duration) - 2) < 0.1, probe(file).format.duration);
    await libraryHas(file);
    assert(noNested(), "a nested render was left: " + readdirSync(exportFolder));
  });

  await check("a cut list made on the screen: a nested composition, a file, numbers and a mute; kept in the home's areas/edit.json", async () => {
    await page.getByTestId("cut-new").click();
    await page.getByTestId("cut-editor").waitFor();
    await choose(page, "cut-comp", "Вставка");
    await page.getByTestId("cut-clip").first().waitFor();
    await page.getByTestId("cut-path").fill(clipPath);
    await page.getByTestId("cut-len").fill("1.5");
    await page.getByTestId("cut-add").click();
    // Typed key by key, as a user does.
    const inField = page.getByTestId("cut-clip").nth(1).locator("input[data-field=in]");
    await inField.fill("");
    await inField.pressSequentially("0.25");
    await page.getByTestId("cut-clip").first().getByRole("checkbox").check();
    const tab = await until("the cut list in the home file", () => {
      const tabs = JSON.parse(homeEntries(home)["areas/edit.json"] ?? "[]");
      const t = tabs.find((x) => x.type === "edit");
      const body = t && JSON.parse(t.content);
      return body?.clips?.length === 2 && body.clips[0].muted === true && body.clips[1].in === 0.25 ? { t, body } : null;
    });
    assert(tab.body.v === 1 && tab.body.w === 640 && tab.body.fps === 25, JSON.stringify(tab.body));
    assert(tab.body.clips[0].comp === "scene-inner" && tab.body.clips[0].at === 0 && tab.body.clips[0].out === 1, JSON.stringify(tab.body.clips[0]));
    assert(tab.body.clips[1].src === clipPath && tab.body.clips[1].at === 1 && tab.body.clips[1].out === 1.5, JSON.stringify(tab.body.clips[1]));
  });

  // The cut: 1 s of the nested composition (muted), then 1.25 s of the clip with its sound.
  const cutLength = 2.25;

  await check("the cut list as MP4 H.264: picture and sound as the composition says, nested render gone", async () => {
    const r = await exportAs("MP4 · H.264", { name: "монтаж" });
    assert(r.state === "done", r.text);
    const file = join(exportDir, "монтаж.mp4");
    assert(r.path === file, r.path);
    assert(moved(r.ratios), "the bar did not move: " + r.ratios.join(","));
    const doc = probe(file);
    const v = video(doc);
    assert(v.width === 640 && v.height === 360 && v.r_frame_rate === "25/1", JSON.stringify(v));
    assert(doc.streams.some((x) => x.codec_type === "audio"), "no sound");
    assert(Math.abs(Number(doc.format.duration) - cutLength) < 0.15, doc.format.duration);
    await libraryHas(file);
    assert(noNested(), "a nested render was left: " + readdirSync(exportFolder));
  });

  await check("the cut list as ProRes, PNG sequence and WAV", async () => {
    const prores = await exportAs("MOV · ProRes", { name: "монтаж" });
    assert(prores.state === "done", prores.text);
    const mov = probe(join(exportDir, "монтаж.mov"));
    assert(video(mov).codec_name === "prores" && video(mov).width === 640, JSON.stringify(video(mov)));
    assert(mov.streams.some((x) => x.codec_type === "audio"), "no sound in the mov");

    // A sequence stays in the export folder: its frames are many files, not one to copy.
    const png = await exportAs("Последовательность PNG", { name: "кадры" });
    assert(png.state === "done", png.text);
    const frames = readdirSync(png.path).filter((n) => n.endsWith(".png")).sort();
    assert(Math.abs(frames.length - cutLength * 25) <= 1, frames.length + " frames");
    const first = video(probe(join(png.path, frames[0])));
    assert(first.width === 640 && first.height === 360, JSON.stringify(first));
    await libraryHas(png.path);

    const wav = await exportAs("WAV", { name: "звук" });
    assert(wav.state === "done", wav.text);
    const w = probe(join(exportDir, "звук.wav"));
    assert(w.streams.length === 1 && w.streams[0].codec_type === "audio", JSON.stringify(w.streams));
    assert(Math.abs(Number(w.format.duration) - cutLength) < 0.15, w.format.duration);
    assert(noNested(), "a nested render was left: " + readdirSync(exportFolder));
  });

  await check("a destination that cannot be written: the export is done and the warning names where the file is", async () => {
    const r = await exportAs("MP4 · H.264", { dir: join(base, "нет такой", "папки"), name: "мимо" });
    assert(r.state === "done", r.text);
    const real = join(exportFolder, "мимо.mp4");
    assert(r.path === real && existsSync(real), r.path);
    const warning = await r.item.locator("[data-testid=queue-warning]").innerText();
    assert(warning.includes(real), warning);
  });

  await check("a cancel during the encode: cancelled, no file, no temporaries", async () => {
    await page.getByTestId("cut-new").click();
    await page.getByTestId("cut-path").fill(slowPath);
    await page.getByTestId("cut-len").fill("60");
    await page.getByTestId("cut-add").click();
    await choose(page, "cut-comp", "Вставка");
    await page.getByTestId("cut-clip").nth(1).waitFor();
    await page.getByTestId("open-export").click();
    await page.getByTestId("export-name").fill("долго");
    await page.getByTestId("export-dir").fill(exportDir);
    await page.getByTestId("export-start").click();
    const item = page.getByTestId("queue-item").last();
    await until("the encode under way", async () => Number(await item.locator("[data-testid=queue-bar]").getAttribute("data-ratio")) > 0.3, 60000);
    assert((await item.innerText()).toLowerCase().includes("кодирование"), await item.innerText());
    await item.getByTestId("queue-cancel").click();
    await until("cancelled", async () => (await item.getAttribute("data-state")) === "cancelled", 30000);
    assert(await item.locator("[data-testid=queue-error]").count() === 0, "the cancel reads as an error");
    assert(!existsSync(join(exportDir, "долго.mp4")) && !existsSync(join(exportFolder, "долго.mp4")), "a file was left");
    assert(noNested(), "a nested render was left: " + readdirSync(exportFolder));
  });

  await check("a cut list with no clips ends without a file", async () => {
    await page.getByTestId("cut-new").click();
    await page.getByTestId("cut-editor").waitFor();
    const r = await exportAs("MP4 · H.264", { name: "пусто" });
    assert(r.state === "empty", r.text);
    assert(!existsSync(join(exportDir, "пусто.mp4")) && !existsSync(join(exportFolder, "пусто.mp4")), "a file was made");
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
    await withAppPage(hold.browser, exe, env, async (p) => {
      const skip = p.getByTestId("wizard-skip");
      await Promise.race([skip.waitFor({ timeout: 120000 }).then(() => skip.click()), p.getByTestId("manage").waitFor({ timeout: 120000 })]);
      await p.locator(".switcher-tab[data-area=edit]").click();
      await p.getByTestId("open-export").click();
      await p.getByTestId("export-no-ffmpeg").waitFor({ timeout: 60000 });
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
  await tearDown(hold.browser, hold.app, base);
}
finish();
