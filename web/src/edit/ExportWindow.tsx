// The export window: the format and its options, size, sound, name and folder; "Экспортировать"
// puts the export in the queue. The single-frame window shares its name and folder fields.
import { useEffect, useMemo, useState } from "react";
import { Alert, Button, Checkbox, Group, NumberInput, SegmentedControl, Select, Stack, Text, TextInput } from "@mantine/core";
import { Dialog } from "../ui/Dialog";
import { cmd } from "../lib/commands";
import { t } from "../lib/i18n";
import { store, useStore } from "../tracker/store";
import { engineFlagOn } from "../tracker/document";
import { pickUnavailable } from "../settings/PathField";
import {
  AUDIO_CHANNELS, AUDIO_RATES, PROFILES, alphaOffered, audioCodecs, depthChoices, fillTemplate, formatOf, hasSound,
  offeredFormats, rateChoices, type Format, type QualityId, type RateMode, type SizeChoice,
} from "./formats";
import { FRAME_FORMATS, FRAME_SCALES, chosenEncoder, defaultChoices, frameSpec, type ExportChoices } from "./spec";
import { ffmpegRoute, startRun } from "./run";
import { encoderSurvey, engineSettings, exportQueue, liveDeps, type Survey } from "./live";
import { compTotal, type CompLookup, type Composition } from "./comp";

export const NAME_TEMPLATE = "{композиция}_{версия}";

const formatLabel = (f: Format) => f.label || t("edit.format." + f.id);

function useSurvey(): Survey | null {
  const [s, setS] = useState<Survey | null>(null);
  useEffect(() => { let live = true; void encoderSurvey().then((v) => { if (live) setS(v); }); return () => { live = false; }; }, []);
  return s;
}

/** A number field's change: a whole number reaches `fn`, a cleared field undefined; a text still
 *  being typed ("1.", "-") is left to the field, so the value under it does not jump. */
export const onNumber = (fn: (v: number | undefined) => void) => (v: string | number) => {
  if (typeof v === "number" && Number.isFinite(v)) fn(v);
  else if (v === "") fn(undefined);
};

/** The folder field: typed, or picked where a dialog can open. */
function FolderField({ dir, setDir }: { dir: string; setDir: (v: string) => void }) {
  return (
    <Group gap="xs" align="end" wrap="nowrap">
      <TextInput style={{ flex: 1 }} label={t("edit.export.dir")} placeholder={t("edit.export.dirNone")} value={dir}
        onChange={(e) => setDir(e.currentTarget.value)} name="export-dir" data-testid="export-dir" />
      {!pickUnavailable() && (
        <Button variant="default" onClick={async () => { const d = await cmd.pickDirectory(t("edit.export.dir")); if (d) setDir(d); }}>
          {t("edit.export.pick")}
        </Button>
      )}
    </Group>
  );
}

async function existingNames(dir: string): Promise<string[]> {
  if (!dir) return [];
  try { const v = await cmd.exportList(dir); return Array.isArray(v) ? v.map(String) : []; } catch { return []; }
}

function useGpuOn(): boolean {
  return useStore((s) => engineFlagOn(s.data?.settings, "export"));
}

const engineNow = () => engineSettings(store.get().data?.settings);

export function ExportWindow({ comp, lookup, ownerId, onClose }: { comp: Composition; lookup: CompLookup; ownerId: string | null; onClose: () => void }) {
  const survey = useSurvey();
  const gpuOn = useGpuOn();
  const [c, setC] = useState<ExportChoices>(() => defaultChoices(NAME_TEMPLATE));
  const [dir, setDir] = useState("");
  const set = (patch: Partial<ExportChoices>) => setC((cur) => ({ ...cur, ...patch }));
  const list = survey?.list ?? [];
  const formats = useMemo(() => offeredFormats(list), [list]);
  const f = formatOf(c.format);
  const enc = survey ? chosenEncoder(f, survey) : null;
  const rates = rateChoices(f, enc);
  const depths = depthChoices(f, list);
  const codecs = audioCodecs(f);
  const sound = hasSound(f);

  const start = async () => {
    const name = fillTemplate(c.name, { comp: comp.name, date: new Date(), w: comp.w, h: comp.h }, await existingNames(dir));
    const choices = { ...c, name };
    const encoders = survey ?? { list: [], tested: null };
    const route = ffmpegRoute(gpuOn, (k) => t(k));
    exportQueue.add(comp.name + " → " + formatLabel(f), (report) =>
      startRun({ comp, lookup, choices, encoders, gpuOn, route, dir: dir.trim() || null, engine: engineNow() }, liveDeps(ownerId), report));
    onClose();
  };

  return (
    <Dialog onClose={onClose} title={t("edit.export.title", comp.name)} size="lg" data-testid="export-window">
      <Stack gap="sm">
        {survey && !survey.available && (
          <Alert color="yellow" data-testid="export-no-ffmpeg">{t("edit.export.noFfmpeg", survey.error ?? "")}</Alert>
        )}
        <Text size="xs" c="dimmed">{t("edit.export.facts", comp.w, comp.h, comp.fps, compTotal(comp).toFixed(2))}</Text>
        <Select label={t("edit.export.format")} data={formats.map((x) => ({ value: x.id, label: formatLabel(x) }))}
          value={f.id} onChange={(v) => v && set({ format: v, profile: undefined, depth: undefined, rateMode: "quality", audioCodec: undefined })}
          allowDeselect={false} data-testid="export-format" />
        {f.kind !== "audio" && (
          <SegmentedControl value={c.quality} onChange={(v) => set({ quality: v as QualityId })} data-testid="export-quality"
            data={(["high", "normal", "light"] as const).map((q) => ({ value: q, label: t("edit.quality." + q) }))} />
        )}
        <Group grow>
          {f.profiles && (
            <Select label={t("edit.export.profile")} allowDeselect={false} data-testid="export-profile"
              data={PROFILES[f.profiles].map((p) => ({ value: p.id, label: p.label || t("edit.export.profileAuto") }))}
              value={c.profile ?? (f.profiles === "prores" ? "hq" : f.profiles === "dnxhr" ? "sq" : "")} onChange={(v) => set({ profile: v ?? undefined })} />
          )}
          {depths.length > 0 && (
            <Select label={t("edit.export.depth")} allowDeselect={false} data={depths.map((d) => ({ value: String(d), label: t("edit.export.bits", d) }))}
              value={String(c.depth ?? 8)} onChange={(v) => set({ depth: Number(v) })} />
          )}
          {f.gop && <NumberInput label={t("edit.export.gop")} min={0} value={c.gop ?? 0} onChange={onNumber((v) => set({ gop: v ?? 0 }))} />}
        </Group>
        {alphaOffered(f, c.profile) && (
          <Checkbox label={t("edit.export.alpha")} checked={c.alpha === true} onChange={(e) => set({ alpha: e.currentTarget.checked })} />
        )}
        {rates.length > 1 && (
          <Group grow align="end">
            <Select label={t("edit.export.rate")} allowDeselect={false} value={c.rateMode} data-testid="export-rate"
              data={rates.map((m) => ({ value: m, label: t("edit.rate." + m) }))} onChange={(v) => set({ rateMode: (v ?? "quality") as RateMode })} />
            {(c.rateMode === "cbr" || c.rateMode === "vbr" || c.rateMode === "vbr2") && (
              <NumberInput label={t("edit.export.mbps")} min={0.1} value={c.mbps ?? 10} onChange={onNumber((v) => set({ mbps: v }))} />
            )}
            {(c.rateMode === "vbr" || c.rateMode === "vbr2") && (
              <NumberInput label={t("edit.export.maxMbps")} min={0.1} value={c.maxMbps ?? 15} onChange={onNumber((v) => set({ maxMbps: v }))} />
            )}
            {c.rateMode === "size" && (
              <NumberInput label={t("edit.export.sizeMb")} min={1} value={c.sizeMb ?? 50} onChange={onNumber((v) => set({ sizeMb: v }))} />
            )}
          </Group>
        )}
        {f.kind !== "audio" && (
          <Group grow align="end">
            <Select label={t("edit.export.size")} allowDeselect={false} value={c.size} data-testid="export-size"
              data={(["full", "50", "25", "custom"] as const).map((s) => ({ value: s, label: t("edit.size." + s) }))}
              onChange={(v) => set({ size: (v ?? "full") as SizeChoice, custom: c.custom ?? { w: comp.w, h: comp.h } })} />
            {c.size === "custom" && (<>
              <NumberInput label={t("edit.export.width")} min={16} max={16384} value={c.custom?.w ?? comp.w}
                onChange={onNumber((v) => set({ custom: { w: v ?? comp.w, h: c.custom?.h ?? comp.h } }))} />
              <NumberInput label={t("edit.export.height")} min={16} max={16384} value={c.custom?.h ?? comp.h}
                onChange={onNumber((v) => set({ custom: { w: c.custom?.w ?? comp.w, h: v ?? comp.h } }))} />
              <Select label={t("edit.export.fit")} allowDeselect={false} value={c.fit ?? "fit"}
                data={[{ value: "fit", label: t("edit.fit.fit") }, { value: "fill", label: t("edit.fit.fill") }]}
                onChange={(v) => set({ fit: v === "fill" ? "fill" : "fit" })} />
            </>)}
            <NumberInput label={t("edit.export.fps")} min={1} max={240} value={c.fps ?? comp.fps} onChange={onNumber((v) => set({ fps: v }))} />
          </Group>
        )}
        {f.id === "gif" && (
          <Group grow align="end">
            <NumberInput label={t("edit.export.gifFps")} min={1} max={50} value={c.gifFps ?? 15} onChange={onNumber((v) => set({ gifFps: v }))} />
            <NumberInput label={t("edit.export.gifWidth")} min={16} max={16384} value={c.gifWidth ?? 720} onChange={onNumber((v) => set({ gifWidth: v }))} />
            <Checkbox label={t("edit.export.gifLoop")} checked={c.gifLoop !== false} onChange={(e) => set({ gifLoop: e.currentTarget.checked })} />
          </Group>
        )}
        {sound && (
          <Stack gap={4}>
            <Checkbox label={t("edit.export.sound")} checked={c.sound} onChange={(e) => set({ sound: e.currentTarget.checked })} data-testid="export-sound" />
            {c.sound && (
              <Group grow align="end">
                <Select label={t("edit.export.audioCodec")} allowDeselect={false} value={c.audioCodec ?? codecs[0]}
                  data={codecs.map((a) => ({ value: a, label: t("edit.audio." + a) }))} onChange={(v) => set({ audioCodec: v ?? undefined })} />
                <Select label={t("edit.export.audioHz")} clearable placeholder={t("edit.export.auto")} value={c.audioHz ? String(c.audioHz) : null}
                  data={AUDIO_RATES.map((r) => ({ value: String(r), label: String(r) }))} onChange={(v) => set({ audioHz: v ? Number(v) : undefined })} />
                <Select label={t("edit.export.audioCh")} clearable placeholder={t("edit.export.auto")} value={c.audioCh ? String(c.audioCh) : null}
                  data={AUDIO_CHANNELS.map((n) => ({ value: String(n), label: t("edit.channels." + n) }))} onChange={(v) => set({ audioCh: v ? Number(v) : undefined })} />
                <NumberInput label={t("edit.export.loudness")} max={-5} min={-40} placeholder={t("edit.export.off")} value={c.loudness ?? ""}
                  onChange={onNumber((v) => set({ loudness: v }))} />
              </Group>
            )}
          </Stack>
        )}
        {f.kind !== "audio" && (
          <Select label={t("edit.export.colorTags")} allowDeselect={false} value={c.colorTags ?? ""}
            data={[{ value: "", label: t("edit.color.default") }, { value: "709full", label: t("edit.color.709full") }, { value: "srgb", label: "sRGB" }]}
            onChange={(v) => set({ colorTags: (v ?? "") as ExportChoices["colorTags"] })} />
        )}
        <Checkbox label={t("edit.export.background")} checked={c.background} onChange={(e) => set({ background: e.currentTarget.checked })} />
        <TextInput label={t("edit.export.name")} description={t("edit.export.nameHint")} value={c.name}
          onChange={(e) => set({ name: e.currentTarget.value })} name="export-name" data-testid="export-name" />
        <FolderField dir={dir} setDir={setDir} />
        <Group justify="flex-end">
          <Button variant="default" onClick={onClose}>{t("edit.cancel")}</Button>
          <Button onClick={() => void start()} disabled={!survey || !survey.available} data-testid="export-start">{t("edit.export.start")}</Button>
        </Group>
      </Stack>
    </Dialog>
  );
}

/** One frame at a time on the time line, written as a picture. */
export function FrameWindow({ comp, lookup, ownerId, onClose }: { comp: Composition; lookup: CompLookup; ownerId: string | null; onClose: () => void }) {
  const survey = useSurvey();
  const gpuOn = useGpuOn();
  const [format, setFormat] = useState<string>("png");
  const [scale, setScale] = useState(1);
  const [alpha, setAlpha] = useState(false);
  const [at, setAt] = useState(0);
  const [name, setName] = useState("{композиция}_кадр_{версия}");
  const [dir, setDir] = useState("");
  const start = async () => {
    const filled = fillTemplate(name, { comp: comp.name, date: new Date(), w: comp.w, h: comp.h }, await existingNames(dir));
    const spec = frameSpec(comp, format, scale, alpha, filled);
    const route = ffmpegRoute(gpuOn, (k) => t(k));
    const choices = { ...defaultChoices(filled), format, sound: false };
    exportQueue.add(comp.name + " → " + format.toUpperCase(), (report) =>
      startRun({ comp, lookup, choices, encoders: survey ?? { list: [], tested: null }, gpuOn, route, dir: dir.trim() || null, spec, frameAt: at, engine: engineNow() },
        liveDeps(ownerId), report));
    onClose();
  };
  return (
    <Dialog onClose={onClose} title={t("edit.frame.title", comp.name)} data-testid="frame-window">
      <Stack gap="sm">
        <Group grow>
          <Select label={t("edit.export.format")} allowDeselect={false} value={format} onChange={(v) => setFormat(v ?? "png")} data-testid="frame-format"
            data={FRAME_FORMATS.map((x) => ({ value: x, label: x.toUpperCase() }))} />
          <Select label={t("edit.frame.scale")} allowDeselect={false} value={String(scale)} onChange={(v) => setScale(Number(v ?? 1))}
            data={FRAME_SCALES.map((k) => ({ value: String(k), label: "×" + k }))} />
          <NumberInput label={t("edit.frame.at")} min={0} max={comp.duration} step={1 / comp.fps} decimalScale={3}
            value={at} onChange={onNumber((v) => setAt(v ?? 0))} />
        </Group>
        {format !== "jpg" && <Checkbox label={t("edit.export.alpha")} checked={alpha} onChange={(e) => setAlpha(e.currentTarget.checked)} />}
        <TextInput label={t("edit.export.name")} value={name} onChange={(e) => setName(e.currentTarget.value)} />
        <FolderField dir={dir} setDir={setDir} />
        <Group justify="flex-end">
          <Button variant="default" onClick={onClose}>{t("edit.cancel")}</Button>
          <Button onClick={() => void start()} disabled={!survey?.available} data-testid="frame-start">{t("edit.export.start")}</Button>
        </Group>
      </Stack>
    </Dialog>
  );
}
