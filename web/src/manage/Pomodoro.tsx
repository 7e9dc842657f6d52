// The pomodoro timer of the page: one timer for the whole run (it keeps going while another area
// is open), the tray line kept in step once per second.
import { useSyncExternalStore } from "react";
import { cmd } from "../lib/commands";
import { t } from "../lib/i18n";
import { store } from "../tracker/store";
import { STOPPED, clock, leftMs, pause, start, tick, trayLabel, type Phase, type Pomo } from "./pomodoro";
import { settingsOf } from "./tasks";
import { IconButton, Label, Row, rowStyle } from "./plain";
import { Tip } from "./Tip";

let pomo: Pomo = STOPPED;
let timer: ReturnType<typeof setInterval> | null = null;
let lastLabel: string | null = null;
// What the screen draws: a new object on every tick, so the clock redraws each time.
let view = { p: pomo, now: Date.now() };
const subs = new Set<() => void>();

const settings = () => settingsOf(store.get().data);

function pushLabel(now: number) {
  const text = trayLabel(pomo, now, {
    work: t("manage.pomo.tray.work"), break: t("manage.pomo.tray.break"), paused: t("manage.pomo.tray.paused"),
  });
  if (text === lastLabel) return;
  lastLabel = text;
  cmd.setTrayPomodoroLabel(text).catch(() => {});
}

// Only when the web view already allows notifications; nothing is asked of the user here.
function notify(ended: Phase) {
  const s = settings();
  if ((ended === "work" ? s.notifyPomodoroEnd : s.notifyBreakEnd) === false) return;
  try {
    if (typeof Notification !== "undefined" && Notification.permission === "granted")
      new Notification(t(ended === "work" ? "manage.pomo.workDone" : "manage.pomo.breakDone"));
  } catch { /* no notifications here */ }
}

function set(next: Pomo, now: number) {
  pomo = next;
  if (pomo.state === "running" && timer === null) timer = setInterval(step, 250);
  if (pomo.state !== "running" && timer !== null) { clearInterval(timer); timer = null; }
  pushLabel(now);
  publish(now);
}

function publish(now: number) {
  view = { p: pomo, now };
  subs.forEach((fn) => fn());
}

function step() {
  const now = Date.now();
  const { next, ended } = tick(pomo, now, settings());
  if (ended) notify(ended);
  if (next !== pomo) set(next, now);
  else { pushLabel(now); publish(now); }
}

export const pomodoro = {
  get: () => pomo,
  view: () => view,
  start: () => set(start(pomo, Date.now(), settings()), Date.now()),
  pause: () => set(pause(pomo, Date.now()), Date.now()),
  stop: () => set(STOPPED, Date.now()),
  subscribe(fn: () => void) { subs.add(fn); return () => { subs.delete(fn); }; },
};

const POMO_ROW = rowStyle("calc(0.25rem * var(--mantine-scale))", "flex-start", "nowrap");
const DIMMED = { color: "var(--mantine-color-dimmed)" } as const;
const BOLD = { fontWeight: 700 } as const;

export function PomodoroControl() {
  const { p, now } = useSyncExternalStore(pomodoro.subscribe, pomodoro.view);
  const running = p.state === "running";
  const phase = p.state === "stopped" ? null : p.phase;
  return (
    <Row className="pomo" data-state={p.state} data-phase={phase ?? undefined} style={POMO_ROW}>
      <Label size="xs" style={DIMMED}>{phase ? t(phase === "work" ? "manage.pomo.work" : "manage.pomo.break") : t("manage.pomo.title")}</Label>
      <Label size="sm" style={BOLD} className="pomo-clock" data-testid="pomo-clock">
        {p.state === "stopped" ? clock(Number(settings().pomoWork) > 0 ? Number(settings().pomoWork) * 60000 : 30 * 60000) : clock(leftMs(p, now))}
      </Label>
      <Tip label={t(running ? "manage.pomo.pause" : p.state === "paused" ? "manage.pomo.resume" : "manage.pomo.start")} withArrow>
        <IconButton look="light" size="sm" aria-label={t(running ? "manage.pomo.pause" : "manage.pomo.start")} data-testid="pomo-toggle"
          onClick={() => (running ? pomodoro.pause() : pomodoro.start())}>{running ? "❚❚" : "▶"}</IconButton>
      </Tip>
      <Tip label={t("manage.pomo.stop")} withArrow>
        <IconButton look="subtle-gray" size="sm" aria-label={t("manage.pomo.stop")} disabled={p.state === "stopped"}
          data-testid="pomo-stop" onClick={() => pomodoro.stop()}>■</IconButton>
      </Tip>
    </Row>
  );
}
