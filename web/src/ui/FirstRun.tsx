import { useState } from "react";
import { Alert, Button, Chip, Group, Paper, Stack, Text, TextInput, Title } from "@mantine/core";
import { cmd, actionLog } from "../lib/commands";
import { t } from "../lib/i18n";
import { useLang } from "./useLang";
import { joinPath as join, readPath, ROOT_NAME, storageErrorText } from "../settings/settings";
import { PathLine, pickFolder, pickUnavailable, usePlaces } from "../settings/PathField";

/** First-run setup: the user names the storage folder, typed or picked in the folder dialog. */
export function FirstRun({ onDone }: { onDone: () => void }) {
  useLang();
  const [path, setPath] = useState("");
  const places = usePlaces();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const reading = readPath(path, places.home);

  const pick = async () => {
    setError(null);
    setNote(null);
    try {
      const chosen = await pickFolder(t("setup.pickTitle"), places);
      if (chosen) setPath(chosen);
      else if (pickUnavailable()) setNote(t("dialog.none.folder"));
    } catch (e) {
      if (pickUnavailable()) setNote(t("dialog.none.folder"));
      else setError(String((e as Error).message ?? e));
    }
  };

  const submit = async () => {
    // "~" is the home folder; anything else goes as typed, and the back end refuses a relative path.
    const target = reading.kind === "absolute" ? reading.path : path.trim();
    if (!target) { setError(t("setup.empty")); return; }
    setBusy(true);
    setError(null);
    try {
      await cmd.initStorageRoot(target);
      actionLog.log("app", "ui", "storage.pick", { result: "clean" });
      onDone();
    } catch (e) {
      setError(storageErrorText(String((e as Error).message ?? e), target, (p) => t("settings.storage.denied", p)));
    } finally {
      setBusy(false);
    }
  };

  const quick = (["home", "desktop", "downloads"] as const).filter((k) => places[k]);

  return (
    <div className="firstrun">
      <Paper className="firstrun-card" radius="lg" p={36} withBorder>
        <Stack gap="lg">
          <Stack gap={6}>
            <Text className="eyebrow">{t("setup.eyebrow")}</Text>
            <Title order={1} className="firstrun-title">{t("setup.title")}</Title>
            <Text c="dimmed" size="sm" lh={1.6}>{t("setup.lead")}</Text>
          </Stack>
          <form onSubmit={(e) => { e.preventDefault(); void submit(); }}>
            <Stack gap="md">
              <Group gap="sm" align="flex-end" wrap="nowrap">
                <TextInput className="firstrun-path" label={t("setup.path")} description={t("setup.pathHint")}
                           placeholder={t("setup.placeholder")} value={path} name="storage-root"
                           onChange={(e) => setPath(e.currentTarget.value)} disabled={busy}
                           classNames={{ input: "mono-input" }} />
                <Button variant="default" onClick={() => void pick()} disabled={busy} data-testid="pick-folder">{t("setup.pick")}</Button>
              </Group>
              <PathLine reading={reading} testId="setup-resolved" />
              {note && <Text size="xs" c="dimmed" data-testid="setup-nodialog">{note}</Text>}
              {quick.length > 0 && (
                <Group gap={8}>
                  <Text size="xs" c="dimmed">{t("setup.places")}:</Text>
                  {quick.map((k) => (
                    <Chip key={k} size="xs" variant="outline" checked={false}
                          onClick={() => setPath(join(places[k]!, ROOT_NAME))}>{t("setup.place." + k)}</Chip>
                  ))}
                </Group>
              )}
              {error && <Alert color="red" variant="light" data-testid="setup-error">{error}</Alert>}
              <Group justify="space-between" mt="xs">
                <Text size="xs" c="dimmed">{t("setup.note")}</Text>
                <Button type="submit" loading={busy} disabled={!path.trim()} data-testid="setup-submit">{t("setup.submit")}</Button>
              </Group>
            </Stack>
          </form>
        </Stack>
      </Paper>
    </div>
  );
}
