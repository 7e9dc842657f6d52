import { afterEach, describe, expect, it, vi } from "vitest";
import { orderBackups, parseSnapshot, readSnapshot, restoreSnapshot } from "./backups";
import { replaceDocument } from "./useManage";
import { createSplitStore } from "../tracker/split";
import { createTrackerStore, store, type Commands, type TrackerDoc } from "../tracker/store";

describe("snapshots", () => {
  it.each([
    [null, "empty"], ["", "empty"], ["  \n", "empty"], ["{", "corrupt"], ["[1,2]", "corrupt"], ["42", "corrupt"], ["null", "corrupt"],
    ['{"schemaVersion":20,"tasks":[]}', "newer"],
  ])("refuses %j as %s", (text, why) => expect(parseSnapshot(text)).toEqual({ ok: false, why }));

  it("reads a document and counts its tasks", () => {
    const r = parseSnapshot('\ufeff{"schemaVersion":19,"tasks":[{"id":"a"},{"id":"b"}]}');
    expect(r).toMatchObject({ ok: true, tasks: 2 });
    expect(parseSnapshot('{"tasks":{}}')).toMatchObject({ ok: true, tasks: 0, doc: { schemaVersion: 19 } });
  });

  it("lists daily snapshots newest first, then the other copies", () => {
    const list = [
      { filename: "2025-03-01.json", date: "2025-03-01" },
      { filename: "conflict-2025-03-04T10-00-00.json", date: "conflict-2025-03-04T10-00-00" },
      { filename: "2025-03-03.json", date: "2025-03-03" },
    ];
    expect(orderBackups(list).map((b) => b.filename)).toEqual(["2025-03-03.json", "2025-03-01.json", "conflict-2025-03-04T10-00-00.json"]);
  });

  describe("restoring a snapshot of either form", () => {
    const doc = {
      schemaVersion: 19,
      tasks: [{ id: "a", title: "one" }, { id: "b", title: "two" }],
      notes: [{ id: "n1", content: "x".repeat(5000) }],
      settings: { wizardDone: true },
    };

    // The split form of `doc` as the page writes it: the index text and the parts it names.
    async function splitForm() {
      let index = "";
      const parts = new Map<string, string>();
      const writer = createSplitStore({
        write: async (head, sent) => { index = head; for (const [k, v] of Object.entries(sent)) parts.set(k, v); },
        read: async () => ({}),
      });
      await writer.write(doc);
      return { index, parts };
    }

    // A store over a back end that answers the parts it holds, or fails the read outright.
    function storeOver(parts: Map<string, string>, readFails: boolean) {
      const cmd = {
        splitRead: async (names: string[]) => {
          if (readFails) throw new Error("split_read: disk gone");
          return Object.fromEntries(names.filter((n) => parts.has(n)).map((n) => [n, parts.get(n)!]));
        },
        splitWrite: async () => [],
      } as unknown as Commands;
      return createTrackerStore({
        cmd, timers: { set: () => null, clear: () => {} }, now: () => 0, clock: () => 0, storage: null, hooks: {},
      });
    }

    const later = (index: string) => {
      const o = JSON.parse(index);
      return JSON.stringify({ ...o, split: { ...o.split, v: o.split.v + 1 } });
    };
    const withoutTasksPart = (parts: Map<string, string>) =>
      new Map([...parts].filter(([name]) => !name.startsWith("a-manage-")));

    it.each([
      { name: "a whole form snapshot", text: () => JSON.stringify(doc), whole: true },
      { name: "a split index whose parts are readable", whole: true },
      { name: "a later split form", text: later, why: "newer" },
      { name: "a split index whose part is gone", parts: withoutTasksPart, why: "corrupt" },
      { name: "a split index whose part read fails", readFails: true, why: "corrupt" },
    ] as { name: string; text?: (index: string) => string; parts?: (p: Map<string, string>) => Map<string, string>; readFails?: boolean; whole?: boolean; why?: string }[])(
      "$name", async ({ text, parts, readFails, whole, why }) => {
        const form = await splitForm();
        const s = storeOver(parts ? parts(form.parts) : form.parts, !!readFails);
        const snap = await readSnapshot(text ? text(form.index) : form.index, s.readSplitSnapshot);
        if (whole) expect(snap).toEqual({ ok: true, doc, tasks: 2 });
        else expect(snap).toEqual({ ok: false, why });
      });
  });
});

describe("putting a snapshot in place", () => {
  const snapshot = { schemaVersion: 19, tasks: [{ id: "s", title: "from the snapshot" }] };
  // The page's own store and change path; its debounced save never fires under fake timers.
  const restoreInto = (readOnly: boolean) => {
    const before: TrackerDoc = { schemaVersion: 19, tasks: [{ id: "cur", title: "current" }] };
    store.setReadOnly(false);
    store.persist(before);
    store.setReadOnly(readOnly);
    const flush = vi.fn(async () => {});
    const done = restoreSnapshot(JSON.stringify(snapshot), {
      readSplit: store.readSplitSnapshot, prepare: (d) => d, replace: (d) => replaceDocument(d), flush,
    });
    return { before, done, flush };
  };
  afterEach(() => { store.setReadOnly(true); vi.useRealTimers(); });

  it("succeeds only when the document was replaced; a base gone read-only keeps its own", async () => {
    vi.useFakeTimers();
    const writable = restoreInto(false);
    expect(await writable.done).toEqual({ ok: true });
    expect(store.get().data).toEqual(snapshot);
    expect(writable.flush).toHaveBeenCalled();

    const readOnly = restoreInto(true);
    expect(await readOnly.done).toEqual({ ok: false, why: "notRestored" });
    expect(store.get().data).toBe(readOnly.before);
  });
});
