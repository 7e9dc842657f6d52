import { describe, expect, it } from "vitest";
import { remember } from "./memo";

describe("remember", () => {
  it("keeps a memo at its bound and still gives back every value it is handed", () => {
    const memo = new Map<string, number>();
    for (let i = 0; i < 10; i++) expect(remember(memo, "k" + i, i, 4)).toBe(i);
    expect(memo.size).toBeLessThanOrEqual(4);
    // The newest entry survives the start-over that made room for it.
    expect(memo.get("k9")).toBe(9);
  });
});
