import { describe, expect, it, vi } from "vitest";
import { pickThen } from "./FileTree";

describe("a dialog's pick, then its action", () => {
  it("only a dialog that failed is reported; closing it without a choice is not", async () => {
    const cases: [string, () => Promise<unknown>, string | null, string[]][] = [
      ["failed", () => Promise.reject(new Error("no portal")), "no portal", []],
      ["failed with a bare text", () => Promise.reject("denied"), "denied", []],
      ["closed", () => Promise.resolve(null), null, []],
      ["empty choice", () => Promise.resolve(""), null, []],
      ["chosen", () => Promise.resolve("/home/u/a.png"), null, ["/home/u/a.png"]],
    ];
    for (const [name, pick, failure, acted] of cases) {
      const act = vi.fn(async (_path: string) => {});
      expect(await pickThen(pick, act), name).toBe(failure);
      expect(act.mock.calls.map((c) => c[0]), name).toEqual(acted);
    }
  });
});
