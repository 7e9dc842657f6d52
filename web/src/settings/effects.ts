// What some settings do while the page runs: the colour scheme follows `theme`, and with
// `notifyTaskStart` on, a notice tells when a task of today reaches its start time.
import { useEffect } from "react";
import { useMantineColorScheme } from "@mantine/core";
import { t } from "../lib/i18n";
import { store } from "../tracker/store";
import { localDay, minText } from "../manage/dates";
import { tasksOf } from "../manage/tasks";
import { tasksStarting } from "../manage/taskFields";
import { themeOf } from "./settings";
import { cmd } from "../lib/commands";
import { startPrefs } from "./startPrefs";

const START_CHECK_MS = 15000;

const minuteOf = (d: Date) => d.getHours() * 60 + d.getMinutes();

// Only when the web view already allows notifications; the settings screen offers to ask.
function tell(text: string) {
  try {
    if (typeof Notification !== "undefined" && Notification.permission === "granted") new Notification(text);
  } catch { /* no notifications here */ }
}

export function useSettingsEffects(settings: Record<string, any> | undefined) {
  // Each call of the library's setter restyles the whole page (it turns transitions off and on): the
  // scheme is set only when the setting itself changes, and not when it is the scheme on the page
  // already, as after most loads (that restyle came right after the first frame). The effect reads
  // the setter and the scheme of the render that changed the setting.
  const { colorScheme, setColorScheme } = useMantineColorScheme();
  const theme = settings ? themeOf(settings) : null;
  useEffect(() => { if (theme && theme !== colorScheme) setColorScheme(theme); }, [theme]);

  // The back end reads these at its next start; it writes the file only when they differ.
  const start = settings ? startPrefs(settings) : null;
  const startKey = start ? `${start.isolation}|${start.render}|${start.canvas}` : null;
  useEffect(() => {
    if (!start) return;
    void cmd.enginePrefs(start).catch(() => {});
  }, [startKey]);

  const notifyStart = settings?.notifyTaskStart !== false && !!settings;
  useEffect(() => {
    if (!notifyStart) return;
    let day = localDay();
    let last = minuteOf(new Date());
    const timer = setInterval(() => {
      const now = new Date();
      const today = localDay(now);
      const minute = minuteOf(now);
      // A new day starts from its first minute; a clock set back tells nothing twice.
      if (today !== day) { day = today; last = -1; }
      if (minute <= last) return;
      for (const task of tasksStarting(tasksOf(store.get().data), today, last, minute))
        tell(t("settings.notice.taskStart", task.title || t("manage.task.noTitle"), minText(task.startMin)));
      last = minute;
    }, START_CHECK_MS);
    return () => clearInterval(timer);
  }, [notifyStart]);
}
