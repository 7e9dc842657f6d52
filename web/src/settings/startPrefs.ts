// The engine switches the back end must know before the window exists (engine.json): the page's
// own engine flags, as they take effect (a flag counts only while the engine itself is on).
import { engineFlags } from "./settings";

export type StartPrefs = { isolation: boolean; render: boolean; canvas: boolean };
export const START_KEYS = ["render", "isolation", "canvas"] as const;

export function startPrefs(settings: Record<string, any> | undefined): StartPrefs {
  const f = engineFlags(settings ?? {});
  return { isolation: f.enabled && f.isolation, render: f.enabled && f.render, canvas: f.enabled && f.canvas };
}
