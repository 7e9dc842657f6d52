// The few keys the page keeps in the web view's local storage.
export interface KeyStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** The web engine's version: Edge or Chrome first, else AppleWebKit; "" when neither is named. */
export function engineVersion(userAgent: string): string {
  const m = /Edg\/([\d.]+)/.exec(userAgent) ?? /Chrome\/([\d.]+)/.exec(userAgent) ?? /AppleWebKit\/([\d.]+)/.exec(userAgent);
  return m ? m[1] : "";
}

export const viewDrawsKey = (userAgent: string) => "vorn.viewDraws." + engineVersion(userAgent);

/** Per kind of media, whether this web view could draw it: read once, written whole on change. */
export function createViewDraws(storage: KeyStore | null, userAgent: string) {
  const key = viewDrawsKey(userAgent);
  const map = new Map<string, boolean>();
  try {
    const raw = storage?.getItem(key);
    const parsed = raw ? JSON.parse(raw) : null;
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed))
      for (const [k, v] of Object.entries(parsed)) if (typeof v === "boolean") map.set(k, v);
  } catch { /* a broken record is the same as none */ }
  return {
    get: (kind: string) => map.get(kind),
    set(kind: string, draws: boolean) {
      if (map.get(kind) === draws) return;
      map.set(kind, draws);
      try { storage?.setItem(key, JSON.stringify(Object.fromEntries(map))); } catch { /* storage full or denied */ }
    },
  };
}

export const LEGACY_PANELS_KEY = "vornm.canvasPanels";
export const LEGACY_COMMANDS_KEY = "vorn_recent_commands";
export const RECENT_COMMANDS_MAX = 10;

export interface LegacyPrefs { canvasPanels?: unknown; recentCommands?: string[] }

/** Takes the preferences an earlier release kept in local storage and removes both keys; null when neither exists. */
export function takeLegacyPrefs(storage: KeyStore | null): LegacyPrefs | null {
  if (!storage) return null;
  let panels: string | null = null, commands: string | null = null;
  try {
    panels = storage.getItem(LEGACY_PANELS_KEY);
    commands = storage.getItem(LEGACY_COMMANDS_KEY);
  } catch { return null; }
  if (panels === null && commands === null) return null;
  const out: LegacyPrefs = {};
  const parse = (raw: string | null) => { try { return raw === null ? undefined : JSON.parse(raw); } catch { return undefined; } };
  const p = parse(panels);
  if (p !== undefined && p !== null) out.canvasPanels = p;
  const c = parse(commands);
  if (Array.isArray(c)) out.recentCommands = c.filter((x) => typeof x === "string").slice(0, RECENT_COMMANDS_MAX);
  try {
    storage.removeItem(LEGACY_PANELS_KEY);
    storage.removeItem(LEGACY_COMMANDS_KEY);
  } catch { /* they are read again next time, which is harmless */ }
  return out;
}
