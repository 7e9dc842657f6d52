// The first screen's start, run by the page's entry module before the framework's modules: the
// frame first.js put in gets today's rows from the early read of tracker.json, and only then is the
// rest of the page's code run, so that its evaluation does not stand between the read and the rows.
// Nothing here may import the framework or the modules of the kernel (vite.config.ts checks it).
import { earlyCall, keepParsedRead, peekEarly, type ParsedRead } from "../lib/core";
import { getLang, locale, setLang, t } from "../lib/i18n";
import { isObj } from "../lib/obj";
import { SCHEMA_VERSION } from "../lib/schema";
import { asView, planOf } from "../terms/terms";
import { localDay } from "./dates";
import { fillFirstScreen, keptRows, screenKey } from "./firstScreen";

/** What first.js put in: `shown` while its frame stands; `kept`, the record it was made from. */
export type First = { build: string; shown: boolean; kept?: unknown; release(give: boolean): void };
export const first: First = (typeof window === "undefined" ? undefined : (window as { __vornFirst?: First }).__vornFirst)
  ?? { build: "", shown: false, release: () => {} };

/** Whether the rows came (then the input held meanwhile goes to the page's screen), whether the
 *  wait for them was given up (the frame then stands until the page's own screen replaces it), and
 *  the key of the screen the page draws first, under which it is kept for the next start. */
export const firstState = { filled: false, givenUp: false, key: null as string | null };

// The answers to the questions asked beside the read (the device lock, the terms, the storage
// root) that have not come this soon after the document draw no rows.
const FIRST_SCREEN_WAIT_MS = 100;
// A document that has not come by then, from the page's start, is the page's own screen's to wait for.
export const FIRST_SCREEN_LONGEST_MS = 3000;
// The frame waits for its rows this long from the page's start, then is drawn without them: a slow
// read would otherwise leave the window blank.
export const FRAME_ALONE_MS = 250;
/** What is left of that wait. */
export const firstScreenLeft = () => Math.max(0, FIRST_SCREEN_LONGEST_MS - performance.now());
const standing = () => first.shown && !firstState.givenUp;

/** The other device that holds the document, from a lock check's answer, or null. */
export function foreignDevice(lock: unknown): string | null {
  const device = isObj(lock) ? lock.device : null;
  return typeof device === "string" && device ? device : null;
}

/** The key of the first screen for a read document (null: not one this page draws), with the
 *  document's stored language set, as the load sets it before the first render. */
export function firstKeyOf(raw: unknown): string | null {
  if (!isObj(raw) || raw.schemaVersion !== SCHEMA_VERSION || !Array.isArray(raw.tasks)) return null;
  const lang = isObj(raw.settings) && isObj(raw.settings.ui) ? raw.settings.ui.lang : undefined;
  if ((lang === "ru" || lang === "en") && lang !== getLang()) setLang(lang);
  return screenKey(first.build, getLang(), raw);
}

/** A call's answer (`v`), or null where the call failed. */
export type Answer = { v: unknown } | null;

/** Whether the document's screen is the one the page draws first, by the answers to the questions
 *  asked beside the read: a storage root, no other device holding the document (a failed check
 *  holds nothing back), no terms to accept (a back end without the terms asks none). */
export function documentFirst(root: Answer, lock: Answer, legal: Answer): boolean {
  if (!root || typeof root.v !== "string" || !root.v) return false;
  if (foreignDevice(lock?.v)) return false;
  if (!legal) return true;
  const view = asView(legal.v);
  return !!view && !planOf(view);
}

// first.js puts the frame in undrawn: drawn before the rows, its styling, layout and paint took the
// page's thread from the answer, which then waited to be taken in. It is drawn with the rows, alone
// when they are slow to come, or, emptied, for the page's screen.
function showFrame() {
  const root = document.getElementById("root");
  if (root) root.style.display = "";
}

function dropFirstScreen() {
  if (!first.shown || firstState.filled) return;
  first.shown = false;
  document.getElementById("root")?.replaceChildren();
  document.documentElement.dataset.firstScreen = "dropped";
  first.release(false);
}

// The page's code comes from the frame after the one that draws the rows: work of the task right
// after a frame would hold back what waits for that frame to be shown.
const frameDrawn = () => new Promise<void>((resolve) => {
  const timer = setTimeout(resolve, 200);
  requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(timer); resolve(); }));
});
const after = <T>(ms: number, value: T) => new Promise<T>((resolve) => setTimeout(resolve, ms, value));

// The answers to the questions asked beside the read, looked at as they come: most come before the
// document, and the rows then follow its parse in the same task.
const askedBeside = () => ["get_storage_root", "check_foreign_lock", "legal_state"].map((name) => peekEarly(name)?.then((v): Answer => ({ v }), () => null));

async function fill(read: Promise<ParsedRead>, asked: (Promise<Answer> | undefined)[]) {
  const { raw } = await read;
  if (!standing()) return;
  firstState.key = firstKeyOf(raw);
  if (!firstState.key || document.visibilityState !== "visible") return;
  // The screens that come before the document's.
  if (asked.some((a) => !a)) return;
  const got = await Promise.race([Promise.all(asked as Promise<Answer>[]), after(FIRST_SCREEN_WAIT_MS, "late" as const)]);
  if (got === "late" || !standing()) return;
  if (!documentFirst(got[0], got[1], got[2])) return;
  const rows = keptRows(first.kept, firstState.key, raw as Record<string, any>, localDay(), locale());
  const root = document.getElementById("root");
  if (!rows || !root || !fillFirstScreen(root, rows)) return;
  showFrame();
  // Styled and laid out now, not when the next frame begins: the wait for that frame is the time
  // to do it in, and the frame then has only to paint.
  void root.offsetHeight;
  firstState.filled = true;
  document.documentElement.dataset.firstScreen = "kept";
  await frameDrawn();
}

/** Over the frame first.js put in: takes the early read, parses it (the store takes it parsed) and
 *  puts today's rows into the frame, or takes the frame away where it is not the page's first
 *  screen. Settles once the rows' frame is drawn, the frame is gone, or the wait is given up. */
export async function startFirstScreen(): Promise<void> {
  if (!first.shown) return;
  // Whatever comes of it, the root is drawn again for the page's screen.
  try { await overFrame(); } catch { dropFirstScreen(); } finally { showFrame(); }
}

async function overFrame() {
  const text = earlyCall<string | null>("read_tracker_json", undefined, true);
  if (!text) { dropFirstScreen(); return; }
  const read = text.then((t): ParsedRead => {
    if (t === null || t === undefined) return { text: null };
    try { return { text: t, raw: JSON.parse(t) }; } catch { return { text: t }; }
  });
  keepParsedRead(read);
  const asked = askedBeside();
  const alone = setTimeout(showFrame, Math.max(0, FRAME_ALONE_MS - performance.now()));
  let late = false;
  try {
    late = await Promise.race([fill(read, asked).then(() => false), after(firstScreenLeft(), true)]);
  } catch { /* the page starts as it always did */ } finally {
    clearTimeout(alone);
    if (late) firstState.givenUp = true;
    else dropFirstScreen();
  }
}

/** The page's code could not be loaded: the frame goes, with the input held over it, and the window
 *  says so in place of a screen that would never answer. */
export function showStartFailure(error: unknown) {
  console.error("start_failed", error);
  first.shown = false;
  first.release(false);
  const note = document.createElement("p");
  note.textContent = t("app.startFailed");
  document.getElementById("root")?.replaceChildren(note);
  showFrame();
  document.documentElement.dataset.firstScreen = "dropped";
}
