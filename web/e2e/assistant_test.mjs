// The assistant end to end: the page in headless Chromium, the real program with --headless, the
// local peer as the maker's AI service and the real reference MCP server from npm. A server chat
// calls the MCP server's echo tool; a generation answered 503 and then 200 is charged once; a
// restart while a generation waits still brings its picture to the chat's card.
// Usage: node assistant_test.mjs /path/to/vorn-rozirari
import { spawn } from "node:child_process";
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, writeFileSync, writeSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { ACCEPTED_TERMS, assert, bridgeCall, check, finish, homeEnv, launchBrowser, peerCtl, peerEnv, peerRequests, setupFailed, startApp, startPeer, tearDown, until } from "./harness.mjs";

const exe = process.argv[2] && resolve(process.argv[2]);
if (!exe) { console.error("usage: assistant_test.mjs EXECUTABLE"); process.exit(2); }
const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const base = mkdtempSync(join(tmpdir(), "vorn-assistant-"));
const GEN = "/v1/ai/generate";
const WAIT = 90000; // a loaded machine may take long; every wait ends as soon as its condition holds

const freePort = () => new Promise((res, rej) => {
  const s = createServer();
  s.once("error", rej);
  s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => res(port)); });
});

/** The reference MCP server over streamable HTTP, in its own process group. */
async function startEverything() {
  const bin = join(repo, ".tools", "mcp", "node_modules", ".bin", "mcp-server-everything");
  assert(existsSync(bin), bin + " is missing: run scripts/install-deps.sh");
  const port = await freePort();
  const proc = spawn(bin, ["streamableHttp"], { env: { ...process.env, PORT: String(port) }, stdio: "ignore", detached: true });
  const baseUrl = `http://127.0.0.1:${port}`;
  const listens = () => new Promise((r) => {
    const c = connect(port, "127.0.0.1", () => { c.end(); r(true); });
    c.on("error", () => r(false));
  });
  await until("the MCP server listens", listens, 120000);
  return { base: baseUrl, stop() { try { process.kill(-proc.pid, "SIGTERM"); } catch { /* gone */ } } };
}

const peer = startPeer(join(base, "peer"));
let browser, app, everything;
try {
  const info = await peer.info;
  everything = await startEverything();
  const env = peerEnv(homeEnv(base), info);
  delete env.DBUS_SESSION_BUS_ADDRESS; // the account key is read from its file
  const dataDir = join(env.XDG_DATA_HOME, "com.mavrel.quorbapp");
  const offer = { version: "1.1", ui_text_sha256: "0".repeat(64), lang: "ru", at: "2026-01-01T00:00:00+00:00" };
  writeFileSync(join(dataDir, "legal.json"), JSON.stringify({ accepted: { ...ACCEPTED_TERMS.accepted, offer } }));
  const configDir = join(env.XDG_CONFIG_HOME, "com.mavrel.quorbapp");
  mkdirSync(configDir, { recursive: true });
  const fd = openSync(join(configDir, "account.key"), "w", 0o600);
  writeSync(fd, "sk-assistant-7");
  closeSync(fd);
  const store = join(base, "store");

  const problems = [];
  let page;
  const open = async (first) => {
    app = startApp(exe, env);
    const [tag, origin, token] = await app.line;
    assert(tag === "vorn-ipc", "no address line");
    if (first) assert((await bridgeCall(origin, token, "init_storage_root", { path: store })).status === 200, "no storage root");
    browser ??= await launchBrowser(join(base, "chromium"));
    page = browser.pages()[0] ?? await browser.newPage();
    if (first) page.on("pageerror", (e) => problems.push(String(e)));
    await page.goto(`${origin}/#vorn-ipc-token=${token}`);
    if (first) await page.getByTestId("wizard-skip").click({ timeout: WAIT });
    await page.getByTestId("manage").waitFor({ timeout: WAIT });
    await page.getByTestId("app-menu").click();
    await page.getByTestId("menu-assistant").click();
    await page.getByTestId("assistant").waitFor({ timeout: WAIT });
  };
  const panel = () => page.getByTestId("assistant");
  const items = (kind) => panel().locator(`[data-testid=assistant-item][data-kind=${kind}]`);
  const say = async (text) => {
    await panel().getByTestId("assistant-new").click();
    await panel().getByTestId("assistant-input").fill(text);
    await panel().getByTestId("assistant-send").click();
  };
  const toolCall = (name, args) => ({ result: { text: "```json\n" + JSON.stringify({ tool: name, args }) + "\n```" }, credits_charged: 1, credits_left: 90, tokens_in: 10, tokens_out: 5 });
  const sentBodies = async () => (await peerRequests(info, GEN)).map((e) => JSON.parse(e.body));
  const readTracker = () => JSON.parse(readFileSync(join(store, "tracker.json"), "utf8"));

  await open(true);

  await check("a server chat calls the MCP server's echo: the step line, the tool's answer sent back, the final text", async () => {
    await peerCtl(info, "/reset", {});
    await panel().getByTestId("assistant-mcp-url").fill(everything.base);
    await panel().getByTestId("assistant-mcp-url").blur();
    await panel().getByTestId("assistant-mcp").check({ force: true });
    await peerCtl(info, "/answer", { path: GEN, method: "POST", times: 1, json: toolCall("blender_echo", { message: "Привет, мир" }) });
    await say("Скажи привет через echo");
    await items("step").filter({ hasText: "Вызываю «blender_echo»…" }).waitFor({ timeout: WAIT });
    await items("text").filter({ hasText: "Готово" }).waitFor({ timeout: WAIT });
    const [first, second] = await sentBodies();
    assert(first.kind === "text" && /blender_echo/.test(first.params.messages[0].content), "the tool list did not reach the service");
    assert(first.model === await panel().getByTestId("assistant-model").inputValue(), "the chat's model was not the one shown: " + first.model);
    const last = second.params.messages[second.params.messages.length - 1].content;
    assert(last.includes("Echo: Привет, мир"), "the echo's answer did not go back: " + last);
    assert(await panel().getByTestId("assistant-send").isVisible(), "the turn did not end");
  });

  await check("a generation answered 503, then 200 for the same key, is charged once and its picture lands on the card", async () => {
    await peerCtl(info, "/reset", {});
    await panel().getByTestId("assistant-mcp").uncheck({ force: true });
    await peerCtl(info, "/answer", [
      { path: GEN, method: "POST", times: 1, json: toolCall("generate_image", { prompt: "рыжий кот" }) },
      { path: GEN, method: "POST", times: 1, status: 503, json: { detail: "перегружен" } },
    ]);
    await say("Нарисуй кота");
    const card = panel().getByTestId("gen-card").last();
    await card.waitFor({ timeout: WAIT });
    await until("the card's picture", async () => (await card.getAttribute("data-pictures")) === "1" && (await card.getAttribute("data-state")) === "done", WAIT);
    await card.getByTestId("gen-card-pic").waitFor({ timeout: WAIT });
    const images = (await sentBodies()).filter((b) => b.kind === "image");
    assert(images.length === 2, "expected one retry, saw " + images.length + " image requests");
    assert(images[0].idempotency_key === images[1].idempotency_key, "the retry changed the key");
    const charges = await peerCtl(info, "/ai-charges");
    assert(charges[images[0].idempotency_key] === 1, "charges: " + JSON.stringify(charges));
    await until("the picture on the generations shelf", () => readTracker().media?.some((m) => m.folderId === "mf_generations"), WAIT);
  });

  await check("a restart while a generation waits: after reopening, the card gets the picture", async () => {
    await peerCtl(info, "/reset", {});
    await peerCtl(info, "/answer", { path: GEN, method: "POST", times: 1, json: toolCall("generate_image", { prompt: "синий кит" }) });
    // The text call's answer comes in chunks (harmless); the picture's answer is held.
    await peerCtl(info, "/fault", [{ path: GEN, fault: "chunked" }, { path: GEN, fault: "stall_head", seconds: 3600 }]);
    await say("Нарисуй кита");
    await until("the image request waiting at the service", async () => (await sentBodies()).some((b) => b.kind === "image"), WAIT);
    const card = panel().getByTestId("gen-card").last();
    const cardId = await card.getAttribute("data-card-id");
    await until("the card kept in tracker.json", () => readTracker().assistant.chats.some((c) => c.items.some((i) => i.id === cardId)), WAIT);
    assert((await card.getAttribute("data-pictures")) === "0", "the picture came before the restart");
    app.proc.kill("SIGKILL");
    await app.exited;
    await peerCtl(info, "/release_stalls", {});
    await open(false);
    const again = panel().locator(`[data-testid=gen-card][data-card-id='${cardId}']`);
    await again.waitFor({ timeout: WAIT });
    await until("the late picture on the card", async () => (await again.getAttribute("data-pictures")) === "1", WAIT);
    await again.getByTestId("gen-card-pic").waitFor({ timeout: WAIT });
    const sent = (await sentBodies()).filter((b) => b.kind === "image");
    const keys = new Set(sent.map((b) => b.idempotency_key));
    assert(sent.length === 2 && keys.size === 1, `the restart did not send the waiting request again with its key: ${sent.length} requests, ${keys.size} keys`);
    const charges = await peerCtl(info, "/ai-charges");
    assert(charges[[...keys][0]] === 1, "charges: " + JSON.stringify(charges));
  });

  await check("no page errors", async () => assert(problems.length === 0, problems.join(" | ")));
} catch (e) {
  setupFailed(e);
} finally {
  everything?.stop();
  await peerCtl(await peer.info, "/release_stalls", {}).catch(() => {});
  peer.stop();
  await tearDown(browser, app, base);
}
finish();
