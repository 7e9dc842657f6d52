// The one application-wide store of the tracker document: load, guard state and debounced saves.
// Screens read the document from here and replace it through persist or quickSave; never in place.
import { useSyncExternalStore } from "react";

/** The tracker document as the page keeps it (schema version 19). Screens own their records' details. */
export type TrackerDoc = { schemaVersion: number; [key: string]: any };

export type SaveState = "idle" | "saving" | "saved" | "error";
export interface BackupEntry { filename: string; date?: string; tasks?: number; [key: string]: unknown }
export interface StoreState {
  data: TrackerDoc | null;
  saveState: SaveState;
  backups: BackupEntry[];
  readOnly: boolean;
  readOnlyWhy: "newer" | null;
  gcalPending: unknown[];
  loadError: { why: string; kind: "unreadable" | "corrupt" } | null;
}

export interface TrackerStore {
  get(): StoreState;
  subscribe(fn: () => void): () => void;
  /** Single flight: a second call while a load runs gets the same promise. */
  load(): Promise<void>;
  persist(doc: TrackerDoc): void;
  quickSave(next: TrackerDoc | ((cur: TrackerDoc) => TrackerDoc)): void;
  flush(): Promise<void>;
  setReadOnly(on: boolean, why?: "newer" | null): void;
}

let state: StoreState = {
  data: null, saveState: "idle", backups: [], readOnly: false, readOnlyWhy: null, gcalPending: [], loadError: null,
};
const subscribers = new Set<() => void>();
const publish = (next: Partial<StoreState>) => { state = { ...state, ...next }; subscribers.forEach((fn) => fn()); };

// Placeholder bodies; the real load sequence and writer replace them.
export const store: TrackerStore = {
  get: () => state,
  subscribe(fn) { subscribers.add(fn); return () => { subscribers.delete(fn); }; },
  load: async () => {},
  persist: (doc) => publish({ data: doc }),
  quickSave: (next) => publish({ data: typeof next === "function" ? next(state.data!) : next }),
  flush: async () => {},
  setReadOnly: (on, why = null) => publish({ readOnly: on, readOnlyWhy: on ? why : null }),
};

/** A React view of one slice of the store. */
export function useStore<T>(select: (s: StoreState) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}
