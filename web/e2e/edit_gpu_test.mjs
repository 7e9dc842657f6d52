// The engine route of the Edit area's export in headless Chromium against the real executable on
// lavapipe: the same compositions exported by the engine and by FFmpeg decode to the same frames;
// a GPU-only format with the engine off fails at once; a cancel in the middle leaves nothing; the
// bar climbs from the start of the frames to the end; with no usable Vulkan driver the export
// falls back to FFmpeg and says why.
// Usage: node edit_gpu_test.mjs /path/to/vorn-rozirari
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { assert, check, choose, editScratch, finish, homeEnv, newProject, openOnStore, setupFailed, tearDown, until, withAppPage } from "./harness.mjs";

const exe = process.argv[2];
if (!exe) { console.error("usage: edit_gpu_test.mjs EXECUTABLE"); process.exit(2); }
const LVP = process.env.VK_DRIVER_FILES || "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
const { base, store, parent, media } = editScratch("vorn-edit-gpu-");
// A clip of the composition's own size and rate, and a long one to be caught while it draws.
const clipPath = join(media, "проба.mp4");
execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=2",
  "-c:v", "libx264", "-pix_fmt", "yuv420p", clipPath], { timeout: 300000 });
const slowPath = join(media, "долгий.mp4");
execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=40",
  "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", slowPath], { timeout: 300000 });

/** Every frame of a PNG sequence folder as RGBA bytes, in order. */
function framesOf(dir) {
  const names = readdirSync(dir).filter((n) => n.endsWith(".png")).sort();
  return names.map((n) => execFileSync("ffmpeg", ["-v", "error", "-i", join(dir, n), "-f", "rawvideo", "-pix_fmt", "rgba", "-"], { maxBuffer: 1 << 26 }));
}

const hold = {};
try {
  const env = homeEnv(base);
  env.VK_DRIVER_FILES = LVP;
  const { page, problems } = await openOnStore(exe, env, base, store, hold);
  const exportDir = join(base, "Готовое");
  mkdirSync(exportDir);
  const exportFolder = join(store, "files", "_export");

  const engine = async (on) => {
    await page.getByTestId("app-menu").click();
    await page.getByTestId("menu-settings").click();
    await page.getByTestId("settings").waitFor();
    await page.locator("[data-section=engine]").click();
    await page.locator("[data-panel=engine]").waitFor();
    for (const flag of ["enabled", "export"]) {
      const sw = page.locator(`input[data-engine=${flag}]`).first();
      if ((await sw.isChecked()) !== on) await sw.click({ force: true });
      await until(`${flag} ${on}`, async () => (await sw.isChecked()) === on);
    }
    await page.keyboard.press("Escape");
    await page.getByTestId("settings").waitFor({ state: "detached" });
  };

  // One export from the window; the bar's ratios as they were seen.
  async function exportAs(format, name, { dir = exportDir, settle = true } = {}) {
    await page.getByTestId("open-export").click();
    await page.getByTestId("export-start").waitFor();
    if (format !== "MP4 · H.264") await choose(page, "export-format", format);
    await page.getByTestId("export-name").fill(name);
    await page.getByTestId("export-dir").fill(dir);
    const before = await page.getByTestId("queue-item").count();
    await page.evaluate(() => {
      window.__ratios = [];
      window.__bars?.disconnect();
      window.__bars = new MutationObserver(() => {
        for (const bar of document.querySelectorAll("[data-testid=queue-bar]")) window.__ratios.push(Number(bar.dataset.ratio));
      });
      window.__bars.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["data-ratio"], childList: true });
    });
    await page.getByTestId("export-start").click();
    const item = page.getByTestId("queue-item").nth(before);
    if (!settle) return { item };
    await until(name + " finished", async () => !["waiting", "running"].includes(await item.getAttribute("data-state")), 300000);
    const ratios = await page.evaluate(() => window.__ratios);
    const route = (await item.locator("[data-testid=queue-route]").count()) ? await item.locator("[data-testid=queue-route]").getAttribute("data-route") : null;
    const path = (await item.locator("[data-testid=queue-path]").count()) ? await item.locator("[data-testid=queue-path]").innerText() : null;
    return { state: await item.getAttribute("data-state"), text: await item.innerText(), route, path, ratios, item };
  }

  await check("a GPU-only format with the engine off fails at once with the engine's message", async () => {
    await page.locator(".switcher-tab[data-area=edit]").click();
    await page.getByTestId("edit-area").waitFor({ timeout: 60000 });
    await page.locator("[data-comp=scene-bars]").click();
    await page.getByTestId("open-frame").click();
    await choose(page, "frame-format", "EXR");
    const before = await page.getByTestId("queue-item").count();
    await page.getByTestId("frame-start").click();
    const item = page.getByTestId("queue-item").nth(before);
    await until("failed", async () => (await item.getAttribute("data-state")) === "failed", 30000);
    const text = await item.locator("[data-testid=queue-error]").innerText();
    assert(text.startsWith("Этот формат пишет только экспорт движком, а движок этот монтаж не соберёт: ") && text.includes("выключен"), text);
  });

  await check("a project and a cut list: a nested composition, then a clip of a file", async () => {
    await newProject(page, parent, "Ролик");
    await page.getByTestId("cut-new").click();
    await page.getByTestId("cut-editor").waitFor();
    await choose(page, "cut-comp", "Вставка");
    await page.getByTestId("cut-clip").first().waitFor();
    await page.getByTestId("cut-path").fill(clipPath);
    await page.getByTestId("cut-len").fill("1.2");
    await page.getByTestId("cut-add").click();
    await page.getByTestId("cut-clip").nth(1).waitFor();
  });

  let ffmpegFrames = null;
  await check("the cut list by FFmpeg, then by the engine: the same frames, the bar from 0.03 to the end", async () => {
    const f = await exportAs("Последовательность PNG", "через-ffmpeg");
    assert(f.state === "done" && f.route === null, f.text);
    ffmpegFrames = framesOf(f.path);
    await engine(true);
    const g = await exportAs("Последовательность PNG", "через-движок");
    assert(g.state === "done", g.text);
    assert(g.route === "gpu", "not drawn by the engine: " + g.text);
    const gpuFrames = framesOf(g.path);
    assert(gpuFrames.length === ffmpegFrames.length && gpuFrames.length === 55, `${gpuFrames.length} frames against ${ffmpegFrames.length}`);
    let worst = 0, differing = 0;
    for (let i = 0; i < gpuFrames.length; i++) {
      const a = gpuFrames[i], b = ffmpegFrames[i];
      assert(a.length === b.length && a.length === 640 * 360 * 4, `frame ${i}: ${a.length} bytes against ${b.length}`);
      let d = 0;
      for (let k = 0; k < a.length; k++) d = Math.max(d, Math.abs(a[k] - b[k]));
      if (d) differing++;
      worst = Math.max(worst, d);
    }
    console.log(`      engine against FFmpeg: ${differing} of ${gpuFrames.length} frames differ, largest code difference ${worst}`);
    assert(worst === 0, `the engine's frames differ from FFmpeg's by up to ${worst} in ${differing} frames`);
    const seen = g.ratios.filter((r) => r > 0);
    assert(seen.length > 0 && seen.every((r, i) => i === 0 || r >= seen[i - 1]), "the bar went back: " + seen.join(","));
    assert(seen.some((r) => r >= 0.03 && r < 0.5) && seen.some((r) => r > 0.5), "the bar did not climb: " + seen.join(","));
  });

  await check("a cancel in the middle of the engine's frames: cancelled, nothing left", async () => {
    await page.getByTestId("cut-new").click();
    await page.getByTestId("cut-editor").waitFor();
    await page.getByTestId("cut-path").fill(slowPath);
    await page.getByTestId("cut-len").fill("40");
    await page.getByTestId("cut-add").click();
    await page.getByTestId("cut-clip").first().waitFor();
    const { item } = await exportAs("MP4 · H.264", "долго", { settle: false });
    try {
      await until("the frames under way", async () => Number(await item.locator("[data-testid=queue-bar]").getAttribute("data-ratio")) > 0.2, 120000);
    } catch (e) { throw new Error(e.message + " — " + (await item.innerText()).replace(/\s+/g, " ")); }
    await item.getByTestId("queue-cancel").click();
    await until("cancelled", async () => (await item.getAttribute("data-state")) === "cancelled", 60000);
    assert(await item.locator("[data-testid=queue-error]").count() === 0, "the cancel reads as an error");
    await until("no file or work file left", () => !existsSync(join(exportDir, "долго.mp4"))
      && (!existsSync(exportFolder) || !readdirSync(exportFolder).some((n) => n.includes("долго"))), 30000);
    // The session is gone: the next engine export under the engine runs through.
    const again = await exportAs("MP4 · H.264", "после");
    assert(again.state === "done" && again.route === "gpu", again.text);
  });

  await check("no page errors", async () => { assert(problems.length === 0, problems.join("\n")); });

  await check("with a Vulkan driver list naming an empty file the export falls back to FFmpeg and keeps the reason", async () => {
    hold.app.proc.kill("SIGKILL");
    await hold.app.exited;
    hold.app = null;
    const empty = join(base, "empty.json");
    writeFileSync(empty, "");
    const env2 = { ...env, VK_DRIVER_FILES: empty };
    await withAppPage(hold.browser, exe, env2, async (p) => {
      await p.locator(".switcher-tab[data-area=edit]").click({ timeout: 120000 });
      await p.getByTestId("edit-area").waitFor({ timeout: 60000 });
      await p.locator("[data-comp=scene-bars]").click();
      await p.getByTestId("open-export").click();
      await p.getByTestId("export-name").fill("запасной");
      await p.getByTestId("export-dir").fill(exportDir);
      await p.getByTestId("export-start").click();
      const item = p.getByTestId("queue-item").last();
      await until("done", async () => !["waiting", "running"].includes(await item.getAttribute("data-state")), 120000);
      assert((await item.getAttribute("data-state")) === "done", await item.innerText());
      const route = item.locator("[data-testid=queue-route]");
      assert((await route.getAttribute("data-route")) === "ffmpeg", await item.innerText());
      assert((await route.innerText()).includes("нет адаптера: "), await route.innerText());
      const v = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_streams", "-of", "json", join(exportDir, "запасной.mp4")], { encoding: "utf8" }));
      assert(v.streams.some((s) => s.codec_type === "video" && s.width === 640), JSON.stringify(v.streams));
    });
  });
} catch (e) {
  setupFailed(e);
} finally {
  await tearDown(hold.browser, hold.app, base);
}
finish();
