// Progress events carry the job id the page made; one listener per event hands each payload to
// whoever started that job, so many concurrent jobs cost one subscription.
import { onEvent } from "./commands";
import type { Handler } from "./core";

type Listen = (event: string, handler: Handler) => () => void;

/** The id a payload belongs to: its `job`, else its `key`. */
export function routeId(payload: unknown): string | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as { job?: unknown; key?: unknown };
  const id = p.job !== undefined ? p.job : p.key;
  return typeof id === "string" ? id : null;
}

export function createJobRouter(listen: Listen) {
  const events = new Map<string, { off: () => void; byId: Map<string, Set<Handler>> }>();

  return function onJob(event: string, id: string, handler: Handler): () => void {
    let entry = events.get(event);
    if (!entry) {
      const byId = new Map<string, Set<Handler>>();
      const off = listen(event, (payload) => {
        const target = routeId(payload);
        if (target === null) return;
        for (const h of [...(byId.get(target) ?? [])]) {
          try { h(payload); } catch (e) { queueMicrotask(() => { throw e; }); }
        }
      });
      entry = { off, byId };
      events.set(event, entry);
    }
    const current = entry;
    const { byId } = current;
    if (!byId.has(id)) byId.set(id, new Set());
    // a wrapper, so the same function registered twice is removed one registration at a time
    const own: Handler = (payload) => handler(payload);
    byId.get(id)!.add(own);

    let done = false;
    return () => {
      if (done) return;
      done = true;
      const set = byId.get(id);
      set?.delete(own);
      if (set && set.size === 0) byId.delete(id);
      if (byId.size === 0 && events.get(event) === current) {
        events.delete(event);
        current.off();
      }
    };
  };
}

/** Subscribes `handler` to the payloads of `event` that belong to job `id`. */
export const onJob = createJobRouter(onEvent);
