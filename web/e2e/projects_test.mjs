// The projects screens in headless Chromium against the real executable: a project made on the
// screen and its folders on disk, the tree following changes made by the shell, rename and trash
// from the tree, files dropped and picked into it, a picture shown through the asset route,
// collecting to ZIP checked with unzip, rename, move and open from the list in the order last
// opened, and a home document dropped on the window.
// Usage: node projects_test.mjs /path/to/vorn-rozirari   (VORN_PAGE_SHOTS=dir keeps screenshots)
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { assert, check, finish, homeEntries, homeEnv, openOnStore, setupFailed, tearDown, until } from "./harness.mjs";

const exe = process.argv[2];
if (!exe) { console.error("usage: projects_test.mjs EXECUTABLE"); process.exit(2); }
const shots = process.env.VORN_PAGE_SHOTS || null;
const base = mkdtempSync(join(tmpdir(), "vorn-projects-"));
const store = join(base, "store");
const parent = join(base, "Проекты");
const outside = join(base, "outside");
const movedTo = join(base, "moved here");
const copyParent = join(base, "copies");
mkdirSync(parent);
mkdirSync(outside);
mkdirSync(copyParent);
// A small PNG made by a real encoder, placed later through the file dialog.
const picture = join(outside, "кадр 1.png");
execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "color=red:s=32x16", "-frames:v", "1", picture], { timeout: 300000 });
// The dialogs answer in the order the checks below open them: the file to add, the folder to move
// the project to, the project file to open.
const copyRoot = join(copyParent, "Чужой");
const dropRoot = join(copyParent, "Брошенный");
const env = homeEnv(base, [picture, movedTo, join(copyRoot, "project.vornd"), join(dropRoot, "project.vornd")]);

const manifestOf = (file) => JSON.parse(homeEntries(file)["manifest.json"]);
const readTracker = () => JSON.parse(readFileSync(join(store, "tracker.json"), "utf8"));

const hold = {};
try {
  const { page, problems } = await openOnStore(exe, env, base, store, hold);

  const row = (name) => page.locator(`[data-testid=ptree-row][data-name="${name}"]`);
  let root = join(parent, "Клип");

  await check("a project made on the screen has its area folders and its home on disk", async () => {
    await page.getByTestId("app-menu").click();
    await page.getByTestId("menu-projects").click();
    await page.getByTestId("projects-empty").waitFor();
    await page.getByTestId("projects-new").click();
    await page.locator("input[name=project-name]").fill("Клип");
    await page.locator("input[name=project-parent]").fill(parent);
    await page.getByRole("checkbox", { name: "3D" }).uncheck();
    await page.locator(`[data-testid=project-will-be][data-path="${root}"]`).waitFor();
    await page.getByTestId("project-create-submit").click();
    await page.locator(`[data-testid=project-ws][data-root="${root}"]`).waitFor({ timeout: 15000 });
    for (const f of ["Заметки", "Холст", "Монтаж", "Фидбек", "Монтаж/Звук", "Монтаж/Исходники", "Монтаж/Рендер", "Монтаж/Сохранения"])
      assert(existsSync(join(root, f)), "no folder " + f);
    assert(!existsSync(join(root, "3D")), "an area left out got its folder");
    const m = await until("the home file", () => { try { return manifestOf(join(root, "project.vornd")); } catch { return null; } });
    assert(m.kind === "vorn-unit" && m.name === "Клип", JSON.stringify(m));
    assert(m.areas.three === false && m.areas.edit === true, JSON.stringify(m.areas));
    // The tree lists the area folders, folders first (the program's own hidden entries are not shown); the areas show as tabs without the one left out.
    await row("Заметки").waitFor();
    const names = await page.locator("[data-testid=ptree-row]").evaluateAll((els) => els.map((e) => e.dataset.name));
    assert(names.slice(0, 4).join(",") === "Заметки,Монтаж,Фидбек,Холст", names.join(","));
    const tabs = await page.locator("[data-testid=project-areas] [role=tab]").evaluateAll((els) => els.map((e) => e.dataset.area));
    assert(tabs.join(",") === "notes,canvas,edit,review", tabs.join(","));
    await page.getByTestId("not-built").first().waitFor();
    const size = await page.getByTestId("project-size").innerText();
    assert(/документ \d/.test(size), size);
  });

  await check("the size adds the media and cache of the project's area folders to the root's", async () => {
    const put = (rel, n) => { mkdirSync(join(root, rel, ".."), { recursive: true }); writeFileSync(join(root, rel), Buffer.alloc(n, 1)); };
    put("Монтаж/media/a.bin", 1000);
    put("Монтаж/media/sub/b.bin", 500);
    put("media/d.bin", 7);
    put("Холст/cache/c.bin", 300);
    put("cache/e.bin", 20);
    // A folder named like an area the project does not have is not one of its areas.
    put("3D/media/x.bin", 9999);
    const size = page.getByTestId("project-size");
    await until("the size counts the areas' folders", async () => {
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      return await size.getAttribute("data-media-bytes") === "1507" && await size.getAttribute("data-media-files") === "3"
        && await size.getAttribute("data-cache-bytes") === "320";
    }, 20000);
    for (const d of ["Монтаж/media", "media", "Холст/cache", "cache", "3D"]) rmSync(join(root, d), { recursive: true });
  });

  await check("files the shell writes and removes show in the tree without a reload", async () => {
    writeFileSync(join(root, "заметка.txt"), "из оболочки");
    await row("заметка.txt").waitFor({ timeout: 20000 });
    // Inside a folder opened in the tree, and deep inside a closed one (the open parent shows the new folder).
    await row("Монтаж").locator(".ptree-name").click();
    await row("Рендер").waitFor();
    writeFileSync(join(root, "Монтаж", "Рендер.txt"), "x");
    mkdirSync(join(root, "Монтаж", "Новая", "глубже"), { recursive: true });
    writeFileSync(join(root, "Монтаж", "Новая", "глубже", "a.wav"), "x");
    await row("Рендер.txt").waitFor({ timeout: 20000 });
    await row("Новая").waitFor({ timeout: 20000 });
    rmSync(join(root, "заметка.txt"));
    await row("заметка.txt").waitFor({ state: "detached", timeout: 20000 });
  });

  await check("rename and trash from the tree change the disk; a refused name shows the back end's text", async () => {
    writeFileSync(join(root, "черновик.txt"), "1");
    await row("черновик.txt").waitFor({ timeout: 20000 });
    await row("черновик.txt").hover();
    await row("черновик.txt").getByTestId("ptree-rename").click();
    // A refused name stays in its field with the reason as a sentence.
    await page.getByTestId("ptree-rename-input").fill("a:b");
    await page.getByTestId("ptree-rename-input").press("Enter");
    const field = page.locator("[data-testid=ptree-rename-input][aria-invalid=true]");
    await field.waitFor({ timeout: 10000 });
    const text = await page.locator(".ptree .mantine-TextInput-error").innerText();
    assert(text.startsWith("Такое имя дать нельзя") && text.endsWith("."), text);
    assert(existsSync(join(root, "черновик.txt")), "renamed despite the refusal");
    // A name that is taken says so at the field too.
    await page.getByTestId("ptree-rename-input").fill("Холст");
    await page.getByTestId("ptree-rename-input").press("Enter");
    await page.locator(".ptree .mantine-TextInput-error", { hasText: "уже есть файл или папка с таким именем" }).waitFor({ timeout: 10000 });
    await page.getByTestId("ptree-rename-input").fill("итог.txt");
    await page.getByTestId("ptree-rename-input").press("Enter");
    await row("итог.txt").waitFor({ timeout: 10000 });
    assert(existsSync(join(root, "итог.txt")) && !existsSync(join(root, "черновик.txt")), "not renamed on disk");
    await row("итог.txt").hover();
    await row("итог.txt").getByTestId("ptree-trash").click();
    await page.getByTestId("ptree-trash-yes").click();
    await row("итог.txt").waitFor({ state: "detached", timeout: 10000 });
    assert(!existsSync(join(root, "итог.txt")), "still in the project");
    const trash = join(env.XDG_DATA_HOME, "Trash", "files");
    const home = join(env.HOME, ".Trash");
    assert([trash, home].some((d) => existsSync(join(d, "итог.txt"))), "not in a trash: " + [trash, home].filter(existsSync).map((d) => readdirSync(d)).join(";"));
  });

  await check("a file dropped on a folder goes into that folder byte for byte", async () => {
    const bytes = Array.from({ length: 70000 }, (_, i) => (i * 7) & 255);
    await row("Холст").dispatchEvent("dragover", { dataTransfer: await page.evaluateHandle(() => { const d = new DataTransfer(); d.items.add(new File(["x"], "x")); return d; }) });
    const dt = await page.evaluateHandle((b) => { const d = new DataTransfer(); d.items.add(new File([new Uint8Array(b)], "брошен.bin")); return d; }, bytes);
    await row("Холст").dispatchEvent("drop", { dataTransfer: dt });
    const file = join(root, "Холст", "брошен.bin");
    await until("the dropped file on disk", () => existsSync(file) && readFileSync(file).length === bytes.length, 20000);
    assert(Buffer.from(bytes).equals(readFileSync(file)), "the bytes differ");
    assert(!(await page.getByTestId("notice").count()), "the window's own drop handler took it too");
  });

  await check("a file picked in the dialog is copied into the selected folder and its picture shows through the asset route", async () => {
    // The folder last clicked in the tree (Монтаж) is where the copy goes.
    await page.getByTestId("project-add-file").click();
    await row("кадр 1.png").waitFor({ timeout: 20000 });
    assert(readFileSync(join(root, "Монтаж", "кадр 1.png")).equals(readFileSync(picture)), "the copy differs");
    await row("кадр 1.png").locator(".ptree-name").click();
    const img = page.getByTestId("project-preview");
    await img.waitFor();
    const size = await page.waitForFunction(() => {
      const i = document.querySelector("[data-testid=project-preview]");
      return i && i.complete && i.naturalWidth > 0 ? [i.naturalWidth, i.naturalHeight] : null;
    }, null, { timeout: 15000 }).then((h) => h.jsonValue());
    assert(size[0] === 32 && size[1] === 16, JSON.stringify(size));
    assert((await img.getAttribute("src")).includes("/asset/"), "not through the asset route");
  });

  await check("collect to ZIP writes an archive beside the folder that unzip -t passes, with every file", async () => {
    await page.getByTestId("project-collect").click();
    const path = await page.getByTestId("collect-path").getAttribute("data-path", { timeout: 30000 });
    assert(path === join(parent, "Клип.zip"), path);
    execFileSync("unzip", ["-tq", path]);
    const names = execFileSync("unzip", ["-Z1", path], { encoding: "utf8" }).split("\n").filter(Boolean).sort();
    for (const want of ["Клип/project.vornd", "Клип/Монтаж/кадр 1.png", "Клип/Холст/брошен.bin", "Клип/Монтаж/Новая/глубже/a.wav", "Клип/Монтаж/Рендер.txt"])
      assert(names.includes(want), want + " missing in " + names.join(","));
    assert(execFileSync("unzip", ["-p", path, "Клип/Монтаж/кадр 1.png"]).equals(readFileSync(picture)), "the packed picture differs");
    await page.getByTestId("collect-close").click();
    // A second collect never overwrites the first.
    await page.getByTestId("project-collect").click();
    const second = await page.getByTestId("collect-path").getAttribute("data-path", { timeout: 30000 });
    assert(second === join(parent, "Клип (2).zip"), second);
    await page.getByTestId("collect-close").click();
  });

  await check("rename and move from the list reach the home file and tracker.json", async () => {
    await page.getByTestId("project-back").click();
    const entry = page.locator("[data-testid=project-row][data-name=Клип]");
    await entry.getByTestId("project-rename").click();
    await page.getByTestId("project-rename-input").fill("Клип финал");
    await page.getByTestId("project-rename-save").click();
    await page.locator("[data-testid=project-row][data-name='Клип финал']").waitFor();
    await until("the new name in the home", () => manifestOf(join(root, "project.vornd")).name === "Клип финал");
    await page.locator("[data-testid=project-row][data-name='Клип финал']").getByTestId("project-move").click();
    const moved = join(movedTo, "Клип");
    await until("the folder moved", () => existsSync(join(moved, "project.vornd")) && !existsSync(root), 20000);
    await until("tracker.json knows the new place", () => readTracker().units.some((u) => u.root === moved && u.file === join(moved, "project.vornd")));
    root = moved;
    await until("the home names its new root", () => manifestOf(join(root, "project.vornd")).root === moved);
  });

  await check("a project file picked in the open dialog becomes a project of its own", async () => {
    cpSync(root, copyRoot, { recursive: true });
    await page.getByTestId("projects-open").click();
    const ws = page.locator(`[data-testid=project-ws][data-root="${copyRoot}"]`);
    await ws.waitFor({ timeout: 15000 });
    const copy = await ws.getAttribute("data-unit");
    await row("Холст").locator(".ptree-name").click();
    await row("брошен.bin").waitFor();
    await page.getByTestId("project-back").click();
    const rows = await page.locator("[data-testid=project-row]").evaluateAll((els) => els.map((e) => e.dataset.unit));
    assert(rows.length === 2 && rows[0] !== rows[1], "rows: " + rows.join(","));
    // The list is in the order the projects were last opened, and that order is kept in tracker.json.
    assert(rows[0] === copy, "the project opened last is not first: " + rows.join(","));
    await until("tracker.json's recent list starts with it", () => {
      const recent = readTracker().workspaces?.docs?.recent ?? [];
      return recent[0]?.kind === "unit" && recent[0]?.objectId === copy && recent.some((r) => r.kind === "unit" && r.objectId === rows[1]);
    });
    // Opening the older one again puts it first.
    await page.locator(`[data-testid=project-row][data-unit="${rows[1]}"]`).getByTestId("project-open").click();
    await page.locator(`[data-testid=project-ws][data-unit="${rows[1]}"]`).waitFor({ timeout: 15000 });
    await page.getByTestId("project-back").click();
    await until("the reopened project first", async () =>
      (await page.locator("[data-testid=project-row]").first().getAttribute("data-unit")) === rows[1]);
    if (shots) await page.screenshot({ path: join(shots, "projects.png") });
  });

  await check("a home document dropped on the window opens in the projects screen through the file dialog", async () => {
    cpSync(copyRoot, dropRoot, { recursive: true });
    await page.keyboard.press("Escape");
    await page.getByTestId("projects").waitFor({ state: "detached" });
    const dt = await page.evaluateHandle(() => { const d = new DataTransfer(); d.items.add(new File(["{}"], "project.vornd")); return d; });
    await page.dispatchEvent("body", "drop", { dataTransfer: dt });
    // This web view gives no paths of dropped files: the notice says so and the dialog asks.
    await page.getByTestId("notice").filter({ hasText: "Путь перетащенного файла не пришёл" }).waitFor({ timeout: 15000 });
    await page.locator(`[data-testid=project-ws][data-root="${dropRoot}"]`).waitFor({ timeout: 15000 });
    await until("tracker.json knows it", () => readTracker().units.some((u) => u.root === dropRoot && u.file === join(dropRoot, "project.vornd")));
  });

  // The dropped project is shown now.
  await check("Esc goes back one level: from a project and from the new project's form to the list, then out", async () => {
    await page.getByTestId("project-ws").waitFor();
    await page.keyboard.press("Escape");
    await page.locator("[data-testid=project-row]").first().waitFor();
    assert(await page.getByTestId("project-ws").count() === 0, "the project is still shown");
    await page.getByTestId("projects-new").click();
    await page.locator("input[name=project-name]").waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("projects-new").waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("projects").waitFor({ state: "detached" });
  });

  // The dialog script is used up from here: like the browser face of a real run, no dialog answers.
  await check("a long Cyrillic name with emoji is made on the first try in a folder not made yet, cut to what the disk takes, the full name kept", async () => {
    await page.getByTestId("app-menu").click();
    await page.getByTestId("menu-projects").click();
    await page.getByTestId("projects-new").click();
    const name = "Очень длинное название проекта про съёмку ".repeat(5).trim() + " 🎬👩‍🎨✨";
    const fresh = join(base, "Новые проекты");
    assert(!existsSync(fresh), "the folder is there already");
    await page.locator("input[name=project-name]").fill(name);
    await page.locator("input[name=project-parent]").fill(fresh);
    await page.getByTestId("project-create-submit").click();
    const ws = page.locator("[data-testid=project-ws]").filter({ has: page.getByText(name, { exact: true }) });
    await ws.waitFor({ timeout: 20000 });
    const made = readdirSync(fresh);
    assert(made.length === 1 && Buffer.byteLength(made[0]) <= 255 && name.startsWith(made[0]), "folder: " + made);
    assert(existsSync(join(fresh, made[0], "project.vornd")), "no home in " + made[0]);
    await until("the full name in tracker.json", () => readTracker().units.some((u) => u.name === name && u.root === join(fresh, made[0])));
    // Whether the project is in memory is no part of its header.
    const header = await ws.locator("[data-testid=project-state]").innerText();
    assert(header.trim() === name && !/в памяти|выгружен/i.test(await ws.innerText()), "header: " + header);
    assert(/в памяти|выгружен/.test(await ws.getByTestId("project-state").getAttribute("title")), "no tooltip");
  });

  // The long-named project is shown now.
  await check("renaming the project's own document asks first, and the project follows the new name", async () => {
    await page.getByTestId("project-back").click();
    await page.locator("[data-testid=project-row]", { hasText: root }).getByTestId("project-open").click();
    await page.locator(`[data-testid=project-ws][data-root="${root}"]`).waitFor({ timeout: 15000 });
    await row("project.vornd").hover();
    await row("project.vornd").getByTestId("ptree-rename").click();
    await page.getByTestId("ptree-rename-input").fill("клип.vornd");
    await page.getByTestId("ptree-rename-input").press("Enter");
    await page.getByTestId("ptree-home-no").click();
    assert(existsSync(join(root, "project.vornd")), "renamed without asking");
    await row("project.vornd").hover();
    await row("project.vornd").getByTestId("ptree-rename").click();
    await page.getByTestId("ptree-rename-input").fill("клип.vornd");
    await page.getByTestId("ptree-rename-input").press("Enter");
    await page.getByTestId("ptree-home-yes").click();
    await row("клип.vornd").waitFor({ timeout: 10000 });
    await until("tracker.json follows the document", () => readTracker().units.some((u) => u.root === root && u.file === join(root, "клип.vornd")));
  });

  await check("in the browser face «Показать в папке» says why not and shows the path; «Добавить файл…» takes a typed path", async () => {
    await page.getByTestId("project-reveal").click();
    const note = await page.getByTestId("project-note").innerText();
    assert(note.includes("Из браузера файловый менеджер не открыть") && note.includes(root), note);
    await row("Холст").locator(".ptree-name").click();
    await page.getByTestId("project-add-file").click();
    const form = page.getByTestId("ptree-add-path");
    await form.waitFor();
    assert((await form.innerText()).includes("Окно выбора файла здесь не открывается"), await form.innerText());
    await form.locator("input[name=ptree-add-path]").fill(picture);
    await form.getByTestId("ptree-add-path-go").click();
    await until("the typed file copied", () => existsSync(join(root, "Холст", "кадр 1.png")), 20000);
    assert(readFileSync(join(root, "Холст", "кадр 1.png")).equals(readFileSync(picture)), "the copy differs");
  });

  await check("no page errors", async () => { assert(problems.length === 0, problems.join("\n")); });
} catch (e) {
  setupFailed(e);
} finally {
  await tearDown(hold.browser, hold.app, base);
}
finish();
