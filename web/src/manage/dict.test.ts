import { describe, expect, it } from "vitest";
import { ru } from "../dict/manage.ru";
import { en } from "../dict/manage.en";
import { VIEW_IDS, BUILTIN_STATUSES } from "./tasks";

describe("manage texts", () => {
  it("both languages carry the same keys, none empty", () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(ru).sort());
    for (const [k, v] of [...Object.entries(ru), ...Object.entries(en)]) expect(v.trim(), k).not.toBe("");
  });

  it("every view and built-in status has a label", () => {
    expect(VIEW_IDS.map((id) => ru["manage.view." + id])).toEqual(
      ["Сегодня", "Неделя", "Месяц", "Гант", "Канбан", "Таблица", "Разделы", "Когда-нибудь"]);
    for (const s of BUILTIN_STATUSES) expect(ru["manage.status." + s.id]).toBeTruthy();
  });
});
