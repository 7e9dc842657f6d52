// What the terms screens ask, from the legal view the back end answers, and the calls that
// record the user's answers. The document texts are the page's own; the back end keeps their digest.
import { isObj } from "../lib/obj";

export type DocId = "license" | "offer" | "transitional" | "consent_telemetry" | "consent_mailing";
export type ConsentId = "consent_telemetry" | "consent_mailing";
export const CONSENTS: readonly ConsentId[] = ["consent_telemetry", "consent_mailing"];

export interface Acceptance { version: string; ui_text_sha256: string; lang: string; at: string }

export interface LegalView {
  accepted: Record<string, Acceptance>;
  versions: Record<string, string | null>;
  urls: Record<string, string>;
  embedded: string;
  pending: number;
  needs_license: boolean;
  needs_offer: boolean;
  license_before: boolean;
  needs_transitional: boolean;
  stale: string[];
  reask: string[];
  crash_anon: boolean;
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

/** The view as the page relies on it; null when the answer is not a view at all. */
export function asView(v: unknown): LegalView | null {
  if (!isObj(v) || typeof v.needs_license !== "boolean") return null;
  const accepted: Record<string, Acceptance> = {};
  if (isObj(v.accepted)) {
    for (const [k, a] of Object.entries(v.accepted)) {
      if (isObj(a)) accepted[k] = { version: String(a.version ?? ""), ui_text_sha256: String(a.ui_text_sha256 ?? ""), lang: String(a.lang ?? ""), at: String(a.at ?? "") };
    }
  }
  const versions: Record<string, string | null> = {};
  if (isObj(v.versions)) for (const [k, s] of Object.entries(v.versions)) versions[k] = typeof s === "string" ? s : null;
  const urls: Record<string, string> = {};
  if (isObj(v.urls)) for (const [k, s] of Object.entries(v.urls)) if (typeof s === "string") urls[k] = s;
  return {
    accepted, versions, urls,
    embedded: typeof v.embedded === "string" ? v.embedded : "1.1",
    pending: typeof v.pending === "number" ? v.pending : 0,
    needs_license: v.needs_license,
    needs_offer: v.needs_offer === true,
    license_before: v.license_before === true,
    needs_transitional: v.needs_transitional === true,
    stale: texts(v.stale),
    reask: texts(v.reask),
    crash_anon: v.crash_anon !== false,
  };
}

/** The screen at start: the documents to accept, whether this is the first start, the consents to ask again. */
export interface Plan { first: boolean; docs: DocId[]; reask: ConsentId[] }

export function planOf(view: LegalView | null): Plan | null {
  if (!view) return null;
  const docs: DocId[] = [];
  if (view.needs_license) docs.push("license");
  if (view.needs_transitional) docs.push("transitional");
  const reask = CONSENTS.filter((c) => view.reask.includes(c));
  if (docs.length === 0 && reask.length === 0) return null;
  return { first: !view.license_before, docs, reask };
}

function numbers(v: string): number[] | null {
  const parts = v.trim().split(/[.-]/);
  if (parts.some((p) => !/^\+?\d+$/.test(p))) return null;
  return parts.map(Number);
}

/** Whether version a is newer than b, as the back end decides it for the built-in floor. */
export function isNewer(a: string, b: string): boolean {
  const x = a.trim(), y = b.trim();
  if (x === "" || x === y) return false;
  const p = numbers(x), q = numbers(y);
  if (!p || !q) return true;
  for (let i = 0; i < Math.min(p.length, q.length); i++) if (p[i] !== q[i]) return p[i] > q[i];
  return p.length > q.length;
}

/** The edition an acceptance records now: the server's, else the page's own (never below it for the terms and the offer). */
export function currentVersion(view: LegalView, doc: string): string {
  const s = view.versions[doc];
  if (typeof s !== "string" || s.trim() === "") return view.embedded;
  if ((doc === "license" || doc === "offer") && isNewer(view.embedded, s)) return view.embedded;
  return s;
}

/** The address of a document's full text, only when it is an https address. */
export function docUrl(view: LegalView, doc: string): string | null {
  const u = view.urls[doc];
  return typeof u === "string" && /^https:\/\/[^\s]+$/i.test(u) ? u : null;
}

/** The consents on record; the first-start switches start from them, so that "off" means off. */
export function consentsOnRecord(view: LegalView): Record<ConsentId, boolean> {
  return { consent_telemetry: !!view.accepted.consent_telemetry, consent_mailing: !!view.accepted.consent_mailing };
}

/** What the user answered on the start screen. */
export interface Answers {
  lang: string;
  /** The exact text shown for each document and consent; its digest is what the back end records. */
  text: (doc: DocId) => string;
  telemetry: boolean;
  mailing: boolean;
  email: string;
  crashAnon: boolean;
  /** For each re-asked consent: true keeps it in the new edition, false withdraws it. */
  reask: Partial<Record<ConsentId, boolean>>;
  /** The consents on record when the answers are sent: only a change of them is recorded. */
  given: Record<ConsentId, boolean>;
}

export interface TermsCalls {
  accept(doc: DocId, text: string, lang: string, email: string): Promise<unknown>;
  reaskDone(docs: string[], lang: string): Promise<unknown>;
  revoke(doc: DocId, lang: string): Promise<unknown>;
  setCrashAnon(on: boolean): Promise<unknown>;
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** What is wrong with the newsletter's address, as the key of the text at its field: none typed,
 *  or a text that is no e-mail address; null when it is one. */
export function emailProblem(email: string): string | null {
  const e = email.trim();
  if (!e) return "terms.email.bad";
  return EMAIL.test(e) ? null : "terms.email.notEmail";
}

/** The key of the text that stops the answers, or null when they can be sent. */
export function answersProblem(plan: Plan, a: Answers): string | null {
  if (plan.first && a.mailing && !a.given.consent_mailing && emailProblem(a.email)) return emailProblem(a.email);
  if (plan.reask.some((c) => typeof a.reask[c] !== "boolean")) return "terms.reask.unanswered";
  return null;
}

/** Records the answers in order: the documents first, then the consents; answers the last view. */
export async function recordAnswers(calls: TermsCalls, plan: Plan, a: Answers): Promise<LegalView | null> {
  let last: unknown = null;
  for (const doc of plan.docs) last = await calls.accept(doc, a.text(doc), a.lang, "");
  if (plan.first) {
    // A consent on record stays as it is when left on (the address it was given with is not known here).
    const switches: [ConsentId, boolean, string][] = [["consent_telemetry", a.telemetry, ""], ["consent_mailing", a.mailing, a.email.trim()]];
    for (const [c, on, email] of switches) {
      if (on && !a.given[c]) last = await calls.accept(c, a.text(c), a.lang, email);
      else if (!on && a.given[c]) last = await calls.revoke(c, a.lang);
    }
    // Set even when left on, so the choice counts as made.
    last = await calls.setCrashAnon(a.crashAnon);
  }
  const dropped: ConsentId[] = [];
  for (const c of plan.reask) {
    if (a.reask[c]) last = await calls.accept(c, a.text(c), a.lang, "");
    else dropped.push(c);
  }
  if (dropped.length > 0) last = await calls.reaskDone(dropped, a.lang);
  return asView(last);
}
