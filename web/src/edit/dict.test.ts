import { describe, expect, it } from "vitest";
import { ru } from "../dict/edit.ru";
import { en } from "../dict/edit.en";
import { FORMATS } from "./formats";

describe("edit texts", () => {
  it("both languages carry the same keys, none empty, and every format has a name", () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(ru).sort());
    for (const [k, v] of [...Object.entries(ru), ...Object.entries(en)]) expect(v.trim(), k).not.toBe("");
    for (const f of FORMATS.filter((x) => !x.label && x.id !== "nested")) expect(ru["edit.format." + f.id], f.id).toBeTruthy();
  });

  it("the run's own words are the ones users and tests look for", () => {
    expect(ru["edit.export.noFile"]).toBe("ffmpeg завершился, но файла нет или он не читается");
    expect(ru["edit.export.gpuOnly"]).toBe("Этот формат пишет только экспорт движком, а движок этот монтаж не соберёт: {v0}");
    expect(["nested", "prepare", "encode"].map((p) => ru["edit.phase." + p])).toEqual(["Вложенные композиции", "Подготовка", "Кодирование"]);
  });
});
