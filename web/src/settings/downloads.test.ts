import { describe, expect, it } from "vitest";
import { downloadError, formatBytes, lasting, nextProgress, overall, unreachable, type Progress } from "./downloads";

describe("download failures as sentences", () => {
  it.each([
    ["dl:cut", "продолжится с того же места"],
    ["net:timeout", "продолжится с того же места"],
    ["dl:cancelled", "Скачанное сохранено"],
    ["dl:sum:model.onnx", "«model.onnx»"],
    ["dl:io:No space left on device", "No space left on device"],
    ["ffmpeg:io:Permission denied", "Permission denied"],
    ["http:503", "ошибкой 503"],
    ["net:dns", "Имя сервера не разрешилось"],
    ["net:cert", "сертификат не принят"],
    ["ffmpeg:norun", "не запускается"],
    ["storage root not set", "папку хранилища"],
  ])("%s", (code, part) => {
    expect(downloadError(code)).toContain(part);
    expect(downloadError(new Error(code))).toBe(downloadError(code));
  });

  it("keeps the back end's own Russian texts as they are", () => {
    const text = "Источник закрыт доступом (401). «Чат» требует принять условия и получить токен: https://hub.test/x";
    expect(downloadError(text)).toBe(text);
    expect(downloadError("http:abc")).toBe("http:abc");
  });

  it("offers no retry for a refusal that trying again cannot change", () => {
    const lastingOnes = [
      "mac:soon",
      "Автоматическая установка для «Глубина» выключена. Веса ставятся вручную: https://hub.test/x",
      "У «model.onnx» нет адреса для автоматической загрузки — файл кладут вручную: https://hub.test/x",
      "«libonnxruntime.so» — исполняемый код без закреплённой контрольной суммы, автоматически не ставится; положите его вручную: https://x — файл в папку /s/files/_models/depth/libonnxruntime.so",
    ];
    expect(lastingOnes.map(lasting)).toEqual(lastingOnes.map(() => true));
    expect(["dl:cut", "net:dns", "dl:sum:model.onnx", "http:503"].map(lasting)).toEqual([false, false, false, false]);
  });

  it("offers the network report only when the server could not be reached", () => {
    expect(["net:connect", "net:timeout", "dl:cut"].map(unreachable)).toEqual([true, true, true]);
    expect(["http:404", "dl:sum:x", "ffmpeg:disk", "dl:cancelled"].map(unreachable)).toEqual([false, false, false, false]);
  });
});

describe("progress of one install", () => {
  const fold = (events: object[]) => events.reduce<Progress | null>((p, e) => nextProgress(p, e), null)!;

  it("counts files from the events' done/total and ends at the whole", () => {
    const p = fold([
      { model: "m", asset: "", ratio: 0, done: 0, total: 2, error: null, note: "mirror:absent" },
      { model: "m", asset: "a.bin", ratio: 0.5, done: 0, total: 2, error: null },
    ]);
    expect(p).toMatchObject({ asset: "a.bin", file: 1, files: 2, ratio: 0.5 });
    expect(overall(p)).toBeCloseTo(0.25);
    const first = nextProgress(p, { asset: "a.bin", ratio: 1, done: 1, total: 2, error: null });
    expect(first.file).toBe(1);
    expect(overall(first)).toBeCloseTo(0.5);
    const second = nextProgress(first, { asset: "b.bin", ratio: 0.25, done: 1, total: 2, error: null });
    expect(second).toMatchObject({ asset: "b.bin", file: 2 });
    expect(overall(second)).toBeCloseTo(0.625);
    expect(overall(nextProgress(second, { asset: "b.bin", ratio: 1, done: 2, total: 2, error: null }))).toBe(1);
  });

  it("the opening event of a resumed install leaves the bar where it stood", () => {
    const before = fold([{ asset: "a.bin", ratio: 0.6, done: 0, total: 1, error: null }]);
    const after = nextProgress(before, { asset: "", ratio: 0, done: 0, total: 1, error: null, note: "mirror:ok" });
    expect(after.ratio).toBe(0.6);
  });

  it("an unstated size is no fraction, and a failure is carried", () => {
    const p = fold([{ asset: "FFmpeg", ratio: -1, done: 0, total: 1, error: null }]);
    expect(p.ratio).toBeNull();
    expect(overall(p)).toBeNull();
    expect(nextProgress(p, { asset: "a", ratio: 0.3, done: 0, total: 1, error: "net:connect" }).error).toBe("net:connect");
    // A broken payload gives a sane state, never NaN.
    expect(fold([{ asset: "x", ratio: "?", done: null, total: undefined }])).toMatchObject({ ratio: null, file: 1, files: 1 });
  });
});

describe("sizes", () => {
  it.each([[0, "0 Б"], [999, "999 Б"], [1500, "1.5 КБ"], [5_300_000_000, "5.3 ГБ"], [489_666_272, "490 МБ"]])("%d", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});
