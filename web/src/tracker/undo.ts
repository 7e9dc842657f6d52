// The undo and redo stacks of the tracker document. An entry keeps the document before and after
// one change; taking it back reverts only what that change touched, so edits made since by other
// screens (preferences, maintenance counters) stay. Documents share every part a change did not
// touch, so what a change touched is found by identity.

type Doc = { [key: string]: any };

export interface UndoEntry<D extends Doc = Doc> {
  label: string;
  /** The document before the change. */
  prev?: D;
  /** The document right after it; without it, prev is put back whole. */
  next?: D;
  /** Records the change created (by id), when prev is not kept. */
  created?: string[];
}

const isPlain = (v: unknown): v is Record<string, any> => typeof v === "object" && v !== null && !Array.isArray(v);
const idOf = (v: unknown): unknown => (isPlain(v) ? v.id : undefined);
const keyed = (list: unknown[]) => list.length > 0 && list.every((r) => idOf(r) !== undefined);

// A list of records with ids: records the change added go, records it removed come back at their
// place, records it changed get their earlier form; records nobody touched keep their identity.
function revertList(before: unknown[], after: unknown[], cur: unknown[]): unknown[] {
  if (cur === after) return before;
  const was = new Map(before.map((r) => [idOf(r), r]));
  const is = new Map(after.map((r) => [idOf(r), r]));
  const added = new Set([...is.keys()].filter((id) => !was.has(id)));
  const now = new Map(cur.map((r) => [idOf(r), r]));
  const back = (id: unknown, r: unknown) => {
    const a = is.get(id);
    const b = was.get(id);
    return a !== undefined && b !== undefined && a !== b ? revert(b, a, r) : r;
  };
  const out: unknown[] = [];
  const placed = new Set<unknown>();
  for (const r of before) {
    const id = idOf(r);
    if (!is.has(id)) { out.push(r); placed.add(id); continue; }
    if (now.has(id)) { out.push(back(id, now.get(id))); placed.add(id); }
  }
  // Records that came later (and were not made by this change) keep their order, after the rest.
  for (const r of cur) {
    const id = idOf(r);
    if (!placed.has(id) && !added.has(id)) out.push(r);
  }
  return out.length === cur.length && out.every((r, i) => r === cur[i]) ? cur : out;
}

/** cur with the step before → after taken back. Swap before and after to apply the step again. */
export function revert(before: unknown, after: unknown, cur: unknown): unknown {
  if (before === after) return cur;
  if (cur === after) return before;
  if (isPlain(before) && isPlain(after) && isPlain(cur)) {
    let out: Record<string, any> | null = null;
    for (const k of new Set([...Object.keys(before), ...Object.keys(after)])) {
      if (before[k] === after[k]) continue;
      const v = revert(before[k], after[k], cur[k]);
      if (v === cur[k] && (k in cur) === (k in before)) continue;
      out ??= { ...cur };
      if (v === undefined && !(k in before)) delete out[k];
      else out[k] = v;
    }
    return out ?? cur;
  }
  if (Array.isArray(before) && Array.isArray(after) && Array.isArray(cur) && keyed(before.concat(after)) && keyed(cur.length ? cur : before)) {
    return revertList(before, after, cur);
  }
  return before;
}

/** Removes the records with the given ids from every top-level list. */
function dropCreated<D extends Doc>(cur: D, ids: string[]): D {
  const gone = new Set(ids);
  let out: Doc | null = null;
  for (const [k, v] of Object.entries(cur)) {
    if (Array.isArray(v) && v.some((r) => gone.has(idOf(r) as string))) {
      out ??= { ...cur };
      out[k] = v.filter((r) => !gone.has(idOf(r) as string));
    }
  }
  return (out ?? cur) as D;
}

export function createUndoStack<D extends Doc>(max: number) {
  const undos: UndoEntry<D>[] = [];
  const redos: UndoEntry<D>[] = [];
  return {
    /** A new change: it goes on top (the oldest beyond max dropped) and what was undone cannot be redone. */
    push(entry: UndoEntry<D>) {
      undos.push(entry);
      if (undos.length > max) undos.splice(0, undos.length - max);
      redos.length = 0;
    },
    /** Moves the newest entry's "after" on to next while entry is still the newest (one edit that
     *  goes on, as typing in an editor does); false when another change came in between. */
    amend(entry: UndoEntry<D>, next: D): boolean {
      if (undos[undos.length - 1] !== entry || !entry.prev) return false;
      entry.next = next;
      redos.length = 0;
      return true;
    },
    /** The document with the last change taken back, and that entry; null when there is none. */
    undo(cur: D): { doc: D; entry: UndoEntry<D> } | null {
      const entry = undos.pop();
      if (!entry) return null;
      let doc: D;
      if (entry.prev && entry.next) doc = revert(entry.prev, entry.next, cur) as D;
      else if (entry.prev) doc = entry.prev;
      else doc = dropCreated(cur, entry.created ?? []);
      // Only a step whose both sides are known can be done again.
      if (entry.prev && entry.next) redos.push(entry);
      return { doc, entry };
    },
    redo(cur: D): { doc: D; entry: UndoEntry<D> } | null {
      const entry = redos.pop();
      if (!entry || !entry.prev || !entry.next) return null;
      undos.push(entry);
      if (undos.length > max) undos.splice(0, undos.length - max);
      return { doc: revert(entry.next, entry.prev, cur) as D, entry };
    },
    size: () => undos.length,
    redoSize: () => redos.length,
    clear() { undos.length = 0; redos.length = 0; },
  };
}
