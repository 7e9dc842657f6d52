// How the rest of the page brings up the projects screen, and opening a project file into it.
import { t } from "../lib/i18n";
import { openProjectFile } from "../tracker/unitsApi";
import { showProjects } from "./showRequest";

export { PROJECTS_SHOW_EVENT, onShowProjects, showProjects } from "./showRequest";

/** Opens a project file (dialog, drop) and shows it; false when it did not open. */
export async function openAndShow(path: string, notify?: (text: string) => void): Promise<boolean> {
  const res = await openProjectFile(path);
  if (!res.ok) { notify?.(t("projects.openFailed", res.why)); return false; }
  showProjects(res.value.id);
  return true;
}
