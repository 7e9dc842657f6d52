// Whole saves of the tracker document through a worker: the page thread sends only the records
// that changed (serialize.ts); joining, escaping and sending the whole text happen off it.
import { CommandError } from "../lib/core";
import { createTextFeed } from "./serialize";

type Endpoint = { url: string; headers: Record<string, string> } | null;
type Answer = { id: number; primed?: boolean; lost?: string; status?: number; text?: string };

export function createWorkerWriter(start: () => Worker, endpoint: () => Endpoint) {
  const feed = createTextFeed();
  let worker: Worker | null = null;
  let broken = false;
  let seq = 0;
  const waiting = new Map<number, (a: Answer) => void>();

  // Once the worker fails, the page thread writes for the rest of the run.
  function lose(why: string) {
    if (!broken) console.warn("tracker save worker lost, the page writes itself:", why);
    broken = true;
    worker?.terminate();
    worker = null;
    feed.forget();
    for (const [id, resolve] of waiting) resolve({ id, lost: "worker gone" });
    waiting.clear();
  }

  function ensure(): Worker | null {
    if (worker || broken) return worker;
    try {
      worker = start();
      worker.onmessage = (e: MessageEvent<Answer>) => { waiting.get(e.data.id)?.(e.data); waiting.delete(e.data.id); };
      worker.onerror = (e) => lose(e.message ?? "error");
    } catch { broken = true; }
    return worker;
  }

  function ask(doc: Record<string, unknown>, to: Endpoint): Promise<Answer> {
    const w = ensure();
    if (!w) return Promise.resolve({ id: 0, lost: "no worker" });
    const id = ++seq;
    const msg = feed.message(doc);
    return new Promise((resolve) => {
      waiting.set(id, resolve);
      w.postMessage({ id, msg, url: to?.url, headers: to?.headers });
    });
  }

  return {
    /** Hands the worker the texts of a document ahead of its first save. */
    prime(doc: Record<string, unknown>) { if (endpoint()) void ask(doc, null); },
    /** Writes the document whole; false when the worker cannot, and the caller writes itself. */
    async write(doc: Record<string, unknown>): Promise<boolean> {
      const to = endpoint();
      if (!to) return false;
      const a = await ask(doc, to);
      if (a.lost !== undefined) { lose(a.lost); return false; }
      let value: unknown = a.text;
      try { value = a.text === "" ? null : JSON.parse(a.text ?? ""); } catch { /* plain text answer */ }
      if (a.status === 200) return true;
      throw new CommandError(value);
    },
  };
}
