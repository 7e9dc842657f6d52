// The first screen drawn before the page's framework has run: the frame of the screen as the page
// itself drew it at the last start (kept in local storage, drawn by the entry document's first.js),
// with today's rows drawn from the document just read. The framework's first render replaces it
// whole a few tasks later. The rows come only where it is the screen the page draws first: the same
// build, language and settings, the Manage area on Today; otherwise the frame is taken away and the
// page starts as it always did.
import { t } from "../lib/i18n";
import { currentPlatform } from "../lib/platform";
import type { KeyStore } from "../tracker/localkeys";
import { isDay, minText, shortDay } from "./dates";
import { ROW, todayLines, type Line } from "./lines";
import { repeatOf } from "./repeat";
import { hotkeysOf, labelWithKey } from "./keys";
import { depsOf, hm } from "./taskFields";
import { projectMap, todayLists, type Project, type Task } from "./tasks";

const FIRST_SCREEN_KEY = "vorn.firstScreen";
// Where the kept frame held Today's view: a comment, as the frame's serialized form writes it.
const TODAY_NOTE = "vorn-first-today";
const TODAY_MARK = `<!--${TODAY_NOTE}-->`;
// What the frame shows that the document may have changed since: hidden until the page draws it.
const LIVE = [".proj-count", "[data-testid=save-state]"];
// The rows of a list's first draw: those in 800 pixels (VirtualList's first height).
const FIRST_ROWS = Math.ceil(800 / ROW);

// The colour scheme is an attribute of the document element, set by the library once it runs.
type Kept = { build: string; key: string; html: string; scheme: string | null };

// React's escaping of text and attribute values, so the rows are the markup the page draws.
const ESC: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#x27;" };
const esc = (s: string) => s.replace(/[&<>"']/g, (c) => ESC[c]);

/** What the first screen depends on besides the rows, as a short text (the settings may hold
 *  secrets: only their hash is kept). */
export function screenKey(build: string, lang: string, doc: Record<string, any>): string {
  // Less what the program itself changes in the settings as it runs (the clean-up's count, the
  // fetched AI capabilities): with them in, every session's first save made the frame another's.
  const { mediaGcRuns: _runs, aiCaps: _caps, ...settings } = (doc.settings ?? {}) as Record<string, unknown>;
  const text = JSON.stringify([build, lang, settings, doc.workspaces?.active ?? null]);
  // FNV-1a, twice with different seeds: a collision costs one frame drawn from an older screen.
  let a = 0x811c9dc5, b = 0x01000193 ^ text.length;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    a = Math.imul(a ^ c, 0x01000193);
    b = Math.imul(b ^ c, 0x5bd1e995);
  }
  return (a >>> 0).toString(36) + "." + (b >>> 0).toString(36);
}

function taskRow(task: Task, project: Project | undefined, locale: string, showDate: boolean | undefined, doneTitle: string): string {
  const time = minText(task.startMin);
  const end = minText(task.endMin);
  const title = typeof task.title === "string" ? task.title : "";
  const done = !!task.done;
  let h = `<div class="task-row" data-task="${esc(String(task.id))}"${done ? ' data-done="true"' : ""} tabindex="0">`;
  h += `<input class="mantine-focus-auto row-box" type="checkbox" aria-label="${esc(t("manage.task.done"))}" title="${esc(doneTitle)}" tabindex="-1"${done ? ' checked=""' : ""}/>`;
  if (time) h += `<span class="task-time">${esc(time + (end ? "–" + end : ""))}</span>`;
  h += `<span class="task-title"${title ? ` title="${esc(title)}"` : ""}>${esc(title || t("manage.task.noTitle"))}</span>`;
  if (task.important) h += `<span class="flag flag-imp" title="${esc(t("manage.task.important"))}">!</span>`;
  if (task.urgent) h += `<span class="flag flag-urg" title="${esc(t("manage.task.urgent"))}">⚡</span>`;
  if (showDate && isDay(task.date)) h += `<span class="task-meta">${esc(shortDay(task.date, locale))}</span>`;
  if (isDay(task.deadline)) h += `<span class="task-meta task-deadline">⚑ ${esc(shortDay(task.deadline, locale))}</span>`;
  const repeat = repeatOf(task);
  if (repeat) h += `<span class="flag flag-repeat" title="${esc(t("fields.repeat." + repeat.every))}">↻</span>`;
  const spent = typeof task.spentMinutes === "number" && task.spentMinutes > 0 ? task.spentMinutes : 0;
  if (spent > 0) h += `<span class="task-meta task-spent" title="${esc(t("fields.spent"))}">${esc(hm(spent))}/${typeof task.estimate === "number" ? task.estimate : 0} ${esc(t("fields.hours"))}</span>`;
  if (project) h += `<span class="task-project"${typeof project.color === "string" && project.color ? ` style="border-color:${esc(project.color)}"` : ""}>${esc(String(project.name))}</span>`;
  return h + "</div>";
}

/** Today's view as the page's first draw of it (of a document that can be edited: a read-only one
 *  is known only after the load), or null where that draw needs more than the document's tasks and
 *  projects (no task today: the empty text; marks that name people or other tasks). */
export function todayHtml(doc: Record<string, any>, today: string, locale: string): string | null {
  const tasks: Task[] = doc.tasks;
  const { late, on } = todayLists(tasks, today);
  const lines: Line[] = todayLines(late, on, today, doc.settings ?? {}, locale);
  if (!lines.some((l) => l.kind === "task")) return null;
  const projects = projectMap(doc as any);
  // The box's tooltip names the key of its action, as the page's rows do (shortcuts.ts).
  const doneTitle = labelWithKey(t("manage.task.done"), hotkeysOf(doc.settings).complete, currentPlatform() === "mac");
  let rows = "";
  for (let i = 0; i < Math.min(lines.length, FIRST_ROWS); i++) {
    const l = lines[i];
    let inner: string;
    if (l.kind === "head") {
      inner = `<div class="list-head"${l.level ? ` data-level="${esc(l.level)}"` : ""}><span>${esc(l.text)}</span>${l.extra ? `<span class="list-head-extra">${esc(l.extra)}</span>` : ""}</div>`;
    } else {
      const task = l.task;
      if (depsOf(task).length > 0 || typeof task.assigneeId === "string") return null;
      inner = taskRow(task, task.projectId ? projects.get(task.projectId) : undefined, locale, l.showDate, doneTitle);
    }
    rows += `<div class="vl-row" style="top:${i * ROW === 0 ? "0" : i * ROW + "px"};height:${ROW}px">${inner}</div>`;
  }
  return `<div class="vl " data-testid="view-today"><div class="vl-space" style="height:${lines.length * ROW}px">${rows}</div></div>`;
}

/** Today's rows for the frame kept under `key` (`kept`: the record as read), or null when the kept
 *  frame is another's. */
export function keptRows(kept: unknown, key: string, doc: Record<string, any>, today: string, locale: string): string | null {
  const k = kept as Partial<Kept> | null;
  const ours = !!k && typeof k.key === "string" && typeof k.html === "string" && k.html.includes(TODAY_MARK) && k.key === key;
  return ours ? todayHtml(doc, today, locale) : null;
}

/** Puts the rows where the frame drawn in `root` holds its view; false when it holds none. */
export function fillFirstScreen(root: Element, rows: string): boolean {
  const doc = root.ownerDocument;
  const walk = doc.createTreeWalker(root, 128 /* NodeFilter.SHOW_COMMENT */);
  for (let node = walk.nextNode(); node; node = walk.nextNode()) {
    if ((node as Comment).data !== TODAY_NOTE) continue;
    const t = doc.createElement("template");
    t.innerHTML = rows;
    (node as Comment).replaceWith(t.content);
    return true;
  }
  return false;
}

/** Keeps no screen: the next start draws none. */
export function forgetFirstScreen(storage: KeyStore | null) {
  try { storage?.removeItem(FIRST_SCREEN_KEY); } catch { /* nothing was kept */ }
}

/** Keeps the screen in `root` for the next start under `key`, when it is the page's first draw of
 *  the Manage area on Today; another screen keeps nothing (what was kept is for another key). */
export function keepFirstScreen(storage: KeyStore | null, build: string, key: string, root: Element) {
  try {
    const copy = root.cloneNode(true) as Element;
    const view = copy.querySelector(".manage-view[data-view=today] > [data-testid=view-today]");
    if (!view || !copy.querySelector("[data-testid=wizard-checked]") || copy.querySelector("[role=dialog]")) return;
    view.replaceWith(copy.ownerDocument.createComment(TODAY_NOTE));
    for (const el of copy.querySelectorAll<HTMLElement>(LIVE.join(","))) el.style.visibility = "hidden";
    const scheme = root.ownerDocument.documentElement.getAttribute("data-mantine-color-scheme");
    storage?.setItem(FIRST_SCREEN_KEY, JSON.stringify({ build, key, html: copy.innerHTML, scheme } satisfies Kept));
  } catch { /* a full storage keeps nothing: the next start draws as before */ }
}
