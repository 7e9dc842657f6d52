// Settings changes on the tracker document and the path rules of the folder fields. Every change
// builds a new document and hands back the same one when nothing changes.
import type { TrackerDoc } from "../tracker/store";
import { ENGINE_FLAGS, type EngineFlag } from "../tracker/document";
import { withAppMode, type AppMode } from "../lib/appMode";
import { isDay } from "../manage/dates";
import { statusesOf, viewsOf, type ViewId } from "../manage/tasks";

type Settings = Record<string, any>;

const settingsOf = (doc: TrackerDoc): Settings => (doc.settings && typeof doc.settings === "object" ? doc.settings : {});

const same = (a: unknown, b: unknown) => a === b || JSON.stringify(a) === JSON.stringify(b);

/** One settings key set to a value. */
export function withSetting(doc: TrackerDoc, key: string, value: unknown): TrackerDoc {
  const s = settingsOf(doc);
  if (same(s[key], value)) return doc;
  return { ...doc, settings: { ...s, [key]: value } };
}

/** A number setting within bounds; anything that is not a finite number changes nothing. */
export function withNumber(doc: TrackerDoc, key: string, value: unknown, min: number, max: number): TrackerDoc {
  if (typeof value !== "number" || !Number.isFinite(value)) return doc;
  return withSetting(doc, key, Math.min(max, Math.max(min, value)));
}

export type HourKey = "defaultHours" | "maxHours" | "fireHours";

/**
 * The three day limits stay ordered (usual day ≤ limit ≤ overload): moving one past its neighbour
 * moves the neighbour with it, so a day can never read as overloaded below its own limit.
 */
export function withHours(doc: TrackerDoc, key: HourKey, value: unknown): TrackerDoc {
  if (typeof value !== "number" || !Number.isFinite(value)) return doc;
  const s = settingsOf(doc);
  const v = Math.min(24, Math.max(0, value));
  const cur = {
    defaultHours: num(s.defaultHours, 6), maxHours: num(s.maxHours, 8), fireHours: num(s.fireHours, 10),
  };
  cur[key] = v;
  if (key === "defaultHours") { cur.maxHours = Math.max(cur.maxHours, v); cur.fireHours = Math.max(cur.fireHours, cur.maxHours); }
  if (key === "maxHours") { cur.defaultHours = Math.min(cur.defaultHours, v); cur.fireHours = Math.max(cur.fireHours, v); }
  if (key === "fireHours") { cur.maxHours = Math.min(cur.maxHours, v); cur.defaultHours = Math.min(cur.defaultHours, cur.maxHours); }
  let out = doc;
  for (const k of ["defaultHours", "maxHours", "fireHours"] as const) out = withSetting(out, k, cur[k]);
  return out;
}

/**
 * A day limit as typed in its field, applied once the typing ends: a draft that is no number from
 * 0 to 24 (an empty field, a half-typed "-") changes nothing. Applied per keystroke, the first
 * digit of "12" would already pull the neighbours down to 1.
 */
export function commitHours(doc: TrackerDoc, key: HourKey, draft: unknown): TrackerDoc {
  const v = typeof draft === "number" ? draft : typeof draft === "string" && draft.trim() !== "" ? Number(draft) : NaN;
  if (!Number.isFinite(v) || v < 0 || v > 24) return doc;
  return withHours(doc, key, v);
}

const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);

/** A day's own limit in hours, or none (null) to fall back to the usual limit. */
export function withDayOverride(doc: TrackerDoc, day: string, hours: number | null): TrackerDoc {
  if (!isDay(day)) return doc;
  const s = settingsOf(doc);
  const cur = s.dayOverrides && typeof s.dayOverrides === "object" ? s.dayOverrides : {};
  const next = { ...cur };
  if (hours === null) delete next[day];
  else if (Number.isFinite(hours)) next[day] = Math.min(24, Math.max(0, hours));
  else return doc;
  return withSetting(doc, "dayOverrides", next);
}

/** The day overrides as rows, by date; the object form ({maxHours}) of older documents read too. */
export function dayOverrideRows(settings: Settings): { day: string; hours: number }[] {
  const o = settings.dayOverrides && typeof settings.dayOverrides === "object" ? settings.dayOverrides : {};
  const rows: { day: string; hours: number }[] = [];
  for (const [day, v] of Object.entries(o)) {
    const hours = typeof v === "number" ? v : typeof (v as any)?.maxHours === "number" ? (v as any).maxHours : null;
    if (isDay(day) && hours !== null && Number.isFinite(hours)) rows.push({ day, hours });
  }
  return rows.sort((a, b) => a.day.localeCompare(b.day));
}

/** Moves a view one place up (-1) or down (+1) in the tab order; stored entries keep their fields. */
export function moveView(doc: TrackerDoc, id: ViewId, by: -1 | 1): TrackerDoc {
  const s = settingsOf(doc);
  const views = viewsOf(s);
  const i = views.findIndex((v) => v.id === id);
  const j = i + by;
  if (i < 0 || j < 0 || j >= views.length) return doc;
  const stored: any[] = Array.isArray(s.views) ? s.views : [];
  const entry = (v: { id: ViewId; visible: boolean }) => {
    const old = stored.find((x) => x && typeof x === "object" && x.id === v.id);
    return old ?? { id: v.id, visible: v.visible };
  };
  const list = views.map(entry);
  [list[i], list[j]] = [list[j], list[i]];
  return withSetting(doc, "views", list);
}

// "todo" and "done" are the two ends of every task: they are always shown.
export const FIXED_STATUSES = new Set(["todo", "done"]);

/** Shows or hides a status on the board and in the editor. */
export function withStatusHidden(doc: TrackerDoc, id: string, hidden: boolean): TrackerDoc {
  if (FIXED_STATUSES.has(id)) return doc;
  const s = settingsOf(doc);
  const list = statusesOf(s);
  if (!list.some((x) => x.id === id)) return doc;
  return withSetting(doc, "statuses", list.map((x) => (x.id === id ? { ...x, hidden } : x)));
}

export type EngineKey = "enabled" | EngineFlag;
export const ENGINE_KEYS: readonly EngineKey[] = ["enabled", ...ENGINE_FLAGS];

export function engineFlags(settings: Settings): Record<EngineKey, boolean> {
  const f = settings.features?.gpuEngine ?? {};
  return Object.fromEntries(ENGINE_KEYS.map((k) => [k, f[k] === true])) as Record<EngineKey, boolean>;
}

export function withEngineFlag(doc: TrackerDoc, key: EngineKey, on: boolean): TrackerDoc {
  const s = settingsOf(doc);
  const features = s.features && typeof s.features === "object" ? s.features : {};
  const flags = features.gpuEngine && typeof features.gpuEngine === "object" ? features.gpuEngine : {};
  if (flags[key] === on) return doc;
  return withSetting(doc, "features", { ...features, gpuEngine: { ...flags, [key]: on } });
}

export const THEMES = ["dark", "light"] as const;
export const themeOf = (settings: Settings): "dark" | "light" => (settings.theme === "light" ? "light" : "dark");

// ---- the first-run wizard ---------------------------------------------------------------------

/** Only a new document asks: the load marks every stored document without the key as done. */
export const needsWizard = (doc: TrackerDoc | null) => !!doc && doc.settings?.wizardDone === false;

export interface WizardChoice {
  mode: AppMode;
  newProjectDir: string | null;
  unitBackupOn: boolean;
  unitBackupPath: string | null;
  ffmpegPath: string | null;
}

/** What the wizard leaves: done, the mode, the project folder, unit backups and FFmpeg when chosen. */
export function finishWizard(doc: TrackerDoc, c: WizardChoice): TrackerDoc {
  let out = withAppMode(doc, c.mode);
  const s = settingsOf(out);
  const next: Settings = {
    ...s,
    wizardDone: true,
    newProjectDir: c.newProjectDir || null,
    unitBackupOn: c.unitBackupOn && !!c.unitBackupPath,
    unitBackupPath: c.unitBackupPath || null,
  };
  if (c.ffmpegPath) next.ffmpegPath = c.ffmpegPath;
  out = { ...out, settings: next };
  return out;
}

// ---- folder fields ----------------------------------------------------------------------------

export const ROOT_NAME = "Vorn Rozirari";

const trimSlashes = (p: string) => (p.length > 1 ? p.replace(/\/+$/, "") : p);
export const joinPath = (dir: string, name: string) => (dir === "/" ? "" : trimSlashes(dir)) + "/" + name;

export type PathReading =
  | { kind: "empty" }
  | { kind: "absolute"; path: string; expanded: boolean }
  | { kind: "relative"; text: string }
  | { kind: "nohome"; text: string };

/**
 * What a typed folder means: "~" and "~/…" stand for the home folder; a path from the root is taken
 * as is; anything else is relative, which would follow whatever folder the program started in.
 */
export function readPath(typed: string, home: string | null | undefined): PathReading {
  const text = typed.trim();
  if (!text) return { kind: "empty" };
  if (text === "~" || text.startsWith("~/")) {
    if (!home || !home.startsWith("/")) return { kind: "nohome", text };
    const rest = text.slice(1).replace(/^\/+/, "");
    return { kind: "absolute", path: rest ? joinPath(home, trimSlashes(rest)) : trimSlashes(home), expanded: true };
  }
  if (text.startsWith("/")) return { kind: "absolute", path: trimSlashes(text.replace(/\/{2,}/g, "/")), expanded: false };
  return { kind: "relative", text };
}

/**
 * The folder a picked one stands for: the home folder, the desktop, the downloads folder and the
 * disk's root are where the user's own files live, so the data gets a folder of its own inside them.
 */
export function proposedFolder(picked: string, places: (string | null | undefined)[], name: string = ROOT_NAME): string {
  const p = trimSlashes(picked);
  const shared = places.filter((x): x is string => typeof x === "string" && x !== "").map(trimSlashes);
  return p === "/" || shared.includes(p) ? joinPath(p, name) : p;
}

/** The page's words for the back end's refusal code; other texts are already the user's. */
export function storageErrorText(error: string, path: string, deniedText: (path: string) => string): string {
  return error === "storage:denied" ? deniedText(path) : error;
}
