// Project units: the unit record, the entries of its home file, paths relative to its root, the
// awake limit and what tracker.json keeps of a unit. Pure rules; the running side is unitHomes.ts.

import { isObj } from "../lib/obj";

type Obj = Record<string, any>;
const list = (v: unknown): any[] => (Array.isArray(v) ? v : []);

export const AREA_IDS = ["notes", "canvas", "edit", "three", "review"] as const;
export type AreaId = (typeof AREA_IDS)[number];
export type UnitAreas = Record<AreaId, boolean>;
export type Layout = "type" | "areas";
export type TabType = "canvas" | "edit" | "three";
export const TAB_TYPES: readonly TabType[] = ["canvas", "edit", "three"];

/** The folder of each area under the root with layout "areas"; the same in both interface languages. */
export const AREA_FOLDERS: Record<AreaId, string> = { notes: "Заметки", canvas: "Холст", edit: "Монтаж", three: "3D", review: "Фидбек" };

export const DEFAULT_UNIT_NAME = "Задача";
export const DEFAULT_TAB_NAME = "Страница";
export const HOME_EXT = "vornd";
export const OUTSIDE_EXT = "vornproject";
export const DEFAULT_HOME = "project.vornd";
export const MANIFEST_VERSION = 2;
export const UNIT_KIND = "vorn-unit";

export const TEXT = {
  notUnit: "это не файл задачи",
  newer: "файл сохранён более новой версией Vorn Rozirari — чтобы не потерять данные, обновите программу",
  readOnly: "хранилище открыто только для просмотра — файл задачи не записан",
  asleep: "Задача выгружена из памяти — откройте её вкладку и повторите.",
  gone: "задачи больше нет",
  noFile: "у задачи нет файла на диске",
  mismatch: "файл задачи прочитался не тем, чем записан",
} as const;

export interface UnitTab { id: string; name: string; type: TabType; content: unknown }
export interface Unit {
  id: string;
  name: string;
  at: string;
  editedAt: string;
  root: string | null;
  file: string | null;
  projectId: string | null;
  ask?: boolean;
  date: string | null;
  areas: UnitAreas;
  mediaMode: "links" | "originals";
  importKeep: boolean | null;
  linkGb: number | null;
  tabs: UnitTab[];
  asleep: boolean;
  editDefaults: Obj | null;
  saveVersion: { name: string; path: string } | null;
  layout: Layout;
  items: Obj[];
  bins: Obj[];
  placed: Record<string, string>;
  itemsV?: number;
  [key: string]: any;
}

export type Entries = Record<string, string>;
export type Result<T> = { ok: true; value: T } | { ok: false; why: string };
export const ok = <T>(value: T): Result<T> => ({ ok: true, value });
export const fail = <T = never>(why: string): Result<T> => ({ ok: false, why });

// ---- the record ---------------------------------------------------------------------------

/** The five area switches; when none is on, all are (a unit always has somewhere to work). */
export function normalizeAreas(v: unknown): UnitAreas {
  const a = isObj(v) ? v : {};
  const out = Object.fromEntries(AREA_IDS.map((k) => [k, a[k] === true])) as UnitAreas;
  if (!AREA_IDS.some((k) => out[k])) for (const k of AREA_IDS) out[k] = true;
  return out;
}

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const isoOr = (v: unknown, fallback: string) => (typeof v === "string" && v !== "" ? v : fallback);
const MAX_SOLID = 16_384;
const dim = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.min(MAX_SOLID, v) : d);

function normalizeTabs(v: unknown): UnitTab[] {
  return list(v).filter((t) => isObj(t) && TAB_TYPES.includes(t.type)).map((t) => ({
    ...t, id: t.id, name: typeof t.name === "string" && t.name !== "" ? t.name : DEFAULT_TAB_NAME, type: t.type, content: t.content,
  }));
}

/** The project bin's items: known kinds only, the first of each id, the defaults of each kind. */
export function normalizeBinItems(v: unknown): Obj[] {
  const seen = new Set<unknown>();
  const out: Obj[] = [];
  for (const i of list(v)) {
    if (!isObj(i) || !["file", "gen", "solid"].includes(i.kind) || i.id == null || seen.has(i.id)) continue;
    seen.add(i.id);
    const item: Obj = { ...i, name: typeof i.name === "string" ? i.name : "", bin: i.bin ?? null, at: i.at ?? null };
    if (i.kind === "solid") {
      item.color = typeof i.color === "string" && i.color ? i.color : "#808080";
      item.w = dim(i.w, 1920);
      item.h = dim(i.h, 1080);
    }
    out.push(item);
  }
  return out;
}

function normalizeBins(v: unknown): Obj[] {
  const seen = new Set<unknown>();
  return list(v).filter((b) => isObj(b) && b.id != null && !seen.has(b.id) && (seen.add(b.id), true))
    .map((b) => ({ ...b, name: typeof b.name === "string" ? b.name : "", parent: b.parent ?? null }));
}

function normalizePlaced(v: unknown): Record<string, string> {
  if (!isObj(v)) return {};
  return Object.fromEntries(Object.entries(v).filter(([, x]) => typeof x === "string")) as Record<string, string>;
}

export function normalizeUnit(raw: unknown, now: number = Date.now()): Unit {
  const u = isObj(raw) ? raw : {};
  const iso = new Date(now).toISOString();
  const out: Unit = {
    ...u,
    id: u.id,
    name: typeof u.name === "string" && u.name !== "" ? u.name : DEFAULT_UNIT_NAME,
    at: isoOr(u.at, iso),
    editedAt: isoOr(u.editedAt, isoOr(u.at, iso)),
    root: text(u.root),
    file: text(u.file),
    projectId: u.projectId ?? null,
    date: typeof u.date === "string" && u.date !== "" ? u.date.slice(0, 10) : null,
    areas: normalizeAreas(u.areas),
    mediaMode: u.mediaMode === "links" ? "links" : "originals",
    importKeep: typeof u.importKeep === "boolean" ? u.importKeep : null,
    linkGb: typeof u.linkGb === "number" && Number.isFinite(u.linkGb) && u.linkGb > 0 ? u.linkGb : null,
    tabs: normalizeTabs(u.tabs),
    asleep: u.asleep === true,
    editDefaults: isObj(u.editDefaults) ? u.editDefaults : null,
    saveVersion: isObj(u.saveVersion) && typeof u.saveVersion.name === "string" && typeof u.saveVersion.path === "string"
      ? { name: u.saveVersion.name, path: u.saveVersion.path } : null,
    layout: u.layout === "type" ? "type" : "areas",
    items: normalizeBinItems(u.items),
    bins: normalizeBins(u.bins),
    placed: normalizePlaced(u.placed),
  };
  if (typeof u.ask === "boolean") out.ask = u.ask; else delete out.ask;
  if (typeof u.itemsV === "number" && Number.isFinite(u.itemsV)) out.itemsV = u.itemsV; else delete out.itemsV;
  return out;
}

export interface NewUnitSpec {
  name: string;
  root: string;
  /** The home file's stem; the home is named "project.vornd" without one. */
  stem?: string;
  areas?: Partial<UnitAreas>;
  layout?: Layout;
  projectId?: string | null;
  mediaMode?: "links" | "originals";
}

export function newUnit(spec: NewUnitSpec, id: string, now: number = Date.now()): Unit {
  const iso = new Date(now).toISOString();
  return normalizeUnit({
    id, name: spec.name, at: iso, editedAt: iso, root: trimSep(spec.root), file: joinPath(trimSep(spec.root), homeFileName(spec.stem)),
    projectId: spec.projectId ?? null, areas: spec.areas ?? {}, mediaMode: spec.mediaMode ?? "originals",
    layout: spec.layout ?? "type", tabs: [], items: [], bins: [], placed: {}, itemsV: 1, asleep: false,
  }, now);
}

// ---- paths --------------------------------------------------------------------------------

const sepOf = (root: string) => (root.includes("\\") && !root.includes("/") ? "\\" : "/");
export const trimSep = (p: string) => (p.length > 1 ? p.replace(/[\\/]+$/, "") || p.slice(0, 1) : p);
export const joinPath = (dir: string, name: string) => trimSep(dir) + sepOf(dir) + name;
export const baseName = (p: string) => trimSep(p).split(/[\\/]/).pop() ?? p;
export function dirName(p: string): string {
  const t = trimSep(p);
  const at = Math.max(t.lastIndexOf("/"), t.lastIndexOf("\\"));
  return at < 0 ? "" : at === 0 ? t.slice(0, 1) : t.slice(0, at);
}
export const stemOf = (p: string) => baseName(p).replace(/\.[^.]*$/, "");
export const extOf = (p: string) => (/\.([^.\\/]+)$/.exec(p)?.[1] ?? "").toLowerCase();
const sameDir = (a: string) => trimSep(a.replace(/\\/g, "/")).toLowerCase();

export function homeFileName(stem?: string | null): string {
  return stem ? stem + "." + HOME_EXT : DEFAULT_HOME;
}

/** A project file from outside (read and written as a package), as opposed to a unit's own home. */
export const isOutsideFile = (file: string) => extOf(file) === OUTSIDE_EXT;

/** The folder an area works in: the root itself with layout "type". */
export function areaFolder(unit: Pick<Unit, "root" | "layout">, area: AreaId): string | null {
  if (!unit.root) return null;
  return unit.layout === "type" ? unit.root : joinPath(unit.root, AREA_FOLDERS[area]);
}

/** Whether a file lies straight in the unit's root ("/" and "\" alike, case ignored). */
export function isWorkingFile(unit: Pick<Unit, "root">, file: string): boolean {
  return !!unit.root && sameDir(dirName(file)) === sameDir(unit.root);
}

/** The unit's root found from its file: the file's folder, or its parent for a saves folder. */
export function rootOfFile(file: string, portable: boolean): string {
  const folder = dirName(file);
  const name = baseName(folder);
  const saves = name.toLowerCase() === "сохранения" || (portable && name === "Сохранения");
  return saves ? dirName(folder) : folder;
}

/** The path under the root with "\" as separator, or null when the file is not under it. */
export function relPath(root: string, abs: string): string | null {
  const r = trimSep(root);
  if (abs.length <= r.length + 1 || abs.slice(0, r.length).toLowerCase() !== r.toLowerCase()) return null;
  const sep = abs[r.length];
  if (sep !== "/" && sep !== "\\") return null;
  return abs.slice(r.length + 1).replace(/\//g, "\\");
}

/** The absolute path of a stored relative path. A POSIX root always joins with "/": a "\" there
 *  would name a file that does not exist. */
export function absPath(root: string, rel: string, _portable = false): string {
  const r = trimSep(root);
  if (r.startsWith("/") && !r.includes("\\")) return r + "/" + rel.replace(/\\/g, "/");
  return r + "\\" + rel.replace(/\//g, "\\");
}

// ---- what a unit uses -------------------------------------------------------------------

const LIBRARY_REF = /library:\/\/([A-Za-z0-9_-]+)/g;
const idsIn = (s: string, into: Set<string>) => { for (const m of s.matchAll(LIBRARY_REF)) into.add(m[1]); };
const textOf = (v: unknown) => (typeof v === "string" ? v : v === undefined ? "" : JSON.stringify(v));

export interface UnitContent {
  unit: Unit;
  /** The unit's note pages (owner kind "unit"). */
  pages: Obj[];
  /** The unit's review sessions. */
  reviews: Obj[];
  elementSets: Obj[];
}

export const ownsPage = (unitId: unknown) => (p: Obj) => isObj(p) && p.ownerKind === "unit" && p.ownerId === unitId;
export const ownsReview = (unitId: unknown) => (r: Obj) => isObj(r) && r.unitId === unitId;
export const ownsSet = (unitId: unknown) => (s: Obj) => isObj(s) && (s.unitId === unitId || s.ownerId === unitId);

/** The content of one unit as the document holds it. */
export function contentOf(doc: Obj, unit: Unit): UnitContent {
  return {
    unit,
    pages: list(doc.pages).filter(ownsPage(unit.id)),
    reviews: list(doc.reviews).filter(ownsReview(unit.id)),
    elementSets: list(doc.elementSets).filter(ownsSet(unit.id)),
  };
}

/** Media ids the unit refers to: in its tabs, its note pages' texts and its review versions. */
export function mediaUsed(c: UnitContent, extra: Iterable<string> = []): string[] {
  const ids = new Set<string>(extra);
  for (const t of c.unit.tabs) idsIn(textOf(t.content), ids);
  for (const p of c.pages) idsIn(textOf(p.content), ids);
  for (const r of c.reviews) idsIn(JSON.stringify(r), ids);
  return [...ids];
}

// ---- packing --------------------------------------------------------------------------------

const entry = (v: unknown) => JSON.stringify(v, null, 2);

export interface PackOptions {
  now: number;
  /** The media-library rows of the document. */
  media: Obj[];
  /** The folder of an owner object (for rows without an outside path). */
  folderOf(ownerId: string): Promise<string>;
  /** Only these areas (a partial write); all five otherwise. */
  areas?: AreaId[];
  proxy?: boolean;
  extraMedia?: string[];
}

export async function rowPath(row: Obj, folderOf: (id: string) => Promise<string>): Promise<string | null> {
  if (typeof row.extPath === "string" && row.extPath) return row.extPath;
  if (row.ownerId == null || typeof row.name !== "string" || !row.name) return null;
  try {
    const dir = await folderOf(String(row.ownerId));
    return dir ? joinPath(dir, row.name) : null;
  } catch { return null; }
}

export async function packUnit(c: UnitContent, o: PackOptions): Promise<Result<Entries>> {
  const u = c.unit;
  if (u.asleep) return fail(TEXT.asleep);
  const root = u.root ?? "";
  const manifest: Obj = {
    v: MANIFEST_VERSION, kind: UNIT_KIND, id: u.id, name: u.name, at: u.at, editedAt: u.editedAt,
    savedAt: new Date(o.now).toISOString(), areas: u.areas, mediaMode: u.mediaMode,
  };
  if (typeof u.importKeep === "boolean") manifest.importKeep = u.importKeep;
  if (typeof u.linkGb === "number" && u.linkGb > 0) manifest.linkGb = u.linkGb;
  manifest.root = u.root;
  if (o.areas) manifest.partial = true;
  if (o.proxy) manifest.proxy = true;
  if (u.layout === "type") manifest.layout = "type";
  const out: Entries = { "manifest.json": entry(manifest) };

  const used = new Set(mediaUsed(c, o.extraMedia));
  const rows: Obj[] = [];
  for (const row of o.media) {
    if (!isObj(row) || !used.has(row.id)) continue;
    const abs = await rowPath(row, o.folderOf);
    const rel = abs && root ? relPath(root, abs) : null;
    const r: Obj = { id: row.id, name: row.name ?? "", type: row.type ?? null, folderId: row.folderId ?? null,
      rel, path: rel === null ? abs : null };
    if (typeof row.copyTo === "string" && row.copyTo) {
      r.copyTo = row.copyTo;
      r.copyRel = row.copyRel ?? (root ? relPath(root, row.copyTo) : null);
    }
    rows.push(r);
  }
  out["media.json"] = entry(rows);

  for (const area of o.areas ?? AREA_IDS) {
    const body = area === "notes" ? c.pages : area === "review" ? c.reviews : u.tabs.filter((t) => t.type === area);
    out["areas/" + area + ".json"] = entry(body);
  }
  if (c.elementSets.length > 0) {
    out["elements.json"] = entry(c.elementSets.map((s) => {
      const e: Obj = { id: s.id, name: s.name };
      if (typeof s.rev === "number" && s.rev > 0) e.rev = s.rev;
      e.items = list(s.items);
      return e;
    }));
  }
  if (u.itemsV !== undefined) out["items.json"] = entry({ v: 1, items: u.items, bins: u.bins, placed: u.placed });
  return ok(out);
}

// ---- unpacking --------------------------------------------------------------------------------

export interface FromEntriesOptions {
  mode: "same" | "copy";
  now: number;
  newId(): string;
  portable: boolean;
}
export interface Unpacked extends UnitContent { media: Obj[] }

const parse = (s: string | undefined): unknown => {
  if (typeof s !== "string") return undefined;
  try { return JSON.parse(s); } catch { return undefined; }
};
const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/** Gives every id of the unit a new one, replacing whole ids only, in every entry alike. */
export function copyIds(entries: Entries, newId: () => string): Entries {
  const ids = new Set<string>();
  const add = (v: unknown) => { if (typeof v === "string" && v !== "") ids.add(v); };
  const m = parse(entries["manifest.json"]);
  if (isObj(m)) add(m.id);
  for (const name of ["areas/notes.json", "areas/review.json", "areas/canvas.json", "areas/edit.json", "areas/three.json"])
    for (const r of list(parse(entries[name]))) if (isObj(r)) add(r.id);
  for (const s of list(parse(entries["elements.json"]))) {
    if (!isObj(s)) continue;
    add(s.id);
    for (const i of list(s.items)) if (isObj(i)) add(i.id);
  }
  return replaceIds(entries, new Map([...ids].map((id) => [id, newId()])));
}

/** Replaces whole ids in every entry alike, longest first and never inside a longer id ("u1"
 *  must not touch "u12"). */
export function replaceIds(entries: Entries, fresh: Map<string, string>): Entries {
  const ids = [...fresh.keys()].filter((id) => id !== "");
  if (ids.length === 0) return { ...entries };
  const alt = ids.sort((a, b) => b.length - a.length).map(escapeRe).join("|");
  const re = new RegExp("(?<![A-Za-z0-9_-])(?:" + alt + ")(?![A-Za-z0-9_-])", "g");
  const out: Entries = {};
  for (const [k, v] of Object.entries(entries)) out[k] = v.replace(re, (id) => fresh.get(id) ?? id);
  return out;
}

export function unitFromEntries(input: Entries, file: string, o: FromEntriesOptions): Result<Unpacked> {
  const first = parse(input["manifest.json"]);
  if (!isObj(first) || first.kind !== UNIT_KIND) return fail(TEXT.notUnit);
  if (typeof first.v === "number" && first.v > MANIFEST_VERSION) return fail(TEXT.newer);
  const entries = o.mode === "copy" ? copyIds(input, o.newId) : input;
  const m = parse(entries["manifest.json"]) as Obj;
  const root = rootOfFile(file, o.portable);
  const tabs: Obj[] = [];
  for (const t of TAB_TYPES) tabs.push(...list(parse(entries["areas/" + t + ".json"])).filter((x) => isObj(x)).map((x) => ({ ...x, type: t })));
  const bin = parse(entries["items.json"]);
  const raw: Obj = {
    id: m.id, name: typeof m.name === "string" && m.name ? m.name : stemOf(file), at: m.at, editedAt: m.editedAt,
    root, file, areas: m.areas, mediaMode: m.mediaMode, importKeep: m.importKeep, linkGb: m.linkGb, tabs,
    layout: m.layout === "type" || entries["items.json"] !== undefined ? "type" : "areas", asleep: false,
  };
  if (isObj(bin)) Object.assign(raw, { items: bin.items, bins: bin.bins, placed: bin.placed, itemsV: 1 });
  const unit = normalizeUnit(raw, o.now);
  const pages = list(parse(entries["areas/notes.json"])).filter(ownsPage(unit.id));
  const reviews = list(parse(entries["areas/review.json"])).filter(ownsReview(unit.id));
  const added = new Date(o.now).toISOString();
  const media = list(parse(entries["media.json"])).filter((r) => isObj(r) && r.id != null).map((r) => {
    const path = typeof r.rel === "string" && r.rel ? absPath(root, r.rel, o.portable) : typeof r.path === "string" ? r.path : null;
    const row: Obj = { id: r.id, name: r.name ?? "", type: r.type ?? null, folderId: r.folderId ?? null,
      projectId: unit.id, homeId: unit.id, ownerId: null, extPath: path, size: 0, hash: null, thumb: null, at: added };
    if (r.copyTo !== undefined) { row.copyTo = r.copyTo; row.copyRel = r.copyRel ?? null; }
    return row;
  });
  const elementSets = list(parse(entries["elements.json"])).filter(isObj).map((s) => ({ ...s, unitId: unit.id, items: list(s.items) }));
  return ok({ unit, pages, reviews, media, elementSets });
}

// ---- signature, limit, disk view ---------------------------------------------------------

export interface Signature { text: string; refs: unknown[] }

/** What tells whether a home must be written again: the record's texts and the identity of its content. */
export function signatureOf(c: UnitContent): Signature {
  const u = c.unit;
  return { text: [u.name, JSON.stringify(u.areas), u.mediaMode, u.root, u.file].join("|"), refs: [u.tabs, ...c.pages, ...c.reviews] };
}
export function sameSignature(a: Signature | undefined, b: Signature): boolean {
  return !!a && a.text === b.text && a.refs.length === b.refs.length && a.refs.every((x, i) => x === b.refs[i]);
}

export const DEFAULT_AWAKE = 3;
export const MAX_AWAKE = 64;
/** The awake limit from the settings; 0 means none. */
export function awakeLimit(v: unknown): number {
  if (typeof v !== "number" || !Number.isFinite(v) || v < 0) return DEFAULT_AWAKE;
  return Math.min(MAX_AWAKE, Math.floor(v));
}

/** The units to put to sleep before `opening` wakes, in order; more may be named than must go,
 *  since some (the active tab's) refuse. */
export function evictionOrder(awake: string[], opening: string, touched: Map<string, number>): string[] {
  const others = awake.filter((id) => id !== opening);
  const fresh = others.filter((id) => !touched.has(id));
  const old = others.filter((id) => touched.has(id)).sort((a, b) => touched.get(a)! - touched.get(b)!);
  return [...fresh, ...old];
}
export function overLimit(awake: string[], opening: string, limit: number): number {
  if (limit === 0) return 0;
  return Math.max(0, awake.length + (awake.includes(opening) ? 0 : 1) - limit);
}

/** The unit shown in the active document tab, if any. */
export function activeUnitId(doc: Obj): string | null {
  const docs = doc?.workspaces?.docs;
  if (!isObj(docs)) return null;
  const tab = list(docs.tabs).find((t) => isObj(t) && t.id === docs.activeTabId);
  return tab && tab.kind === "unit" ? tab.objectId : null;
}

const stubs = new WeakMap<object, Unit>();
const stubOf = (u: Unit): Unit => {
  let s = stubs.get(u);
  if (!s) { s = { ...u, asleep: true, tabs: [] }; stubs.set(u, s); }
  return s;
};
export const hasHome = (u: unknown): u is Unit => isObj(u) && !!u.root && !!u.file;

/** What tracker.json keeps: units with a home asleep and without their pages and reviews, except
 *  an awake unit whose last home write failed, which stays whole so nothing is lost. */
export function diskView<D extends Obj>(doc: D, keepWhole: (id: string) => boolean): D {
  const units = list(doc.units);
  const stubbed = new Set<unknown>();
  let changed = false;
  const next = units.map((u) => {
    if (!hasHome(u)) return u;
    if (!u.asleep && keepWhole(u.id)) return u;
    stubbed.add(u.id);
    if (u.asleep && u.tabs.length === 0) return u;
    changed = true;
    return stubOf(u);
  });
  const pages = list(doc.pages);
  const reviews = list(doc.reviews);
  const keptPages = pages.filter((p) => !(isObj(p) && p.ownerKind === "unit" && stubbed.has(p.ownerId)));
  const keptReviews = reviews.filter((r) => !(isObj(r) && stubbed.has(r.unitId)));
  if (!changed && keptPages.length === pages.length && keptReviews.length === reviews.length) return doc;
  return { ...doc, units: next, ...(doc.pages ? { pages: keptPages } : {}), ...(doc.reviews ? { reviews: keptReviews } : {}) };
}
