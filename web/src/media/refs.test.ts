import { describe, expect, it } from "vitest";
import { createMediaRefs, dataUrlExt, fileExt, INDEX_WAIT_MS, INLINE_MAX, movedRows, REF_TEXT } from "./refs";

/** Timers run only when the test moves the clock. */
function fakeClock() {
  let now = 1_000_000;
  const due = new Map<number, { at: number; fn: () => void }>();
  let next = 0;
  return {
    now: () => now,
    timers: {
      set(fn: () => void, ms: number) { const id = ++next; due.set(id, { at: now + ms, fn }); return id; },
      clear(h: unknown) { due.delete(h as number); },
    },
    advance(ms: number) {
      now += ms;
      for (const [id, t] of [...due]) if (t.at <= now) { due.delete(id); t.fn(); }
    },
  };
}

function setup() {
  const clock = fakeClock();
  const calls: string[] = [];
  const stamps = new Map<string, string>([["/ext/a.png", "10-1"]]);
  // While set, stamp requests wait for it: a resolution held in flight.
  let stampGate: Promise<void> | null = null;
  let folderCalls = 0;
  const refs = createMediaRefs({
    cmd: {
      getMediaPath: async (rel) => { calls.push("media " + rel); return "/store/media/" + rel; },
      getFolderPath: async (id) => { folderCalls++; calls.push("folder " + id); return id === "lost" ? "" : "/store/tasks/" + id; },
      allowAssetPath: async (p) => { calls.push("allow " + p); },
      projfsStamp: async (p) => { if (stampGate) await stampGate; return stamps.get(p) ?? null; },
      saveMedia: async (b64, ext) => { calls.push(`save ${ext} ${b64}`); return "m1." + ext; },
      saveMediaFromPath: async (p) => { calls.push("from " + p); return "m2.png"; },
      uploadMedia: async (f, ext) => { calls.push(`upload ${ext} ${f.size}`); return "m3." + ext; },
    },
    assetUrl: (p) => "http://127.0.0.1:9/asset/" + encodeURIComponent(p),
    now: clock.now,
    timers: clock.timers,
    readDataUrl: async (f) => "data:image/png;base64," + String(f.size),
  });
  /** Holds every stamp request until the returned release is called. */
  const holdStamps = () => { let release!: () => void; stampGate = new Promise((r) => { release = r; }); return () => { stampGate = null; release(); }; };
  return { refs, clock, calls, stamps, holdStamps, folderCalls: () => folderCalls };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("resolving references", () => {
  it("a library reference resolved before the index arrives waits for it", async () => {
    const s = setup();
    let got: string | null = null;
    const p = s.refs.resolve("library://r1").then((u) => { got = u; });
    await flush();
    expect(got).toBeNull();
    s.refs.setIndex([{ id: "r1", extPath: "/ext/a.png", name: "a.png" }]);
    await p;
    expect(got).toBe("http://127.0.0.1:9/asset/%2Fext%2Fa.png?v=" + encodeURIComponent("r1.10-1"));
    expect(s.calls).toContain("allow /ext/a.png");
  });

  it("an id still unknown after the index wait fails, and the failure is not cached", async () => {
    const s = setup();
    let settled = false;
    const p = s.refs.resolve("library://nope");
    p.then(() => { settled = true; }, () => { settled = true; });
    await flush();
    s.clock.advance(INDEX_WAIT_MS - 1);
    await flush();
    expect(settled).toBe(false);
    s.clock.advance(1);
    await expect(p).rejects.toThrow(REF_TEXT.unknown);
    s.refs.noteRow({ id: "nope", ownerId: "t1", name: "x.png" });
    await expect(s.refs.resolve("library://nope")).resolves.toBe("http://127.0.0.1:9/asset/%2Fstore%2Ftasks%2Ft1%2Fx.png?v=nope.");
  });

  it.each([
    [{ id: "r", name: "x.png" }, REF_TEXT.noData],
    [{ id: "r", ownerId: "lost", name: "x.png" }, REF_TEXT.noFolder],
  ])("row %j fails with its cause", async (row, why) => {
    const s = setup();
    s.refs.setIndex([row]);
    await expect(s.refs.resolve("library://r")).rejects.toThrow(why);
  });

  it("caches per reference; concurrent resolutions share one request; other texts pass unchanged", async () => {
    const s = setup();
    s.refs.setIndex([{ id: "r", ownerId: "t1", name: "x.png" }]);
    const [a, b] = await Promise.all([s.refs.resolve("library://r"), s.refs.resolve("library://r")]);
    expect(a).toBe(b);
    await s.refs.resolve("library://r");
    expect(s.folderCalls()).toBe(1);
    expect(s.refs.cached("library://r")).toBe(a);
    expect(await s.refs.resolve("local-media://m_1.png")).toBe("http://127.0.0.1:9/asset/%2Fstore%2Fmedia%2Fm_1.png");
    expect(await s.refs.resolve("https://example.org/a.png")).toBe("https://example.org/a.png");
    expect(await s.refs.pathOf("library://r")).toBe("/store/tasks/t1/x.png");
  });

  it("a preview prefers the row's proxy", async () => {
    const s = setup();
    s.refs.setIndex([{ id: "r", extPath: "/ext/a.mov", proxy: "/ext/a.proxy.mp4" }]);
    expect(await s.refs.resolvePreview("library://r")).toContain(encodeURIComponent("/ext/a.proxy.mp4"));
    expect(await s.refs.resolve("library://r")).toContain(encodeURIComponent("/ext/a.mov"));
  });

  it("a changed row drops its address and tells its subscribers; another row's change does not", async () => {
    const s = setup();
    const rows = [{ id: "r", ownerId: "t1", name: "x.png", size: 0 }, { id: "o", ownerId: "t1", name: "o.png", note: "a" }];
    s.refs.setIndex(rows);
    const told: string[] = [];
    s.refs.subscribe("library://r", () => told.push("r"));
    s.refs.subscribe("library://o", () => told.push("o"));
    const first = await s.refs.resolve("library://r");
    await s.refs.resolve("library://o");
    // Missing size reads as 0, missing hash as null: the same row.
    s.refs.setIndex([{ id: "r", ownerId: "t1", name: "x.png", hash: null }, { ...rows[1], note: "b" }]);
    expect(told).toEqual([]);
    expect(s.refs.cached("library://r")).toBe(first);
    s.refs.setIndex([{ id: "r", ownerId: "t1", name: "y.png" }, rows[1]]);
    expect(told).toEqual(["r"]);
    expect(s.refs.cached("library://r")).toBeNull();
    expect(await s.refs.resolve("library://r")).toContain("y.png");
    expect(s.refs.cached("library://o")).not.toBeNull();
  });

  it("a new row somebody waits for is announced", () => {
    const s = setup();
    s.refs.setIndex([]);
    const told: number[] = [];
    s.refs.subscribe("library://late", () => told.push(1));
    s.refs.setIndex([{ id: "late", extPath: "/x" }]);
    expect(told).toEqual([1]);
  });
});

describe("refreshing", () => {
  it("allows 3 refreshes of a reference per 60 seconds", async () => {
    const s = setup();
    s.refs.setIndex([{ id: "r", extPath: "/ext/a.png" }]);
    const told: number[] = [];
    s.refs.subscribe("library://r", () => told.push(s.clock.now()));
    const results: boolean[] = [];
    for (let i = 0; i < 4; i++) { results.push(s.refs.refresh("library://r")); s.clock.advance(10_000); }
    expect(results).toEqual([true, true, true, false]);
    expect(told).toHaveLength(3);
    // Another reference has its own count.
    expect(s.refs.refresh("library://other")).toBe(true);
    // 60 s after the first, one slot is free again.
    s.clock.advance(20_000);
    expect(s.refs.refresh("library://r")).toBe(true);
    expect(s.refs.refresh("library://r")).toBe(false);
  });

  it("a resolution started before a refresh does not put its old address back", async () => {
    const s = setup();
    s.refs.setIndex([{ id: "r", extPath: "/ext/a.png" }]);
    const p = s.refs.resolve("library://r");
    s.refs.refresh("library://r");
    s.stamps.set("/ext/a.png", "11-2");
    await p;
    expect(s.refs.cached("library://r")).toBeNull();
    expect(await s.refs.resolve("library://r")).toContain(encodeURIComponent("r.11-2"));
  });
});

describe("a row that changes while its address is being resolved", () => {
  it.each(["resolve", "resolvePreview"] as const)("%s: the subscriber's new resolution names the new file", async (how) => {
    const s = setup();
    s.refs.setIndex([{ id: "r", extPath: "/ext/a.png" }]);
    const release = s.holdStamps();
    const old = s.refs[how]("library://r");
    const again: Promise<string>[] = [];
    s.refs.subscribe("library://r", () => again.push(s.refs[how]("library://r")));
    s.refs.setIndex([{ id: "r", extPath: "/ext/b.png" }]);
    release();
    expect(await old).toContain(encodeURIComponent("/ext/a.png"));
    expect(again).toHaveLength(1);
    expect(await again[0]).toContain(encodeURIComponent("/ext/b.png"));
  });
});

describe("saving media", () => {
  it.each([
    ["data:image/png;base64,AAA", "png"],
    ["data:image/svg+xml;base64,AAA", "svg"],
    ["data:;base64,AAA", "jpeg"],
    ["data:image/;base64,AAA", "jpg"],
    ["data:,AAA", "jpeg"],
  ])("%s is saved as %s", (url, ext) => {
    expect(dataUrlExt(url)).toBe(ext);
  });

  it.each([["clip.MOV", "video/quicktime", "mov"], ["clip", "video/mp4", "mp4"], ["clip", "", "bin"]])("%s (%s) uploads as %s", (name, mime, ext) => {
    expect(fileExt(name, mime)).toBe(ext);
  });

  it("saves a data URL, a small file inline and a large file through the upload channel", async () => {
    const s = setup();
    expect(await s.refs.saveFromDataUrl("data:image/webp;base64,QUJD")).toBe("local-media://m1.webp");
    expect(s.calls).toContain("save webp QUJD");
    const small = Object.assign(new Blob([new Uint8Array(10)]), { name: "a.png" });
    expect(await s.refs.saveFromFile(small)).toBe("local-media://m1.png");
    const big = { size: INLINE_MAX + 1, type: "video/mp4", name: "big.mp4" } as unknown as Blob;
    expect(await s.refs.saveFromFile(big)).toBe("local-media://m3.mp4");
    expect(s.calls).toContain(`upload mp4 ${INLINE_MAX + 1}`);
    expect(await s.refs.saveFromPath("/home/u/p.png")).toBe("local-media://m2.png");
  });
});

describe("files that move", () => {
  const rows = [
    { id: "a", extPath: "/p/Ролик/Монтаж/a.mp4" },
    { id: "b", extPath: "/p/Ролик/Монтаж2/b.mp4" },
    { id: "c", extPath: "/p/Ролик/Монтаж", gone: true },
    { id: "d", ownerId: "t1", name: "d.png" },
  ];
  it.each([
    ["/p/Ролик/Монтаж/a.mp4", "/p/Ролик/x.mp4", { a: "/p/Ролик/x.mp4" }],
    ["/p/Ролик/Монтаж/", "/q/Видео", { a: "/q/Видео/a.mp4", c: "/q/Видео" }],
    ["\\p\\Ролик", "/r", { a: "/r/Монтаж/a.mp4", b: "/r/Монтаж2/b.mp4", c: "/r/Монтаж" }],
  ])("moving %s to %s repoints %j and nothing else", (from, to, want) => {
    const out = movedRows(rows, from, to);
    for (const [i, r] of out.entries()) {
      const id = rows[i].id as keyof typeof want;
      if (want[id] !== undefined) expect(r).toMatchObject({ extPath: want[id], gone: false });
      else expect(r).toBe(rows[i]);
    }
  });
  it("gives the same list back when nothing moved, so nobody is told", () => {
    expect(movedRows(rows, "/elsewhere", "/x")).toBe(rows);
  });
  it("a moved row renews its address", async () => {
    const s = setup();
    s.refs.setIndex(rows);
    const told: number[] = [];
    s.refs.subscribe("library://a", () => told.push(1));
    s.refs.setIndex(movedRows(rows, "/p/Ролик/Монтаж", "/q"));
    expect(told).toEqual([1]);
  });
});
