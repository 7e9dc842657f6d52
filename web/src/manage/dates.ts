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
