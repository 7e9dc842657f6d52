// The task views of the Manage area. Long lists are drawn through VirtualList or in pages.
import { useMemo, useState, type CSSProperties, type ReactNode } from "react";
import { ActionIcon, Button, Group, Menu, Modal, Text, UnstyledButton } from "@mantine/core";
import type { TrackerDoc } from "../tracker/store";
import { t, tn } from "../lib/i18n";
import { addDays, addMonths, dayNum, isDay, localDay, monthGrid, monthStart, shortDay, weekStart, isWeekend } from "./dates";
import {
  boardColumns, dayLoad, moveToStatus, projectSections, projectsOf, settingsOf, someday, sortTasks, statusesOf, tasksByDay, todayLists,
  type Project, type SortKey, type Task,
} from "./tasks";
import { TaskRow, statusLabel } from "./parts";
import { VirtualList } from "./VirtualList";
import { ROW, loadText, todayLines, type Line } from "./lines";
import { useAfterFirstFrame } from "./firstFrame";
import { useToday } from "./today";
import { PlainButton, RowIconButton } from "./plain";
import { change } from "./useManage";
import { rowKeyDown } from "./shortcuts";

export type ViewProps = {
  doc: TrackerDoc;
  tasks: Task[]; // already filtered by the chosen project
  projects: Map<string, Project>;
  readOnly: boolean;
  openClicks: number;
  onOpen: (id: string) => void;
  locale: string;
};

function Lines({ lines, p, empty, testId }: { lines: Line[]; p: ViewProps; empty: string; testId: string }) {
  if (!lines.some((l) => l.kind === "task")) return <div className="view-empty" data-testid={testId}><Text c="dimmed">{empty}</Text></div>;
  return (
    <VirtualList items={lines} rowHeight={ROW} testId={testId} keyOf={(l, i) => (l.kind === "task" ? "t" + l.task.id : "h" + i)} render={(l, _i, later) => l.kind === "head"
      ? <div className="list-head" data-level={l.level}><span>{l.text}</span>{l.extra && <span className="list-head-extra">{l.extra}</span>}</div>
      : <TaskRow task={l.task} project={l.task.projectId ? p.projects.get(l.task.projectId) : undefined} readOnly={p.readOnly}
          openClicks={p.openClicks} onOpen={p.onOpen} locale={p.locale} showDate={l.showDate} noOpen={!later} />} />
  );
}

export function TodayView(p: ViewProps) {
  const today = useToday();
  const settings = settingsOf(p.doc);
  // Apart from the lines: a change of the settings alone (the day's limit) sorts no task again.
  const { late, on } = useMemo(() => todayLists(p.tasks, today), [p.tasks, today]);
  const lines = useMemo(() => todayLines(late, on, today, settings, p.locale), [late, on, today, settings, p.locale]);
  return <Lines lines={lines} p={p} empty={t("manage.today.empty")} testId="view-today" />;
}

function Pager({ label, onPrev, onNext, onToday }: { label: string; onPrev: () => void; onNext: () => void; onToday: () => void }) {
  return (
    <Group gap={6} className="pager">
      <ActionIcon variant="default" size="sm" onClick={onPrev} aria-label={t("manage.common.prev")}>‹</ActionIcon>
      <Button size="compact-xs" variant="default" onClick={onToday}>{t("manage.common.today")}</Button>
      <ActionIcon variant="default" size="sm" onClick={onNext} aria-label={t("manage.common.next")}>›</ActionIcon>
      <Text size="sm" fw={600}>{label}</Text>
    </Group>
  );
}

const DAY_CAP = 40;

/** How many rows of `height` pixels the window can show at most below `above` pixels of other things. */
const rowsInWindow = (height: number, above = 0) =>
  Math.max(1, Math.ceil(((typeof window === "undefined" ? 800 : window.innerHeight) - above) / height));

const longDay = (day: string, locale: string) =>
  new Date(dayNum(day)! * 86400000).toLocaleDateString(locale, { weekday: "long", day: "numeric", month: "long", timeZone: "UTC" });

/** Every task of one day, opened from "ещё N" where the day's cell shows only some. */
function DayDialog({ day, tasks, p, onClose }: { day: string; tasks: Task[]; p: ViewProps; onClose: () => void }) {
  return (
    <Modal opened onClose={onClose} size="lg" title={<Text fw={700}>{t("manage.day.title", longDay(day, p.locale))}</Text>}>
      <div className="day-list" data-testid="day-dialog" data-rows>
        {tasks.map((task) => (
          <div key={task.id} className="day-row">
            <TaskRow task={task} project={task.projectId ? p.projects.get(task.projectId) : undefined} readOnly={p.readOnly}
              openClicks={p.openClicks} onOpen={(id) => { onClose(); p.onOpen(id); }} locale={p.locale} />
          </div>
        ))}
      </div>
    </Modal>
  );
}

function MoreButton({ n, onClick }: { n: number; onClick: () => void }) {
  return (
    <PlainButton className="more-n" data-testid="more-n" onClick={(e) => { e.stopPropagation(); onClick(); }}>
      {t("manage.common.moreN", n)}
    </PlainButton>
  );
}

const HEAD_TEXT = { "--text-fz": "var(--mantine-font-size-xs)", "--text-lh": "var(--mantine-line-height-xs)", fontWeight: 700 } as CSSProperties;
const weekDayFormats = new Map<string, Intl.DateTimeFormat>();
function weekDayText(day: string, locale: string) {
  let f = weekDayFormats.get(locale);
  if (!f) { f = new Intl.DateTimeFormat(locale, { weekday: "short", day: "numeric", month: "short", timeZone: "UTC" }); weekDayFormats.set(locale, f); }
  return f.format(new Date(dayNum(day)! * 86400000));
}

const WEEK_ROW_MIN = 30;
// The title bar, the area's bar, the pager and a day's head stand above a day's rows.
const WEEK_ABOVE = 160;
const CARD_MIN = 50;

export function WeekView(p: ViewProps) {
  const [anchor, setAnchor] = useState(() => weekStart(localDay()));
  const [dayOpen, setDayOpen] = useState<string | null>(null);
  const today = useToday();
  const days = useMemo(() => Array.from({ length: 7 }, (_, i) => addDays(anchor, i)), [anchor]);
  const byDay = useMemo(() => tasksByDay(p.tasks, days), [p.tasks, days]);
  const settings = settingsOf(p.doc);
  // The first draw holds the rows a day can show; the rest up to the cap follow a frame later.
  const cap = useAfterFirstFrame() ? DAY_CAP : Math.min(DAY_CAP, rowsInWindow(WEEK_ROW_MIN, WEEK_ABOVE));
  return (
    <div className="view-col" data-testid="view-week">
      <Pager label={shortDay(days[0], p.locale) + " – " + shortDay(days[6], p.locale)}
        onPrev={() => setAnchor(addDays(anchor, -7))} onNext={() => setAnchor(addDays(anchor, 7))} onToday={() => setAnchor(weekStart(today))} />
      <div className="week-grid">
        {days.map((d) => {
          const list = byDay.get(d)!;
          const load = loadText(list, d, settings);
          return (
            <div key={d} className="week-day" data-today={d === today || undefined} data-weekend={isWeekend(d) || undefined}>
              <div className="week-day-head">
                <p className="mantine-focus-auto m_b6d8b162 mantine-Text-root" data-size="xs" style={HEAD_TEXT}>{weekDayText(d, p.locale)}</p>
                <span className="load" data-level={load.level}>{load.text}</span>
              </div>
              <div className="week-day-list">
                {list.slice(0, cap).map((task) => (
                  <TaskRow key={task.id} task={task} project={task.projectId ? p.projects.get(task.projectId) : undefined}
                    readOnly={p.readOnly} openClicks={p.openClicks} onOpen={p.onOpen} locale={p.locale} compact />
                ))}
                {list.length > DAY_CAP && <MoreButton n={list.length - DAY_CAP} onClick={() => setDayOpen(d)} />}
              </div>
            </div>
          );
        })}
      </div>
      {dayOpen && byDay.has(dayOpen) && <DayDialog day={dayOpen} tasks={byDay.get(dayOpen)!} p={p} onClose={() => setDayOpen(null)} />}
    </div>
  );
}

export function MonthView(p: ViewProps) {
  const [anchor, setAnchor] = useState(() => monthStart(localDay()));
  const [dayOpen, setDayOpen] = useState<string | null>(null);
  const today = useToday();
  const days = useMemo(() => monthGrid(anchor), [anchor]);
  const byDay = useMemo(() => tasksByDay(p.tasks, days), [p.tasks, days]);
  const settings = settingsOf(p.doc);
  const month = anchor.slice(0, 7);
  const [y, m] = anchor.split("-").map(Number);
  return (
    <div className="view-col" data-testid="view-month">
      <Pager label={new Date(y, m - 1, 1).toLocaleDateString(p.locale, { month: "long", year: "numeric" })}
        onPrev={() => setAnchor(addMonths(anchor, -1))} onNext={() => setAnchor(addMonths(anchor, 1))} onToday={() => setAnchor(monthStart(today))} />
      <div className="month-grid">
        {days.map((d) => {
          const list = byDay.get(d)!;
          const load = dayLoad(list, d, settings);
          return (
            <div key={d} className="month-cell" data-out={!d.startsWith(month) || undefined} data-today={d === today || undefined}>
              <div className="month-cell-head"><span>{Number(d.slice(8))}</span>{load.hours > 0 && <span className="load" data-level={load.level}>{load.hours}</span>}</div>
              {list.slice(0, 3).map((task) => (
                <PlainButton key={task.id} className="month-task" data-task={task.id} tabIndex={0} onKeyDown={rowKeyDown}
                  data-done={task.done || undefined} onClick={() => p.onOpen(task.id)}
                  style={{ borderLeftColor: (task.projectId && p.projects.get(task.projectId)?.color) || undefined }}>
                  {task.title || t("manage.task.noTitle")}
                </PlainButton>
              ))}
              {list.length > 3 && <MoreButton n={list.length - 3} onClick={() => setDayOpen(d)} />}
            </div>
          );
        })}
      </div>
      {dayOpen && byDay.has(dayOpen) && <DayDialog day={dayOpen} tasks={byDay.get(dayOpen)!} p={p} onClose={() => setDayOpen(null)} />}
    </div>
  );
}

const GANTT_DAYS = 35;
const DAY_W = 28;

export function TimelineView(p: ViewProps) {
  const [anchor, setAnchor] = useState(() => addDays(weekStart(localDay()), -7));
  const today = useToday();
  const lo = dayNum(anchor)!;
  const hi = lo + GANTT_DAYS - 1;
  const rows = useMemo(() => p.tasks.filter((task) => {
    if (!isDay(task.date)) return false;
    const s = dayNum(task.date)!;
    const e = isDay(task.endDate) ? dayNum(task.endDate)! : s;
    return e >= lo && s <= hi;
  }).sort((a, b) => dayNum(a.date)! - dayNum(b.date)! || (a.title ?? "").localeCompare(b.title ?? "")), [p.tasks, lo, hi]);
  const days = Array.from({ length: GANTT_DAYS }, (_, i) => addDays(anchor, i));
  return (
    <div className="view-col" data-testid="view-timeline">
      <Pager label={shortDay(days[0], p.locale) + " – " + shortDay(days[GANTT_DAYS - 1], p.locale)}
        onPrev={() => setAnchor(addDays(anchor, -7))} onNext={() => setAnchor(addDays(anchor, 7))} onToday={() => setAnchor(addDays(weekStart(today), -7))} />
      <div className="gantt">
        <div className="gantt-head" style={{ gridTemplateColumns: `220px repeat(${GANTT_DAYS}, ${DAY_W}px)` }}>
          <span />
          {days.map((d) => <span key={d} className="gantt-day" data-today={d === today || undefined} data-weekend={isWeekend(d) || undefined}>{Number(d.slice(8))}</span>)}
        </div>
        {rows.length === 0 ? <div className="view-empty"><Text c="dimmed">{t("manage.timeline.empty")}</Text></div> : (
          <VirtualList items={rows} rowHeight={30} keyOf={(task) => task.id} render={(task) => {
            const s = Math.max(dayNum(task.date)!, lo);
            const e = Math.min(isDay(task.endDate) ? dayNum(task.endDate)! : dayNum(task.date)!, hi);
            const color = (task.projectId && p.projects.get(task.projectId)?.color) || "#4C8DFF";
            return (
              <div className="gantt-row" data-task={task.id}>
                <span className="gantt-title" onDoubleClick={() => p.onOpen(task.id)}>{task.title || t("manage.task.noTitle")}</span>
                <div className="gantt-track" style={{ width: GANTT_DAYS * DAY_W }}>
                  <button type="button" className="gantt-bar" data-done={task.done || undefined} onClick={() => p.onOpen(task.id)}
                    style={{ left: (s - lo) * DAY_W + 2, width: (e - s + 1) * DAY_W - 4, background: color }} title={task.title} />
                </div>
              </div>
            );
          }} />
        )}
      </div>
    </div>
  );
}

const BOARD_PAGE = 100;

export function BoardView(p: ViewProps) {
  const settings = settingsOf(p.doc);
  const statuses = statusesOf(settings);
  const columns = useMemo(() => boardColumns(p.tasks, statuses), [p.tasks, statuses]);
  const [shown, setShown] = useState<Record<string, number>>({});
  const [over, setOver] = useState<string | null>(null);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const move = (id: string, status: string) => change((d) => moveToStatus(d, id, status), "task", "manage.undo.moved");
  // As in the week: the cards a column can show first, the rest of the page a frame later.
  const first = useAfterFirstFrame() ? Infinity : rowsInWindow(CARD_MIN);
  return (
    <div className="board" data-testid="view-board">
      {columns.map(({ status, tasks }) => {
        const limit = shown[status.id] ?? BOARD_PAGE;
        return (
          <div key={status.id} className="board-col" data-status={status.id} data-over={over === status.id || undefined}
            onDragOver={(e) => { if (!p.readOnly) { e.preventDefault(); setOver(status.id); } }}
            onDragLeave={() => setOver((o) => (o === status.id ? null : o))}
            onDrop={(e) => { e.preventDefault(); setOver(null); const id = e.dataTransfer.getData("text/x-task"); if (id) move(id, status.id); }}>
            <div className="board-col-head" style={{ borderTopColor: status.color }}>
              <Text size="sm" fw={700}>{statusLabel(status)}</Text><Text size="xs" c="dimmed">{tasks.length}</Text>
            </div>
            <div className="board-col-list">
              {tasks.slice(0, Math.min(limit, first)).map((task) => (
                <div key={task.id} className="board-card" data-task={task.id} draggable={!p.readOnly} tabIndex={0} onKeyDown={rowKeyDown}
                  onDragStart={(e) => { e.dataTransfer.setData("text/x-task", task.id); e.dataTransfer.effectAllowed = "move"; }}
                  onDoubleClick={() => p.onOpen(task.id)} onClick={p.openClicks === 1 ? () => p.onOpen(task.id) : undefined}>
                  <div className="board-card-top">
                    <span className="task-title" title={task.title || undefined}>{task.title || t("manage.task.noTitle")}</span>
                    {menuFor === task.id ? (
                      <Menu position="bottom-end" withinPortal opened onChange={(on) => { if (!on) setMenuFor(null); }}>
                        <Menu.Target>
                          <RowIconButton disabled={p.readOnly} aria-label={t("manage.task.move")} aria-haspopup="menu"
                            className="card-move" onClick={(e) => e.stopPropagation()}>⇄</RowIconButton>
                        </Menu.Target>
                        <Menu.Dropdown>
                          <Menu.Label>{t("manage.task.move")}</Menu.Label>
                          {columns.filter((c) => c.status.id !== status.id).map((c) => (
                            <Menu.Item key={c.status.id} data-move={c.status.id} onClick={() => move(task.id, c.status.id)}>{statusLabel(c.status)}</Menu.Item>
                          ))}
                        </Menu.Dropdown>
                      </Menu>
                    ) : (
                      // The menu is built for the one card whose button was pressed: a menu on every card is most of the board's cost.
                      <RowIconButton disabled={p.readOnly} aria-label={t("manage.task.move")} aria-haspopup="menu" aria-expanded={false}
                        className="card-move" onClick={(e) => { e.stopPropagation(); setMenuFor(task.id); }}>⇄</RowIconButton>
                    )}
                  </div>
                  <div className="board-card-meta">
                    {task.projectId && p.projects.get(task.projectId) && <span className="task-project" style={{ borderColor: p.projects.get(task.projectId)!.color ?? undefined }}>{p.projects.get(task.projectId)!.name}</span>}
                    {isDay(task.date) && <span className="task-meta">{shortDay(task.date, p.locale)}</span>}
                    {task.important && <span className="flag flag-imp">!</span>}
                    {task.urgent && <span className="flag flag-urg">⚡</span>}
                  </div>
                </div>
              ))}
              {tasks.length > limit && (
                <Button size="compact-xs" variant="subtle" onClick={() => setShown({ ...shown, [status.id]: limit + BOARD_PAGE })}>
                  {t("manage.common.more")} ({tasks.length - limit})
                </Button>
              )}
            </div>
          </div>
        );
      })}
    </div>
  );
}

const COLUMNS: { key: SortKey; label: string; width: string }[] = [
  { key: "title", label: "manage.task.name", width: "minmax(200px, 3fr)" },
  { key: "project", label: "manage.task.project", width: "minmax(100px, 1fr)" },
  { key: "date", label: "manage.task.date", width: "90px" },
  { key: "deadline", label: "manage.task.deadline", width: "90px" },
  { key: "estimate", label: "manage.task.estimate", width: "80px" },
  { key: "priority", label: "manage.table.priority", width: "80px" },
  { key: "status", label: "manage.task.status", width: "110px" },
];
const TEMPLATE = COLUMNS.map((c) => c.width).join(" ");

export function TableView(p: ViewProps) {
  const [sort, setSort] = useState<{ key: SortKey; dir: 1 | -1 }>({ key: "date", dir: 1 });
  const statuses = statusesOf(settingsOf(p.doc));
  const sorted = useMemo(() => sortTasks(p.tasks, sort.key, sort.dir, (id) => (id ? p.projects.get(id)?.name ?? "" : "")),
    [p.tasks, sort, p.projects]);
  const statusName = (task: Task) => {
    const id = task.done ? "done" : task.status ?? "todo";
    return statusLabel(statuses.find((s) => s.id === id) ?? { id });
  };
  return (
    <div className="view-col" data-testid="view-table">
      <div className="table-head" style={{ gridTemplateColumns: TEMPLATE }}>
        {COLUMNS.map((c) => (
          <UnstyledButton key={c.key} className="table-th" data-sort={sort.key === c.key ? (sort.dir === 1 ? "asc" : "desc") : undefined}
            onClick={() => setSort(sort.key === c.key ? { key: c.key, dir: sort.dir === 1 ? -1 : 1 } : { key: c.key, dir: 1 })}>
            {t(c.label)}{sort.key === c.key ? (sort.dir === 1 ? " ↑" : " ↓") : ""}
          </UnstyledButton>
        ))}
      </div>
      <VirtualList items={sorted} rowHeight={ROW} keyOf={(task) => task.id} render={(task) => (
        <div className="table-row" style={{ gridTemplateColumns: TEMPLATE }} data-task={task.id} data-done={task.done || undefined}
          tabIndex={0} onKeyDown={rowKeyDown}
          onDoubleClick={() => p.onOpen(task.id)} onClick={p.openClicks === 1 ? () => p.onOpen(task.id) : undefined}>
          <span className="task-title">{task.title || t("manage.task.noTitle")}</span>
          <span className="cell-dim">{task.projectId ? p.projects.get(task.projectId)?.name ?? "" : ""}</span>
          <span>{shortDay(task.date, p.locale)}</span>
          <span>{shortDay(task.deadline, p.locale)}</span>
          <span>{typeof task.estimate === "number" ? task.estimate : ""}</span>
          <span>{task.important ? "!" : ""}{task.urgent ? "⚡" : ""}</span>
          <span className="cell-dim">{statusName(task)}</span>
        </div>
      )} />
      <Text size="xs" c="dimmed" className="table-foot">{tn("manage.table.count", sorted.length)}</Text>
    </div>
  );
}

/** Tasks grouped by project, a project's sections (sub-projects) under it, tasks without a project last. */
export function SectionsView(p: ViewProps) {
  const lines = useMemo(() => {
    const out: Line[] = [];
    for (const { project, depth, tasks } of projectSections(projectsOf(p.doc), p.tasks)) {
      if (!project) {
        out.push({ kind: "head", text: t("manage.projects.none"), extra: String(tasks.length) });
        for (const task of tasks) out.push({ kind: "task", task, showDate: true });
        continue;
      }
      const open = tasks.filter((x) => !x.done).length;
      out.push({ kind: "head", text: "  ".repeat(depth) + (depth ? "↳ " : "") + (project.name || t("manage.task.noTitle")), extra: `${open}/${tasks.length}` });
      for (const task of tasks.slice().sort((a, b) => Number(a.done) - Number(b.done))) out.push({ kind: "task", task, showDate: true });
    }
    return out;
  }, [p.doc, p.tasks]);
  return <Lines lines={lines} p={p} empty={t("manage.list.empty")} testId="view-notes" />;
}

export function InboxView(p: ViewProps) {
  const lines = useMemo<Line[]>(() => someday(p.tasks).map((task) => ({ kind: "task", task })), [p.tasks]);
  return <Lines lines={lines} p={p} empty={t("manage.inbox.empty")} testId="view-inbox" />;
}

export const VIEWS: Record<string, (p: ViewProps) => ReactNode> = {
  today: TodayView, week: WeekView, month: MonthView, timeline: TimelineView, board: BoardView, table: TableView, notes: SectionsView, inbox: InboxView,
};
