import { describe, expect, it } from "vitest";
import { compareVersions, createProgress, findUpdate, isOffered, noteLines, versionParts } from "./update";

describe("versions", () => {
  it.each([
    ["1.2.3", [1, 2, 3]],
    ["v0.9.296", [0, 9, 296]],
    ["V2", [2, 0, 0]],
    ["1.4.0-beta.7", [1, 4, 0]],
    ["1.2-rc+5", [1, 2, 0]],
    ["1.x.7", [1, 0, 7]],
    ["1.2.3.4", [1, 2, 3]],
    ["", [0, 0, 0]],
    [null, [0, 0, 0]],
  ])("%s reads as %j", (v, want) => expect(versionParts(v)).toEqual(want));

  it.each([
    ["1.2.10", "1.2.9", 1],
    ["v1.2.3", "1.2.3", 0],
    ["1.2.3-rc1", "1.2.3", 0],
    ["1.10.0", "1.9.9", 1],
    ["0.9", "0.9.1", -1],
  ])("%s against %s is %i", (a, b, want) => expect(compareVersions(a, b)).toBe(want));

  it.each([
    ["1.3.0", "", true],
    ["1.3.0", undefined, true],
    ["1.3.0", "1.3.0", false],
    ["1.3.0", "v1.2.9", true],
    ["1.2.0", "1.3.0", false],
  ])("%s with %s skipped offered: %s", (v, skipped, want) => expect(isOffered(v, skipped)).toBe(want));
});

describe("finding an update", () => {
  const fail = (): Promise<unknown> => Promise.reject(new Error("Command update_offer not found"));
  const calls: string[] = [];
  const deps = (offer: () => Promise<unknown>, check: () => Promise<unknown>) => ({
    offer: (c: string): Promise<unknown> => { calls.push("offer " + c); return offer(); },
    check: (c: string): Promise<unknown> => { calls.push("check " + c); return check(); },
  });

  it("asks the installable offer first and does not announce when there is one", async () => {
    calls.length = 0;
    const got = await findUpdate(deps(async () => ({ version: "1.3.0", url: "u", notes: "n" }), async () => ({ version: "9.9.9" })), "1.2.0", "");
    expect(got).toEqual({ version: "1.3.0", url: "u", notes: "n", installable: true });
    expect(calls).toEqual(["offer 1.2.0"]);
  });

  it("falls back to the announcement, which is not installable", async () => {
    calls.length = 0;
    const got = await findUpdate(deps(async () => null, async () => ({ version: "1.4.0", notes: "x" })), "1.2.0", "");
    expect(got?.installable).toBe(false);
    expect(calls).toEqual(["offer 1.2.0", "check 1.2.0"]);
  });

  it.each([
    ["both commands missing", fail, fail, ""],
    ["the offer skipped by the user", async () => ({ version: "1.3.0" }), fail, "1.3.0"],
    ["an answer without a version", async () => ({ url: "u" }), async () => "nothing", ""],
  ])("no offer: %s", async (_n, offer, check, skipped) => {
    expect(await findUpdate(deps(offer, check), "1.2.0", skipped)).toBeNull();
  });
});

describe("notes and progress", () => {
  it("splits release notes into lines without markers", () => {
    expect(noteLines("- one\n\n* two\r\n• three\n4) four\nfive")).toEqual(["one", "two", "three", "four", "five"]);
    expect(noteLines(undefined)).toEqual([]);
  });

  it("reports bytes received over the announced length", () => {
    const p = createProgress();
    expect(p({ event: "Progress", data: { chunkLength: 10 } })).toBeNull();
    expect(p({ event: "Started", data: { contentLength: 200 } })).toBe(0);
    expect(p({ event: "Progress", data: { chunkLength: 50 } })).toBe(0.25);
    expect(p({ event: "Progress", data: { chunkLength: 500 } })).toBe(1);
    expect(p({ event: "Finished" })).toBe(1);
  });
});
