import { describe, expect, it } from "vitest";
import { fill, initialLang, lookup, pluralForm, t, setLang, normLang } from "./i18n";
import { ru } from "../dict/ru";
import { en } from "../dict/en";
import { applyPlatform } from "./platform";

describe("lookup", () => {
  const dicts = { cur: { "a.both": "English" }, ru: { "a.both": "Русский", "a.ruOnly": "Только русский" } };
  it.each([
    ["a.both", "English"],
    ["a.ruOnly", "Только русский"],
    ["a.none", "a.none"],
  ])("%s falls back to %s", (key, want) => expect(lookup(dicts, key)).toBe(want));

  it("the English interface shows the real dictionaries' fallbacks", () => {
    setLang("en", null);
    expect(t("area.manage")).toBe("Management");
    expect(t("no.such.key")).toBe("no.such.key");
    setLang("ru", null);
    expect(t("area.manage")).toBe("Менеджмент");
  });

  it("a text asked again follows a change of platform", () => {
    const doc = { documentElement: { dataset: {} } } as unknown as Document;
    applyPlatform(doc, { userAgent: "Windows NT 10.0" });
    expect(t("files.showIn")).toBe("Показать в проводнике");
    applyPlatform(doc, { userAgent: "X11; Linux x86_64" });
    expect(t("files.showIn")).toBe("Показать в файловом менеджере");
    expect(t("files.pickFrom", "x")).toBe("Выбрать из файлового менеджера");
    applyPlatform(doc, { userAgent: "Windows NT 10.0" });
  });

  it("fills only the placeholders that have values", () => {
    expect(fill("{v0} из {v1}", [3])).toBe("3 из {v1}");
    expect(fill("{v0} и {v0}", ["x"])).toBe("x и x");
    expect(fill("без {v0}")).toBe("без {v0}");
    expect(fill("{v0}", [0])).toBe("0");
  });
});

describe("dictionaries", () => {
  it("have the same keys and no empty text", () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(ru).sort());
    for (const d of [ru, en]) for (const [k, v] of Object.entries(d)) expect(v, k).not.toBe("");
  });
  it("keep the quoted Russian texts exactly", () => {
    expect(ru["area.error.title"]).toBe("Область «{v0}» столкнулась с ошибкой");
    expect(ru["gen.exit.title"]).toBe("Идёт генераций: {v0}");
    expect([ru["area.manage"], ru["area.notes"], ru["area.canvas"], ru["area.edit"], ru["area.three"], ru["area.review"]])
      .toEqual(["Менеджмент", "Заметки", "Холст", "Монтаж", "3D", "Фидбек"]);
  });
});

describe("plurals", () => {
  it.each([
    [1, "one"], [2, "few"], [5, "many"], [11, "many"], [21, "one"], [111, "many"],
    [3, "few"], [4, "few"], [12, "many"], [14, "many"], [22, "few"], [0, "many"], [-1, "one"], [101, "one"],
  ] as const)("Russian %d is %s", (n, form) => expect(pluralForm(n, "ru")).toBe(form));

  it.each([[1, "one"], [-1, "one"], [0, "many"], [2, "many"], [21, "many"]] as const)(
    "English %d is %s", (n, form) => expect(pluralForm(n, "en")).toBe(form));
});

describe("initial language", () => {
  it.each([
    ["ru-RU", undefined, "ru"], ["ru", undefined, "ru"], ["en-US", undefined, "en"], ["de-DE", undefined, "en"],
    ["", undefined, "ru"], [null, undefined, "ru"], ["en-US", "ru", "ru"], ["ru-RU", "en", "en"], ["en-US", "fr", "ru"],
  ] as const)("view %s, stored %s → %s", (view, stored, want) => expect(initialLang(view, stored)).toBe(want));
  it("accepts only ru and en", () => expect([normLang("en"), normLang("EN"), normLang(undefined)]).toEqual(["en", "ru", "ru"]));
});
