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
  const tell = (s: CollectState) => { if (live) onState(s); };
  const off = deps.listen("export:progress", (p) => {
    if (p?.job !== job) return;
    tell({ kind: "running", done: Number(p.done) || 0, total: Number(p.total) || 0, ratio: collectRatio(p) });
  });
  tell({ kind: "preparing" });
  const done = (async () => {
    try {
      await deps.flush().catch(() => {});
      const top = baseName(root);
      const { items, missing } = await collectItems(root, top, deps.scan);
      const out = await deps.freeZip(parentOf(root) || ".", top);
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
    /** Asks the back end to stop the run; it stops at its next file or chunk. */
    cancel: () => deps.abortJob(job).then(() => {}, () => {}),
    /** The screen went away: no more states. */
    drop: () => { live = false; off(); },
  };
}
