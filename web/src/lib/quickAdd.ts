// The tray's quick add reaches the Manage area wherever the user is: the request waits here until
// the area (mounted now or soon) takes it.
let pending = false;

export const QUICK_ADD_EVENT = "vorn-quick-add";

export function requestQuickAdd(target: EventTarget = window) {
  pending = true;
  target.dispatchEvent(new Event(QUICK_ADD_EVENT));
}

/** True once per request. */
export function takeQuickAdd(): boolean {
  const was = pending;
  pending = false;
  return was;
}
