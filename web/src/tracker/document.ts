// The tracker document as the page keeps it: its default shape and the repair run on every load.
// Every step works on a private copy, so the caller's object (for example an import) stays as it was.
import { uniqueId } from "../lib/ids";
import { isObj } from "../lib/obj";
import { SCHEMA_VERSION } from "../lib/schema";
import { normalizeUnit } from "./units";

export { SCHEMA_VERSION };
export const TRASH_DAYS = 30;
const DAY_MS = 86_400_000;

type Obj = Record<string, any>;

export const AREA_IDS = ["manage", "notes", "canvas", "edit", "three", "review"] as const;

export const VIEW_DEFAULTS: ReadonlyArray<{ id: string; visible: boolean }> = [
  { id: "today", visible: true },
  { id: "week", visible: true },
  { id: "month", visible: true },
  { id: "timeline", visible: false },
  { id: "board", visible: false },
  { id: "table", visible: false },
  { id: "notes", visible: false },
  { id: "inbox", visible: true },
];

/** Labels are dictionary keys, so a status follows the interface language. */
export const STATUS_DEFAULTS: ReadonlyArray<{ id: string; label: string; color: string; hidden: boolean }> = [
  { id: "todo", label: "tracker.status.todo", color: "#6E6759", hidden: false },
  { id: "doing", label: "tracker.status.doing", color: "#4C8DFF", hidden: false },
  { id: "review", label: "tracker.status.review", color: "#F2A33C", hidden: true },
  { id: "changes", label: "tracker.status.changes", color: "#E06A5A", hidden: true },
  { id: "done", label: "tracker.status.done", color: "#8FBF6E", hidden: false },
];
// Colours earlier releases used for the same statuses.
const OLD_STATUS_COLORS: Record<string, string> = { doing: "#F2A33C", review: "#7A8FD4" };

export const ENGINE_FLAGS = [
  "montage", "portable", "split", "render", "isolation", "canvas", "color", "fx",
  "webcodecs", "audio", "export", "depth", "canvasGroupFx", "neuroQueue", "mblur", "feedback",
] as const;
export type EngineFlag = (typeof ENGINE_FLAGS)[number];

const REMOVED_SETTINGS = ["downloadDir", "updateManifestUrl", "aiProvider", "aiModels", "aiConfiguredProviders"];
const DOC_TAB_KINDS = new Set(["task", "note", "space", "overview", "unit"]);
const PAGE_OWNER_KINDS = new Set(["task", "note", "project", "unit"]);
const ORIGINAL_KINDS = new Set(["edit", "canvas", "notes"]);
const RECENT_MAX = 12;
const CHAT_MAX = 200;
export const DEFAULT_SPACE_CONTENT = '{"v":2,"items":[]}';

function engineDefaults(): Obj {
  const f: Obj = { enabled: false };
  for (const name of ENGINE_FLAGS) f[name] = false;
  return f;
}

export function defaultSettings(): Obj {
  return {
    defaultHours: 6, maxHours: 8, fireHours: 10, planWeekends: false, dayOverrides: {},
    pomoWork: 30, pomoBreak: 5, dayStart: 600, dayEnd: 1200,
    sounds: true, haptics: true, lastSpin: null, spinCount: 0, planCount: 0, achievements: {},
    syncEnabled: false, syncFolderPath: null,
    notifyTaskStart: true, notifyPomodoroEnd: true, notifyBreakEnd: true, notifyModelDone: true,
    mediaGcRuns: 0, theme: "dark", themeOverrides: {}, themeByArea: {}, ui: {},
    views: VIEW_DEFAULTS.map((v) => ({ ...v })),
    statuses: STATUS_DEFAULTS.map((s) => ({ ...s })),
    trashRetentionDays: 30, cacheGb: 8, cacheAuto: false,
    previewSysMb: null, previewVramMb: null, previewFramesMb: null, engineVramMb: null, editMediaMax: null,
    maxActiveUnits: 3, taskOpenClicks: 2,
    gcalSyncMode: "manual", gcalLastSync: null, gcalStatus: null, gcalClientId: null,
    appMode: "manage", wizardDone: false, seenVersion: "",
    unitBackupOn: false, unitBackupPath: null,
    workspacesEnabled: { notes: true, canvas: true, edit: true, three: true, review: true },
    features: { gpuEngine: engineDefaults() },
    shapeStyle: "solid", swatches: [], textPresets: [], textFavs: [], fxFavs: [], keyPresets: [],
    customPresets: [], compPresets: [], presetGroups: [],
    ffmpegPath: null, ffmpegSkip: "", blenderPath: null, audioIn: null, audioOut: null, micGain: {},
    llmServer: null, llamaPath: null, llamaIdleMin: 15, llamaCtx: 0, sttServer: null,
    assistantTone: "standard", assistantSelfRun: false, genDefault: null, aiQuickMode: "auto",
    uiScale: 1, hotkeys: {}, fbEmail: "", fbShareEmail: {}, fbOff: false, fbNotify: true,
    importKeep: false, importLinkGb: 2, newProjectDir: null,
  };
}

const emptyTabSet = () => ({ tabs: [], activeTabId: null, recent: [] });

function defaultAssistant(): Obj {
  return {
    chats: [], folders: [], memory: [], model: null,
    mcp: { url: "http://127.0.0.1:9876", on: false }, bridge: { port: 9877, on: false }, openId: null,
  };
}

/** A new, empty document; its top-level keys are in their stored order. */
export function newDocument(): Obj {
  return {
    schemaVersion: SCHEMA_VERSION,
    projects: [], originals: [], tasks: [], notes: [], archive: [], frames: [], ghosts: [],
    media: [], mediaFolders: [], elementSets: [], elementTombs: [], spaces: [], units: [], pages: [],
    pageTemplates: [], databases: [], people: [],
    workspaces: {
      active: "manage", docs: emptyTabSet(), notes: emptyTabSet(), canvas: emptyTabSet(),
      edit: emptyTabSet(), three: emptyTabSet(), review: emptyTabSet(),
    },
    reviews: [], assistant: defaultAssistant(), trash: [], settings: defaultSettings(),
  };
}

// ---- small shape helpers ----------------------------------------------------------------------

export { isObj };
const asList = (v: unknown): any[] => (Array.isArray(v) ? v : isObj(v) ? Object.values(v) : []);
const objList = (v: unknown): Obj[] => asList(v).filter(isObj);
const asObj = (v: unknown): Obj => (isObj(v) ? v : {});
const str = (v: unknown, d: string | null = ""): string | null => (typeof v === "string" ? v : d);
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const lastN = <T>(v: T[], n: number): T[] => (v.length > n ? v.slice(v.length - n) : v);
// A name or title the views handle as text: a number keeps its digits, anything else reads as empty.
const asText = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

/** A record's defaults with their keys listed once; object defaults are made fresh for each record. */
type Defaults = { keys: string[]; values: unknown[]; fresh: ((() => unknown) | null)[] };

function defaultsOf(defaults: Obj): Defaults {
  const keys = Object.keys(defaults);
  const values = keys.map((k) => defaults[k]);
  const fresh = values.map((d) => {
    if (typeof d !== "object" || d === null) return null;
    if (Array.isArray(d) && d.length === 0) return () => [];
    if (isObj(d) && Object.keys(d).length === 0) return () => ({});
    return () => structuredClone(d);
  });
  return { keys, values, fresh };
}

/** Fills missing keys (undefined only: a stored null stays null). */
function fill(rec: Obj, d: Defaults): Obj {
  const { keys, values, fresh } = d;
  for (let i = 0; i < keys.length; i++) {
    const k = keys[i];
    if (rec[k] === undefined) { const f = fresh[i]; rec[k] = f ? f() : values[i]; }
  }
  return rec;
}

const PLAIN_DEPTH = 1000;

// JSON-shaped data copies much faster by hand than through structuredClone; anything else
// (class instances, very deep or cyclic data) goes the general way.
function plainCopy(v: unknown, depth: number): unknown {
  if (typeof v !== "object" || v === null) return v;
  if (depth > PLAIN_DEPTH) throw NOT_PLAIN;
  if (Array.isArray(v)) {
    const out = new Array(v.length);
    for (let i = 0; i < v.length; i++) out[i] = plainCopy(v[i], depth + 1);
    return out;
  }
  const proto = Object.getPrototypeOf(v);
  if (proto !== Object.prototype && proto !== null) throw NOT_PLAIN;
  const out: Obj = {};
  for (const k in v as Obj) if (Object.hasOwn(v, k)) setField(out, k, plainCopy((v as Obj)[k], depth + 1));
  return out;
}
const NOT_PLAIN = new Error("not plain data");

function copyDocument(input: Obj): Obj {
  try { return plainCopy(input, 0) as Obj; } catch (e) { if (e !== NOT_PLAIN) throw e; return structuredClone(input); }
}

/** Repairs one field that must be an object ({}) or a list ([] or the object's values). */
function fieldObj(rec: Obj, key: string) { if (rec[key] !== undefined && !isObj(rec[key])) rec[key] = {}; }
function fieldList(rec: Obj, key: string) { if (rec[key] !== undefined && !Array.isArray(rec[key])) rec[key] = asList(rec[key]); }

// ---- step 1: shape repair -------------------------------------------------------------------

const RECORD_LISTS = ["projects", "tasks", "notes", "frames", "ghosts", "spaces", "people", "pages",
  "databases", "units", "originals", "reviews"];
const PLAIN_LISTS = ["archive", "trash", "media", "mediaFolders", "elementSets", "elementTombs"];

function repairShape(doc: Obj) {
  for (const k of RECORD_LISTS) if (doc[k] !== undefined) doc[k] = objList(doc[k]);
  for (const k of PLAIN_LISTS) if (doc[k] !== undefined && !Array.isArray(doc[k])) doc[k] = asList(doc[k]);
  // A task's fields are repaired as the task is rebuilt (normalizeTask), in one pass.
  for (const p of doc.projects ?? []) { fieldList(p, "expenses"); fieldList(p, "estimateOrder"); }
  for (const n of doc.notes ?? []) { fieldObj(n, "routes"); for (const k of ["deps", "tabs", "chat"]) fieldList(n, k); }
  for (const g of doc.ghosts ?? []) { fieldObj(g, "routes"); fieldList(g, "deps"); }
  if (doc.settings !== undefined && !isObj(doc.settings)) doc.settings = {};
  if (isObj(doc.settings) && doc.settings.dayOverrides !== undefined && !isObj(doc.settings.dayOverrides)) {
    doc.settings.dayOverrides = {};
  }
}

// ---- step 2: merge over the default --------------------------------------------------------

function mergeDefault(stored: Obj): Obj {
  const base = newDocument();
  const out: Obj = {};
  // Default keys keep their order; keys the default does not know follow in stored order.
  for (const k of Object.keys(base)) out[k] = stored[k] !== undefined ? stored[k] : base[k];
  for (const k of Object.keys(stored)) if (!(k in out)) out[k] = stored[k];
  out.settings = { ...base.settings, ...asObj(stored.settings) };
  return out;
}

// ---- steps 4 and 5: views and statuses -------------------------------------------------------

export function normalizeViews(stored: unknown): Obj[] {
  const known = new Map(VIEW_DEFAULTS.map((v) => [v.id, v]));
  const seen = new Set<string>();
  const out: Obj[] = [];
  for (const v of asList(stored)) {
    const id = isObj(v) ? v.id : typeof v === "string" ? v : undefined;
    const def = typeof id === "string" ? known.get(id) : undefined;
    if (!def || seen.has(def.id)) continue;
    seen.add(def.id);
    const rec: Obj = isObj(v) ? { ...v } : { id: def.id };
    if (typeof rec.visible !== "boolean") rec.visible = def.visible;
    out.push(rec);
  }
  for (const def of VIEW_DEFAULTS) if (!seen.has(def.id)) out.push({ ...def });
  return out;
}

/** `translated(key)` gives the built-in label as earlier releases stored it (in any language). */
export function normalizeStatuses(stored: unknown, translated: (key: string) => string[] = () => []): Obj[] {
  const builtIn = new Map(STATUS_DEFAULTS.map((s) => [s.id, s]));
  const seen = new Set<string>();
  const out: Obj[] = [];
  for (const s of objList(stored)) {
    if (typeof s.id !== "string" || !s.id || seen.has(s.id)) continue;
    seen.add(s.id);
    const rec = { ...s };
    const def = builtIn.get(s.id);
    if (def) {
      if (typeof rec.label !== "string" || rec.label === "" || translated(def.label).includes(rec.label)) rec.label = def.label;
      if (typeof rec.color !== "string" || rec.color === OLD_STATUS_COLORS[s.id]) rec.color = def.color;
      if (typeof rec.hidden !== "boolean") rec.hidden = def.hidden;
    } else {
      if (typeof rec.label !== "string") rec.label = rec.id;
      if (typeof rec.color !== "string") rec.color = "#6E6759";
      if (typeof rec.hidden !== "boolean") rec.hidden = false;
    }
    out.push(rec);
  }
  if (!seen.has("todo")) out.unshift({ ...STATUS_DEFAULTS[0] });
  if (!seen.has("done")) out.push({ ...STATUS_DEFAULTS[4] });
  return out;
}

// ---- step 5: record defaults ---------------------------------------------------------------

// Tasks, projects and notes are filled field by field with named stores: a loop of keyed stores
// that adds this many fields turns each record into a slow dictionary-mode object, and every
// later read, copy and save of it pays for that. Each fill is also the one list of its defaults.
function fillProject(p: Obj): Obj {
  if (p.deadline === undefined) p.deadline = null;
  if (p.parentId === undefined) p.parentId = null;
  if (p.rate === undefined) p.rate = null;
  if (p.currency === undefined) p.currency = "₽";
  if (p.discount === undefined) p.discount = 0;
  if (p.expenses === undefined) p.expenses = [];
  if (p.tokens === undefined) p.tokens = null;
  if (p.tax === undefined) p.tax = 0;
  if (p.archived === undefined) p.archived = false;
  if (p.estimateOrder === undefined) p.estimateOrder = [];
  if (p.revisionsMode === undefined) p.revisionsMode = "pct";
  if (p.revisionsValue === undefined) p.revisionsValue = 0;
  return p;
}

function fillNote(n: Obj): Obj {
  if (n.title === undefined) n.title = "";
  if (n.projectId === undefined) n.projectId = null;
  if (n.updatedAt === undefined) n.updatedAt = null;
  if (n.gx === undefined) n.gx = null;
  if (n.gy === undefined) n.gy = null;
  if (n.deps === undefined) n.deps = [];
  if (n.routes === undefined) n.routes = {};
  return n;
}

const PROJECT_DEFAULTS = defaultsOf(fillProject({}));
const NOTE_DEFAULTS = defaultsOf(fillNote({}));
const FRAME_DEFAULTS = defaultsOf({ projectId: null, title: "Этап", color: "#7A8FD4", x: 0, y: 0, w: 420, h: 300 });
const GHOST_DEFAULTS = defaultsOf({ projectId: null, refKind: "task", refId: null, x: 0, y: 0, deps: [], routes: {} });
const SPACE_DEFAULTS = defaultsOf({ projectId: null, name: "Пространство" });
const ELEMENT_SET_DEFAULTS = defaultsOf({ projectId: null, name: "", rev: 0 });
const PERSON_FIELDS = ["name", "color", "photo", "tg", "email", "phone", "projectId", "calendarUrl"];
export const FIRST_TAB_NAME = "Заметки";

const firstTab = (): Obj => ({ id: "tab1", name: FIRST_TAB_NAME, type: "text", content: "" });

function normalizeTabs(tabs: unknown, atLeastOne: boolean): Obj[] {
  // Most records come with no tabs (the stored form leaves the first one out) or with tabs that
  // need nothing: those take no new lists.
  if (tabs === undefined) return atLeastOne ? [firstTab()] : [];
  if (Array.isArray(tabs)) {
    let sound = true;
    for (let i = 0; i < tabs.length && sound; i++) sound = isObj(tabs[i]) && typeof tabs[i].type === "string";
    if (sound) return tabs.length === 0 && atLeastOne ? [firstTab()] : tabs;
  }
  const out = objList(tabs).map((t) => (typeof t.type === "string" ? t : { ...t, type: "text" }));
  if (atLeastOne && out.length === 0) out.push(firstTab());
  return out;
}

function normalizeProject(p: Obj) {
  fillProject(p);
  if (p.name !== undefined && typeof p.name !== "string") p.name = asText(p.name);
  if (p.storageMode !== "shared" && p.storageMode !== "folder") p.storageMode = "shared";
  if (p.mediaMode !== "originals" && p.mediaMode !== "links") p.mediaMode = "originals";
  p.folderPath = str(p.folderPath, null);
}

const or = <T>(v: unknown, d: T) => (v === undefined ? d : v);
const listOr = (v: unknown) => (v === undefined ? [] : Array.isArray(v) ? v : asList(v));
const objOr = (v: unknown) => (isObj(v) ? v : {});

// Tasks are the bulk of a document. Each is rebuilt as one literal, in newTask's key order and then
// the rest, so that every task has one shape: filling a parsed task key by key grew its property
// store again and again and left tasks of many shapes, which every later pass over them paid for.
// The literal holds every field the program knows, repaired and filled.
function rebuiltTask(t: Obj): Obj {
  const endDate = or(t.endDate, null);
  const startMin = or(t.startMin, null);
  const endMin = or(t.endMin, null);
  return {
    id: t.id, title: typeof t.title === "string" || t.title === undefined ? t.title : asText(t.title),
    projectId: t.projectId, date: t.date, endDate, startMin, endMin,
    estimate: or(t.estimate, 1), deadline: or(t.deadline, null), important: or(t.important, false),
    urgent: or(t.urgent, false), status: or(t.status, null), done: or(t.done, false), doneAt: or(t.doneAt, null),
    spentMinutes: or(t.spentMinutes, 0), color: or(t.color, null), perDay: objOr(t.perDay),
    includeWeekends: or(t.includeWeekends, false), workDays: Array.isArray(t.workDays) ? t.workDays : null,
    repeat: or(t.repeat, null), noPlan: or(t.noPlan, false), deps: listOr(t.deps), routes: objOr(t.routes),
    log: listOr(t.log), tabs: normalizeTabs(t.tabs, true), gx: or(t.gx, null), gy: or(t.gy, null),
    reserve: or(t.reserve, false), gcalEventId: or(t.gcalEventId, null), gcalImported: or(t.gcalImported, false),
    meeting: or(t.meeting, false), gcalUpdatedAt: or(t.gcalUpdatedAt, null), gcalPushHash: or(t.gcalPushHash, null),
    assigneeId: or(t.assigneeId, null), chat: lastN(asList(t.chat), CHAT_MAX),
    // Earlier releases kept a task's time only as date, endDate, startMin and endMin.
    slots: t.slots !== undefined ? listOr(t.slots)
      : typeof t.date === "string" && t.date ? [{ date: t.date, endDate, startMin, endMin }] : [],
  };
}

// Each known field's place in the rebuilt task.
const TASK_KEY_AT = new Map(Object.keys(rebuiltTask({})).map((k, i) => [k, i]));

function normalizeTask(t: Obj): Obj {
  const out = rebuiltTask(t);
  // Whether the stored keys come in that order, those of no known field last, with none of the first
  // four missing: then the stored form of the rebuilt task lists them as the file did, and it holds
  // no key the file did not.
  let ordered = t.id !== undefined && t.title !== undefined && t.projectId !== undefined && t.date !== undefined;
  let last = -1;
  let unknown = false;
  for (const k in t) {
    if (!Object.hasOwn(t, k)) continue;
    const at = TASK_KEY_AT.get(k);
    if (at !== undefined) {
      if (unknown || at < last) ordered = false;
      last = at;
    } else {
      unknown = true;
      setField(out, k, t[k]);
    }
  }
  return ordered ? out : inStoredOrder(out, t);
}

// Tasks of a parsed document repaired ahead of the document's repair, which takes each one once
// (keyed by the parsed task). The repair of 20,000 tasks at once held the page's thread for 50 ms.
const repairedAhead = new WeakMap<Obj, Obj>();

/** Repairs a parsed document's tasks ahead, a slice at a time; its repair (normalizeDocument,
 *  with `owned`) then finds them done. Resolves when done. */
export async function warmTasks(raw: unknown, pause: () => Promise<void>, sliceMs = 8, clock = () => performance.now()): Promise<void> {
  if (!isObj(raw) || !Array.isArray(raw.tasks)) return;
  let start = clock();
  for (const t of raw.tasks) {
    if (!isObj(t) || repairedAhead.has(t)) continue;
    repairedAhead.set(t, normalizeTask(t));
    if (clock() - start > sliceMs) { await pause(); start = clock(); }
  }
}

function repairedTask(t: Obj): Obj {
  const ahead = repairedAhead.get(t);
  if (!ahead) return normalizeTask(t);
  repairedAhead.delete(t);
  return ahead;
}

// A parsed "__proto__" is a plain field: kept as one, not set as the prototype.
function setField(rec: Obj, k: string, v: unknown) {
  if (k === "__proto__") Object.defineProperty(rec, k, { value: v, enumerable: true, writable: true, configurable: true });
  else rec[k] = v;
}

// The stored keys first, in the file's order, then the filled ones: the load writes nothing back
// for a file whose keys came in another order.
function inStoredOrder(rebuilt: Obj, stored: Obj): Obj {
  const out: Obj = {};
  for (const k in stored) if (Object.hasOwn(stored, k)) setField(out, k, rebuilt[k]);
  for (const k in rebuilt) if (!Object.hasOwn(out, k) && (rebuilt[k] !== undefined || Object.hasOwn(stored, k))) out[k] = rebuilt[k];
  return out;
}

// What a task's stored form may leave out: the fields a rebuilt empty task holds, less those it
// derives (tabs, chat, slots) and those it has no value for.
const TASK_DEFAULTS = defaultsOf(Object.fromEntries(Object.entries(rebuiltTask({}))
  .filter(([k, v]) => v !== undefined && k !== "tabs" && k !== "chat" && k !== "slots")));

function normalizeNote(n: Obj) {
  fillNote(n);
  n.chat = lastN(asList(n.chat), CHAT_MAX);
  if (!Array.isArray(n.tabs) || n.tabs.length === 0) {
    const type = typeof n.type === "string" ? n.type : "text";
    const content = n.content === undefined ? "" : n.content;
    n.tabs = [{ id: "tab1", name: FIRST_TAB_NAME, type, content }];
  }
  delete n.type;
  delete n.content;
  n.tabs = normalizeTabs(n.tabs, true);
}

function normalizePage(p: Obj) {
  if (typeof p.title !== "string") p.title = "";
  if (typeof p.content !== "string" && p.content !== undefined && p.content !== null) p.content = JSON.stringify(p.content);
  if (typeof p.content !== "string") p.content = "";
  if (p.parentId === undefined) p.parentId = null;
  if (!PAGE_OWNER_KINDS.has(p.ownerKind)) p.ownerKind = null;
  if (p.ownerId === undefined) p.ownerId = null;
  if (p.createdAt === undefined) p.createdAt = null;
  if (p.updatedAt === undefined) p.updatedAt = null;
}

function normalizeDatabase(db: Obj) {
  if (!Array.isArray(db.columns)) return;
  db.columns = db.columns.filter(isObj).map((c: Obj) => {
    const w = num(c.width);
    return { ...c, width: w === undefined ? 160 : Math.max(60, w) };
  });
}

function normalizeAssistant(a: unknown): Obj {
  const d = defaultAssistant();
  const out = { ...d, ...asObj(a) };
  out.chats = lastN(asList(out.chats), 80);
  out.folders = lastN(asList(out.folders), 40);
  out.memory = lastN(asList(out.memory), 60);
  out.mcp = { ...d.mcp, ...asObj(out.mcp) };
  out.bridge = { ...d.bridge, ...asObj(out.bridge) };
  return out;
}

// Pickers, edits and deletes find a record by its id: one without an id, or with the id of an
// earlier record of its list, takes a fresh one. The first of the records sharing an id keeps it.
function idKeeper(list: Obj[]): (rec: Obj) => Obj {
  const seen = new Set<unknown>();
  let taken: Set<unknown> | null = null;
  return (rec) => {
    const id = rec.id;
    if (typeof id === "string" && id !== "") {
      // One lookup per record: a repeat leaves the size as it was.
      const size = seen.size;
      if (seen.add(id).size !== size) return rec;
    }
    taken ??= new Set(list.map((r) => r.id));
    let fresh = uniqueId();
    while (taken.has(fresh)) fresh = uniqueId();
    taken.add(fresh);
    seen.add(fresh);
    if (Object.hasOwn(rec, "id")) { rec.id = fresh; return rec; }
    const out: Obj = { id: fresh };
    for (const k in rec) if (Object.hasOwn(rec, k)) setField(out, k, rec[k]);
    return out;
  };
}

/** Repairs every record; gives back the tasks that were stored with tabs. */
function normalizeRecords(doc: Obj, now: number): Obj[] {
  doc.projects.forEach(normalizeProject);
  doc.projects = doc.projects.map(idKeeper(doc.projects));
  // A task stored without tabs gets the first tab only, empty: the later tab steps have nothing to
  // do with it, and most tasks are such.
  const tabbed: Obj[] = [];
  const taskId = idKeeper(doc.tasks);
  doc.tasks = doc.tasks.map((t: Obj) => {
    const out = taskId(repairedTask(t));
    if (t.tabs !== undefined) tabbed.push(out);
    return out;
  });
  doc.notes.forEach(normalizeNote);
  doc.frames.forEach((f: Obj) => fill(f, FRAME_DEFAULTS));
  doc.ghosts.forEach((g: Obj) => fill(g, GHOST_DEFAULTS));
  doc.originals = doc.originals.filter((o: Obj) => typeof o.path === "string" && o.path !== "");
  for (const o of doc.originals) if (!ORIGINAL_KINDS.has(o.kind)) o.kind = "canvas";
  for (const s of doc.spaces) {
    fill(s, SPACE_DEFAULTS);
    if (isObj(s.content) || Array.isArray(s.content)) s.content = JSON.stringify(s.content);
    if (typeof s.content !== "string") s.content = DEFAULT_SPACE_CONTENT;
  }
  for (const p of doc.people) {
    for (const k of PERSON_FIELDS) if (p[k] === undefined) p[k] = k === "name" ? "" : null;
    if (typeof p.name !== "string") p.name = asText(p.name);
  }
  doc.pages.forEach(normalizePage);
  doc.databases.forEach(normalizeDatabase);
  doc.units = doc.units.map((u: Obj) => normalizeUnit(u, now));
  for (const m of doc.media) {
    if (!isObj(m)) continue;
    if (m.thumb === undefined) m.thumb = null;
    if (m.homeId === undefined) m.homeId = m.ownerId ?? null;
  }
  doc.elementSets = doc.elementSets.filter(isObj).map((s: Obj) => {
    const items = objList(s.items).filter((i) => i.id != null && i.mediaId != null && typeof i.name === "string");
    return fill({ ...s, items }, ELEMENT_SET_DEFAULTS);
  });
  doc.assistant = normalizeAssistant(doc.assistant);
  return tabbed;
}

// ---- step 6: notes pages -------------------------------------------------------------------

const textContent = (tab: Obj) => (typeof tab.content === "string" ? tab.content : "");

function pagesFromTabs(doc: Obj, now: number, tasks: Obj[] = doc.tasks) {
  const pages: Obj[] = doc.pages;
  const ids = new Set(pages.map((p) => p.id));
  const roots = new Set(pages.filter((p) => p.parentId == null && p.ownerId != null).map((p) => p.ownerKind + ":" + p.ownerId));
  const freshId = (base: string) => {
    let id = base, n = 2;
    while (ids.has(id)) id = base + "_" + n++;
    ids.add(id);
    return id;
  };
  const page = (id: string, title: string, content: string, parentId: string | null, kind: string, owner: string): Obj =>
    ({ id, title, content, parentId, ownerKind: kind, ownerId: owner, createdAt: now, updatedAt: now });

  const linked = (t: Obj) => typeof t.pageId === "string" && ids.has(t.pageId);
  const convert = (rec: Obj, kind: "task" | "note") => {
    if (rec.id == null) return;
    const owner = String(rec.id);
    // Most records have nothing to convert; they are told apart without building any lists.
    let textTabs = 0, pending = false;
    for (const t of rec.tabs as Obj[]) {
      if (t.type !== "text") continue;
      textTabs++;
      if (!pending && textContent(t) !== "" && !linked(t)) pending = true;
    }
    if (pending) {
      const unlinked = (rec.tabs as Obj[]).filter((t) => t.type === "text" && !linked(t));
      const rootId = freshId("pg_" + owner);
      pages.push(page(rootId, FIRST_TAB_NAME, textContent(unlinked[0]), null, kind, owner));
      unlinked.slice(1).forEach((t, i) =>
        pages.push(page(freshId("pg_" + owner + "_" + (i + 2)), str(t.name, "") || FIRST_TAB_NAME, textContent(t), rootId, kind, owner)));
      for (const t of unlinked) { t.pageId = rootId; t.content = ""; }
      roots.add(kind + ":" + owner);
    } else if (kind === "task" && textTabs === 0 && !roots.has("task:" + owner)) {
      pages.push(page(freshId("pg_" + owner), FIRST_TAB_NAME, "", null, "task", owner));
      roots.add("task:" + owner);
    }
  };
  tasks.forEach((t: Obj) => convert(t, "task"));
  doc.notes.forEach((n: Obj) => convert(n, "note"));
}

// ---- step 7: old file tabs ---------------------------------------------------------------

function filesIntoMedia(doc: Obj, now: number, tasks: Obj[] = doc.tasks) {
  const mediaIds = new Set(doc.media.filter(isObj).map((m: Obj) => m.id));
  const move = (rec: Obj) => {
    for (const tab of rec.tabs as Obj[]) {
      if (tab.type !== "files" || typeof tab.content !== "string" || tab.content === "") continue;
      let parsed: any;
      try { parsed = JSON.parse(tab.content); } catch { continue; }
      const holder = Array.isArray(parsed) ? null : isObj(parsed) && Array.isArray(parsed.items) ? parsed : null;
      const list: any[] = holder ? holder.items : Array.isArray(parsed) ? parsed : [];
      if (!list.some((e) => isObj(e) && e.kind === "file")) continue;
      const next = list.map((e, i) => {
        if (!isObj(e) || e.kind !== "file") return e;
        let mediaId = "mf_" + String(e.id ?? rec.id + "_" + i);
        while (mediaIds.has(mediaId)) mediaId += "_";
        mediaIds.add(mediaId);
        const { kind: _kind, id: _id, path, ...rest } = e;
        doc.media.push({
          ...rest, id: mediaId, name: str(e.name, ""), ownerId: rec.id, homeId: rec.id,
          extPath: str(e.extPath ?? path, null), thumb: e.thumb ?? null, addedAt: e.addedAt ?? now,
        });
        return { id: e.id ?? mediaId, kind: "ref", mediaId };
      });
      tab.content = JSON.stringify(holder ? { ...holder, items: next } : next);
    }
  };
  tasks.forEach(move);
  doc.notes.forEach(move);
}

// ---- step 8: images inline in canvas tabs ------------------------------------------------

/** Rewrites canvas contents so their images leave the document; true when something changed. */
export type InlineImageRewriter = (doc: Obj) => boolean;
// The canvas module installs the real rewriter; until it exists such contents stay as they are.
let inlineImageRewriter: InlineImageRewriter = () => false;
export function setInlineImageRewriter(fn: InlineImageRewriter) { inlineImageRewriter = fn; }

export function hasInlineCanvasImages(doc: Obj, tasks: Obj[] = doc.tasks): boolean {
  const inline = (t: Obj) => t.type === "canvas" && typeof t.content === "string" && t.content.includes('"url":"data:');
  return tasks.some((r: Obj) => (r.tabs as Obj[]).some(inline)) || doc.notes.some((r: Obj) => (r.tabs as Obj[]).some(inline));
}

// ---- step 9: workspaces, engine flags, modes ---------------------------------------------

type TabSet = { tabs: Obj[]; activeTabId: string | null; recent: Obj[] };

function normalizeDocTabs(set: unknown): TabSet {
  const s = asObj(set);
  const tabs = objList(s.tabs)
    .filter((t) => DOC_TAB_KINDS.has(t.kind) && t.id != null && t.id !== "" && t.objectId != null && t.objectId !== "")
    .map((t) => ({ id: t.id, kind: t.kind, objectId: t.objectId, pageTabId: t.pageTabId ?? null }));
  const active = tabs.some((t) => t.id === s.activeTabId) ? s.activeTabId : tabs[0]?.id ?? null;
  const recent = objList(s.recent).slice(0, RECENT_MAX)
    .map((r) => ({ kind: r.kind, objectId: r.objectId, pageTabId: r.pageTabId ?? null, at: r.at ?? null }));
  return { tabs, activeTabId: active, recent };
}

function normalizeWorkspaces(stored: unknown): Obj {
  const w = asObj(stored);
  let docs: unknown = w.docs;
  if (!isObj(docs)) {
    // Earlier releases kept a tab set per area; merge them once, without repeats.
    const tabs: Obj[] = [], recent: Obj[] = [];
    const tabKeys = new Set<string>(), recentKeys = new Set<string>();
    for (const area of ["notes", "canvas", "edit", "review"]) {
      const set = asObj(w[area]);
      for (const t of objList(set.tabs)) {
        const key = t.kind + ":" + t.objectId + ":" + (t.pageTabId ?? "");
        if (!tabKeys.has(key) && !tabs.some((x) => x.id === t.id)) { tabKeys.add(key); tabs.push(t); }
      }
      for (const r of objList(set.recent)) {
        const key = r.kind + ":" + r.objectId + ":" + (r.pageTabId ?? "");
        if (!recentKeys.has(key)) { recentKeys.add(key); recent.push(r); }
      }
    }
    recent.sort((a, b) => (num(b.at) ?? 0) - (num(a.at) ?? 0));
    docs = { tabs, activeTabId: asObj(w.notes).activeTabId ?? null, recent };
  }
  const three = asObj(w.three);
  return {
    ...w,
    active: (AREA_IDS as readonly string[]).includes(w.active) ? w.active : "manage",
    docs: normalizeDocTabs(docs),
    notes: emptyTabSet(), canvas: emptyTabSet(), edit: emptyTabSet(),
    three: { tabs: objList(three.tabs), activeTabId: three.activeTabId ?? null, recent: lastN(objList(three.recent), RECENT_MAX) },
    review: emptyTabSet(),
  };
}

export function normalizeEngineFlags(stored: unknown): Obj {
  const s = asObj(stored);
  const out = engineDefaults();
  for (const k of ["enabled", ...ENGINE_FLAGS]) if (typeof s[k] === "boolean") out[k] = s[k];
  return out;
}

/** A named engine flag is on only while the engine as a whole is enabled. */
export function engineFlagOn(settings: unknown, name: EngineFlag): boolean {
  const f = asObj(asObj(asObj(settings).features).gpuEngine);
  return f.enabled === true && f[name] === true;
}

function normalizeSettingsTail(s: Obj, storedHadWizard: boolean) {
  const features = asObj(s.features);
  s.features = { ...features, gpuEngine: normalizeEngineFlags(features.gpuEngine) };
  const we = asObj(s.workspacesEnabled);
  s.workspacesEnabled = Object.fromEntries(["notes", "canvas", "edit", "three", "review"].map((k) => [k, typeof we[k] === "boolean" ? we[k] : true]));
  if (s.appMode !== "manage" && s.appMode !== "design") s.appMode = "manage";
  if (!storedHadWizard) s.wizardDone = true;
  else if (typeof s.wizardDone !== "boolean") s.wizardDone = true;
  if (typeof s.seenVersion !== "string") s.seenVersion = "";
  if (!isObj(s.ui)) s.ui = {};
  else s.ui = normalizeUi(s.ui);
}

// ---- interface preferences -----------------------------------------------------------------

const clamp = (v: unknown, lo: number, hi: number, d?: number): number | undefined => {
  const n = num(v);
  return n === undefined ? d : Math.min(hi, Math.max(lo, n));
};
const oneOf = <T extends string>(v: unknown, list: readonly T[], d: T): T => (list.includes(v as T) ? (v as T) : d);
const cut = (v: unknown, n: number) => (typeof v === "string" ? v.slice(0, n) : undefined);

/** Sets obj[k] = f(obj[k]) and drops the key when f gives undefined. */
function bound(o: Obj, k: string, f: (v: any) => unknown) {
  if (o[k] === undefined) return;
  const v = f(o[k]);
  if (v === undefined) delete o[k]; else o[k] = v;
}
// A panel width kept either as a number or as {width}.
const width = (lo: number, hi: number, d?: number) => (v: any) =>
  isObj(v) ? { ...v, width: clamp(v.width, lo, hi, d ?? lo) } : clamp(v, lo, hi, d);

const finiteOnly = (v: unknown): unknown => {
  if (!isObj(v)) return undefined;
  const out: Obj = {};
  for (const [k, x] of Object.entries(v)) {
    if (typeof x === "number") { if (Number.isFinite(x)) out[k] = x; }
    else if (isObj(x)) { const inner = finiteOnly(x); if (inner !== undefined) out[k] = inner; }
    else if (Array.isArray(x)) { if (x.every((e) => typeof e === "number" && Number.isFinite(e))) out[k] = x; }
    else out[k] = x;
  }
  return out;
};
// Per-canvas and per-scene positions: only finite values, the latest entries kept.
const recentPositions = (max: number) => (v: unknown) => {
  if (!isObj(v)) return undefined;
  const entries = Object.entries(v).filter(([, x]) => isObj(x)).map(([k, x]) => [k, finiteOnly(x)] as const);
  return Object.fromEntries(lastN(entries, max));
};

export const UI_LIMITS = { recentCommands: 10, genModels: 64, genTimes: 5, supportSeenBy: 200, positions: 50 };

export function normalizeUi(input: Obj): Obj {
  const ui: Obj = { ...input };
  bound(ui, "ganttH", (v) => { const n = num(v); return n === undefined ? undefined : n <= 0 ? 0 : Math.min(4000, Math.max(160, n)); });
  for (const k of ["outliner", "props", "editPool", "editInspector", "editMixer"]) bound(ui, k, width(110, 460));
  bound(ui, "d3", (v) => isObj(v) ? {
    ...v,
    nav: oneOf(v.nav, ["blender", "maya", "c4d", "houdini"] as const, "blender"),
    fill: oneOf(v.fill, ["solid", "textured"] as const, "solid"),
    wire: oneOf(v.wire, ["off", "over", "only"] as const, "off"),
    bg: oneOf(v.bg, ["dark", "mid", "light"] as const, "dark"),
  } : undefined);
  bound(ui, "genTimes", (v) => {
    if (!isObj(v)) return undefined;
    const rows = Object.entries(v).map(([model, list]) => [model.slice(0, 120),
      lastN(asList(list).filter((d) => typeof d === "number" && Number.isFinite(d) && d >= 0 && d < 3_600_000), UI_LIMITS.genTimes)] as const);
    return Object.fromEntries(lastN(rows, UI_LIMITS.genModels));
  });
  bound(ui, "neuroQuality", (v) => oneOf(v, ["low", "medium", "high"] as const, "medium"));
  bound(ui, "supportSeen", (v) => cut(v, 64));
  bound(ui, "supportSeenBy", (v) => Array.isArray(v) ? lastN(v, UI_LIMITS.supportSeenBy)
    : isObj(v) ? Object.fromEntries(lastN(Object.entries(v), UI_LIMITS.supportSeenBy)) : undefined);
  bound(ui, "lang", (v) => (v === "ru" || v === "en" ? v : ""));
  bound(ui, "updateSkipped", (v) => (typeof v === "string" ? v : undefined));
  bound(ui, "feedbackAuthor", (v) => cut(v, 40));
  bound(ui, "reviewPen", (v) => isObj(v) ? {
    ...v, color: typeof v.color === "string" ? v.color : "#FF4D4D",
    w: clamp(v.w, 1, 64, 3), bw: clamp(v.bw, 1, 512, 24), size: clamp(v.size, 6, 96, 24),
    hard: clamp(v.hard, 0, 1, 0.8), op: clamp(v.op, 0.05, 1, 1),
  } : undefined);
  bound(ui, "reviewPip", (v) => isObj(v) ? {
    ...v, x: num(v.x) ?? 16, y: num(v.y) ?? 16, w: clamp(v.w, 140, 720, 260), hidden: v.hidden === true,
  } : undefined);
  bound(ui, "reviewPanel", width(240, 560, 380));
  bound(ui, "fbChatPanel", width(240, 560, 300));
  bound(ui, "reviewView", (v) => isObj(v)
    ? Object.fromEntries(["rulers", "safe", "propGrid", "grid", "tc"].map((k) => [k, v[k] === true])) : undefined);
  bound(ui, "assistant", (v) => {
    if (!isObj(v)) return undefined;
    const out: Obj = { ...v, width: clamp(v.width, 340, 980, 440), side: clamp(v.side, 140, 420, 208) };
    if (v.inputH !== undefined) out.inputH = clamp(v.inputH, 0, 600, 0);
    return out;
  });
  bound(ui, "reviewSound", (v) => isObj(v) ? { ...v, muted: v.muted === true, vol: clamp(v.vol, 0, 1, 1) } : undefined);
  bound(ui, "editSplit", (v) => isObj(v) ? { ...v, top: clamp(v.top, 0.15, 0.85, 0.5) } : clamp(v, 0.15, 0.85));
  bound(ui, "headerWidths", (v) => isObj(v)
    ? Object.fromEntries(Object.entries(v).filter(([, x]) => num(x) !== undefined).map(([k, x]) => [k, clamp(x, 0, 700)])) : undefined);
  bound(ui, "canvasViews", recentPositions(UI_LIMITS.positions));
  bound(ui, "cameras", recentPositions(UI_LIMITS.positions));
  bound(ui, "recentCommands", (v) => Array.isArray(v) ? v.filter((c) => typeof c === "string").slice(0, UI_LIMITS.recentCommands) : undefined);
  return ui;
}

// ---- trash -----------------------------------------------------------------------------

const timeOf = (v: unknown): number | undefined =>
  typeof v === "number" ? v : typeof v === "string" && !Number.isNaN(Date.parse(v)) ? Date.parse(v) : undefined;

/** Entries deleted 30 days ago or earlier leave; entries without a readable time stay. */
export function dropExpiredTrash(doc: Obj, now: number): Obj {
  const trash = asList(doc.trash);
  const keep = trash.filter((e) => {
    const at = isObj(e) ? timeOf(e.deletedAt) : undefined;
    return at === undefined || now - at < TRASH_DAYS * DAY_MS;
  });
  return keep.length === trash.length ? doc : { ...doc, trash: keep };
}

// ---- the whole normalisation ---------------------------------------------------------------

export interface NormalizeOptions {
  now?: number;
  /** Built-in status labels as stored by earlier releases (the translated texts). */
  translated?: (key: string) => string[];
  /** The caller hands the object over (freshly parsed): it is repaired in place instead of copied first. */
  owned?: boolean;
}
export interface Normalized { doc: Obj; inlineImages: boolean }

export function normalizeDocument(input: unknown, opts: NormalizeOptions = {}): Normalized {
  if (!isObj(input)) throw new Error("the document is not a JSON object");
  const now = opts.now ?? Date.now();
  const stored = opts.owned ? input : copyDocument(input);
  const storedHadWizard = isObj(stored.settings) && stored.settings.wizardDone !== undefined;
  repairShape(stored);
  const doc = mergeDefault(stored);
  for (const k of REMOVED_SETTINGS) delete doc.settings[k];
  doc.settings.views = normalizeViews(doc.settings.views);
  doc.settings.statuses = normalizeStatuses(doc.settings.statuses, opts.translated);
  for (const k of RECORD_LISTS) if (!Array.isArray(doc[k])) doc[k] = [];
  for (const k of PLAIN_LISTS) if (!Array.isArray(doc[k])) doc[k] = asList(doc[k]);
  const tabbed = normalizeRecords(doc, now);
  pagesFromTabs(doc, now, tabbed);
  filesIntoMedia(doc, now, tabbed);
  const inlineImages = hasInlineCanvasImages(doc, tabbed) && inlineImageRewriter(doc);
  doc.workspaces = normalizeWorkspaces(doc.workspaces);
  normalizeSettingsTail(doc.settings, storedHadWizard);
  doc.schemaVersion = SCHEMA_VERSION;
  return { doc, inlineImages };
}

// ---- the stored form ---------------------------------------------------------------------

// What every load fills in by itself need not be stored: a record's fields that equal their
// defaults leave the file. Only inside tasks, projects and notes, where the bulk is; the
// top-level keys and the settings stay whole (a missing wizardDone reads as true, and the back
// end counts the top-level tasks).
const isDefault = (v: unknown, d: unknown) =>
  v === d || (Array.isArray(v) && v.length === 0 && Array.isArray(d) && d.length === 0) ||
  (isObj(v) && isObj(d) && Object.keys(d).length === 0 && Object.getPrototypeOf(v) === Object.prototype && Object.keys(v).length === 0);

const isFirstTab = (tabs: unknown) => {
  if (!Array.isArray(tabs) || tabs.length !== 1 || !isObj(tabs[0])) return false;
  const t = tabs[0];
  return Object.keys(t).length === 4 && t.id === "tab1" && t.name === FIRST_TAB_NAME && t.type === "text" && t.content === "";
};

// The slots a load derives from date, endDate, startMin and endMin when a task has none.
function derivedSlots(t: Obj, slots: unknown): boolean {
  if (!Array.isArray(slots)) return false;
  if (!(typeof t.date === "string" && t.date)) return slots.length === 0;
  if (slots.length !== 1 || !isObj(slots[0])) return false;
  const s = slots[0];
  return Object.keys(s).length === 4 && s.date === t.date && s.endDate === (t.endDate ?? null) &&
    s.startMin === (t.startMin ?? null) && s.endMin === (t.endMin ?? null);
}

function stripRecord(rec: Obj, d: Map<string, unknown>, extra: (rec: Obj, k: string, v: unknown) => boolean): Obj {
  const drop = (k: string) => (d.has(k) && isDefault(rec[k], d.get(k))) || extra(rec, k, rec[k]);
  let any = false;
  for (const k in rec) if (Object.hasOwn(rec, k) && drop(k)) { any = true; break; }
  if (!any) return rec;
  // Copied key by key rather than deleted from a copy: objects with deleted keys are slow to
  // serialise.
  const out: Obj = {};
  for (const k in rec) if (Object.hasOwn(rec, k) && !drop(k)) setField(out, k, rec[k]);
  return out;
}

const taskExtra = (t: Obj, k: string, v: unknown) =>
  (k === "tabs" && isFirstTab(v)) || (k === "chat" && Array.isArray(v) && v.length === 0) || (k === "slots" && derivedSlots(t, v));
const noteExtra = (_n: Obj, k: string, v: unknown) =>
  (k === "tabs" && isFirstTab(v)) || (k === "chat" && Array.isArray(v) && v.length === 0);
const projectExtra = (_p: Obj, k: string, v: unknown) =>
  (k === "storageMode" && v === "shared") || (k === "mediaMode" && v === "originals") || (k === "folderPath" && v === null);

const defaultMap = (d: Defaults) => new Map(d.keys.map((k, i) => [k, d.values[i]] as const));
const STRIPPED: ReadonlyArray<[string, Map<string, unknown>, (rec: Obj, k: string, v: unknown) => boolean]> = [
  ["tasks", defaultMap(TASK_DEFAULTS), taskExtra], ["projects", defaultMap(PROJECT_DEFAULTS), projectExtra],
  ["notes", defaultMap(NOTE_DEFAULTS), noteExtra],
];

// By identity: documents are never changed in place, so an unchanged record or list keeps its
// stored form (and the split writer and the text cache recognise it as unchanged).
const storedRecords = new WeakMap<object, Obj>();
const storedLists = new WeakMap<object, unknown[]>();

function storedRecord(rec: Obj, d: Map<string, unknown>, extra: (rec: Obj, k: string, v: unknown) => boolean): Obj {
  let s = storedRecords.get(rec);
  if (!s) { s = stripRecord(rec, d, extra); storedRecords.set(rec, s); }
  return s;
}

/** Works out the stored form of a document's records ahead, a slice at a time (storedForm then
 *  finds them made); resolves when done. */
export async function warmStored(doc: Obj, pause: () => Promise<void>, sliceMs = 8, clock = () => performance.now()): Promise<void> {
  let start = clock();
  for (const [key, d, extra] of STRIPPED) {
    const list = doc[key];
    if (!Array.isArray(list) || storedLists.has(list)) continue;
    for (const rec of list) {
      if (!isObj(rec) || storedRecords.has(rec)) continue;
      storedRecord(rec, d, extra);
      if (clock() - start > sliceMs) { await pause(); start = clock(); }
    }
  }
}

/** The document as it is written: what a load fills in by itself is left out. */
export function storedForm(doc: Obj): Obj {
  let out: Obj | null = null;
  for (const [key, d, extra] of STRIPPED) {
    const list = doc[key];
    if (!Array.isArray(list)) continue;
    let stored = storedLists.get(list);
    if (!stored) {
      stored = list.map((rec) => (isObj(rec) ? storedRecord(rec, d, extra) : rec));
      storedLists.set(list, stored);
    }
    (out ??= { ...doc })[key] = stored;
  }
  return out ?? doc;
}
