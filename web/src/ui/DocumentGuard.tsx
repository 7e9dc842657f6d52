import { Activity, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Alert, Button, Group, Loader, Stack, Text, Title } from "@mantine/core";
import { cmd } from "../lib/commands";
import { t, tn } from "../lib/i18n";
import { afterFirstScreen, store, useStore, type BackupEntry } from "../tracker/store";
import { useLang } from "./useLang";
import { Dialog } from "./Dialog";
import { SaveFailure } from "./SaveFailure";
import { lockHolder, takeDocumentStart } from "./earlyLock";

const DAILY = /^\d{4}-\d{2}-\d{2}\.json$/;

const LOCK_TOUCH_MS = 60_000;
const MIRROR_PUSH_MS = 10 * 60_000;
const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

type Phase = "lock-check" | "asking" | "loading" | "ready";

function Recovery({ kind, why }: { kind: "unreadable" | "corrupt"; why: string }) {
  useLang();
  const [list, setList] = useState<BackupEntry[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    cmd.listBackups().then(
      // Only the daily snapshots: a conflict or unreadable copy is not a state to go back to here.
      (l) => { if (live) setList(Array.isArray(l) ? l.filter((b) => DAILY.test(String(b?.filename))) : []); },
      (e) => { if (live) { setList([]); setListError(errText(e)); } });
    return () => { live = false; };
  }, []);
  const restore = async (filename: string) => {
    setBusy(filename);
    setFailure(null);
    try { await store.restoreBackup(filename); } catch (e) { setFailure(errText(e)); } finally { setBusy(null); }
  };
  const retry = async () => { setBusy("retry"); try { await store.load(); } finally { setBusy(null); } };
  return (
    <div className="panel-center" data-testid="recovery">
      <Stack gap="sm" maw={620}>
        <Title order={3}>{t("guard.recovery.title")}</Title>
        <Text size="sm">{t(kind === "corrupt" ? "guard.recovery.corrupt" : "guard.recovery.unreadable")}</Text>
        <Text size="sm">{t("guard.recovery.nothingWritten")}</Text>
        <Text size="xs" c="dimmed" data-testid="recovery-why">{t("guard.recovery.why", why)}</Text>
        <Title order={5} mt="sm">{t("guard.recovery.snapshots")}</Title>
        {list === null ? <Loader size="xs" /> : list.length === 0 ? (
          <Text size="sm" c="dimmed">{listError ? t("guard.recovery.listFailed", listError) : t("guard.recovery.none")}</Text>
        ) : (
          <Stack gap={6} data-testid="snapshots">
            {[...list].reverse().map((b) => (
              <Group key={b.filename} justify="space-between" wrap="nowrap" data-testid="snapshot">
                <Text size="sm">{b.date ?? b.filename} · {tn("guard.recovery.tasks", Number(b.tasks ?? 0))}</Text>
                <Button size="xs" variant="light" loading={busy === b.filename} disabled={busy !== null}
                        onClick={() => void restore(b.filename)}>{t("guard.recovery.restore")}</Button>
              </Group>
            ))}
          </Stack>
        )}
        {failure && <Alert color="red">{t("guard.recovery.failed", failure)}</Alert>}
        <Group mt="md">
          <Button onClick={() => void retry()} loading={busy === "retry"} disabled={busy !== null && busy !== "retry"}>
            {t("guard.recovery.retry")}
          </Button>
        </Group>
      </Stack>
    </div>
  );
}

/** Wraps every screen once the storage root is known: loads the document and guards it. */
export function DocumentGuard({ children }: { children: ReactNode }) {
  useLang();
  const [phase, setPhase] = useState<Phase>("lock-check");
  const [foreign, setForeign] = useState<string | null>(null);
  const [external, setExternal] = useState(false);
  const data = useStore((s) => s.data);
  const loadError = useStore((s) => s.loadError);
  const readOnly = useStore((s) => s.readOnly);
  const readOnlyWhy = useStore((s) => s.readOnlyWhy);
  const touchTimer = useRef<ReturnType<typeof setInterval> | null>(null);

  const takeLock = useCallback(() => {
    void cmd.touchDeviceLock().catch(() => {});
    if (touchTimer.current === null) {
      touchTimer.current = setInterval(() => { void cmd.touchDeviceLock().catch(() => {}); }, LOCK_TOUCH_MS);
    }
  }, []);

  // Joins a load already under way, else runs one.
  const load = useCallback(async (running?: Promise<void>) => {
    setPhase("loading");
    try { await (running ?? store.load()); } finally { setPhase("ready"); }
  }, []);

  // The lock question comes before the load, so that a read-only choice holds before anything is written.
  // Asked as soon as the guard is on the page, not after the browser has first painted the frame
  // around it: the answer is usually there already, and the load then runs before that paint.
  useLayoutEffect(() => {
    let live = true;
    // Start-up may have taken this step already: its load is joined, not run again.
    const begun = takeDocumentStart();
    // Reading writes nothing: it runs while the lock is checked, and is dropped if the question comes.
    if (!begun) store.prefetch();
    void (begun ?? lockHolder().then((foreign) => ({ foreign, loaded: null }))).then(({ foreign, loaded }) => {
      if (!live) return;
      if (foreign) { store.dropPrefetch(); setForeign(foreign); setPhase("asking"); return; }
      // The lock tells other devices this one is at work; nothing here waits for it, so it is taken
      // once the document is on screen rather than beside the first draw.
      void afterFirstScreen().then(() => { if (live) takeLock(); });
      void load(loaded ?? undefined);
    });
    return () => {
      live = false;
      if (touchTimer.current !== null) { clearInterval(touchTimer.current); touchTimer.current = null; }
    };
  }, [takeLock, load]);

  const answerLock = (readOnlyChoice: boolean) => {
    setForeign(null);
    if (readOnlyChoice) store.setReadOnly(true, null);
    else takeLock();
    void load();
  };

  // Coming back to the window: has someone else written the document meanwhile?
  useEffect(() => {
    if (phase !== "ready") return;
    let asking = false;
    const check = () => {
      if (asking || document.visibilityState === "hidden") return;
      const s = store.get();
      if (!s.data || s.loadError) return;
      asking = true;
      cmd.checkExternalChange().then((changed) => { if (changed === true) setExternal(true); }, () => {})
        .finally(() => { asking = false; });
    };
    window.addEventListener("focus", check);
    document.addEventListener("visibilitychange", check);
    return () => { window.removeEventListener("focus", check); document.removeEventListener("visibilitychange", check); };
  }, [phase]);

  useEffect(() => {
    const timer = setInterval(() => {
      const s = store.get().data?.settings;
      if (s?.syncEnabled === true && typeof s.syncFolderPath === "string" && s.syncFolderPath) {
        void cmd.pushMirror(s.syncFolderPath).catch(() => {});
      }
    }, MIRROR_PUSH_MS);
    return () => clearInterval(timer);
  }, []);

  const keepAsIs = () => { setExternal(false); void cmd.ackExternalChange().catch(() => {}); };
  const reloadNow = () => { setExternal(false); void load(); };

  // While the document loads, the screens behind the guard are prepared hidden (no effects run
  // there), so their code is in place the moment the document is and the first draw does not wait.
  let body: ReactNode;
  if (loadError) body = <Recovery kind={loadError.kind} why={loadError.why} />;
  else {
    body = (
      <>
        {!data && (
          <div className="panel-center" data-testid="guard-loading">
            <Loader size="sm" />
            <Text c="dimmed" size="sm" mt="sm">{t("guard.loading")}</Text>
          </div>
        )}
        <Activity mode={data ? "visible" : "hidden"}>{children}</Activity>
      </>
    );
  }

  return (
    <>
      {readOnly && !loadError && (
        <Alert color="yellow" radius={0} py={6} data-testid="readonly-banner" data-why={readOnlyWhy ?? "lock"}>
          <Text size="sm">{t(readOnlyWhy === "newer" ? "guard.banner.newer" : "guard.banner.lock")}</Text>
        </Alert>
      )}
      {!readOnly && !loadError && <SaveFailure />}
      {body}
      {foreign !== null && (
        <Dialog onClose={() => {}} withCloseButton={false} closeOnClickOutside={false}
                closeOnEscape={false} centered title={<Text fw={700}>{t("guard.lock.title")}</Text>}>
          <Text size="sm" data-testid="foreign-lock">{t("guard.lock.text", foreign)}</Text>
          <Group justify="flex-end" mt="lg">
            <Button variant="default" onClick={() => answerLock(true)}>{t("guard.lock.readOnly")}</Button>
            <Button color="orange" onClick={() => answerLock(false)}>{t("guard.lock.continue")}</Button>
          </Group>
        </Dialog>
      )}
      {external && (
        <Dialog onClose={keepAsIs} centered title={<Text fw={700}>{t("guard.external.title")}</Text>}>
          <Text size="sm">{t("guard.external.text")}</Text>
          <Group justify="flex-end" mt="lg">
            <Button variant="default" onClick={keepAsIs}>{t("guard.external.keep")}</Button>
            <Button onClick={reloadNow}>{t("guard.external.reload")}</Button>
          </Group>
        </Dialog>
      )}
    </>
  );
}
