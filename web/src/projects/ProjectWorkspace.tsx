// One project: its folder as a tree, its size, a picture preview, collecting to ZIP and the areas as tabs.
import { useCallback, useEffect, useRef, useState } from "react";
import { Alert, Button, Group, Progress, Stack, Tabs, Text, Title } from "@mantine/core";
import { cmd } from "../lib/commands";
import { revealPath } from "../lib/reveal";
import { core } from "../lib/core";
import { t } from "../lib/i18n";
import { useLang } from "../ui/useLang";
import { NotBuilt } from "../ui/NotBuilt";
import type { Unit, UnitView } from "../tracker/unitsApi";
import { FileTree } from "./FileTree";
import { CollectDialog } from "./Collect";
import { sizeText, type FsNode } from "./tree";
import { areasOn, errorText, isPicture, sizeNames } from "./common";
import { addSizes, sizeFolders, withUnitPlace, type ProjectSize } from "./projects";
import { store } from "../tracker/store";

// The document is the root's; with the area layout each area's folder adds its own media and cache.
function useProjectSize(unit: Pick<Unit, "root" | "layout" | "areas">) {
  const [size, setSize] = useState<ProjectSize | { error: string } | null>(null);
  const asked = useRef(0);
  const key = sizeFolders(unit).join("\n");
  const refresh = useCallback(() => {
    const n = ++asked.current;
    const dirs = key.split("\n").filter(Boolean);
    Promise.all(dirs.map((d) => cmd.projectSize(d) as Promise<Partial<ProjectSize>>)).then((all) => { if (n === asked.current) setSize(addSizes(all)); },
      (e) => { if (n === asked.current) setSize({ error: errorText(e) }); });
  }, [key]);
  useEffect(() => { refresh(); }, [refresh]);
  return { size, refresh };
}

export function ProjectWorkspace({ view, readOnly, onBack }: { view: UnitView; readOnly: boolean; onBack: () => void }) {
  useLang();
  const unit = view.unit;
  const root = unit.root!;
  const { size, refresh: refreshSize } = useProjectSize(unit);
  const [selected, setSelected] = useState<FsNode | null>(null);
  const [collecting, setCollecting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // What could not be done here and why, with the path to use instead (a neutral note).
  const [note, setNote] = useState<string | null>(null);
  const place = useRef<((dir: string) => Promise<void>) | null>(null);
  const areas = areasOn(unit.areas);

  // A picture shows through the asset scheme, which lets out only the files granted to it, one by one.
  const [preview, setPreview] = useState<string | null>(null);
  const picture = selected && !selected.dir && isPicture(selected.name) ? (selected.link && selected.target ? selected.target : selected.path) : null;
  useEffect(() => {
    setPreview(null);
    if (!picture) return;
    let live = true;
    cmd.allowAssetPath(picture).then(() => { if (live) setPreview(core().convertFileSrc(picture)); }, (e) => { if (live) setError(errorText(e)); });
    return () => { live = false; };
  }, [picture]);
  const placeDir = selected?.dir ? selected.path : root;
  const progress = view.progress;

  return (
    <Stack gap="md" data-testid="project-ws" data-root={root} data-unit={unit.id}>
      <Group justify="space-between" wrap="nowrap" align="flex-start">
        <Stack gap={2} style={{ minWidth: 0 }}>
          <Group gap="xs">
            <Button variant="subtle" size="compact-sm" onClick={onBack} data-testid="project-back">← {t("projects.back")}</Button>
          </Group>
          {/* Whether the project is in memory is the program's business: a tooltip at most. */}
          <div data-testid="project-state" data-awake={view.awake || undefined} title={t(view.awake ? "projects.awake.tip" : "projects.asleep.tip")}>
            <Title order={3} data-testid="project-name" className="project-name">{unit.name}</Title>
          </div>
          <Text size="xs" c="dimmed" className="mono-input" data-testid="project-root">{root}</Text>
          <Text size="xs" c="dimmed" data-testid="project-size"
                data-media-bytes={size && !("error" in size) ? size.media_bytes : undefined}
                data-media-files={size && !("error" in size) ? size.media_files : undefined}
                data-cache-bytes={size && !("error" in size) ? size.cache_bytes : undefined}>
            {t("projects.ws.size")}: {size === null ? "…" : "error" in size ? t("projects.ws.sizeNone", size.error)
              : t("projects.ws.sizeLine", sizeText(size.doc_bytes, sizeNames()), sizeText(size.media_bytes, sizeNames()), size.media_files, sizeText(size.cache_bytes, sizeNames()))}
          </Text>
        </Stack>
        <Group gap="xs" wrap="nowrap">
          <Button variant="default" size="xs" onClick={() => { setNote(null); void revealPath(root).then(setNote); }}
                  data-testid="project-reveal">{t("projects.ws.reveal")}</Button>
          {!readOnly && <Button variant="default" size="xs" onClick={() => void place.current?.(placeDir)} data-testid="project-add-file">{t("projects.ws.addFile")}</Button>}
          <Button size="xs" onClick={() => setCollecting(true)} data-testid="project-collect">{t("projects.collect.button")}</Button>
        </Group>
      </Group>
      {progress && (
        <Stack gap={2} data-testid="project-waking">
          <Text size="xs">{t("projects.waking")} {t("projects.wake." + progress.stage)}</Text>
          <Progress value={progress.total > 0 ? (progress.done / progress.total) * 100 : 0} size="xs" animated />
        </Stack>
      )}
      {error && <Alert color="red" withCloseButton onClose={() => setError(null)}><Text size="sm">{error}</Text></Alert>}
      {note && <Alert color="gray" withCloseButton onClose={() => setNote(null)} data-testid="project-note"><Text size="sm">{note}</Text></Alert>}
      <div className="projects-ws">
        <Stack gap={6}>
          <Text size="xs" fw={700} c="dimmed" tt="uppercase">{t("projects.ws.tree")}</Text>
          <FileTree root={root} readOnly={readOnly} selected={selected?.path ?? null} onSelect={setSelected} onChanged={refreshSize}
                    addTarget={(fn) => { place.current = fn; }} homeFile={unit.file}
                    onHomeRenamed={(to) => { store.quickSave((d) => withUnitPlace(d, unit.id, { file: to })); void store.flush(); }} />
        </Stack>
        <Stack gap="md">
          <Stack gap={6} className="projects-preview">
            <Text size="xs" fw={700} c="dimmed" tt="uppercase">{t("projects.ws.preview")}</Text>
            {preview
              ? <img src={preview} alt={selected!.name} data-testid="project-preview" data-path={selected!.path} />
              : <Text size="sm" c="dimmed">{t("projects.ws.noPreview")}</Text>}
          </Stack>
          <Text size="xs" fw={700} c="dimmed" tt="uppercase">{t("projects.ws.areas")}</Text>
          <Tabs defaultValue={areas[0]} keepMounted={false} data-testid="project-areas">
            <Tabs.List>
              {areas.map((a) => <Tabs.Tab key={a} value={a} data-area={a}>{t("area." + a)}</Tabs.Tab>)}
            </Tabs.List>
            {areas.map((a) => (
              // None of the areas' own screens is built yet: each keeps its honest panel.
              <Tabs.Panel key={a} value={a} data-area={a}><NotBuilt area={a} /></Tabs.Panel>
            ))}
          </Tabs>
        </Stack>
      </div>
      {collecting && <CollectDialog root={root} onClose={() => { setCollecting(false); refreshSize(); }} />}
    </Stack>
  );
}
