// Window-wide handlers, installed first thing at start.
import type { ActionLog } from "./actionlog";
import { isKeyCode } from "./actionlog";

const editable = (el: EventTarget | null) => {
  const node = el as HTMLElement | null;
  return !!node && (node.tagName === "INPUT" || node.tagName === "TEXTAREA" || node.isContentEditable);
};
const hasSelection = () => (window.getSelection()?.toString() ?? "").length > 0;

export function errorDetail(e: unknown) {
  const err = e as { name?: string; message?: string; stack?: string; cause?: unknown } | null;
  return {
    name: String(err?.name ?? "Error"),
    message: String(err?.message ?? e),
    stack: String(err?.stack ?? "").slice(0, 2000),
    cause: err?.cause === undefined ? undefined : String(err.cause),
  };
}

/** An uncaught error or rejection for the log; the log itself keeps only the coded words of it. */
export function reportUnhandled(log: Pick<ActionLog, "logError">, kind: "unhandled_exception" | "unhandled_rejection",
                                e: unknown) {
  const detail = { kind, ...errorDetail(e) };
  log.logError("app", kind === "unhandled_exception" ? "error.unhandled" : "error.rejection", detail);
  return detail;
}

/** Which keys go into the log: with a modifier, or Escape, Delete, an F-key; never plain typing. */
export function keyToLog(e: { code: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean },
                         inEditable: boolean) {
  if (!isKeyCode(e.code)) return null;
  const mod = e.ctrlKey || e.metaKey || e.altKey;
  if (!mod && !(e.code === "Escape" || e.code === "Delete" || /^F\d+$/.test(e.code))) return null;
  if (inEditable && !mod) return null;
  const d: Record<string, unknown> = { code: e.code };
  if (e.ctrlKey || e.metaKey) d.ctrl = true;
  if (e.shiftKey) d.shift = true;
  if (e.altKey) d.alt = true;
  return d;
}

/** Shortcuts of the web view itself that would reload, open its tools or history. */
export function blockedShortcut(e: { key: string; code: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean },
                                isMac: boolean) {
  const mod = e.ctrlKey || e.metaKey;
  if (mod && !e.altKey && (e.code === "KeyJ" || e.code === "KeyU")) return true;
  if (!isMac && e.ctrlKey && e.code === "KeyH") return true;
  if (e.key === "F5" || (mod && e.code === "KeyR")) return true;
  return false;
}

export function installWindowHandlers(log: ActionLog, isMac: boolean) {
  window.addEventListener("error", (ev) => {
    console.error("unhandled_exception", reportUnhandled(log, "unhandled_exception", ev.error ?? ev.message));
  });
  window.addEventListener("unhandledrejection", (ev) => {
    console.error("unhandled_rejection", reportUnhandled(log, "unhandled_rejection", ev.reason));
  });
  window.addEventListener("keydown", (e) => {
    const d = keyToLog(e, editable(e.target));
    if (d) log.log("key", "key.press", d);
  }, true);
  // Stray dropped files: refuseStrayDrops (lib/strayDrops.ts), from the entry module.
  window.addEventListener("keydown", (e) => {
    if (blockedShortcut(e, isMac)) e.preventDefault();
  }, true);
  // The application's own shortcuts, before any element sees the key.
  window.addEventListener("keydown", (e) => {
    for (const handler of shortcuts) if (handler(e)) { e.preventDefault(); e.stopPropagation(); return; }
  }, true);
  window.addEventListener("pointermove", (e) => { pointer.x = e.clientX; pointer.y = e.clientY; }, { capture: true, passive: true });
}

/** Application shortcuts: a handler answers true when it took the key. */
const shortcuts: Array<(e: KeyboardEvent) => boolean> = [];
export function addShortcut(handler: (e: KeyboardEvent) => boolean): () => void {
  shortcuts.push(handler);
  return () => { const i = shortcuts.indexOf(handler); if (i >= 0) shortcuts.splice(i, 1); };
}

/** Where the pointer was last seen, in window coordinates (menus and drops open there). */
export const pointer = { x: 0, y: 0 };

/** The web view's context menu only where text is edited or selected; copy keys stay with a selection. */
export function installSelectionRules() {
  window.addEventListener("contextmenu", (e) => {
    if (editable(e.target) || hasSelection()) return;
    e.preventDefault();
  });
  window.addEventListener("keydown", (e) => {
    const copy = (e.ctrlKey || e.metaKey) && e.code === "KeyC" || e.ctrlKey && e.code === "Insert";
    if (copy && !e.shiftKey && !e.altKey && hasSelection()) e.stopPropagation();
  }, true);
}
