// Task rows and the task and project editors shared by every view.
import { memo, useCallback, useEffect, useRef, useState } from "react";
import { Alert, Button, Checkbox, ColorInput, Group, Modal, NumberInput, Select, Stack, Text, TextInput } from "@mantine/core";
import { store, taskDeleted, type TrackerDoc } from "../tracker/store";
import { t } from "../lib/i18n";
import { minText, parseMin, isDay, shortDay } from "./dates";
import {
  addProject, addTask, deleteTask, newProject, projectsOf, setDone, setTaskNotes, settingsOf, statusesOf, tasksOf, updateProject, updateTask,
  descendants, taskNotes as taskNotesOf, type Project, type Status, type Task,
} from "./tasks";
import { change, changeIn, type EditSession } from "./useManage";
import { rowKeyDown, withKey } from "./shortcuts";
import { RowCheck, RowIconButton } from "./plain";
import { TaskFields, TaskMarks, applyExtra, extraDraftOf, extraInvalid, type ExtraDraft } from "./TaskFields";
import { DateField } from "./DateField";
import { NotesField } from "./NotesField";

/** Done on or off, with the offer to take it back. */
export function completeTask(id: string, done: boolean) {
  change((d) => setDone(d, id, done), "task", done ? "manage.undo.done" : "manage.undo.reopened");
}

/** Deletes a task, with the offer to take it back. */
export function removeTask(task: Task) {
  if (change((d) => deleteTask(d, task.id), "task", "manage.undo.deleted")) taskDeleted(task);
}

// A ticked row keeps its place until the pointer leaves it (at most HOLD_MAX_MS), so that a second
// click where the pointer stands does not land on the task that moved up into its place; ticked
// without the pointer over it, for a moment.
const HOLD_MS = 1500;
const HOLD_MAX_MS = 10_000;

function useHeldDone(task: Task) {
  const [held, setHeld] = useState<boolean | null>(null);
  const pending = useRef<boolean | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const commit = useCallback(() => {
    if (timer.current !== null) { clearTimeout(timer.current); timer.current = null; }
    const on = pending.current;
    if (on === null) return;
    pending.current = null;
    setHeld(null);
    completeTask(task.id, on);
  }, [task.id]);
  // A save now (leaving the program) takes the held tick along; so does a row that goes away.
  useEffect(() => store.onBeforeSave(commit), [commit]);
  useEffect(() => commit, [commit]);
  const tick = (on: boolean, pointerOver: boolean) => {
    pending.current = on === !!task.done ? null : on;
    setHeld(pending.current);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = pending.current === null ? null : setTimeout(commit, pointerOver ? HOLD_MAX_MS : HOLD_MS);
  };
  return { done: held ?? !!task.done, held: held !== null, tick, commit };
}

export function statusLabel(s: Status): string {
  if (typeof s.label === "string" && s.label) {
    const tr = t(s.label);
    if (tr !== s.label) return tr;
    if (!s.label.includes(".")) return s.label;
  }
  const own = t("manage.status." + s.id);
  return own === "manage.status." + s.id ? s.id : own;
}

const stop = (e: { stopPropagation(): void }) => e.stopPropagation();

/** One task line: done box, title, time, project, flags. Opens the editor on one or two clicks (a setting).
 *  Drawn again only when its own props change: an edit of one task redraws one row, not every row. */
export const TaskRow = memo(function TaskRow({ task, project, readOnly, openClicks, onOpen, locale, showDate, compact, noOpen }: {
  task: Task; project?: Project; readOnly: boolean; openClicks: number; onOpen: (id: string) => void; locale: string; showDate?: boolean;
  /** A narrow column (the week) shows the box and the title only: what it hides is not drawn at all. */
  compact?: boolean;
  /** Without the open button, which shows only under the pointer: a list's first frame is drawn
   *  without it, the frame after adds it. */
  noOpen?: boolean;
}) {
  const time = minText(task.startMin);
  const end = minText(task.endMin);
  const open = () => onOpen(task.id);
  const done = useHeldDone(task);
  return (
    <div className="task-row" data-task={task.id} data-done={done.done || undefined} data-held={done.held || undefined} tabIndex={0}
         onKeyDown={rowKeyDown} onPointerLeave={done.commit}
         onClick={openClicks === 1 ? open : undefined} onDoubleClick={openClicks === 1 ? undefined : open}>
      <RowCheck checked={done.done} disabled={readOnly} label={t("manage.task.done")} title={withKey(t("manage.task.done"), "complete")}
        onClick={stop} onDoubleClick={stop}
        onChange={(e) => done.tick(e.currentTarget.checked, e.currentTarget.closest(".task-row")?.matches(":hover") ?? false)} />
      {!compact && time && <span className="task-time">{time}{end ? "–" + end : ""}</span>}
      <span className="task-title" title={task.title || undefined}>{task.title || t("manage.task.noTitle")}</span>
      {!compact && rowExtras(task, project, locale, showDate, noOpen ? null : open)}
      {compact && <TaskMarks task={task} />}
    </div>
  );
});

// What a full row shows after the title; a plain call, not a component of its own per row.
function rowExtras(task: Task, project: Project | undefined, locale: string, showDate: boolean | undefined, open: (() => void) | null) {
  return (
    <>
      {task.important && <span className="flag flag-imp" title={t("manage.task.important")}>!</span>}
      {task.urgent && <span className="flag flag-urg" title={t("manage.task.urgent")}>⚡</span>}
      {showDate && isDay(task.date) && <span className="task-meta">{shortDay(task.date, locale)}</span>}
      {isDay(task.deadline) && <span className="task-meta task-deadline">⚑ {shortDay(task.deadline, locale)}</span>}
      <TaskMarks task={task} />
      {project && <span className="task-project" style={{ borderColor: project.color ?? undefined }}>{project.name}</span>}
      {/* A plain title: a tooltip component on every row is most of the cost of drawing a long list. */}
      {open && (
        <RowIconButton className="task-open" aria-label={t("manage.task.open")} title={withKey(t("manage.task.open"), "open")} tabIndex={-1}
          onClick={(e) => { e.stopPropagation(); open(); }}>⋯</RowIconButton>
      )}
    </>
  );
}

const projectOptions = (doc: TrackerDoc | null, exclude?: string) => {
  const skip = exclude ? new Set([exclude, ...descendants(projectsOf(doc), exclude)]) : new Set<string>();
  return projectsOf(doc).filter((p) => !p.archived && !skip.has(p.id)).map((p) => ({ value: p.id, label: p.name || t("manage.task.noTitle") }));
};

type Draft = {
  title: string; projectId: string | null; date: string; endDate: string; start: string; end: string; estimate: number | string;
  deadline: string; important: boolean; urgent: boolean; status: string; done: boolean; notes: string; extra: ExtraDraft;
};

function draftOf(task: Task, notes: string): Draft {
  return {
    title: task.title ?? "", projectId: task.projectId ?? null, date: isDay(task.date) ? task.date : "", endDate: isDay(task.endDate) ? task.endDate : "",
    start: minText(task.startMin), end: minText(task.endMin), estimate: typeof task.estimate === "number" ? task.estimate : 1,
    deadline: isDay(task.deadline) ? task.deadline : "", important: !!task.important, urgent: !!task.urgent,
    status: task.done ? "done" : task.status ?? "todo", done: !!task.done, notes, extra: extraDraftOf(task),
  };
}

/**
 * The document with the fields of a draft that differ from `was` written into the task; a new
 * task (`fresh`) takes them all and is added. Only what was edited here is written: a change the
 * task took meanwhile (a tick held under the pointer that landed later, say) stays. A time that
 * does not read stays as it was and is written once it does.
 */
function withDraft(d: TrackerDoc, task: Task, was: Draft, draft: Draft, fresh: boolean): TrackerDoc {
  const startMin = parseMin(draft.start);
  const endMin = parseMin(draft.end);
  const done = draft.status === "done" || draft.done;
  const edited = (k: keyof Draft) => fresh || JSON.stringify(draft[k]) !== JSON.stringify(was[k]);
  const statusEdited = edited("status") || edited("done");
  const patch: Partial<Task> = {};
  if (edited("title")) patch.title = draft.title.trim();
  if (edited("projectId")) patch.projectId = draft.projectId;
  if (edited("date")) patch.date = draft.date || null;
  if (edited("endDate")) patch.endDate = draft.endDate || null;
  if (edited("start") && startMin !== undefined) patch.startMin = startMin ?? null;
  if (edited("end") && endMin !== undefined) patch.endMin = endMin ?? null;
  if (edited("estimate")) patch.estimate = typeof draft.estimate === "number" && draft.estimate >= 0 ? draft.estimate : task.estimate;
  if (edited("deadline")) patch.deadline = draft.deadline || null;
  if (edited("important")) patch.important = draft.important;
  if (edited("urgent")) patch.urgent = draft.urgent;
  if (statusEdited) patch.status = done ? "done" : draft.status === "todo" && task.status == null ? null : draft.status;
  let next = Object.keys(patch).length || fresh ? updateTask(fresh ? addTask(d, task) : d, task.id, patch) : d;
  if (edited("extra") && !extraInvalid(draft.extra)) next = applyExtra(next, task.id, draft.extra);
  if (statusEdited) next = setDone(next, task.id, done);
  return edited("notes") ? setTaskNotes(next, task.id, draft.notes) : next;
}

/** What of a draft has been written: a time field that does not read yet counts as not written. */
function writtenOf(was: Draft, draft: Draft): Draft {
  return {
    ...draft,
    start: parseMin(draft.start) === undefined ? was.start : draft.start,
    end: parseMin(draft.end) === undefined ? was.end : draft.end,
    extra: extraInvalid(draft.extra) ? was.extra : draft.extra,
  };
}

// Edits of an open task reach the document this long after the last key: a long note is not
// copied into the document (and every view redrawn) on each key press.
const WRITE_DELAY_MS = 250;

/**
 * The task editor: every field of a task. An existing task is saved as the user types, like the
 * rest of the document, so closing it (Esc, a click outside, «Готово») only closes; all of one
 * opening is one step for undo. A `fresh` task is not in the document yet: it is added on save,
 * closing it without a title leaves the document as it was, and with a title typed the editor
 * asks before dropping it.
 */
export function TaskEditor({ doc, taskId, fresh, readOnly, onClose }: {
  doc: TrackerDoc | null; taskId: string | null; fresh?: Task | null; readOnly: boolean; onClose: () => void;
}) {
  const task = fresh ?? (taskId ? tasksOf(doc).find((x) => x.id === taskId) : undefined);
  const [draft, setDraftState] = useState<Draft | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [askDrop, setAskDrop] = useState(false);
  // The draft as last written into the document (as the editor opened, for a new task).
  const written = useRef<Draft | null>(null);
  const latest = useRef<Draft | null>(null);
  const session = useRef<EditSession>({ entry: null });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The task the draft belongs to, as the editor opened on it.
  const openedId = useRef<string | null>(null);
  const writeNow = useCallback(() => {
    if (timer.current !== null) { clearTimeout(timer.current); timer.current = null; }
    const cur = openedId.current ? tasksOf(store.get().data).find((x) => x.id === openedId.current) : undefined;
    const was = written.current;
    const d = latest.current;
    if (fresh || !cur || !was || !d || was === d) return;
    changeIn(session.current, (doc) => withDraft(doc, cur, was, d, false));
    written.current = writtenOf(was, d);
  }, [fresh]);
  useEffect(() => {
    const first = doc && task ? draftOf(task, taskNotesOf(doc, task)) : null;
    setDraftState(first);
    written.current = first;
    latest.current = first;
    openedId.current = first ? task!.id : null;
    session.current = { entry: null };
    setConfirmDelete(false);
    setAskDrop(false);
  }, [taskId, fresh]);
  // Whatever is still waiting goes in before any save and when the editor goes away.
  useEffect(() => store.onBeforeSave(writeNow), [writeNow]);
  useEffect(() => writeNow, [writeNow, taskId]);
  if (!doc || !task || !draft) return null;
  // `quiet`: the field shows the value itself (the notes), so the editor is not drawn again.
  const set = (patch: Partial<Draft>, quiet = false) => {
    const next = { ...(latest.current ?? draft), ...patch };
    latest.current = next;
    if (!quiet) setDraftState(next);
    if (askDrop) setAskDrop(false);
    if (fresh || readOnly) return;
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(writeNow, WRITE_DELAY_MS);
  };
  const startMin = parseMin(draft.start);
  const endMin = parseMin(draft.end);
  const badTime = startMin === undefined || endMin === undefined || extraInvalid(draft.extra);
  const statuses = statusesOf(settingsOf(doc)).filter((s) => !s.hidden || s.id === draft.status || s.id === "todo" || s.id === "done");
  const noTitle = !!fresh && !draft.title.trim();
  const close = () => { writeNow(); onClose(); };
  const save = () => {
    if (!fresh) { close(); return; }
    if (badTime || noTitle) return;
    const d = latest.current ?? draft;
    change((doc) => withDraft(doc, task, written.current ?? d, d, true));
    onClose();
  };
  // A new task with a title is work the user did: it is not dropped without asking.
  const dismiss = () => {
    if (fresh && draft.title.trim() && !readOnly) setAskDrop(true);
    else close();
  };
  return (
    <Modal opened onClose={dismiss} title={<Text fw={700}>{t(fresh ? "manage.task.title.new" : "manage.task.title.edit")}</Text>} size="lg" data-testid="task-editor">
      <Stack gap="sm">
        {askDrop && (
          <Alert color="yellow" variant="light" data-testid="task-drop-ask">
            <Text size="sm">{t("manage.task.dropAsk", draft.title.trim())}</Text>
            <Group gap="xs" mt="xs">
              <Button size="xs" onClick={save} disabled={badTime} data-testid="task-drop-save">{t("manage.common.save")}</Button>
              <Button size="xs" variant="default" color="red" onClick={onClose} data-testid="task-drop-yes">{t("manage.task.dropYes")}</Button>
              <Button size="xs" variant="subtle" onClick={() => setAskDrop(false)} data-testid="task-drop-no">{t("manage.task.dropNo")}</Button>
            </Group>
          </Alert>
        )}
        <TextInput label={t("manage.task.name")} placeholder={t("manage.task.namePlaceholder")} value={draft.title} disabled={readOnly}
          data-autofocus name="task-title" onChange={(e) => set({ title: e.currentTarget.value })}
          onKeyDown={(e) => { if (e.key === "Enter") save(); }} />
        <Group grow>
          <Select label={t("manage.task.project")} data={projectOptions(doc)} value={draft.projectId} clearable searchable disabled={readOnly}
            placeholder={t("manage.projects.none")} onChange={(v) => set({ projectId: v })} comboboxProps={{ withinPortal: true }} />
          <Select label={t("manage.task.status")} data={statuses.map((s) => ({ value: s.id, label: statusLabel(s) }))} value={draft.status}
            disabled={readOnly} allowDeselect={false} onChange={(v) => v && set({ status: v, done: v === "done" })} />
        </Group>
        <Group grow align="flex-start">
          <DateField label={t("manage.task.date")} value={draft.date} disabled={readOnly} name="task-date" onChange={(v) => set({ date: v })} />
          <DateField label={t("manage.task.endDate")} value={draft.endDate} disabled={readOnly || !draft.date} min={draft.date || undefined}
            name="task-end-date" onChange={(v) => set({ endDate: v })} />
          <DateField label={t("manage.task.deadline")} value={draft.deadline} disabled={readOnly} name="task-deadline" onChange={(v) => set({ deadline: v })} />
        </Group>
        <Group grow align="flex-start">
          <TextInput label={t("manage.task.start")} placeholder="09:30" value={draft.start} disabled={readOnly}
            error={startMin === undefined ? t("manage.task.badTime") : undefined} onChange={(e) => set({ start: e.currentTarget.value })} />
          <TextInput label={t("manage.task.end")} placeholder="10:30" value={draft.end} disabled={readOnly}
            error={endMin === undefined ? t("manage.task.badTime") : undefined} onChange={(e) => set({ end: e.currentTarget.value })} />
          <NumberInput label={t("manage.task.estimate")} value={draft.estimate} min={0} step={0.5} decimalScale={2} disabled={readOnly}
            onChange={(v) => set({ estimate: v })} />
        </Group>
        <Group>
          <Checkbox label={t("manage.task.important")} checked={draft.important} disabled={readOnly} onChange={(e) => set({ important: e.currentTarget.checked })} />
          <Checkbox label={t("manage.task.urgent")} checked={draft.urgent} disabled={readOnly} onChange={(e) => set({ urgent: e.currentTarget.checked })} />
          <Checkbox label={t("manage.task.done")} checked={draft.status === "done"} disabled={readOnly}
            onChange={(e) => { const on = e.currentTarget.checked; set({ done: on, status: on ? "done" : "todo" }); }} />
        </Group>
        <TaskFields doc={doc} task={task} readOnly={readOnly} value={draft.extra} onChange={(extra) => set({ extra })}
          span={{ date: draft.date, endDate: draft.endDate, estimate: draft.estimate, includeWeekends: task.includeWeekends }} />
        <NotesField value={draft.notes} disabled={readOnly} onChange={(notes) => set({ notes }, true)} />
        <Group justify="space-between" mt="xs">
          {fresh ? <span /> : confirmDelete ? (
            <Group gap="xs">
              <Text size="sm">{t("manage.task.deleteAsk", task.title || t("manage.task.noTitle"))}</Text>
              <Button size="xs" color="red" data-testid="task-delete-confirm" onClick={() => { removeTask(task); onClose(); }}>{t("manage.task.delete")}</Button>
              <Button size="xs" variant="default" onClick={() => setConfirmDelete(false)}>{t("manage.common.cancel")}</Button>
            </Group>
          ) : (
            <Button size="xs" variant="subtle" color="red" disabled={readOnly} onClick={() => setConfirmDelete(true)}>{t("manage.task.delete")}</Button>
          )}
          {fresh ? (
            <Group gap="xs">
              <Button variant="default" onClick={dismiss}>{t("manage.common.cancel")}</Button>
              <Button onClick={save} disabled={readOnly || badTime || noTitle} data-testid="task-save">{t("manage.common.save")}</Button>
            </Group>
          ) : (
            <Group gap="xs">
              {!readOnly && <Text size="xs" c="dimmed" data-testid="task-autosave">{t("manage.task.autosave")}</Text>}
              <Button onClick={close} data-testid="task-save">{t("manage.task.close")}</Button>
            </Group>
          )}
        </Group>
      </Stack>
    </Modal>
  );
}

/** Creates a project (id null) or edits one. */
export function ProjectEditor({ doc, projectId, readOnly, onClose }: { doc: TrackerDoc | null; projectId: string | null | "new"; readOnly: boolean; onClose: () => void }) {
  const existing = projectId && projectId !== "new" ? projectsOf(doc).find((p) => p.id === projectId) : undefined;
  const [name, setName] = useState("");
  const [color, setColor] = useState("");
  const [deadline, setDeadline] = useState("");
  const [parentId, setParentId] = useState<string | null>(null);
  useEffect(() => {
    setName(existing?.name ?? "");
    setColor(existing?.color ?? "");
    setDeadline(isDay(existing?.deadline) ? existing!.deadline! : "");
    setParentId(existing?.parentId ?? null);
  }, [projectId]);
  if (projectId === null) return null;
  const save = () => {
    const clean = name.trim();
    if (!clean) return;
    const fields = { name: clean, color: color || null, deadline: deadline || null, parentId };
    if (existing) change((d) => updateProject(d, existing.id, fields), "project");
    else change((d) => addProject(d, newProject(fields)), "project");
    onClose();
  };
  return (
    <Modal opened onClose={onClose} title={<Text fw={700}>{t(existing ? "manage.project.title.edit" : "manage.project.title.new")}</Text>}>
      <Stack gap="sm">
        <TextInput label={t("manage.project.name")} value={name} data-autofocus name="project-name" disabled={readOnly}
          onChange={(e) => setName(e.currentTarget.value)} onKeyDown={(e) => { if (e.key === "Enter") save(); }} />
        <ColorInput label={t("manage.project.color")} value={color} onChange={setColor} disabled={readOnly} format="hex"
          swatches={["#F2A531", "#4C8DFF", "#8FBF6E", "#E06A5A", "#7A8FD4", "#C07AD4", "#6E6759"]} />
        <DateField label={t("manage.project.deadline")} value={deadline} disabled={readOnly} name="project-deadline" onChange={setDeadline} />
        <Select label={t("manage.project.parent")} data={projectOptions(doc, existing?.id)} value={parentId} clearable disabled={readOnly}
          placeholder={t("manage.project.parentNone")} onChange={setParentId} />
        <Group justify="space-between" mt="xs">
          {existing ? (
            <Button size="xs" variant="subtle" disabled={readOnly}
              onClick={() => { change((d) => updateProject(d, existing.id, { archived: !existing.archived }), "project"); onClose(); }}>
              {t(existing.archived ? "manage.project.unarchive" : "manage.project.archive")}
            </Button>
          ) : <span />}
          <Group gap="xs">
            <Button variant="default" onClick={onClose}>{t("manage.common.cancel")}</Button>
            <Button onClick={save} disabled={readOnly || !name.trim()} data-testid="project-save">{t("manage.common.save")}</Button>
          </Group>
        </Group>
      </Stack>
    </Modal>
  );
}
