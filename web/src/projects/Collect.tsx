// Collecting a project into one ZIP archive beside its folder, with progress and a cancel.
import { useEffect, useRef, useState } from "react";
import { Alert, Button, Group, List, Progress, Stack, Text } from "@mantine/core";
import { cmd, onEvent } from "../lib/commands";
import { revealPath } from "../lib/reveal";
import { t } from "../lib/i18n";
import { useLang } from "../ui/useLang";
import { Dialog } from "../ui/Dialog";
import { store } from "../tracker/store";
import type { FsNode } from "./tree";
import { startCollect, type CollectState } from "./collect";

export function CollectDialog({ root, onClose }: { root: string; onClose: () => void }) {
  useLang();
  const [state, setState] = useState<CollectState>({ kind: "preparing" });
  const run = useRef<ReturnType<typeof startCollect> | null>(null);
  const [cancel, setCancel] = useState<"none" | "asked" | "sent">("none");
  const [revealFailed, setRevealFailed] = useState<string | null>(null);

  useEffect(() => {
    const r = startCollect(root, {
      flush: () => store.flush(),
      scan: async (d) => (await cmd.projfsScan(d)) as FsNode[],
      freeZip: async (p, n) => String(await cmd.collectFreeZip(p, n)),
      // No media-pool items: the project's own files are what it is made of.
      collectZip: (job, out, items) => cmd.collectZip(job, out, items, [], null, ""),
      abortJob: (job) => cmd.abortJob(job),
      listen: onEvent,
    }, setState);
    run.current = r;
    return () => r.drop();
  }, [root]);

  const running = state.kind === "preparing" || state.kind === "running";
  // The run stops at its next file or chunk once the back end has the word.
  const stop = () => {
    setCancel("asked");
    void run.current?.cancel().then(() => setCancel("sent"));
  };
  const close = () => { if (running) stop(); onClose(); };

  return (
    <Dialog onClose={close} centered size="lg" title={<Text fw={700}>{t("projects.collect.title")}</Text>}>
      <Stack gap="sm" data-testid="collect" data-state={state.kind}>
        {running && (
          <>
            <Progress value={state.kind === "running" ? state.ratio * 100 : 0} animated data-testid="collect-progress" />
            {state.kind === "running" && <Text size="sm">{t("projects.collect.running", state.done, state.total)}</Text>}
            <Group justify="flex-end">
              <Button variant="default" color="red" loading={cancel !== "none"} onClick={stop} data-testid="collect-cancel" data-cancel={cancel}>{t("projects.collect.cancel")}</Button>
            </Group>
          </>
        )}
        {state.kind === "error" && <Alert color="red"><Text size="sm">{state.text}</Text></Alert>}
        {state.kind === "done" && (
          <>
            {state.result.path
              ? <Text size="sm" data-testid="collect-path" data-path={state.result.path}>{t("projects.collect.done", state.result.path)}</Text>
              : <Alert color={state.result.cancelled ? "gray" : "red"} data-testid="collect-none">
                  <Text size="sm">{t(state.result.cancelled ? "projects.collect.cancelled" : "projects.collect.failed")}</Text>
                </Alert>}
            {(state.result.failed.length > 0 || state.missing.length > 0) && (
              <Stack gap={4}>
                <Text size="sm" fw={600}>{t("projects.collect.skipped")}</Text>
                <List size="xs" data-testid="collect-skipped">
                  {state.missing.map((m) => <List.Item key={"m" + m}>{m} — {t("projects.collect.missingLink")}</List.Item>)}
                  {state.result.failed.map((f, i) => <List.Item key={i}>{f.src} — {f.why}</List.Item>)}
                </List>
              </Stack>
            )}
            {revealFailed && <Alert color="gray" withCloseButton onClose={() => setRevealFailed(null)} data-testid="collect-reveal-failed">
              <Text size="sm">{revealFailed}</Text></Alert>}
            <Group justify="flex-end">
              {state.result.path && (
                <Button variant="default" data-testid="collect-reveal" onClick={() => {
                  setRevealFailed(null);
                  void revealPath(state.result.path!).then(setRevealFailed);
                }}>
                  {t("projects.collect.reveal")}
                </Button>
              )}
              <Button onClick={onClose} data-testid="collect-close">{t("projects.collect.closeBtn")}</Button>
            </Group>
          </>
        )}
      </Stack>
    </Dialog>
  );
}
