import { describe, expect, it } from "vitest";
import { asNotes, noteText, releaseDate } from "./notes";
import { netErrorText } from "../lib/netError";
import { setLang } from "../lib/i18n";

describe("release notes", () => {
  it("keeps the server's order and leaves out what is not a note", () => {
    const got = asNotes([
      { version: "0.9.299", notes: "б", notes_en: "b", released_at: 5 },
      { version: "  ", notes: "пусто" },
      "0.9.300",
      { version: "0.9.300" },
    ]);
    expect(got).toEqual([
      { version: "0.9.299", notes: "б", notes_en: "b", released_at: 5 },
      { version: "0.9.300", notes: "", notes_en: "", released_at: 0 },
    ]);
    expect(asNotes({ items: [] })).toEqual([]);
  });

  it.each([
    ["ru", "Исправления", "Fixes", "Исправления"],
    ["en", "Исправления", "Fixes", "Fixes"],
    ["en", "Исправления", "  ", "Исправления"],
  ])("in %s shows %s / %s as %s", (lang, notes, notes_en, want) => {
    expect(noteText({ version: "1", notes, notes_en, released_at: 0 }, lang)).toBe(want);
  });

  it.each([
    [0, null], [-5, null],
    [1764547200, "2025-12-01T00:00:00.000Z"],
    [1764547200000, "2025-12-01T00:00:00.000Z"],
  ])("a release time of %s reads as %s", (at, want) => {
    expect(releaseDate({ version: "1", notes: "", notes_en: "", released_at: at })?.toISOString() ?? null).toBe(want);
  });
});

describe("the server's failure codes in words", () => {
  it.each([
    ["net:timeout", "сервер не ответил вовремя"],
    ["net:cooldown:42", "сервер недавно не отвечал, следующая попытка через 42 с"],
    ["http:503", "сервер ответил ошибкой 503"],
    ["net:parse", "сервер прислал ответ, который программа не может прочитать"],
    ["обновление не скачано: net:timeout", "обновление не скачано: сервер не ответил вовремя"],
    ["неизвестный документ: offer", "неизвестный документ: offer"],
    ["net:cooldown:", "net:cooldown:"],
  ])("%s", (code, want) => {
    setLang("ru", null);
    expect(netErrorText(new Error(code))).toBe(want);
  });
});
