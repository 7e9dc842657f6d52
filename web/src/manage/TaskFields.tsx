// The editor's part for repeat, dependencies, the assignee, time spent and per-day hours, and the
// small marks a task row shows for them.
import { useMemo } from "react";
import { Group, MultiSelect, NumberInput, Select, SimpleGrid, Stack, Text, TextInput } from "@mantine/core";
import { t } from "../lib/i18n";
import { useStore, type TrackerDoc } from "../tracker/store";
import { isDay } from "./dates";
import { hoursOn, taskDays, tasksOf, type Task } from "./tasks";
import {
  cleanDeps, cleanPerDay, depsOf, hm, initials, newPerson, parseSpent, peopleOf, repeatOf, REPEAT_EVERY, wouldLoop,
  type Repeat,
} from "./taskFields";
import "./fields.css";

export type ExtraDraft = {
  repeat: Repeat | null;
  deps: string[];
  assigneeId: string | null;
  newPerson: string;
  spent: string;
  perDay: Record<string, number>;
};

type Span = { date: string; endDate: string; estimate: number | string; includeWeekends?: boolean };

export function extraDraftOf(task: Task): ExtraDraft {
  const perDay: Record<string, number> = {};
  for (const [d, v] of Object.entries(task.perDay ?? {})) if (typeof v === "number" && Number.isFinite(v)) perDay[d] = v;
  return {
    repeat: repeatOf(task), deps: depsOf(task), assigneeId: typeof task.assigneeId === "string" ? task.assigneeId : null,
    newPerson: "", spent: typeof task.spentMinutes === "number" && task.spentMinutes > 0 ? hm(task.spentMinutes) : "", perDay,
  };
}

export const extraInvalid = (x: ExtraDraft) => parseSpent(x.spent) === undefined;

const NEW_PERSON = "\u0000new";

/** Writes the extra fields into the task; a new person named in the editor joins `people` first. */
export function applyExtra(doc: TrackerDoc, taskId: string, x: ExtraDraft): TrackerDoc {
  const tasks = tasksOf(doc);
  const task = tasks.find((tk) => tk.id === taskId);
  if (!task) return doc;
  let out = doc;
  let assigneeId = x.assigneeId;
  if (assigneeId === NEW_PERSON) {
    const name = x.newPerson.trim();
    if (name) {
      const people = peopleOf(out);
      const known = people.find((p) => p.name.trim().toLowerCase() === name.toLowerCase());
      if (known) assigneeId = known.id;
      else {
        const person = newPerson(name, people.length);
        out = { ...out, people: [...(Array.isArray(out.people) ? out.people : []), person] };
        assigneeId = person.id;
      }
    } else assigneeId = task.assigneeId ?? null;
  }
  const byId = new Map(tasks.map((tk) => [tk.id, tk]));
  const patch: Partial<Task> = {
    repeat: x.repeat, deps: cleanDeps(taskId, x.deps, byId), assigneeId,
    spentMinutes: parseSpent(x.spent) ?? task.spentMinutes ?? 0,
    perDay: cleanPerDay(task, x.perDay),
  };
  const same = (k: keyof Task) => JSON.stringify(task[k] ?? null) === JSON.stringify(patch[k] ?? null);
  if ((Object.keys(patch) as (keyof Task)[]).every(same) && out === doc) return doc;
  return { ...out, tasks: tasksOf(out).map((tk) => (tk.id === taskId ? { ...tk, ...patch } : tk)) };
}

/** The editor's fields; `span` is the draft's dates, so per-day hours follow them while editing. */
export function TaskFields({ doc, task, span, value, onChange, readOnly }: {
  doc: TrackerDoc; task: Task; span: Span; value: ExtraDraft; onChange: (x: ExtraDraft) => void; readOnly: boolean;
}) {
  const set = (patch: Partial<ExtraDraft>) => onChange({ ...value, ...patch });
  const people = peopleOf(doc);
  const tasks = tasksOf(doc);
  const depOptions = useMemo(() => {
    const byId = new Map(tasks.map((tk) => [tk.id, tk]));
    return tasks.filter((tk) => tk.id !== task.id && (value.deps.includes(tk.id) || (!tk.done && !wouldLoop(task.id, tk.id, byId))))
      .map((tk) => ({ value: tk.id, label: tk.title || t("manage.task.noTitle") }));
  }, [tasks, task.id, value.deps]);
  const est = typeof span.estimate === "number" ? span.estimate : 0;
  const draftTask = { ...task, date: span.date || null, endDate: span.endDate || null, estimate: est, perDay: {} } as Task;
  const days = isDay(span.date) && isDay(span.endDate) ? taskDays(draftTask) : [];
  const spentBad = parseSpent(value.spent) === undefined;
  const repeatData = [{ value: "", label: t("fields.repeat.none") }, ...REPEAT_EVERY.map((r) => ({ value: r, label: t("fields.repeat." + r) }))];
  return (
    <Stack gap="sm" data-testid="task-fields">
      <Group grow align="flex-start">
        <Select label={t("fields.repeat")} data={repeatData} value={value.repeat?.every ?? ""} disabled={readOnly} allowDeselect={false}
          name="task-repeat" description={value.repeat && !isDay(span.date) ? t("fields.repeat.needsDate") : undefined}
          onChange={(v) => set({ repeat: v ? { every: v as Repeat["every"], interval: value.repeat?.interval ?? 1 } : null })} />
        {value.repeat && value.repeat.every !== "weekdays" && (
          <NumberInput label={t("fields.repeat.interval")} min={1} max={365} value={value.repeat.interval} disabled={readOnly}
            onChange={(v) => typeof v === "number" && v >= 1 && set({ repeat: { ...value.repeat!, interval: Math.round(v) } })} />
        )}
        <Select label={t("fields.assignee")} disabled={readOnly} clearable searchable name="task-assignee" placeholder={t("fields.assignee.none")}
          data={[...people.map((p) => ({ value: p.id, label: p.name || "?" })), { value: NEW_PERSON, label: t("fields.assignee.new") }]}
          value={value.assigneeId} onChange={(v) => set({ assigneeId: v })} comboboxProps={{ withinPortal: true }} />
      </Group>
      {value.assigneeId === NEW_PERSON && (
        <TextInput label={t("fields.assignee.newName")} value={value.newPerson} disabled={readOnly} name="task-new-person"
          onChange={(e) => set({ newPerson: e.currentTarget.value })} />
      )}
      <MultiSelect label={t("fields.deps")} description={t("fields.deps.hint")} data={depOptions} value={value.deps} disabled={readOnly}
        searchable clearable limit={50} name="task-deps" nothingFoundMessage={t("fields.deps.none")}
        onChange={(v) => set({ deps: v })} comboboxProps={{ withinPortal: true }} />
      <Group grow align="flex-start">
        <TextInput label={t("fields.spent")} placeholder="1:30" value={value.spent} disabled={readOnly} name="task-spent"
          description={t("fields.spent.of", est)} error={spentBad ? t("fields.spent.bad") : undefined}
          onChange={(e) => set({ spent: e.currentTarget.value })} />
      </Group>
      {days.length > 1 && (
        <Stack gap={4}>
          <Text size="sm" fw={500}>{t("fields.perDay")}</Text>
          <Text size="xs" c="dimmed">{t("fields.perDay.hint")}</Text>
          <SimpleGrid cols={4} spacing="xs">
            {days.slice(0, 31).map((d) => (
              <NumberInput key={d} size="xs" label={d} min={0} max={24} step={0.5} decimalScale={2} disabled={readOnly}
                placeholder={String(Math.round(hoursOn(draftTask, d) * 100) / 100)} value={value.perDay[d] ?? ""} data-per-day={d}
                onChange={(v) => {
                  const next = { ...value.perDay };
                  if (typeof v === "number") next[d] = v; else delete next[d];
                  set({ perDay: next });
                }} />
            ))}
          </SimpleGrid>
        </Stack>
      )}
    </Stack>
  );
}

// Which tasks are done, read once per task list: every row that waits looks its dependencies up here.
const doneById = new WeakMap<Task[], Map<string, boolean>>();
function doneMap(tasks: Task[]): Map<string, boolean> {
  let m = doneById.get(tasks);
  if (!m) { m = new Map(tasks.map((tk) => [tk.id, !!tk.done])); doneById.set(tasks, m); }
  return m;
}

function Waiting({ task }: { task: Task }) {
  const open = useStore((s) => {
    const done = doneMap(tasksOf(s.data));
    return depsOf(task).filter((id) => done.get(id) === false).length;
  });
  if (!open) return null;
  return <span className="flag flag-wait" title={t("fields.waiting", open)} data-waiting={open}>⧗{open}</span>;
}

function Assignee({ id }: { id: string }) {
  const person = useStore((s) => peopleOf(s.data).find((p) => p.id === id));
  if (!person) return null;
  return <span className="task-person" title={person.name} style={{ background: person.color ?? "#6E6759" }}>{initials(person.name)}</span>;
}

/** The row's marks for these fields; nothing at all for a task without them. */
export function TaskMarks({ task }: { task: Task }) {
  const repeat = repeatOf(task);
  const spent = typeof task.spentMinutes === "number" && task.spentMinutes > 0 ? task.spentMinutes : 0;
  const hasDeps = depsOf(task).length > 0;
  const assignee = typeof task.assigneeId === "string" ? task.assigneeId : null;
  if (!repeat && !spent && !hasDeps && !assignee) return null;
  return (
    <>
      {repeat && <span className="flag flag-repeat" title={t("fields.repeat." + repeat.every)}>↻</span>}
      {hasDeps && <Waiting task={task} />}
      {spent > 0 && <span className="task-meta task-spent" title={t("fields.spent")}>{hm(spent)}/{typeof task.estimate === "number" ? task.estimate : 0} {t("fields.hours")}</span>}
      {assignee && <Assignee id={assignee} />}
    </>
  );
}
