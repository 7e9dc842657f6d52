// The one application-wide store of the tracker document: load, guard state and debounced saves.
// Screens read the document from here and replace it through persist or quickSave; never in place.
import { useSyncExternalStore } from "react";
import { cmd } from "../lib/commands";
import { setLang } from "../lib/i18n";
import { ru as trackerRu } from "../dict/tracker.ru";
import { en as trackerEn } from "../dict/tracker.en";
import { ru as allRu } from "../dict/ru";
import { en as allEn } from "../dict/en";
import { dropExpiredTrash, engineFlagOn, isObj, newDocument, normalizeDocument, normalizeUi, SCHEMA_VERSION, storedForm, warmStored, warmTasks } from "./document";
import { documentText, sameText, warmTexts } from "./serialize";
import { createWorkerWriter } from "./wholeWriter";
import { startSaveWorker } from "../workers";
import { core, earlyRead, takeParsedRead, type ParsedRead } from "../lib/core";
import { createSplitStore, isNewerSplit, isSplitIndex, warmCut, type SplitStats } from "./split";
import { takeLegacyPrefs, type KeyStore } from "./localkeys";
import { createUndoStack, type UndoEntry as UndoStep } from "./undo";

/** The tracker document as the page keeps it (schema version 19). Screens own their records' details. */
export type TrackerDoc = { schemaVersion: number; [key: string]: any };

export type SaveState = "idle" | "saving" | "saved" | "error";
export interface BackupEntry { filename: string; date?: string; tasks?: number; [key: string]: unknown }
export interface StoreState {
  data: TrackerDoc | null;
  saveState: SaveState;
  backups: BackupEntry[];
  readOnly: boolean;
  readOnlyWhy: "newer" | null;
  gcalPending: unknown[];
  loadError: { why: string; kind: "unreadable" | "corrupt" } | null;
}

export interface TrackerStore {
  get(): StoreState;
  subscribe(fn: () => void): () => void;
  /** Single flight: a second call while a load runs gets the same promise. */
  load(): Promise<void>;
  persist(doc: TrackerDoc): void;
  quickSave(next: TrackerDoc | ((cur: TrackerDoc) => TrackerDoc)): void;
  flush(): Promise<void>;
  setReadOnly(on: boolean, why?: "newer" | null): void;
}

export const SAVE_DEBOUNCE_MS = 700;
export const SAVED_SHOWN_MS = 1600;
export const UNDO_MAX = 40;
export const PLACE_VERSION = 92;
export const MEDIA_GC_EVERY = 10;
export const CORRUPT_JSON = "файл на месте, но это не читаемый JSON — скорее всего, он повреждён";
export const PREPARE_FAILED = "файл прочитался, но его содержимое не удалось подготовить: ";
export const SNAPSHOT_EMPTY = "снимок пуст";

/** The name stamp of a quarantined tracker.json: the UTC time with ":" and "." as "-", to the second. */
export const quarantineStamp = (at: Date) => at.toISOString().replace(/[:.]/g, "-").slice(0, 19);

export interface WriteStats { totalMs: number; homesMs: number; fileMs: number; split: SplitStats | null }
export type UndoEntry = UndoStep<TrackerDoc>;

/** Work that belongs to the unit homes and the calendar; each does nothing until its module installs it. */
export interface StoreHooks {
  /** Wakes the unit of the active document tab: the document with it awake, or null when nothing changed. */
  wakeActiveUnit(doc: TrackerDoc): Promise<TrackerDoc | null>;
  /** Writes the homes of awake units whose content changed. */
  saveHomes(doc: TrackerDoc): Promise<void>;
  /** What tracker.json keeps of the document (units with a home stored asleep). */
  diskView(doc: TrackerDoc): TrackerDoc;
  /** Media names and proxy names used in all unit homes; null when any home cannot be read. */
  unitHomeRefs(doc: TrackerDoc): Promise<{ media: string[]; proxies: string[] } | null>;
  /** The AI capability list, or null when it cannot be had. */
  fetchAiCaps(): Promise<unknown>;
  calendarPull(store: TrackerStore): Promise<void>;
  calendarPush(store: TrackerStore): Promise<void>;
  /** A task linked to a calendar event was deleted (the outbound modes delete the event). */
  calendarDeleted(task: Record<string, any>, settings: Record<string, any>): Promise<void>;
  /** Applies the interface preferences and engine settings of a loaded document. */
  applySettings(settings: Record<string, any>): void;
  /** Sees a read's parsed text before its repair (the first screen's key is taken from it), with
   *  whether it was read in the split form; the repair waits for it. */
  parsed(raw: unknown, split: boolean): Promise<void>;
}

export type Commands = Pick<typeof cmd,
  "readTrackerJson" | "writeTrackerJson" | "splitRead" | "splitWrite" | "writeDailySnapshot" | "listBackups" |
  "getLocalSavedAt" | "getMirrorSavedAt" | "pullMirror" | "hubBackupOnce" | "vornprojectOwnerOf" |
  "readBackup" | "quarantineTrackerJson" |
  "sweepAttachmentTrash" | "purgeDownloaderLeftovers" | "recSweep" | "mediaGc" | "ffmpegSetPath" | "blendSetPath" | "llamaSetPath">;

export interface Timers { set(fn: () => void, ms: number): unknown; clear(handle: unknown): void }

export interface StoreDeps {
  cmd: Commands;
  timers: Timers;
  now(): number;
  clock(): number;
  storage: KeyStore | null;
  hooks: Partial<StoreHooks>;
  /** Resolves once the screen has had its chance to draw what was just published (`shown` resolves
   *  when the screen says it has put the document on screen); none in tests. */
  afterDraw?: (shown: Promise<void>) => Promise<void>;
  /** Lets other work run between slices of long work after a load; none in tests. */
  pause?: () => Promise<void>;
  /** A read of tracker.json already sent before the store existed (perhaps parsed already); taken
   *  by the first prefetch. */
  early?: () => Promise<string | null | ParsedRead> | null;
  /** Writes the whole form off the page thread; false when it cannot (then the store writes). */
  whole?: {
    write(doc: Record<string, any>): Promise<boolean>;
    prime(doc: Record<string, any>, pause?: () => Promise<void>): Promise<void>;
    writeSplit(doc: Record<string, any>, onDisk: ReadonlySet<string>): Promise<{ keep: string[]; stats: SplitStats } | false>;
    primeSplit(doc: Record<string, any>, onDisk: ReadonlySet<string>, pause?: () => Promise<void>): Promise<void>;
  };
}

const errText = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : JSON.stringify(e));

// Earlier releases stored the built-in status labels translated, in either language.
export const translatedLabel = (key: string) =>
  [trackerRu[key], trackerEn[key], allRu[key], allEn[key]].filter((v): v is string => typeof v === "string");

function defaultApplySettings(settings: Record<string, any>) {
  const ui = isObj(settings.ui) ? settings.ui : {};
  if (ui.lang === "ru" || ui.lang === "en") setLang(ui.lang);
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent("vorn-panel-prefs", { detail: ui }));
}

const noHooks: StoreHooks = {
  wakeActiveUnit: async () => null,
  saveHomes: async () => {},
  diskView: (doc) => doc,
  // Until the homes can be read, a document with homes is treated as unreadable: nothing is collected.
  unitHomeRefs: async (doc) => (doc.units ?? []).some((u: any) => u && u.root && u.file) ? null : { media: [], proxies: [] },
  fetchAiCaps: async () => null,
  calendarPull: async () => {},
  calendarPush: async () => {},
  calendarDeleted: async () => {},
  applySettings: defaultApplySettings,
  parsed: async () => {},
};

class LoadFailure extends Error {
  constructor(readonly kind: "unreadable" | "corrupt", why: string) { super(why); }
}

// ---- media references for the clean-up --------------------------------------------------

const MEDIA_REF = /local-media:\/\/([^"\\\s]+)/g;
const baseName = (p: string) => p.split(/[\\/]/).pop() ?? p;

/** Every local-media name in the document and every proxy file name its montage tabs use. */
export function liveMediaRefs(doc: TrackerDoc): { media: string[]; proxies: string[] } {
  const media = new Set<string>();
  for (const m of JSON.stringify(doc).matchAll(MEDIA_REF)) media.add(m[1]);
  const proxies = new Set<string>();
  const walk = (v: unknown) => {
    if (Array.isArray(v)) { v.forEach(walk); return; }
    if (!isObj(v)) return;
    for (const [k, x] of Object.entries(v)) {
      if (/^proxy/i.test(k) && typeof x === "string" && x) proxies.add(baseName(x));
      else walk(x);
    }
  };
  for (const list of [doc.tasks, doc.notes, doc.units]) {
    for (const rec of Array.isArray(list) ? list : []) {
      for (const tab of Array.isArray(rec?.tabs) ? rec.tabs : []) {
        if (tab?.type !== "edit" || typeof tab.content !== "string") continue;
        try { walk(JSON.parse(tab.content)); } catch { /* a broken tab names nothing */ }
      }
    }
  }
  return { media: [...media], proxies: [...proxies] };
}

// ---- the store --------------------------------------------------------------------------

export function createTrackerStore(deps: StoreDeps) {
  const c = deps.cmd;
  // Looked up at each call, so a module installed later (units, calendar) takes effect.
  const hooks = new Proxy({} as StoreHooks, { get: (_t, k: string) => (deps.hooks as any)[k] ?? (noHooks as any)[k] });
  let state: StoreState = {
    data: null, saveState: "idle", backups: [], readOnly: false, readOnlyWhy: null, gcalPending: [], loadError: null,
  };
  const subscribers = new Set<() => void>();
  const publish = (next: Partial<StoreState>) => { state = { ...state, ...next }; subscribers.forEach((fn) => fn()); };
  const split = createSplitStore({
    write: c.splitWrite, read: c.splitRead, now: deps.clock, serialize: documentText,
    same: (value, text) => sameText(value, text, deps.pause, 8, deps.clock),
  });

  let loading: Promise<void> | null = null;
  let loads = 0;
  let saveTimer: unknown = null;
  let idleTimer: unknown = null;
  let dirty = false;
  let visible = false;
  let chain: Promise<void> = Promise.resolve();
  // What the load read (the whole text or the split head) and whether the load must save.
  let loaded: { text: string | null; save: boolean } = { text: null, save: false };
  let lastStats: WriteStats | null = null;
  const beforeSave = new Set<() => void>();
  // Resolved by the screen that shows the loaded document, once it has put it on screen.
  let drawn: (() => void) | null = null;
  let shown: Promise<void> = Promise.resolve();
  // Resolved the first time a screen has put a document on screen; work that is not part of the
  // first view waits for it.
  let firstShown: () => void = () => {};
  const firstDrawn = new Promise<void>((resolve) => { firstShown = resolve; });
  const undoStack = createUndoStack<TrackerDoc>(UNDO_MAX);

  const stopTimer = (h: unknown) => { if (h !== null) deps.timers.clear(h); };

  // ---- reading ----
  // A read started ahead of the load (while the device lock is checked), parsed and repaired as soon
  // as its text is there; used by the next read only.
  let early: Promise<Read> | null = null;
  function prefetch() {
    if (early || loading) return;
    const text = deps.early?.() ?? c.readTrackerJson();
    early = text.then((t) => t !== null && typeof t === "object" ? prepareRead(t.text, t) : prepareRead(t),
      (e) => { throw new LoadFailure("unreadable", errText(e)); });
    early.catch(() => {});
  }
  const dropPrefetch = () => { early = null; };

  type Read = { doc: TrackerDoc; newer: boolean; inlineImages: boolean; stored: boolean; text: string | null };
  async function readOnce(): Promise<Read> {
    const ahead = early;
    early = null;
    if (ahead) return ahead;
    let text: string | null;
    try { text = await c.readTrackerJson(); } catch (e) { throw new LoadFailure("unreadable", errText(e)); }
    return prepareRead(text);
  }

  async function prepareRead(text: string | null, parsed?: { raw?: unknown }): Promise<Read> {
    let raw: unknown;
    let newer = false;
    let splitForm = false;
    if (text === null || text === undefined) raw = newDocument();
    else {
      try { raw = parsed && "raw" in parsed ? parsed.raw : JSON.parse(text); } catch { throw new LoadFailure("corrupt", CORRUPT_JSON); }
      if (isSplitIndex(raw)) {
        splitForm = true;
        newer = isNewerSplit(raw);
        try { raw = await split.read(raw); } catch (e) { throw new LoadFailure("unreadable", errText(e)); }
      }
    }
    if (isObj(raw) && typeof raw.schemaVersion === "number" && raw.schemaVersion > SCHEMA_VERSION) newer = true;
    try { await hooks.parsed(raw, splitForm); } catch { /* the load goes on without it */ }
    try {
      if (deps.pause) await warmTasks(raw, deps.pause, 8, deps.clock);
      // The parsed text belongs to nobody else, so it is repaired in place rather than copied.
      const { doc, inlineImages } = normalizeDocument(raw, { now: deps.now(), translated: translatedLabel, owned: true });
      const stored = text !== null && text !== undefined;
      return { doc: doc as TrackerDoc, newer, inlineImages, stored, text: stored ? text : null };
    } catch {
      throw new LoadFailure("corrupt", CORRUPT_JSON);
    }
  }

  const timeOf = (v: unknown) => (typeof v === "string" ? Date.parse(v) : typeof v === "number" ? v : NaN);

  async function pullMirrorIfNewer(doc: TrackerDoc): Promise<boolean> {
    const s = doc.settings;
    if (s.syncEnabled !== true || typeof s.syncFolderPath !== "string" || !s.syncFolderPath) return false;
    try {
      const local = timeOf(await c.getLocalSavedAt());
      const mirror = timeOf(await c.getMirrorSavedAt(s.syncFolderPath));
      if (Number.isNaN(mirror) || (!Number.isNaN(local) && local >= mirror)) return false;
      await c.pullMirror(s.syncFolderPath);
      return true;
    } catch { return false; }
  }

  async function migratePlaces(doc: TrackerDoc): Promise<TrackerDoc | null> {
    const placeV = typeof doc.settings.placeV === "number" ? doc.settings.placeV : 0;
    if (placeV >= PLACE_VERSION) return null;
    try { await c.hubBackupOnce(String(PLACE_VERSION)); } catch { return null; }
    const projects = new Set((doc.projects ?? []).map((p: any) => p.id));
    const units = [];
    for (const u of doc.units ?? []) {
      let unit = u;
      if (isObj(u) && typeof u.root === "string" && u.root && !u.projectId) {
        try {
          const owner = await c.vornprojectOwnerOf(u.root);
          const id = typeof owner === "string" ? owner : isObj(owner) ? owner.projectId ?? owner.id : null;
          if (id != null && projects.has(id)) unit = { ...unit, projectId: id };
        } catch { /* an unknown owner leaves the unit as it is */ }
      }
      if (isObj(unit) && unit.layout === "type") {
        unit = { ...unit, areas: { notes: true, canvas: true, edit: true, three: true, review: true } };
      }
      units.push(unit);
    }
    return { ...doc, units, settings: { ...doc.settings, placeV: PLACE_VERSION } };
  }

  async function runLoad(): Promise<void> {
    loads++;
    // A foreign-lock read-only state stays; "newer" is decided afresh.
    const keptReadOnly = state.readOnly && state.readOnlyWhy === null;
    let first;
    try {
      first = await readOnce();
    } catch (e) {
      const f = e instanceof LoadFailure ? e : new LoadFailure("corrupt", CORRUPT_JSON);
      publish({ loadError: { kind: f.kind, why: f.message } });
      return;
    }
    let { doc, newer, inlineImages, text } = first;
    const stored = first.stored;
    let save = inlineImages;
    try {
      if (await pullMirrorIfNewer(doc)) {
        try {
          ({ doc, newer, inlineImages, text } = await readOnce());
          save ||= inlineImages;
        } catch (e) {
          const f = e instanceof LoadFailure ? e : new LoadFailure("corrupt", CORRUPT_JSON);
          publish({ loadError: { kind: f.kind, why: f.message } });
          return;
        }
      }
      doc = dropExpiredTrash(doc, deps.now()) as TrackerDoc;
      const readOnly = newer || keptReadOnly;
      if (stored && !newer && !readOnly) {
        const migrated = await migratePlaces(doc);
        if (migrated) { doc = migrated; save = true; }
      }
      // A failed wake leaves the unit asleep; waking changes nothing tracker.json keeps.
      const woke = await hooks.wakeActiveUnit(doc);
      if (woke) doc = woke;
      const ui = doc.settings.ui;
      // Taking the old keys removes them: only when the preferences can be saved.
      if (isObj(ui) && Object.keys(ui).length === 0 && !readOnly) {
        const legacy = takeLegacyPrefs(deps.storage);
        if (legacy && Object.keys(legacy).length > 0) {
          doc = { ...doc, settings: { ...doc.settings, ui: normalizeUi({ ...legacy }) } };
          save = true;
        }
      }
      hooks.applySettings(doc.settings);
      if (newer) publish({ readOnly: true, readOnlyWhy: "newer" });
      else if (!keptReadOnly) publish({ readOnly: false, readOnlyWhy: null });
      shown = new Promise<void>((resolve) => { drawn = resolve; });
      publish({ data: doc, loadError: null });
      // Saved once the snapshot of the file as it was has been asked for.
      loaded = { text, save };
    } catch (e) {
      publish({ loadError: { kind: "corrupt", why: PREPARE_FAILED + errText(e) } });
      return;
    }
    await afterLoad();
  }

  async function afterLoad() {
    const ignore = async (f: () => Promise<unknown>) => { try { await f(); } catch { /* maintenance only */ } };
    void hooks.fetchAiCaps().then((caps) => {
      const cur = state.data;
      if (caps == null || !cur || JSON.stringify(cur.settings.aiCaps) === JSON.stringify(caps)) return;
      quickSave((d) => ({ ...d, settings: { ...d.settings, aiCaps: caps } }));
    }, () => {});
    // The first draw comes before any upkeep.
    if (deps.afterDraw) await deps.afterDraw(shown);
    let doc = state.data!;
    // The back end copies the file on disk: the snapshot is the document as it was before the load.
    if (Array.isArray(doc.tasks) && doc.tasks.length > 0 && !state.readOnly) await ignore(() => c.writeDailySnapshot());
    const runs = (typeof doc.settings.mediaGcRuns === "number" && Number.isFinite(doc.settings.mediaGcRuns) ? doc.settings.mediaGcRuns : 0) + 1;
    if (!state.readOnly) {
      // A load writes only what it changed. The count of loads alone rides along with the next
      // save; counted through the current document, so edits made meanwhile stay.
      const save = !(await sameAsStored(doc, loaded.save ? null : loaded.text));
      const counted = (d: TrackerDoc) => ({ ...d, settings: { ...d.settings, mediaGcRuns: runs } });
      if (save) { const cur = state.data; if (cur) persist(counted(cur)); }
      else if (state.data && !state.readOnly) publish({ data: counted(state.data) });
    }
    await ignore(async () => {
      const list = await c.listBackups();
      publish({ backups: Array.isArray(list) ? list : [] });
    });
    const s = doc.settings;
    await ignore(() => c.sweepAttachmentTrash(typeof s.trashRetentionDays === "number" ? s.trashRetentionDays : 30));
    await ignore(() => c.purgeDownloaderLeftovers());
    await ignore(() => c.recSweep());
    if (!state.readOnly) {
      doc = state.data ?? doc;
      if (runs % MEDIA_GC_EVERY === 0) {
        await ignore(async () => {
          const homes = await hooks.unitHomeRefs(doc);
          if (!homes) return;
          const own = liveMediaRefs(doc);
          await c.mediaGc([...new Set([...own.media, ...homes.media])], [...new Set([...own.proxies, ...homes.proxies])]);
        });
      }
    }
    await ignore(() => c.ffmpegSetPath(typeof s.ffmpegPath === "string" ? s.ffmpegPath : null));
    await ignore(() => c.blendSetPath(typeof s.blenderPath === "string" ? s.blenderPath : null));
    await ignore(() => c.llamaSetPath(typeof s.llamaPath === "string" ? s.llamaPath : null,
      typeof s.llamaIdleMin === "number" && s.llamaIdleMin ? s.llamaIdleMin : 15, typeof s.llamaCtx === "number" ? s.llamaCtx : 0));
    if (["inbound", "both", "meetings"].includes(s.gcalSyncMode)) await ignore(() => hooks.calendarPull(api));
  }

  /** Whether writing the document now would store exactly `text` (never without one). Readies the
   *  next save on the way, a slice at a time, whatever the answer: a load that must write would
   *  else work out every stored record and text in the task of its first save. */
  async function sameAsStored(doc: TrackerDoc, text: string | null): Promise<boolean> {
    const view = hooks.diskView(doc);
    // Working out the stored records and their texts here, a slice at a time, also makes the first
    // save after an edit cheap.
    if (deps.pause) await warmStored(view, deps.pause, 8, deps.clock);
    const disk = storedForm(view);
    if (deps.pause) await warmTexts(disk, deps.pause, 8, deps.clock);
    try {
      if (engineFlagOn(disk.settings, "split")) {
        if (deps.pause) await warmCut(disk, deps.pause, 8, deps.clock);
        const same = text !== null && await split.sameAsRead(disk, text);
        await deps.whole?.primeSplit(disk, split.onDisk(), deps.pause);
        return same;
      }
      await deps.whole?.prime(disk, deps.pause);
      return text !== null && await sameText(disk, text, deps.pause, 8, deps.clock);
    } catch { return false; }
  }

  function load(): Promise<void> {
    if (!loading) loading = runLoad().finally(() => { loading = null; });
    return loading;
  }

  // ---- writing ----
  async function writeNow(doc: TrackerDoc): Promise<void> {
    const t0 = deps.clock();
    await hooks.saveHomes(doc);
    const t1 = deps.clock();
    const disk = storedForm(hooks.diskView(doc));
    let splitStats: SplitStats | null = null;
    try {
      if (engineFlagOn(disk.settings, "split")) {
        const done = deps.whole ? await deps.whole.writeSplit(disk, split.onDisk()) : false;
        if (done) { split.stored(done.keep); splitStats = done.stats; } else splitStats = await split.write(disk);
      }
      else if (!(deps.whole && await deps.whole.write(disk))) await c.writeTrackerJson(documentText(disk));
    } catch (e) {
      if (errText(e).startsWith("newer")) publish({ readOnly: true, readOnlyWhy: "newer" });
      throw e;
    }
    const t2 = deps.clock();
    lastStats = { totalMs: t2 - t0, homesMs: t1 - t0, fileMs: t2 - t1, split: splitStats };
  }

  /** Strictly one write at a time: each waits for the one before. */
  function enqueue(doc: TrackerDoc): Promise<void> {
    const run = chain.then(() => writeNow(doc));
    chain = run.catch(() => {});
    return run;
  }

  const canWrite = () => !state.loadError && !state.readOnly;

  async function fire() {
    saveTimer = null;
    const doc = state.data;
    if (!dirty || !doc || !canWrite()) { dirty = false; return; }
    dirty = false;
    const shown = visible;
    visible = false;
    let ok = true;
    try { await enqueue(doc); } catch (e) { ok = false; console.warn("tracker save failed:", errText(e)); }
    if (shown || !ok) {
      publish({ saveState: ok ? "saved" : "error" });
      stopTimer(idleTimer);
      idleTimer = deps.timers.set(() => { idleTimer = null; publish({ saveState: "idle" }); }, SAVED_SHOWN_MS);
    }
    if (ok) void hooks.calendarPush(api).catch(() => {});
  }

  function schedule(doc: TrackerDoc, show: boolean) {
    if (state.loadError) return;
    if (state.readOnly) { publish({ data: doc }); return; }
    dirty = true;
    if (show) visible = true;
    publish(show || visible ? { data: doc, saveState: "saving" } : { data: doc });
    stopTimer(saveTimer);
    saveTimer = deps.timers.set(() => { void fire(); }, SAVE_DEBOUNCE_MS);
  }

  function persist(doc: TrackerDoc) { schedule(doc, true); }

  function quickSave(next: TrackerDoc | ((cur: TrackerDoc) => TrackerDoc)) {
    const cur = state.data;
    if (typeof next === "function") { if (!cur) return; schedule(next(cur), false); }
    else schedule(next, false);
  }

  async function flush(): Promise<void> {
    if (!canWrite() || !state.data) return;
    for (const fn of [...beforeSave]) { try { fn(); } catch (e) { console.warn("before-save hook failed:", errText(e)); } }
    stopTimer(saveTimer);
    saveTimer = null;
    const shown = visible;
    dirty = false;
    visible = false;
    const doc = state.data;
    try {
      await enqueue(doc);
      if (shown) publish({ saveState: "saved" });
    } catch (e) {
      publish({ saveState: "error" });
      throw e;
    } finally {
      if (shown || state.saveState === "error") {
        stopTimer(idleTimer);
        idleTimer = deps.timers.set(() => { idleTimer = null; publish({ saveState: "idle" }); }, SAVED_SHOWN_MS);
      }
    }
  }

  function setReadOnly(on: boolean, why: "newer" | null = null) {
    if (on) { stopTimer(saveTimer); saveTimer = null; dirty = false; }
    publish({ readOnly: on, readOnlyWhy: on ? why : null });
  }

  // ---- undo ----
  /** A change for the undo stack; a new change ends what could be redone. */
  function pushUndo(entry: UndoEntry) { undoStack.push(entry); }
  /** The newest entry carried on to next (see the undo stack's amend). */
  function amendUndo(entry: UndoEntry, next: TrackerDoc): boolean { return undoStack.amend(entry, next); }

  /** Takes back the last entry (saved as any change is); null when there is nothing to take back. */
  function undo(): UndoEntry | null {
    const cur = state.data;
    if (!cur) return null;
    const step = undoStack.undo(cur);
    if (step && step.doc !== cur) persist(step.doc);
    return step?.entry ?? null;
  }

  /** Applies again the last entry taken back. */
  function redo(): UndoEntry | null {
    const cur = state.data;
    if (!cur) return null;
    const step = undoStack.redo(cur);
    if (step && step.doc !== cur) persist(step.doc);
    return step?.entry ?? null;
  }

  /** Puts a daily snapshot in place of an unreadable tracker.json (kept aside first) and loads again. */
  async function restoreBackup(filename: string): Promise<void> {
    const text = await c.readBackup(filename);
    if (typeof text !== "string" || text.trim() === "") throw new Error(SNAPSHOT_EMPTY);
    await c.quarantineTrackerJson(quarantineStamp(new Date(deps.now())));
    await c.writeTrackerJson(text);
    await load();
    // A load reports its failure in the state only; the recovery screen waits for a rejection.
    const failed = state.loadError;
    if (failed) throw new Error(failed.why);
  }

  /** The whole document a split index names (a daily snapshot of the split form), or why not: a later
   *  split form cannot be read faithfully, and an index whose parts cannot be read is corrupt. */
  async function readSplitSnapshot(index: Record<string, any>): Promise<{ ok: true; doc: TrackerDoc } | { ok: false; why: "newer" | "corrupt" }> {
    if (!isSplitIndex(index)) return { ok: false, why: "corrupt" };
    if (isNewerSplit(index)) return { ok: false, why: "newer" };
    // A reader of its own, so the writer's record of the parts of tracker.json stays as the last
    // load or write left it.
    const reader = createSplitStore({ write: c.splitWrite, read: c.splitRead, now: deps.clock });
    try { return { ok: true, doc: (await reader.read(index)) as TrackerDoc }; } catch { return { ok: false, why: "corrupt" }; }
  }

  /** The interface preferences, written back into the document and announced to every screen. */
  function setUiPrefs(patch: Record<string, unknown>) {
    const cur = state.data;
    if (!cur) return;
    const ui = normalizeUi({ ...(isObj(cur.settings?.ui) ? cur.settings.ui : {}), ...patch });
    quickSave({ ...cur, settings: { ...cur.settings, ui } });
    if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent("vorn-panel-prefs", { detail: ui }));
  }

  const api = {
    get: () => state,
    subscribe(fn: () => void) { subscribers.add(fn); return () => { subscribers.delete(fn); }; },
    load,
    reload: load,
    /** Starts reading tracker.json for the load that follows at once; dropPrefetch forgets it. */
    prefetch,
    dropPrefetch,
    persist,
    quickSave,
    flush,
    setReadOnly,
    pushUndo,
    amendUndo,
    undo,
    redo,
    undoSize: () => undoStack.size(),
    redoSize: () => undoStack.redoSize(),
    setUiPrefs,
    restoreBackup,
    readSplitSnapshot,
    /** Told by the screen that shows the document once it is on screen: the load's upkeep waits for it. */
    screenDrawn() { drawn?.(); drawn = null; firstShown(); },
    /** Resolves once a screen has first shown a loaded document. */
    firstDrawn: () => firstDrawn,
    /** Runs right before a flush writes; for screens that hold edits of their own. */
    onBeforeSave(fn: () => void) { beforeSave.add(fn); return () => { beforeSave.delete(fn); }; },
    lastWriteStats: () => lastStats,
    loadCount: () => loads,
    isLoading: () => loading !== null,
  };
  return api;
}

export type FullTrackerStore = ReturnType<typeof createTrackerStore>;

const browserStorage = (): KeyStore | null => {
  try { return typeof localStorage === "undefined" ? null : localStorage; } catch { return null; }
};

export const storeHooks: Partial<StoreHooks> = {};

// A hidden window draws no frames, and a screen that does not show the document says nothing:
// the timers keep the maintenance from waiting for either.
const DRAW_WAIT_MS = 500;
const SHOWN_WAIT_MS = 3000;
function afterDraw(shown: Promise<void>): Promise<void> {
  if (typeof requestAnimationFrame !== "function") return Promise.resolve();
  const frame = () => new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, DRAW_WAIT_MS);
    requestAnimationFrame(() => setTimeout(() => { clearTimeout(timer); resolve(); }, 0));
  });
  // The screen may draw over several tasks: the upkeep starts after the frame that shows it.
  return Promise.race([shown.then(frame), new Promise<void>((resolve) => setTimeout(resolve, SHOWN_WAIT_MS))]);
}

export const store: TrackerStore & FullTrackerStore = createTrackerStore({
  cmd,
  timers: { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
  now: () => Date.now(),
  clock: () => performance.now(),
  storage: browserStorage(),
  hooks: storeHooks,
  afterDraw,
  early: () => takeParsedRead() ?? earlyRead(),
  pause: () => new Promise((resolve) => setTimeout(resolve, 0)),
  whole: typeof Worker === "undefined" ? undefined : createWorkerWriter(startSaveWorker, (name) => core().transport.endpoint?.(name) ?? null),
});

/** Resolves after the frame that first shows the document (when no screen shows one, after a
 *  while): for work that is no part of the first view, which would otherwise delay it. */
export const afterFirstScreen = (): Promise<void> => afterDraw(store.firstDrawn());

/** Tells the calendar hook that a task linked to an event is gone; failures are the calendar's. */
export function taskDeleted(task: Record<string, any> | undefined) {
  const settings = store.get().data?.settings ?? {};
  if (!task?.gcalEventId || !["outbound", "both"].includes(settings.gcalSyncMode)) return;
  const hook = storeHooks.calendarDeleted;
  if (hook) void hook(task, settings).catch(() => {});
}

export const undo = () => store.undo();
export const redo = () => store.redo();
export const lastWriteStats = () => store.lastWriteStats();
export const reload = () => store.load();

/** A React view of one slice of the store. */
export function useStore<T>(select: (s: StoreState) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}
