// The application's own keyboard shortcuts: the actions, their default keys and the user's own
// keys from `hotkeys` in the settings. A key is written as its modifiers and its keyboard code,
// joined by "+" ("Ctrl+Shift+KeyZ", "Digit1", "Delete"); "Ctrl" stands for Cmd on a Mac.
import { VIEW_IDS, type ViewId } from "./tasks";

export const HOTKEY_ACTIONS = ["quickAdd", ...VIEW_IDS.map((v) => "view." + v), "open", "complete", "delete"] as const;
export type HotkeyAction = (typeof HOTKEY_ACTIONS)[number] | `view.${ViewId}`;

export const DEFAULT_HOTKEYS: Record<string, string> = {
  quickAdd: "KeyQ",
  ...Object.fromEntries(VIEW_IDS.map((v, i) => ["view." + v, "Digit" + (i + 1)])),
  open: "Enter",
  complete: "Space",
  delete: "Delete",
};

// Keys that belong to the fixed parts of the page: undo and redo, walking the rows, closing dialogs.
export const RESERVED = new Set(["Ctrl+KeyZ", "Ctrl+Shift+KeyZ", "ArrowUp", "ArrowDown", "Escape", "Tab", "Shift+Tab"]);

const MODS = ["Ctrl", "Alt", "Shift"] as const;
const CODE = /^(Key[A-Z]|Digit\d|Numpad\w{1,12}|F\d{1,2}|Delete|Backspace|Space|Enter|Insert|Home|End|PageUp|PageDown|Period|Comma|Slash|Backslash|Minus|Equal|BracketLeft|BracketRight|Quote|Semicolon|Backquote|Arrow(Up|Down|Left|Right))$/;

type KeyLike = { code: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean };

/** The key of a key press, or null for a lone modifier or a key that cannot be a shortcut. */
export function comboOf(e: KeyLike): string | null {
  if (!CODE.test(e.code)) return null;
  const parts: string[] = [];
  if (e.ctrlKey || e.metaKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  parts.push(e.code);
  return parts.join("+");
}

/** A stored key in its one written form, or null when it is not a key. */
export function cleanCombo(v: unknown): string | null {
  if (typeof v !== "string") return null;
  const parts = v.split("+");
  const code = parts.pop()!;
  if (!CODE.test(code)) return null;
  const mods = new Set(parts);
  if ([...mods].some((m) => !(MODS as readonly string[]).includes(m)) || mods.size !== parts.length) return null;
  return [...MODS.filter((m) => mods.has(m)), code].join("+");
}

/**
 * The key of every action: the user's own where it is a key ("" switches an action off), else the
 * default. A key given to two actions stays with the one the user set; a default it takes is dropped.
 */
export function hotkeysOf(settings: Record<string, any> | null | undefined): Record<string, string> {
  const own = settings && typeof settings.hotkeys === "object" && settings.hotkeys !== null && !Array.isArray(settings.hotkeys)
    ? settings.hotkeys as Record<string, unknown> : {};
  const out: Record<string, string> = {};
  const taken = new Set<string>();
  for (const a of HOTKEY_ACTIONS) {
    if (!(a in own)) continue;
    const key = own[a] === "" ? "" : cleanCombo(own[a]);
    if (key === null || (key && (taken.has(key) || RESERVED.has(key)))) continue;
    out[a] = key;
    if (key) taken.add(key);
  }
  for (const a of HOTKEY_ACTIONS) {
    if (a in out) continue;
    const key = DEFAULT_HOTKEYS[a];
    out[a] = taken.has(key) ? "" : key;
    if (out[a]) taken.add(key);
  }
  return out;
}

/** The action a key press stands for, or null. */
export function actionOf(e: KeyLike, keys: Record<string, string>): string | null {
  const combo = comboOf(e);
  if (!combo) return null;
  for (const a of HOTKEY_ACTIONS) if (keys[a] === combo) return a;
  return null;
}

/** Whether a key is typed text or moves in a field (no Ctrl or Alt): such keys stay with inputs. */
export const isPlainKey = (combo: string) => !/(^|\+)(Ctrl|Alt)\+/.test(combo);

const NAMES: Record<string, string> = {
  Space: "Space", Enter: "Enter", Delete: "Del", Backspace: "Backspace", ArrowUp: "↑", ArrowDown: "↓", ArrowLeft: "←", ArrowRight: "→",
  Period: ".", Comma: ",", Slash: "/", Backslash: "\\", Minus: "-", Equal: "=", BracketLeft: "[", BracketRight: "]",
  Quote: "'", Semicolon: ";", Backquote: "`", PageUp: "PgUp", PageDown: "PgDn",
};

/** How a key is shown: "Ctrl+Shift+Z", "1", "Del"; on a Mac Ctrl is Cmd. */
export function comboText(combo: string, mac = false): string {
  if (!combo) return "";
  return combo.split("+").map((p) => {
    if (p === "Ctrl" && mac) return "Cmd";
    if ((MODS as readonly string[]).includes(p)) return p;
    if (p.startsWith("Key")) return p.slice(3);
    if (p.startsWith("Digit")) return p.slice(5);
    if (p.startsWith("Numpad")) return "Num " + p.slice(6);
    return NAMES[p] ?? p;
  }).join("+");
}

/** A label with its action's key (`key` from hotkeysOf), as tooltips show it. */
export const labelWithKey = (label: string, key: string | undefined, mac: boolean): string =>
  key ? `${label} · ${comboText(key, mac)}` : label;

/** The settings with one action's key set ("" to switch it off, null for its default). */
export function withHotkey(settings: Record<string, any>, action: string, key: string | null): Record<string, any> {
  const cur = settings.hotkeys && typeof settings.hotkeys === "object" && !Array.isArray(settings.hotkeys) ? settings.hotkeys : {};
  const next: Record<string, unknown> = { ...cur };
  if (key === null) delete next[action];
  else next[action] = key;
  return { ...settings, hotkeys: next };
}
