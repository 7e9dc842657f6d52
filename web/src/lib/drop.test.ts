import { describe, expect, it } from "vitest";
import { handleDrop, type DropDeps } from "./drop";

function deps(over: Partial<DropDeps> & { picked?: string | null; opens?: boolean } = {}) {
  const seen: string[] = [];
  const d: DropDeps = {
    askPaths: async () => null,
    notify: (k) => { seen.push("notify " + k); },
    pickProjectFile: async () => { seen.push("dialog"); return over.picked === undefined ? "/p/a.vornproject" : over.picked; },
    openProject: async (p) => { seen.push("open " + p); return over.opens ?? true; },
    ...over,
  };
  return { d, seen };
}

describe("dropped files", () => {
  it.each([
    ["one file without a path: notice, dialog, open", 1, {}, ["notify drop.noPath", "dialog", "open /p/a.vornproject"], "opened"],
    ["several files: the others are named after the open", 3, {}, ["notify drop.noPath", "dialog", "open /p/a.vornproject", "notify drop.othersLeft"], "opened"],
    ["the dialog cancelled", 1, { picked: null }, ["notify drop.noPath", "dialog"], "none"],
    ["the project did not open", 2, { opens: false }, ["notify drop.noPath", "dialog", "open /p/a.vornproject"], "none"],
    ["the path query fails", 1, { askPaths: () => Promise.reject(new Error("timeout")) }, ["notify drop.noPath", "dialog", "open /p/a.vornproject"], "opened"],
    ["only some paths came back", 2, { askPaths: async () => ["/x/b.vornproject"] }, ["notify drop.noPath", "dialog", "open /p/a.vornproject", "notify drop.othersLeft"], "opened"],
    ["all paths came back", 2, { askPaths: async () => ["/x/pic.png", "/x/B.VORNPROJECT"] }, ["open /x/B.VORNPROJECT", "notify drop.othersLeft"], "opened"],
    ["all paths, none a project", 1, { askPaths: async () => ["/x/pic.png"] }, [], "none"],
    ["all paths, a home document", 2, { askPaths: async () => ["/x/pic.png", "/x/Клип/project.VORND"] }, ["open /x/Клип/project.VORND", "notify drop.othersLeft"], "opened"],
    ["all paths, the first project file wins", 2, { askPaths: async () => ["/x/a.vornd", "/x/b.vornproject"] }, ["open /x/a.vornd", "notify drop.othersLeft"], "opened"],
    ["all paths, an extension alone or in a folder's name is no project", 2, { askPaths: async () => ["/x/.vornd", "/x/a.vornd/pic.png"] }, [], "none"],
  ] as const)("%s", async (_n, count, over, want, result) => {
    const { d, seen } = deps(over as never);
    expect(await handleDrop(count, d)).toBe(result);
    expect(seen).toEqual(want);
  });
});
