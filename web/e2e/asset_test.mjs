// The page in headless Chromium shows a picture and plays a clip from the user's disk through the
// bridge's /asset/ route: the token travels as the page's cookie, and a seek is answered with
// ranges in the order the player asks for them.
// Usage: node asset_test.mjs <path to vorn-rozirari>
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, statSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { assert, bridgeCall, check, finish, homeEnv, launchBrowser, setupFailed, startApp, tearDown, until } from "./harness.mjs";

const exe = process.argv[2];
const base = mkdtempSync(join(tmpdir(), "vorn-asset-page-"));
const store = join(base, "store");
mkdirSync(store);
const pic = join(store, "кадр #1.png");
const clip = join(store, "clip 1.webm");
const ffmpeg = (...args) => execFileSync("ffmpeg", ["-v", "error", "-y", ...args], { timeout: 300000 });
ffmpeg("-f", "lavfi", "-i", "color=red:s=32x16", "-frames:v", "1", pic);
// Noise keeps the encoder from shrinking the clip into a few answers of 1,024,000 bytes.
ffmpeg("-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=40,noise=alls=40:allf=t", "-c:v", "libvpx",
  "-b:v", "4M", "-qmin", "0", "-qmax", "4", "-deadline", "realtime", "-cpu-used", "8", "-g", "10", clip);
const size = statSync(clip).size;

const app = startApp(exe, homeEnv(base));
let browser;
try {
  const [tag, origin, token] = await app.line;
  assert(tag === "vorn-ipc", "no address line");
  const root = await bridgeCall(origin, token, "init_storage_root", { path: store });
  assert(root.status === 200, "storage root: " + JSON.stringify(root));
  browser = await launchBrowser(join(base, "chromium"));
  const page = browser.pages()[0] ?? await browser.newPage();
  const asked = [];
  page.on("response", async (res) => {
    if (!res.url().includes("/asset/") || !res.url().includes("clip")) return;
    const range = (await res.request().allHeaders()).range ?? null;
    asked.push({ range, status: res.status(), contentRange: res.headers()["content-range"] ?? null });
  });
  await page.goto(`${origin}/#vorn-ipc-token=${token}`);
  await until("the page's cookie", async () => (await browser.cookies()).some((c) => c.name === "vorn-ipc-token"));
  const url = (path) => `${origin}/asset/${encodeURIComponent(path)}`;

  await check("a picture from the disk, the token as the page's own cookie", async () => {
    const cookie = (await browser.cookies()).find((c) => c.name === "vorn-ipc-token");
    assert(cookie.sameSite === "Strict" && cookie.value === token, JSON.stringify(cookie));
    const got = await page.evaluate((src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
      img.onerror = () => resolve("error");
      img.src = src;
      document.body.appendChild(img);
    }), url(pic));
    assert(JSON.stringify(got) === "[32,16]", "picture: " + JSON.stringify(got));
  });

  await check("a clip plays, and a seek near its end is answered with ranges", async () => {
    const meta = await page.evaluate((src) => new Promise((resolve) => {
      const v = document.createElement("video");
      v.muted = true;
      v.onerror = () => resolve("error " + v.error?.code);
      v.addEventListener("loadedmetadata", () => resolve([v.duration, v.videoWidth]), { once: true });
      v.src = src;
      document.body.appendChild(v);
      window.__clip = v;
    }), url(clip));
    assert(Array.isArray(meta) && Math.abs(meta[0] - 40) < 1 && meta[1] === 160, "metadata: " + JSON.stringify(meta));
    const got = await page.evaluate(() => new Promise((resolve) => {
      const v = window.__clip;
      v.addEventListener("seeked", () => {
        v.play().then(() => {
          const start = v.currentTime;
          const tick = () => (v.currentTime > start + 0.2 ? resolve([start, v.readyState]) : setTimeout(tick, 50));
          tick();
        }, (e) => resolve(String(e)));
      }, { once: true });
      v.currentTime = 35;
    }));
    assert(Array.isArray(got) && got[0] >= 34 && got[1] >= 2, "after the seek: " + JSON.stringify(got));
    // Answers are counted as they arrive, so the player's first requests may still be landing:
    // judge the whole set, not its order of arrival.
    const span = (a) => /^bytes (\d+)-(\d+)\//.exec(a.contentRange ?? "");
    const late = await until("an answer past the middle", () => asked.some((a) => {
      const m = span(a);
      return m && Number(m[1]) > size / 2;
    }) && asked);
    // Every answer is the range it was asked for, and the seek asked for bytes near the end
    // without reading the file from the start up to there.
    let early = 0;
    for (const a of late) {
      assert(a.status === 206 && a.range, "an answer without a range: " + JSON.stringify(a));
      const m = /^bytes=(\d+)-/.exec(a.range);
      assert(m && a.contentRange.startsWith(`bytes ${m[1]}-`) && a.contentRange.endsWith(`/${size}`),
        "answered out of order: " + JSON.stringify(a));
      const r = span(a);
      if (Number(r[1]) < size / 2) early += Number(r[2]) - Number(r[1]) + 1;
    }
    assert(early < size / 2, "the file was read from the start up to the seek: " + JSON.stringify(late));
  });
} catch (e) {
  setupFailed(e);
}
await tearDown(browser, app, base);
finish();
