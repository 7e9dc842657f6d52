import { describe, expect, it } from "vitest";
import { createTextFeed, createTextTable, documentText, sameText } from "./serialize";

// The page thread's feed and the worker's table, joined as the save worker joins them.
describe("the document text kept by a worker", () => {
  const t = (id: string, title = id) => ({ id, title });
  const base = { schemaVersion: 19, tasks: [t("a"), t("b"), t("c")], notes: [1, "x", null], settings: { ui: {} } };

  it("gives JSON.stringify's text after every kind of change, sending only what the worker lacks", () => {
    const feed = createTextFeed();
    const table = createTextTable();
    const steps: [string, (d: any) => any, number][] = [
      ["first document", (d) => d, 3],
      ["unchanged", (d) => ({ ...d }), 0],
      ["one task edited", (d) => ({ ...d, tasks: d.tasks.map((x: any) => (x.id === "b" ? { ...x, title: "B" } : x)) }), 1],
      ["one inserted in front", (d) => ({ ...d, tasks: [t("z"), ...d.tasks] }), 1],
      ["one removed, order turned", (d) => ({ ...d, tasks: d.tasks.filter((x: any) => x.id !== "a").reverse() }), 0],
      ["the same record twice", (d) => ({ ...d, tasks: [...d.tasks, d.tasks[0]] }), 0],
      ["settings changed, a key added, undefined left out", (d) => ({ ...d, settings: { ui: { lang: "ru" } }, extra: [], gone: undefined }), 0],
      ["a list becomes a value", (d) => ({ ...d, notes: { n: 1 } }), 0],
      ["a key removed", (d) => { const { extra: _e, ...rest } = d; return rest; }, 0],
    ];
    let doc: any = base;
    let sentValues = 0;
    for (const [what, change, newItems] of steps) {
      doc = change(doc);
      const msg = feed.message(doc);
      expect(Object.keys(msg.items).length, what).toBe(newItems);
      sentValues += Object.keys(msg.values).length;
      // What crosses to the worker is a copy, as postMessage makes it.
      table.apply(structuredClone(msg));
      expect(table.text(), what).toBe(JSON.stringify(doc));
    }
    // schemaVersion and settings first, then settings and notes again; nothing more.
    expect(sentValues).toBe(4);
  });

  it("after forget the next message carries everything, for a fresh worker", () => {
    const feed = createTextFeed();
    createTextTable().apply(feed.message(base));
    feed.forget();
    const fresh = createTextTable();
    fresh.apply(feed.message(base));
    expect(fresh.text()).toBe(JSON.stringify(base));
  });

  it("a worker that missed a message refuses rather than writing a wrong text", () => {
    const feed = createTextFeed();
    const table = createTextTable();
    feed.message(base);
    expect(() => table.apply(feed.message({ ...base, tasks: [...base.tasks, t("d")] }))).toThrow(/unknown/);
  });
});

describe("comparing a document with a stored text", () => {
  const doc = {
    schemaVersion: 19,
    tasks: [{ id: "a", title: "Монтаж «ролика» 🎬" }, { id: "b", title: "x\n\"y\"" }, 7, null],
    empty: [],
    gone: undefined,
    settings: { ui: {}, theme: "dark" },
    last: "конец",
  };
  const text = documentText(doc);

  it.each<[string, string, boolean]>([
    ["its own text", text, true],
    ["JSON.stringify's text", JSON.stringify(doc), true],
    ["one character changed inside a record", text.replace("ролика", "ролик."), false],
    ["one character more at the end", text + " ", false],
    ["the last character missing", text.slice(0, -1), false],
    ["a list shorter by one item", text.replace(",7,null]", ",7]"), false],
    ["the keys in another order", JSON.stringify({ ...doc, schemaVersion: undefined, tail: 1 }), false],
    ["the same text pretty-printed", JSON.stringify(doc, null, 2), false],
    ["nothing", "", false],
  ])("%s", async (_, stored, same) => {
    expect(await sameText(doc, stored)).toBe(same);
    // In slices: a pause after every item, on a clock that moves a tick per look.
    let tick = 0;
    expect(await sameText(doc, stored, async () => {}, 0, () => tick++)).toBe(same);
  });

  it("pauses between slices of a long list, and gives the answer of one whole comparison", async () => {
    const long = { tasks: Array.from({ length: 50 }, (_, i) => ({ id: "t" + i })) };
    let tick = 0, pauses = 0;
    // A list whose whole text is known is compared at once: a copy of it is not.
    expect(await sameText({ tasks: [...long.tasks] }, documentText(long), async () => { pauses++; }, 5, () => tick++)).toBe(true);
    expect(pauses).toBeGreaterThan(5);
  });
});
