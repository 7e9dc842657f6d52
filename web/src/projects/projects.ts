// The project list's rules: which units are projects and in which order, and moving a unit's place.
import type { Unit, UnitView } from "../tracker/unitsApi";
import { isUnder, relativeTo } from "./tree";
import { areaFolder } from "../tracker/units";
import { areasOn } from "./common";

const time = (s: unknown) => { const v = typeof s === "string" ? Date.parse(s) : NaN; return Number.isFinite(v) ? v : 0; };

/** Entries of the document's recent list (`workspaces.docs.recent`), newest first. */
export interface RecentEntry { kind?: unknown; objectId?: unknown; pageTabId?: unknown; at?: unknown }
/** The document's own bound on the recent list. */
export const RECENT_MAX = 12;

// A unit opened on one of its page tabs counts as the project opened; the projects screen notes
// its own entry without a page tab.
const isUnitEntry = (r: RecentEntry | null | undefined) => !!r && r.kind === "unit";
const isProjectEntry = (r: RecentEntry | null | undefined, id: string) => isUnitEntry(r) && (r!.pageTabId ?? null) === null && r!.objectId === id;

/** Units that own a folder: the last opened first (by the recent list), then the ones not on it
 *  by their last edit (then the last made); equal times keep document order. */
export function orderProjects(views: readonly UnitView[], recent: readonly RecentEntry[] = []): UnitView[] {
  const opened = new Map<string, number>();
  for (const r of recent) {
    if (!isUnitEntry(r) || typeof r.objectId !== "string") continue;
    const at = typeof r.at === "number" && Number.isFinite(r.at) ? r.at : 0;
    opened.set(r.objectId, Math.max(opened.get(r.objectId) ?? 0, at));
  }
  const openedAt = (v: UnitView) => opened.get(String(v.unit.id));
  return views
    .map((v, i) => ({ v, i }))
    .filter(({ v }) => typeof v.unit.root === "string" && v.unit.root !== "")
    .sort((a, b) => {
      const oa = openedAt(a.v), ob = openedAt(b.v);
      if (oa !== undefined || ob !== undefined) {
        if (oa === undefined) return 1;
        if (ob === undefined) return -1;
        if (oa !== ob) return ob - oa;
      }
      return time(b.v.unit.editedAt) - time(a.v.unit.editedAt) || time(b.v.unit.at) - time(a.v.unit.at) || a.i - b.i;
    })
    .map(({ v }) => v);
}

/** The document with a project noted as opened now: first on the recent list, its older entry
 *  gone, the list kept to its bound. */
export function withProjectOpened<D extends { [key: string]: any }>(doc: D, id: string, now = Date.now()): D {
  const w = doc.workspaces && typeof doc.workspaces === "object" ? doc.workspaces : {};
  const docs = w.docs && typeof w.docs === "object" ? w.docs : { tabs: [], activeTabId: null, recent: [] };
  const recent: RecentEntry[] = Array.isArray(docs.recent) ? docs.recent : [];
  const rest = recent.filter((r) => !isProjectEntry(r, id));
  const next = [{ kind: "unit", objectId: id, pageTabId: null, at: now }, ...rest].slice(0, RECENT_MAX);
  return { ...doc, workspaces: { ...w, docs: { ...docs, recent: next } } };
}

/** The home file's path once its folder moved from oldRoot to newRoot; a file outside the folder stays. */
export function renamedFile(file: string, oldRoot: string, newRoot: string): string {
  if (!isUnder(file, oldRoot)) return file;
  const rel = relativeTo(file, oldRoot);
  return rel === null ? newRoot : newRoot.replace(/[\\/]+$/, "") + "/" + rel;
}

/** The document with one unit's name or place changed; the edit time moves on, the rest is kept. */
export function withUnitPlace<D extends { [key: string]: any }>(doc: D, id: string, patch: Partial<Pick<Unit, "name" | "root" | "file">>, now = Date.now()): D {
  const units = Array.isArray(doc.units) ? (doc.units as Unit[]) : [];
  if (!units.some((u) => u?.id === id)) return doc;
  return { ...doc, units: units.map((u) => (u?.id === id ? { ...u, ...patch, editedAt: new Date(now).toISOString() } : u)) };
}

/** The answer of `project_size` for one folder. */
export interface ProjectSize { exists: boolean; doc_bytes: number; media_bytes: number; media_files: number; cache_bytes: number }

/** The folders whose "media" and "cache" make up a project's size: the root, and with the layout
 *  "areas" each area's own folder (the areas switched on), each once. */
export function sizeFolders(unit: Pick<Unit, "root" | "layout" | "areas">): string[] {
  if (!unit.root) return [];
  const dirs = [unit.root, ...areasOn(unit.areas).map((a) => areaFolder(unit, a))];
  return [...new Set(dirs.filter((d): d is string => typeof d === "string" && d !== ""))];
}

const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0);

/** One size from the answers for sizeFolders, in that order: the document is the root's, media
 *  and cache add up over every folder. */
export function addSizes(answers: readonly Partial<ProjectSize>[]): ProjectSize {
  const first = answers[0] ?? {};
  return {
    exists: first.exists === true,
    doc_bytes: count(first.doc_bytes),
    media_bytes: answers.reduce((n, a) => n + count(a.media_bytes), 0),
    media_files: answers.reduce((n, a) => n + count(a.media_files), 0),
    cache_bytes: answers.reduce((n, a) => n + count(a.cache_bytes), 0),
  };
}
