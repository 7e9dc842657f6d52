// Application modes: which areas the switcher offers and which one is active.
export const AREA_IDS = ["manage", "notes", "canvas", "edit", "three", "review"] as const;
export type AreaId = (typeof AREA_IDS)[number];
export const WORKSPACES = ["notes", "canvas", "edit", "three", "review"] as const;
export type AppMode = "manage" | "design";

type Doc = { settings?: any; workspaces?: any; [key: string]: any } | null | undefined;

export const appModeOf = (settings: any): AppMode => (settings?.appMode === "design" ? "design" : "manage");

const enabledWorkspaces = (settings: any) =>
  WORKSPACES.filter((k) => settings?.workspacesEnabled?.[k] !== false);

/** "manage" plus the enabled workspaces; in "design" mode without "manage"; never empty. */
export function offeredAreas(settings: any): AreaId[] {
  const enabled = enabledWorkspaces(settings);
  const list: AreaId[] = appModeOf(settings) === "design" ? [...enabled] : ["manage", ...enabled];
  return list.length ? list : ["manage"];
}

export const isArea = (v: unknown): v is AreaId => typeof v === "string" && (AREA_IDS as readonly string[]).includes(v);

/** The stored active area when it is offered, else the first offered one. */
export function activeArea(doc: Doc): AreaId {
  const offered = offeredAreas(doc?.settings);
  const stored = doc?.workspaces?.active;
  return isArea(stored) && offered.includes(stored) ? stored : offered[0];
}

export function withActiveArea<D extends { [key: string]: any }>(doc: D, area: AreaId): D {
  return { ...doc, workspaces: { ...(doc.workspaces ?? {}), active: area } };
}

/** Switching the mode: "design" with no workspace enabled enables all five; the active area follows. */
export function withAppMode<D extends { [key: string]: any }>(doc: D, mode: AppMode): D {
  const settings = { ...(doc.settings ?? {}), appMode: mode };
  if (mode === "design" && enabledWorkspaces(settings).length === 0) {
    settings.workspacesEnabled = Object.fromEntries(WORKSPACES.map((k) => [k, true]));
  }
  const next = { ...doc, settings };
  return withActiveArea(next, activeArea(next));
}

/** The mirror folder of the exit sequence: only when the mirror is on and a folder is set. */
export function mirrorFolderOf(settings: any): string | null {
  const folder = settings?.syncFolderPath;
  return settings?.syncEnabled === true && typeof folder === "string" && folder.trim() !== "" ? folder : null;
}

export interface CloseDeps {
  mode(): AppMode;
  save(): Promise<unknown>;
  hide(): Promise<unknown>;
  exit(): Promise<unknown>;
}

/** The main window's close: "manage" saves and hides to the tray, "design" leaves the program. */
export async function onCloseRequested(deps: CloseDeps): Promise<"hidden" | "exit"> {
  if (deps.mode() === "design") {
    await deps.exit();
    return "exit";
  }
  try { await deps.save(); } catch { /* the store shows its own failure; the window still goes */ }
  await deps.hide();
  return "hidden";
}
