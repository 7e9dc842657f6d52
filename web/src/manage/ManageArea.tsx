import { useEffect, useMemo, useRef, useState, type ComponentPropsWithRef } from "react";
import { QUICK_ADD_EVENT, takeQuickAdd } from "../lib/quickAdd";
import { ActionIcon, Badge, Button, Checkbox, Loader, Menu, Modal, Text, TextInput, UnstyledButton } from "@mantine/core";
import { Tip } from "./Tip";
import { MenuAtFirstClick } from "../ui/MenuAtFirstClick";
import { locale, t } from "../lib/i18n";
import { useLang } from "../ui/useLang";
import { store, useStore } from "../tracker/store";
import { localDay } from "./dates";
import { addTask, newTask as blankTask, projectMap, projectsOf, quickTask, setViewVisible, settingsOf, tasksOf, viewsOf, type Task, type ViewEntry, type ViewId } from "./tasks";
import { ProjectEditor, TaskEditor, completeTask, removeTask } from "./parts";
import { VIEWS } from "./views";
import { AfterFirstFrame, useAfterFirstFrame } from "./firstFrame";
import { IconButton, Label, PlainButton, Row, RowIconButton, TextButton, rowStyle } from "./plain";
import { PomodoroControl } from "./Pomodoro";
import { BackupsDialog } from "./Backups";
import { change, dropUndoOffer, redoChange, undoChange, useDoc, useReadOnly, useUndoOffer } from "./useManage";
import { refocusRow, useHotkeys, walkRows, withKey } from "./shortcuts";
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

/** The offer to take the last change back, for a few seconds after it. */
function UndoToast() {
  const offer = useUndoOffer();
  useEffect(() => {
    if (!offer) return;
    const timer = setTimeout(() => dropUndoOffer(offer.id), UNDO_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [offer]);
  if (!offer) return null;
  return (
    <div className="undo-toast" data-testid="undo-toast" role="status">
      <Text size="sm">{t(offer.text)}</Text>
      <Button size="compact-sm" variant="light" data-testid="undo-button" onClick={() => undoChange()}>{t("manage.undo.action")}</Button>
      <ActionIcon size="sm" variant="subtle" color="gray" aria-label={t("manage.undo.close")} onClick={() => dropUndoOffer(offer.id)}>×</ActionIcon>
    </div>
  );
}

const UNDO_SHOWN_MS = 8000;
// The views menu button and the gap before it; the gap between two tabs.
const MENU_ROOM = 34;
const TAB_GAP = 2;

function ViewsMenuButton({ overflow, ...props }: ComponentPropsWithRef<"button"> & { overflow: number }) {
  return (
    <IconButton look="subtle-gray" size="sm" aria-label={t("manage.views.menu")} data-testid="views-menu"
      data-overflow={overflow || undefined} {...props}>{overflow ? "»" : "⋮"}</IconButton>
  );
}

/** The shown views as tabs; those that do not fit go into the views menu (the current one always stays a tab). */
function ViewTabs({ views, visible, current, readOnly, onView }: {
  views: ViewEntry[]; visible: ViewEntry[]; current: ViewId; readOnly: boolean; onView: (v: ViewId) => void;
}) {
  const strip = useRef<HTMLDivElement>(null);
  const ruler = useRef<HTMLDivElement>(null);
  const [room, setRoom] = useState<number | null>(null);
  const [widths, setWidths] = useState<number[]>([]);
  const labels = visible.map((v) => t("manage.view." + v.id)).join("|");
  // Measured after the first paint, in a frame (the first draw of the area does not wait for a
  // layout), and again when the strip or the tabs' own widths change (a font arriving late).
  useEffect(() => {
    const box = strip.current;
    const tabs = ruler.current;
    if (!box || !tabs) return;
    let frame = 0;
    const measure = () => {
      setRoom(Math.max(0, box.clientWidth - MENU_ROOM));
      setWidths((old) => {
        const next = [...tabs.children].map((c) => (c as HTMLElement).offsetWidth);
        return next.length === old.length && next.every((w, i) => w === old[i]) ? old : next;
      });
    };
    const ro = new ResizeObserver(() => { cancelAnimationFrame(frame); frame = requestAnimationFrame(measure); });
    ro.observe(box);
    ro.observe(tabs);
    return () => { cancelAnimationFrame(frame); ro.disconnect(); };
  }, [labels]);
  let shown = visible;
  if (room !== null && widths.length === visible.length) {
    let used = 0;
    let n = 0;
    while (n < visible.length && used + widths[n] <= room) { used += widths[n] + TAB_GAP; n++; }
    shown = visible.slice(0, Math.max(1, n));
    const cur = visible.find((v) => v.id === current);
    if (cur && !shown.includes(cur)) shown = [...shown.slice(0, shown.length - 1), cur];
  }
  const hidden = visible.filter((v) => !shown.includes(v));
  return (
    <div className="view-strip" ref={strip}>
      <nav className="view-tabs" aria-label={t("manage.views.menu")}>
        {shown.map((v) => (
          <PlainButton key={v.id} className="view-tab" data-view={v.id} data-active={v.id === current || undefined}
            title={withKey(t("manage.view." + v.id), "view." + v.id)} onClick={() => onView(v.id)}>
            {t("manage.view." + v.id)}
          </PlainButton>
        ))}
      </nav>
      <div className="view-ruler" ref={ruler} aria-hidden="true">
        {visible.map((v) => <span key={v.id} className="view-tab-ruler">{t("manage.view." + v.id)}</span>)}
      </div>
      <MenuAtFirstClick position="bottom-start" closeOnItemClick={false} button={(p) => <ViewsMenuButton overflow={hidden.length} {...p} />}>
        {hidden.length > 0 && (
          <>
            <Menu.Label>{t("manage.views.more")}</Menu.Label>
            {hidden.map((v) => (
              <Menu.Item key={v.id} data-view-overflow={v.id} onClick={() => onView(v.id)}>{t("manage.view." + v.id)}</Menu.Item>
            ))}
            <Menu.Divider />
          </>
        )}
        <Menu.Label>{t("manage.views.title")}</Menu.Label>
        {views.map((v) => (
          <Menu.Item key={v.id} data-view-toggle={v.id} disabled={readOnly}
            leftSection={<Checkbox size="xs" readOnly checked={v.visible} tabIndex={-1} />}
            onClick={() => change((d) => setViewVisible(d, v.id, !v.visible), "settings")}>
            {t("manage.view." + v.id)}
          </Menu.Item>
        ))}
      </MenuAtFirstClick>
    </div>
  );
}

const SIDE_HEAD = rowStyle("var(--mantine-spacing-md)", "space-between", "wrap",
  { paddingInline: "calc(0.5rem * var(--mantine-scale))", paddingBottom: "calc(0.25rem * var(--mantine-scale))" });
const SIDE_TITLE = { color: "var(--mantine-color-dimmed)", fontWeight: 700, textTransform: "uppercase" } as const;
const TOOLS = rowStyle("var(--mantine-spacing-sm)", "flex-start", "nowrap");

// About the height of one project line, for the block that stands in for the list before it is drawn.
const PROJECT_ROW = 27;

function ProjectList({ filter, onFilter, onEdit, readOnly }: {
  filter: Filter; onFilter: (f: Filter) => void; onEdit: (id: string | "new") => void; readOnly: boolean;
}) {
  const doc = useDoc();
  const [archived, setArchived] = useState(false);
  const projects = projectsOf(doc);
  // The list below "all" comes a frame after the first draw; until then an empty block of about its
  // height keeps the panel's scroll bar as it will be.
  const later = useAfterFirstFrame();
  // Counted per task list, not per document: a settings change leaves the tasks as they were. The
  // first frame shows the count of "all" only; the per-project counts come with the list.
  const tasks = tasksOf(doc);
  const open = useMemo(() => {
    let n = 0;
    for (const task of tasks) if (!task.done) n++;
    return n;
  }, [tasks]);
  const counts = useMemo(() => {
    const m = new Map<string | null, number>();
    if (later) for (const task of tasks) if (!task.done) m.set(task.projectId ?? null, (m.get(task.projectId ?? null) ?? 0) + 1);
    return m;
  }, [tasks, later]);
  const item = (key: string, label: string, active: boolean, f: Filter, count?: number, color?: string | null, id?: string) => (
    <div key={key} className="proj-item" data-active={active || undefined} data-project={id}>
      <PlainButton className="proj-name" onClick={() => onFilter(f)} onDoubleClick={id ? () => onEdit(id) : undefined}>
        {color !== undefined && <span className="proj-dot" style={{ background: color ?? "#6E6759" }} />}
        <span className="proj-label">{label}</span>
        {count ? <span className="proj-count">{count}</span> : null}
      </PlainButton>
      {id && <RowIconButton className="proj-edit" aria-label={t("manage.project.edit")} onClick={() => onEdit(id)}>✎</RowIconButton>}
    </div>
  );
  const shown = projects.filter((p) => !p.archived);
  const gone = projects.filter((p) => p.archived);
  return (
    <aside className="manage-side">
      <Row style={SIDE_HEAD}>
        <Label size="xs" style={SIDE_TITLE}>{t("manage.projects")}</Label>
        <Tip label={t("manage.projects.add")} withArrow>
          <IconButton look="subtle" size="sm" disabled={readOnly} aria-label={t("manage.projects.add")} data-testid="project-add" onClick={() => onEdit("new")}>+</IconButton>
        </Tip>
      </Row>
      {item("all", t("manage.projects.all"), filter.kind === "all", { kind: "all" }, open)}
      {later ? (
        <>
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
        </>
      ) : <div aria-hidden="true" style={{ height: (shown.length + (gone.length > 0 ? 2 : 1)) * PROJECT_ROW }} />}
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
  const [fresh, setFresh] = useState<Task | null>(null);

  useHotkeys((action, taskId) => {
    if (action === "undo") return undoChange();
    if (action === "redo") return redoChange();
    if (action.startsWith("view.")) {
      const id = action.slice(5) as ViewId;
      if (!viewsOf(settingsOf(store.get().data)).some((v) => v.id === id && v.visible)) return false;
      setView(id);
      return true;
    }
    if (!taskId) return false;
    const task = tasksOf(store.get().data).find((x) => x.id === taskId);
    if (!task) return false;
    if (action === "open") { setOpenTask(taskId); return true; }
    if (readOnly) return false;
    if (action === "complete") { completeTask(taskId, !task.done); refocusRow(taskId); return true; }
    if (action === "delete") {
      const row = document.activeElement as HTMLElement | null;
      if (row && !walkRows(row, 1)) walkRows(row, -1);
      removeTask(task);
      return true;
    }
    return false;
  });

  useEffect(() => {
    const open = () => { if (takeQuickAdd()) setQuick(true); };
    open();
    window.addEventListener(QUICK_ADD_EVENT, open);
    return () => window.removeEventListener(QUICK_ADD_EVENT, open);
  }, []);
  // The load's upkeep waits until the first view is on screen.
  useEffect(() => { if (doc) store.screenDrawn(); }, [doc]);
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
  // Nothing is written until the editor saves: the task lives in the editor until then.
  const newTask = () => {
    const task = blankTask({ date: current === "inbox" ? null : localDay(), projectId: filter.kind === "project" ? filter.id : null });
    setFresh(task);
  };

  return (
    <div className="manage" data-testid="manage" data-lang={lang}>
      <ProjectList filter={filter} onFilter={setFilter} onEdit={setEditProject} readOnly={readOnly} />
      <section className="manage-main">
        <header className="manage-bar">
          <ViewTabs views={views} visible={visible} current={current} readOnly={readOnly} onView={setView} />
          <Row className="manage-tools" style={TOOLS}>
            <SaveState />
            <PomodoroControl />
            <TextButton size="compact-sm" look="default" onClick={() => setBackups(true)} data-testid="backups-open">{t("manage.backups.open")}</TextButton>
            <Tip label={withKey(t("manage.quick.title"), "quickAdd")} withArrow>
              <IconButton look="light" disabled={readOnly} onClick={() => setQuick(true)} data-testid="quick-open" aria-label={t("manage.quick.title")}>⚡</IconButton>
            </Tip>
            <TextButton size="compact-sm" disabled={readOnly} onClick={newTask} data-testid="task-add">+ {t("manage.task.add")}</TextButton>
          </Row>
        </header>
        <div className="manage-view" data-view={current} data-rows>
          <View doc={doc} tasks={tasks} projects={projects} readOnly={readOnly} openClicks={openClicks} onOpen={setOpenTask} locale={locale()} />
        </div>
      </section>
      <TaskEditor doc={doc} taskId={openTask} readOnly={readOnly} onClose={() => { setOpenTask(null); if (openTask) refocusRow(openTask); }} />
      <TaskEditor doc={doc} taskId={null} fresh={fresh} readOnly={readOnly} onClose={() => setFresh(null)} />
      <ProjectEditor doc={doc} projectId={editProject} readOnly={readOnly} onClose={() => setEditProject(null)} />
      {/* A closed dialog still builds its portal and transition: these come after the first draw. */}
      <AfterFirstFrame now={quick || backups}>
        <QuickAdd opened={quick && !readOnly} onClose={() => setQuick(false)} projectId={filter.kind === "project" ? filter.id : null} />
        <BackupsDialog opened={backups} onClose={() => setBackups(false)} />
      </AfterFirstFrame>
      <UndoToast />
    </div>
  );
}
