import { describe, expect, it } from "vitest";
import { adaptText, detectPlatform, exeName } from "./platform";

describe("platform rule", () => {
  it.each([
    ["MacIntel", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15", "mac"],
    ["iPad", "Mozilla/5.0 (iPad)", "mac"],
    ["Win32", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120", "win"],
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "linux"],
    ["", "Mozilla/5.0 (Windows NT 10.0; Mac emulation)", "win"],
  ] as const)("%s / %s → %s", (p, ua, want) => expect(detectPlatform(p, ua)).toBe(want));

  it.each([
    ["mac", "Ctrl+S — сохранить", "Cmd+S — сохранить"],
    ["mac", "Показать в проводнике", "Показать в Finder"],
    ["mac", "Из проводника", "Из Finder"],
    ["mac", "Reveal in Explorer", "Reveal in Finder"],
    ["linux", "Показать в проводнике", "Показать в файловом менеджере"],
    ["linux", "From Explorer", "From the file manager"],
    ["linux", "Ctrl+S", "Ctrl+S"],
    ["win", "Показать в проводнике", "Показать в проводнике"],
    ["mac", "CtrlKey stays", "CtrlKey stays"],
  ] as const)("%s: %s → %s", (p, text, want) => expect(adaptText(text, p)).toBe(want));

  it.each([["win", "ffmpeg", "ffmpeg.exe"], ["win", "ffmpeg.exe", "ffmpeg.exe"], ["mac", "ffmpeg", "ffmpeg"], ["linux", "ffmpeg", "ffmpeg"]] as const)(
    "%s names %s as %s", (p, stem, want) => expect(exeName(stem, p)).toBe(want));
});
