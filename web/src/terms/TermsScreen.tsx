// The terms screen: at first start, and again when the server names a newer edition of the terms
// or of a consent the user gave. The workspace stays hidden until the terms are accepted.
import { useState } from "react";
import { Alert, Anchor, Button, Checkbox, Group, Paper, SegmentedControl, Stack, Switch, Text, TextInput, Title } from "@mantine/core";
import { cmd, plugin } from "../lib/commands";
import { getLang, t } from "../lib/i18n";
import { useLang } from "../ui/useLang";
import { terms } from "./state";
import { answersProblem, consentsOnRecord, emailProblem, currentVersion, docUrl, recordAnswers, type ConsentId, type DocId, type LegalView, type Plan } from "./terms";
import "./terms.css";

/** The text shown for a document, the same string whose digest is recorded. */
export const docText = (doc: DocId) => t("terms.text." + doc);

export const termsCalls = {
  accept: (doc: DocId, text: string, lang: string, email: string) => cmd.legalAccept(doc, text, lang, email),
  reaskDone: (docs: string[], lang: string) => cmd.legalReaskDone(docs, lang),
  revoke: (doc: DocId, lang: string) => cmd.legalRevoke(doc, lang),
  setCrashAnon: (on: boolean) => cmd.legalSetCrashAnon(on),
};

/** A document's text as plain text (never markup), with its edition and the server's address of the full text. */
export function DocText({ view, doc }: { view: LegalView; doc: DocId }) {
  const url = docUrl(view, doc);
  return (
    <Stack gap={4} data-doc={doc}>
      <Group justify="space-between" gap="xs">
        <Text size="xs" c="dimmed" data-testid="terms-version">{t("terms.version", currentVersion(view, doc))}</Text>
        {url && (
          <Anchor size="xs" href={url} data-testid="terms-url"
                  onClick={(e) => { e.preventDefault(); void plugin("opener", "open_url", { url }).catch(() => {}); }}>
            {t("terms.fullText")}
          </Anchor>
        )}
      </Group>
      <div className="terms-text" data-testid="terms-text">{docText(doc)}</div>
    </Stack>
  );
}

export function TermsScreen({ plan, view }: { plan: Plan; view: LegalView }) {
  const lang = useLang();
  const [agreed, setAgreed] = useState<Partial<Record<DocId, boolean>>>({});
  const given = consentsOnRecord(view);
  const [telemetry, setTelemetry] = useState(given.consent_telemetry);
  const [mailing, setMailing] = useState(given.consent_mailing);
  const [email, setEmail] = useState("");
  const [crashAnon, setCrashAnon] = useState(view.crash_anon);
  const [reask, setReask] = useState<Partial<Record<ConsentId, boolean>>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The address's problem shows at its field once the user left it or tried to accept.
  const [emailShown, setEmailShown] = useState(false);
  const emailError = mailing && !given.consent_mailing && emailShown ? emailProblem(email) : null;
  const allAgreed = plan.docs.every((d) => agreed[d]);

  const submit = async () => {
    const answers = { lang: getLang(), text: docText, telemetry, mailing, email, crashAnon, reask, given };
    const problem = answersProblem(plan, answers);
    if (problem) {
      setEmailShown(true);
      // The address's own problem is said at its field.
      setError(problem.startsWith("terms.email.") ? null : t(problem));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      terms.take(await recordAnswers(termsCalls, plan, answers));
    } catch (e) {
      setError(t("terms.failed", String((e as Error)?.message ?? e)));
      // What was recorded before the failure stays recorded; the screen shows what is still asked.
      terms.take(await cmd.legalState().catch(() => null));
    } finally {
      setBusy(false);
    }
  };

  const updated = !plan.first && plan.docs.length > 0;
  return (
    <div className="firstrun terms-screen" data-testid="terms-screen" data-kind={plan.first ? "first" : "updated"} data-lang={lang}>
      <Paper className="firstrun-card terms-card" radius="lg" p={32} withBorder>
        <Stack gap="md">
          <Stack gap={6}>
            <Text className="eyebrow">{t("terms.eyebrow")}</Text>
            <Title order={2}>{t(updated ? "terms.title.updated" : plan.docs.length > 0 ? "terms.title.first" : "terms.title.consents")}</Title>
            {plan.docs.length > 0 && <Text c="dimmed" size="sm">{t(updated ? "terms.lead.updated" : "terms.lead.first")}</Text>}
          </Stack>
          {plan.docs.map((doc) => (
            <Stack key={doc} gap="xs">
              <DocText view={view} doc={doc} />
              <Checkbox checked={agreed[doc] === true} disabled={busy} data-testid={"terms-agree-" + doc}
                        label={t(doc === "transitional" ? "terms.agreeTransitional" : "terms.agree")}
                        onChange={(e) => { const on = e.currentTarget.checked; setAgreed((a) => ({ ...a, [doc]: on })); }} />
            </Stack>
          ))}
          {plan.first && (
            <Stack gap="sm">
              <Text fw={600} size="sm">{t("terms.consents")}</Text>
              <Switch checked={telemetry} disabled={busy} data-testid="terms-telemetry" label={t("terms.doc.consent_telemetry")}
                      description={docText("consent_telemetry")} onChange={(e) => setTelemetry(e.currentTarget.checked)} />
              <Switch checked={mailing} disabled={busy} data-testid="terms-mailing" label={t("terms.doc.consent_mailing")}
                      description={docText("consent_mailing")} onChange={(e) => setMailing(e.currentTarget.checked)} />
              {mailing && !given.consent_mailing && (
                <TextInput size="xs" type="email" label={t("terms.email")} value={email} disabled={busy} name="terms-email"
                           error={emailError ? t(emailError, email.trim()) : undefined} data-testid="terms-email"
                           onBlur={() => setEmailShown(email.trim() !== "")}
                           onChange={(e) => setEmail(e.currentTarget.value)} />
              )}
              <Switch checked={crashAnon} disabled={busy} data-testid="terms-crash" label={t("terms.crash")}
                      description={t("terms.crash.hint")} onChange={(e) => setCrashAnon(e.currentTarget.checked)} />
            </Stack>
          )}
          {plan.reask.map((c) => (
            <Stack key={c} gap={6} data-reask={c}>
              <Text size="sm" fw={500}>{t("terms.reask", t("terms.doc." + c))}</Text>
              <DocText view={view} doc={c} />
              <SegmentedControl size="xs" disabled={busy} value={reask[c] === undefined ? "" : reask[c] ? "keep" : "drop"}
                data={[{ value: "keep", label: t("terms.reask.keep") }, { value: "drop", label: t("terms.reask.drop") }]}
                onChange={(v) => setReask((r) => ({ ...r, [c]: v === "keep" }))} />
            </Stack>
          ))}
          {error && <Alert color="red" variant="light" data-testid="terms-error">{error}</Alert>}
          {/* Stays in sight at the card's bottom edge, however long the texts above are. */}
          <Group justify="flex-end" className="terms-actions">
            <Button loading={busy} disabled={!allAgreed} onClick={() => void submit()} data-testid="terms-submit">{t("terms.submit")}</Button>
          </Group>
        </Stack>
      </Paper>
    </div>
  );
}
