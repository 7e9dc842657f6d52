// The update notice installs a release signed with the build's own key, end to end: the page in
// headless Chromium, the program started from an installed tree, the local peer as the maker's
// server and the release site.
// Usage: node update_page_test.mjs /path/to/vorn-rozirari
import { spawn, execFileSync } from "node:child_process";
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { assert, launchBrowser, check, finish, homeEnv, setupFailed, startApp, tearDown, until } from "./harness.mjs";

const exe = process.argv[2];
if (!exe) { console.error("usage: update_page_test.mjs EXECUTABLE"); process.exit(2); }
const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const build = dirname(resolve(exe));
const base = mkdtempSync(join(tmpdir(), "vorn-update-page-"));
const VERSION = "0.9.300";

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

/** The local peer; resolves to its info line. */
function startPeer() {
  const proc = spawn("python3", [join(repo, "tests", "peers", "maker.py"), "--dir", join(base, "peer")], { stdio: ["pipe", "pipe", "inherit"] });
  const info = new Promise((res, rej) => {
    createInterface({ input: proc.stdout }).once("line", (l) => res(JSON.parse(l)));
    proc.once("exit", () => rej(new Error("the peer ended before it printed its ports")));
  });
  return { proc, info };
}

async function ctl(info, path, body) {
  const r = await fetch(`http://127.0.0.1:${info.ports.plain}/_ctl${path}`, { method: body ? "POST" : "GET", headers: { "content-type": "application/json" }, body: body ? JSON.stringify(body) : undefined });
  return r.json();
}

const peer = startPeer();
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
    version: VERSION, notes: "Исправлена загрузка\nНовый экран", pub_date: "2026-12-01T00:00:00Z",
    platforms: { "linux-x86_64": { signature, url: `https://releases.test:${info.ports.tls}/vorn-${VERSION}.tar.gz` } } } });

  const env = homeEnv(base, [join(base, "root")]);
  for (const n of ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"]) delete env[n];
  env.VORN_TEST_NET = JSON.stringify({
    server_host: "maker.test", server_port: info.ports.tls, fixed_ip: "127.0.0.1",
    resolve: info.hosts.flatMap((h) => [`${h}:${info.ports.tls}:127.0.0.1`, `${h}:${info.ports.plain}:127.0.0.1`]),
    ca_file: info.ca_file, google_base: `https://google.test:${info.ports.tls}`,
  });
  app = startApp(join(tree, basename(exe)), env);
  const [tag, origin, token] = await app.line;
  assert(tag === "vorn-ipc", "no address line");
  browser = await launchBrowser(join(base, "chromium"));
  const page = browser.pages()[0] ?? await browser.newPage();

  await check("the notice offers the release with its notes", async () => {
    await page.goto(`${origin}/#vorn-ipc-token=${token}`);
    await page.getByTestId("pick-folder").click({ timeout: 15000 });
    await page.waitForFunction((want) => document.querySelector("input[name=storage-root]")?.value === want, join(base, "root"), { timeout: 10000 });
    await page.getByTestId("setup-submit").click();
    await page.getByTestId("wizard-skip").click({ timeout: 15000 });
    const notice = page.getByTestId("update-notice");
    await notice.waitFor({ timeout: 30000 });
    const text = await notice.innerText();
    assert(text.includes(VERSION) && text.includes("Исправлена загрузка") && text.includes("Новый экран"), "notice: " + text);
  });

  await check("installing shows the progress and swaps the signed release in", async () => {
    await page.getByTestId("update-notice").getByRole("button", { name: "Установить" }).click();
    await until("the installed tree holds the release", () => readFileSync(join(tree, "release.txt"), "utf8") === VERSION, 60000);
    await page.getByTestId("update-notice").getByText("Загружено 100%").waitFor({ timeout: 30000 });
    assert(await page.getByTestId("update-error").count() === 0, "an error is shown");
    const old = readdirSync(join(base, "opt")).filter((n) => n.startsWith("vorn.old-"));
    assert(old.length === 1 && readFileSync(join(base, "opt", old[0], "release.txt"), "utf8") === "installed", "old tree: " + old);
  });
} catch (e) {
  setupFailed(e);
} finally {
  await tearDown(browser, app, base);
  peer.proc.stdin.end();
  peer.proc.kill();
}
finish();
