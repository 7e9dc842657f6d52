// The Manage area's access to the tracker document: read through the store, change through persist.
// Every change goes through the undo stack; some offer their undo in a toast.
import { useCallback, useSyncExternalStore } from "react";
import { store, useStore, type TrackerDoc, type UndoEntry } from "../tracker/store";
import { actionLog } from "../lib/commands";

export function useDoc() {
  return useStore((s) => s.data);
}

export function useReadOnly() {
  return useStore((s) => s.readOnly || s.data === null);
}

export type ChangeKind = "task" | "project" | "settings";

/** The toast offering to take the last change back: its text key, or null. */
type Offer = { id: number; text: string } | null;
let offer: Offer = null;
let offerSeq = 0;
const offerSubs = new Set<() => void>();
const setOffer = (next: Offer) => { offer = next; offerSubs.forEach((fn) => fn()); };

export function offerUndo(text: string) { setOffer({ id: ++offerSeq, text }); }
export function dropUndoOffer(id?: number) { if (id === undefined || offer?.id === id) setOffer(null); }
export function useUndoOffer(): Offer {
  return useSyncExternalStore((fn) => { offerSubs.add(fn); return () => { offerSubs.delete(fn); }; }, () => offer);
}

const writable = () => {
  const s = store.get();
  return s.data && !s.readOnly && !s.loadError ? s.data : null;
};

/**
 * Replaces the document with what fn makes of the current one; nothing while read-only.
 * `toast` names the text of an "undo" offer shown after the change.
 */
export function change(fn: (doc: TrackerDoc) => TrackerDoc, what: ChangeKind = "task", toast?: string): boolean {
  const prev = writable();
  if (!prev) return false;
  const next = fn(prev);
  if (next === prev) return false;
  store.pushUndo({ label: what, prev, next });
  store.persist(next);
  actionLog.log("manage", "cmd", "manage.change", { obj: what });
  // The toast's button takes back the newest change: a change without an offer of its own ends
  // the one shown, which would otherwise take back this change instead of its own.
  if (toast) offerUndo(toast);
  else dropUndoOffer();
  return true;
}

/** One editing session (an editor open on one record): its changes are one step for undo. */
export type EditSession = { entry: UndoEntry | null };

/**
 * A change made while an editor stays open: saved like any change, but taken back together with
 * the session's earlier ones, so typing a note is one undo step and not one per key.
 */
export function changeIn(session: EditSession, fn: (doc: TrackerDoc) => TrackerDoc, what: ChangeKind = "task"): boolean {
  const prev = writable();
  if (!prev) return false;
  const next = fn(prev);
  if (next === prev) return false;
  if (!session.entry || !store.amendUndo(session.entry, next)) {
    session.entry = { label: what, prev, next };
    store.pushUndo(session.entry);
    actionLog.log("manage", "cmd", "manage.change", { obj: what });
    dropUndoOffer();
  }
  store.persist(next);
  return true;
}

/** A whole document put in place (a restored snapshot), taken back like any change; false when
 *  nothing was replaced (read-only, or the same document). */
export function replaceDocument(next: TrackerDoc, toast?: string): boolean {
  return change(() => next, "settings", toast);
}

/** Ctrl+Z: the last change taken back. */
export function undoChange(): boolean {
  if (!writable()) return false;
  const entry = store.undo();
  if (!entry) return false;
  dropUndoOffer();
  actionLog.log("manage", "undo", "manage.undo", { obj: entry.label });
  return true;
}

/** Ctrl+Shift+Z: the last change taken back is made again. */
export function redoChange(): boolean {
  if (!writable()) return false;
  const entry = store.redo();
  if (!entry) return false;
  actionLog.log("manage", "redo", "manage.undo", { obj: entry.label });
  return true;
}

export function useChange() {
  return useCallback(change, []);
}
