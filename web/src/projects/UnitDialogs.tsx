// What a wake or a save of a unit's home asks or tells: the home changed outside (the user picks
// which version the file keeps, the other is set aside), a home that does not open, wake progress.
import { useState, useSyncExternalStore } from "react";
import { Button, Group, Notification, Progress, Stack, Text } from "@mantine/core";
import { t } from "../lib/i18n";
import { Dialog } from "../ui/Dialog";
import {
  dismissProblem, listUnits, resolveChangedHome, subscribeUnits, unitProblems, type UnitProblem, type UnitView,
} from "../tracker/unitsApi";

const fileName = (p: string) => p.split(/[\\/]/).pop() ?? p;

let problemsCache: { key: string; list: UnitProblem[] } = { key: "", list: [] };
function problemsSnapshot(): UnitProblem[] {
  const list = unitProblems();
  const key = JSON.stringify(list);
  if (key !== problemsCache.key) problemsCache = { key, list };
  return problemsCache.list;
}

function ChangedDialog({ p }: { p: Extract<UnitProblem, { kind: "changed" }> }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const choose = async (keep: "page" | "disk") => {
    setBusy(true);
    setError(null);
    const res = await resolveChangedHome(p.unitId, keep);
    setBusy(false);
    if (!res.ok) setError(res.why);
  };
  return (
    <Dialog onClose={() => dismissProblem(p.unitId, "changed")} centered title={t("units.changed.title")} data-testid="unit-changed">
      <Stack gap="sm">
        <Text size="sm">{t("units.changed.text", fileName(p.file), p.name)}</Text>
        {error !== null && <Text size="sm" c="red" data-testid="unit-changed-error">{t("units.changed.failed", error)}</Text>}
        <Group justify="flex-end" gap="xs">
          <Button size="xs" variant="subtle" disabled={busy} onClick={() => dismissProblem(p.unitId, "changed")}>{t("units.changed.later")}</Button>
          <Button size="xs" variant="light" loading={busy} data-testid="unit-keep-disk" onClick={() => void choose("disk")}>{t("units.changed.keepDisk")}</Button>
          <Button size="xs" loading={busy} data-testid="unit-keep-page" onClick={() => void choose("page")}>{t("units.changed.keepPage")}</Button>
        </Group>
      </Stack>
    </Dialog>
  );
}

function DamagedDialog({ p }: { p: Extract<UnitProblem, { kind: "damaged" }> }) {
  return (
    <Dialog onClose={() => dismissProblem(p.unitId, "damaged")} centered title={t("units.damaged.title")} data-testid="unit-damaged">
      <Stack gap="sm">
        <Text size="sm">{t("units.damaged.text", fileName(p.file), p.name, p.why)}</Text>
        <Group justify="flex-end">
          <Button size="xs" onClick={() => dismissProblem(p.unitId, "damaged")}>{t("units.damaged.ok")}</Button>
        </Group>
      </Stack>
    </Dialog>
  );
}

function WakeNotice({ view }: { view: UnitView }) {
  const p = view.progress!;
  const value = p.stage === "read" ? (p.total > 0 ? (p.done / p.total) * 70 : 0) : p.stage === "parse" ? 80 : p.stage === "apply" ? 90 : 100;
  return (
    <Notification withCloseButton={false} title={t("units.wake.title", view.unit.name)} data-testid="unit-wake">
      <Text size="xs" c="dimmed">{t("units.wake." + p.stage)}</Text>
      <Progress value={value} size="sm" mt={4} />
    </Notification>
  );
}

export function UnitDialogs() {
  const problems = useSyncExternalStore(subscribeUnits, problemsSnapshot);
  const views = useSyncExternalStore(subscribeUnits, listUnits);
  const waking = views.filter((v) => v.progress !== null);
  const first = problems[0];
  return (
    <>
      {waking.length > 0 && (
        <Stack gap={8} style={{ position: "fixed", left: 16, bottom: 16, zIndex: 300, width: 320 }}>
          {waking.map((v) => <WakeNotice key={v.unit.id} view={v} />)}
        </Stack>
      )}
      {first?.kind === "changed" && <ChangedDialog key={"c" + first.unitId} p={first} />}
      {first?.kind === "damaged" && <DamagedDialog key={"d" + first.unitId + first.file} p={first} />}
    </>
  );
}
