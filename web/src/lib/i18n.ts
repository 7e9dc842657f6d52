// Translation: two dictionaries with the same keys; lookup falls back to Russian, then the key.
import { ru } from "../dict/ru";
import { en } from "../dict/en";
import { adaptText, currentPlatform, type Platform } from "./platform";
import { remember } from "./memo";

export type Lang = "ru" | "en";
export type Dict = Record<string, string>;

const DICTS: Record<Lang, Dict> = { ru, en };
let lang: Lang = "ru";

export const normLang = (v: unknown): Lang => (v === "en" ? "en" : "ru");

/** Russian when the web view's language starts with "ru" or cannot be read; a stored choice wins. */
export function initialLang(viewLanguage: string | undefined | null, stored?: unknown): Lang {
  if (stored !== undefined && stored !== null) return normLang(stored);
  if (!viewLanguage) return "ru";
  return viewLanguage.toLowerCase().startsWith("ru") ? "ru" : "en";
}

export function fill(text: string, values?: readonly unknown[]): string {
  if (!values || values.length === 0) return text;
  return text.replace(/\{v(\d+)\}/g, (m, i) => (Number(i) < values.length ? String(values[Number(i)]) : m));
}

export function lookup(dicts: { cur: Dict; ru: Dict }, key: string): string {
  return dicts.cur[key] ?? dicts.ru[key] ?? key;
}

// A text without values is worked out once per language and platform: every row of a list asks for
// the same few. Some keys are made from the document's ids (a status's), so the store is bounded.
const plain = new Map<string, string>();
let plainLang: Lang | null = null;
let plainPlatform: Platform | null = null;

const own = (key: string) => lookup({ cur: DICTS[lang], ru: DICTS.ru }, key);

export function t(key: string, ...values: unknown[]): string {
  const platform = currentPlatform();
  if (values.length > 0) return adaptText(fill(own(key), values), platform);
  if (lang !== plainLang || platform !== plainPlatform) { plain.clear(); plainLang = lang; plainPlatform = platform; }
  let text = plain.get(key);
  if (text === undefined) {
    text = remember(plain, key, adaptText(own(key), platform));
  }
  return text;
}

export type PluralForm = "one" | "few" | "many";

export function pluralForm(n: number, l: Lang = lang): PluralForm {
  if (l === "en") return Math.abs(n) === 1 ? "one" : "many";
  const a = Math.abs(Math.trunc(n));
  const m100 = a % 100;
  const m10 = a % 10;
  if (m100 >= 11 && m100 <= 14) return "many";
  if (m10 === 1) return "one";
  if (m10 >= 2 && m10 <= 4) return "few";
  return "many";
}

/** Looks up key + "." + the plural form ("one", "few", "many"), with n as {v0}. */
export function tn(key: string, n: number, ...rest: unknown[]): string {
  return t(key + "." + pluralForm(n), n, ...rest);
}

export const getLang = () => lang;
export const locale = (l: Lang = lang) => (l === "ru" ? "ru-RU" : "en-US");

export function setLang(next: unknown, doc: Document | null = typeof document === "undefined" ? null : document) {
  lang = normLang(next);
  if (doc) {
    doc.documentElement.lang = lang;
    doc.defaultView?.dispatchEvent(new Event("vorn-lang"));
  }
}
