import { t } from "./i18n";

// Coded failures of the AI service and the model call: the back end rejects with the error record
// itself or with its JSON text; either way the page works with one shape.
export class CodedError extends Error {
  constructor(readonly code: number, message: string, readonly retryAfter = 0) {
    super(message);
    this.name = "CodedError";
  }
}

function valueOf(e: unknown): unknown {
  if (e && typeof e === "object" && "value" in e) return (e as { value: unknown }).value;
  if (e instanceof Error) return e.message;
  return e;
}

/** The coded error a failure carries: a record (or its JSON text) with a numeric `code`; else null. */
export function asCoded(e: unknown): CodedError | null {
  if (e instanceof CodedError) return e;
  let v = valueOf(e);
  if (typeof v === "string") {
    const s = v.trim();
    if (!s.startsWith("{")) return null;
    try { v = JSON.parse(s); } catch { return null; }
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as { code?: unknown; message?: unknown; retry_after_seconds?: unknown };
  if (typeof o.code !== "number" || !Number.isFinite(o.code)) return null;
  const retry = typeof o.retry_after_seconds === "number" && Number.isFinite(o.retry_after_seconds) ? o.retry_after_seconds : 0;
  return new CodedError(o.code, typeof o.message === "string" ? o.message : "", retry);
}

/** A failure as the page keeps it: its coded form when it has one, else an Error with its text. */
export function asFailure(e: unknown): Error {
  const coded = asCoded(e);
  if (coded) return coded;
  if (e instanceof Error && !("value" in e)) return e;
  const v = valueOf(e);
  return new Error(typeof v === "string" ? v : JSON.stringify(v));
}

export const OFFER_REFUSED = () => new CodedError(451, "legal:offer");

/** The public-offer check before a paid call: refused (451 "legal:offer") unless the terms' state
 *  says the offer is accepted; a state that cannot be read refuses too. */
export async function requireOffer(legalState: () => Promise<unknown>): Promise<void> {
  let state: unknown;
  try { state = await legalState(); } catch { throw OFFER_REFUSED(); }
  if (!state || typeof state !== "object" || (state as { needs_offer?: unknown }).needs_offer !== false) throw OFFER_REFUSED();
}

// The page's own codes in words; the service's messages are its explanation and shown as they are.
const OWN_WORDS: Record<string, string> = { "legal:offer": "gen.error.offer", "gen:expired": "gen.error.expired" };

/** A failure as the user reads it. */
export function failureText(e: unknown): string {
  const coded = asCoded(e);
  if (coded) return OWN_WORDS[coded.message] ? t(OWN_WORDS[coded.message]) : coded.message || String(coded.code);
  return asFailure(e).message;
}
