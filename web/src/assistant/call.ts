// One model call: the request `llm_chat` reads, the claimable form that survives a lost answer,
// and the one-shot form for text tasks.
import type { Clock } from "../lib/clock";
import { asCoded, asFailure, requireOffer } from "../lib/coded";
import { t } from "../lib/i18n";
import type { ModelEntry } from "./models";

type Obj = Record<string, any>;

export const DEFAULT_LLM_SERVER = "http://127.0.0.1:8080";
export const PEEK_EVERY_MS = 4_000;
const CANCELLED = "Запрос отменён";

export interface ChatAnswer {
  text: string; calls: { id: string; name: string; args: unknown }[]; charged: number; left: number;
  truncated: boolean; tokens_in: number; tokens_out: number; tokens_charged: number | null; token_rate_kopecks: number | null;
}

export interface CallCommands {
  llmChat(req: unknown): Promise<any>;
  jobPeek(key: string): Promise<any>;
  jobAck(key: string): Promise<any>;
  legalState(): Promise<unknown>;
  llamaStatus(): Promise<any>;
}

/** The local address the settings name: unset is the default server, "" the program's own. */
export const localBase = (llmServer: unknown) => (typeof llmServer === "string" ? llmServer.trim() : DEFAULT_LLM_SERVER);

export interface RequestParts {
  model: ModelEntry; llmServer: unknown; system: string; messages: Obj[]; tools?: Obj[];
  maxTokens?: number; temperature?: number; think?: boolean; job?: string;
}

export function chatRequest(p: RequestParts): Obj {
  const local = p.model.kind === "local";
  const base = local ? localBase(p.llmServer) : "";
  const req: Obj = {
    kind: p.model.kind, model: local ? (p.model as { file: string }).file : p.model.id, base_url: base,
    system: p.system, messages: p.messages, tools: p.tools ?? [], max_tokens: p.maxTokens ?? 0,
    temperature: p.temperature ?? 0, think: p.think ?? true, job: p.job ?? "",
  };
  // An empty address is the program's own server, which the back end brings up for the model.
  if (local && base === "") { req.model_id = p.model.id; req.weights_file = (p.model as { file: string }).file; }
  return req;
}

let counter = 0;
/** "call-" + time, a running counter and six random characters, all in base 36. */
export function claimKey(now: number, random: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 6; i++) tail += Math.floor(random() * 36).toString(36);
  return "call-" + now.toString(36) + "-" + (counter++).toString(36) + "-" + tail;
}

/** The moments a sleeping page may have missed its answer: focus, visibility, page show, resume. */
export type Wakes = (fn: () => void) => () => void;
export const windowWakes: Wakes = (fn) => {
  const names = ["focus", "pageshow", "resume"] as const;
  for (const n of names) window.addEventListener(n, fn);
  document.addEventListener("visibilitychange", fn);
  return () => { for (const n of names) window.removeEventListener(n, fn); document.removeEventListener("visibilitychange", fn); };
};

export interface CallDeps { cmd: CallCommands; clock: Clock; wakes?: Wakes; random?: () => number; signal?: AbortSignal }

const offerFirst = async (deps: CallDeps, req: Obj) => { if (req.kind === "server") await requireOffer(() => deps.cmd.legalState()); };

/**
 * A call whose answer is also kept under a claim key: the call's own answer or a `job_peek` that
 * finds the outcome settles it, whichever comes first; then the key is acknowledged.
 */
export async function claimableCall(deps: CallDeps, req: Obj): Promise<ChatAnswer> {
  await offerFirst(deps, req);
  const key = claimKey(deps.clock.now(), deps.random);
  return new Promise<ChatAnswer>((resolve, reject) => {
    let settled = false, peeking = false, timer: unknown = null;
    const finish = (ok: boolean, value: unknown) => {
      if (settled) return;
      settled = true;
      if (timer !== null) deps.clock.clear(timer);
      offWake();
      deps.cmd.jobAck(key).catch(() => {});
      if (ok) resolve(value as ChatAnswer); else reject(asFailure(value));
    };
    const peek = async () => {
      if (settled || peeking) return;
      peeking = true;
      try {
        const got = await deps.cmd.jobPeek(key);
        if (got && typeof got === "object" && "ok" in got) finish(true, got.ok);
        else if (got && typeof got === "object" && "err" in got) finish(false, got.err);
      } catch { /* the next moment asks again */ } finally { peeking = false; }
    };
    const tick = () => { timer = null; void peek().finally(() => { if (!settled) timer = deps.clock.set(tick, PEEK_EVERY_MS); }); };
    const wakeOff = deps.wakes ? deps.wakes(() => void peek()) : () => {};
    // A stopped turn stops asking: the back end's cancel may never answer.
    const onStop = () => finish(false, new Error(CANCELLED));
    deps.signal?.addEventListener("abort", onStop, { once: true });
    const offWake = () => { wakeOff(); deps.signal?.removeEventListener("abort", onStop); };
    if (deps.signal?.aborted) { onStop(); return; }
    timer = deps.clock.set(tick, PEEK_EVERY_MS);
    deps.cmd.llmChat({ ...req, claim: key }).then((a) => finish(true, a), (e) => finish(false, e));
  });
}

/** One-shot text for notes, the planner and summaries: no tools, no thinking, a warm temperature. */
export async function oneShot(deps: CallDeps, model: ModelEntry | null, llmServer: unknown, system: string, prompt: string,
  maxTokens = 2_000): Promise<string> {
  if (!model) throw new Error(t("assistant.noModel"));
  const req = chatRequest({ model, llmServer, system, messages: [{ role: "user", text: prompt }], maxTokens, temperature: 0.6, think: false });
  if (model.kind === "local" && req.base_url === "") {
    // The program's own server: running, or startable by the back end from a known executable.
    let st: Obj | null = null;
    try { st = await deps.cmd.llamaStatus(); } catch (e) { throw new Error(t("assistant.localDown", asFailure(e).message)); }
    if (!st?.running && !(typeof st?.exe === "string" && st.exe)) throw new Error(t("assistant.localDown", t("assistant.noLlamaExe")));
  }
  await offerFirst(deps, req);
  let a: ChatAnswer;
  try { a = await deps.cmd.llmChat(req); } catch (e) { throw asCoded(e) ?? asFailure(e); }
  const text = typeof a?.text === "string" ? a.text.trim() : "";
  if (!text) throw new Error(t(a?.truncated ? "assistant.truncated" : "assistant.empty"));
  return text;
}

