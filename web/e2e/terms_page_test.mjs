// The terms screens end to end: the page in headless Chromium, the program with --headless and
// the local peer as the maker's server, which names the editions and takes the acceptances.
// Usage: node terms_page_test.mjs /path/to/vorn-rozirari
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  assert, check, finish, homeEnv, launchBrowser, peerCtl as ctl, peerEnv, peerRequests, setupFailed, startApp, startPeer, tearDown, until,
} from "./harness.mjs";

const exe = process.argv[2];
if (!exe) { console.error("usage: terms_page_test.mjs EXECUTABLE"); process.exit(2); }
const base = mkdtempSync(join(tmpdir(), "vorn-terms-page-"));
const KEY = "key-terms-1234567890";
const WAIT = 60000;

const sha256 = (text) => createHash("sha256").update(text, "utf8").digest("hex");

const peer = startPeer(join(base, "peer"));
let browser, app;
try {
  const info = await peer.info;
  const env = peerEnv(homeEnv(base, [join(base, "root")], { terms: false }), info);
  // The account key from its file: no desktop secret store in the way.
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const config = join(env.XDG_CONFIG_HOME, "com.mavrel.quorbapp");
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, "account.key"), KEY, { mode: 0o600 });
  const legalFile = join(env.XDG_DATA_HOME, "com.mavrel.quorbapp", "legal.json");
  const legal = () => JSON.parse(readFileSync(legalFile, "utf8"));
  // The peer keeps the first lasting answer of a path; one for the host itself goes before it.
  const editions = (license, host) => ctl(info, "/answer", { path: "/legal/versions.json", method: "GET", ...(host ? { host } : {}),
    json: { documents: { license: { version: license, url: "https://maker.test/legal/terms" }, consent_telemetry: { version: "1.1" } } } });
  await ctl(info, "/answer", [
    { path: "/v1/legal/accept", method: "POST", json: { ok: true } },
    { path: "/v1/legal/revoke", method: "POST", json: { ok: true } },
  ]);
  await editions("1.1");

  app = startApp(exe, env);
  const [tag, origin, token] = await app.line;
  assert(tag === "vorn-ipc", "no address line");
  browser = await launchBrowser(join(base, "chromium"));
  const page = browser.pages()[0] ?? await browser.newPage();
  const screen = page.getByTestId("terms-screen");
  /** Waits until the page has the stored state and the server's editions. */
  const checked = () => page.waitForFunction(() => document.documentElement.dataset.termsVersions === "done"
    && document.documentElement.dataset.terms !== "checking", null, { timeout: WAIT });
  const acceptances = async () => (await peerRequests(info, "/v1/legal/accept")).map((r) => JSON.parse(r.body));

  let shown = "";
  await check("first start: the terms screen stands before everything, and its acceptance records the shown text", async () => {
    await page.goto(`${origin}/#vorn-ipc-token=${token}`);
    await screen.waitFor({ timeout: WAIT });
    assert(await screen.getAttribute("data-kind") === "first", "not a first start");
    assert(!(await page.getByTestId("pick-folder").isVisible()), "the storage choice is reachable before the terms");
    assert(await page.getByTestId("terms-submit").isDisabled(), "accepting without agreeing is possible");
    shown = await screen.locator('[data-doc="license"] [data-testid="terms-text"]').textContent();
    assert(shown.startsWith("Условия использования"), "text: " + shown.slice(0, 80));
    // In an 800 px high window the accept button is in sight without scrolling.
    const box = await page.getByTestId("terms-submit").boundingBox();
    assert(box && box.y >= 0 && box.y + box.height <= 800, "the button lies at " + JSON.stringify(box));
    await page.getByTestId("terms-agree-license").check();
    // A newsletter address that is no address is said so at its field, and nothing is accepted.
    await page.getByTestId("terms-mailing").check({ force: true });
    const email = page.locator("input[name=terms-email]");
    await email.fill("ivan.ru");
    await email.blur();
    await screen.locator(".mantine-TextInput-error", { hasText: "«ivan.ru» — не адрес электронной почты" }).waitFor();
    await page.getByTestId("terms-submit").click();
    await screen.locator("input[name=terms-email][aria-invalid=true]").waitFor();
    assert(await page.getByTestId("terms-error").count() === 0, "the address's problem is said away from its field");
    await page.getByTestId("terms-mailing").uncheck({ force: true });
    await page.getByTestId("terms-telemetry").check({ force: true });
    await page.getByTestId("terms-submit").click();
    await screen.waitFor({ state: "detached", timeout: WAIT });
    await page.getByTestId("pick-folder").waitFor({ timeout: WAIT });
    const file = legal();
    assert(file.accepted.license.version === "1.1" && file.accepted.license.lang === "ru", "license: " + JSON.stringify(file.accepted.license));
    assert(file.accepted.license.ui_text_sha256 === sha256(shown), "the digest is not that of the shown text");
    assert(file.accepted.consent_telemetry && !file.accepted.consent_mailing, "consents: " + Object.keys(file.accepted));
    assert(file.crash_anon === true, "the crash choice was not recorded: " + file.crash_anon);
  });

  await check("the acceptances reach the peer with the account key and the digest", async () => {
    const got = await until("both acceptances at the peer", async () => {
      const bodies = await acceptances();
      return bodies.length >= 2 ? bodies : null;
    }, WAIT);
    const license = got.find((b) => b.docs[0].doc === "license");
    assert(license && license.docs[0].version === "1.1" && license.license_key === KEY && license.meta.ui === sha256(shown)
      && license.meta.lang === "ru" && license.source === "app", "license: " + JSON.stringify(license));
    assert(got.some((b) => b.docs[0].doc === "consent_telemetry"), "no consent: " + JSON.stringify(got));
  });

  await check("once accepted, a new start opens straight on the workspace", async () => {
    await page.reload();
    await checked();
    await page.getByTestId("pick-folder").waitFor({ timeout: WAIT });
    assert(await screen.count() === 0, "the terms screen came again");
  });

  await check("a newer edition named by the server brings the screen back, and its acceptance records that edition", async () => {
    await editions("1.2", "maker.test");
    const before = (await acceptances()).length;
    await page.reload();
    await screen.waitFor({ timeout: WAIT });
    assert(await screen.getAttribute("data-kind") === "updated", "not an update");
    const version = await screen.locator('[data-doc="license"] [data-testid="terms-version"]').textContent();
    assert(version.includes("1.2"), "edition: " + version);
    assert(await screen.getByTestId("terms-url").count() === 1, "no address of the full text");
    await page.getByTestId("terms-agree-license").check();
    await page.getByTestId("terms-submit").click();
    await screen.waitFor({ state: "detached", timeout: WAIT });
    assert(legal().accepted.license.version === "1.2", "stored: " + JSON.stringify(legal().accepted.license));
    const got = await until("the new acceptance at the peer", async () => {
      const bodies = await acceptances();
      return bodies.length > before ? bodies[bodies.length - 1] : null;
    }, WAIT);
    assert(got.docs[0].doc === "license" && got.docs[0].version === "1.2", "sent: " + JSON.stringify(got));
  });

  await check("from the settings: a consent withdrawn reaches the peer, the crash choice is kept, the terms withdrawn ask again", async () => {
    await page.getByTestId("pick-folder").click({ timeout: WAIT });
    await page.waitForFunction((want) => document.querySelector("input[name=storage-root]")?.value === want, join(base, "root"), { timeout: WAIT });
    await page.getByTestId("setup-submit").click();
    await page.getByTestId("wizard-skip").click({ timeout: WAIT });
    await page.getByTestId("app-menu").click();
    await page.getByTestId("menu-settings").click();
    await page.locator('[data-section="terms"]').click();
    const row = page.locator('[data-terms-doc="consent_telemetry"]');
    await row.locator('[data-action="revoke"]').click({ timeout: WAIT });
    await page.locator('[data-terms-doc="consent_telemetry"][data-accepted="no"]').waitFor({ timeout: WAIT });
    assert(!legal().accepted.consent_telemetry, "still accepted on disk");
    const revoked = await until("the withdrawal at the peer", async () => {
      const [r] = await peerRequests(info, "/v1/legal/revoke");
      return r ? JSON.parse(r.body) : null;
    }, WAIT);
    assert(revoked.doc === "consent_telemetry" && revoked.license_key === KEY, "sent: " + JSON.stringify(revoked));

    // The switch follows the back end's answer, so it turns once that is there.
    await page.getByTestId("settings-crash-anon").click({ force: true });
    await until("the crash choice on disk", () => legal().crash_anon === false, WAIT);
    await until("the switch shows it", async () => !(await page.getByTestId("settings-crash-anon").isChecked()), WAIT);

    await page.locator('[data-terms-doc="license"] [data-action="revoke"]').click();
    await page.getByTestId("terms-revoke-license").click();
    await page.keyboard.press("Escape");
    await screen.waitFor({ timeout: WAIT });
    assert(!legal().accepted.license, "the terms are still accepted on disk");
  });
} catch (e) {
  setupFailed(e);
} finally {
  await tearDown(browser, app, base);
  peer.stop();
}
finish();
