import { createWaveStore } from "./wave";

const store = createWaveStore();
self.onmessage = (ev: MessageEvent) => {
  const m = ev.data;
  if (m?.type === "peaks") store.put(m.key, m.peaks);
  else if (m?.type === "cols") {
    const cols = store.cols(m.key, m.i0, m.i1, m.step, m.per);
    if (cols) (self as unknown as Worker).postMessage({ type: "cols", id: m.id, cols }, [cols.buffer]);
    else (self as unknown as Worker).postMessage({ type: "miss", id: m.id, key: m.key });
  }
};
