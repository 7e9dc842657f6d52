// A run of one or more pictures for one node: a sub-job per picture, each its own attempt, and a
// cancel that stops all of them while the finished ones stay saved.
import type { Clock } from "../lib/clock";
import { t } from "../lib/i18n";
import { genJob, newAttempt } from "./ids";
import { serviceImages } from "./images";
import { keepImages, runAttempt, type GenCommands, type RetryNote, type SaveCommands, type Saved, type SavePicture } from "./service";

export interface RunDeps {
  cmd: GenCommands & SaveCommands & { abortJob(key: string): Promise<any> };
  clock: Clock;
  save: SavePicture;
  page?: string;
  onRetry?(index: number, note: RetryNote): void;
  /** Each picture as it is saved. */
  onSaved?(saved: Saved[]): void;
  /** Tells the generation counter of the exit question that a key is running or settled. */
  running?(key: string, on: boolean): void;
}

export interface RunOutcome { saved: Saved[]; errors: Error[]; cancelled: boolean; charged: number; left: number | null; rate: number | null }

export interface ImageRun { done: Promise<RunOutcome>; cancel(): void }

/** Starts `count` pictures of `params` on the AI service under "gen:" + owner (+ "#" + index when several). */
export function startImages(deps: RunDeps, owner: string, count: number, model: string, params: (i: number) => unknown): ImageRun {
  const stop = new AbortController();
  const outcome: RunOutcome = { saved: [], errors: [], cancelled: false, charged: 0, left: null, rate: null };
  const jobs = count > 1 ? Array.from({ length: count }, (_, i) => genJob(owner, i)) : [genJob(owner)];
  const one = async (i: number) => {
    const attempt = newAttempt(deps.clock);
    deps.running?.(attempt.key, true);
    try {
      const answer = await runAttempt({ cmd: deps.cmd, clock: deps.clock, signal: stop.signal, page: deps.page }, attempt,
        { kind: "image", model, params: params(i), job: jobs[i] }, (n) => deps.onRetry?.(i, n));
      outcome.charged += Number(answer?.credits_charged) || 0;
      if (typeof answer?.credits_left === "number") outcome.left = answer.credits_left;
      if (typeof answer?.token_rate_kopecks === "number") outcome.rate = answer.token_rate_kopecks;
      // Paid for: kept even when the run was cancelled meanwhile.
      const saved = await keepImages(deps.cmd, deps.save, attempt.key, serviceImages(answer?.result));
      outcome.saved.push(...saved);
      deps.onSaved?.(saved);
    } catch (e) {
      if (!stop.signal.aborted) outcome.errors.push(e instanceof Error ? e : new Error(String(e)));
    } finally {
      deps.running?.(attempt.key, false);
    }
  };
  const done = Promise.all(jobs.map((_, i) => one(i))).then(() => outcome);
  return {
    done,
    cancel() {
      if (stop.signal.aborted) return;
      outcome.cancelled = true;
      stop.abort();
      const keys = count > 1 ? [genJob(owner), ...jobs] : jobs;
      for (const k of keys) deps.cmd.abortJob(k).catch(() => {});
    },
  };
}

/** What the user is told after a cancel. */
export const cancelText = (saved: number) => t("gen.cancelled", saved) + (saved > 0 ? " " + t("gen.cancelledKept") : "");
