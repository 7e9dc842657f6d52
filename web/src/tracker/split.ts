// The split form: a small index in tracker.json plus content-addressed parts in doc/.
// The page alone cuts and names the parts; the back end stores them byte for byte.

import { isObj } from "../lib/obj";
import { createTextFeed, createTextTable, type TextMessage } from "./serialize";

type Obj = Record<string, any>;

export const SPLIT_KIND = "vorn-split";
export const SPLIT_VERSION = 1;
export const INDEX_SCHEMA = 20;
export const LONG_TEXT = 4096;

// The two 32-bit halves of cyrb53 with seed 0 over UTF-16 code units, after the final mixing.
function cyrb53State(text: string): [number, number] {
  let h1 = 0xdeadbeef, h2 = 0x41c6ce57;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 0x9e3779b1);
    h2 = Math.imul(h2 ^ c, 0x5f356495);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 0x85ebca6b) ^ Math.imul(h2 ^ (h2 >>> 13), 0xc2b2ae35);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 0x85ebca6b) ^ Math.imul(h1 ^ (h1 >>> 13), 0xc2b2ae35);
  return [h1, h2];
}

/** cyrb53 with seed 0 over UTF-16 code units, as 14 lower-case hex digits. */
export function cyrb53(text: string): string {
  const [h1, h2] = cyrb53State(text);
  return (4294967296 * (h2 & 0x1fffff) + (h1 >>> 0)).toString(16).padStart(14, "0");
}

/** The first half of the same hash, unsigned: the low 32 bits of `cyrb53`. */
export const cyrb53h1 = (text: string): number => cyrb53State(text)[0] >>> 0;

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

// One group's area: its part's name and text, and the long texts it sends to parts of their own.
interface Area { group: string; name: string; text: string; docs: [string, string][] }
interface GroupMemory { keys: string[]; values: unknown[]; area: Area }

// ---- the cut: shared by the page's own writer and the save worker's ----------------------

// A content holder's long-text name, by identity: documents are never changed in place.
const longNames = new WeakMap<object, string>();

// One content holder (a list item or one of its tabs): long text leaves for a part of its own.
function moveLong(holder: Obj, ownerId: unknown, docs: [string, string][]): Obj {
  const content = holder.content;
  if (typeof content !== "string" || content.length < LONG_TEXT) return holder;
  let name = longNames.get(holder);
  if (name === undefined) { name = longTextName(ownerId, content); longNames.set(holder, name); }
  docs.push([name, content]);
  return { ...holder, content: { $doc: name } };
}

// A list item as its area stores it, with the long texts it hands to parts; by identity, so an
// unchanged item keeps its cut form (and with it the text kept for it).
const cutItems = new WeakMap<object, { out: unknown; docs: [string, string][] }>();
function cutItem(item: unknown): { out: unknown; docs: [string, string][] } {
  if (!isObj(item)) return { out: item, docs: [] };
  let cut = cutItems.get(item);
  if (cut) return cut;
  const docs: [string, string][] = [];
  let out = moveLong(item, item.id, docs);
  if (Array.isArray(item.tabs)) {
    const tabs = item.tabs.map((t: unknown) => (isObj(t) ? moveLong(t, item.id, docs) : t));
    if (tabs.some((t: unknown, i: number) => t !== item.tabs[i])) out = { ...out, tabs };
  }
  cut = { out, docs };
  cutItems.set(item, cut);
  return cut;
}

/** Works out the cut form of a document's list items ahead, a slice at a time, so that the first
 *  message or write after it finds them made. */
export async function warmCut(doc: Obj, pause: () => Promise<void>, sliceMs = 8, clock = () => performance.now()): Promise<void> {
  let start = clock();
  for (const k in doc) {
    const v = doc[k];
    if (!Array.isArray(v)) continue;
    for (const item of v) {
      cutItem(item);
      if (clock() - start > sliceMs) { await pause(); start = clock(); }
    }
  }
}

/** A group's value as its area part holds it, and the long texts (name, text) it sends to parts, in order. */
function groupValue(keys: string[], doc: Obj): { obj: Obj; docs: [string, string][] } {
  const obj: Obj = {};
  const docs: [string, string][] = [];
  for (const k of keys) {
    const v = doc[k];
    obj[k] = !Array.isArray(v) ? v : v.map((item) => {
      const cut = cutItem(item);
      for (const d of cut.docs) docs.push(d);
      return cut.out;
    });
  }
  return { obj, docs };
}

/** The document's top-level keys by group, each group in key order. */
function keysByGroup(doc: Obj): Map<string, string[]> {
  const byGroup = new Map<string, string[]>();
  for (const k of Object.keys(doc)) {
    const g = groupOf(k);
    if (!byGroup.has(g)) byGroup.set(g, []);
    byGroup.get(g)!.push(k);
  }
  return byGroup;
}

const indexText = (keys: string[], areas: Record<string, string>, docs: string[]) =>
  JSON.stringify({ schemaVersion: INDEX_SCHEMA, split: { kind: SPLIT_KIND, v: SPLIT_VERSION, keys, areas, docs } });
const EMPTY_INDEX = indexText([], {}, []);
const INDEX_START = EMPTY_INDEX.slice(0, EMPTY_INDEX.indexOf('"v":'));

/** The index and every part of a document whose groups have the areas given, in group order. */
function assemble(keys: string[], areas: Area[]): { index: string; all: Record<string, string> } {
  const names: Record<string, string> = {};
  const docs: string[] = [];
  const all: Record<string, string> = {};
  for (const a of areas) {
    for (const [name, text] of a.docs) {
      all[name] = text;
      if (!docs.includes(name)) docs.push(name);
    }
    names[a.group] = a.name;
    all[a.name] = a.text;
  }
  const index = indexText(keys, names, docs);
  return { index, all };
}

/** What one write sent, and what the store then holds. */
export interface SplitSent { keep: string[]; sent: Record<string, string>; retry: string | null; answer: unknown }

/** Stores the parts of `all` that are not on disk, then the index; on "missing:" once more with the listed parts. */
export async function sendCut(index: string, all: Record<string, string>, onDisk: ReadonlySet<string>, write: SplitWriteCall): Promise<SplitSent> {
  const keep = Object.keys(all);
  const pick = (names: string[]) => Object.fromEntries(names.map((n) => [n, all[n]]));
  let sent = pick(keep.filter((n) => !onDisk.has(n)));
  let retry: string | null = null;
  let answer: unknown;
  try {
    answer = await write(index, sent, keep);
  } catch (e) {
    const text = errText(e);
    if (!text.startsWith("missing:")) throw e;
    retry = text;
    const listed = text.slice("missing:".length).split(",").map((s) => s.trim()).filter((n) => n in all);
    sent = listed.length > 0 ? pick(listed) : all;
    answer = await write(index, sent, keep);
  }
  return { keep, sent, retry, answer };
}

/** The figures of a write: the sent parts' count and size, and the back end's last stage time. */
export function sentFigures(s: SplitSent): { partsSent: number; bytesSent: number; backendUs: number | null } {
  const names = Object.keys(s.sent);
  const stages = Array.isArray(s.answer) ? s.answer.filter((x) => typeof x === "number") : [];
  return { partsSent: names.length, bytesSent: names.reduce((n, k) => n + s.sent[k].length, 0), backendUs: stages.length ? stages[stages.length - 1] : null };
}

// ---- the cut made by the save worker -------------------------------------------------------
// The page thread sends each group as a text message (serialize.ts: the texts of the items the
// worker lacks) and the long texts it has not sent yet; the worker joins the areas, names them
// and writes. The whole area texts are then never built on the page thread.

export interface SplitMessage {
  keys: string[];
  groups: { group: string; msg: TextMessage; docs: string[] }[];
  /** Long texts the worker does not have yet, by name. */
  texts: Record<string, string>;
  /** The parts the page knows to be on disk. */
  onDisk: string[];
}

/** The page thread's half: the message for the next document. */
export function createSplitFeed() {
  const feeds = new Map<string, ReturnType<typeof createTextFeed>>();
  let given = new Set<string>();
  function message(doc: Obj, onDisk: ReadonlySet<string>): SplitMessage {
    const byGroup = keysByGroup(doc);
    const groups: SplitMessage["groups"] = [];
    const texts: Record<string, string> = {};
    const now = new Set<string>();
    for (const g of GROUPS) {
      const keys = byGroup.get(g);
      if (!keys) { feeds.delete(g); continue; }
      const { obj, docs } = groupValue(keys, doc);
      let feed = feeds.get(g);
      if (!feed) { feed = createTextFeed(); feeds.set(g, feed); }
      for (const [name, text] of docs) {
        if (!given.has(name) && !now.has(name)) texts[name] = text;
        now.add(name);
      }
      groups.push({ group: g, msg: feed.message(obj), docs: docs.map(([name]) => name) });
    }
    // The worker keeps the long texts of the last message only.
    given = now;
    return { keys: Object.keys(doc), groups, texts, onDisk: [...onDisk] };
  }
  /** After a lost worker: the next message carries everything. */
  function forget() { feeds.clear(); given = new Set(); }
  return { message, forget };
}

/** The worker's half: the index and every part of the document a message describes. */
export function createSplitTable() {
  let tables = new Map<string, ReturnType<typeof createTextTable>>();
  let texts = new Map<string, string>();
  function apply(m: SplitMessage): { index: string; all: Record<string, string> } {
    const nextTables = new Map<string, ReturnType<typeof createTextTable>>();
    const nextTexts = new Map<string, string>();
    const areas: Area[] = [];
    for (const { group, msg, docs: names } of m.groups) {
      const table = tables.get(group) ?? createTextTable();
      table.apply(msg);
      nextTables.set(group, table);
      const docs: [string, string][] = names.map((name) => {
        const text = m.texts[name] ?? nextTexts.get(name) ?? texts.get(name);
        if (text === undefined) throw new Error("split table: long text " + name + " unknown");
        nextTexts.set(name, text);
        return [name, text];
      });
      const text = table.text();
      areas.push({ group, name: areaName(group, text), text, docs });
    }
    tables = nextTables;
    texts = nextTexts;
    return assemble(m.keys, areas);
  }
  /** Item texts of one group's area sent ahead of the message that lists them. */
  function stage(group: string, texts: Record<number, string>) {
    let table = tables.get(group);
    if (!table) { table = createTextTable(); tables.set(group, table); }
    table.stage(texts);
  }
  return { apply, stage };
}

// ---- the page's own writer and the reader ---------------------------------------------------

export function createSplitStore(io: {
  write: SplitWriteCall; read: SplitReadCall; now?: () => number; serialize?: (v: Obj) => string;
  /** Whether serialize(value) is `text`; may take its time (a slice at a time). */
  same?: (value: Obj, text: string) => Promise<boolean>;
}) {
  const now = io.now ?? (() => performance.now());
  const serialize = io.serialize ?? JSON.stringify;
  const same = io.same ?? (async (value: Obj, text: string) => serialize(value) === text);
  const groups = new Map<string, GroupMemory>();
  let onDisk = new Set<string>();
  // The areas the last read found (by group: name and text), until the load has compared them.
  let readAreas: Map<string, { name: string; text: string }> | null = null;

  function cutGroup(group: string, keys: string[], doc: Obj): GroupMemory {
    const values = keys.map((k) => doc[k]);
    const last = groups.get(group);
    if (last && last.keys.length === keys.length && last.keys.every((k, i) => k === keys[i]) &&
        last.values.every((v, i) => v === values[i])) return last;
    const { obj, docs } = groupValue(keys, doc);
    const text = serialize(obj);
    const mem = { keys, values, area: { group, name: areaName(group, text), text, docs } };
    groups.set(group, mem);
    return mem;
  }

  /** The index and every part of the document as it would be written now. */
  function cut(doc: Obj) {
    const byGroup = keysByGroup(doc);
    const areas: Area[] = [];
    for (const g of GROUPS) {
      const gk = byGroup.get(g);
      if (gk) areas.push(cutGroup(g, gk, doc).area);
    }
    return assemble(Object.keys(doc), areas);
  }

  /** True when writing the document would send no part and an index equal to `head`. */
  function unchanged(doc: Obj, head: string): boolean {
    // Every index this writer makes starts so: a head that does not (a whole document read
    // before the split form was chosen) is no index of any cut, and the cut is not made.
    if (!head.startsWith(INDEX_START)) return false;
    return writesNothing(cut(doc), head);
  }

  // A cut whose write would send no part and an index equal to `head`.
  const writesNothing = ({ index, all }: { index: string; all: Record<string, string> }, head: string) =>
    index === head && Object.keys(all).every((n) => onDisk.has(n));

  /** As unchanged, but each area is compared with the text the last read found for it, through
   *  `same`, rather than cut and named whole; once per read (then as unchanged). */
  async function sameAsRead(doc: Obj, head: string): Promise<boolean> {
    const read = readAreas;
    readAreas = null;
    if (!read) return unchanged(doc, head);
    const byGroup = keysByGroup(doc);
    const areas: Area[] = [];
    const kept: [string, GroupMemory][] = [];
    for (const g of GROUPS) {
      const keys = byGroup.get(g);
      if (!keys) continue;
      const was = read.get(g);
      if (!was) return false;
      const values = keys.map((k) => doc[k]);
      const { obj, docs } = groupValue(keys, doc);
      // A part stored under a name not its own is written again, as a cut would.
      if (!(await same(obj, was.text)) || areaName(g, was.text) !== was.name) return false;
      const area = { group: g, name: was.name, text: was.text, docs };
      areas.push(area);
      kept.push([g, { keys, values, area }]);
    }
    if (!writesNothing(assemble(Object.keys(doc), areas), head)) return false;
    // The areas are what a cut of this document gives: the next write starts from them.
    for (const [g, mem] of kept) groups.set(g, mem);
    return true;
  }

  /** Cuts the document and stores the parts the back end lacks, then the index. */
  async function write(doc: Obj): Promise<SplitStats> {
    readAreas = null;
    const t0 = now();
    const { index, all } = cut(doc);
    const t1 = now();
    const done = await sendCut(index, all, onDisk, io.write);
    onDisk = new Set(done.keep);
    return { cutMs: t1 - t0, callMs: now() - t1, ...sentFigures(done), retry: done.retry };
  }

  /** After a write made elsewhere (the save worker): the parts the store now holds. */
  function stored(keep: string[]) { onDisk = new Set(keep); readAreas = null; }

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
    const found = new Map<string, { name: string; text: string }>();
    for (const [g, name] of Object.entries(areas)) {
      const t = text(name);
      parsed.set(g, JSON.parse(t));
      found.set(g, { name, text: t });
    }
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
    readAreas = found;
    return doc;
  }

  return { write, read, unchanged, sameAsRead, stored, onDisk: () => new Set(onDisk) };
}
export type SplitStore = ReturnType<typeof createSplitStore>;
