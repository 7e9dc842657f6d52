// The device-lock check sent at start-up next to the storage root question, so the document guard
// need not wait for a round trip of its own. Given to the guard's first check only, and only when
// that start-up found a storage root (a root chosen later is checked afresh).
import { cmd } from "../lib/commands";

type LockCheck = ReturnType<typeof cmd.checkForeignLock>;
let early: LockCheck | null = null;

export function askForeignLockEarly() {
  early = cmd.checkForeignLock();
  early.catch(() => {});
}

export function dropEarlyLock() { early = null; }

/** The check sent at start-up, once; else a fresh one. */
export function checkForeignLock(): LockCheck {
  const ahead = early;
  early = null;
  return ahead ?? cmd.checkForeignLock();
}
