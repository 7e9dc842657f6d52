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

/** JSON.stringify(doc), reusing the texts of the top-level values and list items it has seen. */
export function documentText(doc: Obj): string {
  if (!plain(doc)) return JSON.stringify(doc);
  const out: string[] = [];
  for (const k in doc) {
    if (!Object.hasOwn(doc, k)) continue;
    const v = doc[k];
    // Records with toJSON (none in a document, but cheap to respect) go the general way.
    const t = Array.isArray(v) && !("toJSON" in v) ? listText(v) : valueText(v);
    if (t !== undefined) out.push(JSON.stringify(k) + ":" + t);
  }
  return "{" + out.join(",") + "}";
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
