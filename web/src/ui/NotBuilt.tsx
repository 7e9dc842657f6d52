import { Badge, Button, Stack, Text, Title } from "@mantine/core";
import { t } from "../lib/i18n";
import { useLang } from "./useLang";
import { WORKSPACES } from "../lib/appMode";

/** Asks the workspace to show an area (the way back from a panel that has nothing to do). */
export const AREA_REQUEST_EVENT = "vorn-area-request";

/** The areas whose screens are built; the others show the panel below. */
export const BUILT_AREAS: readonly string[] = ["manage", "edit"];

/** Whether the "design" mode (the workspaces without Manage) has any area built to open. */
export const designHasAreas = () => WORKSPACES.some((a) => BUILT_AREAS.includes(a));

/** The plain panel of an area whose subsystem is not built yet. */
export function NotBuilt({ area }: { area: string }) {
  useLang();
  return (
    <div className="panel-center">
      <Stack gap="sm" align="center" className="not-built" data-testid="not-built">
        <Badge variant="light" color="gray" radius="sm">{t("area." + area)}</Badge>
        <Title order={2} ta="center">{t("area.notBuilt.title", t("area." + area))}</Title>
        <Text c="dimmed" ta="center" maw={460}>{t("area.notBuilt.text")}</Text>
        <Button mt="sm" variant="light" data-testid="not-built-back"
          onClick={() => window.dispatchEvent(new CustomEvent(AREA_REQUEST_EVENT, { detail: "manage" }))}>
          {t("manage.notBuilt.back")}
        </Button>
      </Stack>
    </div>
  );
}

// The screens of the areas still to come: the panel, until each area's own module takes its line.
export const CanvasWorkspace = () => <NotBuilt area="canvas" />;
export const ThreeWorkspace = () => <NotBuilt area="three" />;
