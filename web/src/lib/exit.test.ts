import { describe, expect, it, vi } from "vitest";
import { createExit } from "./exit";

// An exit whose saves answer in turn from `saves`: true succeeds, false rejects.
function exitOver(saves: boolean[]) {
  const save = vi.fn(async () => { if (!saves.shift()) throw new Error("disk full"); });
  const quit = vi.fn(async () => {});
  const exit = createExit({ running: () => 0, ask: async () => true, save, mirrorFolder: () => null, pushMirror: async () => {}, quit });
  return { exit, save, quit };
}

describe("leaving after a failed save", () => {
  it("stays the first time, so the failure is seen before the edits are lost", async () => {
    const f = exitOver([false]);
    expect(await f.exit()).toBe("stayed");
    expect(f.save).toHaveBeenCalledTimes(1);
    expect(f.quit).not.toHaveBeenCalled();
  });

  it("quits on the next request when the save still fails", async () => {
    const f = exitOver([false, false]);
    expect(await f.exit()).toBe("stayed");
    expect(await f.exit()).toBe("quit");
    expect(f.save).toHaveBeenCalledTimes(2);
    expect(f.quit).toHaveBeenCalledTimes(1);
  });

  it("quits when the save succeeds after a failure, and a later failure stays again", async () => {
    const f = exitOver([false, true, false]);
    expect(await f.exit()).toBe("stayed");
    expect(await f.exit()).toBe("quit");
    expect(f.quit).toHaveBeenCalledTimes(1);
    // The successful save ended the refusal: a new failure is reported before quitting.
    expect(await f.exit()).toBe("stayed");
    expect(f.quit).toHaveBeenCalledTimes(1);
  });
});
