// The update notice installs a release signed with the build's own key, end to end: the page in
// headless Chromium, the program started from an installed tree, the local peer as the maker's
// server and the release site.
// Usage: node update_page_test.mjs /path/to/vorn-rozirari
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { assert, launchBrowser, check, finish, homeEnv, peerCtl as ctl, peerEnv, peerRequests, setupFailed, startApp, startPeer, tearDown, until } from "./harness.mjs";

const exe = process.argv[2];
if (!exe) { console.error("usage: update_page_test.mjs EXECUTABLE"); process.exit(2); }
const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const build = dirname(resolve(exe));
const base = mkdtempSync(join(tmpdir(), "vorn-update-page-"));
const VERSION = "0.9.300";
// One note more than the notice shows before the full list is opened.
const OFFER_NOTES = ["Исправлена загрузка", "Новый экран", "Быстрее старт", "Меньше памяти", "Пятая правка"];
// What the server lists between the running version and the offered one; a note with markup stays text.
const RELEASES = [
  { version: "0.9.298", notes: "Первая правка\n<b>Вторая</b> правка", notes_en: "First fix", released_at: 1764547200 },
  { version: VERSION, notes: OFFER_NOTES.join("\n"), notes_en: "", released_at: 1764633600 },
];

/** The program's tree: its executable and modules (linked, the install only renames folders). */
function makeTree(folder, label, runnable) {
  mkdirSync(folder, { recursive: true });
  if (runnable) {
    const files = [resolve(exe), ...readdirSync(build).filter((n) => /^libvorn-.*\.so$/.test(n)).map((n) => join(build, n))];
    for (const f of files) { try { linkSync(f, join(folder, basename(f))); } catch { copyFileSync(f, join(folder, basename(f))); } }
  } else {
    writeFileSync(join(folder, basename(exe)), "#!/bin/sh\n");
  }
  writeFileSync(join(folder, ".vorn-tree"), "");
  writeFileSync(join(folder, "release.txt"), label);
}

const peer = startPeer(join(base, "peer"));
let browser, app;
try {
  const info = await peer.info;
  const tree = join(base, "opt", "vorn");
  makeTree(tree, "installed", true);
  makeTree(join(base, "release", "vorn"), VERSION, false);
  const archive = join(base, `vorn-${VERSION}.tar.gz`);
  execFileSync("tar", ["-czf", archive, "-C", join(base, "release"), "vorn"]);
  const signature = execFileSync("python3", [join(repo, "scripts", "updater_key.py"), join(build, "updater-key"), "sign", archive]).toString().trim();
  const data = readFileSync(archive);
  await ctl(info, "/file", { path: `/vorn-${VERSION}.tar.gz`, host: "releases.test", body_b64: data.toString("base64") });
  await ctl(info, "/answer", { path: "/v1/updater/linux/x86_64/0.9.296", method: "GET", json: {
    version: VERSION, notes: OFFER_NOTES.join("\n"), pub_date: "2026-12-01T00:00:00Z",
    platforms: { "linux-x86_64": { signature, url: `https://releases.test:${info.ports.tls}/vorn-${VERSION}.tar.gz` } } } });
  await ctl(info, "/answer", { path: "/v1/release-notes", method: "GET", json: { items: RELEASES } });
  // The archive's second half comes after a long pause, so the bar is seen standing between the ends.
  await ctl(info, "/fault", { path: `/vorn-${VERSION}.tar.gz`, method: "GET", fault: "stall_body", seconds: 20 });

  const env = peerEnv(homeEnv(base, [join(base, "root")]), info);
  app = startApp(join(tree, basename(exe)), env);
  const [tag, origin, token] = await app.line;
  assert(tag === "vorn-ipc", "no address line");
  browser = await launchBrowser(join(base, "chromium"));
  const page = browser.pages()[0] ?? await browser.newPage();

  await check("the notice offers the release with its notes", async () => {
    await page.goto(`${origin}/#vorn-ipc-token=${token}`);
    await page.getByTestId("pick-folder").click({ timeout: 60000 });
    await page.waitForFunction((want) => document.querySelector("input[name=storage-root]")?.value === want, join(base, "root"), { timeout: 40000 });
    await page.getByTestId("setup-submit").click();
    await page.getByTestId("wizard-skip").click({ timeout: 60000 });
    const notice = page.getByTestId("update-notice");
    await notice.waitFor({ timeout: 120000 });
    const text = await notice.innerText();
    assert(text.includes(VERSION) && OFFER_NOTES.slice(0, 4).every((n) => text.includes(n)), "notice: " + text);
    assert(!text.includes(OFFER_NOTES[4]), "more than four notes before the full list: " + text);
  });

  await check("the release notes open in full, every release between the versions, as text", async () => {
    await page.getByTestId("update-more").click();
    const dialog = page.getByTestId("release-notes");
    await dialog.locator(`[data-release="${VERSION}"]`).waitFor({ timeout: 120000 });
    const releases = await dialog.locator("[data-release]").evaluateAll((els) => els.map((e) => [e.dataset.release, e.innerText]));
    assert(releases.map((r) => r[0]).join(" ") === `0.9.298 ${VERSION}`, "releases: " + JSON.stringify(releases));
    assert(releases[0][1].includes("Первая правка") && releases[0][1].includes("<b>Вторая</b> правка"), "first: " + releases[0][1]);
    assert(await dialog.locator("b").count() === 0, "a note became markup");
    assert(OFFER_NOTES.every((n) => releases[1][1].includes(n)), "second: " + releases[1][1]);
    const [req] = await peerRequests(info, "/v1/release-notes");
    const query = new URL(req.target, "https://x").searchParams;
    assert(query.get("from") === "0.9.296" && query.get("to") === VERSION && query.get("platform") === "linux", "query: " + req.target);
    await page.getByRole("button", { name: "Закрыть" }).click();
    await dialog.waitFor({ state: "detached", timeout: 60000 });
  });

  await check("installing shows the progress and swaps the signed release in", async () => {
    const notice = page.getByTestId("update-notice");
    await notice.getByRole("button", { name: "Установить" }).click();
    const bar = notice.getByTestId("update-progress");
    const midway = await until("the bar stands between the ends while the download waits", async () => {
      const v = Number(await bar.getAttribute("data-value"));
      return v > 0 && v < 100 ? v : null;
    }, 60000);
    assert(await notice.getByText(`Загружено ${midway}%`).count() === 1, "the bar and its text differ");
    await until("the installed tree holds the release", () => readFileSync(join(tree, "release.txt"), "utf8") === VERSION, 90000);
    await notice.getByText("Загружено 100%").waitFor({ timeout: 120000 });
    await notice.getByTestId("update-done").waitFor({ timeout: 120000 });
    assert(await bar.getAttribute("data-value") === "100", "the bar did not end full");
    assert(await page.getByTestId("update-error").count() === 0, "an error is shown");
    const old = readdirSync(join(base, "opt")).filter((n) => n.startsWith("vorn.old-"));
    assert(old.length === 1 && readFileSync(join(base, "opt", old[0], "release.txt"), "utf8") === "installed", "old tree: " + old);
  });
} catch (e) {
  setupFailed(e);
} finally {
  await tearDown(browser, app, base);
  peer.stop();
}
finish();
