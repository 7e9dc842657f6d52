import { describe, expect, it } from "vitest";
import { QUICK_ADD_EVENT, requestQuickAdd, takeQuickAdd } from "./quickAdd";

describe("quick add request", () => {
  it("is taken once, whether the area was there to hear it or mounts later", () => {
    const target = new EventTarget();
    let heard = 0;
    target.addEventListener(QUICK_ADD_EVENT, () => { heard++; });
    expect(takeQuickAdd()).toBe(false);
    requestQuickAdd(target);
    expect(heard).toBe(1);
    expect(takeQuickAdd()).toBe(true);
    expect(takeQuickAdd()).toBe(false);
  });
});
