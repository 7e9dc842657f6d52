// Shrinking a reference image to a JPEG data URL: the quality ladder, then halving the long side.
export const LONG_DEFAULT = 2048;
export const BYTES_DEFAULT = 3_145_728;
export const LONG_FLOOR = 512;
export const QUALITIES = [0.92, 0.85, 0.75, 0.62, 0.5] as const;

export interface ShrinkOpts { longMax?: unknown; bytesMax?: unknown; ceiling?: unknown }
export interface Step { long: number; quality: number }

const positive = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v > 0;

export function longLimit(opts: ShrinkOpts | null | undefined): number {
  const ceiling = positive(opts?.ceiling) ? opts!.ceiling as number : LONG_DEFAULT;
  const wanted = positive(opts?.longMax) ? opts!.longMax as number : LONG_DEFAULT;
  return Math.min(wanted, ceiling);
}

export const byteLimit = (opts: ShrinkOpts | null | undefined) =>
  positive(opts?.bytesMax) ? opts!.bytesMax as number : BYTES_DEFAULT;

/** The steps in order: every quality at the long-side limit, then half the long side at 0.92 each
 *  further step while it stays at 512 pixels or more. An image smaller than the limit keeps its size. */
export function ladder(sourceLong: number, opts?: ShrinkOpts | null): Step[] {
  const first = Math.max(1, Math.round(Math.min(sourceLong, longLimit(opts))));
  const steps: Step[] = QUALITIES.map((quality) => ({ long: first, quality }));
  for (let long = Math.round(first / 2); long >= LONG_FLOOR; long = Math.round(long / 2)) {
    steps.push({ long, quality: QUALITIES[0] });
  }
  return steps;
}

/** The bytes a base64 data URL decodes to. */
export function decodedSize(dataUrl: string): number {
  const b64 = dataUrl.slice(dataUrl.indexOf(",") + 1);
  const pad = b64.endsWith("==") ? 2 : b64.endsWith("=") ? 1 : 0;
  return Math.floor((b64.length * 3) / 4) - pad;
}

/** Walks the ladder until a result fits; none fitting gives the last result, nothing made the source. */
export async function shrink(src: string, sourceLong: number, opts: ShrinkOpts | null | undefined,
                             encode: (step: Step) => Promise<string | null>): Promise<string> {
  const limit = byteLimit(opts);
  let last: string | null = null;
  for (const step of ladder(sourceLong, opts)) {
    const out = await encode(step);
    if (!out) continue;
    last = out;
    if (decodedSize(out) <= limit) return out;
  }
  return last ?? src;
}
