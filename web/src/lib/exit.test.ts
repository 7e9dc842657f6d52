import { describe, expect, it, vi } from "vitest";
import { createExit } from "./exit";

// An exit whose saves answer in turn from `saves`: true succeeds, false rejects.
function exitOver(saves: boolean[], opts: { running?: () => number; close?: boolean } = {}) {
  const save = vi.fn(async () => { if (!saves.shift()) throw new Error("disk full"); });
  const quit = vi.fn(async () => {});
  const reveal = vi.fn(async () => {});
  const exit = createExit({
    running: opts.running ?? (() => 0), ask: async () => opts.close ?? true,
    save, mirrorFolder: () => null, pushMirror: async () => {}, quit, reveal,
  });
  return { exit, save, quit, reveal };
}

describe("leaving after a failed save", () => {
  it("stays the first time, so the failure is seen before the edits are lost", async () => {
    const f = exitOver([false]);
    expect(await f.exit()).toBe("stayed");
    expect(f.save).toHaveBeenCalledTimes(1);
    expect(f.quit).not.toHaveBeenCalled();
  });

  it("brings the window forward when it stays, since the tray's exit may come while it is hidden", async () => {
    const f = exitOver([false, false]);
    expect(await f.exit()).toBe("stayed");
    expect(f.reveal).toHaveBeenCalledTimes(1);
    expect(f.quit).not.toHaveBeenCalled();
    // The failure was shown once: the next request quits without coming forward again.
    expect(await f.exit()).toBe("quit");
    expect(f.reveal).toHaveBeenCalledTimes(1);
  });

  it("stays even when the window cannot be brought forward", async () => {
    const f = exitOver([false]);
    f.reveal.mockRejectedValueOnce(new Error("no window"));
    expect(await f.exit()).toBe("stayed");
    expect(f.reveal).toHaveBeenCalledTimes(1);
    expect(f.quit).not.toHaveBeenCalled();
  });

  it("answering 'wait' to running generations brings nothing forward; a failed save after it does", async () => {
    let running = 2;
    const f = exitOver([false], { running: () => running, close: false });
    expect(await f.exit()).toBe("stayed");
    expect(f.save).not.toHaveBeenCalled();
    expect(f.reveal).not.toHaveBeenCalled();
    running = 0;
    expect(await f.exit()).toBe("stayed");
    expect(f.reveal).toHaveBeenCalledTimes(1);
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
