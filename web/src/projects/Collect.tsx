// Collecting a project into one ZIP archive beside its folder, with progress and a cancel.
import { useEffect, useRef, useState } from "react";
import { Alert, Button, Group, List, Progress, Stack, Text } from "@mantine/core";
import { cmd, onEvent, plugin } from "../lib/commands";
import { t } from "../lib/i18n";
import { useLang } from "../ui/useLang";
import { Dialog } from "../ui/Dialog";
import { store } from "../tracker/store";
import { baseName, collectItems, collectRatio, parentOf, uniqueId, type FsNode } from "./tree";
import { errorText } from "./common";

type Result = { path: string | null; copied: number; bytes: number; failed: { src: string; why: string }[]; cancelled: boolean };
type State =
  | { kind: "preparing" }
  | { kind: "running"; done: number; total: number; ratio: number }
  | { kind: "done"; result: Result; missing: string[] }
  | { kind: "error"; text: string };

export function CollectDialog({ root, onClose }: { root: string; onClose: () => void }) {
  useLang();
  const [state, setState] = useState<State>({ kind: "preparing" });
  const job = useRef("collect:" + uniqueId());
  const [cancelling, setCancelling] = useState(false);

  useEffect(() => {
    let live = true;
    const id = job.current;
    const off = onEvent("export:progress", (p: any) => {
      if (!live || p?.job !== id) return;
      setState({ kind: "running", done: Number(p.done) || 0, total: Number(p.total) || 0, ratio: collectRatio(p) });
    });
    void (async () => {
      try {
        // What is open in memory goes to its home file first, so the archive holds the last word.
        await store.flush().catch(() => {});
        const top = baseName(root);
        const { items, missing } = await collectItems(root, top, async (d) => (await cmd.projfsScan(d)) as FsNode[]);
        const out = String(await cmd.collectFreeZip(parentOf(root) || ".", top));
        if (!live) return;
        setState({ kind: "running", done: 0, total: items.length, ratio: 0 });
        const result = (await cmd.collectZip(id, out, items, [], null, "")) as Result;
        if (live) setState({ kind: "done", result, missing });
      } catch (e) {
        if (live) setState({ kind: "error", text: errorText(e) });
      }
    })();
    return () => { live = false; off(); };
  }, [root]);

  const running = state.kind === "preparing" || state.kind === "running";
  const cancel = () => { setCancelling(true); void cmd.abortJob(job.current).catch(() => {}); };
  const close = () => { if (running) cancel(); onClose(); };

  return (
    <Dialog onClose={close} centered size="lg" title={<Text fw={700}>{t("projects.collect.title")}</Text>}>
      <Stack gap="sm" data-testid="collect" data-state={state.kind}>
        {running && (
          <>
            <Progress value={state.kind === "running" ? state.ratio * 100 : 0} animated data-testid="collect-progress" />
            {state.kind === "running" && <Text size="sm">{t("projects.collect.running", state.done, state.total)}</Text>}
            <Group justify="flex-end">
              <Button variant="default" color="red" loading={cancelling} onClick={cancel} data-testid="collect-cancel">{t("projects.collect.cancel")}</Button>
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
            <Group justify="flex-end">
              {state.result.path && (
                <Button variant="default" onClick={() => void plugin("opener", "reveal_item_in_dir", { path: state.result.path }).catch(() => {})}>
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
