// The project list's rules: which units are projects and in which order, and moving a unit's place.
import type { Unit, UnitView } from "../tracker/unitsApi";
import { isUnder, relativeTo } from "./tree";

const time = (s: unknown) => { const v = typeof s === "string" ? Date.parse(s) : NaN; return Number.isFinite(v) ? v : 0; };

/** Units that own a folder, the last edited first (then the last made); equal times keep document order. */
export function orderProjects(views: readonly UnitView[]): UnitView[] {
  return views
    .map((v, i) => ({ v, i }))
    .filter(({ v }) => typeof v.unit.root === "string" && v.unit.root !== "")
    .sort((a, b) => time(b.v.unit.editedAt) - time(a.v.unit.editedAt) || time(b.v.unit.at) - time(a.v.unit.at) || a.i - b.i)
    .map(({ v }) => v);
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
