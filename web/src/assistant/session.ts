// The assistant's chats as the panel drives them: one turn at a time per chat, its steps shown
// as they come and kept with the chat, a stop that ends the turn at once, and generation cards
// that own their jobs the way a canvas node does.
import { realClock, type Clock } from "../lib/clock";
import { failureText } from "../lib/coded";
import { cmd } from "../lib/commands";
import { generations } from "../lib/exit";
import { t } from "../lib/i18n";
import { uniqueId } from "../lib/ids";
import { AREA_REQUEST_EVENT } from "../ui/NotBuilt";
import { store } from "../tracker/store";
import { saveMediaFromDataUrl } from "../tracker/unitsApi";
import { collectPending } from "../gen/collect";
import { chatJob, PAGE_ID } from "../gen/ids";
import { cancelText, startImages, type ImageRun } from "../gen/runs";
import type { Saved } from "../gen/service";
import { shelve } from "../gen/shelf";
import { builtinTools } from "./builtins";
import { chatRequest, claimableCall, windowWakes } from "./call";
import { runLoop, type LoopEvent } from "./loop";
import { budgetOf, chatModel, foldHistory, installedLocal, offeredModels, type ModelEntry } from "./models";
import { mcpTools, mergeTools, offered, offLines, type Tool, type ToolResult } from "./tools";

type Obj = Record<string, any>;

export const GEN_MODEL = "vr-image";
const clock: Clock = realClock;
const PAGE_STARTED = clock.now();
const COLLECT_EVERY_MS = 30_000;

export type Item =
  | { kind: "user" | "text" | "note" | "error"; text: string }
  | { kind: "step"; tool: string; text: string }
  | { kind: "result"; tool: string; ok: boolean; text?: string; pic?: string; ref?: string; file?: string; ask?: Obj }
  | { kind: "card"; id: string; prompt: string; count: number; pictures: Saved[]; state: "running" | "done" | "cancelled" | "failed"; text?: string };

export interface Chat { id: string; title: string; model: string | null; messages: Obj[]; items: Item[]; summary: string; folded: number; tokensIn: number; tokensOut: number; createdAt: number }

// ---- the document's side -----------------------------------------------------------------------

const docNow = () => store.get().data as Obj | null;
const assistantOf = (doc: Obj | null): Obj => doc?.assistant ?? {};
export const chatsOf = (doc: Obj | null): Chat[] => (Array.isArray(assistantOf(doc).chats) ? assistantOf(doc).chats : []);

function updateDoc(fn: (doc: Obj) => Obj) {
  const s = store.get();
  if (!s.data || s.readOnly) return;
  store.quickSave((d: Obj) => fn(d) as any);
}

function updateChat(id: string, fn: (c: Chat) => Chat) {
  updateDoc((d) => ({ ...d, assistant: { ...d.assistant, chats: chatsOf(d).map((c) => (c.id === id ? fn(c) : c)) } }));
}

const addItem = (id: string, item: Item) => updateChat(id, (c) => ({ ...c, items: [...(c.items ?? []), item] }));

export function newChat(): string {
  const id = "ch_" + uniqueId();
  const chat: Chat = { id, title: t("assistant.untitled"), model: null, messages: [], items: [], summary: "", folded: 0, tokensIn: 0, tokensOut: 0, createdAt: clock.now() };
  updateDoc((d) => ({ ...d, assistant: { ...d.assistant, chats: [...chatsOf(d), chat], openId: id } }));
  return id;
}

// ---- running turns and cards -------------------------------------------------------------------

const turns = new Map<string, AbortController>();
const cards = new Map<string, ImageRun>();
const listeners = new Set<() => void>();
let version = 0;
const changed = () => { version++; for (const fn of [...listeners]) fn(); };
export const subscribeRuns = (fn: () => void) => { listeners.add(fn); return () => { listeners.delete(fn); }; };
export const runsVersion = () => version;
export const isRunning = (chatId: string) => turns.has(chatId);
export const cardRunning = (cardId: string) => cards.has(cardId);

// The service's balance and token rate as its last answer gave them; "auto" picks a local model at none left.
let balance: { left: number | null; rate: number | null } = { left: null, rate: null };
export const balanceNow = () => balance;
function noteBalance(left: number | null, rate: number | null) {
  if (left === null && rate === null) return;
  balance = { left: left ?? balance.left, rate: rate ?? balance.rate };
  changed();
}

async function pictureWithPath(s: Saved) {
  let path = "";
  try { path = await cmd.getMediaPath(s.ref.replace(/^local-media:\/\//, "")); } catch { /* kept without a shelf row */ }
  return { ...s, path };
}

async function toShelf(saved: Saved[]) {
  const pics = await Promise.all(saved.map(pictureWithPath));
  updateDoc((d) => shelve(d, pics, clock.now(), uniqueId));
}

function setCard(chatId: string, cardId: string, fn: (c: Extract<Item, { kind: "card" }>) => Item) {
  updateChat(chatId, (c) => ({ ...c, items: c.items.map((i) => (i.kind === "card" && i.id === cardId ? fn(i) : i)) }));
}

const genCmd = {
  aggGenerate: cmd.aggGenerate, jobAck: cmd.jobAck, legalState: cmd.legalState, abortJob: cmd.abortJob,
  logGenResult: cmd.logGenResult, projfsStamp: cmd.projfsStamp, getMediaPath: cmd.getMediaPath,
};

/** A generation card in the chat; its jobs are "gen:" + the card's id, as a canvas node's would be. */
async function generateIntoCard(chatId: string, prompt: string, count: number, size: string): Promise<ToolResult> {
  const id = "card_" + uniqueId();
  addItem(chatId, { kind: "card", id, prompt, count, pictures: [], state: "running" });
  const run = startImages({
    cmd: genCmd, clock, save: saveMediaFromDataUrl, page: PAGE_ID,
    running: (key, on) => { if (!on) generations.settle(key); },
    onSaved: (saved) => { setCard(chatId, id, (c) => ({ ...c, pictures: [...c.pictures, ...saved] })); void toShelf(saved); },
    onRetry: (_i, n) => setCard(chatId, id, (c) => ({ ...c, text: t("gen.retrying", n.attempt, n.why, n.nextSec) })),
  }, id, count, GEN_MODEL, () => ({ prompt, size, n: 1 }));
  cards.set(id, run);
  changed();
  const out = await run.done;
  noteBalance(out.left, out.rate);
  cards.delete(id);
  changed();
  const first = out.saved[0];
  if (out.cancelled) {
    const text = cancelText(out.saved.length);
    setCard(chatId, id, (c) => ({ ...c, state: "cancelled", text }));
    return { ok: false, error: text };
  }
  if (!first) {
    const text = out.errors.length ? failureText(out.errors[0]) : t("gen.empty");
    setCard(chatId, id, (c) => ({ ...c, state: "failed", text }));
    return { ok: false, error: text };
  }
  setCard(chatId, id, (c) => ({ ...c, state: "done", text: undefined }));
  return { ok: true, ref: first.ref, pictures: out.saved.length, charged: out.charged };
}

export const cancelCard = (cardId: string) => cards.get(cardId)?.cancel();

// ---- one turn ----------------------------------------------------------------------------------

/** Sets the model of one chat; null goes back to the assistant's. */
export const chooseChatModel = (chatId: string, id: string | null) => updateChat(chatId, (c) => ({ ...c, model: id }));

export async function modelsOffered(): Promise<ModelEntry[]> {
  try { return offeredModels(installedLocal(await cmd.modelsStatus())); } catch { return offeredModels(new Set()); }
}

async function toolList(chatId: string, doc: Obj | null, onNote: (t: string) => void): Promise<Tool[]> {
  const a = assistantOf(doc);
  const builtIn = builtinTools({
    doc: docNow, update: updateDoc, chatId: () => chatId,
    openArea: (area) => window.dispatchEvent(new CustomEvent(AREA_REQUEST_EVENT, { detail: area })),
    generate: (prompt, count, size) => generateIntoCard(chatId, prompt, count, size),
    genBlocked: () => null,
    bridgeOn: () => assistantOf(docNow()).bridge?.on === true,
  });
  if (!(a.mcp?.on === true && typeof a.mcp.url === "string" && a.mcp.url.trim())) return builtIn;
  const url = a.mcp.url.trim();
  try { return mergeTools(builtIn, mcpTools(cmd, url, await cmd.mcpProbe(url))); } catch (e) {
    onNote(t("assistant.mcpFailed", e instanceof Error ? e.message : String(e)));
    return builtIn;
  }
}

function systemText(doc: Obj | null, tools: Tool[], selfRun: boolean): string {
  const s = doc?.settings ?? {};
  const a = assistantOf(doc);
  const parts = [t("assistant.system"), t(s.assistantTone === "snarky" ? "assistant.tone.snarky" : "assistant.tone.standard")];
  if (selfRun) parts.push(t("assistant.selfRunRule"));
  parts.push(t("assistant.today", new Date(clock.now()).toISOString().slice(0, 10)));
  parts.push(t("assistant.openArea", String(doc?.workspaces?.active ?? "manage")));
  const memory = (Array.isArray(a.memory) ? a.memory : []).map((m: Obj) => String(m?.text ?? m ?? "")).filter(Boolean);
  if (memory.length) parts.push(t("assistant.memory") + "\n" + memory.map((m: string) => "- " + m).join("\n"));
  const off = offLines(tools);
  if (off.length) parts.push(t("assistant.offTools") + "\n" + off.join("\n"));
  return parts.join("\n\n");
}

function shown(chatId: string, e: LoopEvent) {
  if (e.kind === "text" || e.kind === "note") addItem(chatId, { kind: e.kind, text: e.text });
  else if (e.kind === "step") addItem(chatId, { kind: "step", tool: e.tool, text: e.text });
  else if (e.tool !== "generate_image" || !e.result.ok) {
    const r = e.result;
    addItem(chatId, { kind: "result", tool: e.tool, ok: r.ok, text: r.ok ? undefined : String(r.error ?? ""), pic: r.pic, ref: r.ref, file: r.file, ask: r.ask });
  }
}

/** Runs one user message through the loop. Answers false when it failed, so the panel gives the text back. */
export async function send(chatId: string, text: string, confirm?: (tool: Tool, args: Obj) => Promise<boolean>): Promise<boolean> {
  if (turns.has(chatId) || !text.trim()) return false;
  const stop = new AbortController();
  turns.set(chatId, stop);
  changed();
  try {
    const user = { role: "user", text };
    updateChat(chatId, (c) => ({ ...c, messages: [...c.messages, user], items: [...(c.items ?? []), { kind: "user", text }],
      title: c.messages.length === 0 ? text.slice(0, 60) : c.title }));
    const doc = docNow();
    const chat = chatsOf(doc).find((c) => c.id === chatId);
    if (!chat) return false;
    const model = chatModel(chat, assistantOf(doc), await modelsOffered());
    if (!model) { addItem(chatId, { kind: "error", text: t("assistant.noModel") }); return false; }
    const tools = await toolList(chatId, doc, (n) => addItem(chatId, { kind: "note", text: n }));
    const selfRun = doc?.settings?.assistantSelfRun === true;
    const system = systemText(doc, tools, selfRun);
    // The tool list and the system text take their share of the context too.
    const budget = budgetOf(model) - Math.ceil((system.length + JSON.stringify(offered(tools)).length) / 3);
    let fold = { summary: chat.summary ?? "", folded: chat.folded ?? 0 };
    const base = chat.messages.length;
    const call = (history: Obj[]) => {
      const f = foldHistory(history, budget, fold);
      fold = { summary: f.summary, folded: f.folded };
      return claimableCall({ cmd, clock, wakes: windowWakes, signal: stop.signal },
        chatRequest({ model, llmServer: doc?.settings?.llmServer, system, messages: f.sent, tools: offered(tools), job: chatJob(chatId) }));
    };
    const out = await runLoop(chat.messages, {
      call, tools, clock, signal: stop.signal, selfRun, chatId, show: (e) => shown(chatId, e),
      confirm: confirm ? (tool, args) => confirm(tool, args) : undefined,
    });
    noteBalance(out.left, out.rate);
    const added = out.history.slice(base);
    updateChat(chatId, (c) => ({ ...c, messages: [...c.messages, ...added], summary: fold.summary, folded: fold.folded,
      tokensIn: out.tokensIn || c.tokensIn, tokensOut: out.tokensOut || c.tokensOut }));
    if (out.note) addItem(chatId, { kind: "note", text: out.note });
    if (!out.ok) addItem(chatId, { kind: "error", text: out.error ?? "" });
    return out.ok;
  } finally {
    turns.delete(chatId);
    changed();
  }
}

export function stopTurn(chatId: string) {
  const turn = turns.get(chatId);
  if (!turn) return;
  turn.abort();
  cmd.abortJob(chatJob(chatId)).catch(() => {});
}

// ---- results that came after a reload or restart -------------------------------------------------

const handled = new Set<string>();
let collecting = false;
let notices: string[] = [];
export const collectNotices = () => notices;
export const dropNotice = (text: string) => { notices = notices.filter((n) => n !== text); changed(); };

function cardChat(doc: Obj | null, cardId: string): string | null {
  for (const c of chatsOf(doc)) if ((c.items ?? []).some((i) => i.kind === "card" && i.id === cardId)) return c.id;
  return null;
}

export async function collectLate(): Promise<void> {
  if (collecting || !docNow()) return;
  collecting = true;
  try {
    await collectPending({
      cmd: { ...genCmd, jobPending: cmd.jobPending, jobClaim: cmd.jobClaim },
      clock, page: PAGE_ID, pageStarted: PAGE_STARTED, handled,
      nodeExists: (id) => cardChat(docNow(), id) !== null && !cards.has(id),
      attach: (id, saved) => {
        const chatId = cardChat(docNow(), id);
        if (chatId) setCard(chatId, id, (c) => ({ ...c, pictures: [...c.pictures, ...saved], state: "done", text: undefined }));
        void toShelf(saved);
      },
      toShelf: (saved) => void toShelf(saved),
      save: saveMediaFromDataUrl,
      tell: (text) => { notices = [...notices, text]; changed(); },
    });
  } finally { collecting = false; }
}

let upkeep: unknown = null;
/** Collects late results now and then every half minute, for as long as the page runs. */
export function startLateCollection() {
  if (upkeep !== null) return;
  const tick = () => { void collectLate().finally(() => { upkeep = clock.set(tick, COLLECT_EVERY_MS); }); };
  tick();
}
