import { describe, expect, it } from "vitest";
import { createCore, type Transport } from "./core";
import { createJobRouter, routeId } from "./events";

// A core whose events the test pushes itself, with a count of live registrations per event.
function harness() {
  let emit: (name: string, payload: unknown) => void = () => {};
  const transport: Transport = {
    kind: "window",
    assetBase: null,
    call: async () => new Response("null"),
    start: (e) => { emit = e; },
  };
  const core = createCore(transport);
  core.ready();
  const live = new Map<string, number>();
  let registrations = 0;
  const onJob = createJobRouter((event, handler) => {
    registrations++;
    live.set(event, (live.get(event) ?? 0) + 1);
    const off = core.listen(event, handler);
    return () => { live.set(event, live.get(event)! - 1); off(); };
  });
  return { onJob, emit: (n: string, p: unknown) => emit(n, p), live, registrations: () => registrations };
}

describe("routing progress payloads by job", () => {
  it.each([
    [{ job: "A", done: 1 }, "A"],
    [{ key: "K", phase: "run" }, "K"],
    [{ job: "A", key: "K" }, "A"],
    [{ id: "x", done: 1 }, null],
    [{ job: 7 }, null],
    [null, null],
    ["A", null],
  ])("%j belongs to %s", (payload, id) => {
    expect(routeId(payload)).toBe(id);
  });

  it("two copies on file-copy each get only their own progress", () => {
    const h = harness();
    const a: unknown[] = [];
    const b: unknown[] = [];
    h.onJob("file-copy", "A", (p) => a.push(p));
    h.onJob("file-copy", "B", (p) => b.push(p));
    h.emit("file-copy", { job: "A", done: 1, total: 3 });
    h.emit("file-copy", { job: "B", done: 2, total: 2 });
    h.emit("file-copy", { job: "C", done: 1, total: 1 });
    h.emit("file-copy", { done: 1, total: 1 });
    h.emit("unit-read", { job: "A", done: 1, total: 1 });
    expect(a).toEqual([{ job: "A", done: 1, total: 3 }]);
    expect(b).toEqual([{ job: "B", done: 2, total: 2 }]);
    expect(h.registrations()).toBe(1);
  });

  it("payloads keyed by `key` reach the handler of that key", () => {
    const h = harness();
    const got: unknown[] = [];
    h.onJob("agg-progress", "gen-1", (p) => got.push(p.phase));
    h.emit("agg-progress", { key: "gen-2", phase: "wait" });
    h.emit("agg-progress", { key: "gen-1", phase: "run" });
    expect(got).toEqual(["run"]);
  });

  it("the shared listener lives exactly as long as its last handler", () => {
    const h = harness();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const offA = h.onJob("file-copy", "A", (p) => a.push(p.done));
    const offB = h.onJob("file-copy", "B", (p) => b.push(p.done));
    expect(h.live.get("file-copy")).toBe(1);

    offA();
    offA();
    h.emit("file-copy", { job: "A", done: 1 });
    h.emit("file-copy", { job: "B", done: 1 });
    expect(h.live.get("file-copy")).toBe(1);
    expect([a, b]).toEqual([[], [1]]);

    offB();
    expect(h.live.get("file-copy")).toBe(0);
    h.emit("file-copy", { job: "B", done: 2 });
    expect(b).toEqual([1]);

    // a later job on the same event gets a fresh listener
    h.onJob("file-copy", "A", (p) => a.push(p.done));
    h.emit("file-copy", { job: "A", done: 3 });
    expect(a).toEqual([3]);
    expect([h.live.get("file-copy"), h.registrations()]).toEqual([1, 2]);
  });

  it("one handler's failure does not cost another its progress, and is still reported", () => {
    const h = harness();
    const b: unknown[] = [];
    const deferred: (() => void)[] = [];
    const real = globalThis.queueMicrotask;
    globalThis.queueMicrotask = (fn) => { deferred.push(fn); };
    try {
      h.onJob("ffmpeg:progress", "J", () => { throw new Error("boom"); });
      h.onJob("ffmpeg:progress", "J", (p) => b.push(p.ratio));
      h.emit("ffmpeg:progress", { job: "J", ratio: 0.5 });
    } finally {
      globalThis.queueMicrotask = real;
    }
    expect(b).toEqual([0.5]);
    expect(deferred).toHaveLength(1);
    expect(deferred[0]).toThrow("boom");
  });
});
