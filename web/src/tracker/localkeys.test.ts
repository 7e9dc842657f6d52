import { describe, expect, it } from "vitest";
import { createViewDraws, engineVersion, takeLegacyPrefs, type KeyStore } from "./localkeys";

function memory(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init));
  const writes: string[] = [];
  const s: KeyStore & { m: Map<string, string>; writes: string[] } = {
    m, writes,
    getItem: (k) => m.get(k) ?? null,
    setItem: (k, v) => { writes.push(k); m.set(k, v); },
    removeItem: (k) => { m.delete(k); },
  };
  return s;
}

const CHROME = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.71 Safari/537.36";
const EDGE = "Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.61";
const SAFARI = "Mozilla/5.0 (Macintosh; Intel Mac OS X 12_6) AppleWebKit/605.1.15 (KHTML, like Gecko)";

describe("web engine version", () => {
  it.each([[CHROME, "120.0.6099.71"], [EDGE, "120.0.2210.61"], [SAFARI, "605.1.15"], ["curl/8", ""]])("%s", (ua, v) => {
    expect(engineVersion(ua)).toBe(v);
  });
});

describe("view draws map", () => {
  it("reads once, writes the whole map on a change only", () => {
    const s = memory({ "vorn.viewDraws.605.1.15": JSON.stringify({ hevc: false, junk: 3 }) });
    const v = createViewDraws(s, SAFARI);
    expect(v.get("hevc")).toBe(false);
    expect(v.get("junk")).toBeUndefined();
    v.set("hevc", false);
    expect(s.writes).toEqual([]);
    v.set("av1", true);
    expect(JSON.parse(s.m.get("vorn.viewDraws.605.1.15")!)).toEqual({ hevc: false, av1: true });
  });
  it("treats a broken record as none", () => {
    expect(createViewDraws(memory({ "vorn.viewDraws.605.1.15": "{" }), SAFARI).get("x")).toBeUndefined();
  });
});

describe("legacy preference keys", () => {
  it("moves both keys once and removes them", () => {
    const cmds = Array.from({ length: 14 }, (_, i) => "cmd" + i);
    const s = memory({ "vornm.canvasPanels": JSON.stringify({ left: 200 }), vorn_recent_commands: JSON.stringify([...cmds, 5]) });
    expect(takeLegacyPrefs(s)).toEqual({ canvasPanels: { left: 200 }, recentCommands: cmds.slice(0, 10) });
    expect([...s.m.keys()]).toEqual([]);
    expect(takeLegacyPrefs(s)).toBeNull();
  });
  it("one key present is enough; a broken value is skipped but the keys still go", () => {
    const s = memory({ vorn_recent_commands: "not json", other: "1" });
    expect(takeLegacyPrefs(s)).toEqual({});
    expect([...s.m.keys()]).toEqual(["other"]);
  });
});
