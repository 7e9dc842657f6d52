// The Edit area: the compositions (built-in ones and the units' cut lists), a small cut-list
// screen, the export and single-frame windows, and the export queue.
import { useMemo, useState, useSyncExternalStore } from "react";
import { ActionIcon, Alert, Badge, Button, Checkbox, Group, NumberInput, Progress, Select, Stack, Table, Text, TextInput, Title } from "@mantine/core";
import { t } from "../lib/i18n";
import { plugin } from "../lib/commands";
import { pickUnavailable } from "../settings/PathField";
import { uniqueId } from "../lib/ids";
import { useLang } from "../ui/useLang";
import { store, useStore } from "../tracker/store";
import { COMP_SCENES, compTotal, type CompClip, type Composition } from "./comp";
import { allCompositions, cutDuration, cutListContent, cutListsOf, newCutTab, withCutList, wouldCycle } from "./cutlist";
import { ExportWindow, FrameWindow, onNumber } from "./ExportWindow";
import { exportQueue } from "./live";
import type { QueueItem } from "./queue";
import "./edit.css";

type Obj = Record<string, any>;
const EMPTY: Obj[] = [];

function useUnitsOfDoc(): Obj[] {
  return useStore((s) => (Array.isArray(s.data?.units) ? s.data!.units : EMPTY));
}

function saveCut(unitId: string, comp: Composition) {
  const s = store.get();
  if (!s.data || s.readOnly) return;
  const tab = { id: comp.id, name: comp.name, type: "edit" as const, content: cutListContent(comp) };
  store.persist(withCutList(s.data, unitId, tab));
}

function CutEditor({ comp, unitId, comps }: { comp: Composition; unitId: string; comps: Composition[] }) {
  const media = useStore((s) => (Array.isArray(s.data?.media) ? s.data!.media : EMPTY));
  const [path, setPath] = useState("");
  const [kind, setKind] = useState<"video" | "audio">("video");
  const [len, setLen] = useState(2);
  const [problem, setProblem] = useState<string | null>(null);
  const lookup = (id: string) => comps.find((c) => c.id === id);
  const put = (clips: CompClip[], more: Partial<Composition> = {}) =>
    saveCut(unitId, { ...comp, ...more, clips, duration: cutDuration(clips) });
  const end = cutDuration(comp.clips);
  const add = (clip: Omit<CompClip, "id" | "at">) => put([...comp.clips, { ...clip, id: "k" + uniqueId(), at: end }]);
  const patch = (i: number, p: Partial<CompClip>) => put(comp.clips.map((c, k) => (k === i ? { ...c, ...p } : c)));
  const move = (i: number, d: number) => {
    const j = i + d;
    if (j < 0 || j >= comp.clips.length) return;
    const next = [...comp.clips];
    [next[i], next[j]] = [next[j], next[i]];
    put(next);
  };
  // Numbers set on the record: none below 0; a cleared field keeps what was there.
  const at0 = (fn: (v: number) => void) => onNumber((v) => { if (v !== undefined) fn(Math.max(0, v)); });

  return (
    <Stack gap="sm" data-testid="cut-editor">
      <Group gap="xs" align="end">
        <TextInput label={t("edit.cut.name")} value={comp.name} onChange={(e) => put(comp.clips, { name: e.currentTarget.value })} data-testid="cut-name" />
        <NumberInput label={t("edit.export.width")} w={90} min={16} max={16384} value={comp.w} onChange={at0((v) => put(comp.clips, { w: v || comp.w }))} />
        <NumberInput label={t("edit.export.height")} w={90} min={16} max={16384} value={comp.h} onChange={at0((v) => put(comp.clips, { h: v || comp.h }))} />
        <NumberInput label={t("edit.export.fps")} w={80} min={1} max={240} value={comp.fps} onChange={at0((v) => put(comp.clips, { fps: v || comp.fps }))} />
      </Group>
      <Table withTableBorder data-testid="cut-clips">
        <Table.Thead><Table.Tr>
          <Table.Th>{t("edit.cut.source")}</Table.Th><Table.Th>{t("edit.cut.in")}</Table.Th><Table.Th>{t("edit.cut.out")}</Table.Th>
          <Table.Th>{t("edit.cut.at")}</Table.Th><Table.Th>{t("edit.cut.mute")}</Table.Th><Table.Th />
        </Table.Tr></Table.Thead>
        <Table.Tbody>
          {comp.clips.map((c, i) => (
            <Table.Tr key={c.id} data-testid="cut-clip">
              <Table.Td><Text size="sm" className="cut-src">{c.comp ? "▣ " + (lookup(c.comp)?.name ?? c.comp) : c.src}</Text></Table.Td>
              <Table.Td><NumberInput size="xs" w={80} min={0} step={0.1} decimalScale={3} value={c.in} data-field="in" onChange={at0((v) => patch(i, { in: v, out: Math.max(v, c.out) }))} /></Table.Td>
              <Table.Td><NumberInput size="xs" w={80} min={0} step={0.1} decimalScale={3} value={c.out} data-field="out" onChange={at0((v) => patch(i, { out: Math.max(c.in, v) }))} /></Table.Td>
              <Table.Td><NumberInput size="xs" w={80} min={0} step={0.1} decimalScale={3} value={c.at} data-field="at" onChange={at0((v) => patch(i, { at: v }))} /></Table.Td>
              <Table.Td><Checkbox checked={c.muted === true} onChange={(e) => patch(i, { muted: e.currentTarget.checked || undefined })} aria-label={t("edit.cut.mute")} /></Table.Td>
              <Table.Td><Group gap={2} wrap="nowrap">
                <ActionIcon variant="subtle" onClick={() => move(i, -1)} aria-label={t("edit.cut.up")}>↑</ActionIcon>
                <ActionIcon variant="subtle" onClick={() => move(i, 1)} aria-label={t("edit.cut.down")}>↓</ActionIcon>
                <ActionIcon variant="subtle" color="red" onClick={() => put(comp.clips.filter((_, k) => k !== i))} aria-label={t("edit.cut.remove")}>×</ActionIcon>
              </Group></Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
      <Group gap="xs" align="end">
        <TextInput style={{ flex: 1 }} label={t("edit.cut.file")} placeholder="/…/clip.mp4" value={path} onChange={(e) => setPath(e.currentTarget.value)} data-testid="cut-path" />
        <Select w={110} data={[{ value: "video", label: t("edit.cut.video") }, { value: "audio", label: t("edit.cut.audio") }]} value={kind} allowDeselect={false}
          onChange={(v) => setKind(v === "audio" ? "audio" : "video")} data-testid="cut-kind" />
        <NumberInput w={90} label={t("edit.cut.length")} min={0.04} step={0.5} value={len} onChange={at0((v) => setLen(v || 2))} data-testid="cut-len" />
        {!pickUnavailable() && (
          <Button variant="default" onClick={async () => {
            const got = await plugin("dialog", "open", { options: { title: t("edit.cut.file"), multiple: false, directory: false } }).catch(() => null);
            if (typeof got === "string" && got) setPath(got);
          }}>{t("edit.export.pick")}</Button>
        )}
        <Button variant="light" data-testid="cut-add" onClick={() => {
          const p = path.trim();
          if (!p) return;
          add({ kind, src: p, in: 0, out: len });
          setPath("");
        }}>{t("edit.cut.add")}</Button>
      </Group>
      <Group gap="xs" grow>
        <Select placeholder={t("edit.cut.fromLibrary")} data-testid="cut-library" value={null} searchable
          data={media.filter((m) => typeof m?.id === "string").map((m) => ({ value: m.id, label: String(m.name || m.id) }))}
          onChange={(id) => { if (id) add({ kind: media.find((m) => m.id === id)?.type === "audio" ? "audio" : "video", src: "library://" + id, in: 0, out: 2 }); }} />
        <Select placeholder={t("edit.cut.placeComp")} data-testid="cut-comp" value={null}
          data={comps.filter((x) => x.id !== comp.id).map((x) => ({ value: x.id, label: x.name }))}
          onChange={(id) => {
            if (!id) return;
            if (wouldCycle(comp.id, id, lookup)) { setProblem(t("edit.cut.cycle")); return; }
            setProblem(null);
            add({ kind: "video", src: "", comp: id, in: 0, out: compTotal(lookup(id)!) });
          }} />
      </Group>
      {problem && <Alert color="yellow">{problem}</Alert>}
    </Stack>
  );
}

function QueueRow({ item }: { item: QueueItem }) {
  const running = item.state === "running";
  return (
    <Stack gap={4} className="queue-row" data-testid="queue-item" data-state={item.state}>
      <Group justify="space-between" wrap="nowrap">
        <Text size="sm" fw={600} truncate>{item.title}</Text>
        <Group gap={6} wrap="nowrap">
          <Badge size="sm" variant="light" color={item.state === "failed" ? "red" : item.state === "done" ? "teal" : "gray"}>
            {running && item.phase ? t("edit.phase." + item.phase) : t("edit.state." + item.state)}
          </Badge>
          {(running || item.state === "waiting") && (
            <Button size="compact-xs" variant="subtle" onClick={() => exportQueue.cancel(item.id)} data-testid="queue-cancel">{t("edit.cancel")}</Button>
          )}
        </Group>
      </Group>
      {running && <Progress value={Math.round(item.ratio * 1000) / 10} size="sm" data-testid="queue-bar" data-ratio={item.ratio} />}
      {item.path && <Text size="xs" className="mono-input" data-testid="queue-path">{item.path}</Text>}
      {item.route === "gpu" && <Text size="xs" c="dimmed" data-testid="queue-route" data-route="gpu">{t("edit.export.route.gpu", item.encoder ?? "")}</Text>}
      {item.route === "ffmpeg" && (
        <Text size="xs" c="dimmed" data-testid="queue-route" data-route="ffmpeg">{t("edit.export.route.fallback", item.reason ?? "")}</Text>
      )}
      {item.error && <Text size="xs" c="red" data-testid="queue-error">{item.error}</Text>}
      {item.state === "empty" && <Text size="xs" c="dimmed">{t("edit.export.empty")}</Text>}
      {item.warnings?.map((w, i) => <Text key={i} size="xs" c="orange" data-testid="queue-warning">{w}</Text>)}
    </Stack>
  );
}

function ExportQueue() {
  const items = useSyncExternalStore(exportQueue.subscribe, exportQueue.items);
  return (
    <Stack gap="xs" className="edit-queue" data-testid="export-queue">
      <Group justify="space-between">
        <Title order={5}>{t("edit.queue.title")}</Title>
        {items.some((i) => i.state !== "running" && i.state !== "waiting") && (
          <Button size="compact-xs" variant="subtle" onClick={() => exportQueue.clear()}>{t("edit.queue.clear")}</Button>
        )}
      </Group>
      {items.length === 0 && <Text size="xs" c="dimmed">{t("edit.queue.none")}</Text>}
      {items.map((it) => <QueueRow key={it.id} item={it} />)}
    </Stack>
  );
}

export function EditWorkspace() {
  useLang();
  const units = useUnitsOfDoc();
  const readOnly = useStore((s) => s.readOnly || !s.data);
  const cuts = useMemo(() => cutListsOf(units), [units]);
  const comps = useMemo(() => allCompositions(units), [units]);
  const [picked, setPicked] = useState<string>(COMP_SCENES[0].id);
  const [unitFor, setUnitFor] = useState<string | null>(null);
  const [open, setOpen] = useState<"export" | "frame" | null>(null);
  const comp = comps.find((c) => c.id === picked) ?? comps[0];
  const cut = cuts.find((x) => x.comp.id === comp.id);
  const lookup = (id: string) => comps.find((c) => c.id === id);
  const hosts = units.filter((u) => !u.asleep);

  const create = () => {
    const unitId = unitFor ?? hosts[0]?.id;
    const s = store.get();
    if (!unitId || !s.data) return;
    const tab = newCutTab("cut_" + uniqueId(), t("edit.cut.newName", cuts.length + 1));
    store.persist(withCutList(s.data, unitId, tab));
    setPicked(tab.id);
  };

  return (
    <div className="edit-area" data-testid="edit-area">
      <Stack gap="xs" className="edit-list">
        <Title order={5}>{t("edit.list.scenes")}</Title>
        {COMP_SCENES.map((c) => (
          <Button key={c.id} variant={c.id === comp.id ? "light" : "subtle"} justify="start" onClick={() => setPicked(c.id)} data-comp={c.id}>{c.name}</Button>
        ))}
        <Title order={5} mt="sm">{t("edit.list.cuts")}</Title>
        {cuts.map(({ comp: c }) => (
          <Button key={c.id} variant={c.id === comp.id ? "light" : "subtle"} justify="start" onClick={() => setPicked(c.id)} data-comp={c.id}>{c.name}</Button>
        ))}
        {hosts.length === 0 ? <Text size="xs" c="dimmed">{t("edit.list.noUnits")}</Text> : (
          <Group gap="xs" wrap="nowrap">
            {hosts.length > 1 && (
              <Select size="xs" value={unitFor ?? hosts[0].id} allowDeselect={false} onChange={setUnitFor}
                data={hosts.map((u) => ({ value: u.id, label: String(u.name ?? u.id) }))} />
            )}
            <Button size="xs" variant="default" onClick={create} disabled={readOnly} data-testid="cut-new">{t("edit.list.new")}</Button>
          </Group>
        )}
      </Stack>
      <Stack gap="sm" className="edit-main">
        <Group justify="space-between">
          <div>
            <Title order={3} data-testid="comp-title">{comp.name}</Title>
            <Text size="xs" c="dimmed">{t("edit.export.facts", comp.w, comp.h, comp.fps, compTotal(comp).toFixed(2))}</Text>
          </div>
          <Group gap="xs">
            <Button variant="default" onClick={() => setOpen("frame")} data-testid="open-frame">{t("edit.frame.open")}</Button>
            <Button onClick={() => setOpen("export")} data-testid="open-export">{t("edit.export.open")}</Button>
          </Group>
        </Group>
        {cut ? <CutEditor comp={comp} unitId={cut.unitId} comps={comps} /> : (
          <Text size="sm" c="dimmed">{t("edit.scene.about", comp.clips.length)}</Text>
        )}
      </Stack>
      <ExportQueue />
      {open === "export" && <ExportWindow comp={comp} lookup={lookup} ownerId={cut?.unitId ?? null} onClose={() => setOpen(null)} />}
      {open === "frame" && <FrameWindow comp={comp} lookup={lookup} ownerId={cut?.unitId ?? null} onClose={() => setOpen(null)} />}
    </div>
  );
}
