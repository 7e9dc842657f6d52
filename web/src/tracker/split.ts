// The split form: a small index in tracker.json plus content-addressed parts in doc/.
// The page alone cuts and names the parts; the back end stores them byte for byte.

type Obj = Record<string, any>;

export const SPLIT_KIND = "vorn-split";
export const SPLIT_VERSION = 1;
export const INDEX_SCHEMA = 20;
export const LONG_TEXT = 4096;

/** cyrb53 with seed 0 over UTF-16 code units, as 14 lower-case hex digits. */
export function cyrb53(text: string): string {
  let h1 = 0xdeadbeef, h2 = 0x41c6ce57;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 0x9e3779b1);
    h2 = Math.imul(h2 ^ c, 0x5f356495);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 0x85ebca6b) ^ Math.imul(h2 ^ (h2 >>> 13), 0xc2b2ae35);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 0x85ebca6b) ^ Math.imul(h1 ^ (h1 >>> 13), 0xc2b2ae35);
  return (4294967296 * (h2 & 0x1fffff) + (h1 >>> 0)).toString(16).padStart(14, "0");
}

const GROUP_KEYS: Record<string, string[]> = {
  manage: ["projects", "originals", "tasks", "archive", "frames", "ghosts", "people", "spaces"],
  notes: ["notes", "pages", "databases"],
  units: ["units"],
  media: ["media", "mediaFolders", "elementSets", "elementTombs"],
  review: ["reviews"],
  assistant: ["assistant"],
  workspaces: ["workspaces"],
  settings: ["settings"],
  trash: ["trash"],
};
export const GROUPS = [...Object.keys(GROUP_KEYS), "other"];
const KEY_GROUP = new Map(Object.entries(GROUP_KEYS).flatMap(([g, keys]) => keys.map((k) => [k, g] as const)));
export const groupOf = (key: string) => KEY_GROUP.get(key) ?? "other";

export const areaName = (group: string, text: string) => `a-${group}-${cyrb53(text)}-${text.length.toString(36)}.json`;
export function longTextName(ownerId: unknown, text: string): string {
  const id = String(ownerId ?? "").replace(/[^A-Za-z0-9_-]/g, "").slice(0, 40) || "x";
  return `d-${id}-${cyrb53(text)}-${text.length.toString(36)}.json`;
}

const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function isSplitIndex(doc: unknown): doc is Obj {
  return isObj(doc) && isObj(doc.split) && doc.split.kind === SPLIT_KIND;
}
/** A split index of a later form: the document opens read-only. */
export const isNewerSplit = (doc: Obj) => typeof doc.split.v === "number" && doc.split.v > SPLIT_VERSION;

export interface SplitStats {
  cutMs: number;
  callMs: number;
  partsSent: number;
  bytesSent: number;
  backendUs: number | null;
  retry: string | null;
}

export type SplitWriteCall = (index: string, parts: Record<string, string>, keep: string[]) => Promise<unknown>;
export type SplitReadCall = (names: string[]) => Promise<Record<string, string>>;

interface GroupMemory { keys: string[]; values: unknown[]; name: string; docNames: string[]; parts: Record<string, string> }

export function createSplitStore(io: { write: SplitWriteCall; read: SplitReadCall; now?: () => number; serialize?: (v: Obj) => string }) {
  const now = io.now ?? (() => performance.now());
  const serialize = io.serialize ?? JSON.stringify;
  const groups = new Map<string, GroupMemory>();
  const items = new WeakMap<object, { content: string; name: string }>();
  let onDisk = new Set<string>();

  // One content holder (a list item or one of its tabs): long text leaves for a part of its own.
  function moveLong(holder: Obj, ownerId: unknown, parts: Record<string, string>, docNames: string[]): Obj {
    const content = holder.content;
    if (typeof content !== "string" || content.length < LONG_TEXT) return holder;
    let known = items.get(holder);
    if (!known || known.content !== content) {
      known = { content, name: longTextName(ownerId, content) };
      items.set(holder, known);
    }
    parts[known.name] = content;
    docNames.push(known.name);
    return { ...holder, content: { $doc: known.name } };
  }

  function cutGroup(group: string, keys: string[], doc: Obj): GroupMemory {
    const values = keys.map((k) => doc[k]);
    const last = groups.get(group);
    if (last && last.keys.length === keys.length && last.keys.every((k, i) => k === keys[i]) &&
        last.values.every((v, i) => v === values[i])) return last;
    const parts: Record<string, string> = {};
    const docNames: string[] = [];
    const obj: Obj = {};
    for (const k of keys) {
      const v = doc[k];
      obj[k] = !Array.isArray(v) ? v : v.map((item) => {
        if (!isObj(item)) return item;
        let out = moveLong(item, item.id, parts, docNames);
        if (Array.isArray(item.tabs)) {
          const tabs = item.tabs.map((t: unknown) => (isObj(t) ? moveLong(t, item.id, parts, docNames) : t));
          if (tabs.some((t: unknown, i: number) => t !== item.tabs[i])) out = { ...out, tabs };
        }
        return out;
      });
    }
    const text = serialize(obj);
    const name = areaName(group, text);
    parts[name] = text;
    const mem = { keys, values, name, docNames, parts };
    groups.set(group, mem);
    return mem;
  }

  /** The index and every part of the document as it would be written now. */
  function cut(doc: Obj) {
    const keys = Object.keys(doc);
    const byGroup = new Map<string, string[]>();
    for (const k of keys) {
      const g = groupOf(k);
      if (!byGroup.has(g)) byGroup.set(g, []);
      byGroup.get(g)!.push(k);
    }
    const areas: Record<string, string> = {};
    const docs: string[] = [];
    const all: Record<string, string> = {};
    for (const g of GROUPS) {
      const gk = byGroup.get(g);
      if (!gk) continue;
      const mem = cutGroup(g, gk, doc);
      areas[g] = mem.name;
      for (const d of mem.docNames) if (!docs.includes(d)) docs.push(d);
      Object.assign(all, mem.parts);
    }
    const index = JSON.stringify({ schemaVersion: INDEX_SCHEMA, split: { kind: SPLIT_KIND, v: SPLIT_VERSION, keys, areas, docs } });
    return { index, all };
  }

  /** True when writing the document would send no part and an index equal to `head`. */
  function unchanged(doc: Obj, head: string): boolean {
    const { index, all } = cut(doc);
    return index === head && Object.keys(all).every((n) => onDisk.has(n));
  }

  /** Cuts the document and stores the parts the back end lacks, then the index. */
  async function write(doc: Obj): Promise<SplitStats> {
    const t0 = now();
    const { index, all } = cut(doc);
    const keep = Object.keys(all);
    const pick = (names: string[]) => Object.fromEntries(names.map((n) => [n, all[n]]));
    let sent = pick(keep.filter((n) => !onDisk.has(n)));
    const t1 = now();
    let retry: string | null = null;
    let answer: unknown;
    try {
      answer = await io.write(index, sent, keep);
    } catch (e) {
      const text = errText(e);
      if (!text.startsWith("missing:")) throw e;
      retry = text;
      const listed = text.slice("missing:".length).split(",").map((s) => s.trim()).filter((n) => n in all);
      sent = listed.length > 0 ? pick(listed) : all;
      answer = await io.write(index, sent, keep);
    }
    onDisk = new Set(keep);
    const sentNames = Object.keys(sent);
    const stages = Array.isArray(answer) ? answer.filter((x) => typeof x === "number") : [];
    return {
      cutMs: t1 - t0,
      callMs: now() - t1,
      partsSent: sentNames.length,
      bytesSent: sentNames.reduce((n, k) => n + sent[k].length, 0),
      backendUs: stages.length ? stages[stages.length - 1] : null,
      retry,
    };
  }

  /** Expands an index into the whole document; a part that does not arrive fails with "missing:" + name. */
  async function read(index: Obj): Promise<Obj> {
    const split = index.split;
    // A head without its key list or part table would read as an empty document, and the next
    // save would let the back end drop every part: such a head is unreadable, not empty.
    if (!Array.isArray(split.keys) || !isObj(split.areas) || (split.docs !== undefined && !Array.isArray(split.docs)))
      throw new Error("split index damaged: keys, areas or docs missing");
    const areas: Record<string, string> = isObj(split.areas) ? split.areas : {};
    const docs: string[] = Array.isArray(split.docs) ? split.docs.filter((d: unknown) => typeof d === "string") : [];
    const names = [...Object.values(areas).filter((n) => typeof n === "string"), ...docs];
    const got = await io.read(names);
    const text = (name: string) => {
      const t = got?.[name];
      if (typeof t !== "string") throw new Error("missing:" + name);
      return t;
    };
    const parsed = new Map<string, Obj>();
    for (const [g, name] of Object.entries(areas)) parsed.set(g, JSON.parse(text(name)));
    const restore = (holder: unknown) =>
      isObj(holder) && isObj(holder.content) && typeof holder.content.$doc === "string"
        ? { ...holder, content: text(holder.content.$doc) } : holder;
    const doc: Obj = {};
    const keys: string[] = Array.isArray(split.keys) ? split.keys : [];
    for (const k of keys) {
      const part = parsed.get(groupOf(k));
      if (!part) throw new Error("missing:" + (areas[groupOf(k)] ?? groupOf(k)));
      const v = part[k];
      doc[k] = !Array.isArray(v) ? v : v.map((item) => {
        const out = restore(item);
        return isObj(out) && Array.isArray(out.tabs) ? { ...out, tabs: out.tabs.map(restore) } : out;
      });
    }
    onDisk = new Set(names);
    return doc;
  }

  return { write, read, unchanged, onDisk: () => new Set(onDisk) };
}
export type SplitStore = ReturnType<typeof createSplitStore>;
