// Nested compositions: which are rendered before the outer export, in what order, under what
// intermediate names, and what share of the progress bar they take.
import type { CompLookup, Composition } from "./comp";

export interface NestedPlan {
  /** Dependencies before their users; the outer composition is not among them. */
  order: Composition[];
  /** Ids reached again while being visited (each reported once) and ids no composition has. */
  cycles: string[];
  missing: string[];
  /** Each nested composition's weight in seconds, in `order`. */
  weights: number[];
  /** The nested renders' part of the whole run, 0 when there are none. */
  share: number;
}

const weightOf = (c: Composition) => Math.max(0.5, c.duration);

export function planNested(outer: Composition, lookup: CompLookup): NestedPlan {
  const order: Composition[] = [];
  const cycles: string[] = [];
  const missing: string[] = [];
  const state = new Map<string, "visiting" | "done">([[outer.id, "visiting"]]);
  const visit = (comp: Composition) => {
    for (const clip of comp.clips) {
      const id = clip.comp;
      if (!id) continue;
      const seen = state.get(id);
      if (seen === "done") continue;
      if (seen === "visiting") { if (!cycles.includes(id)) cycles.push(id); continue; }
      const inner = lookup(id);
      if (!inner) { if (!missing.includes(id)) missing.push(id); continue; }
      state.set(id, "visiting");
      visit(inner);
      state.set(id, "done");
      order.push(inner);
    }
  };
  visit(outer);
  const weights = order.map(weightOf);
  const sum = weights.reduce((a, b) => a + b, 0);
  return { order, cycles, missing, weights, share: sum > 0 ? sum / (sum + weightOf(outer)) : 0 };
}

/** The intermediate render's file name in the export folder. */
export const nestedFileName = (id: string) => "_nested-" + id.replace(/[^\p{L}\p{N}_-]/gu, "") + ".mkv";
