// The settings' terms section: what was accepted in which edition, accepting and withdrawing the
// offer and the consents, withdrawing the terms, anonymous crash reports, what still waits to be
// sent to the server, and the third-party notices.
import { useEffect, useState } from "react";
import { Alert, Button, Group, Stack, Switch, Text, TextInput } from "@mantine/core";
import { cmd, plugin } from "../lib/commands";
import { getLang, locale, t } from "../lib/i18n";
import { useLang } from "../ui/useLang";
import { Dialog } from "../ui/Dialog";
import { terms, useLegalView } from "../terms/state";
import { currentVersion, type DocId, type LegalView } from "../terms/terms";
import { DocText, docText } from "../terms/TermsScreen";

const DOCS: readonly DocId[] = ["license", "offer", "consent_telemetry", "consent_mailing"];
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const errorText = (e: unknown) => String((e as Error)?.message ?? e);

function outdated(view: LegalView, doc: DocId): boolean {
  if (!view.accepted[doc]) return false;
  if (doc === "license") return view.needs_license;
  if (doc === "offer") return view.needs_offer;
  return view.stale.includes(doc);
}

function dateText(at: string): string {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleDateString(locale());
}

function AcceptDialog({ doc, view, onClose }: { doc: DocId; view: LegalView; onClose: () => void }) {
  useLang();
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const accept = async () => {
    if (doc === "consent_mailing" && !EMAIL.test(email.trim())) { setError(t("terms.email.bad")); return; }
    setBusy(true);
    setError(null);
    try {
      terms.take(await cmd.legalAccept(doc, docText(doc), getLang(), doc === "consent_mailing" ? email.trim() : ""));
      onClose();
    } catch (e) {
      setError(t("terms.failed", errorText(e)));
      setBusy(false);
    }
  };
  return (
    <Dialog onClose={onClose} centered size="lg" title={<Text fw={700}>{t("terms.doc." + doc)}</Text>}>
      <Stack gap="sm" data-testid="terms-accept-dialog">
        <Text size="xs" c="dimmed">{t("settings.terms.read")}</Text>
        <DocText view={view} doc={doc} />
        {doc === "consent_mailing" && (
          <TextInput size="xs" type="email" label={t("terms.email")} value={email} name="terms-email" onChange={(e) => setEmail(e.currentTarget.value)} />
        )}
        {error && <Alert color="red" variant="light">{error}</Alert>}
        <Group justify="flex-end">
          <Button variant="default" onClick={onClose}>{t("settings.terms.cancel")}</Button>
          <Button loading={busy} onClick={() => void accept()} data-testid="terms-accept-confirm">{t("settings.terms.confirm")}</Button>
        </Group>
      </Stack>
    </Dialog>
  );
}

export function TermsSection() {
  useLang();
  const view = useLegalView();
  const [asking, setAsking] = useState<DocId | null>(null);
  const [confirmLicense, setConfirmLicense] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => { cmd.legalState().then((v) => terms.take(v), () => {}); }, []);
  const run = async (what: string, call: () => Promise<unknown>) => {
    setBusy(what);
    setError(null);
    try { terms.take(await call()); } catch (e) { setError(errorText(e)); } finally { setBusy(null); }
  };
  const revoke = (doc: DocId) => run("revoke:" + doc, () => cmd.legalRevoke(doc, getLang()));
  // The count that comes back is only a number; the view is read again after it.
  const flush = () => run("flush", async () => { await cmd.legalFlush(); return cmd.legalState(); });
  const notices = () => run("notices", async () => {
    const path = await cmd.noticesPath();
    await plugin("opener", "open_path", { path });
    return null;
  });
  if (!view) return null;
  return (
    <Stack gap="md" data-testid="terms-section">
      {DOCS.map((doc) => {
        const a = view.accepted[doc];
        return (
          <Group key={doc} justify="space-between" wrap="nowrap" align="flex-start" className="settings-row" data-terms-doc={doc}
                 data-accepted={a ? "yes" : "no"}>
            <Stack gap={2} style={{ flex: 1 }}>
              <Text size="sm" fw={500}>{t("terms.doc." + doc)}</Text>
              <Text size="xs" c="dimmed">{a ? t("settings.terms.accepted", a.version, dateText(a.at)) : t("settings.terms.notAccepted")}</Text>
              {outdated(view, doc) && <Text size="xs" c="yellow">{t("settings.terms.outdated", currentVersion(view, doc))}</Text>}
            </Stack>
            <Group gap="xs" wrap="nowrap">
              {doc !== "license" && (!a || outdated(view, doc)) && (
                <Button size="xs" variant="light" disabled={busy !== null} onClick={() => setAsking(doc)} data-action="accept">{t("settings.terms.accept")}</Button>
              )}
              {a && (
                <Button size="xs" variant="default" color="red" loading={busy === "revoke:" + doc} disabled={busy !== null} data-action="revoke"
                        onClick={() => (doc === "license" ? setConfirmLicense(true) : void revoke(doc))}>{t("settings.terms.revoke")}</Button>
              )}
            </Group>
          </Group>
        );
      })}
      <Group justify="space-between" wrap="nowrap" align="flex-start" className="settings-row">
        <Stack gap={2} style={{ flex: 1 }}>
          <Text size="sm" fw={500}>{t("settings.terms.crash")}</Text>
          <Text size="xs" c="dimmed">{t("settings.terms.crash.hint")}</Text>
        </Stack>
        <Switch checked={view.crash_anon} disabled={busy !== null} data-testid="settings-crash-anon"
                onChange={(e) => { const on = e.currentTarget.checked; void run("crash", () => cmd.legalSetCrashAnon(on)); }} />
      </Group>
      <Group justify="space-between" wrap="nowrap" className="settings-row">
        <Text size="sm" data-testid="terms-pending">{view.pending > 0 ? t("settings.terms.pending", view.pending) : t("settings.terms.allSent")}</Text>
        {view.pending > 0 && (
          <Button size="xs" variant="light" loading={busy === "flush"} disabled={busy !== null} onClick={() => void flush()}
                  data-testid="terms-send">{t("settings.terms.send")}</Button>
        )}
      </Group>
      <Group justify="space-between" wrap="nowrap" className="settings-row">
        <Text size="sm">{t("settings.terms.notices")}</Text>
        <Button size="xs" variant="default" loading={busy === "notices"} disabled={busy !== null} onClick={() => void notices()}>
          {t("settings.terms.noticesOpen")}
        </Button>
      </Group>
      {error && <Alert color="red" variant="light" data-testid="terms-section-error">{error}</Alert>}
      {asking && <AcceptDialog doc={asking} view={view} onClose={() => setAsking(null)} />}
      {confirmLicense && (
        <Dialog onClose={() => setConfirmLicense(false)} centered title={<Text fw={700}>{t("terms.doc.license")}</Text>}>
          <Text size="sm">{t("settings.terms.revokeLicense")}</Text>
          <Group justify="flex-end" mt="lg">
            <Button variant="default" onClick={() => setConfirmLicense(false)}>{t("settings.terms.cancel")}</Button>
            <Button color="red" data-testid="terms-revoke-license"
                    onClick={() => { setConfirmLicense(false); void revoke("license"); }}>{t("settings.terms.revoke")}</Button>
          </Group>
        </Dialog>
      )}
    </Stack>
  );
}
