// The device-lock check sent at start-up next to the storage root question, so the document guard
// need not wait for a round trip of its own. Given to the guard's first check only, and only when
// that start-up found a storage root (a root chosen later is checked afresh).
import { cmd } from "../lib/commands";
import { earlyCall } from "../lib/core";
import { store } from "../tracker/store";
import { foreignDevice } from "../manage/firstStart";

type LockCheck = ReturnType<typeof cmd.checkForeignLock>;
let early: LockCheck | null = null;

export function askForeignLockEarly() {
  early = earlyCall("check_foreign_lock") ?? cmd.checkForeignLock();
  early.catch(() => {});
}

export function dropEarlyLock() { early = null; }

/** The check sent at start-up, once; else a fresh one. */
export function checkForeignLock(): LockCheck {
  const ahead = early;
  early = null;
  return ahead ?? cmd.checkForeignLock();
}

/** The other device that holds the document, or null; a failed check holds nothing back. */
export const lockHolder = (): Promise<string | null> => checkForeignLock().then(foreignDevice, () => null);

/** The guard's first step taken before the first render: the device holding the document (the
 *  guard asks its question), else the load started because none does. */
export type DocumentStart = { foreign: string | null; loaded: Promise<void> | null };
let begun: Promise<DocumentStart> | null = null;

/** With a storage root known at start-up, the document is loaded before the first render, so that
 *  render draws it at once rather than a frame around an empty screen first. */
export function startDocumentEarly(): Promise<DocumentStart> {
  begun ??= lockHolder().then((foreign) => ({ foreign, loaded: foreign ? null : store.load().catch(() => {}) }));
  return begun;
}

/** Settles once the store shows a document or a load error, or once the load has ended. */
export function documentShown(loaded: Promise<void>): Promise<void> {
  return new Promise<void>((resolve) => {
    const look = () => { const s = store.get(); if (s.data || s.loadError) { off(); resolve(); } };
    const off = store.subscribe(look);
    look();
    void loaded.finally(() => { off(); resolve(); });
  });
}

/** The start taken before the guard was there; given once. */
export function takeDocumentStart(): Promise<DocumentStart> | null {
  const start = begun;
  begun = null;
  return start;
}
