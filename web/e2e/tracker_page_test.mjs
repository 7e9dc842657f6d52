// The page's tracker store against the real executable: recovery, newer documents, legacy shapes
// written back whole and split (checked by Python), and a foreign device lock.
// Usage: node tracker_page_test.mjs /path/to/vorn-rozirari   (VORN_PAGE_SHOTS=dir keeps screenshots)
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, statSync, existsSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { assert, check, finish, homeWithRoot, launchHeadless, setupFailed, tearDown, until, withAppPage } from "./harness.mjs";

const exe = process.argv[2];
if (!exe) { console.error("usage: tracker_page_test.mjs EXECUTABLE"); process.exit(2); }
const shots = process.env.VORN_PAGE_SHOTS || null;
const helper = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "tests", "e2e", "split_page_test.py");
const base = mkdtempSync(join(tmpdir(), "vorn-tracker-page-"));

const py = (...args) => execFileSync("python3", [helper, ...args], { encoding: "utf-8" }).trim();
// The check's JSON line, also when it exits 1 on a fault.
function pyCheck(root) {
  try { return JSON.parse(py("check", root)); }
  catch (e) { return JSON.parse(String(e.stdout ?? "").trim() || '{"ok":false,"fault":"no output"}'); }
}

// A fresh home for one scenario, with its storage root recorded before the page starts.
const home = (name) => homeWithRoot(exe, join(base, name));

let browser;
const withPage = (env, fn) => withAppPage(browser, exe, env, fn);

const fileState = (p) => { const st = statSync(p); return { mtime: st.mtimeMs, size: st.size, bytes: readFileSync(p).toString("base64") }; };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


try {
  browser = await launchHeadless();

  await check("a corrupt tracker.json shows the recovery screen and is left alone; a snapshot restores it", async () => {
    const { env, root } = home("corrupt");
    const tracker = join(root, "tracker.json");
    writeFileSync(tracker, '{"schemaVersion": 19, "tasks": [');
    writeFileSync(join(root, "backups", "2025-01-02.json"), JSON.stringify({ schemaVersion: 19, tasks: [{ id: "a" }, { id: "b" }] }));
    const before = fileState(tracker);
    await withPage(env, async (page) => {
      await page.getByText("База не читается").waitFor({ timeout: 60000 });
      await page.getByText("Файл tracker.json на месте, но прочитать его как данные не получилось.").waitFor();
      await page.getByText("Приложение ничего не записывает на диск, пока это так", { exact: false }).waitFor();
      const row = page.getByTestId("snapshot");
      await row.getByText("2025-01-02 · 2 задачи").waitFor();
      await sleep(2500);
      const after = fileState(tracker);
      assert(JSON.stringify(after) === JSON.stringify(before), "tracker.json changed while unreadable");
      assert(!existsSync(join(root, ".sync-meta.json")), "a save time was recorded");
      if (shots) await page.screenshot({ path: join(shots, "recovery.png") });
      await row.getByRole("button", { name: "Восстановить" }).click();
      await page.locator(".workspace").waitFor({ timeout: 60000 });
    });
    const kept = readdirSync(join(root, "backups")).filter((n) => n.startsWith("unreadable-"));
    assert(kept.length === 1, "no unreadable copy: " + readdirSync(join(root, "backups")));
    assert(readFileSync(join(root, "backups", kept[0])).toString("base64") === before.bytes, "the unreadable copy is not the old file");
    assert(/^unreadable-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d/.test(kept[0]), "stamp: " + kept[0]);
    assert(JSON.parse(readFileSync(tracker, "utf-8")).tasks.length === 2, "the snapshot was not put in place");
  });

  await check("schemaVersion 20 opens read-only with the newer banner and is never written", async () => {
    const { env, root } = home("newer");
    const tracker = join(root, "tracker.json");
    writeFileSync(tracker, JSON.stringify({ schemaVersion: 20, tasks: [{ id: "t", title: "из будущего" }], settings: { mediaGcRuns: 9 } }));
    const before = fileState(tracker);
    await withPage(env, async (page) => {
      await page.getByText("Папка хранилища сохранена более новой версией Vorn Rozirari.", { exact: false }).waitFor({ timeout: 60000 });
      assert(await page.getByTestId("readonly-banner").getAttribute("data-why") === "newer", "banner reason");
      await sleep(2500);
      if (shots) await page.screenshot({ path: join(shots, "newer.png") });
    });
    assert(JSON.stringify(fileState(tracker)) === JSON.stringify(before), "a newer tracker.json was written");
    assert(readdirSync(join(root, "backups")).length === 0, "a snapshot of a newer document was taken");
  });

  for (const split of [false, true]) {
    await check(`legacy shapes are repaired and written back ${split ? "in the split form, which joins to the whole" : "whole"}`, async () => {
      const { env, root } = home(split ? "legacy-split" : "legacy");
      py("legacy", root, ...(split ? ["--split"] : []));
      const tracker = join(root, "tracker.json");
      const before = readFileSync(tracker, "utf-8");
      let summary = null;
      await withPage(env, async (page) => {
        await page.locator(".workspace").waitFor({ timeout: 60000 });
        await until("the page writes the document back", () => readFileSync(tracker, "utf-8") !== before);
        // A split write lands part by part: poll Python's check until it holds, keep its last word.
        await until("the written document passes the check", () => {
          summary = pyCheck(root);
          // The repaired document and the load's counter may land in one write or in two.
          return summary.ok && summary.split === split && summary.mediaGcRuns === 1;
        }).catch(() => {});
      });
      assert(summary.ok && summary.split === split, JSON.stringify(summary));
      assert(summary.mediaGcRuns === 1, "mediaGcRuns " + summary.mediaGcRuns);
      if (split) {
        assert(summary.docs >= 1, "the long text did not get a part of its own");
        assert(!existsSync(join(root, "doc")) || readdirSync(join(root, "doc")).length === summary.parts, "stray parts");
      }
    });
  }

  await check("a fresh lock of another device asks first; read-only keeps the lock and the file", async () => {
    const { env, root } = home("lock");
    writeFileSync(join(root, "tracker.json"), JSON.stringify({ schemaVersion: 19, tasks: [{ id: "t" }], settings: { wizardDone: true } }));
    py("lock", root, "Ноутбук Маши");
    const lockBefore = readFileSync(join(root, ".device-lock.json"), "utf-8");
    const trackerBefore = fileState(join(root, "tracker.json"));
    await withPage(env, async (page) => {
      await page.getByText("Открыто на другом устройстве").waitFor({ timeout: 60000 });
      const text = await page.getByTestId("foreign-lock").innerText();
      assert(text === "«Ноутбук Маши» сейчас работает с этой базой. Можно открыть только для чтения, чтобы не столкнуться правками, или всё равно продолжить.", text);
      await page.getByRole("button", { name: "Всё равно продолжить" }).waitFor();
      if (shots) await page.screenshot({ path: join(shots, "lock.png") });
      await page.getByRole("button", { name: "Открыть для чтения" }).click();
      await page.getByText("Только для чтения — изменения не сохраняются на диск, пока открыто на другом устройстве").waitFor({ timeout: 60000 });
      await page.locator(".workspace").waitFor();
      await sleep(2500);
    });
    assert(readFileSync(join(root, ".device-lock.json"), "utf-8") === lockBefore, "the lock was taken over");
    assert(JSON.stringify(fileState(join(root, "tracker.json"))) === JSON.stringify(trackerBefore), "tracker.json written while read-only");
  });

  await check("a start asks for the document, the storage root and the lock once each, and takes the lock", async () => {
    const { env, root } = home("start-once");
    writeFileSync(join(root, "tracker.json"), JSON.stringify({ schemaVersion: 19, tasks: [{ id: "t", title: "Одна" }], settings: { wizardDone: true } }));
    await withPage(env, async (page) => {
      await page.locator(".workspace").waitFor({ timeout: 60000 });
      // Counted over a second start of the same page, with the listener in place before it.
      const asked = new Map();
      page.on("request", (r) => { const m = /\/ipc\/(\w+)$/.exec(new URL(r.url()).pathname); if (m) asked.set(m[1], (asked.get(m[1]) ?? 0) + 1); });
      await page.reload();
      await page.getByTestId("manage").waitFor({ timeout: 60000 });
      await until("the load's upkeep ended", () => (asked.get("llama_set_path") ?? 0) > 0);
      const counts = ["read_tracker_json", "get_storage_root", "check_foreign_lock"].map((n) => asked.get(n) ?? 0);
      assert(JSON.stringify(counts) === "[1,1,1]", "read, root, lock asked " + counts);
      assert((asked.get("touch_device_lock") ?? 0) >= 1, "the lock was not taken");
    });
    assert(existsSync(join(root, ".device-lock.json")), "no device lock on disk");
  });

  await check("continuing past a foreign lock takes it", async () => {
    const { env, root } = home("lock-continue");
    py("lock", root, "Другой");
    await withPage(env, async (page) => {
      await page.getByRole("button", { name: "Всё равно продолжить" }).click({ timeout: 60000 });
      await until("the lock is this device's", () => !readFileSync(join(root, ".device-lock.json"), "utf-8").includes("Другой"));
      await page.locator(".workspace").waitFor();
      assert(await page.getByTestId("readonly-banner").count() === 0, "read-only banner shown");
    });
  });
} catch (e) {
  setupFailed(e);
} finally {
  await tearDown(browser, null, base);
}

finish();
