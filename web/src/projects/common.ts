// Small helpers the project screens share.
import { t } from "../lib/i18n";

/** A rejection's text as the back end gave it. */
export const errorText = (e: unknown): string => String((e as Error)?.message ?? e);

/** The size units in the interface language. */
export const sizeNames = () => ["B", "KB", "MB", "GB", "TB"].map((u) => t("projects.size." + u));

/** The areas a project can have, in the order the back end makes their folders. */
export const PROJECT_AREAS = ["notes", "canvas", "edit", "three", "review"] as const;
export type ProjectArea = (typeof PROJECT_AREAS)[number];

/** The areas switched on in a unit's record; none on reads as all on. */
export function areasOn(areas: unknown): ProjectArea[] {
  const a = (areas && typeof areas === "object" ? areas : {}) as Record<string, unknown>;
  const on = PROJECT_AREAS.filter((k) => a[k] === true);
  return on.length ? on : [...PROJECT_AREAS];
}

const PICTURE = new Set(["png", "jpg", "jpeg", "gif", "webp", "bmp", "avif", "svg"]);
/** Whether the tree's preview shows the file as a picture. */
export const isPicture = (name: string) => {
  const i = name.lastIndexOf(".");
  return i > 0 && PICTURE.has(name.slice(i + 1).toLowerCase());
};

// The back end's refusals of a name, and the sentence each gets at the name's field.
const NAME_REFUSALS: Record<string, string> = {
  "недопустимое имя": "projects.name.bad",
  "имя занято": "projects.name.taken",
  "файл с таким именем уже есть": "projects.name.taken",
};

/** The sentence for a refused name, or null when the failure is not about the name. */
export function nameRefusal(e: unknown): string | null {
  const key = NAME_REFUSALS[errorText(e).trim()];
  return key ? t(key) : null;
}
