import { useEffect, useState } from "react";
import { ActionIcon, Group, Tooltip } from "@mantine/core";
import { core } from "../lib/core";
import { t } from "../lib/i18n";
import { mainWindow } from "../lib/window";
import { createWindowModes, type ModeState } from "../lib/windowModes";
import { useLang } from "./useLang";

const realWindow = () => core().transport.kind === "window";

let shared: ReturnType<typeof createWindowModes> | null = null;
const listeners = new Set<(s: ModeState) => void>();
function modes() {
  shared ??= createWindowModes(mainWindow, (s) => listeners.forEach((fn) => fn(s)));
  return shared;
}

function Icon({ d }: { d: string[] }) {
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2"
         strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {d.map((p) => <path key={p} d={p} />)}
    </svg>
  );
}

/** Compact, floating mini and pin controls. Only a real window has them. */
export function WindowModes() {
  useLang();
  const [state, setState] = useState<ModeState>({ mode: "normal", pinned: false });
  const show = realWindow();
  useEffect(() => {
    if (!show) return;
    listeners.add(setState);
    const onResize = () => { void modes().resized().catch(() => {}); };
    window.addEventListener("resize", onResize);
    return () => { listeners.delete(setState); window.removeEventListener("resize", onResize); };
  }, [show]);
  if (!show) return null;
  const run = (fn: () => Promise<unknown>) => () => { void fn().catch(() => { /* the window keeps its state */ }); };
  const compactLabel = state.mode === "compact" ? t("titlebar.restore") : t("titlebar.compact");
  const miniLabel = state.mode === "mini" ? t("titlebar.restore") : t("titlebar.mini");
  const pinLabel = state.pinned ? t("titlebar.unpin") : t("titlebar.pin");
  return (
    <Group gap={4} wrap="nowrap" className="window-modes">
      <Tooltip label={compactLabel} withArrow>
        <ActionIcon variant={state.mode === "compact" ? "filled" : "subtle"} color={state.mode === "compact" ? "amber" : "gray"}
                    onClick={run(() => modes().toggleCompact())} aria-label={compactLabel} data-testid="mode-compact">
          <Icon d={["M4 14h6v6", "M20 10h-6V4", "M14 10l7-7", "M3 21l7-7"]} />
        </ActionIcon>
      </Tooltip>
      <Tooltip label={miniLabel} withArrow>
        <ActionIcon variant={state.mode === "mini" ? "filled" : "subtle"} color={state.mode === "mini" ? "amber" : "gray"}
                    onClick={run(() => modes().toggleMini())} aria-label={miniLabel} data-testid="mode-mini">
          <Icon d={["M3 5h18v14H3z", "M12 12h7v5h-7z"]} />
        </ActionIcon>
      </Tooltip>
      <Tooltip label={pinLabel} withArrow>
        <ActionIcon variant={state.pinned ? "filled" : "subtle"} color={state.pinned ? "amber" : "gray"}
                    onClick={run(() => modes().togglePin())} aria-label={pinLabel} data-testid="mode-pin">
          <Icon d={["M12 17v5", "M9 3h6l-1 7 4 3v2H6v-2l4-3z"]} />
        </ActionIcon>
      </Tooltip>
    </Group>
  );
}
