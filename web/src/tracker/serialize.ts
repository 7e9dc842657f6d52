// The document's JSON text, built from the texts of its records. Documents are never changed in
// place, so a record that kept its identity keeps its text: after an edit only the records that
// changed are serialised again. The result is exactly JSON.stringify's.

type Obj = Record<string, unknown>;

const texts = new WeakMap<object, string>();

function valueText(v: unknown): string | undefined {
  if (typeof v !== "object" || v === null) return JSON.stringify(v);
  let t = texts.get(v);
  if (t === undefined) {
    t = JSON.stringify(v);
    texts.set(v, t);
  }
  return t;
}

function listText(list: unknown[]): string {
  let t = texts.get(list);
  if (t !== undefined) return t;
  const out = new Array<string>(list.length);
  for (let i = 0; i < list.length; i++) out[i] = valueText(list[i]) ?? "null";
  t = "[" + out.join(",") + "]";
  texts.set(list, t);
  return t;
}

const plain = (v: unknown): v is Obj =>
  typeof v === "object" && v !== null && !Array.isArray(v) && Object.getPrototypeOf(v) === Object.prototype;

// The members a document's text has, in order: each key's text with its list (written item by
// item) or its value's text; what JSON.stringify leaves out is left out.
function members(doc: Obj): [string, unknown[] | string][] {
  const out: [string, unknown[] | string][] = [];
  for (const k in doc) {
    if (!Object.hasOwn(doc, k)) continue;
    const v = doc[k];
    // Records with toJSON (none in a document, but cheap to respect) go the general way.
    const t = Array.isArray(v) && !("toJSON" in v) ? v : valueText(v);
    if (t !== undefined) out.push([JSON.stringify(k) + ":", t]);
  }
  return out;
}

/** JSON.stringify(doc), reusing the texts of the top-level values and list items it has seen. */
export function documentText(doc: Obj): string {
  if (!plain(doc)) return JSON.stringify(doc);
  return "{" + members(doc).map(([key, v]) => key + (typeof v === "string" ? v : listText(v))).join(",") + "}";
}

/** Whether documentText(doc) is `text`, compared record by record, a slice at a time, without
 *  building the whole text. */
export async function sameText(doc: Obj, text: string, pause?: () => Promise<void>, sliceMs = 8, clock = () => performance.now()): Promise<boolean> {
  if (!plain(doc)) return JSON.stringify(doc) === text;
  let pos = 0;
  let start = clock();
  const take = (t: string) => {
    if (!text.startsWith(t, pos)) return false;
    pos += t.length;
    return true;
  };
  if (!take("{")) return false;
  let sep = "";
  for (const [key, v] of members(doc)) {
    if (!take(sep + key)) return false;
    sep = ",";
    const whole = typeof v === "string" ? v : texts.get(v);
    if (whole !== undefined) { if (!take(whole)) return false; continue; }
    const list = v as unknown[];
    if (!take("[")) return false;
    for (let i = 0; i < list.length; i++) {
      if ((i > 0 && !take(",")) || !take(valueText(list[i]) ?? "null")) return false;
      if (pause && clock() - start > sliceMs) { await pause(); start = clock(); }
    }
    if (!take("]")) return false;
  }
  return take("}") && pos === text.length;
}

/** Works out the texts of a document's records ahead, a slice at a time; resolves when done. */
export async function warmTexts(doc: Obj, pause: () => Promise<void>, sliceMs = 8, clock = () => performance.now()): Promise<void> {
  let start = clock();
  for (const k in doc) {
    const v = doc[k];
    if (!Array.isArray(v)) { valueText(v); continue; }
    for (const item of v) {
      valueText(item);
      if (clock() - start > sliceMs) { await pause(); start = clock(); }
    }
  }
}

// ---- the document text kept by a worker --------------------------------------------------
// The page thread sends only what the worker lacks: each list as the numbers of its items, with
// the texts of items the worker has not seen; other top-level values as their text when it
// changed. The worker joins the texts and sends the save, so the whole text never passes
// through the page thread again.

export interface TextMessage {
  keys: string[];
  /** Per list key: item numbers (0 for an item without identity, then its text is in `loose`). */
  lists: Record<string, number[]>;
  loose: Record<string, Record<number, string>>;
  /** Texts of new list items by number. */
  items: Record<number, string>;
  /** Texts of top-level values that changed (lists not included). */
  values: Record<string, string>;
}

/** The page thread's half: what a message for the next document must carry. */
export function createTextFeed() {
  const numbers = new WeakMap<object, number>();
  let next = 1;
  let known = new Set<number>();
  const sentValues = new Map<string, unknown>();

  /** The message for `doc`; `known` then holds exactly the items of `doc`. */
  function message(doc: Obj): TextMessage {
    const msg: TextMessage = { keys: [], lists: {}, loose: {}, items: {}, values: {} };
    const now = new Set<number>();
    for (const k in doc) {
      if (!Object.hasOwn(doc, k)) continue;
      const v = doc[k];
      if (v === undefined || typeof v === "function") continue;
      msg.keys.push(k);
      if (!Array.isArray(v)) {
        if (sentValues.get(k) !== v || !sentValues.has(k)) { msg.values[k] = valueText(v) ?? "null"; sentValues.set(k, v); }
        continue;
      }
      sentValues.delete(k);
      const nums = new Array<number>(v.length);
      for (let i = 0; i < v.length; i++) {
        const item = v[i];
        if (typeof item !== "object" || item === null) {
          nums[i] = 0;
          (msg.loose[k] ??= {})[i] = valueText(item) ?? "null";
          continue;
        }
        let n = numbers.get(item);
        if (n === undefined) { n = next++; numbers.set(item, n); }
        nums[i] = n;
        if (!known.has(n) && !(n in msg.items)) msg.items[n] = valueText(item)!;
        now.add(n);
      }
      msg.lists[k] = nums;
    }
    known = now;
    return msg;
  }
  /** After a lost worker: the next message carries everything. */
  function forget() { known = new Set(); sentValues.clear(); }
  return { message, forget };
}

/** The worker's half: applies messages and gives the document text. */
export function createTextTable() {
  let items = new Map<number, string>();
  let staged = new Map<number, string>();
  const values = new Map<string, string>();
  let last: TextMessage | null = null;

  /** Texts of new items sent ahead of the message that lists them (a large first message in slices). */
  function stage(texts: Record<number, string>) {
    for (const [n, t] of Object.entries(texts)) staged.set(Number(n), t);
  }

  function apply(msg: TextMessage) {
    const kept = new Map<number, string>();
    for (const [k, nums] of Object.entries(msg.lists)) {
      for (const n of nums) {
        if (n === 0 || kept.has(n)) continue;
        const t = msg.items[n] ?? staged.get(n) ?? items.get(n);
        if (t === undefined) throw new Error("text table: item " + n + " unknown");
        kept.set(n, t);
      }
      values.delete(k);
    }
    for (const [k, t] of Object.entries(msg.values)) values.set(k, t);
    items = kept;
    staged = new Map();
    last = msg;
  }

  function text(): string {
    if (!last) throw new Error("text table: nothing applied");
    const out: string[] = [];
    for (const k of last.keys) {
      const nums = last.lists[k];
      let t: string | undefined;
      if (nums) {
        const loose = last.loose[k] ?? {};
        const parts = new Array<string>(nums.length);
        for (let i = 0; i < nums.length; i++) parts[i] = nums[i] === 0 ? loose[i] : items.get(nums[i])!;
        t = "[" + parts.join(",") + "]";
      } else t = values.get(k);
      if (t === undefined) throw new Error("text table: value " + k + " unknown");
      out.push(JSON.stringify(k) + ":" + t);
    }
    return "{" + out.join(",") + "}";
  }
  return { apply, stage, text };
}
