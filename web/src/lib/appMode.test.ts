import { describe, expect, it } from "vitest";
import { activeArea, mirrorFolderOf, offeredAreas, onCloseRequested, withAppMode } from "./appMode";

const off = (...keys: string[]) => Object.fromEntries(keys.map((k) => [k, false]));

describe("offered areas", () => {
  it.each([
    ["manage with everything enabled", { appMode: "manage" }, ["manage", "notes", "canvas", "edit", "three", "review"]],
    ["an unknown mode counts as manage", { appMode: "other", workspacesEnabled: off("three", "review") }, ["manage", "notes", "canvas", "edit"]],
    ["design leaves manage out", { appMode: "design", workspacesEnabled: off("notes") }, ["canvas", "edit", "three", "review"]],
    ["design with nothing enabled offers manage alone", { appMode: "design", workspacesEnabled: off("notes", "canvas", "edit", "three", "review") }, ["manage"]],
    ["no settings at all", undefined, ["manage", "notes", "canvas", "edit", "three", "review"]],
  ])("%s", (_n, settings, want) => expect(offeredAreas(settings)).toEqual(want));

  it.each([
    ["a stored offered area stays", { appMode: "manage" }, "edit", "edit"],
    ["an area no longer offered gives the first offered", { appMode: "manage", workspacesEnabled: off("edit") }, "edit", "manage"],
    ["manage in design mode gives the first workspace", { appMode: "design" }, "manage", "notes"],
    ["an unknown stored value", { appMode: "design", workspacesEnabled: off("notes") }, "docs", "canvas"],
  ])("active: %s", (_n, settings, stored, want) => {
    expect(activeArea({ settings, workspaces: { active: stored } })).toBe(want);
  });
});

describe("switching the mode", () => {
  it("design with no workspace enabled enables all five and moves off manage", () => {
    const doc = { settings: { appMode: "manage", workspacesEnabled: off("notes", "canvas", "edit", "three", "review") }, workspaces: { active: "manage", docs: 1 } };
    const next = withAppMode(doc, "design");
    expect(next.settings.workspacesEnabled).toEqual({ notes: true, canvas: true, edit: true, three: true, review: true });
    expect(next.workspaces).toEqual({ active: "notes", docs: 1 });
    expect(doc.settings.appMode).toBe("manage"); // the old document is left as it was
  });

  it("back to manage keeps the active workspace", () => {
    const next = withAppMode({ settings: { appMode: "design" }, workspaces: { active: "three" } }, "manage");
    expect([next.settings.appMode, next.workspaces.active]).toEqual(["manage", "three"]);
  });
});

describe("leaving", () => {
  it.each([
    [{ syncEnabled: true, syncFolderPath: "/m" }, "/m"],
    [{ syncEnabled: false, syncFolderPath: "/m" }, null],
    [{ syncEnabled: true, syncFolderPath: null }, null],
    [{ syncEnabled: true, syncFolderPath: "  " }, null],
  ])("mirror folder of %j is %s", (settings, want) => expect(mirrorFolderOf(settings)).toBe(want));

  it.each([
    ["manage", "hidden", ["save", "hide"]],
    ["design", "exit", ["exit"]],
  ] as const)("closing the window in %s mode", async (mode, result, calls) => {
    const done: string[] = [];
    const r = await onCloseRequested({
      mode: () => mode,
      save: async () => { done.push("save"); },
      hide: async () => { done.push("hide"); },
      exit: async () => { done.push("exit"); },
    });
    expect(r).toBe(result);
    expect(done).toEqual(calls);
  });

  it("a failed save still hides the window", async () => {
    const done: string[] = [];
    await onCloseRequested({ mode: () => "manage", save: async () => { throw new Error("disk full"); },
      hide: async () => { done.push("hide"); }, exit: async () => {} });
    expect(done).toEqual(["hide"]);
  });
});
