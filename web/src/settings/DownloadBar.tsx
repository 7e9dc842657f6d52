// The progress bar of one download, fed by the models:progress events whose `model` is the item's id.
import { useEffect, useState } from "react";
import { Progress as Bar, Stack, Text } from "@mantine/core";
import { onEvent } from "../lib/commands";
import { t } from "../lib/i18n";
import { nextProgress, type Progress, type ProgressEvent } from "./downloads";

/** The item's progress while `active`; it starts again from nothing when a new run begins. */
export function useDownloadProgress(id: string, active: boolean): Progress | null {
  const [progress, setProgress] = useState<Progress | null>(null);
  useEffect(() => {
    if (!active) return;
    setProgress(null);
    return onEvent("models:progress", (payload) => {
      const ev = payload as ProgressEvent;
      if (!ev || ev.model !== id) return;
      setProgress((prev) => nextProgress(prev, ev));
    });
  }, [id, active]);
  return active ? progress : null;
}

export function DownloadBar({ id, progress, showFiles = true }: { id: string; progress: Progress | null; showFiles?: boolean }) {
  const ratio = progress?.ratio ?? null;
  const pct = ratio === null ? null : Math.floor(ratio * 100);
  const what = ratio === null ? t("dl.progress.unknown") : t("dl.progress.pct", pct);
  return (
    <Stack gap={2} data-testid={"progress-" + id} data-ratio={ratio === null ? "" : String(ratio)}>
      <Bar value={ratio === null ? 100 : ratio * 100} animated={ratio === null} striped={ratio === null} size="sm" />
      <Text size="xs" c="dimmed">
        {showFiles && progress && progress.asset ? t("dl.progress.file", progress.file, progress.files, progress.asset) + " · " : ""}{what}
      </Text>
    </Stack>
  );
}
