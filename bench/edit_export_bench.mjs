// Figures, not a test: a 2 s built-in composition exported from the Edit area (click to the queue's
// «Готово», with the page's check of the file and its library row) against ffmpeg_export called
// over the same bridge with the records the page sent, and against that call followed by the same
// check (projfs_stamp and ffmpeg_probe, whose ffprobe run alone takes a large part of so short an
// export), runs alternated, medians and spread.
// Usage: node bench/edit_export_bench.mjs /path/to/vorn-rozirari [runs]
//   (default 7 runs of each; prints milliseconds; exits 1 over 1.1 × the call with its check)
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { web } from "./webdeps.mjs";

const { bridgeCall, homeEnv, launchBrowser, startApp, tearDown } = await import(pathToFileURL(join(web, "e2e/harness.mjs")).href);

const exe = process.argv[2];
const runs = Math.max(3, Number(process.argv[3]) || 7);
const LIMIT = 1.1;
if (!exe) { console.error("usage: edit_export_bench.mjs EXECUTABLE [RUNS]"); process.exit(2); }
const base = mkdtempSync(join(tmpdir(), "vorn-edit-bench-"));

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const spread = (xs) => `${Math.round(Math.min(...xs))}–${Math.round(Math.max(...xs))}`;

let app, browser, failed = false;
try {
  app = startApp(exe, homeEnv(base));
  const [, origin, token] = await app.line;
  await bridgeCall(origin, token, "init_storage_root", { path: join(base, "store") });
  browser = await launchBrowser(join(base, "chromium"));
  const page = await browser.newPage();
  await page.goto(`${origin}/#vorn-ipc-token=${token}`);
  await page.getByTestId("wizard-skip").click({ timeout: 30000 });
  await page.locator(".switcher-tab[data-area=edit]").click();
  await page.locator("[data-comp=scene-bars]").click();

  // The records of the page's own call, taken as it sends them.
  let sent = null;
  page.on("request", (r) => { if (r.url().includes("/ipc/ffmpeg_export")) sent = r.postData(); });

  const fromPage = async (n) => {
    await page.getByTestId("open-export").click();
    await page.getByTestId("export-name").fill("bench-page-" + n);
    // On the page's clock: from the click's event to the change that shows the item done (the
    // driver's own click and polling would add their waits to the page's side alone).
    await page.evaluate((k) => {
      window.__t0 = window.__t1 = 0;
      document.addEventListener("click", () => { window.__t0 = performance.now(); }, { capture: true, once: true });
      const watch = new MutationObserver(() => {
        if (document.querySelectorAll("[data-testid=queue-item]")[k]?.dataset.state === "done") { window.__t1 = performance.now(); watch.disconnect(); }
      });
      watch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-state"] });
    }, n);
    await page.getByTestId("export-start").click();
    await page.waitForFunction(() => window.__t1 > 0, null, { timeout: 120000 });
    return page.evaluate(() => window.__t1 - window.__t0);
  };
  const overBridge = async (n) => {
    const body = JSON.parse(sent);
    body.job = "bench-bridge-" + n;
    body.spec.name = "bench-bridge-" + n + ".mp4";
    const t0 = performance.now();
    const r = await bridgeCall(origin, token, "ffmpeg_export", body);
    if (r.status !== 200) throw new Error("ffmpeg_export: " + JSON.stringify(r.value));
    const bare = performance.now() - t0;
    await Promise.all([bridgeCall(origin, token, "projfs_stamp", { path: r.value.path }), bridgeCall(origin, token, "ffmpeg_probe", { path: r.value.path })]);
    return [bare, performance.now() - t0];
  };

  // One of each first, unmeasured: the page's module and ffmpeg's caches warm up.
  await fromPage(0);
  await overBridge(0);
  const pageMs = [], bridgeMs = [], checkedMs = [];
  const bridged = async (i) => { const [bare, checked] = await overBridge(i); bridgeMs.push(bare); checkedMs.push(checked); };
  for (let i = 1; i <= runs; i++) {
    if (i % 2) { pageMs.push(await fromPage(i)); await bridged(i); }
    else { await bridged(i); pageMs.push(await fromPage(i)); }
  }
  const bare = median(pageMs) / median(bridgeMs);
  const checked = median(pageMs) / median(checkedMs);
  console.log(`edit export, 2 s composition, ${runs} runs`);
  console.log(`  page                 median ${Math.round(median(pageMs))} ms (${spread(pageMs)})`);
  console.log(`  bridge, export only  median ${Math.round(median(bridgeMs))} ms (${spread(bridgeMs)})  page/this ${bare.toFixed(3)}`);
  console.log(`  bridge, with check   median ${Math.round(median(checkedMs))} ms (${spread(checkedMs)})  page/this ${checked.toFixed(3)} (limit ${LIMIT})`);
  failed = checked > LIMIT;
} finally {
  await tearDown(browser, app, base);
}
process.exit(failed ? 1 : 0);
