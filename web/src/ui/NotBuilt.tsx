import { Badge, Stack, Text, Title } from "@mantine/core";
import { t } from "../lib/i18n";
import { useLang } from "./useLang";

/** The plain panel of an area whose subsystem is not built yet. */
export function NotBuilt({ area }: { area: string }) {
  useLang();
  return (
    <div className="panel-center">
      <Stack gap="sm" align="center" className="not-built" data-testid="not-built">
        <Badge variant="light" color="gray" radius="sm">{t("area." + area)}</Badge>
        <Title order={2} ta="center">{t("area.notBuilt.title", t("area." + area))}</Title>
        <Text c="dimmed" ta="center" maw={460}>{t("area.notBuilt.text")}</Text>
      </Stack>
    </div>
  );
}
