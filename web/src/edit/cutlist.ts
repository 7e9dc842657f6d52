// A cut list: a composition kept as an edit tab of a unit (its home's areas/edit.json). The
// timeline editor will replace the screen that makes it and keep this record.
import type { CompClip, Composition } from "./comp";
import { COMP_SCENES } from "./comp";

export const CUT_LIST_VERSION = 1;
export const CUT_DEFAULTS = { w: 640, h: 360, fps: 25, bg: "#000000" } as const;

type Obj = Record<string, any>;
export interface EditTab { id: string; name: string; type: "edit"; content: string }

const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);
const pos = (v: unknown, d: number) => { const n = num(v, d); return n > 0 ? n : d; };

function readClip(v: unknown, i: number): CompClip | null {
  if (typeof v !== "object" || v === null) return null;
  const c = v as Obj;
  const inP = Math.max(0, num(c.in, 0));
  const clip: CompClip = {
    id: typeof c.id === "string" && c.id ? c.id : "c" + i,
    kind: c.kind === "audio" ? "audio" : "video",
    src: typeof c.src === "string" ? c.src : "",
    in: inP, out: Math.max(inP, num(c.out, inP)), at: Math.max(0, num(c.at, 0)),
  };
  if (typeof c.comp === "string" && c.comp) clip.comp = c.comp;
  if (c.muted === true) clip.muted = true;
  return clip.src || clip.comp ? clip : null;
}

/** The length of a cut: the end of its last clip. */
export const cutDuration = (clips: readonly CompClip[]) => clips.reduce((m, c) => Math.max(m, c.at + (c.out - c.in)), 0);

/** The composition an edit tab holds, or null when the tab is not a cut list. */
export function readCutList(tab: Obj): Composition | null {
  if (tab?.type !== "edit" || typeof tab.content !== "string") return null;
  let body: Obj;
  try { body = JSON.parse(tab.content); } catch { return null; }
  if (typeof body !== "object" || body === null || body.v !== CUT_LIST_VERSION) return null;
  const clips = (Array.isArray(body.clips) ? body.clips : []).map(readClip).filter((c: CompClip | null): c is CompClip => c !== null);
  return {
    id: String(tab.id), name: typeof tab.name === "string" && tab.name ? tab.name : "Монтаж",
    w: Math.round(pos(body.w, CUT_DEFAULTS.w)), h: Math.round(pos(body.h, CUT_DEFAULTS.h)),
    fps: pos(body.fps, CUT_DEFAULTS.fps), bg: typeof body.bg === "string" ? body.bg : CUT_DEFAULTS.bg,
    duration: cutDuration(clips), clips,
  };
}

/** The tab's text for a composition: what the record keeps, nothing derived. */
export function cutListContent(c: Composition): string {
  const clips = c.clips.map((k) => ({
    id: k.id, kind: k.kind, src: k.src, ...(k.comp ? { comp: k.comp } : {}), in: k.in, out: k.out, at: k.at,
    ...(k.muted ? { muted: true } : {}),
  }));
  return JSON.stringify({ v: CUT_LIST_VERSION, w: c.w, h: c.h, fps: c.fps, bg: c.bg, clips });
}

export const newCutTab = (id: string, name: string): EditTab =>
  ({ id, name, type: "edit", content: JSON.stringify({ v: CUT_LIST_VERSION, ...CUT_DEFAULTS, clips: [] }) });

/** The units' cut lists, each with the unit that keeps it. */
export function cutListsOf(units: readonly Obj[]): { unitId: string; comp: Composition }[] {
  const out: { unitId: string; comp: Composition }[] = [];
  for (const u of units) {
    if (!Array.isArray(u?.tabs)) continue;
    for (const tab of u.tabs) { const comp = readCutList(tab); if (comp) out.push({ unitId: u.id, comp }); }
  }
  return out;
}

/** Every composition an export may read: the built-in ones, then the cut lists. */
export function allCompositions(units: readonly Obj[]): Composition[] {
  return [...COMP_SCENES, ...cutListsOf(units).map((x) => x.comp)];
}

/** The document with one unit's edit tab replaced (a new tab appended). */
export function withCutList<D extends Obj>(doc: D, unitId: string, tab: EditTab): D {
  const units = (doc.units ?? []).map((u: Obj) => {
    if (u.id !== unitId) return u;
    const tabs: Obj[] = Array.isArray(u.tabs) ? u.tabs : [];
    const at = tabs.findIndex((x) => x.id === tab.id);
    return { ...u, tabs: at < 0 ? [...tabs, tab] : tabs.map((x, i) => (i === at ? { ...x, ...tab } : x)) };
  });
  return { ...doc, units };
}

/** Whether placing `inner` in `outer` would nest a composition in itself. */
export function wouldCycle(outer: string, inner: string, lookup: (id: string) => Composition | undefined): boolean {
  const seen = new Set<string>();
  const reaches = (id: string): boolean => {
    if (id === outer) return true;
    if (seen.has(id)) return false;
    seen.add(id);
    return (lookup(id)?.clips ?? []).some((c) => c.comp !== undefined && reaches(c.comp));
  };
  return reaches(inner);
}
