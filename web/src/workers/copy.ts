// Byte ranges of a URL and copies of decoded video frames, answered as transferable buffers.
export type FetchLike = (url: string, init: { headers: Record<string, string> }) => Promise<{
  status: number;
  headers: { get(name: string): string | null };
  arrayBuffer(): Promise<ArrayBuffer>;
}>;

/** The total size of "bytes A-B/TOTAL"; null when the header is missing or the total unknown ("*"). */
export function sizeFromContentRange(header: string | null): number | null {
  const m = /^\s*bytes\s+(?:\d+-\d+|\*)\/(\d+)\s*$/i.exec(header ?? "");
  return m ? Number(m[1]) : null;
}

/** Bytes a to b − 1. A server that ignores the range answers 200 with the whole body. */
export async function fetchRange(fetchFn: FetchLike, url: string, a: number, b: number):
  Promise<{ buf: ArrayBuffer; size: number | null }> {
  const res = await fetchFn(url, { headers: { Range: `bytes=${a}-${b - 1}` } });
  if (res.status === 206) {
    return { buf: await res.arrayBuffer(), size: sizeFromContentRange(res.headers.get("Content-Range")) };
  }
  if (res.status === 200) {
    const whole = await res.arrayBuffer();
    return { buf: whole.slice(a, Math.min(b, whole.byteLength)), size: whole.byteLength };
  }
  throw new Error(`range ${a}-${b}: HTTP ${res.status}`);
}

export interface FrameLike {
  allocationSize(): number;
  copyTo(dest: ArrayBuffer): Promise<{ offset: number; stride: number }[]>;
  close(): void;
}

export type CopyAnswer =
  | { id: unknown; ok: true; buf: ArrayBuffer; size: number | null }
  | { id: unknown; ok: true; buf: ArrayBuffer; layout: { offset: number; stride: number }[] }
  | { id: unknown; ok: false; error: string };

const message = (e: unknown) => String((e as Error)?.message ?? e);

/** One request of the copy worker; the frame is always closed, whatever happens. */
export async function answerCopy(msg: any, fetchFn: FetchLike): Promise<CopyAnswer> {
  const id = msg?.id;
  if (msg?.type === "range") {
    try {
      const { buf, size } = await fetchRange(fetchFn, String(msg.url), Number(msg.a), Number(msg.b));
      return { id, ok: true, buf, size };
    } catch (e) {
      return { id, ok: false, error: message(e) };
    }
  }
  const frame = msg?.frame as FrameLike | undefined;
  try {
    if (!frame) throw new Error("no frame");
    const buf = new ArrayBuffer(frame.allocationSize());
    const planes = await frame.copyTo(buf);
    return { id, ok: true, buf, layout: planes.map((p) => ({ offset: p.offset, stride: p.stride })) };
  } catch (e) {
    return { id, ok: false, error: message(e) };
  } finally {
    try { frame?.close(); } catch { /* already closed */ }
  }
}
