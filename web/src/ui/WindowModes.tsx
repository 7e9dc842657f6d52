import { useState } from "react";
import { ActionIcon, Tooltip } from "@mantine/core";
import { core } from "../lib/core";
import { plugin } from "../lib/commands";
import { t } from "../lib/i18n";
import { useLang } from "./useLang";

/** The pin toggle: only switches always-on-top. Only a real window has one. */
export function WindowModes() {
  useLang();
  const [pinned, setPinned] = useState(false);
  if (core().transport.kind !== "window") return null;
  const toggle = async () => {
    try {
      await plugin("window", "set_always_on_top", { value: !pinned });
      setPinned(!pinned);
    } catch { /* the window keeps its state */ }
  };
  return (
    <Tooltip label={pinned ? t("titlebar.unpin") : t("titlebar.pin")} withArrow>
      <ActionIcon variant={pinned ? "filled" : "subtle"} color={pinned ? "amber" : "gray"} onClick={() => void toggle()}
                  aria-label={pinned ? t("titlebar.unpin") : t("titlebar.pin")}>
        <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
          <path d="M12 17v5" /><path d="M9 3h6l-1 7 4 3v2H6v-2l4-3z" />
        </svg>
      </ActionIcon>
    </Tooltip>
  );
}
