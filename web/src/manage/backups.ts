// Reading a daily snapshot back as a document, before the screen asks the store to save it.
import type { TrackerDoc } from "../tracker/store";
import { isSplitIndex } from "../tracker/split";

export const SCHEMA_VERSION = 19;

export type Snapshot =
  | { ok: true; doc: TrackerDoc; tasks: number }
  | { ok: false; why: "empty" | "corrupt" | "newer" };

/** Reads a split index into the whole document it names, or refuses it. */
export type SplitSnapshotReader = (index: Record<string, any>) =>
  Promise<{ ok: true; doc: TrackerDoc } | { ok: false; why: "newer" | "corrupt" }>;

type Parsed = { ok: true; raw: Record<string, any> } | { ok: false; why: "empty" | "corrupt" };

function parseText(text: string | null | undefined): Parsed {
  if (text == null || text.trim() === "") return { ok: false, why: "empty" };
  let doc: unknown;
  try {
    doc = JSON.parse(text.charCodeAt(0) === 0xfeff ? text.slice(1) : text);
  } catch {
    return { ok: false, why: "corrupt" };
  }
  if (!doc || typeof doc !== "object" || Array.isArray(doc)) return { ok: false, why: "corrupt" };
  return { ok: true, raw: doc as Record<string, any> };
}

function checkDoc(raw: Record<string, any>): Snapshot {
  const d = raw as TrackerDoc;
  if (typeof d.schemaVersion === "number" && d.schemaVersion > SCHEMA_VERSION) return { ok: false, why: "newer" };
  if (typeof d.schemaVersion !== "number") d.schemaVersion = SCHEMA_VERSION;
  return { ok: true, doc: d, tasks: Array.isArray(d.tasks) ? d.tasks.length : 0 };
}

/**
 * Parses the text of a snapshot. An empty text, or one that is no document, is refused: saving it
 * would put an empty or broken base in place of the user's data. A snapshot of a newer version is
 * refused too, since this version cannot keep what it does not know.
 */
export function parseSnapshot(text: string | null | undefined): Snapshot {
  const p = parseText(text);
  return p.ok ? checkDoc(p.raw) : p;
}

/**
 * As parseSnapshot, but a snapshot of the split form (a copy of the index, whose parts the back end
 * keeps) is first read whole through `readSplit`; the document it gives is then checked the same way.
 */
export async function readSnapshot(text: string | null | undefined, readSplit: SplitSnapshotReader): Promise<Snapshot> {
  const p = parseText(text);
  if (!p.ok) return p;
  if (!isSplitIndex(p.raw)) return checkDoc(p.raw);
  const whole = await readSplit(p.raw);
  return whole.ok ? checkDoc(whole.doc) : whole;
}

export type Restored = { ok: true } | { ok: false; why: "empty" | "corrupt" | "newer" | "notRestored" };

export interface RestoreDeps {
  readSplit: SplitSnapshotReader;
  /** The repair a load makes of a read document; null or a throw when it cannot be made. */
  prepare(doc: TrackerDoc): TrackerDoc | null;
  /** Puts the document in place; false when nothing was changed (the base went read-only). */
  replace(doc: TrackerDoc): boolean;
  flush(): Promise<void>;
}

/**
 * A snapshot's text read, prepared and put in place of the document, then saved. Success only when
 * the document was replaced: a base that turned read-only meanwhile keeps its document, and its
 * flush returns without writing, which would otherwise read as a restore.
 */
export async function restoreSnapshot(text: string | null | undefined, deps: RestoreDeps): Promise<Restored> {
  const snap = await readSnapshot(text, deps.readSplit);
  if (!snap.ok) return snap;
  let doc: TrackerDoc | null;
  try { doc = deps.prepare(snap.doc); } catch { doc = null; }
  if (!doc) return { ok: false, why: "corrupt" };
  if (!deps.replace(doc)) return { ok: false, why: "notRestored" };
  await deps.flush();
  return { ok: true };
}

/** Daily snapshots first, newest first; conflict and unreadable copies after them. */
export function orderBackups<T extends { filename: string; date?: string }>(list: T[]): T[] {
  const daily = (n: string) => /^\d{4}-\d{2}-\d{2}\.json$/.test(n);
  return list.slice().sort((a, b) => {
    const da = daily(a.filename), db = daily(b.filename);
    if (da !== db) return da ? -1 : 1;
    return (b.date ?? b.filename).localeCompare(a.date ?? a.filename);
  });
}
