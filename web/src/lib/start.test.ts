import { describe, expect, it } from "vitest";
import { reportUnhandled } from "./start";
import { createActionLog } from "./actionlog";

describe("uncaught errors", () => {
  it.each([
    ["unhandled_exception", "error.unhandled"],
    ["unhandled_rejection", "error.rejection"],
  ] as const)("%s is logged as %s with name, message, a stack of at most 2,000 characters and the cause", (kind, name) => {
    const pushed: unknown[] = [];
    const log = createActionLog({ now: () => 0, push: async (e) => { pushed.push(...e); }, setTimer: () => 0, clearTimer: () => {} });
    const err = new TypeError("secret /home/user/typed text", { cause: new Error("disk") });
    err.stack = "x".repeat(5000);
    const detail = reportUnhandled(log, kind, err);
    expect(detail).toMatchObject({ kind, name: "TypeError", message: "secret /home/user/typed text", cause: "Error: disk" });
    expect(detail.stack.length).toBe(2000);
    // the entry itself carries coded words only, never the message or the stack
    expect(log.recent().map((e) => [e.kind, e.name, e.detail, e.ok])).toEqual([["error", name, "kind=" + kind, false]]);
    expect(pushed.length).toBe(1); // errors go out at once
  });

  it("a rejection with a plain value", () => {
    const log = createActionLog({ now: () => 0, push: async () => {}, setTimer: () => 0, clearTimer: () => {} });
    expect(reportUnhandled(log, "unhandled_rejection", "nope")).toMatchObject({ name: "Error", message: "nope", stack: "", cause: undefined });
  });
});
