// The download settings in headless Chromium against the real executable, with the local peer as
// the maker's server and the model hub: the FFmpeg download shows its progress and ends with the
// status "available" (a first try the server breaks off offers the network report, which is shown
// and copied), a model install that the hub cuts short resumes with the bar where it stood, and a
// stopped install keeps its part for the next one.
// Usage: node downloads_test.mjs /path/to/vorn-rozirari   (VORN_PAGE_SHOTS=dir keeps screenshots)
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { assert, bridgeCall, check, finish, homeEnv, launchBrowser, peerCtl as ctl, peerEnv, peerRequests as requests, setupFailed, startApp, startPeer, tearDown, until } from "./harness.mjs";

const exe = process.argv[2] && resolve(process.argv[2]);
if (!exe) { console.error("usage: downloads_test.mjs EXECUTABLE"); process.exit(2); }
const base = mkdtempSync(join(tmpdir(), "vorn-downloads-"));
const shots = process.env.VORN_PAGE_SHOTS || null;
const shot = async (page, name) => { if (shots) await page.screenshot({ path: join(shots, name + ".png") }); };
const sha = (data) => createHash("sha256").update(data).digest("hex");

const header = (req, name) => (req.headers.find(([k]) => k.toLowerCase() === name) ?? [])[1];

/** A zip as a release would ship it: the real ffmpeg and ffprobe inside a folder, with documents
 *  (one large enough that the download takes several progress steps). */
function ffmpegZip() {
  const folder = join(base, "zip", "ffmpeg-8");
  mkdirSync(join(folder, "bin"), { recursive: true });
  mkdirSync(join(folder, "doc"), { recursive: true });
  for (const name of ["ffmpeg", "ffprobe"]) writeFileSync(join(folder, "bin", name), readFileSync("/usr/bin/" + name), { mode: 0o755 });
  writeFileSync(join(folder, "doc", "manual.txt"), Buffer.alloc(4 << 20, 7));
  writeFileSync(join(folder, "LICENSE"), "text");
  const out = join(base, "ffmpeg.zip");
  // Stored, not deflated, so the archive is as big as its members.
  execFileSync("zip", ["-q", "-r", "-0", out, "ffmpeg-8"], { cwd: join(base, "zip") });
  return readFileSync(out);
}

/** Observes one download bar and records every fraction it shows. */
async function watchBar(page, id) {
  await page.evaluate((id) => {
    const seen = (window.__bars ??= {});
    seen[id] = [];
    const note = () => {
      const el = document.querySelector(`[data-testid="progress-${id}"]`);
      const v = el?.getAttribute("data-ratio");
      if (v) { const n = Number(v); if (seen[id].at(-1) !== n) seen[id].push(n); }
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-ratio"] });
  }, id);
}
const barValues = (page, id) => page.evaluate((id) => window.__bars?.[id] ?? [], id);

const peer = startPeer(join(base, "peer"));
let browser, app;
try {
  const info = await peer.info;
  const hub = `https://hub.test:${info.ports.tls}`;
  const zip = ffmpegZip();
  const zipPath = "/assets/ffmpeg/test.zip";
  await ctl(info, "/file", { path: zipPath, host: "maker.test", body_b64: zip.toString("base64") });
  // The server's build question answers nothing usable, so the test catalogue's build is fetched.
  await ctl(info, "/answer", { path: "/v1/ffmpeg/linux/x86_64", method: "GET", status: 503, json: { error: "down" } });
  const weightsSize = 3 << 20;
  const weights = await ctl(info, "/file", { path: "/open/chat/resolve/r1/chat.gguf", host: "hub.test", generate: { size: weightsSize, seed: 11 } });
  const small = await ctl(info, "/file", { path: "/open/tiny/resolve/r1/tiny.bin", host: "hub.test", generate: { size: 2 << 20, seed: 5 } });
  const catalogue = join(base, "catalogue.json");
  writeFileSync(catalogue, JSON.stringify({
    ffmpeg: { version: "8.0-test", url: `https://maker.test:${info.ports.tls}${zipPath}`, sha256: sha(zip), size: zip.length },
    hub,
    models: [
      { id: "chat", label: "Чат-модель", role: "llm", purpose: "Ассистент: проверка (3 МБ)", manual_url: hub + "/open/chat",
        assets: [{ path: "chat.gguf", url: hub + "/open/chat/resolve/r1/chat.gguf", sha256: weights.sha256, size: weightsSize, file_size: weightsSize }] },
      { id: "tiny", label: "Малая модель", role: "llm", purpose: "Ассистент: остановка (2 МБ)", manual_url: hub + "/open/tiny",
        assets: [{ path: "tiny.bin", url: hub + "/open/tiny/resolve/r1/tiny.bin", sha256: small.sha256, size: 2 << 20, file_size: 2 << 20 }] },
      // Native code with no digest fixed: never installed, whatever is tried.
      { id: "native", label: "Родная библиотека", role: "effect", purpose: "Холст: проверка (1 МБ)", manual_url: hub + "/open/native",
        assets: [{ path: "libnative.so", url: hub + "/open/native/libnative.so", size: 1 << 20, file_size: 1 << 20, native: true }] },
    ],
  }));

  const env = peerEnv(homeEnv(base, [join(base, "root")]), info, { catalogue });
  // No ffmpeg on the program's search path: only the download can give it one.
  const bin = join(base, "bin");
  mkdirSync(bin);
  for (const tool of ["tar", "gzip"]) for (const d of ["/usr/bin", "/bin"]) if (existsSync(join(d, tool)) && !existsSync(join(bin, tool))) symlinkSync(join(d, tool), join(bin, tool));
  env.PATH = bin;
  // No session bus: a hub token kept in the desktop's keyring stays out of these installs.
  delete env.DBUS_SESSION_BUS_ADDRESS;
  app = startApp(exe, env);
  const [tag, origin, token] = await app.line;
  assert(tag === "vorn-ipc", "no address line");
  browser = await launchBrowser(join(base, "chromium"));
  const page = browser.pages()[0] ?? await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(`${origin}/#vorn-ipc-token=${token}`);
  await page.getByTestId("pick-folder").click({ timeout: 60000 });
  await page.waitForFunction((want) => document.querySelector("input[name=storage-root]")?.value === want, join(base, "root"), { timeout: 40000 });
  await page.getByTestId("setup-submit").click();
  await page.getByTestId("wizard-skip").click({ timeout: 60000 });
  await page.getByTestId("app-menu").click();
  await page.getByTestId("menu-settings").click();
  await page.getByTestId("settings").waitFor();
  const section = async (id) => { await page.locator(`[data-section=${id}]`).click(); await page.locator(`[data-panel=${id}]`).waitFor(); };
  const install = join(base, "data", "com.mavrel.quorbapp", "ffmpeg");

  await check("without ffmpeg the screen says so and offers the download with its size", async () => {
    await section("ffmpeg");
    await page.locator("[data-testid=ffmpeg-status][data-available=false]").waitFor({ timeout: 120000 });
    const button = await page.getByTestId("ffmpeg-fetch").innerText({ timeout: 60000 });
    assert(button.includes("8.0-test") && button.includes("МБ"), "button: " + button);
  });

  await check("a download the server breaks off ends in a clear message and offers the network report, shown and copied", async () => {
    // Two resets: the client sends a request again once on a fresh connection when a reused one dies
    // before answering, so one reset alone is not a failure the user sees.
    await ctl(info, "/fault", { path: zipPath, fault: "reset", count: 2 });
    await page.getByTestId("ffmpeg-fetch").click();
    const error = await page.getByTestId("ffmpeg-fetch-error").innerText({ timeout: 120000 });
    assert(/[А-Яа-я]/.test(error) && !/^(net|dl):/.test(error), "error: " + error);
    const report = page.getByTestId("ffmpeg-section").getByTestId("net-report");
    await report.getByTestId("net-report-show").click();
    const text = await report.getByTestId("net-report-text").innerText({ timeout: 60000 });
    assert(text.startsWith("Vorn Rozirari — отчёт о сети") && text.includes("сертификат:") && text.includes("последние строки сетевого журнала:"), "report: " + text);
    // The failed download is among the network log's last lines.
    assert(text.includes("ffmpeg"), "the download is not in the report: " + text);
    await report.getByTestId("net-report-copy").click();
    await report.getByTestId("net-report-copied").waitFor({ timeout: 40000 });
    const clip = await bridgeCall(origin, token, "plugin:clipboard-manager|read_text");
    assert(clip.status === 200 && (clip.value === text || clip.value === text.replace(/\n$/, "")), "clipboard: " + JSON.stringify(clip.value).slice(0, 200));
  });

  await check("the FFmpeg download shows its progress and ends with the status available, from the download", async () => {
    await ctl(info, "/fault", { path: zipPath, fault: "drip", bytes: 262144, interval: 0.05 });
    await watchBar(page, "ffmpeg");
    await page.getByTestId("ffmpeg-fetch").click();
    await page.locator("[data-testid=ffmpeg-status][data-available=true]").waitFor({ timeout: 120000 });
    const origin_ = await page.getByTestId("ffmpeg-origin").getAttribute("data-origin");
    assert(origin_ === "download", "origin: " + origin_);
    const seen = await barValues(page, "ffmpeg");
    assert(seen.some((v) => v > 0 && v < 1), "no progress in between: " + seen);
    assert(seen.every((v, i) => i === 0 || v >= seen[i - 1]), "the bar went back: " + seen);
    assert(statSync(join(install, "ffmpeg")).isFile() && readFileSync(join(install, "version.txt"), "utf8") === "8.0-test", "install folder");
    assert(!existsSync(join(install, "manual.txt")), "documents were unpacked");
    assert(await page.getByTestId("ffmpeg-fetch").count() === 0, "the download is still offered");
    assert(await page.getByTestId("ffmpeg-fetch-error").count() === 0, "an error is still shown");
    await shot(page, "ffmpeg");
  });

  await check("the licence text opens in full", async () => {
    await page.getByTestId("ffmpeg-license").click();
    const text = await page.getByTestId("ffmpeg-license-text").innerText({ timeout: 40000 });
    assert(text.startsWith("FFmpeg") && text.includes("GPL-3.0-or-later") && text.includes("Сайт проекта"), "licence: " + text.slice(0, 200));
    await page.getByTestId("ffmpeg-license-close").click();
    await page.getByTestId("ffmpeg-license-text").waitFor({ state: "detached", timeout: 40000 });
  });

  await check("the hardware encoders ffmpeg lists are tried here: each shows what a run of ffmpeg itself gives", async () => {
    const list = page.getByTestId("ffmpeg-encoders");
    await list.waitFor({ timeout: 120000 });
    await until("every encoder tried", async () => (await list.locator("[data-test=testing]").count()) === 0, 120000);
    const shown = await list.locator("[data-encoder]").evaluateAll((els) => els.map((e) => [e.dataset.encoder, e.dataset.test]));
    assert(shown.length > 0, "no encoder listed");
    for (const [name, state] of shown) {
      let works = true;
      try {
        execFileSync(join(install, "ffmpeg"), ["-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=1",
          "-c:v", name, "-t", "1", "-f", "null", "-"], { stdio: "ignore", timeout: 120000 });
      } catch { works = false; }
      assert(state === (works ? "works" : "fails"), `${name}: shown ${state}, ffmpeg ${works ? "works" : "fails"}`);
    }
  });

  const chatFile = join(base, "root", "files", "_models", "chat", "chat.gguf");
  await check("a model install the hub cuts short resumes with a range and the bar keeps its place", async () => {
    await section("models");
    const row = page.locator("[data-model=chat]");
    await row.waitFor({ timeout: 60000 });
    assert(await row.getAttribute("data-state") === "missing", "state before");
    const cut = weightsSize / 2;
    await ctl(info, "/fault", { path: "/open/chat/resolve/r1/chat.gguf", fault: "cut", after: cut });
    await watchBar(page, "chat");
    await row.getByTestId("model-install").click();
    await page.locator("[data-model=chat][data-state=ready]").waitFor({ timeout: 120000 });
    const seen = await barValues(page, "chat");
    assert(seen.some((v) => v >= 0.4 && v <= 0.5), "the cut point was not shown: " + seen);
    assert(seen.every((v, i) => i === 0 || v >= seen[i - 1]), "the bar went back: " + seen);
    const reqs = await requests(info, "/open/chat/resolve/r1/chat.gguf");
    assert(reqs.length === 2 && header(reqs[1], "range") === `bytes=${cut}-`, "requests: " + JSON.stringify(reqs.map((r) => header(r, "range") ?? null)));
    assert(sha(readFileSync(chatFile)) === weights.sha256, "the installed file differs");
    assert(await row.getByTestId("install-error").count() === 0, "an error is shown");
    await shot(page, "models");
  });

  await check("a stopped install keeps its part; the next one continues from it", async () => {
    const row = page.locator("[data-model=tiny]");
    const path = "/open/tiny/resolve/r1/tiny.bin";
    const part = join(base, "root", "files", "_models", "tiny", "tiny.bin.part");
    await ctl(info, "/fault", { path, fault: "stall_body", after: 1 << 20, seconds: 600 });
    await watchBar(page, "tiny");
    await row.getByTestId("model-install").click();
    await until("half of the file shown", async () => (await barValues(page, "tiny")).some((v) => v >= 0.45), 60000);
    await row.getByTestId("model-cancel").click();
    const error = await row.getByTestId("install-error").innerText({ timeout: 60000 });
    assert(error.includes("остановлена") && error.includes("того же места"), "error: " + error);
    assert(await row.getAttribute("data-state") === "missing", "state after the stop");
    assert(statSync(part).size === 1 << 20, "part file: " + (existsSync(part) ? statSync(part).size : "none"));
    await row.getByTestId("model-install").click();
    await page.locator("[data-model=tiny][data-state=ready]").waitFor({ timeout: 120000 });
    const reqs = await requests(info, path);
    assert(reqs.length === 2 && header(reqs[1], "range") === `bytes=${1 << 20}-`, "requests: " + JSON.stringify(reqs.map((r) => header(r, "range") ?? null)));
  });

  await check("rows of areas not built are marked; a refusal that cannot change names the folder and offers no retry", async () => {
    await page.locator("[data-model=chat] [data-testid=model-unused][data-area=assistant]").waitFor();
    await page.locator("[data-model=native] [data-testid=model-unused][data-area=canvas]").waitFor();
    const row = page.locator("[data-model=native]");
    await row.getByTestId("model-install").click();
    const error = await row.getByTestId("install-error").innerText({ timeout: 120000 });
    const folder = join(base, "root", "files", "_models", "native");
    assert(error.includes("без закреплённой контрольной суммы") && error.includes(join(folder, "libnative.so")), "error: " + error);
    assert(await row.getByTestId("model-install").count() === 0, "a retry is offered for what cannot change");
    assert((await requests(info, "/open/native/libnative.so")).length === 0, "the native file was fetched");
  });

  await check("removing a model deletes its folder and the list shows it missing", async () => {
    const row = page.locator("[data-model=chat]");
    await row.getByTestId("model-remove").click();
    await page.locator("[data-model=chat][data-state=missing]").waitFor({ timeout: 120000 });
    assert(!existsSync(dirname(chatFile)), "the model folder is still there");
  });

  await check("the hub token field: left empty the kept token is asked for, «Не использовать» or an erased field asks for none", async () => {
    const row = page.locator("[data-model=chat]");
    const field = page.getByTestId("hub-token");
    // The installs are answered here, so only what the page sends counts.
    const bodies = [];
    await page.route(`${origin}/ipc/model_install`, async (route) => {
      bodies.push(JSON.parse(route.request().postData()));
      await route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify("net:timeout") });
    });
    const installWith = async () => {
      const before = bodies.length;
      await row.getByTestId("model-install").click();
      await until("the install was asked for", async () => bodies.length === before + 1, 30000);
      await row.getByTestId("install-error").waitFor({ timeout: 120000 });
      return bodies[before];
    };
    try {
      assert(await field.getAttribute("placeholder") === "Пусто — сохранённый токен, если он есть", "placeholder: " + await field.getAttribute("placeholder"));
      const steps = [
        ["untouched", async () => {}, null],
        ["«Не использовать»", () => page.getByTestId("hub-token-forget").click(), ""],
        ["typed", () => field.fill(" hf_typed "), " hf_typed "],
        ["erased", () => field.fill(""), ""],
      ];
      for (const [what, act, want] of steps) {
        await act();
        const body = await installWith();
        assert(body.id === "chat" && "token" in body && body.token === want, what + ": " + JSON.stringify(body));
      }
      assert(await page.getByTestId("hub-token-forget").count() === 0, "«Не использовать» still offered with a token typed");
      assert(await field.getAttribute("placeholder") === "Без токена: сохранённый забудется при установке", "placeholder after: " + await field.getAttribute("placeholder"));
    } finally {
      await page.unroute(`${origin}/ipc/model_install`);
    }
  });

  const configDir = join(base, "config", "com.mavrel.quorbapp");
  const readJson = (name) => JSON.parse(readFileSync(join(configDir, name), "utf8"));
  await check("the engine flags reach engine.json for the next start, and the graphics card preference gpu.json", async () => {
    await section("engine");
    await page.locator("[data-engine=enabled]").first().click({ force: true });
    await page.locator("[data-engine=render]").first().click({ force: true });
    await until("engine.json holds render", () => { try { return readJson("engine.json").render === true; } catch { return false; } });
    assert(readJson("engine.json").canvas !== true, "canvas is on: " + JSON.stringify(readJson("engine.json")));
    await section("gpu");
    await page.locator("[data-engine-pref=render][data-on=true]").waitFor({ timeout: 60000 });
    await page.locator("[data-setting=gpuPref]").getByText("Экономную").click();
    await until("gpu.json holds save", () => { try { return readJson("gpu.json").pref === "save"; } catch { return false; } });
    // The engine switched off again: render no longer counts.
    await section("engine");
    await page.locator("[data-engine=enabled]").first().click({ force: true });
    await until("engine.json drops render", () => { try { return readJson("engine.json").render === false; } catch { return false; } });
  });

  // The page's own texts in English; the back end's (the catalogue, the report, the licence) are
  // Russian and marked so.
  const russianShown = () => page.evaluate(() => {
    const out = [];
    const ru = /[\u0400-\u04FF]/;
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const el = n.parentElement;
      if (!el || !ru.test(n.textContent) || el.closest("[lang=ru]") || !el.getClientRects().length) continue;
      out.push(n.textContent.trim());
    }
    for (const el of document.querySelectorAll("[placeholder], [title], [aria-label]"))
      for (const a of ["placeholder", "title", "aria-label"]) if (ru.test(el.getAttribute(a) ?? "") && !el.closest("[lang=ru]")) out.push(a + ": " + el.getAttribute(a));
    return out;
  });
  await check("in English the FFmpeg, models, network and support screens show no Russian but the back end's own texts", async () => {
    await section("look");
    await page.locator("[data-setting=lang]").getByText("English").click();
    await page.locator("[data-testid=settings][data-lang=en]").waitFor();
    const seen = [];
    const look = async (where) => { for (const text of await russianShown()) seen.push(where + ": " + text); };
    await section("ffmpeg");
    await page.locator("[data-testid=ffmpeg-status][data-available=true]").waitFor({ timeout: 120000 });
    await page.locator("input[data-testid=ffmpeg-custom]").fill(join(base, "nowhere", "ffmpeg"));
    await page.getByTestId("ffmpeg-custom-apply").click();
    await page.locator("[data-panel=ffmpeg] .mantine-TextInput-error", { hasText: "ffmpeg was not found" }).waitFor({ timeout: 120000 });
    await page.getByTestId("ffmpeg-license").click();
    await page.getByTestId("ffmpeg-license-text").waitFor();
    await look("ffmpeg");
    await section("models");
    await page.locator("[data-model=chat]").waitFor({ timeout: 60000 });
    await page.route(`${origin}/ipc/model_install`, (route) => route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify("net:dns") }));
    try {
      await page.locator("[data-model=chat]").getByTestId("model-install").click();
      await page.locator("[data-model=chat]").getByTestId("install-error").waitFor({ timeout: 120000 });
    } finally {
      await page.unroute(`${origin}/ipc/model_install`);
    }
    await look("models");
    await section("network");
    await page.locator("[data-panel=network]").getByTestId("net-report-show").click();
    await page.locator("[data-panel=network]").getByTestId("net-report-text").waitFor({ timeout: 60000 });
    await look("network");
    await page.keyboard.press("Escape");
    await page.getByTestId("settings").waitFor({ state: "detached" });
    await page.getByTestId("app-menu").click();
    await page.getByTestId("menu-support").click();
    const support = page.getByTestId("support");
    await support.waitFor();
    await support.getByTestId("support-new-text").fill("A question");
    await support.getByTestId("support-new-send").click();
    await support.getByTestId("support-new-error").getByText("account key", { exact: false }).waitFor({ timeout: 120000 });
    await look("support");
    await support.getByTestId("support-tab-inbox").click();
    await support.getByTestId("support-inbox-error").waitFor({ timeout: 120000 });
    await look("support inbox");
    assert(seen.length === 0, "Russian in the English screens:\n  " + seen.join("\n  "));
    await page.keyboard.press("Escape");
  });

  await check("the page threw nothing", async () => { assert(problems.length === 0, problems.join("\n")); });
} catch (e) {
  setupFailed(e);
} finally {
  await tearDown(browser, app, base);
  peer.stop();
}
finish();
