// Leaving the program: one question at most while AI-service generations run, then save and quit.
// A failed save keeps the program open once, so the user sees it before the edits are lost.
export interface ExitDeps {
  running(): number;
  ask(count: number): Promise<boolean>; // true: close anyway
  save(): Promise<void>;
  mirrorFolder(): string | null;
  pushMirror(folder: string): Promise<unknown>;
  quit(): Promise<unknown>;
  // Brings the window forward: an exit from the tray may come while it is hidden.
  reveal?(): Promise<unknown>;
  wait?(ms: number): Promise<void>;
}

const MIRROR_WAIT_MS = 4000;

export function createExit(deps: ExitDeps) {
  let asking = false;
  let leaving = false;
  // An exit already refused for a failed save: the user has seen the failure, the next one quits.
  let refused = false;
  const wait = deps.wait ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  return async function requestExit(): Promise<"quit" | "stayed" | "ignored"> {
    if (asking || leaving) return "ignored";
    const count = deps.running();
    if (count > 0) {
      asking = true;
      let close: boolean;
      try { close = await deps.ask(count); } finally { asking = false; }
      if (!close) return "stayed";
    }
    leaving = true;
    try {
      try {
        await deps.save();
        refused = false;
      } catch {
        // The store shows why the save failed; quitting now would drop the edits unseen.
        if (!refused) {
          refused = true;
          // Staying unseen would look like an exit that did nothing.
          try { await deps.reveal?.(); } catch { /* the refusal stands either way */ }
          return "stayed";
        }
      }
      const folder = deps.mirrorFolder();
      if (folder) await Promise.race([deps.pushMirror(folder).catch(() => {}), wait(MIRROR_WAIT_MS)]);
      await deps.quit();
      return "quit";
    } finally {
      leaving = false;
    }
  };
}

/**
 * Running AI-service generations, counted from `agg-progress` per key. The back end's phases
 * ("draw", "queue", "load") carry no end: a generation ends when its `agg_generate` call settles
 * (the caller reports it with `settle`), or when its answer has been read whole (phase "load" with
 * everything received).
 */
export function createGenerationCounter() {
  const running = new Map<string, string>();
  const DONE = new Set(["done", "failed", "error", "cancelled", "expired"]);
  return {
    onProgress(p: { key?: string; phase?: string; done?: boolean; got?: number; total?: number } | null) {
      if (!p || typeof p.key !== "string") return;
      const readWhole = p.phase === "load" && typeof p.got === "number" && typeof p.total === "number" && p.total > 0 && p.got >= p.total;
      if (p.done || DONE.has(String(p.phase)) || readWhole) running.delete(p.key);
      else running.set(p.key, String(p.phase ?? ""));
    },
    settle(key: string) { running.delete(key); },
    count: () => running.size,
  };
}

/** The page-wide counter: generation screens report settled calls to it. */
export const generations = createGenerationCounter();
