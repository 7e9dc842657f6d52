import { shrink, type Step } from "./shrink";

async function toDataUrl(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return "data:" + (blob.type || "image/jpeg") + ";base64," + btoa(bin);
}

self.onmessage = async (ev: MessageEvent) => {
  const { id, src, opts } = ev.data ?? {};
  const post = (m: unknown) => (self as unknown as Worker).postMessage(m);
  let bitmap: ImageBitmap | null = null;
  try {
    bitmap = await createImageBitmap(await (await fetch(String(src))).blob());
    const { width, height } = bitmap;
    const encode = async ({ long, quality }: Step) => {
      const scale = long / Math.max(width, height);
      const w = Math.max(1, Math.round(width * scale)), h = Math.max(1, Math.round(height * scale));
      const canvas = new OffscreenCanvas(w, h);
      const g = canvas.getContext("2d");
      if (!g) return null;
      // JPEG has no alpha: transparent parts go white, not black.
      g.fillStyle = "#ffffff";
      g.fillRect(0, 0, w, h);
      g.drawImage(bitmap!, 0, 0, w, h);
      return toDataUrl(await canvas.convertToBlob({ type: "image/jpeg", quality }));
    };
    post({ id, out: await shrink(String(src), Math.max(width, height), opts, encode) });
  } catch (e) {
    post({ id, error: String((e as Error)?.message ?? e) });
  } finally {
    bitmap?.close();
  }
};
