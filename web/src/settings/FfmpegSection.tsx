// FFmpeg in the settings: what the media layer found and where from, a path of the user's own,
// the download the server offers (with its progress) and the licence of the downloaded build.
import { useCallback, useEffect, useState } from "react";
import { Alert, Badge, Button, Code, Group, Stack, Text, TextInput } from "@mantine/core";
import { cmd, plugin } from "../lib/commands";
import { t } from "../lib/i18n";
import { DownloadBar, useDownloadProgress } from "./DownloadBar";
import { downloadError, ffmpegPathError, formatBytes, unreachable } from "./downloads";
import { pickUnavailable } from "./PathField";
import { NetReport } from "./NetReport";
import { change } from "../manage/useManage";
import { withSetting } from "./settings";

type Status = { available: boolean; ffmpeg: string | null; version: string | null; origin: string | null; encoders?: string[]; error: string | null };
type Offer = { have: boolean; can_download: boolean; version: string; bytes: number; have_version: string | null; update: boolean };

const ORIGINS = new Set(["settings", "download", "resources", "app", "path"]);

type EncoderTest = "testing" | "works" | "fails";

/** The hardware encoders ffmpeg lists, each tried on this machine (one after another: each run
 *  takes the graphics card for a moment); only those that passed count as available. */
function useEncoderTests(ffmpeg: string | null, encoders: string[] | undefined) {
  const [tests, setTests] = useState<Record<string, EncoderTest>>({});
  const key = (encoders ?? []).join(",");
  useEffect(() => {
    const list = key ? key.split(",") : [];
    setTests(Object.fromEntries(list.map((e) => [e, "testing" as EncoderTest])));
    if (!ffmpeg || !list.length) return;
    let live = true;
    void (async () => {
      for (const e of list) {
        let works = false;
        try { works = (await cmd.ffmpegTestEncoder(e)) === true; } catch { works = false; }
        if (!live) return;
        setTests((cur) => ({ ...cur, [e]: works ? "works" : "fails" }));
      }
    })();
    return () => { live = false; };
  }, [ffmpeg, key]);
  return tests;
}

function EncoderList({ tests }: { tests: Record<string, EncoderTest> }) {
  const names = Object.keys(tests);
  if (!names.length) return <Text size="xs" c="dimmed" data-testid="ffmpeg-encoders-none">{t("ffmpeg.encoders.none")}</Text>;
  return (
    <Stack gap={2} data-testid="ffmpeg-encoders">
      <Text size="xs" c="dimmed">{t("ffmpeg.encoders.title")}</Text>
      {names.map((e) => (
        <Group key={e} gap="xs" data-encoder={e} data-test={tests[e]}>
          <Text size="xs" className="mono-input">{e}</Text>
          <Badge size="xs" variant="light" color={tests[e] === "works" ? "teal" : tests[e] === "fails" ? "gray" : "blue"}>
            {t("ffmpeg.encoder." + tests[e])}
          </Badge>
        </Group>
      ))}
    </Stack>
  );
}

export function FfmpegSection({ s, readOnly }: { s: Record<string, any>; readOnly: boolean }) {
  const [status, setStatus] = useState<Status | null>(null);
  const [offer, setOffer] = useState<Offer | null>(null);
  const [offerError, setOfferError] = useState<unknown>(null);
  const [path, setPath] = useState(typeof s.ffmpegPath === "string" ? s.ffmpegPath : "");
  const [fetching, setFetching] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [license, setLicense] = useState<string | null>(null);
  // What the check of a path of the user's own found, at its field; a dialog that cannot open.
  const [pathError, setPathError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [pickNote, setPickNote] = useState<string | null>(null);
  const progress = useDownloadProgress("ffmpeg", fetching);

  const refresh = useCallback(async () => {
    try { setStatus(await cmd.ffmpegStatus()); } catch (e) { setStatus({ available: false, ffmpeg: null, version: null, origin: null, error: String((e as Error)?.message ?? e) }); }
    try { setOffer(await cmd.ffmpegOffer()); setOfferError(null); } catch (e) { setOffer(null); setOfferError(e); }
  }, []);
  useEffect(() => { void refresh(); }, [refresh]);

  const fetchIt = async () => {
    setError(null);
    setFetching(true);
    try {
      await cmd.ffmpegFetch();
    } catch (e) {
      setError(e);
    } finally {
      setFetching(false);
      await refresh();
    }
  };
  const applyPath = async (value: string | null) => {
    setError(null);
    setPathError(null);
    const next = value && value.trim() ? value.trim() : null;
    // A path that is not there or does not run is not taken: the search would quietly use another.
    if (next) {
      setChecking(true);
      const problem = await ffmpegPathError(next);
      setChecking(false);
      if (problem) { setPathError(problem); return; }
    }
    try {
      await cmd.ffmpegSetPath(next);
      // Kept in the document, so the next start hands it to the back end again.
      if (!readOnly) change((d) => withSetting(d, "ffmpegPath", next), "settings");
      if (value === null) setPath("");
    } catch (e) {
      setError(e);
    }
    setStatus(null);
    await refresh();
  };
  const pick = async () => {
    try {
      setPickNote(null);
      const got = await plugin("dialog", "open", { options: { title: t("ffmpeg.custom.pickTitle"), multiple: false, directory: false } });
      if (typeof got === "string" && got) { setPath(got); setPathError(null); }
      else if (pickUnavailable()) setPickNote(t("dialog.none.file"));
    } catch { if (pickUnavailable()) setPickNote(t("dialog.none.file")); }
  };
  const showLicense = async () => {
    try { setLicense(String(await cmd.ffmpegLicense())); } catch (e) { setError(e); }
  };

  const origin = status?.origin && ORIGINS.has(status.origin) ? t("ffmpeg.origin." + status.origin) : status?.origin;
  const offerBytes = offer ? formatBytes(offer.bytes) : "";
  const encoderTests = useEncoderTests(status?.available ? status.ffmpeg : null, status?.encoders);
  const canFetch = !!offer && offer.can_download && (!offer.have || offer.update);
  return (
    <Stack gap="md" data-testid="ffmpeg-section">
      <Group gap="sm">
        <Text size="sm" fw={500}>{t("ffmpeg.status")}</Text>
        {status === null
          ? <Text size="sm" c="dimmed">{t("ffmpeg.checking")}</Text>
          : <Badge color={status.available ? "teal" : "red"} variant="light" data-testid="ffmpeg-status" data-available={String(status.available)}>
              {t(status.available ? "ffmpeg.available" : "ffmpeg.missing")}
            </Badge>}
      </Group>
      {status?.available && (
        <Stack gap={2}>
          <Text size="xs" data-testid="ffmpeg-origin" data-origin={status.origin ?? ""}>{t("ffmpeg.origin")}: {origin}</Text>
          <Text size="xs" c="dimmed" className="mono-input" data-testid="ffmpeg-path">{status.ffmpeg}</Text>
          {status.version && <Text size="xs" c="dimmed" data-testid="ffmpeg-version">{t("ffmpeg.version")}: {status.version}</Text>}
          <EncoderList tests={encoderTests} />
        </Stack>
      )}
      {status && !status.available && status.error && <Alert color="red" variant="light" data-testid="ffmpeg-error" lang="ru">{status.error}</Alert>}

      <Stack gap={4}>
        <Text size="xs" c="dimmed">{t("ffmpeg.download.hint")}</Text>
        {offer?.have_version && <Text size="xs" c="dimmed">{t("ffmpeg.downloaded", offer.have_version)}</Text>}
        {offer && !offer.can_download && !offer.have && <Text size="xs" c="dimmed">{t("ffmpeg.cannotDownload")}</Text>}
        <Group gap="xs">
          {canFetch && (
            <Button size="xs" onClick={() => void fetchIt()} loading={fetching} data-testid="ffmpeg-fetch">
              {t(offer!.have ? "ffmpeg.update" : "ffmpeg.download", offer!.version, offerBytes)}
            </Button>
          )}
          <Button size="xs" variant="default" onClick={() => void showLicense()} data-testid="ffmpeg-license">{t("ffmpeg.license")}</Button>
        </Group>
        {fetching && <DownloadBar id="ffmpeg" progress={progress} showFiles={false} />}
        {offerError !== null && <Alert color="red" variant="light">{downloadError(offerError)}</Alert>}
      </Stack>

      <Stack gap={4}>
        <Group gap="xs" align="flex-end">
          <TextInput style={{ flex: 1 }} label={t("ffmpeg.custom")} description={t("ffmpeg.custom.hint")} value={path} error={pathError ?? undefined}
            onChange={(e) => { setPath(e.currentTarget.value); setPathError(null); }} classNames={{ input: "mono-input" }} data-testid="ffmpeg-custom" placeholder="/usr/local/bin/ffmpeg" />
          <Button size="xs" variant="default" onClick={() => void pick()}>{t("ffmpeg.custom.pick")}</Button>
        </Group>
        {pickNote && <Text size="xs" c="dimmed" data-testid="ffmpeg-custom-nodialog">{pickNote}</Text>}
        <Group gap="xs" justify="flex-end">
          <Button size="xs" variant="default" onClick={() => void applyPath(null)} data-testid="ffmpeg-custom-reset">{t("ffmpeg.custom.reset")}</Button>
          <Button size="xs" disabled={!path.trim()} loading={checking} onClick={() => void applyPath(path)} data-testid="ffmpeg-custom-apply">{t("ffmpeg.custom.apply")}</Button>
        </Group>
      </Stack>

      {error !== null && <Alert color="red" variant="light" data-testid="ffmpeg-fetch-error">{downloadError(error)}</Alert>}
      {error !== null && unreachable(error) && <NetReport compact />}

      {license !== null && (
        <Stack gap={4}>
          <Group justify="space-between">
            <Text size="sm" fw={500}>{t("ffmpeg.license.title")}</Text>
            <Button size="xs" variant="subtle" onClick={() => setLicense(null)} data-testid="ffmpeg-license-close">{t("ffmpeg.license.close")}</Button>
          </Group>
          <Code block data-testid="ffmpeg-license-text" style={{ whiteSpace: "pre-wrap" }} lang="ru">{license}</Code>
        </Stack>
      )}
    </Stack>
  );
}
