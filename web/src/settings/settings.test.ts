import { describe, expect, it } from "vitest";
import { newDocument } from "../tracker/document";
import { viewsOf, statusesOf } from "../manage/tasks";
import {
  commitHours, dayOverrideRows, finishWizard, moveView, needsWizard, proposedFolder, readPath, withDayOverride, withEngineFlag,
  withHours, withStatusHidden, engineFlags,
} from "./settings";

const doc = () => newDocument() as any;

describe("folder fields", () => {
  it.each([
    ["~/Vorn", "/h/me", { kind: "absolute", path: "/h/me/Vorn", expanded: true }],
    ["~", "/h/me/", { kind: "absolute", path: "/h/me", expanded: true }],
    ["  ~/a b/c/ ", "/h/me", { kind: "absolute", path: "/h/me/a b/c", expanded: true }],
    ["/data//vorn/", "/h/me", { kind: "absolute", path: "/data/vorn", expanded: false }],
    ["/", "/h/me", { kind: "absolute", path: "/", expanded: false }],
    ["myvorn", "/h/me", { kind: "relative", text: "myvorn" }],
    ["./x", "/h/me", { kind: "relative", text: "./x" }],
    ["~user/x", "/h/me", { kind: "relative", text: "~user/x" }],
    ["~/x", null, { kind: "nohome", text: "~/x" }],
    ["   ", "/h/me", { kind: "empty" }],
  ])("%j with home %j", (typed, home, want) => {
    expect(readPath(typed, home)).toEqual(want);
  });

  it("a picked home, desktop, downloads or disk root gets a folder of its own; others are kept", () => {
    const places = ["/h/me", "/h/me/Desktop", "/h/me/Downloads", null];
    expect(proposedFolder("/h/me", places)).toBe("/h/me/Vorn Rozirari");
    expect(proposedFolder("/h/me/", places)).toBe("/h/me/Vorn Rozirari");
    expect(proposedFolder("/h/me/Desktop", places)).toBe("/h/me/Desktop/Vorn Rozirari");
    expect(proposedFolder("/", places)).toBe("/Vorn Rozirari");
    expect(proposedFolder("/h/me/Work/data", places)).toBe("/h/me/Work/data");
  });
});

describe("settings changes", () => {
  it("the day limits stay ordered whichever one moves", () => {
    const s = (d: any) => [d.settings.defaultHours, d.settings.maxHours, d.settings.fireHours];
    expect(s(withHours(doc(), "defaultHours", 9))).toEqual([9, 9, 10]);
    expect(s(withHours(doc(), "maxHours", 12))).toEqual([6, 12, 12]);
    expect(s(withHours(doc(), "fireHours", 4))).toEqual([4, 4, 4]);
    expect(s(withHours(doc(), "maxHours", 30))).toEqual([6, 24, 24]);
    const d = doc();
    expect(withHours(d, "maxHours", NaN)).toBe(d);
    expect(withHours(d, "maxHours", 8)).toBe(d);
  });

  it("a typed limit is applied once, whole: 12 for the limit keeps the usual day", () => {
    const s = (d: any) => [d.settings.defaultHours, d.settings.maxHours, d.settings.fireHours];
    const d = doc();
    expect(s(d)).toEqual([6, 8, 10]);
    expect(s(commitHours(d, "maxHours", 12))).toEqual([6, 12, 12]);
    expect(s(commitHours(d, "maxHours", "12"))).toEqual([6, 12, 12]);
    expect(s(commitHours(d, "defaultHours", "7.5"))).toEqual([7.5, 8, 10]);
  });

  it.each([[""], ["  "], ["-"], ["abc"], [-1], [24.5], ["30"], [NaN], [Infinity], [null], [undefined]])(
    "a draft of %j changes nothing", (draft) => {
      const d = doc();
      expect(commitHours(d, "maxHours", draft)).toBe(d);
    });

  it("day overrides are set, read in date order (older object form too) and removed", () => {
    let d = withDayOverride(doc(), "2025-03-05", 3);
    d = withDayOverride(d, "2025-03-01", 0);
    d = { ...d, settings: { ...d.settings, dayOverrides: { ...d.settings.dayOverrides, "2025-03-03": { maxHours: 5 }, junk: 2 } } };
    expect(dayOverrideRows(d.settings)).toEqual([{ day: "2025-03-01", hours: 0 }, { day: "2025-03-03", hours: 5 }, { day: "2025-03-05", hours: 3 }]);
    d = withDayOverride(d, "2025-03-05", null);
    expect(Object.keys(d.settings.dayOverrides)).not.toContain("2025-03-05");
    expect(withDayOverride(d, "not a day", 3)).toBe(d);
  });

  it("views move in the tab order, keep their visibility and stop at the ends", () => {
    let d = moveView(doc(), "inbox", -1);
    expect(viewsOf(d.settings).map((v) => v.id)).toEqual(["today", "week", "month", "timeline", "board", "table", "inbox", "notes"]);
    expect(viewsOf(d.settings).find((v) => v.id === "inbox")!.visible).toBe(true);
    d = moveView(d, "today", -1);
    expect(viewsOf(d.settings)[0].id).toBe("today");
    const moved = moveView(d, "today", 1);
    expect(viewsOf(moved.settings).slice(0, 2).map((v) => v.id)).toEqual(["week", "today"]);
  });

  it("the two hidden statuses can be shown; todo and done never hide", () => {
    let d = withStatusHidden(doc(), "review", false);
    expect(statusesOf(d.settings).find((s) => s.id === "review")!.hidden).toBe(false);
    d = withStatusHidden(d, "changes", false);
    expect(statusesOf(d.settings).filter((s) => s.hidden)).toEqual([]);
    expect(withStatusHidden(d, "todo", true)).toBe(d);
    expect(withStatusHidden(d, "done", true)).toBe(d);
  });

  it("an engine flag changes alone, the others keep their value", () => {
    const d = withEngineFlag(withEngineFlag(doc(), "enabled", true), "split", true);
    const f = engineFlags(d.settings);
    expect(f.enabled && f.split).toBe(true);
    expect(Object.entries(f).filter(([, on]) => on).map(([k]) => k)).toEqual(["enabled", "split"]);
  });
});

describe("first-run wizard", () => {
  it("asks only while wizardDone is false", () => {
    expect(needsWizard(doc())).toBe(true);
    expect(needsWizard({ schemaVersion: 19, settings: { wizardDone: true } })).toBe(false);
    expect(needsWizard(null)).toBe(false);
  });

  it("ends with the mode, the project folder, unit backups and FFmpeg only when chosen", () => {
    const base = doc();
    base.workspaces.active = "manage";
    const d = finishWizard(base, { mode: "design", newProjectDir: "/p", unitBackupOn: true, unitBackupPath: "/b", ffmpegPath: "/usr/bin/ffmpeg" });
    expect(d.settings).toMatchObject({ wizardDone: true, appMode: "design", newProjectDir: "/p", unitBackupOn: true, unitBackupPath: "/b", ffmpegPath: "/usr/bin/ffmpeg" });
    // "manage" is not offered in design mode: the active area moves on.
    expect(d.workspaces.active).toBe("notes");
    const plain = finishWizard(doc(), { mode: "manage", newProjectDir: "", unitBackupOn: true, unitBackupPath: null, ffmpegPath: null });
    expect(plain.settings).toMatchObject({ wizardDone: true, appMode: "manage", newProjectDir: null, unitBackupOn: false, unitBackupPath: null, ffmpegPath: null });
  });
});

describe("settings texts", () => {
  it("both languages carry the same keys, none empty, and every key the screens build exists", async () => {
    const { ru } = await import("../dict/settings.ru");
    const { en } = await import("../dict/settings.en");
    expect(Object.keys(en).sort()).toEqual(Object.keys(ru).sort());
    for (const [k, v] of [...Object.entries(ru), ...Object.entries(en)]) expect(v.trim(), k).not.toBe("");
    const { ENGINE_KEYS } = await import("./settings");
    const { REPEAT_EVERY } = await import("../manage/taskFields");
    const built = [
      ...ENGINE_KEYS.map((k) => "settings.engine." + k),
      ...REPEAT_EVERY.map((k) => "fields.repeat." + k),
      ...["storage", "work", "pomo", "tasks", "notify", "look", "trash", "engine", "system", "hotkeys"].map((k) => "settings.section." + k),
      ...["defaultHours", "maxHours", "fireHours"].flatMap((k) => ["settings.work." + k, "settings.work." + k + ".hint"]),
      ...["notifyTaskStart", "notifyPomodoroEnd", "notifyBreakEnd"].map((k) => "settings.notify." + k),
    ];
    for (const k of built) expect(ru[k], k).toBeTruthy();
  });
});
