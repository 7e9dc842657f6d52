// The running side of project units: writing homes on save, waking and sleeping units, the awake
// limit, a home changed outside the program, and project files handed to the program.
import {
  activeUnitId, AREA_IDS, areaFolder, awakeLimit, contentOf, diskView, evictionOrder, extOf, fail, hasHome, isOutsideFile,
  isWorkingFile, joinPath, newUnit, normalizeUnit, ok, overLimit, ownsPage, ownsReview, ownsSet, packUnit, rootOfFile,
  replaceIds, sameSignature, signatureOf, stemOf, TEXT, trimSep, unitFromEntries,
  type AreaId, type Entries, type NewUnitSpec, type Result, type Signature, type Unit, type Unpacked,
} from "./units";
import { engineFlagOn } from "./document";

type Obj = Record<string, any>;
type Doc = { schemaVersion: number; [key: string]: any };

export const WAKE_STAGES = ["read", "parse", "apply", "draw"] as const;
export type WakeStage = (typeof WAKE_STAGES)[number];
export interface WakeProgress { stage: WakeStage; done: number; total: number }

/** Something the user must see or decide about a unit's home. */
export type UnitProblem =
  | { kind: "changed"; unitId: string; name: string; file: string }
  | { kind: "damaged"; unitId: string; name: string; file: string; why: string };

export interface UnitView {
  unit: Unit;
  awake: boolean;
  /** The last home write failed: tracker.json keeps the unit whole. */
  failed: boolean;
  /** The home was written by a newer release and is never written here. */
  newer: boolean;
  /** The home changed outside the program since the page last wrote or read it. */
  changed: boolean;
  progress: WakeProgress | null;
}

export interface HomeCommands {
  unitHomeRead(root: string, file: string, opts?: { job?: string; bind?: boolean }): Promise<any>;
  unitHomeWrite(root: string, file: string, entries: unknown, bind?: boolean): Promise<any>;
  vornprojectRead(path: string): Promise<any>;
  vornprojectWrite(path: string, entries: unknown): Promise<any>;
  projHomeFind(dir: string): Promise<any>;
  projfsStamp(path: string): Promise<any>;
  getFolderPath(objectId: string): Promise<string>;
  pathsExist(paths: string[]): Promise<any>;
  /** The file of that name in dir's "media" folder or in dir itself, or null. */
  projectFindMedia(dir: string, name: string): Promise<any>;
  vornprojectPending(): Promise<any>;
  projfsMkdir(path: string): Promise<any>;
}

export interface HomeStore {
  get(): { data: Doc | null; readOnly: boolean };
  quickSave(next: (cur: Doc) => Doc): void;
  flush(): Promise<void>;
}

export interface HomeDeps {
  cmd: HomeCommands;
  store: HomeStore;
  now(): number;
  newId(): string;
  /** Subscribes to the `unit-read` payloads of one job. */
  onRead(job: string, fn: (payload: { done?: number; total?: number }) => void): () => void;
  warn?(text: string): void;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : JSON.stringify(e));
const cut = (s: string) => (s.length > 120 ? s.slice(0, 120) : s);
const portableOf = (doc: Doc | null) => engineFlagOn(doc?.settings, "portable");
const CHANGED_TEXT = "файл задачи изменён вне программы";
const manifestTime = (e: Entries): string | null => {
  try { const m = JSON.parse(e["manifest.json"] ?? ""); return typeof m?.savedAt === "string" ? m.savedAt : null; } catch { return null; }
};
const manifestId = (e: Entries): string | null => {
  try { const m = JSON.parse(e["manifest.json"] ?? ""); return typeof m?.id === "string" ? m.id : null; } catch { return null; }
};
/** What a wake changes in the document's media list: rows added, and rows (by id) re-pointed or marked. */
interface MediaRepair { add: Obj[]; update: Map<string, Obj> }
const pick = (r: Obj) => ({ extPath: r.extPath, gone: r.gone });
const DAMAGED = ["файл проекта повреждён", "файл задачи не читается", "это не файл задачи", "файла задачи нет"];

export function createUnitHomes(deps: HomeDeps) {
  const failed = new Set<string>();
  const newer = new Set<string>();
  const changed = new Map<string, { file: string }>();
  const signatures = new Map<string, Signature>();
  // The stamp of the home as last written or read, with the path it was taken from: the back end
  // may write another document of the folder than the unit's file.
  const stamps = new Map<string, { path: string; stamp: string }>();
  // The entries last written or read, per unit: a partial write carries the areas it does not name.
  const lastEntries = new Map<string, Entries>();
  // The manifest time of the home as the page last wrote or read it; kept on the unit in
  // tracker.json, so a home changed outside between two runs is noticed too.
  const savedAts = new Map<string, string>();
  const touched = new Map<string, number>();
  // Units put to sleep in this run: one that shows up awake again without a wake (an undo brought
  // back an older document) has older content than its home and is never written over it.
  const slept = new Set<string>();
  const progress = new Map<string, WakeProgress>();
  const waking = new Map<string, Promise<Result<void>>>();
  const problems: UnitProblem[] = [];
  const subs = new Set<() => void>();
  let touches = 0;
  let cachedViews: { doc: unknown; version: number; list: UnitView[] } | null = null;
  let version = 0;

  const tell = () => { version++; for (const fn of [...subs]) { try { fn(); } catch (e) { queueMicrotask(() => { throw e; }); } } };
  const doc = () => deps.store.get().data;
  const unitsOf = (d: Doc | null): Unit[] => (Array.isArray(d?.units) ? d!.units : []);
  const find = (id: string, d = doc()) => unitsOf(d).find((u) => u && u.id === id);
  const bind = (d: Doc | null) => portableOf(d);
  const warn = (t: string) => (deps.warn ?? ((x: string) => console.warn(x)))(t);
  const touch = (id: string) => { touched.set(id, ++touches); };
  const raise = (p: UnitProblem) => {
    if (!problems.some((x) => x.kind === p.kind && x.unitId === p.unitId && x.file === p.file)) problems.push(p);
    tell();
  };

  async function stampOf(file: string): Promise<string | null> {
    try { const s = await deps.cmd.projfsStamp(file); return typeof s === "string" ? s : null; } catch { return null; }
  }

  // ---- writing ----

  async function entriesFor(d: Doc, u: Unit, areas?: AreaId[]): Promise<Result<Entries>> {
    return packUnit(contentOf(d, u), {
      now: deps.now(), media: Array.isArray(d.media) ? d.media : [], areas,
      folderOf: (id) => deps.cmd.getFolderPath(id),
    });
  }

  async function readEntries(u: Unit, d: Doc | null, job?: string): Promise<Entries> {
    const answer = isOutsideFile(u.file!) ? await deps.cmd.vornprojectRead(u.file!)
      : await deps.cmd.unitHomeRead(u.root!, u.file!, { job, bind: bind(d) });
    if (!answer || typeof answer !== "object") throw new Error(TEXT.notUnit);
    return answer as Entries;
  }

  /** Whether the home on disk is no longer the one the page last wrote or read: its file stamp
   *  within this run, its manifest time across runs. */
  async function changedOutside(u: Unit, d: Doc): Promise<boolean> {
    const known = stamps.get(u.id);
    const now = await stampOf(known?.path ?? u.file!);
    if (now === null) return false;
    if (known !== undefined) return now !== known.stamp;
    const savedAt = savedAts.get(u.id) ?? (typeof u.homeSavedAt === "string" ? u.homeSavedAt : null);
    if (!savedAt) return false;
    try { return manifestTime(await readEntries(u, d)) !== savedAt; } catch { return false; }
  }

  /** Writes the entries unless the home changed outside since the page last had it. */
  async function putEntries(u: Unit, d: Doc, entries: Entries, force = false): Promise<Result<string>> {
    if (newer.has(u.id)) return fail(TEXT.newer);
    if (deps.store.get().readOnly) return fail(TEXT.readOnly);
    const file = u.file!;
    if (!force && await changedOutside(u, d)) {
      changed.set(u.id, { file });
      raise({ kind: "changed", unitId: u.id, name: u.name, file });
      return fail(CHANGED_TEXT);
    }
    try {
      let written = file;
      if (isOutsideFile(file)) await deps.cmd.vornprojectWrite(file, entries);
      else {
        const answer = await deps.cmd.unitHomeWrite(u.root!, file, entries, bind(d));
        if (typeof answer === "string" && answer) written = answer;
      }
      const s = await stampOf(written);
      if (s !== null) stamps.set(u.id, { path: written, stamp: s });
      lastEntries.set(u.id, entries);
      const at = manifestTime(entries);
      if (at) savedAts.set(u.id, at);
      changed.delete(u.id);
      return ok(written);
    } catch (e) { return fail(errText(e)); }
  }

  async function writeHome(d: Doc, u: Unit, force = false): Promise<Result<void>> {
    const packed = await entriesFor(d, u);
    if (!packed.ok) return packed;
    const put = await putEntries(u, d, packed.value, force);
    if (!put.ok) return put;
    return ok(undefined);
  }

  // One home write of a unit at a time: a save landing between a checked write and its
  // read-back would rewrite the file (a new savedAt) and fail the comparison.
  const queues = new Map<string, Promise<unknown>>();
  function serial<T>(id: string, run: () => Promise<T>): Promise<T> {
    const prev = queues.get(id) ?? Promise.resolve();
    const next = prev.then(run, run);
    const tail = next.then(() => {}, () => {});
    queues.set(id, tail);
    void tail.then(() => { if (queues.get(id) === tail) queues.delete(id); });
    return next;
  }

  /** Writes the home, reads it back and compares: the same names and the same texts. */
  function checkedWrite(d: Doc, u: Unit, force = false): Promise<Result<void>> {
    return serial(String(u.id), () => checkedWriteNow(d, u, force));
  }

  async function checkedWriteNow(d: Doc, u: Unit, force = false): Promise<Result<void>> {
    const packed = await entriesFor(d, u);
    if (!packed.ok) return packed;
    const put = await putEntries(u, d, packed.value, force);
    if (!put.ok) { failed.add(u.id); tell(); return put; }
    let back: Entries;
    try { back = await readEntries(u, d); } catch (e) { failed.add(u.id); tell(); return fail(errText(e)); }
    const names = Object.keys(packed.value);
    // Entries the back end carries over from the previous file may come back too; ours must match.
    if (!names.every((n) => back[n] === packed.value[n])) { failed.add(u.id); tell(); return fail(TEXT.mismatch); }
    signatures.set(u.id, signatureOf(contentOf(d, u)));
    failed.delete(u.id);
    tell();
    return ok(undefined);
  }

  /** Writes only some areas anew. The back end replaces every area entry of the file, so the
   *  others go along as they were last written or read; without those the whole unit is written. */
  async function writeAreas(id: string, areas: AreaId[]): Promise<Result<void>> {
    const d = doc();
    const u = find(id, d);
    if (!u || !d) return fail(TEXT.gone);
    if (u.asleep) return fail(TEXT.asleep);
    if (!u.file || !u.root) return fail(TEXT.noFile);
    const before = lastEntries.get(id);
    const named = AREA_IDS.filter((a) => areas.includes(a));
    if (!before || !AREA_IDS.every((a) => named.includes(a) || before["areas/" + a + ".json"] !== undefined)) return checkedWrite(d, u);
    const packed = await entriesFor(d, u, named);
    if (!packed.ok) return packed;
    const entries = { ...packed.value };
    for (const a of AREA_IDS) if (!named.includes(a)) entries["areas/" + a + ".json"] = before["areas/" + a + ".json"];
    const put = await serial(id, () => putEntries(u, d, entries));
    if (!put.ok) { failed.add(id); tell(); return put; }
    failed.delete(id);
    tell();
    return ok(undefined);
  }

  /** The first step of every tracker save: the homes of awake units that changed. */
  async function saveHomes(d: Doc): Promise<void> {
    const stale = unitsOf(d).filter((u) => hasHome(u) && !u.asleep && slept.has(u.id)).map((u) => u.id);
    // Shown as asleep again, so opening it reads the home instead of editing the older copy.
    if (stale.length > 0) deps.store.quickSave((cur) => dropContent(cur, new Set(stale)));
    for (const u of unitsOf(d)) {
      if (!hasHome(u) || u.asleep || slept.has(u.id)) continue;
      const sig = signatureOf(contentOf(d, u));
      if (sameSignature(signatures.get(u.id), sig)) continue;
      if (changed.has(u.id)) { failed.add(u.id); continue; }
      // Written (or put to sleep) meanwhile by a checked write holding the unit's turn: nothing left to do.
      const res = await serial(String(u.id), async () =>
        (sameSignature(signatures.get(u.id), sig) || slept.has(u.id) || find(u.id)?.asleep ? null : writeHome(d, u)));
      if (res === null) continue;
      if (res.ok) { signatures.set(u.id, sig); failed.delete(u.id); }
      else { failed.add(u.id); warn("unit home not written (" + u.id + "): " + res.why); }
    }
    tell();
  }

  const withTimes = new WeakMap<object, { at: string; out: Unit }>();
  const timed = (u: Unit): Unit => {
    const at = savedAts.get(u.id);
    if (!at || u.homeSavedAt === at) return u;
    const hit = withTimes.get(u);
    if (hit && hit.at === at) return hit.out;
    const out = { ...u, homeSavedAt: at };
    withTimes.set(u, { at, out });
    return out;
  };
  function view(d: Doc): Doc {
    const v = diskView(d, (id) => failed.has(id) || changed.has(id) || newer.has(id));
    const units = unitsOf(v);
    const next = units.map((u) => (hasHome(u) ? timed(u) : u));
    return next.every((u, i) => u === units[i]) ? v : { ...v, units: next };
  }

  // ---- waking ----

  function setProgress(id: string, p: WakeProgress | null) {
    if (p) progress.set(id, p); else progress.delete(id);
    tell();
  }

  /** Reads and builds a unit from its home; nothing in the document changes. */
  async function readUnit(u: Unit, d: Doc | null): Promise<Result<Unpacked>> {
    const job = "wake:" + u.id + ":" + deps.now().toString(36);
    setProgress(u.id, { stage: "read", done: 0, total: 0 });
    const off = deps.onRead(job, (p) => setProgress(u.id, { stage: "read", done: Number(p.done) || 0, total: Number(p.total) || 0 }));
    try {
      let entries: Entries;
      try { entries = await readEntries(u, d, job); } finally { off(); }
      setProgress(u.id, { stage: "parse", done: 0, total: 0 });
      // A home that names another unit (a folder copied from elsewhere) is taken as this unit's,
      // with the unit's id and the references to it renamed alike.
      const named = manifestId(entries);
      if (named && named !== String(u.id)) entries = replaceIds(entries, new Map([[named, String(u.id)]]));
      const built = unitFromEntries(entries, u.file!, { mode: "same", now: deps.now(), newId: deps.newId, portable: portableOf(d) });
      if (!built.ok) {
        if (built.why === TEXT.newer) newer.add(u.id);
        return built;
      }
      const s = await stampOf(u.file!);
      if (s !== null) stamps.set(u.id, { path: u.file!, stamp: s });
      lastEntries.set(u.id, entries);
      const at = manifestTime(entries);
      if (at) savedAts.set(u.id, at);
      return built;
    } catch (e) {
      return fail(errText(e));
    }
  }

  /** The unit's media rows made to point at existing files. Rows new to the document are added;
   *  a row (new or the document's own) whose file is gone is looked for by its name in the
   *  project's folders (the root, then each area's folder) and follows the file found there; one
   *  not found is marked gone, and one whose file is back loses the mark. */
  async function repairMedia(d: Doc, rows: Obj[], u: Unit): Promise<MediaRepair> {
    const have = new Map((Array.isArray(d.media) ? d.media : []).map((m: Obj) => [m?.id, m]));
    const used = rows.map((r) => (have.get(r.id) as Obj | undefined) ?? r);
    const paths = [...new Set(used.map((r) => r.extPath).filter((p): p is string => typeof p === "string" && p !== ""))];
    let exist: boolean[] = [];
    try { const a = await deps.cmd.pathsExist(paths); exist = Array.isArray(a) ? a.map(Boolean) : []; } catch { /* unknown */ }
    const present = new Map(paths.map((p, i) => [p, exist[i] !== false]));
    const dirs = [...new Set([u.root, ...AREA_IDS.filter((a) => u.areas?.[a] !== false).map((a) => areaFolder(u, a))]
      .filter((x): x is string => typeof x === "string" && x !== ""))];
    const seek = async (r: Obj): Promise<string | null> => {
      const name = typeof r.name === "string" && r.name ? r.name : String(r.extPath).replace(/^.*[\\/]/, "");
      if (!name) return null;
      for (const dir of dirs) {
        try { const p = await deps.cmd.projectFindMedia(dir, name); if (typeof p === "string" && p) return p; } catch { /* not there */ }
      }
      return null;
    };
    const fixed = new Map<string, Obj>();
    await Promise.all(used.map(async (r) => {
      if (typeof r.extPath !== "string" || r.extPath === "") return;
      if (present.get(r.extPath) !== false) { if (r.gone === true) fixed.set(r.id, { ...r, gone: false }); return; }
      const found = await seek(r);
      if (found) fixed.set(r.id, { ...r, extPath: found, gone: false });
      else if (r.gone !== true) fixed.set(r.id, { ...r, gone: true });
    }));
    const add = rows.filter((r) => !have.has(r.id)).map((r) => fixed.get(r.id) ?? r);
    const update = new Map([...fixed].filter(([id]) => have.has(id)));
    return { add, update };
  }

  /** The document with the unit awake and its content in place. */
  function apply(d: Doc, built: Unpacked, media: MediaRepair, keep: Unit): Doc {
    const unit: Unit = { ...built.unit, projectId: keep.projectId ?? built.unit.projectId, asleep: false };
    const id = unit.id;
    const rows = Array.isArray(d.media) ? d.media : [];
    return {
      ...d,
      units: unitsOf(d).map((x) => (x.id === id ? unit : x)),
      pages: [...(Array.isArray(d.pages) ? d.pages : []).filter((p: Obj) => !ownsPage(id)(p)), ...built.pages],
      reviews: [...(Array.isArray(d.reviews) ? d.reviews : []).filter((r: Obj) => !ownsReview(id)(r)), ...built.reviews],
      elementSets: built.elementSets.length === 0 ? d.elementSets
        : [...(Array.isArray(d.elementSets) ? d.elementSets : []).filter((s: Obj) => !ownsSet(id)(s) && !built.elementSets.some((b) => b.id === s.id)), ...built.elementSets],
      media: media.add.length === 0 && media.update.size === 0 ? d.media
        : [...rows.map((m: Obj) => (m && media.update.has(m.id) ? { ...m, ...pick(media.update.get(m.id)!) } : m)), ...media.add],
    };
  }

  const record = (d: Doc, id: string) => {
    slept.delete(id);
    const u = find(id, d);
    if (u) signatures.set(id, signatureOf(contentOf(d, u)));
  };

  async function makeRoom(d: Doc, opening: string): Promise<void> {
    const awake = unitsOf(d).filter((u) => hasHome(u) && !u.asleep).map((u) => u.id);
    let over = overLimit(awake, opening, awakeLimit(d.settings?.maxActiveUnits));
    for (const id of evictionOrder(awake, opening, touched)) {
      if (over <= 0) break;
      const res = await sleep(id);
      if (res.ok && res.value !== "skipped") over--;
    }
  }

  async function wakeNow(id: string): Promise<Result<void>> {
    const d0 = doc();
    const u = find(id, d0);
    if (!u) return fail(TEXT.gone);
    touch(id);
    if (!u.asleep) return ok(undefined);
    if (!u.file || !u.root) return fail(TEXT.noFile);
    await makeRoom(d0!, id);
    const built = await readUnit(u, doc());
    if (!built.ok) {
      setProgress(id, null);
      if (DAMAGED.some((t) => built.why.startsWith(t)) || built.why === TEXT.newer)
        raise({ kind: "damaged", unitId: id, name: u.name, file: u.file, why: built.why });
      return fail(cut(built.why));
    }
    setProgress(id, { stage: "apply", done: 0, total: 0 });
    const cur = doc();
    if (!cur || !find(id, cur)) { setProgress(id, null); return fail(TEXT.gone); }
    const media = await repairMedia(cur, built.value.media, built.value.unit);
    let applied: Doc | null = null;
    deps.store.quickSave((d) => {
      const now = find(id, d);
      if (!now || !now.asleep) return d;
      applied = apply(d, built.value, media, now);
      return applied;
    });
    if (applied) record(applied, id);
    setProgress(id, { stage: "draw", done: 0, total: 0 });
    setProgress(id, null);
    return ok(undefined);
  }

  /** Wakes a unit (reading its home, with progress); one read per unit at a time. */
  function wake(id: string): Promise<Result<void>> {
    const running = waking.get(id);
    if (running) return running;
    const run = wakeNow(id).finally(() => waking.delete(id));
    waking.set(id, run);
    return run;
  }

  /** At load, before the document is shown: the active tab's unit, awake; null when nothing changed. */
  async function wakeActiveUnit(d: Doc): Promise<Doc | null> {
    const id = activeUnitId(d);
    const u = id == null ? null : find(id, d);
    if (!u || !u.asleep || !hasHome(u)) return null;
    touch(u.id);
    const built = await readUnit(u, d);
    setProgress(u.id, null);
    if (!built.ok) {
      if (DAMAGED.some((t) => built.why.startsWith(t))) raise({ kind: "damaged", unitId: u.id, name: u.name, file: u.file!, why: built.why });
      return null;
    }
    const next = apply(d, built.value, await repairMedia(d, built.value.media, built.value.unit), u);
    record(next, u.id);
    return next;
  }

  // ---- sleeping ----

  /** The document with these units asleep: empty tabs, their pages and reviews out of memory. */
  function dropContent(cur: Doc, ids: Set<string>): Doc {
    return {
      ...cur,
      units: unitsOf(cur).map((x) => (ids.has(x.id) ? { ...x, asleep: true, tabs: [] } : x)),
      pages: (Array.isArray(cur.pages) ? cur.pages : []).filter((p: Obj) => !(p?.ownerKind === "unit" && ids.has(p.ownerId))),
      reviews: (Array.isArray(cur.reviews) ? cur.reviews : []).filter((r: Obj) => !ids.has(r?.unitId)),
    };
  }

  async function sleep(id: string): Promise<Result<"slept" | "skipped" | "asleep">> {
    const first = find(id);
    if (!first) return fail(TEXT.gone);
    if (first.asleep) return ok("asleep");
    await deps.store.flush();
    const d = doc()!;
    const u = find(id, d);
    if (!u) return fail(TEXT.gone);
    if (u.asleep) return ok("asleep");
    if (!u.file || !u.root) return fail(TEXT.noFile);
    if (!sameSignature(signatures.get(id), signatureOf(contentOf(d, u)))) {
      const res = await checkedWrite(d, u);
      if (!res.ok) return res;
    }
    if (activeUnitId(doc()!) === id) return ok("skipped");
    deps.store.quickSave((cur) => dropContent(cur, new Set([id])));
    touched.delete(id);
    signatures.delete(id);
    lastEntries.delete(id);
    slept.add(id);
    tell();
    return ok("slept");
  }

  // ---- a home changed outside ----

  /** Where the version the user did not keep is put, beside the home in the service folder. */
  async function keptPath(u: Unit, which: string): Promise<string> {
    const dir = joinPath(u.root!, ".vorn");
    try { await deps.cmd.projfsMkdir(dir); } catch { /* the write below says what is wrong */ }
    return joinPath(dir, stemOf(u.file!) + " — " + which + " " + new Date(deps.now()).toISOString().replace(/[:.]/g, "-") + ".vornproject");
  }

  /** The user's answer: keep the page's version (the disk's is kept aside) or take the disk's
   *  (the page's is kept aside). Nothing is lost either way. */
  async function resolveChanged(id: string, keep: "page" | "disk"): Promise<Result<string>> {
    const d = doc();
    const u = find(id, d);
    if (!u || !d) return fail(TEXT.gone);
    if (!u.file || !u.root) return fail(TEXT.noFile);
    let aside: string;
    try {
      if (keep === "page") {
        const disk = await readEntries(u, d);
        aside = await keptPath(u, "с диска");
        await deps.cmd.vornprojectWrite(aside, disk);
        const res = await checkedWrite(d, u, true);
        if (!res.ok) return res;
      } else {
        const packed = await entriesFor(d, u);
        if (!packed.ok) return packed;
        aside = await keptPath(u, "из программы");
        await deps.cmd.vornprojectWrite(aside, packed.value);
        const built = await readUnit(u, d);
        setProgress(id, null);
        if (!built.ok) return fail(cut(built.why));
        const media = await repairMedia(d, built.value.media, built.value.unit);
        let applied: Doc | null = null;
        deps.store.quickSave((cur) => { const now = find(id, cur); if (!now) return cur; applied = apply(cur, built.value, media, now); return applied; });
        if (applied) record(applied, id);
        failed.delete(id);
      }
    } catch (e) { return fail(errText(e)); }
    changed.delete(id);
    failed.delete(id);
    // tracker.json kept the unit whole meanwhile: a save puts its stub back.
    deps.store.quickSave((cur) => ({ ...cur }));
    dismiss(id, "changed");
    return ok(aside);
  }

  function dismiss(unitId: string, kind: UnitProblem["kind"]) {
    const at = problems.findIndex((p) => p.unitId === unitId && p.kind === kind);
    if (at >= 0) problems.splice(at, 1);
    tell();
  }

  // ---- making and opening ----

  async function createUnit(spec: NewUnitSpec): Promise<Result<Unit>> {
    if (deps.store.get().readOnly) return fail(TEXT.readOnly);
    const unit = newUnit(spec, deps.newId(), deps.now());
    // With layout "areas" every area the unit has works in a folder of its own under the root.
    if (unit.layout === "areas") {
      for (const a of AREA_IDS) {
        if (!unit.areas[a]) continue;
        try { await deps.cmd.projfsMkdir(areaFolder(unit, a)!); } catch (e) { return fail(errText(e)); }
      }
    }
    deps.store.quickSave((d) => ({ ...d, units: [...unitsOf(d), unit] }));
    touch(unit.id);
    const d = doc()!;
    const res = await checkedWrite(d, find(unit.id, d) ?? unit);
    if (!res.ok) return res;
    return ok(find(unit.id) ?? unit);
  }

  const sameFile = (a: string | null, b: string) => !!a && trimSep(a.replace(/\\/g, "/")).toLowerCase() === trimSep(b.replace(/\\/g, "/")).toLowerCase();

  /** Opens a home or an outside project file: the unit it belongs to, woken, or a new one. */
  async function openFile(path: string): Promise<Result<Unit>> {
    const d = doc();
    if (!d) return fail(TEXT.gone);
    const known = unitsOf(d).find((u) => sameFile(u.file, path));
    if (known) {
      const res = await wake(known.id);
      return res.ok ? ok(find(known.id) ?? known) : res;
    }
    const ext = extOf(path);
    if (ext !== "vornd" && ext !== "vornproject") return fail(TEXT.notUnit);
    const root = rootOfFile(path, portableOf(d));
    let entries: Entries;
    try {
      const a = ext === "vornproject" ? await deps.cmd.vornprojectRead(path) : await deps.cmd.unitHomeRead(root, path, { bind: bind(d) });
      if (!a || typeof a !== "object") return fail(TEXT.notUnit);
      entries = a;
    } catch (e) {
      const why = errText(e);
      raise({ kind: "damaged", unitId: "", name: stemOf(path), file: path, why });
      return fail(cut(why));
    }
    const m = (() => { try { return JSON.parse(entries["manifest.json"] ?? ""); } catch { return null; } })();
    // The same unit's home straight in its root (its working file) is that unit; any other file
    // carrying a known id (a saved version, a copy of the folder) opens as a copy.
    const owner = m ? unitsOf(d).find((u) => u.id === m.id) : undefined;
    if (owner && hasHome(owner) && isWorkingFile(owner, path)) {
      const res = await wake(owner.id);
      return res.ok ? ok(find(owner.id) ?? owner) : res;
    }
    const clash = !!owner;
    const built = unitFromEntries(entries, path, { mode: clash ? "copy" : "same", now: deps.now(), newId: deps.newId, portable: portableOf(d) });
    if (!built.ok) {
      raise({ kind: "damaged", unitId: "", name: stemOf(path), file: path, why: built.why });
      return built;
    }
    const unit = normalizeUnit({ ...built.value.unit, asleep: false });
    const media = await repairMedia(d, built.value.media, built.value.unit);
    let applied: Doc | null = null;
    deps.store.quickSave((cur) => {
      const withUnit = { ...cur, units: [...unitsOf(cur), { ...unit, asleep: true }] };
      applied = apply(withUnit, { ...built.value, unit }, media, unit);
      return applied;
    });
    if (applied) record(applied, unit.id);
    const s = await stampOf(path);
    if (s !== null) stamps.set(unit.id, { path, stamp: s });
    touch(unit.id);
    await makeRoom(doc()!, unit.id);
    tell();
    return ok(find(unit.id) ?? unit);
  }

  /** Opens what was handed to the program (command line, second launch, dropped on the icon). */
  async function openPending(): Promise<Result<Unit>[]> {
    let paths: unknown;
    try { paths = await deps.cmd.vornprojectPending(); } catch { return []; }
    const out: Result<Unit>[] = [];
    for (const p of Array.isArray(paths) ? paths : []) if (typeof p === "string") out.push(await openFile(p));
    return out;
  }

  function views(): UnitView[] {
    const d = doc();
    if (cachedViews && cachedViews.doc === d && cachedViews.version === version) return cachedViews.list;
    const list = unitsOf(d).filter((u) => u && u.id != null).map((unit) => ({
      unit, awake: !unit.asleep, failed: failed.has(unit.id), newer: newer.has(unit.id), changed: changed.has(unit.id),
      progress: progress.get(unit.id) ?? null,
    }));
    cachedViews = { doc: d, version, list };
    return list;
  }

  function subscribe(fn: () => void): () => void {
    subs.add(fn);
    return () => { subs.delete(fn); };
  }

  /** Media names and proxy names of every home, for the media clean-up; null when one cannot be read. */
  async function unitHomeRefs(d: Doc): Promise<{ media: string[]; proxies: string[] } | null> {
    const media = new Set<string>();
    const proxies = new Set<string>();
    for (const u of unitsOf(d)) {
      if (!hasHome(u)) continue;
      let text: string;
      if (!u.asleep) text = JSON.stringify(contentOf(d, u));
      else {
        try { text = JSON.stringify(await readEntries(u, d)); } catch { return null; }
      }
      for (const m of text.matchAll(/local-media:\/\/([A-Za-z0-9_.-]+)/g)) media.add(m[1]);
      for (const m of text.matchAll(/\\*"proxy[A-Za-z]*\\*"\s*:\s*\\*"([^"\\]+)/g)) proxies.add(m[1].split(/[\\/]/).pop()!);
    }
    return { media: [...media], proxies: [...proxies] };
  }

  return {
    saveHomes, writeAreas, diskView: view, wakeActiveUnit, wake, sleep, checkedWrite, createUnit, openFile, openPending,
    resolveChanged, dismiss, views, subscribe, unitHomeRefs,
    problems: () => problems.slice(),
    areasAll: AREA_IDS,
  };
}

export type UnitHomes = ReturnType<typeof createUnitHomes>;
