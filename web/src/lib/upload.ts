// The chunked upload channel: bytes go over raw calls in chunks sized by a one-time probe.
export const SMALL_CHUNK = 524_288;
export const LARGE_CHUNK = 8_388_608;

type Call = (name: string, args?: unknown, options?: { headers?: Record<string, string> }) => Promise<any>;

export type Destination =
  | { to: "media"; ext: string }
  | { to: "into"; dir: string; name: string }
  | { to: "put"; dir: string; name: string }
  | { to: "attachment"; objectId: string; name: string };

export function createUploader(call: Call) {
  let chunk: Promise<number> | null = null;
  const chunkSize = () =>
    (chunk ??= call("upload_channel", new Uint8Array([0])).then(
      (answer) => (answer === "json" ? SMALL_CHUNK : LARGE_CHUNK),
      () => LARGE_CHUNK,
    ));

  return {
    chunkSize,
    async upload(data: Blob | Uint8Array, dest: Destination,
                 opts: { signal?: AbortSignal; onProgress?: (ratio: number) => void } = {}) {
      const size = data instanceof Blob ? data.size : data.byteLength;
      const step = await chunkSize();
      const id: string = await call("upload_begin");
      try {
        for (let at = 0; at < size; at += step) {
          if (opts.signal?.aborted) throw new Error("cancelled");
          const end = Math.min(size, at + step);
          const bytes = data instanceof Blob ? new Uint8Array(await data.slice(at, end).arrayBuffer()) : data.subarray(at, end);
          await call("upload_chunk", bytes, { headers: { "x-upload-id": id } });
          opts.onProgress?.(Math.min(1, end / size));
        }
        // A stop during the last chunk still keeps the file out of place.
        if (opts.signal?.aborted) throw new Error("cancelled");
        switch (dest.to) {
          case "media": return await call("upload_finish_media", { id, ext: dest.ext });
          case "into": return await call("upload_finish_into", { id, dir: dest.dir, name: dest.name });
          case "put": return await call("upload_finish_put", { id, dir: dest.dir, name: dest.name, size });
          case "attachment": return await call("upload_finish_attachment", { id, objectId: dest.objectId, name: dest.name, size });
        }
      } catch (e) {
        try { await call("upload_abort", { id }); } catch { /* the original error matters */ }
        throw e;
      }
    },
  };
}
