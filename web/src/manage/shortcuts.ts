// The application's shortcuts at run time: one handler, captured before any element sees the key,
// dispatching to what the shown screens offer. Small on purpose: the start screen loads it.
import { useEffect, useRef, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { addShortcut } from "../lib/start";
import { store } from "../tracker/store";
import { actionOf, comboOf, hotkeysOf, isPlainKey, labelWithKey } from "./keys";

/** What a screen does for an action ("undo" and "redo" among them); true when it took the key.
 *  `task` is the focused task row's id. */
export type HotkeyTarget = (action: string, task: string | null) => boolean;

const targets: HotkeyTarget[] = [];
let suspended = 0;

/** While the user records a new key, the shortcuts rest. */
export function suspendHotkeys(): () => void {
  suspended++;
  return () => { suspended--; };
}

// Fields that take typed keys; a checkbox or a button does not.
const NOT_TYPED = new Set(["checkbox", "radio", "button", "submit", "reset", "range", "color", "file", "image"]);
const editable = (el: Element | null) =>
  !!el && ((el.tagName === "INPUT" && !NOT_TYPED.has((el as HTMLInputElement).type)) || el.tagName === "TEXTAREA" ||
    el.tagName === "SELECT" || (el as HTMLElement).isContentEditable);
const control = (el: Element | null) => !!el && /^(BUTTON|A|INPUT|SELECT|TEXTAREA)$/.test(el.tagName);
const inDialog = (el: Element | null) => !!el?.closest("[role=dialog]") || !!document.querySelector("[role=dialog][aria-modal=true]");

// Read for every row's tooltip: worked out once per settings object.
let keysFor: unknown = undefined;
let keysMemo: Record<string, string> = {};
/** The keys of the shown document, for tooltips and the handler. */
export function currentHotkeys(): Record<string, string> {
  const settings = store.get().data?.settings;
  if (settings !== keysFor || keysFor === undefined) { keysMemo = hotkeysOf(settings); keysFor = settings; }
  return keysMemo;
}

export const onMac = () => typeof document !== "undefined" && document.documentElement.dataset.platform === "mac";

/** A label with the key of its action, as tooltips show it. */
export const withKey = (label: string, action: string): string => labelWithKey(label, currentHotkeys()[action], onMac());

function onKey(e: KeyboardEvent): boolean {
  if (suspended > 0 || e.isComposing) return false;
  const combo = comboOf(e);
  if (!combo) return false;
  const focus = document.activeElement;
  const typing = editable(focus);
  let action: string | null;
  if (combo === "Ctrl+KeyZ" || combo === "Ctrl+Shift+KeyZ") {
    // A field keeps its own undo; a dialog's edits are not in the document yet.
    if (typing || inDialog(focus)) return false;
    action = combo === "Ctrl+KeyZ" ? "undo" : "redo";
  } else action = actionOf(e, currentHotkeys());
  if (!action) return false;
  if (isPlainKey(combo) && (typing || inDialog(focus))) return false;
  // The focused row, or the row of the box or button that has the focus.
  const rowEl = typing ? null : focus?.closest<HTMLElement>("[data-task][tabindex]");
  const row = rowEl?.dataset.task ?? null;
  // Enter and Space on a button or a checkbox press it.
  if (isPlainKey(combo) && focus !== rowEl && control(focus) && /(^|\+)(Enter|Space)$/.test(combo)) return false;
  for (let i = targets.length - 1; i >= 0; i--) if (targets[i](action, row)) return true;
  return false;
}

let installed = false;
/** Installs the one key handler; the screens then offer their actions with useHotkeys. */
export function installHotkeys() {
  if (installed) return;
  installed = true;
  addShortcut(onKey);
}

/** Offers a screen's actions while it is shown; the latest screen is asked first. */
export function useHotkeys(target: HotkeyTarget) {
  const ref = useRef(target);
  ref.current = target;
  useEffect(() => {
    installHotkeys();
    const fn: HotkeyTarget = (a, task) => ref.current(a, task);
    targets.push(fn);
    return () => { const i = targets.indexOf(fn); if (i >= 0) targets.splice(i, 1); };
  }, []);
}

/** Moves the focus to the task row before or after the focused one, in the order they are drawn. */
export function walkRows(from: HTMLElement, step: 1 | -1): boolean {
  const box = from.closest("[data-rows]") ?? document;
  const rows = [...box.querySelectorAll<HTMLElement>("[data-task][tabindex]")];
  const i = rows.indexOf(from);
  const to = rows[i + step];
  if (!to) return false;
  to.focus();
  to.scrollIntoView({ block: "nearest" });
  return true;
}

/** Arrow keys on a focused row walk to the row above or below. */
export function rowKeyDown(e: ReactKeyboardEvent<HTMLElement>) {
  if (e.target !== e.currentTarget || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
  if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    e.preventDefault();
    walkRows(e.currentTarget, e.key === "ArrowDown" ? 1 : -1);
  }
}

/** Focuses a task's row once it is drawn again (after a change moved it). */
export function refocusRow(id: string) {
  requestAnimationFrame(() => {
    const el = document.querySelector<HTMLElement>(`[data-task="${CSS.escape(id)}"][tabindex]`);
    el?.focus();
  });
}

