import { describe, expect, it } from "vitest";
import { createActionLog, describeCanvasEdit, detailText, formatEntry, addWord, type Entry } from "./actionlog";

function fixture() {
  let now = 1_000_000;
  const sent: Entry[][] = [];
  const timers: (() => void)[] = [];
  const log = createActionLog({
    now: () => now,
    push: async (e) => { sent.push(e.map((x) => ({ ...x }))); },
    setTimer: (fn) => { timers.push(fn); return timers.length; },
    clearTimer: () => { timers.length = 0; },
  });
  return { log, sent, timers, tick: (ms: number) => { now += ms; }, fire: () => timers.splice(0).forEach((f) => f()) };
}

describe("merging", () => {
  it("ten identical key presses within 1.5 s each become one entry counting x=10", () => {
    const f = fixture();
    for (let i = 0; i < 10; i++) { f.log.log("key", "key.press", { code: "KeyZ", ctrl: true }); f.tick(1400); }
    const kept = f.log.recent();
    expect(kept).toHaveLength(1);
    expect(kept[0].detail).toBe("code=KeyZ ctrl=true x=10");
  });

  it("an empty detail counts as x=2; a pause of 1.5 s or a different detail starts a new entry", () => {
    const f = fixture();
    f.log.log("ui", "settings.open");
    f.tick(100);
    f.log.log("ui", "settings.open");
    expect(f.log.recent().map((e) => e.detail)).toEqual(["x=2"]);
    f.tick(1500);
    f.log.log("ui", "settings.open");
    f.tick(10);
    f.log.log("ui", "settings.open", { area: "notes" });
    expect(f.log.recent().map((e) => e.detail)).toEqual(["x=2", undefined, "area=notes"]);
  });

  it("errors are never merged and are sent at once", async () => {
    const f = fixture();
    f.log.logError("error.command", { code: "E_IO" });
    f.log.logError("error.command", { code: "E_IO" });
    await Promise.resolve();
    expect(f.log.recent()).toHaveLength(2);
    expect(f.sent).toHaveLength(2);
    expect(f.sent[0][0]).toMatchObject({ kind: "error", ok: false, area: "app" });
  });

  it("a merged entry is queued again once, and batches go after the timer", async () => {
    const f = fixture();
    f.log.log("ui", "dialog.open");
    f.tick(10);
    f.log.log("ui", "dialog.open");
    expect(f.sent).toHaveLength(0);
    f.fire();
    await Promise.resolve();
    expect(f.sent).toEqual([[expect.objectContaining({ name: "dialog.open", detail: "x=2" })]]);
    f.tick(10);
    f.log.log("ui", "dialog.open");
    f.fire();
    await Promise.resolve();
    expect(f.sent[1]).toEqual([expect.objectContaining({ detail: "x=3" })]);
  });
});

describe("vocabularies", () => {
  it("records nothing for unknown names or kinds", () => {
    const f = fixture();
    expect(f.log.log("tool", "tool.magic")).toBeNull();
    expect(f.log.log("nope", "key.press")).toBeNull();
    expect(f.log.recent()).toHaveLength(0);
  });

  it("uses the current area unless one is given first", () => {
    const f = fixture();
    f.log.setArea("canvas");
    f.log.setArea("nowhere");
    expect(f.log.log("tool", "tool.pen")!.area).toBe("canvas");
    expect(f.log.log("edit", "tool", "tool.blade")!.area).toBe("edit");
  });

  it.each([
    [{ path: "/home/me/secret.txt" }, undefined],
    [{ n: 2.34567 }, "n=2.346"],
    [{ code: "KeyA", ok: true, v: "1.2.3", e: "E_NOT_FOUND", h: "http:404", net: "net:offline" }, "code=KeyA ok=true v=1.2.3 e=E_NOT_FOUND h=http:404 net=net:offline"],
    [{ Bad: 1, x: Infinity, y: "typed words", z: "img" }, "z=img"],
    [{ a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, i: 9 }, "a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8"],
  ])("detail %j → %s", (detail, want) => expect(detailText(detail)).toBe(want));

  it("accepts run-time words only under the word rule", () => {
    expect(addWord("Upper")).toBe(false);
    expect(addWord("flux_pro-1.1")).toBe(true);
    expect(detailText({ task: "flux_pro-1.1" })).toBe("task=flux_pro-1.1");
  });
});

describe("gestures, clear, formatting, canvas edits", () => {
  it("logs a gesture with its duration only after a start", () => {
    const f = fixture();
    expect(f.log.gestureEnd("g")).toBeNull();
    f.log.gestureStart("g");
    f.tick(250);
    expect(f.log.gestureEnd("g", { kind: "pen" })!.detail).toBe("ms=250 kind=pen");
  });

  it("clear empties memory and queue, then logs log.clear", async () => {
    const f = fixture();
    f.log.log("ui", "dialog.open");
    await f.log.clear();
    expect(f.log.recent().map((e) => e.name)).toEqual(["log.clear"]);
  });

  it("formats an entry for display", () => {
    const t = new Date(2024, 0, 2, 3, 4, 5).getTime();
    expect(formatEntry({ t, area: "notes", kind: "error", name: "error.crash", detail: "area=notes", ok: false }, (a) => a.toUpperCase()))
      .toBe("03:04:05  NOTES · error · error.crash  area=notes ✗");
  });

  it.each([
    [{ a: { type: "img" } }, { a: { type: "img", masks: [{ points: [1, 2, 3] }] } }, "mask.create", { n: 1, points: 3, target: "img" }],
    [{ a: { type: "img", masks: [{}, {}] } }, { a: { type: "img", masks: [{}] } }, "mask.delete", { n: 1 }],
    [{}, { a: { type: "weird" }, b: { type: "text" } }, "layer.add", { n: 2, type: "object" }],
    [{ a: { type: "text" } }, {}, "layer.delete", { n: 1, type: "text" }],
    [{ a: { type: "text" } }, { b: { type: "text" } }, "canvas.edit", { add: 1, del: 1, mod: 0 }],
  ])("canvas edit %j → %j", (before, after, name, detail) => expect(describeCanvasEdit(before, after)).toEqual({ name, detail }));
});
