// Project units against the real executable: homes written by the page as the back end stores
// them (one JSON object of texts), tracker.json keeping stubs, project files on the command line,
// a home changed outside (asked, nothing lost; the set-aside package read by Python's zipfile),
// a damaged home (clear message, tracker.json's unit untouched) and media rows following their files.
// Usage: node units_test.mjs /path/to/vorn-rozirari
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { assert, check, finish, homeWithRoot, launchHeadless, setupFailed, tearDown, until, withAppPage } from "./harness.mjs";

const exe = process.argv[2];
if (!exe) { console.error("usage: units_test.mjs EXECUTABLE"); process.exit(2); }
const base = mkdtempSync(join(tmpdir(), "vorn-units-"));

function home(name) {
  const dir = join(base, name);
  const { env, root } = homeWithRoot(exe, dir);
  const projects = join(dir, "Проекты");
  mkdirSync(projects, { recursive: true });
  return { env, root, projects };
}

let browser;
/** The page of a program started with the project files `files` on its command line. */
const withPage = (env, files, fn) => withAppPage(browser, exe, env, fn, files);

const readJson = (p) => JSON.parse(readFileSync(p, "utf-8"));
/** A home as the back end writes it: one JSON object whose members are the entries' texts. */
const readHome = (p) => readJson(p);
const entry = (homeEntries, name) => JSON.parse(homeEntries[name]);
const writeHome = (p, entries) => writeFileSync(p, JSON.stringify(entries));
const trackerOf = (root) => readJson(join(root, "tracker.json"));
const unitIn = (doc, id) => (doc.units ?? []).find((u) => u.id === id);
/** The entries of a package, read by Python's zipfile. */
const zipEntries = (p) => JSON.parse(execFileSync("python3", ["-c",
  "import json,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\nprint(json.dumps({n: z.read(n).decode('utf-8') for n in z.namelist()}))", p], { encoding: "utf-8" }));

const AREAS = { notes: true, canvas: false, edit: true, three: false, review: true };
function homeEntries(id, name, { savedAt = "2026-02-01T10:00:00.000Z", edit = "на диске" } = {}) {
  const j = (v) => JSON.stringify(v, null, 2);
  return {
    "manifest.json": j({ v: 2, kind: "vorn-unit", id, name, at: "2026-01-01T00:00:00.000Z", editedAt: "2026-01-01T00:00:00.000Z", savedAt, areas: AREAS, mediaMode: "originals", root: null }),
    "media.json": "[]",
    "areas/notes.json": j([{ id: "pg_" + id, title: "Заметка", content: "текст " + id, parentId: null, ownerKind: "unit", ownerId: id }]),
    "areas/canvas.json": "[]",
    "areas/edit.json": j([{ id: "t_" + id, name: "Монтаж", type: "edit", content: edit }]),
    "areas/three.json": "[]",
    "areas/review.json": "[]",
  };
}

function trackerWith(units, extra = {}) {
  return { schemaVersion: 19, tasks: [{ id: "task1", title: "обычная задача" }], units, settings: { wizardDone: true, ...(extra.settings ?? {}) },
    ...(extra.pages ? { pages: extra.pages } : {}), ...(extra.reviews ? { reviews: extra.reviews } : {}), ...(extra.workspaces ? { workspaces: extra.workspaces } : {}),
    ...(extra.media ? { media: extra.media } : {}) };
}

try {
  browser = await launchHeadless();

  await check("a unit kept whole in tracker.json is written to its home, and tracker.json keeps its stub", async () => {
    const { env, root, projects } = home("whole");
    const unitRoot = join(projects, "Ролик");
    mkdirSync(join(unitRoot, "Монтаж"), { recursive: true });
    writeFileSync(join(unitRoot, "Монтаж", "a.mp4"), "x");
    const outside = join(projects, "b.png");
    writeFileSync(outside, "y");
    const file = join(unitRoot, "Ролик.vornd");
    const tabs = [
      { id: "t1", name: "Монтаж 1", type: "edit", content: '{"clip":"library://m_in"}' },
      { id: "t2", name: "Холст", type: "canvas", content: "library://m_out" },
    ];
    const pages = [{ id: "pg1", title: "План", content: "шаги", parentId: null, ownerKind: "unit", ownerId: "u1" }];
    const reviews = [{ id: "rv1", unitId: "u1", versions: [] }];
    const media = [
      { id: "m_in", name: "a.mp4", extPath: join(unitRoot, "Монтаж", "a.mp4") },
      { id: "m_out", name: "b.png", extPath: outside },
    ];
    writeFileSync(join(root, "tracker.json"), JSON.stringify(trackerWith([
      { id: "u1", name: "Ролик", root: unitRoot, file, areas: AREAS, layout: "areas", tabs, asleep: false },
    ], { pages, reviews, media })));
    await withPage(env, [], async (page) => {
      await page.locator(".workspace").waitFor({ timeout: 120000 });
      await until("the home is written", () => existsSync(file), 30000);
      await until("tracker.json keeps the stub", () => unitIn(trackerOf(root), "u1")?.asleep === true, 30000);
    });
    const h = readHome(file);
    const m = entry(h, "manifest.json");
    assert(m.v === 2 && m.kind === "vorn-unit" && m.id === "u1" && m.name === "Ролик" && m.root === unitRoot && !("layout" in m), JSON.stringify(m));
    assert(JSON.stringify(m.areas) === JSON.stringify(AREAS), "areas " + JSON.stringify(m.areas));
    assert(h["manifest.json"].startsWith('{\n  "v": 2'), "entries are written with two-space indentation");
    const same = (name, want) => assert(JSON.stringify(entry(h, name)) === JSON.stringify(want), name + ": " + h[name]);
    same("areas/edit.json", [tabs[0]]);
    same("areas/canvas.json", [tabs[1]]);
    same("areas/three.json", []);
    // Pages come back with the fields the page fills in on load; the given ones unchanged.
    const notes = entry(h, "areas/notes.json");
    assert(notes.length === 1 && Object.entries(pages[0]).every(([k, v]) => JSON.stringify(notes[0][k]) === JSON.stringify(v)), h["areas/notes.json"]);
    same("areas/review.json", reviews);
    same("media.json", [
      { id: "m_in", name: "a.mp4", type: null, folderId: null, rel: "Монтаж\\a.mp4", path: null },
      { id: "m_out", name: "b.png", type: null, folderId: null, rel: null, path: outside },
    ]);
    const doc = trackerOf(root);
    const stub = unitIn(doc, "u1");
    assert(stub.tabs.length === 0 && stub.file === file && stub.homeSavedAt === m.savedAt, JSON.stringify(stub));
    assert(!(doc.pages ?? []).some((p) => p.ownerId === "u1"), "the unit's pages stayed in tracker.json");
    assert(!(doc.reviews ?? []).some((r) => r.unitId === "u1"), "the unit's reviews stayed in tracker.json");
    assert(doc.tasks.length === 1, "the tasks were touched");
  });

  await check("project files on the command line open at start, the projects screen on the last; opening writes nothing", async () => {
    const { env, root, projects } = home("cli");
    writeFileSync(join(root, "tracker.json"), JSON.stringify(trackerWith([], { settings: { maxActiveUnits: 1 } })));
    const files = ["Первый", "Второй"].map((name, i) => {
      const dir = join(projects, name);
      mkdirSync(dir, { recursive: true });
      const f = join(dir, name + ".vornd");
      writeHome(f, homeEntries("h" + i, name));
      return f;
    });
    const before = files.map((f) => readFileSync(f, "utf-8"));
    await withPage(env, files, async (page) => {
      await page.locator(".workspace").waitFor({ timeout: 120000 });
      await until("both units are in tracker.json", () => ["h0", "h1"].every((id) => unitIn(trackerOf(root), id)), 30000);
      await page.locator(`[data-testid=project-ws][data-unit=h1][data-root="${join(projects, "Второй")}"]`).waitFor({ timeout: 120000 });
      assert(await page.getByTestId("project-name").innerText() === "Второй", "another project shown");
    });
    const doc = trackerOf(root);
    for (const [i, f] of files.entries()) {
      const u = unitIn(doc, "h" + i);
      assert(u.file === f && u.root === join(projects, i ? "Второй" : "Первый") && u.name === (i ? "Второй" : "Первый"), JSON.stringify(u));
      assert(u.asleep === true && u.tabs.length === 0, "tracker.json holds the whole unit: " + JSON.stringify(u));
      assert(JSON.stringify(u.areas) === JSON.stringify(AREAS), "areas " + JSON.stringify(u.areas));
      assert(readFileSync(f, "utf-8") === before[i], "opening rewrote " + f);
    }
    assert(!(doc.pages ?? []).some((p) => p.ownerKind === "unit"), "unit pages in tracker.json");
  });

  for (const keep of ["page", "disk"]) {
    await check(`a home changed outside is not overwritten; the page asks, and keeping the ${keep} version sets the other aside`, async () => {
      const { env, root, projects } = home("changed-" + keep);
      const unitRoot = join(projects, "Клип");
      mkdirSync(unitRoot, { recursive: true });
      const file = join(unitRoot, "Клип.vornd");
      // The disk's version was saved after the one tracker.json last knew.
      const theirs = homeEntries("c1", "Клип", { savedAt: "2026-03-03T03:03:03.000Z", edit: "их правка" });
      writeHome(file, theirs);
      const diskBefore = readFileSync(file, "utf-8");
      const mine = [{ id: "t_c1", name: "Монтаж", type: "edit", content: "моя правка" }];
      writeFileSync(join(root, "tracker.json"), JSON.stringify(trackerWith([
        { id: "c1", name: "Клип", root: unitRoot, file, areas: AREAS, layout: "areas", tabs: mine, asleep: false, homeSavedAt: "2026-02-01T10:00:00.000Z" },
      ])));
      let aside = null;
      await withPage(env, [], async (page) => {
        const dialog = page.getByRole("dialog").filter({ hasText: "Файл задачи изменён вне программы" });
        await dialog.waitFor({ timeout: 120000 });
        const text = await dialog.innerText();
        assert(text.includes("Файл задачи изменён вне программы") && text.includes("«Клип.vornd»") && text.includes("Ваши правки не потеряны"), text);
        // Meanwhile tracker.json keeps the unit whole and the file is as the outside left it.
        await until("tracker.json keeps the page's version", () => unitIn(trackerOf(root), "c1")?.tabs?.[0]?.content === "моя правка", 30000);
        assert(readFileSync(file, "utf-8") === diskBefore, "the changed home was overwritten before the user answered");
        await page.getByTestId(keep === "page" ? "unit-keep-page" : "unit-keep-disk").click();
        await until("the dialog closes", async () => (await dialog.count()) === 0, 30000);
        aside = await until("the other version is set aside", () => {
          const dir = join(unitRoot, ".vorn");
          const found = existsSync(dir) && readdirSync(dir).find((n) => n.endsWith(".vornproject"));
          return found ? join(dir, found) : null;
        }, 30000);
        await until("tracker.json keeps the stub again", () => unitIn(trackerOf(root), "c1")?.asleep === true, 30000);
      });
      const editOf = (entries) => entry(entries, "areas/edit.json")[0].content;
      const now = readHome(file);
      const set = zipEntries(aside);
      if (keep === "page") {
        assert(editOf(now) === "моя правка", "home: " + now["areas/edit.json"]);
        const names = Object.keys(theirs).sort();
        assert(JSON.stringify(Object.keys(set).sort()) === JSON.stringify(names) && names.every((n) => set[n] === theirs[n]),
          "the disk version set aside is not what was on disk: " + JSON.stringify(set).slice(0, 600));
        assert(aside.includes("с диска"), aside);
      } else {
        assert(readFileSync(file, "utf-8") === diskBefore, "taking the disk's version changed the file");
        assert(editOf(set) === "моя правка", "the page's version set aside: " + set["areas/edit.json"]);
        assert(aside.includes("из программы"), aside);
      }
    });
  }

  await check("a damaged home shows a clear message; neither the home nor tracker.json's unit change", async () => {
    const { env, root, projects } = home("damaged");
    const unitRoot = join(projects, "Сломанный");
    mkdirSync(unitRoot, { recursive: true });
    const file = join(unitRoot, "Сломанный.vornd");
    writeFileSync(file, '{"manifest.json": "{\\"v\\": 2, ');
    const stub = { id: "d1", name: "Сломанный", root: unitRoot, file, areas: AREAS, layout: "areas", tabs: [], asleep: true };
    writeFileSync(join(root, "tracker.json"), JSON.stringify(trackerWith([stub], {
      workspaces: { docs: { tabs: [{ id: "tab1", kind: "unit", objectId: "d1" }], activeTabId: "tab1", recent: [] } },
    })));
    const homeBefore = readFileSync(file, "utf-8");
    await withPage(env, [], async (page) => {
      const dialog = page.getByRole("dialog").filter({ hasText: "Файл задачи не открылся" });
      await dialog.waitFor({ timeout: 120000 });
      const text = await dialog.innerText();
      assert(text.includes("Файл задачи не открылся") && text.includes("«Сломанный.vornd»") && text.includes("файл проекта повреждён")
        && text.includes("Ни файл, ни трекер не изменены"), text);
      // The load writes back its repairs (the load counter among them); the unit must come through as it was.
      await until("the load's write", () => trackerOf(root).settings?.mediaGcRuns === 1, 30000);
      await page.getByRole("button", { name: "Понятно" }).click();
    });
    const u = unitIn(trackerOf(root), "d1");
    for (const k of Object.keys(stub)) assert(JSON.stringify(u[k]) === JSON.stringify(stub[k]), k + ": " + JSON.stringify(u[k]));
    assert(readFileSync(file, "utf-8") === homeBefore, "the damaged home was written");
    assert(!existsSync(join(unitRoot, ".vorn")), "something was written beside the damaged home");
  });
  await check("a woken unit's media file moved inside the project is found and its row follows; a rename in the tree moves the row too", async () => {
    const { env, root, projects } = home("moved");
    const unitRoot = join(projects, "Ролик");
    for (const d of ["Заметки", "Монтаж", "Фидбек"]) mkdirSync(join(unitRoot, d), { recursive: true });
    // b.png was in Монтаж when the unit went to sleep; it has since been moved to Заметки.
    writeFileSync(join(unitRoot, "Заметки", "b.png"), "png");
    const file = join(unitRoot, "Ролик.vornd");
    const rows = [{ id: "m_moved", name: "b.png", type: null, folderId: null, rel: "Монтаж\\b.png", path: null },
      { id: "m_lost", name: "нет.png", type: null, folderId: null, rel: "Монтаж\\нет.png", path: null }];
    writeHome(file, { ...homeEntries("u1", "Ролик"), "media.json": JSON.stringify(rows, null, 2) });
    const stub = { id: "u1", name: "Ролик", root: unitRoot, file, areas: AREAS, layout: "areas", tabs: [], asleep: true };
    const media = [{ id: "m_moved", name: "b.png", extPath: join(unitRoot, "Монтаж", "b.png"), projectId: "u1", homeId: "u1", size: 3 }];
    writeFileSync(join(root, "tracker.json"), JSON.stringify(trackerWith([stub], { media })));
    const rowOf = (id) => (trackerOf(root).media ?? []).find((m) => m.id === id);
    await withPage(env, [], async (page) => {
      await page.locator(".workspace").waitFor({ timeout: 120000 });
      await page.getByTestId("app-menu").click();
      await page.getByTestId("menu-projects").click();
      await page.locator("[data-testid=project-row][data-unit=u1]").getByTestId("project-open").click();
      await page.locator("[data-testid=project-state][data-awake]").waitFor({ timeout: 120000 });
      await until("the moved file's row follows it", () => rowOf("m_moved")?.extPath === join(unitRoot, "Заметки", "b.png") && rowOf("m_moved").gone === false, 30000);
      const lost = rowOf("m_lost");
      assert(lost?.gone === true && lost.extPath === join(unitRoot, "Монтаж", "нет.png"), JSON.stringify(lost));
      assert(rowOf("m_moved").size === 3, "the document's row lost its fields: " + JSON.stringify(rowOf("m_moved")));
      const tree = (name) => page.locator(`[data-testid=ptree-row][data-name="${name}"]`);
      await tree("Заметки").locator(".ptree-name").click();
      await tree("b.png").waitFor();
      await tree("b.png").hover();
      await tree("b.png").getByTestId("ptree-rename").click();
      await page.getByTestId("ptree-rename-input").fill("кадр.png");
      await page.getByTestId("ptree-rename-input").press("Enter");
      await tree("кадр.png").waitFor({ timeout: 60000 });
      await until("the renamed file's row follows it", () => rowOf("m_moved")?.extPath === join(unitRoot, "Заметки", "кадр.png"), 30000);
    });
    assert(readFileSync(join(unitRoot, "Заметки", "кадр.png"), "utf-8") === "png", "the file was not renamed on disk");
  });
} catch (e) {
  setupFailed(e);
} finally {
  await tearDown(browser, null, base);
}

finish();
