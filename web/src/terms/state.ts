// The legal view the page last got, shared by the start screen and the settings section; every
// command of the terms answers the whole view, which replaces it.
import { useSyncExternalStore } from "react";
import { cmd } from "../lib/commands";
import { earlyCall } from "../lib/core";
import { asView, planOf, type LegalView } from "./terms";

let current: LegalView | null = null;
// Whether the first answer came (the document element shows it for tests and styles).
let known = false;
const listeners = new Set<() => void>();

function mark() {
  if (typeof document === "undefined") return;
  document.documentElement.dataset.terms = !known ? "checking" : planOf(current) ? "needed" : "ok";
}

export const terms = {
  get: () => current,
  /** Takes a command's answer; an answer that is not a view changes nothing. */
  take(answer: unknown) {
    const view = asView(answer);
    if (!view) return;
    current = view;
    known = true;
    mark();
    listeners.forEach((l) => l());
  },
  subscribe(l: () => void) { listeners.add(l); return () => { listeners.delete(l); }; },
};

export function useLegalView(): LegalView | null {
  return useSyncExternalStore(terms.subscribe, terms.get, terms.get);
}

let started = false;

/** At start: the stored state at once, then the server's current editions (which may ask again). */
export function startTermsCheck() {
  if (started) return;
  started = true;
  mark();
  let fresher = false;
  // Asked by the entry document already (early.js).
  (earlyCall("legal_state") ?? cmd.legalState()).then((v) => { if (!fresher) terms.take(v); }, () => {
    // A back end without the terms: nothing to ask.
    known = true;
    mark();
  });
  cmd.legalVersions().then((v) => { fresher = true; terms.take(v); }, () => {}).finally(() => {
    if (typeof document !== "undefined") document.documentElement.dataset.termsVersions = "done";
  });
}
