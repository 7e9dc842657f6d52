// A folder field: typed or picked, "~" read as the home folder, and the full path shown before
// anything is made there.
import { useEffect, useState } from "react";
import { Button, Group, Stack, Text, TextInput } from "@mantine/core";
import { cmd } from "../lib/commands";
import { core } from "../lib/core";
import { t } from "../lib/i18n";
import { proposedFolder, readPath, type PathReading } from "./settings";

export type Places = { home?: string | null; desktop?: string | null; downloads?: string | null };

let placesAsked: Promise<Places> | null = null;

/** The user's places (home, desktop, downloads), asked once per page. */
export function usePlaces(): Places {
  const [places, setPlaces] = useState<Places>({});
  useEffect(() => {
    let live = true;
    placesAsked ??= cmd.diskPlaces().then((p) => (p ?? {}) as Places, () => { placesAsked = null; return {}; });
    void placesAsked.then((p) => { if (live) setPlaces(p); });
    return () => { live = false; };
  }, []);
  return places;
}

/**
 * Picks a folder in the dialog. For the storage folder (`propose`, as the first-run setup asks) a
 * shared place (home, desktop …) stands for a folder inside it; any other folder is taken as chosen,
 * since a proposed one may not exist or not be the user's choice.
 */
export async function pickFolder(title: string, places: Places, { propose = true, name }: { propose?: boolean; name?: string } = {}): Promise<string | null> {
  const chosen = await cmd.pickDirectory(title);
  if (typeof chosen !== "string" || !chosen) return null;
  return propose ? proposedFolder(chosen, [places.home, places.desktop, places.downloads], name) : chosen;
}

/**
 * Whether a dialog that came back empty means that none could open: the browser face has no
 * window of its own to show one in, so nobody was asked. The screens then say so and leave the
 * typed path to the user.
 */
export const pickUnavailable = () => core().transport.kind === "bridge";

export function PathLine({ reading, testId }: { reading: PathReading; testId: string }) {
  if (reading.kind === "empty") return null;
  if (reading.kind === "absolute")
    return <Text size="xs" c="dimmed" data-testid={testId} data-path={reading.path}>{t("settings.path.full", reading.path)}</Text>;
  return (
    <Text size="xs" c="orange" data-testid={testId} data-relative="1">
      {t(reading.kind === "nohome" ? "settings.path.noHome" : "settings.path.relative", reading.text)}
    </Text>
  );
}

/** A folder field; `propose` only where it names the storage folder (see pickFolder). */
export function PathField({ label, description, value, onChange, pickTitle, disabled, name, testId, placeholder, propose = false }: {
  label: string; description?: string; value: string; onChange: (v: string) => void; pickTitle: string;
  disabled?: boolean; name: string; testId: string; placeholder?: string; propose?: boolean;
}) {
  const places = usePlaces();
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const reading = readPath(value, places.home);
  const pick = async () => {
    setError(null);
    setNote(null);
    try {
      const p = await pickFolder(pickTitle, places, { propose });
      if (p) onChange(p);
      else if (pickUnavailable()) setNote(t("dialog.none.folder"));
    } catch (e) {
      if (pickUnavailable()) setNote(t("dialog.none.folder"));
      else setError(String((e as Error)?.message ?? e));
    }
  };
  return (
    <Stack gap={4}>
      <Group gap="sm" align="flex-end" wrap="nowrap">
        <TextInput style={{ flex: 1 }} label={label} description={description} value={value} name={name} disabled={disabled}
          placeholder={placeholder} classNames={{ input: "mono-input" }} error={error ?? undefined}
          onChange={(e) => onChange(e.currentTarget.value)} />
        <Button variant="default" disabled={disabled} onClick={() => void pick()} data-testid={testId + "-pick"}>{t("settings.path.pick")}</Button>
      </Group>
      <PathLine reading={reading} testId={testId + "-resolved"} />
      {note && <Text size="xs" c="dimmed" data-testid={testId + "-nodialog"}>{note}</Text>}
    </Stack>
  );
}

/** The full path a field stands for, or null when it names none (empty, relative, no home). */
export const fullPath = (value: string, places: Places): string | null => {
  const r = readPath(value, places.home);
  return r.kind === "absolute" ? r.path : null;
};
