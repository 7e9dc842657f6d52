// "Show in folder": the file manager opened on a file. The browser face has no file manager to
// hand the file to (the program runs elsewhere, without a window), and a desktop without one
// refuses: either way the page says so and shows the path, which the user can copy.
import { plugin } from "./commands";
import { core } from "./core";
import { t } from "./i18n";

/** Opens the file manager on path; the note to show instead when it cannot, else null. */
export async function revealPath(path: string): Promise<string | null> {
  if (core().transport.kind === "bridge") return t("opener.none.browser", path);
  try {
    await plugin("opener", "reveal_item_in_dir", { path });
    return null;
  } catch {
    return t("opener.none.failed", path);
  }
}
