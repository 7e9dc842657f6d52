// Joins the tracker document's text from what the page thread sends and writes it whole.
import { createTextTable, type TextMessage } from "../tracker/serialize";

const table = createTextTable();

self.onmessage = async (ev: MessageEvent) => {
  const { id, msg, url, headers } = ev.data as { id: number; msg: TextMessage; url?: string; headers?: Record<string, string> };
  const post = (answer: unknown) => (self as unknown as Worker).postMessage(answer);
  let body: string;
  try {
    table.apply(msg);
    if (!url) { post({ id, primed: true }); return; }
    body = '{"json":' + JSON.stringify(table.text()) + "}";
  } catch (e) {
    post({ id, lost: String((e as Error)?.message ?? e) });
    return;
  }
  try {
    const res = await fetch(url, { method: "POST", headers: { ...headers, "Content-Type": "application/json" }, body });
    post({ id, status: res.status, text: await res.text() });
  } catch (e) {
    // No answer at all (the worker cannot reach the back end): the page thread writes instead.
    post({ id, lost: String((e as Error)?.message ?? e) });
  }
};
