// What the screens use of project units and media references: list, create, open, wake, sleep,
// follow changes, resolve references. One instance for the page, bound to the tracker store.
import { useSyncExternalStore } from "react";
import { cmd, onEvent } from "../lib/commands";
import { onJob } from "../lib/events";
import { core } from "../lib/core";
import { uniqueId } from "../lib/ids";
import { createUploader } from "../lib/upload";
import { setProjectOpener } from "../lib/drop";
import { afterFirstScreen, store, storeHooks } from "./store";
import { createUnitHomes, type UnitProblem, type UnitView, type WakeProgress } from "./unitHomes";
import { createMediaRefs, movedRows } from "../media/refs";
import { showProjects } from "../projects/showRequest";
import type { AreaId, NewUnitSpec, Result, Unit } from "./units";

export type { AreaId, Layout, NewUnitSpec, Result, Unit, UnitAreas, UnitTab } from "./units";
export { AREA_FOLDERS, AREA_IDS, areaFolder, homeFileName, isWorkingFile, relPath, absPath, rootOfFile } from "./units";
export type { UnitProblem, UnitView, WakeProgress } from "./unitHomes";

const homes = createUnitHomes({
  cmd,
  store,
  now: () => Date.now(),
  newId: () => "u_" + uniqueId(),
  onRead: (job, fn) => onJob("unit-read", job, fn),
});

const uploader = createUploader((name, args, options) => core().invoke(name, args, options));
const assetBase = () => core().transport.assetBase;

const refs = createMediaRefs({
  cmd: {
    getMediaPath: cmd.getMediaPath,
    getFolderPath: cmd.getFolderPath,
    allowAssetPath: cmd.allowAssetPath,
    projfsStamp: cmd.projfsStamp,
    saveMedia: cmd.saveMedia,
    saveMediaFromPath: cmd.saveMediaFromPath,
    uploadMedia: (file, ext) => uploader.upload(file, { to: "media", ext }) as Promise<string>,
  },
  assetUrl: (path) => core().convertFileSrc(path),
  now: () => Date.now(),
  timers: { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
  get assetOrigin() { const b = assetBase(); try { return b ? new URL(b).origin : null; } catch { return null; } },
  loadImage: (url, crossOrigin) => new Promise<boolean>((resolve) => {
    if (typeof Image === "undefined") { resolve(false); return; }
    const img = new Image();
    if (crossOrigin) img.crossOrigin = crossOrigin;
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    img.src = url;
  }),
  readDataUrl: (file) => new Promise<string>((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error ?? new Error("read"));
    r.readAsDataURL(file);
  }),
});

// The store's unit hooks: homes are written first on every save, tracker.json keeps stubs.
storeHooks.saveHomes = (doc) => homes.saveHomes(doc);
storeHooks.diskView = (doc) => homes.diskView(doc);
storeHooks.wakeActiveUnit = (doc) => homes.wakeActiveUnit(doc);
storeHooks.unitHomeRefs = (doc) => homes.unitHomeRefs(doc);

// The library index follows the document's media list.
let lastMedia: unknown = undefined;
store.subscribe(() => {
  const media = store.get().data?.media;
  if (media !== undefined && media !== lastMedia) { lastMedia = media; refs.setIndex(media); }
});

let started = false;
/** Opens the project files handed to the program, now and whenever another arrives; the projects
 *  screen comes up on the last one that opened. */
export function startUnits(): void {
  if (started) return;
  started = true;
  setProjectOpener(async (path) => (await homes.openFile(path)).ok);
  const open = () => {
    void homes.openPending().then((opened) => {
      const last = opened.filter((r) => r.ok).pop();
      if (last?.ok) showProjects(last.value.id);
    });
  };
  onEvent("vornproject-open", open);
  // Asked once the document is on screen: the answer opens a screen over it, so it is no part of
  // the first draw.
  const ready = () => {
    const s = store.get();
    if (!s.data) return false;
    void afterFirstScreen().then(open);
    return true;
  };
  if (!ready()) {
    const off = store.subscribe(() => { if (ready()) off(); });
  }
}

// ---- units ----

/** Every unit of the document with its state; the same array until something changes. */
export const listUnits = (): UnitView[] => homes.views();
/** A unit for a folder (the project's root), awake, with its home written once. */
export const createUnitForFolder = (spec: NewUnitSpec): Promise<Result<Unit>> => homes.createUnit(spec);
/** Opens a unit's home or an outside project file by its path. */
export const openProjectFile = (path: string): Promise<Result<Unit>> => homes.openFile(path);
export const wakeUnit = (id: string): Promise<Result<void>> => homes.wake(id);
export const sleepUnit = (id: string) => homes.sleep(id);
/** Writes the home now and reads it back. */
export const saveUnitNow = (id: string): Promise<Result<void>> => {
  const d = store.get().data;
  const u = d?.units?.find((x: Unit) => x.id === id);
  return u && d ? homes.checkedWrite(d, u) : Promise.resolve({ ok: false, why: "задачи больше нет" });
};
/** Writes the named areas anew (the others as they were). */
export const saveUnitAreas = (id: string, areas: AreaId[]): Promise<Result<void>> => homes.writeAreas(id, areas);
export const subscribeUnits = (fn: () => void): (() => void) => {
  const a = homes.subscribe(fn);
  const b = store.subscribe(fn);
  return () => { a(); b(); };
};
export const unitProblems = (): UnitProblem[] => homes.problems();
export const resolveChangedHome = (id: string, keep: "page" | "disk") => homes.resolveChanged(id, keep);
export const dismissProblem = (unitId: string, kind: UnitProblem["kind"]) => homes.dismiss(unitId, kind);
export const wakeProgress = (id: string): WakeProgress | null => homes.views().find((v) => v.unit.id === id)?.progress ?? null;

export function useUnits(): UnitView[] {
  return useSyncExternalStore(subscribeUnits, listUnits);
}

// ---- media references ----

/** The address a reference loads from ("local-media://…", "library://…"; other texts unchanged). */
export const resolveMediaRef = (ref: string): Promise<string> => refs.resolve(ref);
export const resolveMediaPreview = (ref: string): Promise<string> => refs.resolvePreview(ref);
export const cachedMediaRef = (ref: string): string | null => refs.cached(ref);
export const mediaRefPath = (ref: string): Promise<string> => refs.pathOf(ref);
export const refreshMediaRef = (ref: string): boolean => refs.refresh(ref);
export const subscribeMediaRef = (ref: string, fn: () => void): (() => void) => refs.subscribe(ref, fn);
export const noteMediaRow = (row: Record<string, any>) => refs.noteRow(row);
export const saveMediaFromDataUrl = (url: string): Promise<string> => refs.saveFromDataUrl(url);
export const saveMediaFromFile = (file: File | Blob): Promise<string> => refs.saveFromFile(file);
export const saveMediaFromPath = (path: string): Promise<string> => refs.saveFromPath(path);
/** After a file or folder moved on disk: the library rows follow it (and their addresses renew). */
export function mediaMoved(from: string, to: string): void {
  store.quickSave((d) => {
    const media = Array.isArray(d.media) ? d.media : [];
    const next = movedRows(media, from, to);
    return next === media ? d : { ...d, media: next };
  });
}

export type { AreaId as UnitAreaId };
