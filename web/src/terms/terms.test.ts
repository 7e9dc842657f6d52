import { describe, expect, it } from "vitest";
import { answersProblem, asView, consentsOnRecord, currentVersion, docUrl, isNewer, planOf, recordAnswers, type Answers, type LegalView, type Plan } from "./terms";

const ACC = { version: "1.1", ui_text_sha256: "0".repeat(64), lang: "ru", at: "2026-01-01T00:00:00+00:00" };

/** A view as the back end answers it, with the fields a case changes. */
function view(over: Partial<LegalView> = {}): LegalView {
  return asView({
    accepted: {}, models: {}, versions: {}, urls: {}, embedded: "1.1", pending: 0, needs_license: false, needs_offer: false,
    license_before: false, needs_transitional: false, stale: [], reask: [], crash_anon: true, ...over,
  })!;
}

describe("what the start screen asks", () => {
  const cases: [string, Partial<LegalView>, Plan | null][] = [
    ["first start: the terms, as a first start", { needs_license: true, needs_offer: true }, { first: true, docs: ["license"], reask: [] }],
    ["terms accepted, offer not: nothing (the offer is asked where a paid feature needs it)",
      { accepted: { license: ACC }, license_before: true, needs_offer: true }, null],
    ["the server names a newer edition: the terms again, not as a first start",
      { accepted: { license: ACC }, license_before: true, needs_license: true, versions: { license: "1.2" } },
      { first: false, docs: ["license"], reask: [] }],
    ["accepted below the built-in edition: the terms and the transitional provisions",
      { accepted: { license: { ...ACC, version: "1.0" } }, license_before: true, needs_license: true, needs_transitional: true },
      { first: false, docs: ["license", "transitional"], reask: [] }],
    ["a consent to ask again, in the back end's order, unknown ids left out",
      { accepted: { license: ACC }, license_before: true, reask: ["consent_mailing", "privacy", "consent_telemetry"] },
      { first: false, docs: [], reask: ["consent_telemetry", "consent_mailing"] }],
    ["stale but already asked at this edition: nothing", { accepted: { license: ACC }, license_before: true, stale: ["consent_telemetry"] }, null],
  ];
  it.each(cases)("%s", (_, over, want) => {
    expect(planOf(view(over))).toEqual(want);
  });

  it("asks nothing without a view, and reads no view out of an answer that is none", () => {
    expect(planOf(null)).toBeNull();
    expect(asView(null)).toBeNull();
    expect(asView({ accepted: {} })).toBeNull();
    expect(asView("legal")).toBeNull();
  });

  it("reads an unset crash choice as on and drops versions that are not texts", () => {
    const v = asView({ needs_license: false, crash_anon: null, versions: { offer: "2.0", privacy: null, x: 3 } })!;
    expect(v.crash_anon).toBe(true);
    expect(v.versions).toEqual({ offer: "2.0", privacy: null, x: null });
  });
});

describe("editions and addresses", () => {
  it.each([
    ["1.1", "1.0.9", true], ["1.1", "1.1.0", false], ["1.1", "01.1", false], ["1.1", "", true], ["", "1.0", false],
    ["1.1", "beta", true], ["2024-05", "2024-04", true], ["1.1", "1.1", false],
  ])("%s newer than %s: %s", (a, b, want) => {
    expect(isNewer(a, b)).toBe(want);
  });

  it.each([
    ["license", { license: "1.0" }, "1.1"],
    ["license", { license: "2.0" }, "2.0"],
    ["license", {}, "1.1"],
    ["license", { license: "  " }, "1.1"],
    ["privacy", { privacy: "0.9" }, "0.9"],
    ["consent_mailing", { consent_mailing: null }, "1.1"],
  ] as [string, Record<string, string | null>, string][])("the edition of %s with the server's %j is %s", (doc, versions, want) => {
    expect(currentVersion(view({ versions }), doc)).toBe(want);
  });

  it("opens only https addresses of the full text", () => {
    const v = view({ urls: { license: "https://maker.test/terms", offer: "javascript:alert(1)", privacy: "http://maker.test/p" } });
    expect(docUrl(v, "license")).toBe("https://maker.test/terms");
    expect(docUrl(v, "offer")).toBeNull();
    expect(docUrl(v, "privacy")).toBeNull();
    expect(docUrl(v, "consent_mailing")).toBeNull();
  });
});

describe("recording the answers", () => {
  function recorder() {
    const calls: unknown[][] = [];
    const answer = () => view({ accepted: { license: ACC }, license_before: true });
    return {
      calls,
      deps: {
        accept: async (doc: string, text: string, lang: string, email: string) => { calls.push(["accept", doc, text, lang, email]); return answer(); },
        reaskDone: async (docs: string[], lang: string) => { calls.push(["reask", docs, lang]); return answer(); },
        revoke: async (doc: string, lang: string) => { calls.push(["revoke", doc, lang]); return answer(); },
        setCrashAnon: async (on: boolean) => { calls.push(["crash", on]); return answer(); },
      },
    };
  }
  const answers = (over: Partial<Answers> = {}): Answers => ({
    lang: "en", text: (doc) => "text of " + doc, telemetry: false, mailing: false, email: "", crashAnon: true, reask: {},
    given: { consent_telemetry: false, consent_mailing: false }, ...over,
  });

  // The terms withdrawn in the settings bring the first-start screen back with the consents still on record.
  const T = ["accept", "consent_telemetry", "text of consent_telemetry", "en", ""];
  const M = ["accept", "consent_mailing", "text of consent_mailing", "en", "a@b.cd"];
  it.each([
    ["telemetry", "not on record", "left off", []],
    ["telemetry", "not on record", "switched on", [T]],
    ["telemetry", "on record", "left on", []],
    ["telemetry", "on record", "switched off", [["revoke", "consent_telemetry", "en"]]],
    ["mailing", "not on record", "left off", []],
    ["mailing", "not on record", "switched on", [M]],
    ["mailing", "on record", "left on", []],
    ["mailing", "on record", "switched off", [["revoke", "consent_mailing", "en"]]],
  ] as ["telemetry" | "mailing", string, string, unknown[][]][])("first start, %s %s, %s", async (which, held, sw, want) => {
    const doc = which === "telemetry" ? "consent_telemetry" : "consent_mailing";
    const given = consentsOnRecord(view({ accepted: held === "on record" ? { [doc]: ACC } : {} }));
    const plan: Plan = { first: true, docs: ["license"], reask: [] };
    const a = answers({ [which]: sw === "switched on" || sw === "left on", email: "a@b.cd", given });
    // The switch starts from what is on record.
    expect(given[doc]).toBe(held === "on record");
    expect(answersProblem(plan, a)).toBeNull();
    const r = recorder();
    await recordAnswers(r.deps, plan, a);
    expect(r.calls).toEqual([["accept", "license", "text of license", "en", ""], ...want, ["crash", true]]);
  });

  it("a mailing consent on record left on asks for no address again", () => {
    const plan: Plan = { first: true, docs: ["license"], reask: [] };
    const a = answers({ mailing: true, email: "", given: { consent_telemetry: false, consent_mailing: true } });
    expect(answersProblem(plan, a)).toBeNull();
  });

  it("first start: the terms with the shown text, then the chosen consents, the e-mail trimmed, then the crash choice", async () => {
    const r = recorder();
    const got = await recordAnswers(r.deps, { first: true, docs: ["license"], reask: [] },
      answers({ telemetry: true, mailing: true, email: "  me@example.org ", crashAnon: false }));
    expect(r.calls).toEqual([
      ["accept", "license", "text of license", "en", ""],
      ["accept", "consent_telemetry", "text of consent_telemetry", "en", ""],
      ["accept", "consent_mailing", "text of consent_mailing", "en", "me@example.org"],
      ["crash", false],
    ]);
    expect(got?.license_before).toBe(true);
  });

  it("a new edition: only the documents asked, no consents and no crash choice", async () => {
    const r = recorder();
    await recordAnswers(r.deps, { first: false, docs: ["license", "transitional"], reask: [] }, answers({ telemetry: true }));
    expect(r.calls.map((c) => c.slice(0, 2))).toEqual([["accept", "license"], ["accept", "transitional"]]);
  });

  it("re-asked consents: a kept one is accepted anew, the withdrawn ones go in one answer", async () => {
    const r = recorder();
    await recordAnswers(r.deps, { first: false, docs: [], reask: ["consent_telemetry", "consent_mailing"] },
      answers({ reask: { consent_telemetry: false, consent_mailing: true } }));
    expect(r.calls).toEqual([
      ["accept", "consent_mailing", "text of consent_mailing", "en", ""],
      ["reask", ["consent_telemetry"], "en"],
    ]);
  });

  it("a failing call stops the sequence and reaches the screen", async () => {
    const r = recorder();
    r.deps.accept = async () => { throw new Error("неизвестный документ: license"); };
    await expect(recordAnswers(r.deps, { first: true, docs: ["license"], reask: [] }, answers())).rejects.toThrow("неизвестный документ");
    expect(r.calls).toEqual([]);
  });

  it.each([
    ["the newsletter without an address", { first: true, docs: ["license"], reask: [] }, { mailing: true, email: " " }, "terms.email.bad"],
    ["the newsletter with an address", { first: true, docs: ["license"], reask: [] }, { mailing: true, email: "a@b.cd" }, null],
    ["the newsletter with a text that is no address", { first: true, docs: ["license"], reask: [] }, { mailing: true, email: "ivan.ru" }, "terms.email.notEmail"],
    ["a re-ask left unanswered", { first: false, docs: [], reask: ["consent_mailing"] }, { reask: {} }, "terms.reask.unanswered"],
    ["every re-ask answered", { first: false, docs: [], reask: ["consent_mailing"] }, { reask: { consent_mailing: false } }, null],
  ] as [string, Plan, Partial<Answers>, string | null][])("%s", (_, plan, over, want) => {
    expect(answersProblem(plan, answers(over))).toBe(want);
  });
});
