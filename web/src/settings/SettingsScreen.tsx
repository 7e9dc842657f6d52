// The settings screen: every setting that does something in what the program holds today.
import { useEffect, useRef, useState, type ReactNode } from "react";
import {
  ActionIcon, Alert, Button, Checkbox, Group, Modal, NumberInput, SegmentedControl, Stack, Switch, Tabs, Text, Title,
} from "@mantine/core";
import { actionLog, cmd, plugin } from "../lib/commands";
import { getLang, setLang, t } from "../lib/i18n";
import { useLang } from "../ui/useLang";
import { store, useStore } from "../tracker/store";
import { change } from "../manage/useManage";
import { isDay, localDay } from "../manage/dates";
import { setViewVisible, settingsOf, statusesOf, viewsOf } from "../manage/tasks";
import { statusLabel } from "../manage/parts";
import { DateField } from "../manage/DateField";
import "./settings.css";
import {
  commitHours, dayOverrideRows, ENGINE_KEYS, engineFlags, FIXED_STATUSES, moveView, storageErrorText, themeOf, withDayOverride, withEngineFlag,
  withNumber, withSetting, withStatusHidden, type HourKey,
} from "./settings";
import { PathField, fullPath, usePlaces } from "./PathField";
import { HotkeysSettings } from "../manage/hotkeys";
import { TermsSection } from "./TermsSection";
import { FfmpegSection } from "./FfmpegSection";
import { ModelsSection } from "./ModelsSection";
import { GpuSection } from "./GpuSection";
import { NetReport } from "./NetReport";
import { AccountSection } from "./AccountSection";
import { appModeOf, withAppMode } from "../lib/appMode";
import { designHasAreas } from "../ui/NotBuilt";

const SECTIONS = ["storage", "mode", "account", "work", "pomo", "tasks", "notify", "look", "trash", "engine", "system", "hotkeys",
  "ffmpeg", "models", "gpu", "network", "terms"] as const;
type Section = (typeof SECTIONS)[number];

const setting = (key: string, value: unknown) => change((d) => withSetting(d, key, value), "settings");

function Row({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <Group justify="space-between" wrap="nowrap" align="flex-start" className="settings-row">
      <Stack gap={2} style={{ flex: 1 }}>
        <Text size="sm" fw={500}>{label}</Text>
        {hint && <Text size="xs" c="dimmed">{hint}</Text>}
      </Stack>
      {children}
    </Group>
  );
}

function StorageSection({ readOnly }: { readOnly: boolean }) {
  const places = usePlaces();
  const [root, setRoot] = useState<string | null>(null);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => { cmd.getStorageRoot().then((r) => setRoot(typeof r === "string" ? r : null), () => {}); }, []);
  const target = fullPath(typed, places);
  const move = async () => {
    const path = target ?? typed.trim();
    if (!path) return;
    setBusy(true);
    setError(null);
    try {
      // What is open now is written to the old folder first; the new one opens with its own data.
      await store.flush();
      await cmd.initStorageRoot(path);
      actionLog.log("app", "ui", "storage.pick", { result: "clean", area: "settings" });
      window.location.reload();
    } catch (e) {
      setError(storageErrorText(String((e as Error)?.message ?? e), path, (p) => t("settings.storage.denied", p)));
      setBusy(false);
    }
  };
  return (
    <Stack gap="md">
      <Row label={t("settings.storage.current")}>
        <Text size="sm" className="mono-input" data-testid="settings-root">{root ?? "—"}</Text>
      </Row>
      <PathField label={t("settings.storage.new")} description={t("settings.storage.newHint")} value={typed} onChange={setTyped}
        pickTitle={t("setup.pickTitle")} disabled={busy || readOnly} name="settings-root" testId="settings-root" placeholder="~/Vorn" propose />
      {error && <Alert color="red" variant="light" data-testid="settings-root-error">{error}</Alert>}
      <Group justify="flex-end">
        <Button onClick={() => void move()} loading={busy} disabled={readOnly || !typed.trim() || target === root} data-testid="settings-root-apply">
          {t("settings.storage.apply")}
        </Button>
      </Group>
    </Stack>
  );
}

function ModeSection({ s, readOnly }: { s: Record<string, any>; readOnly: boolean }) {
  const mode = appModeOf(s);
  return (
    <Stack gap="md">
      <Row label={t("settings.mode.label")} hint={t("settings.mode.hint")}>
        <SegmentedControl size="xs" disabled={readOnly} value={mode} data-setting="appMode"
          data={[{ value: "manage", label: t("wizard.mode.manage") }, { value: "design", label: t("wizard.mode.design") }]}
          onChange={(v) => change((d) => withAppMode(d, v === "design" ? "design" : "manage"), "settings")} />
      </Row>
      <Text size="xs" c="dimmed">{t(mode === "design" ? "wizard.mode.design.hint" : "wizard.mode.manage.hint")}</Text>
      {mode === "design" && !designHasAreas() && (
        <Alert color="yellow" variant="light" data-testid="mode-design-empty">{t("wizard.mode.design.notBuilt")}</Alert>
      )}
    </Stack>
  );
}

function HoursInput({ k, s, readOnly }: { k: HourKey; s: Record<string, any>; readOnly: boolean }) {
  const stored: number | string = s[k] ?? "";
  // What is typed stays in the field until it is done: each partial number would move the neighbours.
  const [draft, setDraftState] = useState<number | string>(stored);
  // The latest draft for the blur handler: the field clamps a value on blur through onChange, just
  // before onBlur, when this render's draft is still the unclamped one.
  const latest = useRef(draft);
  const setDraft = (v: number | string) => { latest.current = v; setDraftState(v); };
  useEffect(() => { setDraft(stored); }, [stored]);
  const commit = () => {
    // A draft that changes nothing (empty, out of range) gives way to the stored value.
    const typed = latest.current;
    if (!change((d) => commitHours(d, k, typed), "settings")) setDraft(stored);
  };
  return (
    <Row label={t("settings.work." + k)} hint={t("settings.work." + k + ".hint")}>
      <NumberInput w={110} min={0} max={24} step={0.5} decimalScale={2} value={draft} disabled={readOnly} data-setting={k}
        onChange={setDraft} onBlur={commit} onKeyDown={(e) => { if (e.key === "Enter") commit(); }} />
    </Row>
  );
}

function WorkSection({ s, readOnly }: { s: Record<string, any>; readOnly: boolean }) {
  const [day, setDay] = useState(localDay());
  const [hours, setHours] = useState<number | string>(4);
  const rows = dayOverrideRows(s);
  return (
    <Stack gap="md">
      {(["defaultHours", "maxHours", "fireHours"] as const).map((k) => <HoursInput key={k} k={k} s={s} readOnly={readOnly} />)}
      <Row label={t("settings.work.planWeekends")} hint={t("settings.work.planWeekends.hint")}>
        <Switch checked={s.planWeekends === true} disabled={readOnly} data-setting="planWeekends"
          onChange={(e) => setting("planWeekends", e.currentTarget.checked)} />
      </Row>
      <Title order={5}>{t("settings.work.days")}</Title>
      <Text size="xs" c="dimmed">{t("settings.work.days.hint")}</Text>
      {rows.map((r) => (
        <Group key={r.day} gap="sm" data-override={r.day}>
          <Text size="sm" w={120}>{r.day}</Text>
          <Text size="sm" w={80}>{t("settings.work.hoursN", r.hours)}</Text>
          <ActionIcon variant="subtle" color="red" disabled={readOnly} aria-label={t("settings.remove")}
            onClick={() => change((d) => withDayOverride(d, r.day, null), "settings")}>✕</ActionIcon>
        </Group>
      ))}
      <Group gap="sm" align="flex-end">
        <DateField label={t("settings.work.day")} value={day} disabled={readOnly} name="override-day" onChange={setDay} />
        <NumberInput w={110} label={t("settings.work.dayHours")} min={0} max={24} step={0.5} value={hours} disabled={readOnly} onChange={setHours} />
        <Button variant="default" disabled={readOnly || !isDay(day) || typeof hours !== "number"} data-testid="override-add"
          onClick={() => typeof hours === "number" && change((d) => withDayOverride(d, day, hours), "settings")}>{t("settings.add")}</Button>
      </Group>
    </Stack>
  );
}

function PomoSection({ s, readOnly }: { s: Record<string, any>; readOnly: boolean }) {
  return (
    <Stack gap="md">
      {(["pomoWork", "pomoBreak"] as const).map((k) => (
        <Row key={k} label={t("settings.pomo." + k)}>
          <NumberInput w={110} min={1} max={240} value={s[k]} disabled={readOnly} data-setting={k}
            onChange={(v) => change((d) => withNumber(d, k, v, 1, 240), "settings")} />
        </Row>
      ))}
    </Stack>
  );
}

function TasksSection({ s, readOnly }: { s: Record<string, any>; readOnly: boolean }) {
  const views = viewsOf(s);
  const statuses = statusesOf(s);
  return (
    <Stack gap="md">
      <Row label={t("settings.tasks.openClicks")} hint={t("settings.tasks.openClicks.hint")}>
        <SegmentedControl size="xs" disabled={readOnly} value={String(s.taskOpenClicks === 1 ? 1 : 2)} data-setting="taskOpenClicks"
          data={[{ value: "1", label: t("settings.tasks.click1") }, { value: "2", label: t("settings.tasks.click2") }]}
          onChange={(v) => setting("taskOpenClicks", Number(v))} />
      </Row>
      <Title order={5}>{t("settings.tasks.views")}</Title>
      <Stack gap={4}>
        {views.map((v, i) => (
          <Group key={v.id} gap="xs" data-view-row={v.id}>
            <Checkbox size="xs" checked={v.visible} disabled={readOnly} label={t("manage.view." + v.id)} style={{ flex: 1 }}
              onChange={(e) => { const on = e.currentTarget.checked; change((d) => setViewVisible(d, v.id, on), "settings"); }} />
            <ActionIcon size="sm" variant="subtle" disabled={readOnly || i === 0} aria-label={t("settings.up")} data-move-up={v.id}
              onClick={() => change((d) => moveView(d, v.id, -1), "settings")}>↑</ActionIcon>
            <ActionIcon size="sm" variant="subtle" disabled={readOnly || i === views.length - 1} aria-label={t("settings.down")} data-move-down={v.id}
              onClick={() => change((d) => moveView(d, v.id, 1), "settings")}>↓</ActionIcon>
          </Group>
        ))}
      </Stack>
      <Title order={5}>{t("settings.tasks.statuses")}</Title>
      <Text size="xs" c="dimmed">{t("settings.tasks.statuses.hint")}</Text>
      <Stack gap={4}>
        {statuses.map((st) => (
          <Group key={st.id} gap="xs" data-status-row={st.id}>
            <span className="proj-dot" style={{ background: st.color ?? "#6E6759" }} />
            <Switch size="xs" label={statusLabel(st)} checked={!st.hidden || FIXED_STATUSES.has(st.id)} disabled={readOnly || FIXED_STATUSES.has(st.id)}
              onChange={(e) => { const on = e.currentTarget.checked; change((d) => withStatusHidden(d, st.id, !on), "settings"); }} />
          </Group>
        ))}
      </Stack>
    </Stack>
  );
}

function NotifySection({ s, readOnly }: { s: Record<string, any>; readOnly: boolean }) {
  const [permission, setPermission] = useState(typeof Notification === "undefined" ? "denied" : Notification.permission);
  const ask = async () => {
    try { setPermission(await Notification.requestPermission()); } catch { /* stays as it is */ }
  };
  return (
    <Stack gap="md">
      {(["notifyTaskStart", "notifyPomodoroEnd", "notifyBreakEnd"] as const).map((k) => (
        <Row key={k} label={t("settings.notify." + k)}>
          <Switch checked={s[k] !== false} disabled={readOnly} data-setting={k} onChange={(e) => setting(k, e.currentTarget.checked)} />
        </Row>
      ))}
      {permission !== "granted" && (
        <Alert variant="light" color="yellow">
          <Text size="sm">{t(permission === "denied" ? "settings.notify.denied" : "settings.notify.ask")}</Text>
          {permission === "default" && <Button mt="xs" size="xs" variant="light" onClick={() => void ask()}>{t("settings.notify.allow")}</Button>}
        </Alert>
      )}
    </Stack>
  );
}

function LookSection({ s, readOnly }: { s: Record<string, any>; readOnly: boolean }) {
  const lang = useLang();
  return (
    <Stack gap="md">
      <Row label={t("settings.look.theme")}>
        <SegmentedControl size="xs" disabled={readOnly} value={themeOf(s)} data-setting="theme"
          data={[{ value: "dark", label: t("settings.look.dark") }, { value: "light", label: t("settings.look.light") }]}
          onChange={(v) => setting("theme", v)} />
      </Row>
      <Row label={t("settings.look.lang")}>
        <SegmentedControl size="xs" value={lang} data-setting="lang"
          data={[{ value: "ru", label: <span lang="ru">{t("lang.ru")}</span> }, { value: "en", label: <span lang="en">{t("lang.en")}</span> }]}
          onChange={(v) => {
            const l = v === "en" ? "en" : "ru";
            setLang(l);
            store.setUiPrefs({ lang: l });
          }} />
      </Row>
    </Stack>
  );
}

function TrashSection({ s, readOnly }: { s: Record<string, any>; readOnly: boolean }) {
  return (
    <Row label={t("settings.trash.days")} hint={t("settings.trash.hint")}>
      <NumberInput w={110} min={1} max={365} value={s.trashRetentionDays} disabled={readOnly} data-setting="trashRetentionDays"
        onChange={(v) => change((d) => withNumber(d, "trashRetentionDays", v, 1, 365), "settings")} />
    </Row>
  );
}

function EngineSection({ s, readOnly }: { s: Record<string, any>; readOnly: boolean }) {
  const flags = engineFlags(s);
  return (
    <Stack gap="xs">
      <Text size="xs" c="dimmed">{t("settings.engine.hint")}</Text>
      {ENGINE_KEYS.map((k) => (
        <Row key={k} label={t("settings.engine." + k)} hint={k === "split" ? t("settings.engine.split.hint") : undefined}>
          <Switch checked={flags[k]} disabled={readOnly} data-engine={k}
            onChange={(e) => { const on = e.currentTarget.checked; change((d) => withEngineFlag(d, k, on), "settings"); }} />
        </Row>
      ))}
    </Stack>
  );
}

function SystemSection() {
  const [on, setOn] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => { plugin("autostart", "is_enabled").then((v) => setOn(v === true), (e) => setError(String((e as Error)?.message ?? e))); }, []);
  const toggle = async (next: boolean) => {
    setError(null);
    try {
      await plugin("autostart", next ? "enable" : "disable");
      setOn(next);
    } catch (e) {
      setError(String((e as Error)?.message ?? e));
    }
  };
  return (
    <Stack gap="md">
      <Row label={t("settings.system.autostart")} hint={t("settings.system.autostart.hint")}>
        <Switch checked={on === true} disabled={on === null && !error} data-setting="autostart" onChange={(e) => void toggle(e.currentTarget.checked)} />
      </Row>
      {error && <Alert color="red" variant="light">{error}</Alert>}
    </Stack>
  );
}

/** The settings screen; its opening and closing are noted in the action log. */
export function SettingsScreen({ onClose, initial = null }: { onClose: () => void; initial?: string | null }) {
  useLang();
  const data = useStore((st) => st.data);
  const readOnly = useStore((st) => st.readOnly || st.data === null || st.loadError !== null);
  const [section, setSection] = useState<Section>(() => (SECTIONS as readonly string[]).includes(initial ?? "") ? initial as Section : "storage");
  useEffect(() => {
    actionLog.log("app", "ui", "settings.open", { area: "settings" });
    return () => { actionLog.log("app", "ui", "settings.close", { area: "settings" }); };
  }, []);
  const s = settingsOf(data);
  const sections: Section[] = [...SECTIONS];
  const body = (id: Section): ReactNode => {
    switch (id) {
      case "storage": return <StorageSection readOnly={false} />;
      case "mode": return <ModeSection s={s} readOnly={readOnly} />;
      case "account": return <AccountSection />;
      case "work": return <WorkSection s={s} readOnly={readOnly} />;
      case "pomo": return <PomoSection s={s} readOnly={readOnly} />;
      case "tasks": return <TasksSection s={s} readOnly={readOnly} />;
      case "notify": return <NotifySection s={s} readOnly={readOnly} />;
      case "look": return <LookSection s={s} readOnly={readOnly} />;
      case "trash": return <TrashSection s={s} readOnly={readOnly} />;
      case "engine": return <EngineSection s={s} readOnly={readOnly} />;
      case "system": return <SystemSection />;
      case "hotkeys": return <HotkeysSettings />;
      case "terms": return <TermsSection />;
      case "ffmpeg": return <FfmpegSection s={s} readOnly={readOnly} />;
      case "models": return <ModelsSection />;
      case "gpu": return <GpuSection />;
      case "network": return <NetReport />;
    }
  };
  return (
    <Modal opened onClose={onClose} size="xl" title={<Text fw={700}>{t("settings.title")}</Text>}>
      <Tabs orientation="vertical" value={section} onChange={(v) => v && setSection(v as Section)} className="settings-tabs"
            data-testid="settings" data-lang={getLang()}>
        <Tabs.List>
          {sections.map((id) => <Tabs.Tab key={id} value={id} data-section={id}>{t("settings.section." + id)}</Tabs.Tab>)}
        </Tabs.List>
        {sections.map((id) => (
          <Tabs.Panel key={id} value={id} pl="lg" className="settings-panel" data-panel={id}>
            {section === id && body(id)}
          </Tabs.Panel>
        ))}
      </Tabs>
    </Modal>
  );
}
