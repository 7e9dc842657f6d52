import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { createWorkerWriter } from "./wholeWriter";
import { CommandError } from "../lib/core";
import { documentText } from "./serialize";
import { createSplitStore } from "./split";

// The save worker's own code, run in this thread behind a stand-in for a worker: messages and
// answers go through structured cloning, as between threads.
const inside: { onmessage?: (ev: { data: unknown }) => void; postMessage?: (a: unknown) => void } = {};
beforeAll(async () => {
  (globalThis as any).self = inside;
  await import("../workers/saveWorker");
});
class StandIn {
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: ((e: { message?: string }) => void) | null = null;
  constructor() { inside.postMessage = (a) => queueMicrotask(() => this.onmessage?.({ data: structuredClone(a) })); }
  postMessage(data: unknown) { const copy = structuredClone(data); queueMicrotask(() => inside.onmessage!({ data: copy })); }
  terminate() {}
}

// The back end's split_write with its real rules: parts written once, every kept name must exist.
function backEnd() {
  const files = new Map<string, string>();
  const calls: { parts: Record<string, string>; keep: string[] }[] = [];
  const refusals: [number, unknown][] = [];
  let reachable = true;
  const fetch = vi.fn(async (url: string, init: { body: string }) => {
    if (!reachable) throw new TypeError("Failed to fetch");
    const { index, parts, keep } = JSON.parse(init.body);
    calls.push({ parts, keep });
    const answer = (status: number, value: unknown) => new Response(JSON.stringify(value), { status });
    const refusal = refusals.shift();
    if (refusal) return answer(refusal[0], refusal[1]);
    if (!url.endsWith("/split_write")) return answer(200, null);
    for (const [n, t] of Object.entries(parts as Record<string, string>)) if (!files.has(n)) files.set(n, t);
    const missing = (keep as string[]).filter((n) => !files.has(n));
    if (missing.length) return answer(500, "missing:" + missing.join(","));
    files.set("tracker.json", index);
    return answer(200, [1, 2, 3]);
  });
  return { files, calls, fetch, refuse: (status: number, value: unknown) => refusals.push([status, value]), cut: () => { reachable = false; } };
}

const doc = (title = "a") => ({
  schemaVersion: 19,
  tasks: [{ id: "t1", title }, { id: "t2", title: "b", tabs: [{ id: "x", type: "text", content: "z".repeat(5000) }] }],
  settings: { theme: "dark" },
});
const to = (name: string) => ({ url: "http://127.0.0.1:1/ipc/" + name, headers: { "x-vorn-ipc-token": "t" } });

afterEach(() => vi.unstubAllGlobals());

describe("split saves through the save worker", () => {
  it("stores the parts, answers what is then kept, and sends only the changed area next time", async () => {
    const be = backEnd();
    vi.stubGlobal("fetch", be.fetch);
    const w = createWorkerWriter(() => new StandIn() as unknown as Worker, to);
    const d = doc();
    const first = await w.writeSplit(d, new Set());
    expect(first).not.toBe(false);
    if (!first) return;
    expect(new Set(first.keep)).toEqual(new Set([...be.files.keys()].filter((n) => n !== "tracker.json")));
    expect(first.stats).toMatchObject({ partsSent: 4, retry: null, backendUs: 3 });
    const second = await w.writeSplit({ ...d, tasks: [{ id: "t1", title: "changed" }, d.tasks[1]] }, new Set(first.keep));
    expect(Object.keys(be.calls[1].parts)).toHaveLength(1);
    expect(Object.keys(be.calls[1].parts)[0]).toMatch(/^a-manage-/);
    expect(second && second.stats.partsSent).toBe(1);
  });

  it("answers a missing: by sending the listed parts; a refusal comes back as the command's error", async () => {
    const be = backEnd();
    vi.stubGlobal("fetch", be.fetch);
    const w = createWorkerWriter(() => new StandIn() as unknown as Worker, to);
    const first = await w.writeSplit(doc(), new Set());
    const lost = first ? first.keep.find((n) => n.startsWith("a-settings-"))! : "";
    be.files.delete(lost);
    const again = await w.writeSplit(doc("b"), new Set(first ? first.keep : []));
    expect(again && again.stats.retry).toBe("missing:" + lost);
    expect(Object.keys(be.calls.at(-1)!.parts)).toContain(lost);
    be.refuse(400, "недопустимое имя части: x");
    const refused = w.writeSplit(doc("c"), new Set(again ? again.keep : []));
    await expect(refused).rejects.toBeInstanceOf(CommandError);
    await expect(refused).rejects.toThrow("недопустимое имя части: x");
    // The worker is still in use after a refusal.
    expect(await w.writeSplit(doc("d"), new Set(be.files.keys()))).not.toBe(false);
  });

  it("leaves the write to the page when the worker has no way to the back end, or loses it", async () => {
    const be = backEnd();
    vi.stubGlobal("fetch", be.fetch);
    expect(await createWorkerWriter(() => new StandIn() as unknown as Worker, () => null).writeSplit(doc(), new Set())).toBe(false);
    const w = createWorkerWriter(() => new StandIn() as unknown as Worker, to);
    be.cut();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await w.writeSplit(doc(), new Set())).toBe(false);
    // From then on the page writes, whole saves included.
    expect(await w.write(doc())).toBe(false);
    expect(be.calls).toHaveLength(0);
  });
});

// A writer whose messages to the worker are noted as they go.
function recordingWriter() {
  const posted: any[] = [];
  const w = createWorkerWriter(() => {
    const s = new StandIn();
    const post = s.postMessage.bind(s);
    s.postMessage = (m: unknown) => { posted.push(m); post(m); };
    return s as unknown as Worker;
  }, to);
  return { w, posted };
}

describe("the texts handed over ahead of the first save", () => {
  it("go in slices of their own, and the first save after them sends only the changed record", async () => {
    const be = backEnd();
    vi.stubGlobal("fetch", be.fetch);
    const { w, posted } = recordingWriter();
    const d = { schemaVersion: 19, tasks: Array.from({ length: 4500 }, (_, i) => ({ id: "t" + i, title: "Задача " + i })) };
    let pauses = 0;
    const primed = w.prime(d, async () => { pauses++; });
    // A save asked for meanwhile waits for the slices.
    const edited = { ...d, tasks: [{ id: "t0", title: "изменена" }, ...d.tasks.slice(1)] };
    const wrote = w.write(edited);
    await primed;
    expect(await wrote).toBe(true);
    expect(pauses).toBe(3);
    expect(posted.slice(0, 3).map((m) => Object.keys(m.stage).length)).toEqual([2000, 2000, 500]);
    expect(Object.keys(posted[3].msg.items)).toHaveLength(0);
    expect(Object.keys(posted[4].msg.items)).toHaveLength(1);
    expect(JSON.parse(JSON.parse((be.fetch.mock.calls[0][1] as { body: string }).body).json)).toEqual(edited);
    expect(JSON.parse(be.fetch.mock.calls[0][1].body).json).toBe(documentText(edited));
  });

  it("in the split form go in slices by area, and a save meanwhile stores what the page's own writer would", async () => {
    const be = backEnd();
    vi.stubGlobal("fetch", be.fetch);
    const { w, posted } = recordingWriter();
    const d = { schemaVersion: 19, tasks: Array.from({ length: 4500 }, (_, i) => ({ id: "t" + i, title: "Задача " + i })), settings: { theme: "dark" } };
    let pauses = 0;
    const primed = w.primeSplit(d, new Set(), async () => { pauses++; });
    const edited = { ...d, tasks: [{ id: "t0", title: "изменена" }, ...d.tasks.slice(1)] };
    const wrote = w.writeSplit(edited, new Set());
    await primed;
    expect(await wrote).not.toBe(false);
    // Each slice from a task of its own.
    expect(pauses).toBe(3);
    expect(posted.slice(0, 3).map((m) => [m.group, Object.keys(m.stage).length])).toEqual([["manage", 2000], ["manage", 2000], ["manage", 500]]);
    expect(posted[3].split.groups.every((g: any) => Object.keys(g.msg.items).length === 0)).toBe(true);
    const own = backEnd();
    await createSplitStore({ write: async (index, parts, keep) => (await own.fetch(to("split_write").url, { body: JSON.stringify({ index, parts, keep }) })).json(), read: async () => ({}), serialize: documentText }).write(edited);
    expect(new Map(be.files)).toEqual(new Map(own.files));
  });

  it("a second load's priming waits for the first one's slices, so the worker never misses a text", async () => {
    const be = backEnd();
    vi.stubGlobal("fetch", be.fetch);
    const w = createWorkerWriter(() => new StandIn() as unknown as Worker, to);
    const many = { tasks: Array.from({ length: 4500 }, (_, i) => ({ id: "t" + i })) };
    const fewer = { ...many, tasks: [...many.tasks.slice(0, 10), { id: "new" }] };
    let gate: () => void = () => {};
    const first = w.prime(many, () => new Promise<void>((resolve) => { gate = resolve; }));
    const second = w.prime(fewer, async () => {});
    // Lets the first priming's slices go one by one until it has ended.
    let ended = false;
    void first.then(() => { ended = true; });
    for (let turns = 0; !ended && turns < 1000; turns++) { gate(); await Promise.resolve(); }
    await Promise.all([first, second]);
    expect(await w.write(fewer)).toBe(true);
    expect(JSON.parse(be.fetch.mock.calls[0][1].body).json).toBe(documentText(fewer));
  });
});
