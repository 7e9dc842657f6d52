import { buildHald } from "./hald";

self.onmessage = (ev: MessageEvent) => {
  const { key, t } = ev.data ?? {};
  const rgba = buildHald(t);
  (self as unknown as Worker).postMessage({ key, rgba }, rgba ? [rgba.buffer] : []);
};
