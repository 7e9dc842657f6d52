// Waveform columns: the largest peak of each column's span, with the column's middle time.
export const MAX_KEYS = 64;

export function createWaveStore() {
  const kept = new Map<string, ArrayLike<number>>();
  return {
    put(key: string, peaks: ArrayLike<number>) {
      kept.delete(key);
      kept.set(key, peaks);
      while (kept.size > MAX_KEYS) kept.delete(kept.keys().next().value as string);
    },
    cols(key: string, i0: number, i1: number, step: number, per: number): Float32Array | null {
      const peaks = kept.get(key);
      if (!peaks) return null;
      const out = new Float32Array(Math.max(0, i1 - i0) * 2);
      for (let s = i0, o = 0; s < i1; s++, o += 2) {
        let peak = 0;
        const end = Math.min(peaks.length, (s + 1) * step);
        // Whole indices in [s × step, (s + 1) × step): a step need not be whole.
        for (let i = Math.max(0, Math.ceil(s * step)); i < end; i++) if (peaks[i] > peak) peak = peaks[i];
        out[o] = ((s + 0.5) * step) / per;
        out[o + 1] = peak;
      }
      return out;
    },
  };
}
