// The support screen end to end: the page in headless Chromium, the real program with --headless,
// the local peer as the maker's server. What the page sends is read back from the peer's log;
// the saved answer file is read back from disk.
// Usage: node support_page_test.mjs /path/to/vorn-rozirari
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, statSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { crc32, deflateSync } from "node:zlib";
import { assert, bridgeCall, check, finish, homeEnv, launchBrowser, peerCtl, peerEnv, setupFailed, startApp, startPeer, tearDown, until } from "./harness.mjs";

const exe = process.argv[2] && resolve(process.argv[2]);
if (!exe) { console.error("usage: support_page_test.mjs EXECUTABLE"); process.exit(2); }
const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const base = mkdtempSync(join(tmpdir(), "vorn-support-page-"));
const KEY = "sk-support-page-7";
const WAIT = 60000; // a loaded machine may take long; the waits end as soon as the condition holds

/** A real PNG of width × height RGB pixels; `seed` makes each one's bytes differ. */
function png(width, height, seed) {
  const chunk = (kind, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(kind), data])) >>> 0);
    return Buffer.concat([len, Buffer.from(kind), data, crc]);
  };
  const rows = [];
  for (let y = 0; y < height; y++) {
    rows.push(0);
    for (let x = 0; x < width; x++) rows.push((x * 13 + seed) & 255, (y * 29 + seed) & 255, 200);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4); ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.from(rows))), chunk("IEND", Buffer.alloc(0))]);
}

const SHOT = png(40, 30, 1);      // pasted, as a screenshot arrives from the clipboard
const PICKED = png(12, 12, 77);   // chosen in the file field
const ANSWER = png(64, 48, 150);  // the support team's file
const HOSTILE = `<img src=x onerror="window.__pwned=1">Ответ поддержки`;

const peer = startPeer(join(base, "peer"));
let browser, app;
try {
  const info = await peer.info;
  const saveTo = join(base, "home", "Downloads", "answer-copy.png");
  // The one dialog of the run is the save dialog.
  const env = peerEnv(homeEnv(base, [saveTo]), info);
  delete env.DBUS_SESSION_BUS_ADDRESS; // the account key is read from its file
  // No key yet: the user pastes it into the settings (kept in the 0600 file without a bus).
  const keyFile = join(env.XDG_CONFIG_HOME, "com.mavrel.quorbapp", "account.key");
  mkdirSync(dirname(saveTo), { recursive: true });

  app = startApp(exe, env, [], { keepStderr: true });
  const [tag, origin, token] = await app.line;
  assert(tag === "vorn-ipc", "no address line");
  browser = await launchBrowser(join(base, "chromium"));
  const page = browser.pages()[0] ?? await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(`${origin}/#vorn-ipc-token=${token}`);

  const sent = async (path) => (await peerCtl(info, "/log?path=" + encodeURIComponent(path))).filter((e) => e.kind === "request");
  const bodyOf = (e) => JSON.parse(e.body);
  const header = (e, name) => e.headers.find(([k]) => k.toLowerCase() === name)?.[1];
  const screen = page.getByTestId("support");
  const ticket = () => screen.locator("[data-testid=support-ticket][data-ticket-id='1']");
  const message = (id) => ticket().locator(`[data-testid=support-message][data-message-id='${id}']`);
  const refresh = () => screen.getByTestId("support-refresh").click();

  const openSupport = async () => {
    await page.getByTestId("app-menu").click();
    await page.getByTestId("menu-support").click();
    await screen.waitFor({ timeout: WAIT });
  };

  await check("without a key the screen offers the account section; the key pasted there reaches the inbox; the draft waits meanwhile", async () => {
    // Support and the settings' account section are there before a storage folder is chosen.
    await page.getByText("Где хранить данные?").waitFor({ timeout: WAIT });
    await openSupport();
    await screen.getByTestId("support-new-text").fill("Черновик до ключа");
    await screen.getByTestId("support-new-files").setInputFiles({ name: "draft.png", mimeType: "image/png", buffer: PICKED });
    await screen.getByTestId("support-thumb").waitFor();
    await screen.getByTestId("support-new-send").click();
    const error = screen.getByTestId("support-new-error");
    await error.getByText("Нет ключа учётной записи").waitFor({ timeout: WAIT });
    assert((await sent("/v1/support")).length === 0, "sent without a key");
    await error.getByTestId("support-open-account").click();
    const account = page.getByTestId("account-section");
    await account.waitFor({ timeout: WAIT });
    await screen.waitFor({ state: "detached" });
    await account.getByTestId("account-none").waitFor();
    await account.locator("input[name=account-key]").fill("  " + KEY + "  ");
    await account.getByTestId("account-save").click();
    await account.locator(`[data-testid=account-tail][data-tail="…${KEY.slice(-4)}"]`).waitFor({ timeout: WAIT });
    assert(await account.getByTestId("account-place").getAttribute("data-place") === "file", "kept elsewhere than the file");
    assert(readFileSync(keyFile, "utf8").trim() === KEY && (statSync(keyFile).mode & 0o777) === 0o600, "the key file");
    assert(await account.locator("input[name=account-key]").inputValue() === "", "the typed key stayed in the field");
    assert(!(await page.content()).includes(KEY), "the whole key is on the page");
    await page.keyboard.press("Escape");
    await account.waitFor({ state: "detached" });
    // Reopened, the screen shows the draft as it was left, and its inbox asks with the new key.
    await openSupport();
    assert(await screen.getByTestId("support-new-text").inputValue() === "Черновик до ключа", "the draft text was lost");
    assert(await screen.getByTestId("support-thumb").count() === 1, "the draft image was lost");
    const [inbox] = await until("the inbox asked with the key", async () => { const l = await sent("/v1/support/inbox"); return l.length ? l : null; }, WAIT);
    assert(bodyOf(inbox).license_key === KEY, "inbox: " + inbox.body);
    // Esc keeps the draft; discarding it asks first.
    await page.keyboard.press("Escape");
    await screen.waitFor({ state: "detached" });
    await openSupport();
    assert(await screen.getByTestId("support-new-text").inputValue() === "Черновик до ключа", "Esc dropped the draft");
    await screen.getByTestId("support-new-discard").click();
    assert(await screen.getByTestId("support-new-text").inputValue() === "Черновик до ключа", "discarded without asking");
    await screen.getByTestId("support-new-discard-yes").click();
    assert(await screen.getByTestId("support-new-text").inputValue() === "", "the discarded text stayed");
    assert(await screen.getByTestId("support-thumb").count() === 0, "the discarded image stayed");
  });

  await check("a request with a pasted screenshot, a picked image and diagnostics reaches the peer", async () => {
    await screen.getByTestId("support-kind").getByText("Ошибка").click();
    await screen.getByTestId("support-email").fill("  me@example.test ");
    await screen.getByTestId("support-new-text").fill("  Экспорт останавливается на 50%  ");
    await screen.getByTestId("support-new-text").evaluate((el, bytes) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(bytes)], "", { type: "image/png" }));
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    }, [...SHOT]);
    await screen.getByTestId("support-new-files").setInputFiles({ name: "picked.png", mimeType: "image/png", buffer: PICKED });
    await until("two thumbnails", async () => (await screen.getByTestId("support-thumb").count()) === 2, WAIT);
    await screen.getByRole("switch", { name: "Приложить диагностику" }).check();
    await screen.getByTestId("support-new-send").click();
    const note = screen.getByTestId("support-sent");
    await note.waitFor({ timeout: WAIT });
    assert((await note.innerText()).includes("№1"), "sent note: " + await note.innerText());
    const [req] = await sent("/v1/support");
    const body = bodyOf(req);
    assert(body.kind === "bugreport" && body.text === "Экспорт останавливается на 50%" && body.email === "me@example.test", "body: " + req.body.slice(0, 300));
    assert(body.license_key === KEY, "the key is not in the body");
    assert(body.attachments.length === 2, "attachments: " + body.attachments.length);
    const got = body.attachments.map((a) => [a.mime, Buffer.from(a.data, "base64")]);
    assert(got[0][0] === "image/png" && got[0][1].equals(SHOT), "the pasted screenshot differs from what was sent");
    assert(got[1][0] === "image/png" && got[1][1].equals(PICKED), "the picked image differs from what was sent");
    assert(body.diag && typeof body.diag.app_version === "string", "no diagnostics: " + JSON.stringify(body.diag)?.slice(0, 200));
    // The screen in device pixels and its scale, as the dump's one text member of the page.
    const screenText = await page.evaluate(() => {
      const s = window.devicePixelRatio || 1;
      return `${Math.round(screen.width * s)}x${Math.round(screen.height * s)}@${Math.round(s * 100)}%`;
    });
    assert(body.diag.context.window === screenText && !("dpr" in body.diag.context), "diagnostics context: " + JSON.stringify(body.diag.context));
    assert(/^s-[0-9a-f]{32}$/.test(header(req, "idempotency-key") ?? ""), "retry key: " + header(req, "idempotency-key"));
    // The draft is cleared for the next request.
    assert(await screen.getByTestId("support-thumb").count() === 0, "the images stayed in the draft");
  });

  await check("the support team's answer shows in the inbox, its markup as plain text", async () => {
    await peerCtl(info, "/support-answer", { ticket_id: 1, text: HOSTILE,
      file: { id: "f-1", name: "answer.png", mime: "image/png", body_b64: ANSWER.toString("base64") } });
    await screen.getByTestId("support-tab-inbox").click();
    await refresh();
    await message(2).waitFor({ timeout: WAIT });
    assert(await message(2).getByTestId("support-message-text").innerText() === HOSTILE, "the answer's text changed");
    assert((await message(1).innerText()).includes("Экспорт останавливается на 50%"), "the request is not in its ticket");
    assert(await page.evaluate(() => document.querySelectorAll("img[src='x']").length === 0 && window.__pwned === undefined), "the answer ran as markup");
  });

  await check("the answer's picture is previewed and saved to the chosen file", async () => {
    const file = message(2).getByTestId("support-file");
    await file.getByTestId("support-file-preview").click();
    const img = message(2).getByTestId("support-preview");
    await until("the preview is drawn", () => img.evaluate((el) => el.complete && el.naturalWidth === 64 && el.src.startsWith("data:image/png;base64,")), WAIT);
    await file.getByTestId("support-file-save").click();
    await file.getByTestId("support-file-saved").waitFor({ timeout: WAIT });
    assert(existsSync(saveTo) && readFileSync(saveTo).equals(ANSWER), "the saved file differs from the answer's");
    assert((await file.getByTestId("support-file-saved").innerText()).includes(saveTo), "the saved path is not shown");
    const fetched = (await sent("/v1/support/attachment")).map((e) => bodyOf(e).attachment_id);
    assert(fetched.length === 1 && fetched[0] === "f-1", "downloads: " + JSON.stringify(fetched));
  });

  await check("a reply, a reaction, a deletion and the close reach the peer and show", async () => {
    // A reply the server does not take keeps its draft and says so.
    await peerCtl(info, "/answer", { path: "/v1/support/reply", method: "POST", status: 200, json: { ok: false, message_id: null }, times: 1 });
    await ticket().getByTestId("support-reply-text").fill("Спасибо, проверю");
    await ticket().getByTestId("support-reply-send").click();
    const refused = ticket().getByTestId("support-reply-error");
    await refused.waitFor({ timeout: WAIT });
    assert(await refused.innerText() === "Сервер не выполнил действие.", "refused reply: " + await refused.innerText());
    assert(await ticket().getByTestId("support-reply-text").inputValue() === "Спасибо, проверю", "the refused reply's text was dropped");
    await ticket().getByTestId("support-reply-send").click();
    await message(3).waitFor({ timeout: WAIT });
    const [reply] = await sent("/v1/support/reply");
    assert(bodyOf(reply).ticket_id === 1 && bodyOf(reply).text === "Спасибо, проверю", "reply: " + reply.body);

    await message(2).getByTestId("support-react").click();
    await page.locator(".support-emoji[data-emoji='🔥']").click();
    await until("the reaction shows", async () => (await message(2).getByTestId("support-react").innerText()) === "🔥", WAIT);
    const [react] = await sent("/v1/support/react");
    assert(bodyOf(react).message_id === 2 && bodyOf(react).emoji === "🔥", "react: " + react.body);

    await message(3).getByTestId("support-delete").click();
    await message(3).getByTestId("support-delete-yes").click();
    await message(3).getByText("Сообщение удалено").waitFor({ timeout: WAIT });
    const [del] = await sent("/v1/support/delete");
    assert(bodyOf(del).message_id === 3, "delete: " + del.body);

    await ticket().getByTestId("support-close").click();
    await until("the ticket shows closed", async () => (await ticket().getByTestId("support-ticket-state").textContent()) === "закрыто", WAIT);
    const [close] = await sent("/v1/support/close");
    assert(bodyOf(close).ticket_id === 1, "close: " + close.body);
    assert(await ticket().getByTestId("support-reply-text").count() === 0, "a closed ticket still offers a reply");
  });

  await check("a refusal shows the server's words in Russian, as text", async () => {
    await peerCtl(info, "/answer", { path: "/v1/support", method: "POST", status: 409, json: { error: "<b>Слишком часто</b>" }, times: 1 });
    await screen.getByTestId("support-tab-new").click();
    await screen.getByTestId("support-new-text").fill("Ещё вопрос");
    await screen.getByTestId("support-new-send").click();
    const error = screen.getByTestId("support-new-error");
    await error.waitFor({ timeout: WAIT });
    assert(await error.innerText() === "Сервер ответил: <b>Слишком часто</b>", "error: " + await error.innerText());
    assert(await screen.locator("[data-testid=support-new-error] b").count() === 0, "the server's markup was rendered");
    // The draft stays, so nothing typed is lost.
    assert(await screen.getByTestId("support-new-text").inputValue() === "Ещё вопрос", "the draft was lost");
    // Sent again unchanged, the draft carries the same retry key, so a server that took it once takes it once.
    await screen.getByTestId("support-new-send").click();
    await until("the second ticket is taken", async () => (await screen.getByTestId("support-sent").innerText()).includes("№2"), WAIT);
    const keys = (await sent("/v1/support")).map((e) => header(e, "idempotency-key"));
    assert(keys.length === 3 && keys[1] === keys[2] && keys[0] !== keys[1], "retry keys: " + keys);
  });

  await check("forgetting the e-mail address asks first, then reaches the peer", async () => {
    await screen.getByTestId("support-email-forget").click();
    assert((await sent("/v1/account/email/delete")).length === 0, "sent before the question was answered");
    await screen.getByTestId("support-email-forget-yes").click();
    await screen.getByTestId("support-email-forget-result").getByText("Сервер удалил ваш адрес.").waitFor({ timeout: WAIT });
    const [req] = await sent("/v1/account/email/delete");
    assert(bodyOf(req).license_key === KEY, "forget: " + req.body);
  });

  await check("ids past what a JSON number holds come back to the server digit for digit", async () => {
    // 2^53 + 1 and + 3: a JSON number on the page would make them 2^53 and 2^53 + 4.
    const BIG_TICKET = "9007199254740993", BIG_MESSAGE = "9007199254740995";
    const inbox = `{"items":[{"ticket_id":${BIG_TICKET},"author":"support","text":"Большой номер","at":"2026-12-15T11:00:00Z",` +
      `"status":"open","id":${BIG_MESSAGE},"deleted":false,"reactions":{"user":null,"support":null},"attachments":[]}]}`;
    await peerCtl(info, "/answer", [
      { path: "/v1/support/inbox", method: "POST", headers: { "Content-Type": "application/json" }, body: inbox },
      { path: "/v1/support/react", method: "POST", json: { ok: true } },
      { path: "/v1/support/close", method: "POST", json: { ok: true } },
    ]);
    await screen.getByTestId("support-tab-inbox").click();
    await refresh();
    const big = screen.locator(`[data-testid=support-ticket][data-ticket-id='${BIG_TICKET}']`);
    await big.waitFor({ timeout: WAIT });
    assert((await big.innerText()).includes("№" + BIG_TICKET), "ticket title: " + await big.innerText());
    const msg = big.locator(`[data-testid=support-message][data-message-id='${BIG_MESSAGE}']`);
    await msg.getByTestId("support-react").click();
    await page.locator(".support-emoji[data-emoji='👍']").click();
    const reacts = await until("the reaction is sent", async () => { const l = (await sent("/v1/support/react")).slice(1); return l.length ? l : null; }, WAIT);
    assert(new RegExp(`"message_id":\\s*${BIG_MESSAGE}[,}]`).test(reacts[0].body), "react: " + reacts[0].body);
    await big.getByTestId("support-close").click();
    const closes = await until("the close is sent", async () => { const l = (await sent("/v1/support/close")).slice(1); return l.length ? l : null; }, WAIT);
    assert(new RegExp(`"ticket_id":\\s*${BIG_TICKET}[,}]`).test(closes[0].body), "close: " + closes[0].body);
  });

  await check("the account key is in no log: not the action log, the network report, the program's files or its standard error", async () => {
    const log = await bridgeCall(origin, token, "actionlog_snapshot");
    assert(log.status === 200 && !JSON.stringify(log.value).includes(KEY), "the action log holds the key");
    const report = await bridgeCall(origin, token, "net_report");
    assert(report.status === 200 && report.value.includes("ключ: …" + KEY.slice(-4)) && !report.value.includes(KEY), "network report");
    assert(!app.stderr().includes(KEY), "standard error holds the key");
    const walk = (dir) => readdirSync(dir, { withFileTypes: true }).flatMap((e) => e.isDirectory() ? walk(join(dir, e.name)) : [join(dir, e.name)]);
    for (const sub of ["home", "data", "config", "run"]) {
      for (const f of walk(join(base, sub))) {
        if (f === keyFile) continue;
        let bytes;
        try { bytes = readFileSync(f); } catch { continue; }
        assert(!bytes.includes(KEY), "the key is in " + f);
      }
    }
  });

  await check("no script error on the page", async () => { assert(problems.length === 0, problems.join("\n")); });
} catch (e) {
  setupFailed(e);
} finally {
  await tearDown(browser, app, base);
  peer.stop();
}
finish();
