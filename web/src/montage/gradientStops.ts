// The layer generator's numbers: a solid or a gradient fill as the page's canvas takes it,
// turned into the pass's rows and its table of stops (position, R, G, B, A in codes).
import { tableRows } from "./montage";

export type FillType = "solid" | "linear" | "radial" | "conic";

export interface Fill {
  type: FillType;
  /** The ends in frame pixels. */
  x1?: number;
  y1?: number;
  x2?: number;
  y2?: number;
  color?: string;
  stops?: { offset: number; color: string }[];
}

/** Codes 0..255 (straight alpha) of "#rgb", "#rgba", "#rrggbb" or "#rrggbbaa"; null otherwise. */
export function colourCodes(color: string): [number, number, number, number] | null {
  const m = /^#?([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.exec(color.trim());
  if (!m) return null;
  let h = m[1];
  if (h.length <= 4) h = [...h].map((c) => c + c).join("");
  if (h.length === 6) h += "ff";
  return [0, 2, 4, 6].map((i) => parseInt(h.slice(i, i + 2), 16)) as [number, number, number, number];
}

const TYPES: Record<FillType, number> = { solid: 0, linear: 1, radial: 2, conic: 3 };

/** k[0..2] and the table of the generator pass, or the reason the fill cannot be drawn. */
export function gradientPass(fill: Fill): { rows: number[][]; table: number[] } | { error: string } {
  const type = TYPES[fill.type];
  if (type === undefined) return { error: `заливка ${fill.type}` };
  const solid = fill.color === undefined ? [0, 0, 0, 0] : colourCodes(fill.color);
  if (!solid) return { error: `цвет ${fill.color}` };
  const ends = [fill.x1 ?? 0, fill.y1 ?? 0, fill.x2 ?? 0, fill.y2 ?? 0];
  if (type === 0) return { rows: [[0, 0, 0, 0], ends, solid], table: [] };
  const stops: number[][] = [];
  for (const s of fill.stops ?? []) {
    // As the canvas: an offset outside 0..1 is refused, not clamped.
    if (!(s.offset >= 0 && s.offset <= 1)) return { error: `позиция ${s.offset}` };
    const c = colourCodes(s.color);
    if (!c) return { error: `цвет ${s.color}` };
    stops.push([s.offset, ...c]);
  }
  // Stops in position order, equal positions in the order given (the sort is stable); a
  // gradient with no stops paints transparent black as the canvas does.
  stops.sort((a, b) => a[0] - b[0]);
  return { rows: [[type, stops.length, 0, 0], ends, stops.length ? solid : [0, 0, 0, 0]], table: tableRows(stops.flat()) };
}
