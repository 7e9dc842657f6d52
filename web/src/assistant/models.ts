// Which model answers: the entries the page knows, the choice by the quick mode, the size
// estimate of a chat and the folding of its older part once it outgrows the model's budget.
import { t } from "../lib/i18n";

type Obj = Record<string, any>;

export interface LocalModel {
  kind: "local"; id: string; label: string; file: string; bytes: number; context: number;
  vramMb: number; licence: string; vision: false; mcp: boolean;
}
export interface ServerModel {
  kind: "server"; id: string; label: string; pay: "included" | "tokens"; tools: "strong" | "basic";
  vision: boolean; premium: boolean;
}
export type ModelEntry = LocalModel | ServerModel;

export const BIG_CARD_MB = 20_480;

export const LOCAL_MODELS: readonly LocalModel[] = [
  { kind: "local", id: "qwen35-9b", label: "Qwen 3.5 9B", file: "Qwen3.5-9B-Q4_K_M.gguf", bytes: 5_680_522_464,
    context: 32_768, vramMb: 7_168, licence: "Apache 2.0", vision: false, mcp: false },
  { kind: "local", id: "qwen36-27b", label: "Qwen3.6 27B", file: "Qwen3.6-27B-Q4_K_M.gguf", bytes: 16_817_244_384,
    context: 32_768, vramMb: BIG_CARD_MB, licence: "Apache 2.0", vision: false, mcp: true },
];

export const SERVER_MODELS: readonly ServerModel[] = [
  { kind: "server", id: "vr-standard", label: "Стандарт", pay: "included", tools: "strong", vision: true, premium: false },
  { kind: "server", id: "vr-fast", label: "Быстрая", pay: "included", tools: "basic", vision: false, premium: false },
  { kind: "server", id: "vr-mini", label: "Мини", pay: "included", tools: "basic", vision: false, premium: false },
  { kind: "server", id: "vr-vision", label: "Зрение", pay: "tokens", tools: "basic", vision: true, premium: false },
  { kind: "server", id: "vr-code", label: "Код", pay: "tokens", tools: "strong", vision: false, premium: false },
  { kind: "server", id: "vr-pro", label: "Про", pay: "tokens", tools: "strong", vision: true, premium: true },
  { kind: "server", id: "vr-reason", label: "Рассуждение", pay: "tokens", tools: "strong", vision: true, premium: true },
];
export const DEFAULT_SERVER_ID = "vr-standard";
// Ids of earlier releases, kept in chats and settings.
const RENAMED: Record<string, string> = { "vr-base": "vr-standard", "vr-lite": "vr-mini", "vr-think": "vr-reason" };

export const SERVER_BUDGET = 15_000; // three quarters of the service's 20,000
export const budgetOf = (m: ModelEntry) => (m.kind === "server" ? SERVER_BUDGET : Math.floor(m.context * 0.75));

export const currentId = (id: string) => RENAMED[id] ?? id;

/** The local model the card can hold best. */
export const recommendedLocal = (vramMb: number) => LOCAL_MODELS[vramMb >= BIG_CARD_MB ? 1 : 0];

/** The ids of installed local models in `models_status`'s answer. */
export function installedLocal(status: unknown): Set<string> {
  const list = Array.isArray(status) ? status : Array.isArray((status as Obj)?.models) ? (status as Obj).models : [];
  return new Set(list.filter((m: Obj) => m && m.state === "ready" && typeof m.id === "string").map((m: Obj) => m.id));
}

/** What the user can pick: the server models, then the installed local ones. */
export const offeredModels = (installed: ReadonlySet<string>): ModelEntry[] =>
  [...SERVER_MODELS, ...LOCAL_MODELS.filter((m) => installed.has(m.id))];

export const findModel = (id: unknown, offered: readonly ModelEntry[]): ModelEntry | null =>
  typeof id === "string" ? offered.find((m) => m.id === currentId(id) || (m.kind === "local" && m.file === id)) ?? null : null;

/** The model of a one-shot task by the quick mode; `noBalance` when the service reports none left. */
export function quickModel(mode: unknown, offered: readonly ModelEntry[], noBalance: boolean): ModelEntry | null {
  const server = offered.find((m) => m.id === DEFAULT_SERVER_ID) ?? offered.find((m) => m.kind === "server") ?? null;
  const local = offered.find((m) => m.kind === "local") ?? null;
  if (mode === "cloud") return server;
  if (mode === "local") return local;
  if (noBalance && local) return local;
  return server ?? local;
}

/** The assistant chat's model: the chat's own, the assistant's, the default server model, the first offered. */
export const chatModel = (chat: Obj | null, assistant: Obj | null, offered: readonly ModelEntry[]): ModelEntry | null =>
  findModel(chat?.model, offered) ?? findModel(assistant?.model, offered) ?? findModel(DEFAULT_SERVER_ID, offered) ?? offered[0] ?? null;

// ---- size estimate and folding ----------------------------------------------------------------

const IMAGE_EXT = /\.(png|jpe?g|gif|webp|bmp|avif|heic)$/i;

/** A message's estimated size in tokens: text length / 3 up, 1,200 per image, 600 per other file,
 *  1,700 per Blender screenshot. */
// Messages are never changed in place, so each one's estimate is worked out once.
const estimates = new WeakMap<Obj, number>();

export function estimateMessage(m: Obj): number {
  const known = estimates.get(m);
  if (known !== undefined) return known;
  const n = estimateFresh(m);
  estimates.set(m, n);
  return n;
}

function estimateFresh(m: Obj): number {
  const text = typeof m.text === "string" ? m.text : "";
  let n = Math.ceil(text.length / 3);
  if (m.role === "tool" && m.result !== undefined) n += Math.ceil(JSON.stringify(m.result).length / 3);
  for (const f of Array.isArray(m.files) ? m.files : []) {
    if (f?.shot) n += 1_700;
    else if (f?.kind === "image" || (typeof f?.mime === "string" && f.mime.startsWith("image/")) || IMAGE_EXT.test(String(f?.name ?? f?.path ?? ""))) n += 1_200;
    else n += 600;
  }
  return n;
}

export const estimateAll = (list: readonly Obj[]) => list.reduce((s, m) => s + estimateMessage(m), 0);

const SUMMARY_LINE = 160;

/** One line of the summary for a folded message. */
function summaryLine(m: Obj): string {
  const who = m.role === "user" ? "Пользователь" : m.role === "tool" ? "Инструмент " + String(m.name ?? "") : "Ассистент";
  const body = (typeof m.text === "string" && m.text.trim() ? m.text : m.calls?.length ? "вызвал " + m.calls.map((c: Obj) => c.name).join(", ") : "…")
    .replace(/\s+/g, " ").trim();
  return "- " + who + ": " + (body.length > SUMMARY_LINE ? body.slice(0, SUMMARY_LINE - 1) + "…" : body);
}

export interface Folded { summary: string; folded: number; sent: Obj[] }

const summaryMessage = (summary: string): Obj => ({ role: "user", text: t("assistant.foldNote") + "\n" + summary });

/**
 * What a call sends of a chat: all of it while it fits the budget; else a summary of the older part
 * (kept with the chat; the first `folded` messages are in it) and the recent messages, which start at
 * a user message so that no tool answer is cut from its call. The recent part takes at most three
 * quarters of the budget and the summary the rest, its oldest lines going first.
 */
export function foldHistory(messages: readonly Obj[], budget: number, prev: { summary?: string; folded?: number } = {}): Folded {
  const already = Math.min(Math.max(0, prev.folded ?? 0), messages.length);
  const head = already > 0 && prev.summary ? [summaryMessage(prev.summary)] : [];
  let total = estimateAll(head);
  for (let i = already; i < messages.length; i++) total += estimateMessage(messages[i]);
  if (total <= budget) return { summary: prev.summary ?? "", folded: already, sent: [...head, ...messages.slice(already)] };

  let start = messages.length, used = 0;
  for (let i = messages.length - 1; i >= already; i--) {
    used += estimateMessage(messages[i]);
    if (used > budget * 0.75) break;
    start = i;
  }
  while (start < messages.length && messages[start].role !== "user") start++;
  // The newest user turn is always sent, even when it alone is large.
  if (start >= messages.length) {
    start = messages.length - 1;
    while (start > already && messages[start].role !== "user") start--;
  }
  const lines = (prev.summary ?? "").split("\n").filter(Boolean);
  for (let i = already; i < start; i++) lines.push(summaryLine(messages[i]));
  const room = (budget - estimateAll(messages.slice(start))) * 3 - estimateMessage(summaryMessage("")) * 3;
  let chars = 0, from = lines.length;
  while (from > 0 && chars + lines[from - 1].length + 1 <= room) chars += lines[--from].length + 1;
  const summary = lines.slice(from).join("\n");
  return { summary, folded: start, sent: [summaryMessage(summary), ...messages.slice(start)] };
}
