import { describe, expect, it } from "vitest";
import { cyrb53 } from "../tracker/split";
import { compileFrame, frameHeader, gxHandle, packBatch, type FrameDesc } from "./montage";
import { frameLayers, Rasters } from "./editFrameDesc";
import type { Composition } from "../edit/comp";

// Node's modules, untyped: the page's types know only the browser.
const { execFileSync } = await import("node:child_process" as string);
const { existsSync, mkdtempSync, writeFileSync } = await import("node:fs" as string);
const { tmpdir } = await import("node:os" as string);
const { join } = await import("node:path" as string);
const { fileURLToPath } = await import("node:url" as string);
declare const process: { env: Record<string, string | undefined> };
declare const Buffer: any;
const ROOT = fileURLToPath(new URL("../../..", import.meta.url));

describe("handles", () => {
  it.each(["abc", "", "v:clip-1", "😀"])("the first half of cyrb53 of %j, unsigned", (text) => {
    const low = parseInt(cyrb53("gx:" + text).slice(-8), 16);
    expect(gxHandle(text)).toBe(text ? low || 1 : 0);
  });

  it("the cyrb53 vector of the split form gives its low word", () => {
    // "11f9f91ac18c8d" is cyrb53("abc"): its low 32 bits are the handle's hash.
    expect(parseInt("1ac18c8d", 16)).toBe(parseInt(cyrb53("abc").slice(-8), 16));
  });
});

// Two chains and a push/pop around a picture with its own image and a table: every section used.
const sample = (): FrameDesc => ({
  width: 640, height: 360, mode: 16, frameNo: 7, code8: true, clear: [1, 2, 3, 255],
  segs: [
    { kind: 0, passes: [{ kind: 37, uni: Array.from({ length: 44 }, (_, i) => i / 4), handle: 123456 }] },
    { kind: 1, width: 32, height: 16, color: [0, 0, 0, 0], passes: [] },
    { kind: 0, passes: [{ kind: 24, tables: Array.from({ length: 66 }, (_, i) => i * 0.5 - 3), uni: [1.5, -2],
      image: Uint8Array.from({ length: 2 * 3 * 4 }, (_, i) => i * 9), imageW: 2, imageH: 3, input: 5, input2: 2 ** 30 + 1,
      output: 7, outW: 100, outH: 50, input3: 3 }] },
    { kind: 2, handle: 2 ** 30 + 2, passes: [] },
  ],
});

// The same frame through the tests' own Python writer.
const PY = `
import sys
sys.path.insert(0, ${JSON.stringify(join(ROOT, "tests/render"))})
from vncf1 import Frame, Seg, Pass, batch
f = Frame(width=640, height=360, mode=16, frame_no=7, code8=1, clear=(1, 2, 3, 255), segs=[
  Seg(kind=0, passes=[Pass(kind=37, uni=[i / 4 for i in range(44)], handle=123456)]),
  Seg(kind=1, width=32, height=16),
  Seg(kind=0, passes=[Pass(kind=24, tables=[i * 0.5 - 3 for i in range(66)], uni=[1.5, -2.0] + [0.0] * 42,
      image=bytes(i * 9 for i in range(24)), image_w=2, image_h=3, input=5, input2=(1 << 30) + 1,
      output=7, out_w=100, out_h=50, input3=3)]),
  Seg(kind=2, handle=(1 << 30) + 2),
])
sys.stdout.buffer.write(batch(f))
`;

// The back end's own parser, built beside the program.
const DRIVER = [process.env.VORN_BATCH_DRIVER ?? "", join(ROOT, "build/tests/vorn_batch_driver_plain")].find((p: string) => p && existsSync(p));

describe("the frame batch", () => {
  it("is byte for byte what the tests' writer makes of the same frame", () => {
    const want = execFileSync("python3", ["-c", PY]);
    expect(Buffer.from(packBatch(sample())).equals(want)).toBe(true);
  });

  it.skipIf(!DRIVER)("parses in the back end's parser into the frame it describes", () => {
    const body = packBatch(sample());
    const dir = mkdtempSync(join(tmpdir(), "vncf1-"));
    const file = join(dir, "b.bin");
    const len = Buffer.alloc(8);
    len.writeBigUInt64LE(BigInt(body.length));
    writeFileSync(file, Buffer.concat([len, Buffer.from(body)]));
    const got = JSON.parse(execFileSync(DRIVER!, [file], { encoding: "utf8" }).trim().split("\n")[0]).frame;
    expect(got).toMatchObject({ width: 640, height: 360, frame_no: 7, code8_results: true, linear: true, mode: 0, clear: [1, 2, 3, 255] });
    expect(got.segs.map((s: any) => [s.kind, s.width, s.height, s.handle, s.passes.length])).toEqual([[0, 0, 0, 0, 1], [1, 32, 16, 0, 0], [0, 0, 0, 0, 1], [2, 0, 0, 2 ** 30 + 2, 0]]);
    const p = got.segs[2].passes[0];
    expect(p).toMatchObject({ kind: 24, image_w: 2, image_h: 3, input: 5, input2: 2 ** 30 + 1, output: 7, out_w: 100, out_h: 50, input3: 3 });
    expect(p.tables).toHaveLength(66);
    expect(p.image).toEqual(Array.from({ length: 24 }, (_, i) => i * 9));
    expect(got.segs[0].passes[0].uni[43]).toBe(43 / 4);
  });
});

describe("the frame header", () => {
  it.each([
    // bits, linear asked, alpha, bg → mode, code8, clear
    [8, true, false, "#102030", 0, true, [16, 32, 48, 255]],
    [16, true, false, "", 16, false, [0, 0, 0, 255]],
    [16, false, true, "#ffffff", 0, false, [0, 0, 0, 0]],
    [32, true, false, "#000000", 17, false, [0, 0, 0, 255]],
  ] as const)("%i bits, linear %s, alpha %s, bg %j", (bits, linear, alpha, bg, mode, code8, clear) => {
    const h = frameHeader({ w: 8, h: 4, bits, linear, alpha, bg }, 3);
    expect(h).toEqual({ width: 8, height: 4, mode, frameNo: 3, code8, clear });
  });
});

describe("a frame's layers", () => {
  const comp: Composition = {
    id: "c", name: "c", w: 4, h: 2, fps: 25, bg: "", duration: 2, clips: [
      { id: "a", kind: "video", src: "/a.mp4", in: 0.5, out: 1.5, at: 0 },
      { id: "s", kind: "video", src: "", gen: { type: "color", color: "#ff8000" }, in: 0, out: 1, at: 0.5 },
      { id: "m", kind: "audio", src: "/m.wav", in: 0, out: 2, at: 0 },
    ],
  };

  it("shows what covers the time, bottom first, and names videos and pictures by handle", () => {
    const r = new Rasters();
    expect(frameLayers(comp, 0.2, r).map((l) => l.clipId)).toEqual(["a"]);
    const layers = frameLayers(comp, 0.6, r);
    expect(layers.map((l) => l.clipId)).toEqual(["a", "s"]);
    const c = compileFrame(layers, frameHeader({ w: 4, h: 2, bits: 8, linear: false, alpha: false, bg: "" }, 15));
    if (!c.ok) throw new Error(c.cause);
    expect(c.vids).toEqual([[gxHandle("v:a"), "a"]]);
    expect(c.rasters).toEqual([gxHandle("g:color:s:4x2:0:1")]);
    expect(c.desc.segs.map((s) => s.passes[0].handle)).toEqual([gxHandle("v:a"), gxHandle("g:color:s:4x2:0:1")]);
    const s = layers[1].source;
    if (s.type !== "raster") throw new Error(s.type);
    expect(Array.from(s.pixels().slice(0, 8))).toEqual([255, 128, 0, 255, 255, 128, 0, 255]);
    expect(frameLayers(comp, 1.5, r)).toEqual([]);
  });

  it("keeps a generated picture's version until its settings change", () => {
    const r = new Rasters();
    const v = (c: Composition) => { const s = frameLayers(c, 0.6, r)[1].source; return s.type === "raster" ? s.version : -1; };
    expect(v(comp)).toBe(1);
    expect(v(comp)).toBe(1);
    const red = { ...comp, clips: comp.clips.map((c) => (c.gen ? { ...c, gen: { type: "color", color: "#ff0000" } } : c)) };
    expect(v(red)).toBe(2);
  });
});
