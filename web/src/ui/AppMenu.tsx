// The page's own menu in the title bar: the settings screen and leaving the program.
import type { ComponentPropsWithRef } from "react";
import { Menu } from "@mantine/core";
import { MenuAtFirstClick } from "./MenuAtFirstClick";
import { IconButton } from "../manage/plain";
import { t } from "../lib/i18n";
import { useLang } from "./useLang";

function MenuButton(props: ComponentPropsWithRef<"button">) {
  return <IconButton look="subtle-gray" size="sm" aria-label={t("menu.open")} data-testid="app-menu" {...props}>☰</IconButton>;
}

export function AppMenu({ onSettings, onExit, settingsEnabled, onSupport, onProjects, onAssistant }: {
  onSettings: () => void; onExit: () => void; settingsEnabled: boolean; onSupport?: () => void; onProjects?: () => void; onAssistant?: () => void;
}) {
  useLang();
  return (
    <MenuAtFirstClick position="bottom-end" withinPortal button={(p) => <MenuButton {...p} />}>
      <Menu.Item onClick={onSettings} disabled={!settingsEnabled} data-testid="menu-settings">{t("menu.settings")}</Menu.Item>
      {/* Support needs no document: it is there before the storage folder is chosen. */}
      {onSupport && <Menu.Item onClick={onSupport} data-testid="menu-support">{t("menu.support")}</Menu.Item>}
      {onProjects && <Menu.Item onClick={onProjects} disabled={!settingsEnabled} data-testid="menu-projects">{t("menu.projects")}</Menu.Item>}
      {onAssistant && <Menu.Item onClick={onAssistant} disabled={!settingsEnabled} data-testid="menu-assistant">{t("menu.assistant")}</Menu.Item>}
      <Menu.Divider />
      <Menu.Item color="red" onClick={onExit} data-testid="menu-exit">{t("menu.exit")}</Menu.Item>
    </MenuAtFirstClick>
  );
}
