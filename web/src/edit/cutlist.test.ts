import { describe, expect, it } from "vitest";
import { allCompositions, cutListContent, newCutTab, readCutList, withCutList, wouldCycle } from "./cutlist";
import { createQueue } from "./queue";
import type { RunResult } from "./run";

describe("cut lists in edit tabs", () => {
  it("a cut list reads back as it was written, its length the end of its last clip", () => {
    const tab = newCutTab("cut1", "Мой монтаж");
    const comp = readCutList(tab)!;
    const clips = [
      { id: "a", kind: "video" as const, src: "/m/a.mp4", in: 1, out: 3, at: 0, muted: true },
      { id: "b", kind: "video" as const, src: "", comp: "scene-inner", in: 0, out: 1, at: 2.5 },
    ];
    const back = readCutList({ ...tab, content: cutListContent({ ...comp, clips }) })!;
    expect(back).toEqual({ id: "cut1", name: "Мой монтаж", w: 640, h: 360, fps: 25, bg: "#000000", duration: 3.5, clips });
  });

  it.each([
    ["another version", '{"v":2,"clips":[]}'],
    ["not JSON", "{"],
    ["a canvas tab's text", '{"items":[]}'],
  ])("a tab that is not a cut list is left alone: %s", (_, content) => {
    expect(readCutList({ id: "x", type: "edit", content })).toBeNull();
  });

  it("clips without a source go, bad numbers take safe values", () => {
    const c = readCutList({ id: "x", type: "edit", content: JSON.stringify({ v: 1, w: -5, fps: "25", clips: [
      { src: "" }, null, { src: "/a.wav", kind: "audio", in: 2, out: 1, at: -3 },
    ] }) })!;
    expect(c).toMatchObject({ w: 640, fps: 25, clips: [{ id: "c2", kind: "audio", src: "/a.wav", in: 2, out: 2, at: 0 }] });
  });

  it("the document keeps the tab in its unit, replaced in place or appended", () => {
    const doc = { units: [{ id: "u1", tabs: [{ id: "t", type: "canvas", content: "{}" }] }, { id: "u2", tabs: [] }] };
    const once = withCutList(doc, "u1", newCutTab("c", "A"));
    const twice = withCutList(once, "u1", { ...newCutTab("c", "B") });
    expect(twice.units[0].tabs.map((t: any) => [t.id, t.name ?? null])).toEqual([["t", null], ["c", "B"]]);
    expect(twice.units[1]).toBe(doc.units[1]);
    expect(allCompositions(twice.units).map((c) => c.id)).toEqual(["scene-bars", "scene-inner", "scene-outer", "c"]);
  });

  it("placing a composition that already holds this one would nest it in itself", () => {
    const comps: Record<string, any> = {
      a: { clips: [{ comp: "b" }] }, b: { clips: [{ comp: "c" }] }, c: { clips: [] },
    };
    const lookup = (id: string) => comps[id];
    expect(wouldCycle("c", "a", lookup)).toBe(true);
    expect(wouldCycle("a", "c", lookup)).toBe(false);
    expect(wouldCycle("a", "a", lookup)).toBe(true);
  });
});

describe("the export queue", () => {
  const deferred = () => { let resolve!: (r: RunResult) => void; const done = new Promise<RunResult>((r) => { resolve = r; }); return { resolve, done }; };

  it("runs one at a time in order; a waiting one cancels at once, a running one through its run", async () => {
    const q = createQueue();
    const runs = [deferred(), deferred(), deferred()];
    const cancels: number[] = [];
    let started = 0;
    const ids = runs.map((r, i) => q.add("job " + i, (report) => {
      started++;
      report("encode", 0.25);
      return { control: { cancel: () => cancels.push(i), cancelled: false }, done: r.done };
    }));
    expect(started).toBe(1);
    expect(q.items().map((i) => i.state)).toEqual(["running", "waiting", "waiting"]);
    expect(q.items()[0]).toMatchObject({ phase: "encode", ratio: 0.25 });
    q.cancel(ids[1]);
    q.cancel(ids[0]);
    expect(cancels).toEqual([0]);
    runs[0].resolve({ status: "cancelled" });
    await runs[0].done;
    await new Promise<void>((r) => { const off = q.subscribe(() => { if (q.items()[2].state === "running") { off(); r(); } }); });
    expect(q.items().map((i) => i.state)).toEqual(["cancelled", "cancelled", "running"]);
    runs[2].resolve({ status: "done", path: "/x.mp4", warnings: ["w"], encoder: "" });
    await new Promise<void>((r) => { const off = q.subscribe(() => { if (q.items()[2].state === "done") { off(); r(); } }); });
    expect(q.items()[2]).toMatchObject({ path: "/x.mp4", warnings: ["w"], ratio: 1 });
    q.clear();
    expect(q.items()).toEqual([]);
  });
});
