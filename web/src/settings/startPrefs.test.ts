import { describe, expect, it } from "vitest";
import { startPrefs } from "./startPrefs";

const withFlags = (gpuEngine: Record<string, unknown> | undefined) => ({ features: gpuEngine === undefined ? undefined : { gpuEngine } });

describe("engine switches for the next start", () => {
  it.each([
    ["no features at all", undefined, { isolation: false, render: false, canvas: false }],
    ["flags without the engine", { render: true, canvas: true }, { isolation: false, render: false, canvas: false }],
    ["the engine with render only", { enabled: true, render: true }, { isolation: false, render: true, canvas: false }],
    ["every flag", { enabled: true, render: true, isolation: true, canvas: true }, { isolation: true, render: true, canvas: true }],
    ["values that are not true", { enabled: "yes", render: 1 }, { isolation: false, render: false, canvas: false }],
  ])("%s", (_, flags, want) => {
    expect(startPrefs(withFlags(flags))).toEqual(want);
  });
});
