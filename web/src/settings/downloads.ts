// What the download screens share: the back end's failure codes as sentences, byte sizes, and the
// progress of one item (a model, an engine tool, FFmpeg) folded from its models:progress events.
import { t } from "../lib/i18n";
import { cmd } from "../lib/commands";

/** The failure text of a command: the back end's Russian texts as they are, its codes as sentences. */
export function downloadError(raw: unknown): string {
  const code = String((raw as Error)?.message ?? raw ?? "").trim();
  const rest = (prefix: string) => code.slice(prefix.length);
  if (code === "storage root not set") return t("dl.err.noRoot");
  if (code === "dl:cancelled") return t("dl.err.cancelled");
  if (code === "dl:cut" || code === "net:timeout") return t("dl.err.cut");
  if (code === "dl:empty") return t("dl.err.empty");
  if (code === "dl:size") return t("dl.err.size");
  if (code === "dl:denied" || code === "ffmpeg:denied") return t("dl.err.denied");
  if (code === "ffmpeg:disk") return t("dl.err.disk");
  if (code === "ffmpeg:sum") return t("dl.err.ffSum");
  if (code === "ffmpeg:empty") return t("dl.err.ffEmpty");
  if (code === "ffmpeg:norun") return t("dl.err.ffNorun");
  if (code === "mac:soon") return t("dl.err.soon");
  if (code.startsWith("dl:sum:")) return t("dl.err.sum", rest("dl:sum:"));
  if (code.startsWith("dl:io:")) return t("dl.err.io", rest("dl:io:"));
  if (code.startsWith("ffmpeg:io:")) return t("dl.err.io", rest("ffmpeg:io:"));
  if (/^http:\d+$/.test(code)) return t("dl.err.http", rest("http:"));
  if (code === "net:dns") return t("dl.err.dns");
  if (code === "net:connect") return t("dl.err.connect");
  if (code === "net:tls" || code === "net:cert") return t("dl.err.tls");
  if (code.startsWith("net:")) return t("dl.err.net");
  return code || t("dl.err.unknown");
}

/** Whether a failure means the server could not be reached (the screen then offers the network report). */
export function unreachable(raw: unknown): boolean {
  const code = String((raw as Error)?.message ?? raw ?? "").trim();
  return code.startsWith("net:") || code === "dl:cut";
}

/** Bytes in the page's units (decimal, as the catalogue states its sizes). */
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return t("dl.bytes.b", 0);
  const units = ["dl.bytes.b", "dl.bytes.kb", "dl.bytes.mb", "dl.bytes.gb"];
  let v = n;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) { v /= 1000; u++; }
  return t(units[u], u === 0 ? String(Math.round(v)) : v.toFixed(v >= 100 ? 0 : 1));
}

/** The progress of one item as the screens show it. `ratio` is the current file's fraction, null
 *  while its size is unknown; `file`/`files` count from 1 ("file 2 of 3"). */
export type Progress = { asset: string; ratio: number | null; file: number; files: number; error: string | null };

export type ProgressEvent = { model?: unknown; asset?: unknown; ratio?: unknown; done?: unknown; total?: unknown; error?: unknown; note?: unknown };

const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);

/** Folds one models:progress payload into the item's progress. The opening event of an install
 *  (no asset yet) only says how many files come; it never moves a bar already shown back to zero. */
export function nextProgress(prev: Progress | null, ev: ProgressEvent): Progress {
  const asset = typeof ev.asset === "string" ? ev.asset : "";
  const done = Math.max(0, Math.floor(num(ev.done, 0)));
  const total = Math.max(0, Math.floor(num(ev.total, 0)));
  const error = typeof ev.error === "string" && ev.error ? ev.error : null;
  const raw = num(ev.ratio, -1);
  const ratio = raw < 0 ? null : Math.min(1, raw);
  if (asset === "" && !error) {
    return prev ? { ...prev, files: Math.max(total, 1), error: null } : { asset: "", ratio: 0, file: 1, files: Math.max(total, 1), error: null };
  }
  // The closing event of a file counts it done: it names the next file's position.
  const finished = ratio === 1 && done > 0 && !error;
  const file = Math.min(Math.max(finished ? done : done + 1, 1), Math.max(total, 1));
  return { asset, ratio, file, files: Math.max(total, 1), error };
}

/** The whole install's fraction, for one bar over every file: (files done + current) / files. */
export function overall(p: Progress): number | null {
  if (p.ratio === null) return null;
  return Math.min(1, (p.file - 1 + p.ratio) / p.files);
}

/** What is wrong with a path the user gives for ffmpeg, in words: not found, does not run, no
 *  ffprobe beside it; null when it runs. Asked of the back end, which runs it. */
export async function ffmpegPathError(path: string): Promise<string | null> {
  try {
    const r = await cmd.ffmpegCheckPath(path);
    if (r?.ok) return null;
    const why = typeof r?.why === "string" ? r.why : "norun";
    return t("ffmpeg.check." + why, path);
  } catch (e) {
    return downloadError(e);
  }
}

// Which part of the program uses a model: the canvas's generators and effects, the assistant's
// chat models. None of these parts is built yet, so an installed model is not used yet either.
const USED_BY: Record<string, string> = { gen: "canvas", effect: "canvas", upscale: "canvas", llm: "assistant" };
export const modelArea = (role: string) => USED_BY[role] ?? "canvas";

/** A refusal that trying again cannot change: the file has to be put in place by hand, or there
 *  is no build for this system. The screens then offer no «Повторить». */
export function lasting(error: unknown): boolean {
  const text = String((error as Error)?.message ?? error ?? "");
  return text === "mac:soon" || / вручную[:\s]/.test(text);
}
