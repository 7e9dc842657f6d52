// The daily snapshots and the restore of one of them, after a confirmation.
import { useEffect, useState } from "react";
import { Alert, Button, Group, Loader, Modal, Stack, Text } from "@mantine/core";
import { cmd } from "../lib/commands";
import { t, tn } from "../lib/i18n";
import { store, translatedLabel, useStore, type BackupEntry, type TrackerDoc } from "../tracker/store";
import { dropExpiredTrash, normalizeDocument } from "../tracker/document";
import { orderBackups, restoreSnapshot } from "./backups";
import { replaceDocument } from "./useManage";

const errText = (e: unknown) => String((e as Error)?.message ?? e);

export function BackupsDialog({ opened, onClose }: { opened: boolean; onClose: () => void }) {
  const readOnly = useStore((s) => s.readOnly || !!s.loadError);
  const [list, setList] = useState<BackupEntry[] | null>(null);
  const [ask, setAsk] = useState<BackupEntry | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);

  useEffect(() => {
    if (!opened) return;
    setMessage(null);
    setAsk(null);
    setList(null);
    cmd.listBackups().then((l) => setList(Array.isArray(l) ? l : []), () => setList(store.get().backups));
  }, [opened]);

  const restore = async (b: BackupEntry) => {
    setBusy(true);
    setMessage(null);
    try {
      const done = await restoreSnapshot(await cmd.readBackup(b.filename), {
        readSplit: store.readSplitSnapshot,
        // Prepared as a load prepares a read document: the same repair, labels and trash expiry.
        prepare: (raw) => {
          const now = Date.now();
          return dropExpiredTrash(normalizeDocument(raw, { now, translated: translatedLabel }).doc, now) as TrackerDoc;
        },
        replace: (doc) => replaceDocument(doc, "manage.undo.restored"),
        flush: () => store.flush(),
      });
      if (done.ok) setMessage({ ok: true, text: t("manage.backups.done", b.date ?? b.filename) });
      else if (done.why === "notRestored") setMessage({ ok: false, text: t("manage.backups.notRestored") });
      else setMessage({ ok: false, text: t("manage.backups.failed", t("manage.backups." + done.why)) });
    } catch (e) {
      setMessage({ ok: false, text: t("manage.backups.failed", errText(e)) });
    } finally {
      setBusy(false);
      setAsk(null);
    }
  };

  const rows = list ? orderBackups(list) : null;
  return (
    <Modal opened={opened} onClose={onClose} title={<Text fw={700}>{t("manage.backups.title")}</Text>} size="md">
      <Stack gap="xs" data-testid="backups">
        {message && <Alert color={message.ok ? "green" : "red"} p="xs"><Text size="sm">{message.text}</Text></Alert>}
        {rows === null ? <Loader size="sm" /> : rows.length === 0 ? <Text c="dimmed" size="sm">{t("manage.backups.none")}</Text> : rows.map((b) => (
          <div key={b.filename} className="backup-row" data-file={b.filename}>
            <div>
              <Text size="sm" fw={600}>{b.date ?? b.filename}</Text>
              <Text size="xs" c={b.tasks ? "dimmed" : "orange"}>{b.tasks ? tn("manage.backups.tasks", b.tasks) : t("manage.backups.emptySnapshot")}</Text>
            </div>
            {ask?.filename === b.filename ? (
              <Stack gap={4} className="backup-ask">
                <Text size="xs">{t(b.tasks ? "manage.backups.ask" : "manage.backups.askEmpty", b.date ?? b.filename)}</Text>
                <Group gap={6} justify="flex-end">
                  <Button size="compact-xs" variant="default" onClick={() => setAsk(null)} disabled={busy}>{t("manage.common.cancel")}</Button>
                  <Button size="compact-xs" color="red" loading={busy} disabled={readOnly} onClick={() => void restore(b)}>{t("manage.backups.restore")}</Button>
                </Group>
              </Stack>
            ) : (
              <Button size="compact-xs" variant="light" disabled={readOnly || busy} onClick={() => setAsk(b)}>{t("manage.backups.restore")}</Button>
            )}
          </div>
        ))}
      </Stack>
    </Modal>
  );
}
