// The export queue: runs one export at a time in the order they were added, keeps each one's
// phase, bar and outcome, and cancels a waiting one at once and a running one through its run.
import type { Phase, RunControl, RunResult } from "./run";

export type ItemState = "waiting" | "running" | "done" | "empty" | "failed" | "cancelled";

export interface QueueItem {
  id: number;
  title: string;
  state: ItemState;
  phase: Phase | null;
  ratio: number;
  path?: string;
  warnings?: string[];
  error?: string;
  /** Who drew the frames while the engine export was on, and why not the engine. */
  route?: "gpu" | "ffmpeg";
  reason?: string;
  encoder?: string;
}

/** Starts one export; `report` moves its bar. */
export type Starter = (report: (phase: Phase, ratio: number) => void) => { control: RunControl; done: Promise<RunResult> };

export function createQueue() {
  let items: QueueItem[] = [];
  const starters = new Map<number, Starter>();
  const controls = new Map<number, RunControl>();
  const subs = new Set<() => void>();
  let seq = 0;
  let busy = false;

  const update = (id: number, patch: Partial<QueueItem>) => {
    items = items.map((it) => (it.id === id ? { ...it, ...patch } : it));
    subs.forEach((fn) => fn());
  };

  const pump = () => {
    if (busy) return;
    const next = items.find((it) => it.state === "waiting");
    if (!next) return;
    const start = starters.get(next.id)!;
    starters.delete(next.id);
    busy = true;
    update(next.id, { state: "running", phase: "nested", ratio: 0 });
    const { control, done } = start((phase, ratio) => update(next.id, { phase, ratio }));
    controls.set(next.id, control);
    void done.then((r) => {
      if (r.status === "done") update(next.id, { state: "done", ratio: 1, path: r.path, warnings: r.warnings, route: r.route, reason: r.reason, encoder: r.encoder });
      else if (r.status === "empty") update(next.id, { state: "empty", warnings: r.warnings });
      else if (r.status === "cancelled") update(next.id, { state: "cancelled" });
      else update(next.id, { state: "failed", error: r.error });
    }, (e) => update(next.id, { state: "failed", error: String((e as Error)?.message ?? e) }))
      .finally(() => { controls.delete(next.id); busy = false; pump(); });
  };

  return {
    add(title: string, start: Starter): number {
      const id = ++seq;
      items = [...items, { id, title, state: "waiting", phase: null, ratio: 0 }];
      starters.set(id, start);
      subs.forEach((fn) => fn());
      pump();
      return id;
    },
    cancel(id: number) {
      const it = items.find((x) => x.id === id);
      if (it?.state === "waiting") { starters.delete(id); update(id, { state: "cancelled" }); }
      else controls.get(id)?.cancel();
    },
    /** Takes the finished ones off the list. */
    clear() {
      items = items.filter((it) => it.state === "waiting" || it.state === "running");
      subs.forEach((fn) => fn());
    },
    items: () => items,
    subscribe(fn: () => void) { subs.add(fn); return () => { subs.delete(fn); }; },
  };
}

export type ExportQueue = ReturnType<typeof createQueue>;
