// Names of generation work: the page load, an attempt's idempotency key, and the job ids that
// tie a job back to the canvas node or chat card that owns it.
import type { Clock } from "../lib/clock";

const hex8 = (random: () => number) => Math.floor(random() * 0x1_0000_0000).toString(16).padStart(8, "0");

/** A version-4 UUID from the web view, or four groups of 8 hex digits where it has none. */
export function randomId(crypto: { randomUUID?: () => string } | undefined = globalThis.crypto, random: () => number = Math.random): string {
  if (crypto && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return [hex8(random), hex8(random), hex8(random), hex8(random)].join("-");
}

/** This page load, sent as `page` with every generation. */
export const PAGE_ID = randomId();

/** One generation attempt: a retry reuses its key and start time. */
export interface Attempt { key: string; started: number }
export const newAttempt = (clock: Clock): Attempt => ({ key: randomId(), started: clock.now() });

export const GEN_PREFIX = "gen:";
export const genJob = (nodeId: string, index?: number) => GEN_PREFIX + nodeId + (index === undefined ? "" : "#" + index);
export const chatJob = (chatId: string) => "chat:" + chatId;

/** The node (or card) a job id names: "gen:" cut off, and a trailing "#" + digits. */
export function nodeOfJob(job: unknown): string | null {
  if (typeof job !== "string" || !job.startsWith(GEN_PREFIX)) return null;
  return job.slice(GEN_PREFIX.length).replace(/#\d+$/, "");
}
