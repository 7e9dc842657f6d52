// The tool loop of one assistant turn: model call, tool runs, repeat; bounded in steps, in
// repeats of one call and in self-run continuations, and stopped at once on request.
import { sleep, type Clock } from "../lib/clock";
import { asCoded, failureText } from "../lib/coded";
import { t } from "../lib/i18n";
import type { ChatAnswer } from "./call";
import type { Tool, ToolResult } from "./tools";

type Obj = Record<string, any>;

export const MAX_STEPS = 60;
export const STEP_PAUSE_MS = 700;
export const MAX_SAME = 3;
export const MAX_SELF_RUNS = 5;
export const DONE_WORD = "ГОТОВО";

/** What the panel shows while the loop runs. */
export type LoopEvent =
  | { kind: "text"; text: string }
  | { kind: "note"; text: string }
  | { kind: "step"; tool: string; text: string }
  | { kind: "result"; tool: string; result: ToolResult };

export interface LoopDeps {
  call(history: Obj[]): Promise<ChatAnswer>;
  tools: readonly Tool[];
  clock: Clock;
  signal: AbortSignal;
  selfRun: boolean;
  chatId: string;
  show(e: LoopEvent): void;
  /** Asked before a tool that runs code; false skips the run. */
  confirm?(tool: Tool, args: Obj): Promise<boolean>;
}

export interface LoopOutcome {
  ok: boolean; error?: string; coded?: number; note?: string; history: Obj[];
  charged: number; left: number | null; rate: number | null; tokensIn: number; tokensOut: number; steps: number;
}

// Quotes and a final mark in either order: «Готово». and "Готово!" alike.
export const isDoneWord = (text: string) =>
  text.replace(/^["'«»“”„\s]+/, "").replace(/["'«»“”„\s]*[.!]?["'«»“”„\s]*$/, "").toUpperCase() === DONE_WORD;

const sortedJson = (v: unknown): string => {
  if (Array.isArray(v)) return "[" + v.map(sortedJson).join(",") + "]";
  if (v && typeof v === "object") {
    return "{" + Object.keys(v).sort().map((k) => JSON.stringify(k) + ":" + sortedJson((v as Obj)[k])).join(",") + "}";
  }
  return JSON.stringify(v ?? null);
};

/** A call's signature: the name and its arguments sorted by key, as key=JSON value. */
export function signature(name: string, args: unknown): string {
  const a = args && typeof args === "object" && !Array.isArray(args) ? (args as Obj) : {};
  return name + "(" + Object.keys(a).sort().map((k) => k + "=" + sortedJson(a[k])).join(",") + ")";
}

/** A tool result as the model reads it: no picture, no screenshot request. */
export function forModel(result: ToolResult): Obj {
  const { see: _see, ...rest } = result;
  if (rest.pic !== undefined) rest.pic = t("assistant.picShown");
  return rest;
}

async function runTool(tool: Tool | undefined, name: string, args: Obj, deps: LoopDeps): Promise<ToolResult> {
  if (!tool) return { ok: false, error: t("assistant.noTool", name) };
  const why = tool.unavailable();
  if (why !== null) return { ok: false, error: why };
  try {
    if (tool.confirm && !(await deps.confirm?.(tool, args))) return { ok: false, error: t("assistant.declined") };
    const r = await tool.run(args, { signal: deps.signal, chatId: deps.chatId });
    return r && typeof r === "object" ? r : { ok: true, result: r };
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}

const STOPPED = Symbol("stopped");
/** The promise's value, or STOPPED as soon as the signal fires: a stop never waits for a call or a tool. */
function unlessStopped<T>(p: Promise<T>, signal: AbortSignal): Promise<T | typeof STOPPED> {
  if (signal.aborted) { p.catch(() => {}); return Promise.resolve(STOPPED); }
  return new Promise((resolve, reject) => {
    const stop = () => resolve(STOPPED);
    signal.addEventListener("abort", stop, { once: true });
    p.then((v) => { signal.removeEventListener("abort", stop); resolve(v); },
      (e) => { signal.removeEventListener("abort", stop); reject(e); });
  });
}

export async function runLoop(history0: readonly Obj[], deps: LoopDeps): Promise<LoopOutcome> {
  const history = [...history0];
  const out: LoopOutcome = { ok: true, history, charged: 0, left: null, rate: null, tokensIn: 0, tokensOut: 0, steps: 0 };
  const stopped = (): LoopOutcome => ({ ...out, ok: false, error: t("assistant.stopped") });
  const end = (error: string, coded?: number): LoopOutcome => ({ ...out, ok: false, error, coded });
  const byName = new Map(deps.tools.map((tool) => [tool.name, tool]));
  let waited429 = false, selfRuns = 0, lastSig = "", same = 0;

  for (let step = 0; step < MAX_STEPS; step++) {
    if (deps.signal.aborted) return stopped();
    if (step > 0 && !(await sleep(deps.clock, STEP_PAUSE_MS, deps.signal))) return stopped();
    out.steps = step + 1;
    let answer: ChatAnswer;
    for (;;) {
      try {
        const got = await unlessStopped(deps.call(history), deps.signal);
        if (got === STOPPED) return stopped();
        answer = got;
        break;
      } catch (e) {
        if (deps.signal.aborted) return stopped();
        const coded = asCoded(e);
        if (coded && coded.code === 429 && coded.retryAfter >= 1 && coded.retryAfter <= 60 && !waited429) {
          waited429 = true;
          deps.show({ kind: "note", text: t("assistant.wait429", coded.retryAfter) });
          if (!(await sleep(deps.clock, coded.retryAfter * 1000, deps.signal))) return stopped();
          continue;
        }
        return end(failureText(e), coded?.code);
      }
    }
    if (deps.signal.aborted) return stopped();
    const calls = Array.isArray(answer.calls) ? answer.calls : [];
    const text = typeof answer.text === "string" ? answer.text : "";
    history.push({ role: "assistant", text, ...(calls.length ? { calls } : {}) });
    const done = isDoneWord(text);
    if (text.trim() && !(deps.selfRun && done)) deps.show({ kind: "text", text });
    out.charged += Number(answer.charged) || 0;
    // A local model's answer says nothing of the balance: only the service's answers count.
    if (typeof answer.left === "number" && (answer.charged || answer.left)) out.left = answer.left;
    if (typeof answer.token_rate_kopecks === "number") out.rate = answer.token_rate_kopecks;
    out.tokensIn = Number(answer.tokens_in) || out.tokensIn;
    out.tokensOut = Number(answer.tokens_out) || out.tokensOut;

    if (calls.length === 0) {
      if (!deps.selfRun || done) return out;
      if (selfRuns >= MAX_SELF_RUNS) return { ...out, note: t("assistant.selfLimit", MAX_SELF_RUNS) + " " + t("assistant.selfLimitHint") };
      selfRuns++;
      deps.show({ kind: "note", text: t("assistant.selfRun", selfRuns, MAX_SELF_RUNS) });
      history.push({ role: "user", text: t("assistant.selfCheck") });
      continue;
    }

    for (const c of calls) {
      if (deps.signal.aborted) return stopped();
      const args = c.args && typeof c.args === "object" && !Array.isArray(c.args) ? (c.args as Obj) : {};
      const sig = signature(c.name, args);
      same = sig === lastSig ? same + 1 : 1;
      lastSig = sig;
      if (same >= MAX_SAME) return end(t("assistant.looped", MAX_SAME) + " " + t("assistant.loopedHint"));
      const tool = byName.get(c.name);
      deps.show({ kind: "step", tool: c.name, text: (tool?.title ?? t("assistant.calling", c.name)) + "…" });
      const result = await unlessStopped(runTool(tool, c.name, args, deps), deps.signal);
      if (result === STOPPED) return stopped();
      history.push({ role: "tool", id: c.id, name: c.name, result: forModel(result) });
      if (result.see && typeof result.see.path === "string") {
        history.push({ role: "user", text: t("assistant.seeShot"), files: [{ name: result.see.name, kind: "image", path: result.see.path, shot: true }] });
      }
      deps.show({ kind: "result", tool: c.name, result });
    }
  }
  return { ...out, ok: true, note: t("assistant.maxSteps", MAX_STEPS) + " " + t("assistant.maxStepsHint") };
}
