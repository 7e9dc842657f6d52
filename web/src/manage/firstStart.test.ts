import { describe, expect, it } from "vitest";
import { documentFirst, foreignDevice, type Answer } from "./firstStart";

describe("whether the document's screen comes first", () => {
  const view = (f: Record<string, unknown> = {}) => ({ needs_license: false, license_before: true, reask: [], ...f });
  const root: Answer = { v: "/home/u/Трекер" };
  // root, lock, terms, whether the first screen gets its rows
  const cases: [string, Answer, Answer, Answer, boolean][] = [
    ["all clear", root, { v: null }, { v: view() }, true],
    ["no storage root", { v: null }, { v: null }, { v: view() }, false],
    ["an empty storage root", { v: "" }, { v: null }, { v: view() }, false],
    ["the root question failed", null, { v: null }, { v: view() }, false],
    ["another device holds the document", root, { v: { device: "Студия" } }, { v: view() }, false],
    ["a lock without a device", root, { v: { device: "" } }, { v: view() }, true],
    ["the lock check failed", root, null, { v: view() }, true],
    ["the license to accept", root, { v: null }, { v: view({ needs_license: true }) }, false],
    ["a consent to ask again", root, { v: null }, { v: view({ reask: ["consent_mailing"] }) }, false],
    ["a back end without the terms", root, { v: null }, null, true],
    ["an answer that is no view", root, { v: null }, { v: { ok: true } }, false],
  ];
  it.each(cases)("%s", (_what, r, lock, legal, want) => {
    expect(documentFirst(r, lock, legal)).toBe(want);
  });

  it("names the other device only where there is one", () => {
    expect([foreignDevice({ device: "Студия" }), foreignDevice({ device: 3 }), foreignDevice(null), foreignDevice([])]).toEqual(["Студия", null, null, null]);
  });
});
