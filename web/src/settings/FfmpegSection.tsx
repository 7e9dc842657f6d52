// FFmpeg in the settings: what the media layer found and where from, a path of the user's own,
// the download the server offers (with its progress) and the licence of the downloaded build.
import { useCallback, useEffect, useState } from "react";
import { Alert, Badge, Button, Code, Group, Stack, Text, TextInput } from "@mantine/core";
import { cmd, plugin } from "../lib/commands";
import { t } from "../lib/i18n";
import { DownloadBar, useDownloadProgress } from "./DownloadBar";
import { downloadError, formatBytes, unreachable } from "./downloads";
import { NetReport } from "./NetReport";
import { change } from "../manage/useManage";
import { withSetting } from "./settings";

type Status = { available: boolean; ffmpeg: string | null; version: string | null; origin: string | null; encoders?: string[]; error: string | null };
type Offer = { have: boolean; can_download: boolean; version: string; bytes: number; have_version: string | null; update: boolean };

const ORIGINS = new Set(["settings", "download", "resources", "app", "path"]);

export function FfmpegSection({ s, readOnly }: { s: Record<string, any>; readOnly: boolean }) {
  const [status, setStatus] = useState<Status | null>(null);
  const [offer, setOffer] = useState<Offer | null>(null);
  const [offerError, setOfferError] = useState<unknown>(null);
  const [path, setPath] = useState(typeof s.ffmpegPath === "string" ? s.ffmpegPath : "");
  const [fetching, setFetching] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [license, setLicense] = useState<string | null>(null);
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
    const next = value && value.trim() ? value.trim() : null;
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
      const got = await plugin("dialog", "open", { options: { title: t("ffmpeg.custom.pickTitle"), multiple: false, directory: false } });
      if (typeof got === "string" && got) setPath(got);
    } catch { /* the dialog was closed */ }
  };
  const showLicense = async () => {
    try { setLicense(String(await cmd.ffmpegLicense())); } catch (e) { setError(e); }
  };

  const origin = status?.origin && ORIGINS.has(status.origin) ? t("ffmpeg.origin." + status.origin) : status?.origin;
  const offerBytes = offer ? formatBytes(offer.bytes) : "";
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
          {status.encoders && status.encoders.length > 0 && <Text size="xs" c="dimmed">{t("ffmpeg.encoders", status.encoders.join(", "))}</Text>}
        </Stack>
      )}
      {status && !status.available && status.error && <Alert color="red" variant="light" data-testid="ffmpeg-error">{status.error}</Alert>}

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
          <TextInput style={{ flex: 1 }} label={t("ffmpeg.custom")} description={t("ffmpeg.custom.hint")} value={path}
            onChange={(e) => setPath(e.currentTarget.value)} classNames={{ input: "mono-input" }} data-testid="ffmpeg-custom" placeholder="/usr/local/bin/ffmpeg" />
          <Button size="xs" variant="default" onClick={() => void pick()}>{t("ffmpeg.custom.pick")}</Button>
        </Group>
        <Group gap="xs" justify="flex-end">
          <Button size="xs" variant="default" onClick={() => void applyPath(null)} data-testid="ffmpeg-custom-reset">{t("ffmpeg.custom.reset")}</Button>
          <Button size="xs" disabled={!path.trim()} onClick={() => void applyPath(path)} data-testid="ffmpeg-custom-apply">{t("ffmpeg.custom.apply")}</Button>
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
          <Code block data-testid="ffmpeg-license-text" style={{ whiteSpace: "pre-wrap" }}>{license}</Code>
        </Stack>
      )}
    </Stack>
  );
}
