import { describe, expect, it } from "vitest";
import { actionOf, cleanCombo, comboOf, comboText, DEFAULT_HOTKEYS, hotkeysOf, isPlainKey, withHotkey } from "./keys";

const press = (code: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }> = {}) =>
  ({ code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });

describe("shortcut keys", () => {
  it("writes a key press as its modifiers and code; Cmd counts as Ctrl; lone modifiers are no key", () => {
    const cases: [ReturnType<typeof press>, string | null][] = [
      [press("KeyZ", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+KeyZ"],
      [press("KeyZ", { metaKey: true }), "Ctrl+KeyZ"],
      [press("Digit3", { altKey: true }), "Alt+Digit3"],
      [press("Delete"), "Delete"],
      [press("ShiftLeft", { shiftKey: true }), null],
      [press("ControlLeft", { ctrlKey: true }), null],
    ];
    for (const [e, want] of cases) expect(comboOf(e), e.code).toBe(want);
  });

  it("reads stored keys in one form and refuses what is not a key", () => {
    expect(cleanCombo("Shift+Ctrl+KeyK")).toBe("Ctrl+Shift+KeyK");
    for (const bad of ["Ctrl+Ctrl+KeyK", "Hyper+KeyK", "Ctrl+", "k", 5, null]) expect(cleanCombo(bad), String(bad)).toBeNull();
  });

  it("takes the user's keys over the defaults; a key taken from a default leaves that action without one", () => {
    const keys = hotkeysOf({ hotkeys: { quickAdd: "Digit2", delete: "", open: "nonsense", complete: "Ctrl+KeyZ" } });
    expect(keys.quickAdd).toBe("Digit2");
    expect(keys["view.week"]).toBe("");
    expect(keys.delete).toBe("");
    expect(keys.open).toBe(DEFAULT_HOTKEYS.open);
    // Undo's key is the application's own.
    expect(keys.complete).toBe(DEFAULT_HOTKEYS.complete);
    expect(actionOf(press("Digit2"), keys)).toBe("quickAdd");
    expect(actionOf(press("Delete"), keys)).toBeNull();
  });

  it("a new document (hotkeys {}) has every default, no key twice", () => {
    const keys = hotkeysOf({ hotkeys: {} });
    expect(keys).toEqual(DEFAULT_HOTKEYS);
    const used = Object.values(keys).filter(Boolean);
    expect(new Set(used).size).toBe(used.length);
  });

  it("shows keys as people read them and tells typing keys from combinations", () => {
    expect(comboText("Ctrl+Shift+KeyZ")).toBe("Ctrl+Shift+Z");
    expect(comboText("Digit1")).toBe("1");
    expect(comboText("Ctrl+KeyZ", true)).toBe("Cmd+Z");
    expect(comboText("Delete")).toBe("Del");
    expect(isPlainKey("Shift+KeyQ")).toBe(true);
    expect(isPlainKey("Ctrl+KeyQ")).toBe(false);
  });

  it("sets, switches off and resets one action's key without touching the others", () => {
    const s0 = { theme: "dark", hotkeys: { open: "KeyO" } };
    const s1 = withHotkey(s0, "delete", "");
    expect(s1.hotkeys).toEqual({ open: "KeyO", delete: "" });
    expect(withHotkey(s1, "open", null).hotkeys).toEqual({ delete: "" });
    expect(s0.hotkeys).toEqual({ open: "KeyO" });
  });
});
