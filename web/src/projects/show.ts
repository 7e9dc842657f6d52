// How the rest of the page brings up the projects screen, and opening a project file into it.
import { t } from "../lib/i18n";
import { openProjectFile } from "../tracker/unitsApi";

/** Asks the page to show the projects screen, with one project open when an id is given. */
export const PROJECTS_SHOW_EVENT = "vorn-projects-show";
export const showProjects = (unitId: string | null = null) =>
  window.dispatchEvent(new CustomEvent(PROJECTS_SHOW_EVENT, { detail: unitId }));

/** Opens a project file (dialog, drop) and shows it; false when it did not open. */
export async function openAndShow(path: string, notify?: (text: string) => void): Promise<boolean> {
  const res = await openProjectFile(path);
  if (!res.ok) { notify?.(t("projects.openFailed", res.why)); return false; }
  showProjects(res.value.id);
  return true;
}
