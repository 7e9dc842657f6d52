// Files dropped on the window while no project is open. Real paths of dropped files come only
// from a web view that answers the "vorn-drop-paths" query; this one does not, so the user picks
// the project file in the file dialog instead.
export const DROP_PATHS_TIMEOUT_MS = 1500;
export const PROJECT_EXT = "vornproject";
/** What opens as a project: an outside project file or a unit's home document. */
export const PROJECT_EXTS = [PROJECT_EXT, "vornd"] as const;

export interface DropDeps {
  /** The dropped files' real paths, or null when the web view cannot tell them. */
  askPaths(count: number, timeoutMs: number): Promise<string[] | null>;
  notify(key: "drop.noPath" | "drop.othersLeft"): void;
  pickProjectFile(): Promise<string | null>;
  /** Opens a project file; true when it was opened. */
  openProject(path: string): Promise<boolean>;
}

export const isProjectPath = (p: string) => {
  const name = p.replace(/^.*[\\/]/, "").toLowerCase();
  return PROJECT_EXTS.some((ext) => name.length > ext.length + 1 && name.endsWith("." + ext));
};

export async function handleDrop(count: number, deps: DropDeps): Promise<"opened" | "none"> {
  if (count <= 0) return "none";
  const paths = await deps.askPaths(count, DROP_PATHS_TIMEOUT_MS).catch(() => null);
  let project: string | null = null;
  if (paths && paths.length === count) {
    project = paths.find(isProjectPath) ?? null;
    if (!project) return "none";
  } else {
    deps.notify("drop.noPath");
    project = await deps.pickProjectFile().catch(() => null);
    if (!project) return "none";
  }
  if (!(await deps.openProject(project).catch(() => false))) return "none";
  if (count > 1) deps.notify("drop.othersLeft");
  return "opened";
}

/** Where a dropped project file goes; the projects screens register the real opener. */
let projectOpener: (path: string) => Promise<boolean> = async () => false;
export const setProjectOpener = (fn: (path: string) => Promise<boolean>) => { projectOpener = fn; };
export const openProjectFile = (path: string) => projectOpener(path);
