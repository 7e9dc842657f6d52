import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { realClock } from "../lib/clock";
import { claimableCall, chatRequest, claimKey, oneShot, PEEK_EVERY_MS, type CallCommands } from "./call";
import {
  chatModel, estimateAll, estimateMessage, foldHistory, installedLocal, LOCAL_MODELS, offeredModels, quickModel, recommendedLocal, SERVER_BUDGET,
} from "./models";
import { applyPlan, planRequest, readPlan, windowOf } from "./planner";
import { mcpTools, mergeTools, offered, offLines, type Tool } from "./tools";

type Obj = Record<string, any>;

const builtIn = (name: string, why: string | null = null): Tool =>
  ({ name, group: "blender", description: name, schema: {}, run: async () => ({ ok: true }), unavailable: () => why });

describe("MCP tools beside the built-in ones", () => {
  const calls: unknown[][] = [];
  const cmd = { mcpProbe: async () => ({}), mcpCall: async (...a: unknown[]) => { calls.push(a); return "Echo: hi"; } };
  const long = "x".repeat(60);
  const probe = { ok: true, tools: [
    { name: "scene", description: "MCP scene", inputSchema: { type: "object" } },
    { name: "echo", description: "d".repeat(700), inputSchema: { type: "object", properties: { message: { type: "string" } } } },
    { name: long, description: "", inputSchema: null },
    { description: "no name" },
  ] };

  it("names them blender_ + the name cut to 48, cuts descriptions to 600 and lets a built-in name win", async () => {
    const tools = mergeTools([builtIn("blender_scene")], mcpTools(cmd, "http://127.0.0.1:9876", probe));
    expect(tools.map((t) => t.name)).toEqual(["blender_scene", "blender_echo", "blender_" + long.slice(0, 48)]);
    expect(tools[0].description).toBe("blender_scene");
    expect(tools[1].description.length).toBe(600);
    expect(await tools[1].run({ message: "hi" }, { signal: new AbortController().signal, chatId: "c" })).toEqual({ ok: true, result: "Echo: hi" });
    expect(calls).toEqual([["http://127.0.0.1:9876", "echo", { message: "hi" }]]);
  });

  it("offers only the tools that can run and lists the others with their reason", () => {
    const tools = [builtIn("a"), builtIn("b", "нужна область")];
    expect(offered(tools).map((t) => t.name)).toEqual(["a"]);
    expect(offLines(tools)).toEqual(["- b: нужна область"]);
  });
});

describe("model entries and choice", () => {
  const installed = installedLocal([{ id: "qwen35-9b", state: "ready" }, { id: "qwen36-27b", state: "partial" }]);
  const offer = offeredModels(installed);
  it.each([
    ["cloud", false, "vr-standard"], ["local", false, "qwen35-9b"], ["auto", false, "vr-standard"],
    ["auto", true, "qwen35-9b"], ["nonsense", true, "qwen35-9b"], ["nonsense", false, "vr-standard"],
  ])("mode %s, no balance %s → %s", (mode, noBalance, id) => expect(quickModel(mode, offer, noBalance)?.id).toBe(id));

  it("auto without a local model stays on the service; local without one has none", () => {
    const serverOnly = offeredModels(new Set());
    expect(quickModel("auto", serverOnly, true)?.id).toBe("vr-standard");
    expect(quickModel("local", serverOnly, false)).toBeNull();
  });

  it("recommends the larger model from 20,480 MB of video memory", () => {
    expect([20_479, 20_480].map((mb) => recommendedLocal(mb).id)).toEqual(["qwen35-9b", "qwen36-27b"]);
  });

  it("the chat's model, else the assistant's, else the default; old ids map to current ones", () => {
    expect(chatModel({ model: "qwen35-9b" }, { model: "vr-pro" }, offer)?.id).toBe("qwen35-9b");
    expect(chatModel({ model: "qwen36-27b" }, { model: "vr-pro" }, offer)?.id).toBe("vr-pro"); // not installed
    expect(chatModel({ model: "vr-think" }, null, offer)?.id).toBe("vr-reason");
    expect(chatModel(null, null, offer)?.id).toBe("vr-standard");
  });

  it("local requests carry the weights file; the program's own server also the model id", () => {
    const own = chatRequest({ model: LOCAL_MODELS[0], llmServer: "", system: "s", messages: [] });
    expect(own).toMatchObject({ kind: "local", model: "Qwen3.5-9B-Q4_K_M.gguf", base_url: "", model_id: "qwen35-9b" });
    expect(chatRequest({ model: LOCAL_MODELS[0], llmServer: null, system: "", messages: [] })).toMatchObject({ base_url: "http://127.0.0.1:8080" });
    expect(chatRequest({ model: LOCAL_MODELS[0], llmServer: null, system: "", messages: [] }).model_id).toBeUndefined();
  });
});

describe("size estimate and folding", () => {
  it("estimates text by thirds and files by kind", () => {
    expect(estimateMessage({ role: "user", text: "abcd", files: [{ kind: "image", path: "a.png" }, { kind: "text", path: "a.txt" }, { kind: "image", shot: true }] }))
      .toBe(2 + 1_200 + 600 + 1_700);
  });

  const chat = (n: number) => Array.from({ length: n }, (_, i): Obj =>
    i % 3 === 0 ? { role: "user", text: "вопрос " + i + " " + "а".repeat(300) }
      : i % 3 === 1 ? { role: "assistant", text: "", calls: [{ id: "c" + i, name: "list_tasks", args: {} }] }
        : { role: "tool", id: "c" + (i - 1), name: "list_tasks", result: { ok: true, list: "б".repeat(600) } });

  it.each([[30], [300], [3_000]])("a chat of %i messages fits the budget after folding, starting at a user turn", (n) => {
    const msgs = chat(n);
    const f = foldHistory(msgs, SERVER_BUDGET);
    expect(estimateAll(f.sent)).toBeLessThanOrEqual(SERVER_BUDGET);
    if (estimateAll(msgs) <= SERVER_BUDGET) { expect(f.sent).toEqual(msgs); return; }
    expect(msgs[f.folded].role).toBe("user");
    expect(f.sent.slice(1)).toEqual(msgs.slice(f.folded));
    expect(f.sent[0].text).toContain(f.summary);
  });

  it("folds on from the summary kept with the chat", () => {
    const msgs = chat(900);
    const first = foldHistory(msgs.slice(0, 600), SERVER_BUDGET);
    const next = foldHistory(msgs, SERVER_BUDGET, first);
    expect(next.folded).toBeGreaterThan(first.folded);
    expect(estimateAll(next.sent)).toBeLessThanOrEqual(SERVER_BUDGET);
  });
});

describe("claimable calls", () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  const ANSWER = { text: "ответ", calls: [], charged: 1, left: 9, truncated: false, tokens_in: 1, tokens_out: 1, tokens_charged: null, token_rate_kopecks: null };

  function commands(over: Partial<CallCommands> = {}) {
    const log: string[] = [];
    let wake: () => void = () => {};
    const cmd: CallCommands = {
      llmChat: () => new Promise(() => {}), // the answer is lost (a reload, a dropped connection)
      jobPeek: async () => null,
      jobAck: async (k) => { log.push("ack " + k); },
      legalState: async () => ({ needs_offer: false }),
      llamaStatus: async () => ({ running: true }),
      ...over,
    };
    return { cmd, log, wakes: (fn: () => void) => { wake = fn; return () => { wake = () => {}; }; }, wake: () => wake() };
  }

  it.each([
    ["the timer's peek", false],
    ["a focus or visibility wake", true],
  ])("settles from job_peek by %s when the call's own answer is lost, and acknowledges once", async (_n, byWake) => {
    let peeks = 0, key = "";
    const c = commands({
      llmChat: (req: any) => { key = req.claim; return new Promise(() => {}); },
      jobPeek: async (k) => (++peeks >= (byWake ? 1 : 2) && k === key ? { ok: ANSWER } : null),
    });
    const p = claimableCall({ cmd: c.cmd, clock: realClock, wakes: c.wakes }, { kind: "server", messages: [] });
    await vi.advanceTimersByTimeAsync(0);
    if (byWake) c.wake(); else await vi.advanceTimersByTimeAsync(2 * PEEK_EVERY_MS);
    expect(await p).toEqual(ANSWER);
    expect(key).toMatch(/^call-[0-9a-z]+-[0-9a-z]+-[0-9a-z]{6}$/);
    await vi.advanceTimersByTimeAsync(5 * PEEK_EVERY_MS);
    expect(c.log).toEqual(["ack " + key]);
    expect(peeks).toBe(byWake ? 1 : 2);
  });

  it("a stop ends the peeking and acknowledges the key", async () => {
    let peeks = 0;
    const c = commands({ jobPeek: async () => { peeks++; return null; } });
    const stop = new AbortController();
    const p = claimableCall({ cmd: c.cmd, clock: realClock, signal: stop.signal }, { kind: "local", messages: [] }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(PEEK_EVERY_MS);
    stop.abort();
    expect((await p).message).toBe("Запрос отменён");
    await vi.advanceTimersByTimeAsync(10 * PEEK_EVERY_MS);
    expect(peeks).toBe(1);
    expect(c.log.length).toBe(1);
  });

  it("a peek of {err} fails the call with the coded error", async () => {
    const c = commands({ jobPeek: async () => ({ err: JSON.stringify({ code: 429, message: "подождите", retry_after_seconds: 20 }) }) });
    const p = claimableCall({ cmd: c.cmd, clock: realClock }, { kind: "local", messages: [] });
    const seen = p.catch((e) => e);
    await vi.advanceTimersByTimeAsync(PEEK_EVERY_MS);
    expect(await seen).toMatchObject({ code: 429, retryAfter: 20, message: "подождите" });
  });

  it("a server call without the accepted offer fails with 451 legal:offer before any call", async () => {
    let chats = 0;
    const c = commands({ legalState: async () => ({ needs_offer: true }), llmChat: async () => { chats++; return ANSWER; } });
    await expect(claimableCall({ cmd: c.cmd, clock: realClock }, { kind: "server", messages: [] })).rejects.toMatchObject({ code: 451, message: "legal:offer" });
    expect(chats).toBe(0);
  });

  it("claim keys differ between calls made at the same time", () => {
    expect(claimKey(1000, () => 0.5)).not.toBe(claimKey(1000, () => 0.5));
  });
});

describe("one-shot calls", () => {
  const cmd = (answer: unknown, status: unknown = { running: true }): CallCommands => ({
    llmChat: async () => answer, jobPeek: async () => null, jobAck: async () => null,
    legalState: async () => ({ needs_offer: false }), llamaStatus: async () => status,
  });
  const deps = (c: CallCommands) => ({ cmd: c, clock: realClock });
  const a = (text: string, truncated = false) => ({ text, truncated, calls: [] });

  it.each([
    ["an empty truncated answer", a("  ", true), "Ответ не поместился в отведённый объём — модель оборвало на середине. Попробуйте запрос покороче или разбейте его на части."],
    ["an empty answer", a(""), "Модель вернула пустой ответ."],
  ])("%s fails with its text", async (_n, answer, text) => {
    await expect(oneShot(deps(cmd(answer)), quickModel("cloud", offeredModels(new Set()), false), null, "s", "p")).rejects.toThrow(text);
  });

  it("sends one call without tools, thinking off, at 0.6 and 2,000 tokens", async () => {
    let req: Obj = {};
    const c = cmd(a(" текст "));
    c.llmChat = async (r: any) => { req = r; return a(" текст "); };
    expect(await oneShot(deps(c), quickModel("cloud", offeredModels(new Set()), false), null, "s", "p")).toBe("текст");
    expect(req).toMatchObject({ tools: [], think: false, temperature: 0.6, max_tokens: 2000, job: "" });
    expect(req.claim).toBeUndefined();
  });

  it("the program's own local server, not running and not startable, fails before the call", async () => {
    const own = offeredModels(new Set(["qwen35-9b"])).find((m) => m.kind === "local")!;
    await expect(oneShot(deps(cmd(a("x"), { running: false, exe: "" })), own, "", "s", "p"))
      .rejects.toThrow(/^Локальный сервер вывода не запустился: /);
    expect(await oneShot(deps(cmd(a("x"), { running: false, exe: "/opt/llama-server" })), own, "", "s", "p")).toBe("x");
  });
});

describe("the planner's request and answer", () => {
  // 2026-06-03 is a Wednesday.
  const settings = { defaultHours: 6, maxHours: 8, fireHours: 10, planWeekends: false, dayStart: 570, dayEnd: 1110,
    dayOverrides: { "2026-06-04": 2, "2026-06-06": { maxHours: 3 } } };
  const doc = {
    settings,
    projects: [{ id: "p1", name: "Клип", deadline: "2026-06-20", parentId: null }, { id: "p0", name: "Старый", archived: true }],
    tasks: [
      { id: "a", title: "без даты", estimate: 2 }, { id: "b", title: "в окне", date: "2026-06-05" },
      { id: "c", title: "после окна", date: "2026-06-30" }, { id: "d", title: "готова", done: true },
      { id: "e", title: "повтор", repeat: { every: 1 } }, { id: "f", title: "вне плана", noPlan: true },
    ],
  };
  it.each([
    ["normal", { "2026-06-03": 6, "2026-06-04": 2, "2026-06-05": 6, "2026-06-06": 3, "2026-06-07": 0 }],
    ["fire", { "2026-06-03": 10, "2026-06-04": 2, "2026-06-05": 10, "2026-06-06": 3, "2026-06-07": 0 }],
  ])("this week at pace %s: overrides first, weekends empty, then the pace's hours", (pace, capacity) => {
    const r = planRequest(doc, "2026-06-03", "week", pace as "normal", "полегче");
    expect(r.planningWindow).toEqual({ from: "2026-06-03", to: "2026-06-07" });
    expect(r.capacityByDate).toEqual(capacity);
    expect([r.workdayFrom, r.workdayTo, r.wish]).toEqual(["09:30", "18:30", "полегче"]);
    expect(r.tasks.map((x: Obj) => x.id)).toEqual(["a", "b"]);
    expect(r.projects).toEqual([{ id: "p1", name: "Клип", deadline: "2026-06-20", parent: null }]);
  });

  it.each([["today", "2026-06-03"], ["month", "2026-06-30"], ["days60", "2026-08-01"]])("the window %s ends on %s", (kind, to) =>
    expect(windowOf(kind as "today", "2026-06-03")).toEqual({ from: "2026-06-03", to }));

  it("reads the plan between the first { and the last } after the fences, dropping what is malformed", () => {
    const text = "Вот план:\n```json\n{\"note\": \"ок\", \"updates\": [{\"id\": \"a\", \"date\": \"2026-06-04\", \"startMin\": 600}, {\"id\": \"b\", \"date\": \"завтра\", \"startMin\": 5000}, {\"date\": \"2026-06-04\"}], \"creates\": [{\"title\": \"Созвон\"}, {\"title\": \" \"}]}\n```\nУдачи!";
    expect(readPlan(text)).toEqual({
      note: "ок",
      updates: [{ id: "a", date: "2026-06-04", endDate: null, startMin: 600 }, { id: "b", date: null, endDate: null, startMin: null }],
      creates: [{ title: "Созвон" }],
    });
    expect(readPlan("не план")).toBeNull();
    const applied = applyPlan(doc, readPlan(text)!, () => "new1");
    expect(applied.tasks.find((x: Obj) => x.id === "a")).toMatchObject({ date: "2026-06-04", startMin: 600 });
    expect(applied.tasks.find((x: Obj) => x.id === "b").date).toBe("2026-06-05"); // a date that is not one leaves it
    expect(applied.tasks.find((x: Obj) => x.id === "new1")).toMatchObject({ title: "Созвон", done: false });
    expect(readPlan("{ битый")).toBeNull();
  });
});
