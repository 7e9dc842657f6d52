// One collect run of a project folder: the walk, the free archive name beside the folder, the
// back end's run with its progress routed by job, and the cancel under the same job.
import { baseName, collectItems, collectRatio, parentOf, uniqueId, type CollectItem, type FsNode } from "./tree";

export type CollectResult = { path: string | null; copied: number; bytes: number; failed: { src: string; why: string }[]; cancelled: boolean };
export type CollectState =
  | { kind: "preparing" }
  | { kind: "running"; done: number; total: number; ratio: number }
  | { kind: "done"; result: CollectResult; missing: string[] }
  | { kind: "error"; text: string };

export interface CollectDeps {
  /** Writes what is open in memory to its home files first. */
  flush(): Promise<unknown>;
  scan(dir: string): Promise<FsNode[]>;
  freeZip(parent: string, name: string): Promise<string>;
  collectZip(job: string, out: string, items: CollectItem[]): Promise<CollectResult>;
  abortJob(job: string): Promise<unknown>;
  listen(event: string, fn: (payload: any) => void): () => void;
  newId?: () => string;
}

const text = (e: unknown) => String((e as Error)?.message ?? e);

export function startCollect(root: string, deps: CollectDeps, onState: (s: CollectState) => void) {
  const job = "collect:" + (deps.newId ?? uniqueId)();
  let live = true;
  // Until collect_zip runs there is no job for abort_job to stop, so the preparation checks this.
  let stopped = false;
  const tell = (s: CollectState) => { if (live) onState(s); };
  const endCancelled = () => tell({ kind: "done", result: { path: null, copied: 0, bytes: 0, failed: [], cancelled: true }, missing: [] });
  const off = deps.listen("export:progress", (p) => {
    if (p?.job !== job) return;
    tell({ kind: "running", done: Number(p.done) || 0, total: Number(p.total) || 0, ratio: collectRatio(p) });
  });
  tell({ kind: "preparing" });
  const done = (async () => {
    try {
      await deps.flush().catch(() => {});
      if (stopped) return endCancelled();
      const top = baseName(root);
      const { items, missing } = await collectItems(root, top, deps.scan);
      if (stopped) return endCancelled();
      const out = await deps.freeZip(parentOf(root) || ".", top);
      if (stopped) return endCancelled();
      tell({ kind: "running", done: 0, total: items.length, ratio: 0 });
      const result = await deps.collectZip(job, String(out), items);
      tell({ kind: "done", result, missing });
    } catch (e) {
      tell({ kind: "error", text: text(e) });
    } finally {
      off();
    }
  })();
  return {
    job,
    done,
    /** Stops the preparation, or asks the back end to stop the run at its next file or chunk. */
    cancel: () => { stopped = true; return deps.abortJob(job).then(() => {}, () => {}); },
    /** The screen went away: no more states, and no archive if it had not started yet. */
    drop: () => { live = false; stopped = true; off(); },
  };
}
