import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { realClock } from "../lib/clock";
import { CodedError } from "../lib/coded";
import type { ChatAnswer } from "./call";
import { forModel, isDoneWord, MAX_SELF_RUNS, runLoop, signature, STEP_PAUSE_MS, type LoopEvent } from "./loop";
import type { Tool } from "./tools";

type Obj = Record<string, any>;

const answer = (text: string, calls: ChatAnswer["calls"] = [], charged = 0): ChatAnswer => ({
  text, calls, charged, left: 90, truncated: false, tokens_in: 10, tokens_out: 5, tokens_charged: null, token_rate_kopecks: null,
});
const call = (name: string, args: Obj, id = name) => ({ id, name, args });

const tool = (name: string, run: Tool["run"] = async () => ({ ok: true }), extra: Partial<Tool> = {}): Tool =>
  ({ name, group: "manage", description: name, schema: { type: "object" }, run, unavailable: () => null, ...extra });

/** A model that answers from a script, one entry per call: an answer, or an error to throw. */
function scripted(script: (ChatAnswer | Error | ((h: Obj[]) => ChatAnswer))[]) {
  const seen: Obj[][] = [];
  return {
    seen,
    call: async (h: Obj[]) => {
      seen.push(structuredClone(h));
      const next = script[Math.min(seen.length - 1, script.length - 1)];
      if (next instanceof Error) throw next;
      return typeof next === "function" ? next(h) : next;
    },
  };
}

function run(model: ReturnType<typeof scripted>, opts: { tools?: Tool[]; selfRun?: boolean; stop?: AbortController } = {}) {
  const events: LoopEvent[] = [];
  const stop = opts.stop ?? new AbortController();
  const done = runLoop([{ role: "user", text: "сделай" }], {
    call: model.call, tools: opts.tools ?? [], clock: realClock, signal: stop.signal, selfRun: opts.selfRun ?? false,
    chatId: "c1", show: (e) => events.push(e),
  });
  return { done, events, stop };
}

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

describe("the tool loop's stop rules", () => {
  it("stops after the third identical call, whatever the key order of its arguments", async () => {
    let runs = 0;
    const model = scripted([
      answer("", [call("add_task", { title: "Купить", date: "2026-01-02" })]),
      answer("", [call("add_task", { date: "2026-01-02", title: "Купить" })]),
      answer("ещё раз", [call("add_task", { title: "Купить", date: "2026-01-02" })]),
      answer("не дойдёт"),
    ]);
    const r = run(model, { tools: [tool("add_task", async () => { runs++; return { ok: true }; })] });
    await vi.runAllTimersAsync();
    const out = await r.done;
    expect(out.ok).toBe(false);
    expect(out.error).toBe("повторил одно и то же 3 раза подряд — похоже, зациклился. Скажите точнее, что нужно сделать.");
    expect(model.seen.length).toBe(3);
    expect(runs).toBe(2);
  });

  it("counts only calls in a row: a different call in between starts again", async () => {
    const a = call("list_tasks", { query: "x" }), b = call("list_projects", {});
    const model = scripted([answer("", [a]), answer("", [a]), answer("", [b]), answer("", [a]), answer("", [a]), answer("готово")]);
    const r = run(model, { tools: [tool("list_tasks"), tool("list_projects")] });
    await vi.runAllTimersAsync();
    expect((await r.done).ok).toBe(true);
    expect(model.seen.length).toBe(6);
  });

  it.each([
    ["self-run: five self-check requests, then the limit's note", true, MAX_SELF_RUNS + 1, MAX_SELF_RUNS],
    ["without self-run an answer without calls ends the turn", false, 1, 0],
  ])("%s", async (_name, selfRun, calls, checks) => {
    const model = scripted([answer("Сделал часть.")]);
    const r = run(model, { selfRun });
    await vi.runAllTimersAsync();
    const out = await r.done;
    expect(out.ok).toBe(true);
    expect(model.seen.length).toBe(calls);
    const last = model.seen[model.seen.length - 1];
    expect(last.filter((m) => m.role === "user" && m.text.startsWith("Проверь себя")).length).toBe(checks);
    if (selfRun) {
      expect(out.note).toBe("Остановился по пределу самостоятельной работы: 5 продолжений за один ход. Это предел, а не конец работы — скажите «продолжай», если она не доделана.");
      expect(r.events.filter((e) => e.kind === "note").map((e) => (e as { text: string }).text))
        .toEqual([1, 2, 3, 4, 5].map((n) => `Думаю дальше сам (${n} из 5)…`));
    }
  });

  it("self-run ends on the done word and does not show it", async () => {
    const model = scripted([answer("Часть."), answer(" «Готово!» ")]);
    const r = run(model, { selfRun: true });
    await vi.runAllTimersAsync();
    expect((await r.done).ok).toBe(true);
    expect(model.seen.length).toBe(2);
    expect(r.events.filter((e) => e.kind === "text").map((e) => (e as { text: string }).text)).toEqual(["Часть."]);
  });

  it.each([
    ["20 s: waits, then retries the same step once", [new CodedError(429, "подождите", 20), answer("ок")], true, 2, 20_000],
    ["90 s: ends at once", [new CodedError(429, "подождите", 90), answer("ок")], false, 1, 0],
    ["a second 429 in the same loop ends it", [new CodedError(429, "a", 20), new CodedError(429, "b", 20), answer("ок")], false, 2, 20_000],
    ["0 s is not a wait either", [new CodedError(429, "подождите", 0), answer("ок")], false, 1, 0],
  ])("a 429 of %s", async (_name, script, ok, calls, waited) => {
    const model = scripted(script as (ChatAnswer | Error)[]);
    const r = run(model);
    const t0 = Date.now();
    await vi.runAllTimersAsync();
    const out = await r.done;
    expect(out.ok).toBe(ok);
    expect(model.seen.length).toBe(calls);
    expect(Date.now() - t0).toBe(waited);
    if (waited) expect(r.events[0]).toEqual({ kind: "note", text: "Сервер просит подождать 20 с — жду и продолжу." });
    if (!ok) expect([out.coded, out.error]).toEqual([429, (script[calls - 1] as Error).message]);
  });

  it("a refused offer ends the turn with the way to accept it, in words", async () => {
    const r = run(scripted([new CodedError(451, "legal:offer")]));
    await vi.runAllTimersAsync();
    expect(await r.done).toMatchObject({ ok: false, coded: 451, error: "Чтобы пользоваться платными функциями, примите оферту в настройках." });
  });

  it("a stop during the pause between steps ends at once with «остановлено»", async () => {
    const model = scripted([answer("", [call("list_tasks", {})]), answer("не спросят")]);
    const r = run(model, { tools: [tool("list_tasks")] });
    await vi.advanceTimersByTimeAsync(STEP_PAUSE_MS / 2);
    expect(model.seen.length).toBe(1);
    r.stop.abort();
    const out = await r.done;
    expect(out).toMatchObject({ ok: false, error: "остановлено" });
    expect(model.seen.length).toBe(1);
  });

  it.each([
    ["a model call that never answers", { seen: [], call: () => new Promise<ChatAnswer>(() => {}) }, []],
    ["a tool run that never ends", scripted([answer("", [call("slow", {})])]), [tool("slow", () => new Promise(() => {}))]],
  ])("a stop during %s ends the turn at once", async (_n, model, tools) => {
    const r = run(model as ReturnType<typeof scripted>, { tools });
    await vi.advanceTimersByTimeAsync(10);
    r.stop.abort();
    expect(await r.done).toMatchObject({ ok: false, error: "остановлено" });
  });

  it("gives up after 60 steps with the ceiling's note", async () => {
    let n = 0;
    const model = scripted([() => answer("", [call("list_tasks", { n: n++ })])]);
    const r = run(model, { tools: [tool("list_tasks")] });
    await vi.runAllTimersAsync();
    const out = await r.done;
    expect(model.seen.length).toBe(60);
    expect(out.note).toBe("сделал 60 шагов и остановился — это потолок одного прогона. Скажите «продолжай», если работа не закончена.");
  });
});

describe("tool runs and what the model reads of them", () => {
  it("replaces pictures, turns a screenshot into a user message and reports unknown tools and throws", async () => {
    const tools = [
      tool("snap", async () => ({ ok: true, pic: "data:image/png;base64,AAAA", see: { path: "/tmp/shot.png", name: "shot.png" } }), { title: "Снимаю" }),
      tool("boom", async () => { throw new Error("сломалось"); }),
    ];
    const model = scripted([answer("", [call("snap", {}, "c1"), call("nope", {}, "c2"), call("boom", {}, "c3")]), answer("Вижу.")]);
    const r = run(model, { tools });
    await vi.runAllTimersAsync();
    expect((await r.done).ok).toBe(true);
    const sent = model.seen[1];
    expect(sent.slice(2)).toEqual([
      { role: "tool", id: "c1", name: "snap", result: { ok: true, pic: "картинка показана человеку" } },
      { role: "user", text: "Вот снимок, который ты попросил. Отвечай по нему.", files: [{ name: "shot.png", kind: "image", path: "/tmp/shot.png", shot: true }] },
      { role: "tool", id: "c2", name: "nope", result: { ok: false, error: "инструмента «nope» нет" } },
      { role: "tool", id: "c3", name: "boom", result: { ok: false, error: "сломалось" } },
    ]);
    expect(r.events.filter((e) => e.kind === "step").map((e) => (e as { text: string }).text))
      .toEqual(["Снимаю…", "Вызываю «nope»…", "Вызываю «boom»…"]);
    // The user still sees the picture.
    expect(r.events.find((e) => e.kind === "result" && e.tool === "snap")).toMatchObject({ result: { pic: "data:image/png;base64,AAAA" } });
  });

  it("a tool that runs code runs only when the user allows that run", async () => {
    let runs = 0;
    const code = tool("blender_code", async () => { runs++; return { ok: true }; }, { confirm: true });
    const answers = [false, true];
    const model = scripted([answer("", [call("blender_code", { code: "1" })]), answer("", [call("blender_code", { code: "2" })]), answer("всё")]);
    const stop = new AbortController();
    const done = runLoop([{ role: "user", text: "x" }], {
      call: model.call, tools: [code], clock: realClock, signal: stop.signal, selfRun: true, chatId: "c", show: () => {},
      confirm: async () => answers.shift()!,
    });
    await vi.runAllTimersAsync();
    const out = await done;
    expect(runs).toBe(1);
    expect(out.history.filter((m) => m.role === "tool").map((m) => m.result)).toEqual([{ ok: false, error: "пользователь не разрешил запуск" }, { ok: true }]);
  });
});

describe("small rules", () => {
  it.each([["ГОТОВО", true], ["«готово».", true], ['"Готово!"', true], ["  готово  ", true], ["Готово, но", false], ["не готово", false]])(
    "done word %j → %s", (text, yes) => expect(isDoneWord(text)).toBe(yes));
  it("signatures sort keys at every depth", () => {
    expect(signature("f", { b: 1, a: { y: [1, { d: 1, c: 2 }], x: "s" } })).toBe(signature("f", { a: { x: "s", y: [1, { c: 2, d: 1 }] }, b: 1 }));
    expect(signature("f", { a: 1 })).not.toBe(signature("g", { a: 1 }));
  });
  it("forModel leaves the result itself alone", () => {
    const r = { ok: true, pic: "x", see: { path: "p", name: "n" } };
    forModel(r);
    expect(r.pic).toBe("x");
  });
});
