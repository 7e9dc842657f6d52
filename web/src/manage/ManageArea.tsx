import { useEffect, useMemo, useRef, useState } from "react";
import { QUICK_ADD_EVENT, takeQuickAdd } from "../lib/quickAdd";
import { ActionIcon, Badge, Button, Checkbox, Group, Loader, Menu, Modal, Text, TextInput, Tooltip, UnstyledButton } from "@mantine/core";
import { locale, t } from "../lib/i18n";
import { useLang } from "../ui/useLang";
import { store, useStore } from "../tracker/store";
import { localDay } from "./dates";
import { addTask, projectsOf, quickTask, setViewVisible, settingsOf, tasksOf, viewsOf, type ViewId } from "./tasks";
import { ProjectEditor, TaskEditor, projectMap } from "./parts";
import { VIEWS } from "./views";
import { PomodoroControl } from "./Pomodoro";
import { BackupsDialog } from "./Backups";
import { change, useDoc, useReadOnly } from "./useManage";
import "./manage.css";

type Filter = { kind: "all" } | { kind: "project"; id: string } | { kind: "none" };

function SaveState() {
  const state = useStore((s) => s.saveState);
  const readOnly = useStore((s) => s.readOnly);
  if (readOnly) return <Badge color="yellow" variant="light" size="sm">{t("manage.readOnly")}</Badge>;
  if (state === "idle") return null;
  return <Text size="xs" c={state === "error" ? "red" : "dimmed"} data-testid="save-state" data-state={state}>{t("manage.save." + state)}</Text>;
}

/** The quick-add field: Enter makes a task for today and keeps the field open for the next one. */
function QuickAdd({ opened, onClose, projectId }: { opened: boolean; onClose: () => void; projectId: string | null }) {
  const [text, setText] = useState("");
  const [added, setAdded] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => { if (opened) { setText(""); setAdded(null); setTimeout(() => input.current?.focus(), 0); } }, [opened]);
  const add = () => {
    const task = quickTask(text, localDay(), projectId);
    if (!task) return;
    change((d) => addTask(d, task));
    setAdded(task.title);
    setText("");
  };
  return (
    <Modal opened={opened} onClose={onClose} title={<Text fw={700}>{t("manage.quick.title")}</Text>} yOffset="12vh">
      <TextInput ref={input} data-autofocus name="quick-add" placeholder={t("manage.quick.placeholder")} value={text}
        onChange={(e) => setText(e.currentTarget.value)}
        onKeyDown={(e) => { if (e.key === "Enter" && !e.nativeEvent.isComposing) { e.preventDefault(); add(); } }} />
      {added && <Text size="xs" c="dimmed" mt={6} data-testid="quick-added">{t("manage.quick.added", added)}</Text>}
    </Modal>
  );
}

function ProjectList({ filter, onFilter, onEdit, readOnly }: {
  filter: Filter; onFilter: (f: Filter) => void; onEdit: (id: string | "new") => void; readOnly: boolean;
}) {
  const doc = useDoc();
  const [archived, setArchived] = useState(false);
  const projects = projectsOf(doc);
  // Counted per task list, not per document: a settings change leaves the tasks as they were.
  const tasks = tasksOf(doc);
  const { counts, open } = useMemo(() => {
    const m = new Map<string | null, number>();
    let n = 0;
    for (const task of tasks) if (!task.done) { n++; m.set(task.projectId ?? null, (m.get(task.projectId ?? null) ?? 0) + 1); }
    return { counts: m, open: n };
  }, [tasks]);
  const item = (key: string, label: string, active: boolean, f: Filter, count?: number, color?: string | null, id?: string) => (
    <div key={key} className="proj-item" data-active={active || undefined} data-project={id}>
      <UnstyledButton className="proj-name" onClick={() => onFilter(f)} onDoubleClick={id ? () => onEdit(id) : undefined}>
        {color !== undefined && <span className="proj-dot" style={{ background: color ?? "#6E6759" }} />}
        <span className="proj-label">{label}</span>
        {count ? <span className="proj-count">{count}</span> : null}
      </UnstyledButton>
      {id && (
        <ActionIcon size="xs" variant="subtle" color="gray" className="proj-edit" aria-label={t("manage.project.edit")} onClick={() => onEdit(id)}>✎</ActionIcon>
      )}
    </div>
  );
  const shown = projects.filter((p) => !p.archived);
  const gone = projects.filter((p) => p.archived);
  return (
    <aside className="manage-side">
      <Group justify="space-between" px={8} pb={4}>
        <Text size="xs" fw={700} c="dimmed" tt="uppercase">{t("manage.projects")}</Text>
        <Tooltip label={t("manage.projects.add")} withArrow>
          <ActionIcon size="sm" variant="subtle" disabled={readOnly} aria-label={t("manage.projects.add")} data-testid="project-add" onClick={() => onEdit("new")}>+</ActionIcon>
        </Tooltip>
      </Group>
      {item("all", t("manage.projects.all"), filter.kind === "all", { kind: "all" }, open)}
      {shown.map((p) => item(p.id, (p.parentId ? "↳ " : "") + (p.name || t("manage.task.noTitle")), filter.kind === "project" && filter.id === p.id,
        { kind: "project", id: p.id }, counts.get(p.id), p.color ?? null, p.id))}
      {item("none", t("manage.projects.none"), filter.kind === "none", { kind: "none" }, counts.get(null))}
      {gone.length > 0 && (
        <>
          <UnstyledButton className="proj-toggle" onClick={() => setArchived(!archived)}>
            <Text size="xs" c="dimmed">{t(archived ? "manage.projects.hideArchived" : "manage.projects.showArchived")} ({gone.length})</Text>
          </UnstyledButton>
          {archived && gone.map((p) => item(p.id, p.name, filter.kind === "project" && filter.id === p.id, { kind: "project", id: p.id }, counts.get(p.id), p.color ?? null, p.id))}
        </>
      )}
    </aside>
  );
}

/** The Manage area: task views, projects, task editing, pomodoro and backups. */
export function ManageArea() {
  const lang = useLang();
  const doc = useDoc();
  const readOnly = useReadOnly();
  const settings = settingsOf(doc);
  const views = viewsOf(settings);
  const visible = views.filter((v) => v.visible);
  const [view, setView] = useState<ViewId>("today");
  const [filter, setFilter] = useState<Filter>({ kind: "all" });
  const [openTask, setOpenTask] = useState<string | null>(null);
  const [editProject, setEditProject] = useState<string | "new" | null>(null);
  const [quick, setQuick] = useState(false);
  const [backups, setBackups] = useState(false);

  useEffect(() => {
    const open = () => { if (takeQuickAdd()) setQuick(true); };
    open();
    window.addEventListener(QUICK_ADD_EVENT, open);
    return () => window.removeEventListener(QUICK_ADD_EVENT, open);
  }, []);
  // Loading is single-flight: this joins the guard's load when one runs and starts one otherwise.
  useEffect(() => { const s = store.get(); if (!s.data && !s.loadError) void store.load().catch(() => {}); }, []);

  const current = visible.some((v) => v.id === view) ? view : visible[0]?.id ?? "today";
  const allTasks = tasksOf(doc);
  const tasks = useMemo(() => filter.kind === "all" ? allTasks
    : filter.kind === "none" ? allTasks.filter((x) => !x.projectId)
    : allTasks.filter((x) => x.projectId === filter.id), [allTasks, filter]);
  const projects = useMemo(() => projectMap(doc), [doc?.projects]);

  if (!doc) return <div className="panel-center"><Loader size="sm" /><Text c="dimmed" size="sm" mt="sm">{t("manage.loading")}</Text></div>;

  const View = VIEWS[current];
  const openClicks = settings.taskOpenClicks === 1 ? 1 : 2;
  const newTask = () => {
    const task = quickTask(t("manage.task.title.new"), current === "inbox" ? "" : localDay(), filter.kind === "project" ? filter.id : null);
    if (!task) return;
    if (current === "inbox") task.date = null;
    change((d) => addTask(d, task));
    setOpenTask(task.id);
  };

  return (
    <div className="manage" data-testid="manage" data-lang={lang}>
      <ProjectList filter={filter} onFilter={setFilter} onEdit={setEditProject} readOnly={readOnly} />
      <section className="manage-main">
        <header className="manage-bar">
          <nav className="view-tabs" aria-label={t("manage.views.menu")}>
            {visible.map((v) => (
              <UnstyledButton key={v.id} className="view-tab" data-view={v.id} data-active={v.id === current || undefined} onClick={() => setView(v.id)}>
                {t("manage.view." + v.id)}
              </UnstyledButton>
            ))}
            <Menu position="bottom-start" closeOnItemClick={false}>
              <Menu.Target>
                <ActionIcon variant="subtle" color="gray" size="sm" aria-label={t("manage.views.menu")} data-testid="views-menu">⋮</ActionIcon>
              </Menu.Target>
              <Menu.Dropdown>
                <Menu.Label>{t("manage.views.title")}</Menu.Label>
                {views.map((v) => (
                  <Menu.Item key={v.id} data-view-toggle={v.id} disabled={readOnly}
                    leftSection={<Checkbox size="xs" readOnly checked={v.visible} tabIndex={-1} />}
                    onClick={() => change((d) => setViewVisible(d, v.id, !v.visible), "settings")}>
                    {t("manage.view." + v.id)}
                  </Menu.Item>
                ))}
              </Menu.Dropdown>
            </Menu>
          </nav>
          <Group gap="sm" wrap="nowrap" className="manage-tools">
            <SaveState />
            <PomodoroControl />
            <Button size="compact-sm" variant="default" onClick={() => setBackups(true)} data-testid="backups-open">{t("manage.backups.open")}</Button>
            <Tooltip label={t("manage.quick.title")} withArrow>
              <ActionIcon variant="light" disabled={readOnly} onClick={() => setQuick(true)} data-testid="quick-open" aria-label={t("manage.quick.title")}>⚡</ActionIcon>
            </Tooltip>
            <Button size="compact-sm" disabled={readOnly} onClick={newTask} data-testid="task-add">+ {t("manage.task.add")}</Button>
          </Group>
        </header>
        <div className="manage-view" data-view={current}>
          <View doc={doc} tasks={tasks} projects={projects} readOnly={readOnly} openClicks={openClicks} onOpen={setOpenTask} locale={locale()} />
        </div>
      </section>
      <TaskEditor doc={doc} taskId={openTask} readOnly={readOnly} onClose={() => setOpenTask(null)} />
      <ProjectEditor doc={doc} projectId={editProject} readOnly={readOnly} onClose={() => setEditProject(null)} />
      <QuickAdd opened={quick && !readOnly} onClose={() => setQuick(false)} projectId={filter.kind === "project" ? filter.id : null} />
      <BackupsDialog opened={backups} onClose={() => setBackups(false)} />
    </div>
  );
}
