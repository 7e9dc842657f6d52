// One AI-service generation on the page: the attempt's key is reused on every retry, retries
// stay inside the window in which the service keeps results, and every key is acknowledged once
// the page is done with it.
import { sleep, type Clock } from "../lib/clock";
import { asCoded, asFailure, CodedError, requireOffer } from "../lib/coded";
import { PAGE_ID, type Attempt } from "./ids";
import { serviceImages, type GenImage } from "./images";

type Obj = Record<string, any>;

export const RETRY_DELAYS_S = [5, 15, 30, 60] as const;
export const RETRY_WINDOW_MS = 7_200_000;
export const CANCELLED_TEXT = "Запрос отменён";
const RETRYABLE = new Set([0, 502, 503, 504]);

export interface GenCommands {
  aggGenerate(req: unknown): Promise<any>;
  jobAck(key: string): Promise<any>;
  legalState(): Promise<unknown>;
}

export interface GenDeps { cmd: GenCommands; clock: Clock; signal?: AbortSignal; page?: string }

export interface GenRequest { kind: string; model: string; params: unknown; job: string; timeoutSec?: number | null }
export interface RetryNote { attempt: number; why: string; nextSec: number; lost: true }

export const isCancel = (e: unknown, signal?: AbortSignal) =>
  signal?.aborted === true || asCoded(e)?.message === CANCELLED_TEXT || (e instanceof Error && e.message === CANCELLED_TEXT);

export const isRetryable = (e: unknown, signal?: AbortSignal) => {
  const c = asCoded(e);
  return c !== null && RETRYABLE.has(c.code) && !isCancel(e, signal);
};

export const delayAfter = (failures: number) => RETRY_DELAYS_S[Math.min(failures, RETRY_DELAYS_S.length) - 1];

export const expiredError = () => new CodedError(410, "gen:expired");

/** Runs the attempt until it answers, fails for good or would pass the window; the answer as given. */
export async function runAttempt(deps: GenDeps, attempt: Attempt, req: GenRequest, onRetry?: (n: RetryNote) => void): Promise<Obj> {
  await requireOffer(() => deps.cmd.legalState());
  const body = {
    idempotency_key: attempt.key, kind: req.kind, model: req.model, params: req.params ?? {}, job: req.job,
    page: deps.page ?? PAGE_ID, timeout_sec: req.timeoutSec == null ? null : Math.round(req.timeoutSec),
  };
  for (let failures = 1; ; failures++) {
    try {
      return await deps.cmd.aggGenerate(body);
    } catch (e) {
      if (!isRetryable(e, deps.signal)) {
        deps.cmd.jobAck(attempt.key).catch(() => {});
        throw asFailure(e);
      }
      const next = delayAfter(failures);
      if (deps.clock.now() + next * 1000 - attempt.started > RETRY_WINDOW_MS) {
        deps.cmd.jobAck(attempt.key).catch(() => {});
        throw expiredError();
      }
      onRetry?.({ attempt: failures, why: asCoded(e)!.message || String(asCoded(e)!.code), nextSec: next, lost: true });
      if (!(await sleep(deps.clock, next * 1000, deps.signal))) {
        deps.cmd.jobAck(attempt.key).catch(() => {});
        throw new Error(CANCELLED_TEXT);
      }
    }
  }
}

export interface SaveCommands {
  jobAck(key: string): Promise<any>;
  logGenResult(key: string, name: string, size: unknown): Promise<any>;
  projfsStamp(path: string): Promise<any>;
  getMediaPath(name: string): Promise<string>;
}

/** Saves a picture into the media folder; answers its reference ("local-media://" + name). */
export type SavePicture = (dataUrl: string) => Promise<string>;

export interface Saved { ref: string; width: number; height: number }

/** Saves every picture, logs each and acknowledges the key. */
export async function keepImages(cmd: SaveCommands, save: SavePicture, key: string, images: readonly GenImage[]): Promise<Saved[]> {
  const out: Saved[] = [];
  for (const img of images) {
    const ref = await save(img.url);
    out.push({ ref, width: img.width, height: img.height });
    const name = ref.replace(/^local-media:\/\//, "");
    try {
      const stamp = await cmd.projfsStamp(await cmd.getMediaPath(name));
      const size = typeof stamp === "string" ? Number(stamp.split("-")[0]) : null;
      await cmd.logGenResult(key, name, Number.isFinite(size) ? size : null);
    } catch { /* the log is a record, not a condition */ }
  }
  await cmd.jobAck(key).catch(() => {});
  return out;
}

export { serviceImages };
