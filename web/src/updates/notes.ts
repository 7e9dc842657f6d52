// The notes of the releases between two versions, as the back end hands them on from the server.
export interface ReleaseNote { version: string; notes: string; notes_en: string; released_at: number }

/** The releases in the server's order; entries that are not notes are left out. */
export function asNotes(v: unknown): ReleaseNote[] {
  if (!Array.isArray(v)) return [];
  return v.filter((n) => n && typeof n === "object" && typeof n.version === "string" && n.version.trim() !== "")
    .map((n) => ({
      version: n.version,
      notes: typeof n.notes === "string" ? n.notes : "",
      notes_en: typeof n.notes_en === "string" ? n.notes_en : "",
      released_at: Number.isFinite(n.released_at) ? n.released_at : 0,
    }));
}

/** The English text in the English interface when the server sent one; the main text otherwise. */
export const noteText = (n: ReleaseNote, lang: string) => (lang === "en" && n.notes_en.trim() !== "" ? n.notes_en : n.notes);

/** The release time: a count below 10^11 reads as seconds since the epoch, a larger one as milliseconds. */
export function releaseDate(n: ReleaseNote): Date | null {
  if (!(n.released_at > 0)) return null;
  const d = new Date(n.released_at < 1e11 ? n.released_at * 1000 : n.released_at);
  return Number.isNaN(d.getTime()) ? null : d;
}
