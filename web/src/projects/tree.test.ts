import { describe, expect, it } from "vitest";
import { collectItems, collectRatio, copyJobId, foldersToRescan, isUnder, parentOf, relativeTo, sizeText, uniqueId, type FsNode } from "./tree";

describe("paths", () => {
  it.each([
    ["/p/Proj", "/p/Proj", true],
    ["/p/Proj/a/b.txt", "/p/Proj", true],
    ["/p/Proj/", "/p/Proj", true],
    ["/p/Project/a", "/p/Proj", false],
    ["/p", "/p/Proj", false],
    ["C:\\w\\Proj\\a.png", "C:/w/Proj", true],
  ])("%s under %s: %s", (p, root, want) => expect(isUnder(p, root)).toBe(want));

  it.each([
    ["/p/Proj/a.txt", "/p/Proj"],
    ["/p/Proj/", "/p"],
    ["/a", "/"],
    ["a", ""],
  ])("the parent of %s is %s", (p, want) => expect(parentOf(p)).toBe(want));

  it("relative paths use / and are null outside the root or for the root itself", () => {
    expect(relativeTo("/p/Proj/Звук/a b.wav", "/p/Proj")).toBe("Звук/a b.wav");
    expect(relativeTo("/p/Other/a", "/p/Proj")).toBeNull();
    expect(relativeTo("/p/Proj", "/p/Proj")).toBeNull();
  });
});

describe("which listed folders an outside change reads again", () => {
  const root = "/p/Proj";
  const listed = ["/p/Proj", "/p/Proj/Монтаж", "/p/Proj/Монтаж/Рендер"];
  it.each([
    ["a file in the root", ["/p/Proj/a.txt"], ["/p/Proj"]],
    ["a file in an open sub-folder, not its parents", ["/p/Proj/Монтаж/Рендер/out.mp4"], ["/p/Proj/Монтаж/Рендер"]],
    ["a file deep in a closed folder: the nearest open one", ["/p/Proj/Монтаж/Звук/new/x.wav"], ["/p/Proj/Монтаж"]],
    ["an open folder removed: it and its parent", ["/p/Proj/Монтаж/Рендер"], ["/p/Proj/Монтаж/Рендер", "/p/Proj/Монтаж"]],
    ["paths outside the root are ignored", ["/p/Project/a", "/elsewhere/b"], []],
    ["one folder once for many paths", ["/p/Proj/a", "/p/Proj/b", "/p/Proj/c"], ["/p/Proj"]],
    ["a path that is not text is ignored", [42 as unknown as string], []],
  ])("%s", (_what, changed, want) => {
    expect(foldersToRescan(changed, root, listed).sort()).toEqual([...want].sort());
  });
});

describe("what a collect packs", () => {
  const node = (path: string, over: Partial<FsNode> = {}): FsNode => ({
    path, name: path.split("/").pop()!, dir: false, link: false, target: null, size: 1, missing: false, ...over,
  });
  const listing: Record<string, FsNode[]> = {
    "/p/Proj": [node("/p/Proj/Монтаж", { dir: true }), node("/p/Proj/Proj.vornd"), node("/p/Proj/clip.mov.vornlink", { name: "clip.mov", link: true, target: "/media/clip.mov" })],
    "/p/Proj/Монтаж": [node("/p/Proj/Монтаж/Рендер", { dir: true }), node("/p/Proj/Монтаж/gone.wav", { link: true, target: "/x/gone.wav", missing: true }), node("/p/Proj/Монтаж/a.mp4.vornpart")],
    "/p/Proj/Монтаж/Рендер": [node("/p/Proj/Монтаж/Рендер/out.mp4")],
  };
  it("walks every folder, packs link targets under the link's name, names the missing ones", async () => {
    const got = await collectItems("/p/Proj", "Proj", async (d) => listing[d] ?? []);
    expect(got.items).toEqual([
      { src: "/p/Proj/Монтаж/Рендер/out.mp4", rel: "Proj/Монтаж/Рендер/out.mp4" },
      { src: "/p/Proj/Proj.vornd", rel: "Proj/Proj.vornd" },
      { src: "/media/clip.mov", rel: "Proj/clip.mov" },
    ]);
    expect(got.missing).toEqual(["Proj/Монтаж/gone.wav"]);
  });
  it("a folder that cannot be listed fails the walk", async () => {
    await expect(collectItems("/p/Proj", "Proj", async (d) => { if (d !== "/p/Proj") throw new Error("denied"); return listing[d]; }))
      .rejects.toThrow("denied");
  });
});

describe("job names and figures", () => {
  it("copy jobs are unique within one millisecond and carry the time in base 36", () => {
    const a = copyJobId(1_000_000), b = copyJobId(1_000_000);
    expect(a).not.toBe(b);
    expect(a.startsWith("cp" + (1_000_000).toString(36))).toBe(true);
  });
  it("the unique id is 7 random characters and the last 3 of the time", () => {
    expect(uniqueId(36 ** 4 + 5, () => 0.5)).toBe("iiiiiii" + (36 ** 4 + 5).toString(36).slice(-3));
  });
  it.each([
    [0, "0 B"], [1023, "1023 B"], [1024, "1 KB"], [1536 * 1024, "1.5 MB"], [250 * 1024 ** 3, "250 GB"], [NaN, "0 B"],
  ])("%d bytes read %s", (b, want) => expect(sizeText(b)).toBe(want));
  it.each([
    [{ bytes: 50, total_bytes: 200, done: 1, total: 4 }, 0.25],
    [{ bytes: 0, total_bytes: 0, done: 1, total: 4 }, 0.25],
    [{ bytes: 500, total_bytes: 200 }, 1],
    [{}, 0],
  ])("progress %j is %d", (p, want) => expect(collectRatio(p)).toBe(want));
});
