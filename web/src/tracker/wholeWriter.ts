// Saves of the tracker document through a worker: the page thread sends only the records that
// changed (serialize.ts); joining, escaping, naming the split form's parts and sending happen off it.
import { CommandError } from "../lib/core";
import { createTextFeed } from "./serialize";
import { createSplitFeed, type SplitStats } from "./split";

type Endpoint = { url: string; headers: Record<string, string> } | null;
// Item texts per message when a first message goes in slices.
const PRIME_SLICE = 2000;
type SplitDone = { keep: string[]; retry: string | null; partsSent: number; bytesSent: number; backendUs: number | null };
type Answer = { id: number; primed?: boolean; lost?: string; status?: number; text?: string; split?: SplitDone };

/** endpoint(name): where the worker sends the command, or null when it cannot (the page then writes). */
export function createWorkerWriter(start: () => Worker, endpoint: (name: string) => Endpoint, now: () => number = () => performance.now()) {
  const feed = createTextFeed();
  const splitFeed = createSplitFeed();
  let worker: Worker | null = null;
  let broken = false;
  let seq = 0;
  const waiting = new Map<number, (a: Answer) => void>();
  // A first message sent in slices: the next message counts on all of it having gone.
  let priming: Promise<void> = Promise.resolve();

  // Once the worker fails, the page thread writes for the rest of the run.
  function lose(why: string) {
    if (!broken) console.warn("tracker save worker lost, the page writes itself:", why);
    broken = true;
    worker?.terminate();
    worker = null;
    feed.forget();
    splitFeed.forget();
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

  // A message with no answer: texts sent ahead (a worker gone meanwhile is found by the next ask).
  function tell(body: Record<string, unknown>) { ensure()?.postMessage({ id: 0, ...body }); }

  function ask(body: Record<string, unknown>, to: Endpoint): Promise<Answer> {
    const w = ensure();
    if (!w) return Promise.resolve({ id: 0, lost: "no worker" });
    const id = ++seq;
    return new Promise((resolve) => {
      waiting.set(id, resolve);
      w.postMessage({ id, ...body, url: to?.url, headers: to?.headers });
    });
  }

  // The answer of a write the worker made; false when it could not, and the caller writes itself.
  function outcome(a: Answer): boolean {
    if (a.lost !== undefined) { lose(a.lost); return false; }
    let value: unknown = a.text;
    try { value = a.text === "" ? null : JSON.parse(a.text ?? ""); } catch { /* plain text answer */ }
    if (a.status === 200) return true;
    throw new CommandError(value);
  }

  // A first message's item texts, sent ahead in slices (each from a task of its own); group: the
  // split form's area they belong to.
  async function stageItems(items: Record<number, string>, pause: () => Promise<void>, group?: string) {
    const nums = Object.keys(items);
    for (let i = 0; i < nums.length; i += PRIME_SLICE) {
      await pause();
      tell({ stage: Object.fromEntries(nums.slice(i, i + PRIME_SLICE).map((n) => [n, items[Number(n)]])), ...(group === undefined ? {} : { group }) });
    }
  }

  return {
    /** Hands the worker the texts of a document ahead of its first save; with pause, many texts
     *  go in slices of their own (each handed over in a task of its own). */
    prime(doc: Record<string, unknown>, pause?: () => Promise<void>): Promise<void> {
      if (!endpoint("write_tracker_json")) return priming;
      // After any priming still under way: each message counts on the ones before it.
      priming = priming.then(async () => {
        const msg = feed.message(doc);
        if (!pause || Object.keys(msg.items).length <= PRIME_SLICE) { void ask({ msg }, null); return; }
        await stageItems(msg.items, pause);
        void ask({ msg: { ...msg, items: {} } }, null);
      });
      return priming;
    },
    /** Writes the document whole; false when the worker cannot, and the caller writes itself. */
    async write(doc: Record<string, unknown>): Promise<boolean> {
      const to = endpoint("write_tracker_json");
      if (!to) return false;
      await priming;
      return outcome(await ask({ msg: feed.message(doc) }, to));
    },
    /** The same ahead of the first save in the split form; onDisk: the parts known to be stored. */
    primeSplit(doc: Record<string, unknown>, onDisk: ReadonlySet<string>, pause?: () => Promise<void>): Promise<void> {
      if (!endpoint("split_write")) return priming;
      priming = priming.then(async () => {
        const message = splitFeed.message(doc, onDisk);
        const count = message.groups.reduce((n, g) => n + Object.keys(g.msg.items).length, 0);
        if (!pause || count <= PRIME_SLICE) { void ask({ split: message }, null); return; }
        for (const { group, msg } of message.groups) await stageItems(msg.items, pause, group);
        void ask({ split: { ...message, groups: message.groups.map((g) => ({ ...g, msg: { ...g.msg, items: {} } })) } }, null);
      });
      return priming;
    },
    /** Writes the document in the split form: the parts then stored and the figures, or false. */
    async writeSplit(doc: Record<string, unknown>, onDisk: ReadonlySet<string>): Promise<{ keep: string[]; stats: SplitStats } | false> {
      const to = endpoint("split_write");
      if (!to) return false;
      await priming;
      const t0 = now();
      const message = splitFeed.message(doc, onDisk);
      const t1 = now();
      const a = await ask({ split: message }, to);
      if (!outcome(a) || !a.split) return false;
      const { keep, ...figures } = a.split;
      return { keep, stats: { cutMs: t1 - t0, callMs: now() - t1, ...figures } };
    },
  };
}
