import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TakenAnswer } from "../lib/core";
import { documentFirst, foreignDevice, type Answer } from "./firstStart";

describe("whether the document's screen comes first", () => {
  const view = (f: Record<string, unknown> = {}) => ({ needs_license: false, license_before: true, reask: [], ...f });
  const root: Answer = { v: "/home/u/Трекер" };
  // root, lock, terms, whether the first screen gets its rows
  const cases: [string, Answer, Answer, Answer, boolean][] = [
    ["all clear", root, { v: null }, { v: view() }, true],
    ["no storage root", { v: null }, { v: null }, { v: view() }, false],
    ["an empty storage root", { v: "" }, { v: null }, { v: view() }, false],
    ["the root question failed", null, { v: null }, { v: view() }, false],
    ["another device holds the document", root, { v: { device: "Студия" } }, { v: view() }, false],
    ["a lock without a device", root, { v: { device: "" } }, { v: view() }, true],
    ["the lock check failed", root, null, { v: view() }, true],
    ["the license to accept", root, { v: null }, { v: view({ needs_license: true }) }, false],
    ["a consent to ask again", root, { v: null }, { v: view({ reask: ["consent_mailing"] }) }, false],
    ["a back end without the terms", root, { v: null }, null, true],
    ["an answer that is no view", root, { v: null }, { v: { ok: true } }, false],
  ];
  it.each(cases)("%s", (_what, r, lock, legal, want) => {
    expect(documentFirst(r, lock, legal)).toBe(want);
  });

  it("names the other device only where there is one", () => {
    expect([foreignDevice({ device: "Студия" }), foreignDevice({ device: 3 }), foreignDevice(null), foreignDevice([])]).toEqual(["Студия", null, null, null]);
  });
});

// The start over the frame, in a stand-in window: the frame's root, the early calls and the clock
// are the test's own (the rows themselves are held to the page's draw in firstScreen.test.ts).
describe("the start over the kept frame", () => {
  const doc = { schemaVersion: 19, tasks: [], settings: {} };
  // The frame's root as first.js leaves it: put in, undrawn.
  type Env = { root: { replaceChildren: ReturnType<typeof vi.fn>; style: { display: string } }; release: ReturnType<typeof vi.fn>; top: { dataset: Record<string, string> } };
  // Answers as early.js takes them in.
  const answer = (v: unknown): Promise<TakenAnswer> => Promise.resolve({ status: 200, type: "application/json", body: JSON.stringify(v) });
  const plain = (t: string): TakenAnswer => ({ status: 200, type: "text/plain; charset=utf-8", body: t });
  const text = (t: string) => Promise.resolve(plain(t));

  function stage(read: Promise<TakenAnswer>, visibility = "visible"): Env {
    const env: Env = { root: { replaceChildren: vi.fn(), style: { display: "none" } }, release: vi.fn(), top: { dataset: { firstScreen: "shell" } } };
    const g = globalThis as any;
    g.window = g;
    g.__vornFirst = { build: "b", shown: true, release: env.release };
    g.__vornEarly = { read_tracker_json: read, get_storage_root: answer("/root"), check_foreign_lock: answer(null), legal_state: answer({ needs_license: false }) };
    g.document = { getElementById: () => env.root, documentElement: env.top, visibilityState: visibility, createElement: () => ({ textContent: "" }) };
    g.requestAnimationFrame = (cb: () => void) => setTimeout(cb, 16);
    return env;
  }
  beforeEach(() => { vi.resetModules(); vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] }); });
  afterEach(() => {
    vi.useRealTimers();
    for (const k of ["window", "__vornFirst", "__vornEarly", "document", "requestAnimationFrame"]) delete (globalThis as any)[k];
  });
  const load = async () => ({ ...(await import("./firstStart")), ...(await import("../lib/core")) });

  it("hands the store the read parsed, once; a frame that gets no rows is taken away with its held input", async () => {
    // Each of these draws no rows: no frame was kept in this window's storage, the page is hidden,
    // the text is no JSON.
    const whole = JSON.stringify(doc);
    for (const [body, visibility, raw] of [[whole, "visible", doc], [whole, "hidden", doc], ["{не JSON", "visible", undefined]] as const) {
      vi.resetModules();
      const env = stage(text(body), visibility);
      const m = await load();
      const started = m.startFirstScreen();
      await vi.runAllTimersAsync();
      await started;
      const taken = await m.takeParsedRead();
      expect([taken?.text, taken?.raw, taken !== null && "raw" in taken]).toEqual([body, raw, raw !== undefined]);
      expect(m.takeParsedRead()).toBeNull();
      expect([env.top.dataset.firstScreen, env.root.replaceChildren.mock.calls.length, env.release.mock.calls, env.root.style.display]).toEqual(["dropped", 1, [[false]], ""]);
      expect(m.firstState.filled).toBe(false);
    }
  });

  it("without the early read the frame is taken away and the root drawn for the page's own start", async () => {
    const env = stage(text("{}"));
    delete (globalThis as any).__vornEarly.read_tracker_json;
    const m = await load();
    await m.startFirstScreen();
    expect([env.top.dataset.firstScreen, env.root.replaceChildren.mock.calls.length, env.root.style.display, m.takeParsedRead()]).toEqual(["dropped", 1, "", null]);
  });

  it("a failed read takes the frame away and reaches the store as the failure", async () => {
    const env = stage(Promise.reject(new Error("нет связи")));
    const m = await load();
    await m.startFirstScreen();
    expect([env.top.dataset.firstScreen, env.root.style.display]).toEqual(["dropped", ""]);
    await expect(m.takeParsedRead()).rejects.toThrow("нет связи");
  });

  it("a document that has not come by the longest wait leaves the frame to the page's screen, and fills nothing later", async () => {
    let give: (r: TakenAnswer) => void = () => {};
    const env = stage(new Promise<TakenAnswer>((resolve) => { give = resolve; }));
    const m = await load();
    let settled = false;
    void m.startFirstScreen().then(() => { settled = true; });
    // Undrawn while the rows may yet come with it; then drawn alone rather than a blank window.
    await vi.advanceTimersByTimeAsync(m.FRAME_ALONE_MS - 10);
    expect(env.root.style.display).toBe("none");
    await vi.advanceTimersByTimeAsync(10);
    expect(env.root.style.display).toBe("");
    await vi.advanceTimersByTimeAsync(m.FIRST_SCREEN_LONGEST_MS - m.FRAME_ALONE_MS - 10);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(10);
    expect([settled, m.firstState.givenUp, m.firstScreenLeft()]).toEqual([true, true, 0]);
    // Still standing, drawn, for the first render to replace; the page's screen takes the read.
    expect([env.top.dataset.firstScreen, env.root.replaceChildren.mock.calls.length, env.release.mock.calls.length, env.root.style.display]).toEqual(["shell", 0, 0, ""]);
    give(plain(JSON.stringify(doc)));
    expect((await m.takeParsedRead())?.raw).toEqual(doc);
    await vi.runAllTimersAsync();
    expect([m.firstState.key, m.firstState.filled, env.top.dataset.firstScreen]).toEqual([null, false, "shell"]);
  });

  it("a page whose code cannot be loaded says so, and drops the input held over the frame", async () => {
    const env = stage(text(JSON.stringify(doc)));
    const m = await load();
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    m.showStartFailure(new Error("нет модуля"));
    quiet.mockRestore();
    expect(env.root.replaceChildren.mock.calls).toEqual([[{ textContent: "Не удалось загрузить интерфейс программы. Перезапустите программу." }]]);
    expect([env.release.mock.calls, env.top.dataset.firstScreen, m.first.shown, env.root.style.display]).toEqual([[[false]], "dropped", false, ""]);
  });
});
