// The projects screen: the list of projects (most recent first) with create, open, rename and move,
// and the workspace of the project chosen.
import { useEffect, useMemo, useRef, useState } from "react";
import { Alert, Badge, Button, Checkbox, Group, Modal, Stack, Text, TextInput, Title } from "@mantine/core";
import { cmd, plugin } from "../lib/commands";
import { t } from "../lib/i18n";
import { useLang } from "../ui/useLang";
import { useStore, store } from "../tracker/store";
import { createUnitForFolder, mediaMoved, openProjectFile, useUnits, wakeUnit, type UnitView } from "../tracker/unitsApi";
import { PathField, fullPath, usePlaces } from "../settings/PathField";
import { ProjectWorkspace } from "./ProjectWorkspace";
import { pickThen } from "./FileTree";
import { baseName } from "./tree";
import { PROJECT_AREAS, areasOn, errorText, nameRefusal, type ProjectArea } from "./common";
import { orderProjects, renamedFile, withProjectOpened, withUnitPlace } from "./projects";
import "./projects.css";

function CreateForm({ onDone, onCancel }: { onDone: (id: string) => void; onCancel: () => void }) {
  useLang();
  const places = usePlaces();
  const settings = useStore((s) => s.data?.settings);
  const [name, setName] = useState("");
  const [parent, setParent] = useState<string>(() => (typeof settings?.newProjectDir === "string" ? settings.newProjectDir : ""));
  const [areas, setAreas] = useState<Record<ProjectArea, boolean>>(() => Object.fromEntries(PROJECT_AREAS.map((a) => [a, true])) as Record<ProjectArea, boolean>);
  const [free, setFree] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A refusal of the name, shown at its field.
  const [nameError, setNameError] = useState<string | null>(null);
  useEffect(() => {
    if (!parent && places.home) setParent(places.home);
  }, [places.home, parent]);
  const dir = fullPath(parent, places);
  const chosen = PROJECT_AREAS.filter((a) => areas[a]);
  const wanted = name.trim() || t("projects.new");

  // The free name is the back end's: it knows what the folder already holds.
  useEffect(() => {
    if (!dir) { setFree(null); return; }
    let live = true;
    const h = setTimeout(() => {
      cmd.vornprojectFreeName(dir, wanted).then((n) => { if (live) setFree(String(n)); }, () => { if (live) setFree(null); });
    }, 150);
    return () => { live = false; clearTimeout(h); };
  }, [dir, wanted]);

  const create = async () => {
    if (!dir) { setError(t("projects.create.noParent")); return; }
    if (!chosen.length) { setError(t("projects.create.noArea")); return; }
    setBusy(true);
    setError(null);
    setNameError(null);
    try {
      // The folder for new projects (the wizard's, or one typed here) is made when it is missing:
      // the line above the button said it would be.
      const [there] = (await cmd.vornprojectRootsExist([dir])) as boolean[];
      if (!there) await cmd.projfsMkdir(dir);
      const folder = String(await cmd.vornprojectFreeName(dir, wanted));
      const made = await cmd.vornprojectCreate(dir, folder, folder, chosen, false) as { root: string; file: string; folders: string[] };
      const res = await createUnitForFolder({
        // The home is "project.vornd", the document the folder's size is told by.
        name: wanted, root: made.root, layout: "areas",
        areas: Object.fromEntries(PROJECT_AREAS.map((a) => [a, areas[a]])),
      });
      if (!res.ok) { setError(res.why); return; }
      onDone(res.value.id);
    } catch (e) {
      const why = nameRefusal(e);
      if (why) setNameError(why);
      else setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Stack gap="sm" data-testid="project-create" maw={620}>
      <Title order={4}>{t("projects.create.title")}</Title>
      <TextInput label={t("projects.create.name")} value={name} name="project-name" placeholder={t("projects.new")} autoFocus
                 error={nameError ?? undefined} data-testid="project-name-field"
                 onChange={(e) => { setName(e.currentTarget.value); setNameError(null); }} />
      <PathField label={t("projects.create.parent")} value={parent} onChange={setParent} pickTitle={t("projects.create.parent")}
                 name="project-parent" testId="project-parent" />
      <Stack gap={4}>
        <Text size="sm" fw={500}>{t("projects.create.areas")}</Text>
        <Group gap="md">
          {PROJECT_AREAS.map((a) => (
            <Checkbox key={a} label={t("area." + a)} checked={areas[a]} data-testid={"project-area-" + a}
                      onChange={(e) => { const on = e.currentTarget.checked; setAreas((x) => ({ ...x, [a]: on })); }} />
          ))}
        </Group>
      </Stack>
      {dir && free && <Text size="xs" c="dimmed" data-testid="project-will-be" data-path={dir.replace(/\/+$/, "") + "/" + free}>
        {t("projects.create.willBe", dir.replace(/\/+$/, "") + "/" + free)}</Text>}
      {error && <Alert color="red" data-testid="project-create-error"><Text size="sm">{error}</Text></Alert>}
      <Group gap="xs">
        <Button onClick={() => void create()} loading={busy} disabled={!chosen.length} data-testid="project-create-submit">{t("projects.create.submit")}</Button>
        <Button variant="default" onClick={onCancel}>{t("projects.cancel")}</Button>
      </Group>
    </Stack>
  );
}

function ProjectRow({ view, exists, readOnly, onOpen, onChanged }: {
  view: UnitView; exists: boolean | undefined; readOnly: boolean; onOpen: () => void; onChanged: (error: string | null) => void;
}) {
  useLang();
  const u = view.unit;
  const [renaming, setRenaming] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  // One change of the project, on the project awake, with the row busy meanwhile; what failed
  // is reported, or that nothing did.
  const withBusy = async (change: () => Promise<void>) => {
    setBusy(true);
    try {
      const woke = await wakeUnit(u.id);
      if (!woke.ok) throw new Error(woke.why);
      await change();
      onChanged(null);
    } catch (e) {
      onChanged(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  // Renaming names the project; its home is written again with the new name.
  const rename = async () => {
    const to = (renaming ?? "").trim();
    setRenaming(null);
    if (!to || to === u.name) return;
    await withBusy(async () => {
      store.quickSave((d) => withUnitPlace(d, u.id, { name: to }));
      await store.flush();
    });
  };

  const move = async () => {
    if (!u.root) return;
    const failed = await pickThen(() => cmd.pickDirectory(t("projects.moveTitle")), (to) => withBusy(async () => {
      // The home is written where it is before the folder goes.
      await store.flush();
      const root = String(await cmd.vornprojectMove(u.root!, to, baseName(u.root!)));
      store.quickSave((d) => withUnitPlace(d, u.id, { root, file: u.file ? renamedFile(u.file, u.root!, root) : null }));
      mediaMoved(u.root!, root);
      await store.flush();
    }));
    if (failed) onChanged(t("projects.failed", failed));
  };

  return (
    <Group className="projects-row" justify="space-between" wrap="nowrap" data-testid="project-row" data-unit={u.id}
           data-name={u.name} data-missing={exists === false || undefined}>
      <Stack gap={2} style={{ minWidth: 0, flex: 1 }}>
        {renaming !== null ? (
          <TextInput size="xs" autoFocus value={renaming} aria-label={t("projects.renameLabel")} data-testid="project-rename-input"
                     onChange={(e) => setRenaming(e.currentTarget.value)}
                     onKeyDown={(e) => { if (e.key === "Enter") void rename(); if (e.key === "Escape") { e.stopPropagation(); setRenaming(null); } }} />
        ) : (
          <Group gap="xs" wrap="nowrap">
            <Text fw={600} size="sm" truncate title={u.name + " — " + t(view.awake ? "projects.awake.tip" : "projects.asleep.tip")}>{u.name}</Text>
            {exists === false && <Badge size="xs" variant="light" color="red">{t("projects.missing")}</Badge>}
          </Group>
        )}
        <Text size="xs" c="dimmed" truncate className="mono-input">{u.root}</Text>
        <Group gap={4}>{areasOn(u.areas).map((a) => <Badge key={a} size="xs" variant="outline" color="gray">{t("area." + a)}</Badge>)}</Group>
      </Stack>
      <Group gap="xs" wrap="nowrap">
        {renaming !== null
          ? <Button size="xs" onClick={() => void rename()} data-testid="project-rename-save">{t("projects.save")}</Button>
          : <Button size="xs" onClick={onOpen} disabled={exists === false} loading={busy} data-testid="project-open">{t("projects.openOne")}</Button>}
        {!readOnly && renaming === null && (
          <>
            <Button size="xs" variant="default" disabled={busy} onClick={() => setRenaming(u.name)} data-testid="project-rename">{t("projects.rename")}</Button>
            <Button size="xs" variant="default" disabled={busy || exists === false} onClick={() => void move()} data-testid="project-move">{t("projects.move")}</Button>
          </>
        )}
      </Group>
    </Group>
  );
}

function pickProject(): Promise<string | null> {
  return plugin("dialog", "open", {
    options: { title: t("projects.openTitle"), multiple: false, filters: [{ name: t("projects.filter"), extensions: ["vornd", "vornproject"] }] },
  }).then((p) => (typeof p === "string" && p ? p : null));
}

export function ProjectsScreen({ initial, onClose }: { initial: string | null; onClose: () => void }) {
  useLang();
  const views = useUnits();
  const readOnly = useStore((s) => s.readOnly);
  const [shown, setShown] = useState<string | null>(initial);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [exists, setExists] = useState<Map<string, boolean>>(new Map());
  const recent = useStore((s) => s.data?.workspaces?.docs?.recent);
  const projects = useMemo(() => orderProjects(views, Array.isArray(recent) ? recent : []), [views, recent]);
  const current = shown ? projects.find((v) => v.unit.id === shown) ?? null : null;

  useEffect(() => { setShown(initial); }, [initial]);
  // The list is ordered by when each project was last opened; that is kept in the document's recent list.
  const currentId = current?.unit.id ?? null;
  useEffect(() => {
    if (currentId && !store.get().readOnly && store.get().data) store.quickSave((d) => withProjectOpened(d, currentId));
  }, [currentId]);
  const rootsKey = projects.map((v) => v.unit.root).join("\n");
  useEffect(() => {
    const roots = projects.map((v) => v.unit.root!);
    if (!roots.length) return;
    let live = true;
    cmd.vornprojectRootsExist(roots).then((a: unknown) => {
      if (live && Array.isArray(a)) setExists(new Map(roots.map((r, i) => [r, a[i] === true])));
    }, () => {});
    return () => { live = false; };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rootsKey]);

  // Esc goes back one level: from a project or the new project's form to the list, and only from
  // the list out of the screen. Keys of a dialog over the screen stay that dialog's.
  const back = useRef(() => {});
  back.current = () => {
    if (current) setShown(null);
    else if (creating) setCreating(false);
    else onClose();
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || e.isComposing) return;
      const target = e.target instanceof Element ? e.target : null;
      if (target && target !== document.body && !target.closest("[data-projects-screen]")) return;
      e.preventDefault();
      back.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const open = async (id: string) => {
    setError(null);
    setShown(id);
    const res = await wakeUnit(id);
    if (!res.ok) setError(t("projects.openFailed", res.why));
  };

  const openFromDialog = async () => {
    setError(null);
    const failed = await pickThen(pickProject, async (path) => {
      const res = await openProjectFile(path);
      if (!res.ok) { setError(t("projects.openFailed", res.why)); return; }
      setShown(res.value.id);
    });
    if (failed) setError(t("projects.openFailed", failed));
  };

  return (
    <Modal opened onClose={onClose} fullScreen closeOnEscape={false} title={<Title order={3}>{t("projects.title")}</Title>}
           data-testid="projects-modal" data-projects-screen="">
      <div className="projects-body" data-testid="projects">
        {readOnly && <Alert color="yellow"><Text size="sm">{t("projects.readOnly")}</Text></Alert>}
        {error && <Alert color="red" withCloseButton onClose={() => setError(null)} data-testid="projects-error"><Text size="sm">{error}</Text></Alert>}
        {current && current.unit.root ? (
          <ProjectWorkspace view={current} readOnly={readOnly} onBack={() => setShown(null)} />
        ) : creating ? (
          <CreateForm onCancel={() => setCreating(false)} onDone={(id) => { setCreating(false); void open(id); }} />
        ) : (
          <Stack gap="sm">
            <Group gap="xs">
              <Button disabled={readOnly} onClick={() => setCreating(true)} data-testid="projects-new">{t("projects.new")}</Button>
              <Button variant="default" onClick={() => void openFromDialog()} data-testid="projects-open">{t("projects.open")}</Button>
            </Group>
            <Text size="xs" fw={700} c="dimmed" tt="uppercase">{t("projects.recent")}</Text>
            {projects.length === 0 && <Text size="sm" c="dimmed" data-testid="projects-empty">{t("projects.empty")}</Text>}
            {projects.map((v) => (
              <ProjectRow key={v.unit.id} view={v} exists={exists.get(v.unit.root!)} readOnly={readOnly}
                          onOpen={() => void open(v.unit.id)} onChanged={setError} />
            ))}
          </Stack>
        )}
      </div>
    </Modal>
  );
}
