import { describe, expect, it } from "vitest";
import { buildSpec, defaultChoices, frameSpec, nestedSpec, type ExportChoices } from "./spec";
import {
  fillTemplate, hardwareEncoder, formatOf, nextVersion, offeredFormats, outputSize, needsFit, rateChoices, sizeBitrate,
  stripKnownExt, outputName,
} from "./formats";
import { startTimecode, type Composition } from "./comp";

const comp = (more: Partial<Composition> = {}): Composition => ({
  id: "c", name: "Сцена", w: 640, h: 360, fps: 25, bg: "#102030", duration: 2, clips: [], ...more,
});
const soft = { list: ["libx264", "libx265", "aac"], tested: null };
const choose = (more: Partial<ExportChoices>): ExportChoices => ({ ...defaultChoices("Итог"), ...more });

describe("the export description from the window's choices", () => {
  it("holds every always-sent key and none of the only-when-set ones by default", () => {
    const spec = buildSpec(comp(), choose({}), soft);
    expect(spec).toEqual({
      w: 640, h: 360, fps: 25, total: 2, codec: "h264", quality: 22, bitrate: null, rate_mode: "", maxrate: null,
      background: false, smart: true, bg: "#102030", hw: null, alpha: false, profile: "", depth: 0, gop: 0, name: "Итог.mp4",
    });
  });

  it("sends each only-when-set key once its choice is made", () => {
    const spec = buildSpec(comp({ tcStart: 3600 }), choose({
      format: "prores", profile: "4444", alpha: true, size: "custom", custom: { w: 501, h: 500 }, fit: "fill", fps: 50,
      audioCodec: "pcm24", audioHz: 44100, audioCh: 1, audioKbps: 256, loudness: -16, colorTags: "709full",
      quality: "high", background: true,
    }), soft, true);
    expect(spec).toMatchObject({
      codec: "prores", profile: "4444", alpha: true, quality: 18, background: true, name: "Итог.mov",
      out_w: 502, out_h: 500, out_fit: "fill", out_fps: 50, audio_codec: "pcm24", audio_hz: 44100, audio_ch: 1,
      audio_kbps: 256, loudness: -16, color_tags: "709full", timecode: "01:00:00:00", fix: true, depth: 0, gop: 0,
    });
  });

  it.each([
    ["gif: its defaults, no sound, loop only when off", { format: "gif", gifLoop: false },
      { codec: "gif", name: "Итог.gif", smart: false, gif_fps: 15, gif_width: 720, gif_loop: false }, ["audio_codec"]],
    ["png sequence: bare name, no sound, no hardware", { format: "png", alpha: true, audioCodec: "pcm16" },
      { codec: "png", name: "Итог", smart: false, hw: null, alpha: true }, ["audio_codec", "profile", "gif_fps"]],
    ["png16 goes as png at 16 bits", { format: "png16" }, { codec: "png", depth: 16 }, []],
    ["prores keeps alpha only with a 4444 profile", { format: "prores", alpha: true }, { profile: "hq", alpha: false }, []],
    ["dnxhr's default profile", { format: "dnxhr" }, { profile: "sq", depth: 0 }, []],
    ["h265's chosen depth", { format: "h265", depth: 10, gop: 12.7 }, { depth: 10, gop: 12 }, ["profile"]],
    ["a depth not offered falls back to 8", { format: "h265", depth: 16 }, { depth: 8 }, []],
    ["ffv1 offers 16", { format: "ffv1", depth: 16, alpha: true }, { depth: 16, alpha: true, name: "Итог.mkv" }, []],
    ["same size and rate are no change", { size: "custom", custom: { w: 640, h: 360 }, fps: 25 }, {}, ["out_w", "out_h", "out_fps", "out_fit"]],
    ["half size keeps the aspect: no fit", { size: "50" }, { out_w: 320, out_h: 180 }, ["out_fit"]],
    ["wav: audio only, no output size", { format: "wav", size: "50", audioCodec: "pcm24" }, { codec: "wav", audio_codec: "pcm24", name: "Итог.wav" }, ["out_w"]],
    ["sound off: no audio keys", { sound: false, audioCodec: "aac", loudness: -14 }, { smart: false }, ["audio_codec", "loudness"]],
    ["an audio codec the container lacks is dropped", { audioCodec: "opus" }, {}, ["audio_codec"]],
  ])("%s", (_, more, want, absent) => {
    const spec = buildSpec(comp(), choose(more as Partial<ExportChoices>), { list: ["libx264", "libx265", "ffv1", "gif"], tested: null });
    expect(spec).toMatchObject(want);
    for (const k of absent) expect(spec, k).not.toHaveProperty(k);
  });

  it("av1 offers depths only with a 10-bit software encoder", () => {
    expect(buildSpec(comp(), choose({ format: "av1", depth: 10 }), { list: [], tested: null }).depth).toBe(0);
    expect(buildSpec(comp(), choose({ format: "av1", depth: 10 }), { list: ["libsvtav1"], tested: null }).depth).toBe(10);
  });
});

describe("rate modes", () => {
  it("a target size is a two-pass bitrate with libx264 and one pass with QSV", () => {
    // 10 MB over 4 s beside 192 kbit/s of AAC: floor(20971.52 * 0.98 - 192)
    const sw = buildSpec(comp({ duration: 4 }), choose({ rateMode: "size", sizeMb: 10 }), soft);
    expect(sw).toMatchObject({ rate_mode: "vbr2", bitrate: 20360, maxrate: null, hw: null });
    const qsv = buildSpec(comp({ duration: 4 }), choose({ rateMode: "size", sizeMb: 10 }), { list: ["h264_qsv"], tested: new Set(["h264_qsv"]) });
    expect(qsv).toMatchObject({ rate_mode: "vbr", bitrate: 20360, hw: "h264_qsv" });
  });

  it.each([
    ["a tiny size is held at 100", 0.001, 2, 0, 100],
    ["a zero duration counts as 0.04 s", 1, 0, 0, Math.floor(8388.608 / 0.04 * 0.98)],
    ["sound is taken off", 1, 1, 320, Math.floor(8388.608 * 0.98 - 320)],
  ])("%s", (_, mb, dur, akbps, want) => expect(sizeBitrate(mb, dur, akbps)).toBe(want));

  it("bitrate modes from Mbit/s, with their peak only for vbr", () => {
    expect(buildSpec(comp(), choose({ rateMode: "cbr", mbps: 4 }), soft)).toMatchObject({ rate_mode: "cbr", bitrate: 4000, maxrate: null });
    expect(buildSpec(comp(), choose({ rateMode: "vbr2" }), soft)).toMatchObject({ rate_mode: "vbr2", bitrate: 10000, maxrate: 15000 });
    // Formats without a software encoder stay in quality mode.
    expect(buildSpec(comp(), choose({ format: "prores", rateMode: "cbr" }), soft)).toMatchObject({ rate_mode: "", bitrate: null });
  });

  it.each([
    ["h264", "libx264", ["quality", "cbr", "vbr", "vbr2", "size"]],
    ["h264", "h264_videotoolbox", ["quality", "vbr", "size"]],
    ["h265", "hevc_amf", ["quality", "cbr", "vbr", "size"]],
    ["av1", "libsvtav1", ["quality", "vbr", "size"]],
    ["webm", "libvpx-vp9", ["quality"]],
  ])("%s with %s offers %j", (fmt, enc, want) => expect(rateChoices(formatOf(fmt), enc)).toEqual(want));
});

describe("encoders", () => {
  it("hardware: the first of the family that is listed and passed its test", () => {
    const list = ["h264_qsv", "h264_nvenc", "hevc_amf"];
    expect(hardwareEncoder(formatOf("h264"), list, null)).toBe("h264_nvenc");
    expect(hardwareEncoder(formatOf("h264mov"), list, new Set(["h264_qsv"]))).toBe("h264_qsv");
    expect(hardwareEncoder(formatOf("h264"), list, new Set())).toBeNull();
    expect(hardwareEncoder(formatOf("h265mov"), list, null)).toBe("hevc_amf");
    expect(hardwareEncoder(formatOf("png"), list, null)).toBeNull();
  });

  it("a format whose encoder is missing is not offered; internal ones never", () => {
    const ids = offeredFormats(["gif"]).map((f) => f.id);
    expect(ids).toContain("gif");
    for (const id of ["ffv1", "mp3", "opus", "flac", "tiff", "webpanim", "nested", "png16", "exr"]) expect(ids).not.toContain(id);
    expect(offeredFormats(["ffv1", "libmp3lame", "libopus", "flac", "tiff", "libwebp_anim", "gif"]).length).toBe(20);
    expect(formatOf("nonsense").id).toBe("h264");
  });
});

describe("output size", () => {
  it.each([
    ["half", 641, 361, "50", undefined, { w: 320, h: 180 }],
    ["quarter of a tiny frame held at 16", 40, 40, "25", undefined, { w: 16, h: 16 }],
    ["custom past the top", 640, 360, "custom", { w: 20000, h: 99 }, { w: 16384, h: 100 }],
    ["own size", 640, 360, "custom", { w: 640, h: 360 }, null],
    ["full", 640, 360, "full", undefined, null],
  ])("%s", (_, w, h, choice, custom, want) =>
    expect(outputSize(w, h, choice as any, custom as any)).toEqual(want));

  it("a fit mode only past 0.005 of aspect", () => {
    expect(needsFit(1000, 1000, 1004, 1000)).toBe(false);
    expect(needsFit(1000, 1000, 1006, 1000)).toBe(true);
  });
});

describe("names", () => {
  const date = new Date(2026, 2, 7);
  it.each([
    ["{композиция}_{дата}", [], "Сцена_2026-03-07"],
    ["{COMP}-{Size}", [], "Сцена-640x360"],
    ["{comp}_{ВЕРСИЯ}", ["Сцена_v03.mp4", "Сцена_v1.mov", "Другое_v09.mp4", "Сцена_v12345.mp4"], "Сцена_v04"],
    ["{comp}_{version}", [], "Сцена_v01"],
    ["{comp}_{Version}", ["сцена_V07"], "Сцена_v08"],
    ["{размер}", [], "640x360"],
  ])("%s", (tpl, existing, want) => expect(fillTemplate(tpl, { comp: "Сцена", date, w: 640, h: 360 }, existing)).toBe(want));

  it("size is empty when unknown, and a version counts from its own prefix", () => {
    expect(fillTemplate("a{size}b", { comp: "x", date })).toBe("ab");
    expect(nextVersion("a_", ["a_v2", "b_v9"])).toBe(3);
  });

  it.each([
    ["clip.MP4", "h264", "clip.mp4"], ["clip.mov", "prores", "clip.mov"], ["take.backup", "h264", "take.backup.mp4"],
    ["frames.png", "png", "frames"], ["song.wav", "mp3", "song.mp3"], ["  ", "h264", "export.mp4"],
  ])("%s as %s is %s", (typed, fmt, want) => expect(outputName(typed, formatOf(fmt))).toBe(want));
  it("only known extensions go", () => expect(stripKnownExt("a.tif")).toBe("a"));
});

describe("descriptions of nested renders and single frames", () => {
  it("a nested render: lossless carrier with alpha, no hardware", () => {
    expect(nestedSpec(comp(), "_nested-c.mkv", true)).toMatchObject({ codec: "nested", quality: 18, hw: null, alpha: true, fix: true, name: "_nested-c.mkv" });
  });

  it.each([
    ["png at 2x", "png", 2, true, { codec: "png", out_w: 1280, out_h: 720, alpha: true, name: "f", total: 0.04 }],
    ["jpg never has alpha", "jpg", 1, true, { codec: "jpg", alpha: false }],
    ["unknown format and scale", "bmp", 3, false, { codec: "png" }],
  ])("a single frame: %s", (_, fmt, scale, alpha, want) => {
    const spec = frameSpec(comp(), fmt, scale, alpha, "f");
    expect(spec).toMatchObject({ quality: 18, hw: null, depth: 8, ...want });
    if (scale !== 2) expect(spec).not.toHaveProperty("out_w");
  });

  it("a frame of a composition without size starts from 1920 x 1080, sides even and at least 2", () => {
    expect(frameSpec(comp({ w: 0, h: 0 }), "png", 0.5, false, "f")).toMatchObject({ w: 1920, h: 1080, out_w: 960, out_h: 540 });
    expect(frameSpec(comp({ w: 3, h: 3 }), "png", 0.5, false, "f")).toMatchObject({ out_w: 2, out_h: 2 });
  });
});

describe("start time code", () => {
  it.each([
    ["none at 0", {}, null],
    ["an hour at 25", { tcStart: 3600 }, "01:00:00:00"],
    ["drop-frame at 29.97 from 0", { fps: 29.97, dropFrame: true }, "00:00:00;00"],
    // One minute of drop-frame time is 1798 frames: the next label skips ;00 and ;01.
    ["drop-frame skips two labels each minute", { fps: 29.97, dropFrame: true, tcStart: 1800 / 29.97 }, "00:01:00;02"],
    ["but not the tenth minute", { fps: 29.97, dropFrame: true, tcStart: 17982 / 29.97 }, "00:10:00;00"],
    ["drop-frame only at its rates", { fps: 25, dropFrame: true }, null],
  ])("%s", (_, more, want) => expect(startTimecode(comp(more as Partial<Composition>))).toBe(want));
});
