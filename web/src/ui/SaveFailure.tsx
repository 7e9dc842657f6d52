// The banner of a failed save: it stays until a save succeeds, retries by itself and lets the user
// retry now or look at the storage folder. The small save mark keeps its own short timing.
import { useCallback, useEffect, useRef, useState } from "react";
import { Alert, Button, Group, Text } from "@mantine/core";
import { cmd } from "../lib/commands";
import { revealPath } from "../lib/reveal";
import { t } from "../lib/i18n";
import { store, useStore } from "../tracker/store";
import { useLang } from "./useLang";

const errText = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : JSON.stringify(e));

/** Waits between retries: short at first, then at most half a minute. */
export function retryDelay(attempt: number): number {
  return Math.min(30_000, 2_000 * 2 ** Math.max(0, attempt));
}

export function SaveFailure() {
  useLang();
  const saveState = useStore((s) => s.saveState);
  const [failing, setFailing] = useState<{ why: string | null; attempt: number } | null>(null);
  const [busy, setBusy] = useState(false);
  const [folderError, setFolderError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => () => { live.current = false; }, []);

  useEffect(() => {
    if (saveState === "error") setFailing((f) => f ?? { why: null, attempt: 0 });
    else if (saveState === "saved") setFailing(null);
  }, [saveState]);

  const retry = useCallback(async () => {
    setBusy(true);
    try {
      await store.flush();
      if (live.current) { setFailing(null); setFolderError(null); }
    } catch (e) {
      if (live.current) setFailing((f) => ({ why: errText(e), attempt: (f?.attempt ?? 0) + 1 }));
    } finally {
      if (live.current) setBusy(false);
    }
  }, []);

  // Each failure (of a retry too) sets the next attempt.
  useEffect(() => {
    if (!failing || busy) return;
    const timer = setTimeout(() => { void retry(); }, retryDelay(failing.attempt));
    return () => clearTimeout(timer);
  }, [failing, busy, retry]);

  if (!failing) return null;
  const showFolder = async () => {
    setFolderError(null);
    try {
      const root = await cmd.getStorageRoot();
      if (typeof root !== "string" || !root) throw new Error("storage root not set");
      const note = await revealPath(root);
      if (note) setFolderError(note);
    } catch (e) {
      setFolderError(t("manage.saveFail.folderFailed", errText(e)));
    }
  };
  return (
    <Alert color="red" radius={0} py={8} data-testid="save-failure" role="alert" title={t("manage.saveFail.title")}>
      <Text size="sm">{t("manage.saveFail.text")}</Text>
      {failing.why && <Text size="xs" c="dimmed" mt={4} data-testid="save-failure-why">{t("manage.saveFail.why", failing.why)}</Text>}
      {folderError && <Text size="xs" c="red" mt={4} data-testid="save-folder-note">{folderError}</Text>}
      <Group gap="xs" mt={8}>
        <Button size="compact-sm" color="red" variant="light" loading={busy} data-testid="save-retry" onClick={() => void retry()}>
          {t("manage.saveFail.retry")}
        </Button>
        <Button size="compact-sm" variant="default" data-testid="save-folder" onClick={() => void showFolder()}>{t("manage.saveFail.folder")}</Button>
      </Group>
    </Alert>
  );
}
