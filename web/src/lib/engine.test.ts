import { describe, expect, it } from "vitest";
import { createEngineReporter, engineStatus } from "./engine";
import { createActionLog } from "./actionlog";

const settings = (gpuEngine: unknown) => ({ features: { gpuEngine } });

describe("engine status", () => {
  it.each([
    ["enabled and render on: no module in this build", { enabled: true, render: true }, "no-pkg"],
    ["render on but the engine disabled", { enabled: false, render: true }, "flag-off"],
    ["enabled without render", { enabled: true, canvas: true }, "flag-off"],
    ["flags that are not booleans", { enabled: "yes", render: 1 }, "flag-off"],
    ["no flags at all", undefined, "flag-off"],
  ])("%s", (_n, flags, reason) => {
    expect(engineStatus(settings(flags))).toEqual({ ready: false, reason });
  });

  it("goes to the action log once per change, with its reason as a coded word", () => {
    const log = createActionLog({ now: () => 0, push: async () => {}, setTimer: () => 0, clearTimer: () => {} });
    const report = createEngineReporter(log);
    report(settings({}));
    report(settings({}));
    report(settings({ enabled: true, render: true }));
    expect(log.recent().map((e) => [e.kind, e.name, e.detail])).toEqual([
      ["render", "render.engine", "reason=flag-off"],
      ["render", "render.engine", "reason=no-pkg"],
    ]);
  });
});
