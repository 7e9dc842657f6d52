// The graphics card, and what the back end holds of the engine switches for its next start (they
// follow the Engine section's flags).
import { useEffect, useState } from "react";
import { Alert, Badge, Button, Group, SegmentedControl, Stack, Text, Title } from "@mantine/core";
import { cmd } from "../lib/commands";
import { t } from "../lib/i18n";
import { START_KEYS } from "./startPrefs";

type Prefs = { isolation: boolean; render: boolean; canvas: boolean; neuroAvoid: string | null };
const GPU_PREFS = ["power", "save", "system"] as const;

export function GpuSection() {
  const [pref, setPref] = useState<string | null>(null);
  const [prefs, setPrefs] = useState<Prefs | null>(null);
  const [error, setError] = useState<string | null>(null);
  const fail = (e: unknown) => setError(String((e as Error)?.message ?? e));
  useEffect(() => {
    cmd.gpuChoice().then((c: any) => setPref(typeof c?.pref === "string" ? c.pref : "power"), fail);
    cmd.enginePrefs().then((p) => setPrefs(p as Prefs), fail);
  }, []);
  const choose = async (value: string) => {
    setError(null);
    try { await cmd.gpuSetPref(value); setPref(value); } catch (e) { fail(e); }
  };
  const clearAvoid = async () => {
    setError(null);
    // Only an empty text lifts it; null would leave it as it is.
    try { setPrefs((await cmd.enginePrefs({ neuroAvoid: "" })) as Prefs); } catch (e) { fail(e); }
  };
  return (
    <Stack gap="md" data-testid="gpu-section">
      <Group justify="space-between" wrap="nowrap" align="flex-start" className="settings-row">
        <Stack gap={2} style={{ flex: 1 }}>
          <Text size="sm" fw={500}>{t("gpu.pref")}</Text>
          <Text size="xs" c="dimmed">{t("gpu.pref.hint")}</Text>
        </Stack>
        <SegmentedControl size="xs" value={pref ?? "power"} disabled={pref === null} data-setting="gpuPref"
          data={GPU_PREFS.map((v) => ({ value: v, label: t("gpu.pref." + v) }))} onChange={(v) => void choose(v)} />
      </Group>
      <Title order={5}>{t("gpu.start")}</Title>
      <Text size="xs" c="dimmed">{t("gpu.start.hint")}</Text>
      {START_KEYS.map((k) => (
        <Group key={k} justify="space-between" className="settings-row">
          <Text size="sm">{t("gpu.start." + k)}</Text>
          {prefs && (
            <Badge size="sm" variant="light" color={prefs[k] ? "teal" : "gray"} data-engine-pref={k} data-on={String(prefs[k])}>
              {t(prefs[k] ? "gpu.on" : "gpu.off")}
            </Badge>
          )}
        </Group>
      ))}
      {prefs?.neuroAvoid && (
        <Group gap="xs">
          <Text size="xs">{t("gpu.neuroAvoid", prefs.neuroAvoid)}</Text>
          <Button size="xs" variant="subtle" onClick={() => void clearAvoid()}>{t("gpu.neuroAvoid.clear")}</Button>
        </Group>
      )}
      {error && <Alert color="red" variant="light">{error}</Alert>}
    </Stack>
  );
}
