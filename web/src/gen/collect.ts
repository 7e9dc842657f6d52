// Results that arrive after a reload or restart: the back end kept them under their keys; the
// page claims each once, gives it to its node (or card), or, when that is gone, to the shelf.
import type { Clock } from "../lib/clock";
import { t } from "../lib/i18n";
import { nodeOfJob, GEN_PREFIX } from "./ids";
import { serviceImages, type GenImage } from "./images";
import { keepImages, type SaveCommands, type Saved, type SavePicture } from "./service";

type Obj = Record<string, any>;

export const ORPHAN_WAIT_MS = 300_000;

export interface PendingEntry { key: string; job: string; page: string; done: boolean; expired: boolean; started_ms: number; kind?: string }

export interface CollectDeps {
  cmd: SaveCommands & { jobPending(): Promise<unknown>; jobClaim(key: string): Promise<any> };
  clock: Clock;
  page: string;
  /** When this page load began, on the same clock. */
  pageStarted: number;
  /** Keys this page has dealt with: each is taken once. */
  handled: Set<string>;
  nodeExists(nodeId: string): boolean;
  /** Adds late pictures to the node's results, after the ones it has. */
  attach(nodeId: string, saved: Saved[], key: string): void;
  toShelf(saved: Saved[]): void;
  save: SavePicture;
  tell(text: string): void;
}

const hhmm = (ms: number) => {
  const d = new Date(ms);
  return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
};

function asEntry(v: unknown): PendingEntry | null {
  const o = v as Obj;
  if (!o || typeof o.key !== "string" || !o.key) return null;
  return { key: o.key, job: String(o.job ?? ""), page: String(o.page ?? ""), done: o.done === true, expired: o.expired === true,
    started_ms: typeof o.started_ms === "number" ? o.started_ms : 0, kind: typeof o.kind === "string" ? o.kind : undefined };
}

/** The pictures of a claimed outcome: the service's base64 images, or a local run's addresses. */
export function claimedImages(value: unknown): GenImage[] {
  const v = value as Obj;
  if (v && typeof v === "object" && "result" in v) return serviceImages(v.result);
  const list = Array.isArray(v?.images) ? v.images : Array.isArray(v) ? v : [];
  return list.filter((i: Obj) => i && typeof (i.url ?? i.path) === "string")
    .map((i: Obj) => ({ url: String(i.url ?? i.path), width: Number(i.width) || 0, height: Number(i.height) || 0 }));
}

/** One pass over `job_pending`; run when the area opens and again when pending work changes. */
export async function collectPending(deps: CollectDeps): Promise<void> {
  let list: unknown;
  try { list = await deps.cmd.jobPending(); } catch { return; }
  const entries = (Array.isArray(list) ? list : []).map(asEntry).filter((e): e is PendingEntry => e !== null);
  const byNode = new Map<string, PendingEntry[]>();
  const claim = async (key: string) => { try { return { ok: true as const, value: await deps.cmd.jobClaim(key) }; } catch { return { ok: false as const }; } };

  for (const e of entries) {
    if (deps.handled.has(e.key)) continue;
    if (e.expired) {
      deps.handled.add(e.key);
      await claim(e.key);
      await deps.cmd.jobAck(e.key).catch(() => {});
      deps.tell(t("gen.expired", hhmm(e.started_ms), e.key.slice(0, 8)));
      continue;
    }
    if (!e.job.startsWith(GEN_PREFIX) || e.page === deps.page) continue;
    const node = nodeOfJob(e.job)!;
    if (deps.nodeExists(node)) {
      deps.handled.add(e.key);
      byNode.set(node, [...(byNode.get(node) ?? []), e]);
    } else if (e.done && deps.clock.now() - deps.pageStarted >= ORPHAN_WAIT_MS) {
      deps.handled.add(e.key);
      const got = await claim(e.key);
      if (!got.ok) { await deps.cmd.jobAck(e.key).catch(() => {}); continue; }
      const saved = await keepImages(deps.cmd, deps.save, e.key, claimedImages(got.value));
      if (saved.length) {
        deps.toShelf(saved);
        deps.tell(t("gen.orphan", hhmm(e.started_ms), saved.length));
      }
    }
  }

  for (const [node, list] of byNode) {
    let count = 0;
    for (const e of list) {
      const got = await claim(e.key);
      if (!got.ok) { await deps.cmd.jobAck(e.key).catch(() => {}); continue; }
      const saved = await keepImages(deps.cmd, deps.save, e.key, claimedImages(got.value));
      if (saved.length) deps.attach(node, saved, e.key);
      count += saved.length;
    }
    const started = list.map((e) => e.started_ms).find((ms) => ms > 0);
    deps.tell(started ? t("gen.late", hhmm(started), count) : t("gen.lateNoTime", count));
  }
}
