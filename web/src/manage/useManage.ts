// The Manage area's access to the tracker document: read through the store, change through persist.
import { useCallback } from "react";
import { store, useStore, type TrackerDoc } from "../tracker/store";
import { actionLog } from "../lib/commands";

export function useDoc() {
  return useStore((s) => s.data);
}

export function useReadOnly() {
  return useStore((s) => s.readOnly || s.data === null);
}

/** Replaces the document with what fn makes of the current one; nothing while read-only. */
export function change(fn: (doc: TrackerDoc) => TrackerDoc, what: "task" | "project" | "settings" = "task") {
  const s = store.get();
  if (!s.data || s.readOnly || s.loadError) return;
  const next = fn(s.data);
  if (next === s.data) return;
  store.persist(next);
  actionLog.log("manage", "cmd", "manage.change", { obj: what });
}

export function useChange() {
  return useCallback(change, []);
}
