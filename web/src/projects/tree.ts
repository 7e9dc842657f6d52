// The project tree's rules, apart from the screen: which listed folders an outside change touches,
// what a collect packs, the page's own job names, sizes as text.

/** One entry of a folder listing as the back end answers it. */
export interface FsNode {
  path: string;
  name: string;
  dir: boolean;
  link: boolean;
  target: string | null;
  size: number;
  missing: boolean;
}

const SEP = /[\\/]+/;

/** The path without trailing separators, "/" and "\" read alike; the file-system root stays "/". */
export function trimPath(p: string): string {
  const t = p.replace(/[\\/]+$/, "");
  return t === "" && p !== "" ? "/" : t;
}

/** The folder that holds a path ("" when it has none). */
export function parentOf(p: string): string {
  const t = trimPath(p);
  const i = Math.max(t.lastIndexOf("/"), t.lastIndexOf("\\"));
  if (i < 0) return "";
  return i === 0 ? "/" : t.slice(0, i);
}

export const baseName = (p: string) => trimPath(p).split(SEP).pop() ?? "";

/** true when p is root itself or lies below it, compared by whole components. */
export function isUnder(p: string, root: string): boolean {
  const a = trimPath(p).split(SEP), r = trimPath(root).split(SEP);
  if (r.length > a.length) return false;
  return r.every((c, i) => c === a[i]);
}

/** The path of p relative to root with "/" between components, or null when p is not inside it. */
export function relativeTo(p: string, root: string): string | null {
  if (!isUnder(p, root)) return null;
  const a = trimPath(p).split(SEP).filter(Boolean), r = trimPath(root).split(SEP).filter(Boolean);
  const rest = a.slice(r.length);
  return rest.length ? rest.join("/") : null;
}

/**
 * The listed folders to read again after an outside change: for each changed path under the root,
 * the deepest listed folder that holds it (a new folder several levels deep shows up in the
 * nearest folder the user has open), and the path itself when it is a listed folder.
 */
export function foldersToRescan(changed: readonly string[], root: string, listed: Iterable<string>): string[] {
  const shown = new Map<string, string>();
  for (const d of listed) shown.set(trimPath(d), d);
  const out = new Set<string>();
  for (const raw of changed) {
    if (typeof raw !== "string" || !isUnder(raw, root)) continue;
    const p = trimPath(raw);
    if (shown.has(p)) out.add(shown.get(p)!);
    for (let d = parentOf(p); d !== "" && isUnder(d, root); d = parentOf(d)) {
      if (shown.has(d)) { out.add(shown.get(d)!); break; }
      if (d === "/") break;
    }
  }
  return [...out];
}

export interface CollectItem { src: string; rel: string }

/**
 * What a collect packs, from a walk of the project folder: every file under the archive's top
 * folder at its place, a link file as its target's content under the link's name; a link whose
 * target is gone is left out and named. `list` reads one folder (the back end's listing).
 */
export async function collectItems(root: string, top: string, list: (dir: string) => Promise<FsNode[]>) {
  const items: CollectItem[] = [];
  const missing: string[] = [];
  const walk = async (dir: string, rel: string) => {
    for (const n of await list(dir)) {
      const r = rel ? rel + "/" + n.name : n.name;
      if (n.dir) await walk(n.path, r);
      else if (n.link) { if (n.missing || !n.target) missing.push(r); else items.push({ src: n.target, rel: r }); }
      // A half-finished copy of the program's own is not part of the project.
      else if (!n.name.endsWith(".vornpart")) items.push({ src: n.path, rel: r });
    }
  };
  await walk(root, top);
  return { items, missing };
}

let copies = 0;
/** The job of a copy into a project: "cp", the time and a running count, both in base 36. */
export const copyJobId = (now: number = Date.now()) => "cp" + now.toString(36) + (copies++).toString(36);

/** The page's unique id: 7 random base-36 characters and the last 3 base-36 digits of the time. */
export function uniqueId(now: number = Date.now(), random: () => number = Math.random): string {
  let s = "";
  for (let i = 0; i < 7; i++) s += Math.floor(random() * 36).toString(36);
  return s + now.toString(36).slice(-3);
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];
/** Bytes as a short text in the unit that keeps it under 1024 (one decimal from MB on). */
export function sizeText(bytes: number, names: readonly string[] = UNITS): string {
  let v = Math.max(0, Number.isFinite(bytes) ? bytes : 0), u = 0;
  while (v >= 1024 && u < names.length - 1) { v /= 1024; u++; }
  const digits = u >= 2 && v < 100 ? 1 : 0;
  return v.toFixed(digits) + " " + names[u];
}

/** A collect's progress as a share of bytes (items as the fallback when the sizes are unknown). */
export function collectRatio(p: { done?: number; total?: number; bytes?: number; total_bytes?: number }): number {
  const tb = Number(p.total_bytes), b = Number(p.bytes), t = Number(p.total), d = Number(p.done);
  if (tb > 0 && Number.isFinite(b)) return Math.min(1, Math.max(0, b / tb));
  if (t > 0 && Number.isFinite(d)) return Math.min(1, Math.max(0, d / t));
  return 0;
}
