// The update notice: the offered version with its first notes, the install through the updater
// with a progress bar, and the full release notes between the running and the offered version.
import { useEffect, useState } from "react";
import { Alert, Button, Group, List, Loader, Notification, Progress, Stack, Text } from "@mantine/core";
import { cmd } from "../lib/commands";
import { locale, t } from "../lib/i18n";
import { netErrorText } from "../lib/netError";
import { createProgress, isOffered, noteLines, NOTES_SHOWN, type Offer } from "../lib/update";
import { useLang } from "../ui/useLang";
import { Dialog } from "../ui/Dialog";
import { asNotes, noteText, releaseDate, type ReleaseNote } from "./notes";
import "../terms/terms.css";

const errorText = (e: unknown) => String((e as Error)?.message ?? e);

function Lines({ text }: { text: string }) {
  const lines = noteLines(text);
  return lines.length > 0 ? <List size="sm" spacing={2}>{lines.map((n, i) => <List.Item key={i}>{n}</List.Item>)}</List> : null;
}

/** Every release between the running version and the offered one, as text; the offer's own notes when the server has none. */
function ReleaseNotes({ from, offer, onClose }: { from: string; offer: Offer; onClose: () => void }) {
  const lang = useLang();
  const [notes, setNotes] = useState<ReleaseNote[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    cmd.releaseNotes(from, offer.version).then(
      (v) => { if (live) setNotes(asNotes(v)); },
      (e) => { if (live) { setError(netErrorText(e)); setNotes([]); } },
    );
    return () => { live = false; };
  }, [from, offer.version]);
  return (
    <Dialog onClose={onClose} centered size="lg" title={<Text fw={700}>{t("update.notes.title", from, offer.version)}</Text>}>
      <Stack gap="md" className="release-notes" data-testid="release-notes">
        {notes === null && <Group gap="sm"><Loader size="xs" /><Text size="sm">{t("app.loading")}</Text></Group>}
        {error && <Alert color="red" variant="light" data-testid="release-notes-error">{t("update.notes.failed", error)}</Alert>}
        {notes?.map((n, i) => {
          const date = releaseDate(n);
          return (
            <Stack key={i} gap={4} data-release={n.version}>
              <Text fw={600} size="sm">{t("update.notes.release", n.version)}{date ? " · " + date.toLocaleDateString(locale()) : ""}</Text>
              <Lines text={noteText(n, lang)} />
            </Stack>
          );
        })}
        {notes !== null && notes.length === 0 && (
          <Stack gap={4}>
            {!error && <Text size="sm" c="dimmed">{t("update.notes.empty")}</Text>}
            {noteLines(offer.notes).length > 0 && <Text fw={600} size="sm">{t("update.notes.offer", offer.version)}</Text>}
            <Lines text={offer.notes ?? ""} />
          </Stack>
        )}
        <Group justify="flex-end"><Button variant="default" onClick={onClose}>{t("update.notes.close")}</Button></Group>
      </Stack>
    </Dialog>
  );
}

export function UpdateNotice({ offer, current, skipped, onSkip, onClose }: {
  offer: Offer; current: string; skipped: unknown; onSkip: () => void; onClose: () => void;
}) {
  useLang();
  const [full, setFull] = useState(false);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<number | null>(null);
  const [started, setStarted] = useState(false);
  const [done, setDone] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!isOffered(offer.version, skipped)) return null;
  const notes = noteLines(offer.notes);
  const install = async () => {
    setError(null);
    let updater: typeof import("../lib/updater");
    try {
      updater = await import("../lib/updater");
    } catch (e) {
      setError(t("update.moduleFailed", errorText(e)));
      return;
    }
    setBusy(true);
    try {
      const found = await updater.check();
      if (!found) { setError(t("update.none")); return; }
      const step = createProgress();
      setStarted(true);
      await updater.downloadAndInstall(found, (ev) => setProgress(step(ev)));
      setDone(true);
    } catch (e) {
      setError(netErrorText(e));
    } finally {
      setBusy(false);
    }
  };
  const percent = progress === null ? null : Math.round(progress * 100);
  return (
    <Notification className="update-notice" data-testid="update-notice" withCloseButton onClose={onClose}
                  title={t("update.title", offer.version)}>
      {notes.length > 0 && <List size="sm" spacing={2} mt={4}>{notes.slice(0, NOTES_SHOWN).map((n, i) => <List.Item key={i}>{n}</List.Item>)}</List>}
      <Button variant="subtle" size="compact-xs" mt={4} onClick={() => setFull(true)} data-testid="update-more">{t("update.more")}</Button>
      {!offer.installable && <Text size="xs" c="dimmed" mt={6}>{t("update.manual")}</Text>}
      {started && (
        // The length is unknown until the download starts: a moving bar until then.
        <Progress mt={8} size="sm" value={percent ?? 100} animated={percent === null} striped={percent === null}
                  aria-label={t("update.progressLabel")} data-testid="update-progress" data-value={percent ?? ""} />
      )}
      {percent !== null && <Text size="xs" mt={4}>{t("update.progress", percent)}</Text>}
      {done && <Text size="xs" mt={4} data-testid="update-done">{t("update.done")}</Text>}
      {error && <Text size="xs" c="red" mt={6} data-testid="update-error">{error}</Text>}
      <Group gap="xs" mt="sm">
        {offer.installable && !done && <Button size="xs" loading={busy} onClick={() => void install()}>{t("update.install")}</Button>}
        <Button size="xs" variant="default" onClick={onSkip} disabled={busy}>{t("update.skip")}</Button>
        <Button size="xs" variant="subtle" onClick={onClose}>{t("update.later")}</Button>
      </Group>
      {full && <ReleaseNotes from={current} offer={offer} onClose={() => setFull(false)} />}
    </Notification>
  );
}
