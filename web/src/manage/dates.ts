// Calendar days as "YYYY-MM-DD" texts and day numbers (days since 1970-01-01), free of time zones.

import { remember } from "../lib/memo";

const DAY_RE = /^(\d{4})-(\d{2})-(\d{2})$/;

export const isDay = (v: unknown): v is string => typeof v === "string" && DAY_RE.test(v);

// Views ask for the same few hundred days over and over; each text is read once.
const dayCache = new Map<string, number | null>();

/** The day number of a "YYYY-MM-DD" text, or null when it is not one. */
export function dayNum(day: unknown): number | null {
  if (typeof day !== "string") return null;
  const known = dayCache.get(day);
  if (known !== undefined) return known;
  const m = DAY_RE.exec(day);
  const n = m ? Math.round(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])) / 86400000) : null;
  return remember(dayCache, day, n);
}

export function dayText(n: number): string {
  const d = new Date(n * 86400000);
  const p = (v: number) => String(v).padStart(2, "0");
  return `${d.getUTCFullYear()}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())}`;
}

/** Today in the local time zone. */
export function localDay(now: Date = new Date()): string {
  const p = (v: number) => String(v).padStart(2, "0");
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}`;
}

export const addDays = (day: string, n: number) => dayText(dayNum(day)! + n);

/** 0 = Monday … 6 = Sunday. */
export const weekday = (day: string) => (dayNum(day)! + 3) % 7;
export const isWeekend = (day: string) => weekday(day) >= 5;

/** The Monday of the week holding day. */
export const weekStart = (day: string) => addDays(day, -weekday(day));

export const monthStart = (day: string) => day.slice(0, 8) + "01";

/** The six Monday-first weeks (42 days) of a month grid holding day. */
export function monthGrid(day: string): string[] {
  const first = weekStart(monthStart(day));
  return Array.from({ length: 42 }, (_, i) => addDays(first, i));
}

export function addMonths(day: string, n: number): string {
  const y = Number(day.slice(0, 4));
  const m = Number(day.slice(5, 7)) - 1 + n;
  const yy = y + Math.floor(m / 12);
  const mm = ((m % 12) + 12) % 12;
  return `${yy}-${String(mm + 1).padStart(2, "0")}-01`;
}

/** "09:30" for 570 minutes; empty for anything that is not a minute of the day. */
export function minText(min: unknown): string {
  if (typeof min !== "number" || !Number.isFinite(min) || min < 0 || min > 1440) return "";
  // Rounded as a whole: rounding the minutes alone turns 599.5 into "09:60".
  const m = Math.round(min);
  return `${String(Math.floor(m / 60)).padStart(2, "0")}:${String(m % 60).padStart(2, "0")}`;
}

/** Minutes from "9:30" or "09:30"; null for an empty text; undefined when it cannot be read. */
export function parseMin(text: string): number | null | undefined {
  const s = text.trim();
  if (s === "") return null;
  const m = /^(\d{1,2})(?::(\d{2}))?$/.exec(s);
  if (!m) return undefined;
  const h = Number(m[1]);
  const mi = m[2] ? Number(m[2]) : 0;
  if (h > 24 || mi > 59 || (h === 24 && mi > 0)) return undefined;
  return h * 60 + mi;
}

// Building a date formatter is the slow part of formatting a date; one per locale is kept.
const shortFormats = new Map<string, Intl.DateTimeFormat>();
const shortTexts = new Map<string, string>();

export function shortDay(day: string | null | undefined, locale: string): string {
  if (!isDay(day)) return "";
  const key = locale + " " + day;
  const known = shortTexts.get(key);
  if (known !== undefined) return known;
  let format = shortFormats.get(locale);
  if (!format) { format = new Intl.DateTimeFormat(locale, { day: "numeric", month: "short" }); shortFormats.set(locale, format); }
  const [y, m, d] = day.split("-").map(Number);
  return remember(shortTexts, key, format.format(new Date(y, m - 1, d)));
}

// ---- dates as the user types them ---------------------------------------------------------------

/** How a date is written in the interface language: day.month.year in Russian, month/day/year in English. */
export type DateOrder = "dmy" | "mdy";
export const dateOrderOf = (lang: string): DateOrder => (lang === "en" ? "mdy" : "dmy");

/** A "YYYY-MM-DD" day as the user reads it ("31.12.2025" or "12/31/2025"); empty for anything else. */
export function dayShown(day: string, order: DateOrder): string {
  if (!isDay(day)) return "";
  const [y, m, d] = day.split("-");
  return order === "dmy" ? `${d}.${m}.${y}` : `${m}/${d}/${y}`;
}

/**
 * What a typed date stands for: "" for an empty field, the "YYYY-MM-DD" day, or null when it is no
 * date. Day and month take one or two digits, the year four; the separator may be ".", "/" or "-";
 * the "YYYY-MM-DD" form is read in either language.
 */
export function dayTyped(text: string, order: DateOrder): string | null {
  const s = text.trim();
  if (!s) return "";
  let y: number, m: number, d: number;
  const iso = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(s);
  const local = /^(\d{1,2})[./-](\d{1,2})[./-](\d{4})$/.exec(s);
  if (iso) [y, m, d] = [Number(iso[1]), Number(iso[2]), Number(iso[3])];
  else if (local) {
    const [a, b] = [Number(local[1]), Number(local[2])];
    [d, m] = order === "dmy" ? [a, b] : [b, a];
    y = Number(local[3]);
  } else return null;
  if (m < 1 || m > 12 || d < 1 || d > 31 || y < 1000) return null;
  const day = `${y}-${String(m).padStart(2, "0")}-${String(d).padStart(2, "0")}`;
  // 31.02 is no day: it does not come back from the calendar as itself.
  return dayText(dayNum(day)!) === day ? day : null;
}
