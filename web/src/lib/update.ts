// Update offers: an installable offer first, else an announcement; shown unless the user skipped it.
export interface Offer { version: string; url?: string; notes?: string; installable: boolean }

/** The first three numbers of a version; a leading "v" dropped, parts split at ".", "-" and "+". */
export function versionParts(v: unknown): [number, number, number] {
  const parts = String(v ?? "").trim().replace(/^v/i, "").split(/[.\-+]/);
  const num = (s: string | undefined) => (s !== undefined && /^\d+$/.test(s) ? Number(s) : 0);
  return [num(parts[0]), num(parts[1]), num(parts[2])];
}

export function compareVersions(a: unknown, b: unknown): number {
  const x = versionParts(a), y = versionParts(b);
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

/** With nothing skipped every offer is shown; otherwise only a version above the skipped one. */
export function isOffered(version: string, skipped: unknown): boolean {
  if (typeof skipped !== "string" || skipped === "") return true;
  return compareVersions(version, skipped) > 0;
}

const asOffer = (v: any, installable: boolean): Offer | null =>
  v && typeof v === "object" && typeof v.version === "string" && v.version !== ""
    ? { version: v.version, url: typeof v.url === "string" ? v.url : undefined,
        notes: typeof v.notes === "string" ? v.notes : undefined, installable }
    : null;

export interface UpdateDeps {
  offer(current: string): Promise<unknown>;
  check(current: string): Promise<unknown>;
}

/** A failing command means no offer, silently: older back ends have neither. */
export async function findUpdate(deps: UpdateDeps, current: string, skipped: unknown): Promise<Offer | null> {
  let found = asOffer(await deps.offer(current).catch(() => null), true);
  if (!found) found = asOffer(await deps.check(current).catch(() => null), false);
  return found && isOffered(found.version, skipped) ? found : null;
}

/** Release notes as a list: one note per non-empty line, list markers dropped. */
export function noteLines(notes: string | undefined): string[] {
  return (notes ?? "").split(/\r?\n/).map((l) => l.trim().replace(/^([-*•]|\d+[.)])\s+/, "")).filter((l) => l !== "");
}

export const NOTES_SHOWN = 4;

/** Download progress: bytes received over the length announced by "Started" (null while unknown). */
export function createProgress() {
  let total = 0;
  let got = 0;
  return (ev: { event: string; data?: { contentLength?: number; chunkLength?: number } }): number | null => {
    if (ev.event === "Started") { total = Number(ev.data?.contentLength) || 0; got = 0; }
    else if (ev.event === "Progress") got += Number(ev.data?.chunkLength) || 0;
    else if (ev.event === "Finished") return 1;
    return total > 0 ? Math.min(1, got / total) : null;
  };
}
