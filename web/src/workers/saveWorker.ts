// Joins the tracker document's text from what the page thread sends and writes it: whole, or in
// the split form (its areas joined, named and sent here).
import { createTextTable, type TextMessage } from "../tracker/serialize";
import { createSplitTable, sendCut, sentFigures, type SplitMessage } from "../tracker/split";

const table = createTextTable();
const splitTable = createSplitTable();

// stage: item texts sent ahead of the message that lists them (group: of the split form's area
// named); no answer.
type Request = { id: number; msg?: TextMessage; split?: SplitMessage; stage?: Record<number, string>; group?: string; url?: string; headers?: Record<string, string> };

// An answer that is not 200, handed to the page as it came for the page to raise. Its message is
// the error text, so that the cut answers a "missing:" itself by sending the listed parts.
class Refused extends Error {
  constructor(readonly status: number, readonly text: string, value: unknown) { super(typeof value === "string" ? value : text); }
}

async function call(url: string, headers: Record<string, string> | undefined, body: string): Promise<{ status: number; text: string }> {
  const res = await fetch(url, { method: "POST", headers: { ...headers, "Content-Type": "application/json" }, body });
  return { status: res.status, text: await res.text() };
}

self.onmessage = async (ev: MessageEvent) => {
  const { id, msg, split, stage, group, url, headers } = ev.data as Request;
  const post = (answer: unknown) => (self as unknown as Worker).postMessage(answer);
  if (stage) { if (group === undefined) table.stage(stage); else splitTable.stage(group, stage); return; }
  if (split) {
    let cut: ReturnType<typeof splitTable.apply>;
    try { cut = splitTable.apply(split); } catch (e) { post({ id, lost: String((e as Error)?.message ?? e) }); return; }
    if (!url) { post({ id, primed: true }); return; }
    try {
      const done = await sendCut(cut.index, cut.all, new Set(split.onDisk), async (index, parts, keep) => {
        const a = await call(url, headers, JSON.stringify({ index, parts, keep }));
        let value: unknown = a.text;
        try { value = a.text === "" ? null : JSON.parse(a.text); } catch { /* plain text answer */ }
        if (a.status === 200) return value;
        throw new Refused(a.status, a.text, value);
      });
      post({ id, status: 200, split: { keep: done.keep, retry: done.retry, ...sentFigures(done) } });
    } catch (e) {
      if (e instanceof Refused) post({ id, status: e.status, text: e.text });
      // No answer at all (the worker cannot reach the back end): the page thread writes instead.
      else post({ id, lost: String((e as Error)?.message ?? e) });
    }
    return;
  }
  let body: string;
  try {
    table.apply(msg!);
    if (!url) { post({ id, primed: true }); return; }
    body = '{"json":' + JSON.stringify(table.text()) + "}";
  } catch (e) {
    post({ id, lost: String((e as Error)?.message ?? e) });
    return;
  }
  try {
    const a = await call(url, headers, body);
    post({ id, ...a });
  } catch (e) {
    // No answer at all: the page thread writes instead.
    post({ id, lost: String((e as Error)?.message ?? e) });
  }
};
