// The network report: built by the back end when asked, shown as plain text and copied whole.
import { useState } from "react";
import { Alert, Button, Code, Group, Stack, Text } from "@mantine/core";
import { cmd, plugin } from "../lib/commands";
import { t } from "../lib/i18n";

async function copyText(text: string) {
  try {
    await plugin("clipboard-manager", "write_text", { text });
  } catch (e) {
    // The web view's own clipboard when the plugin is not there.
    if (!navigator.clipboard) throw e;
    await navigator.clipboard.writeText(text);
  }
}

export function NetReport({ compact = false }: { compact?: boolean }) {
  const [text, setText] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const build = async () => {
    setBusy(true);
    setCopied(null);
    setError(null);
    try {
      setText(String(await cmd.netReport()));
    } catch (e) {
      setError(String((e as Error)?.message ?? e));
    } finally {
      setBusy(false);
    }
  };
  const copy = async () => {
    if (text === null) return;
    setError(null);
    try {
      await copyText(text);
      setCopied(t("net.copied"));
    } catch (e) {
      setError(t("net.copyFailed", String((e as Error)?.message ?? e)));
    }
  };
  return (
    <Stack gap="xs" data-testid="net-report">
      {!compact && <Text size="xs" c="dimmed">{t("net.hint")}</Text>}
      <Group gap="xs">
        <Button size="xs" variant="light" loading={busy} onClick={() => void build()} data-testid="net-report-show">
          {text === null ? t("net.show") : t("dl.refresh")}
        </Button>
        {text !== null && (
          <Button size="xs" variant="default" onClick={() => void copy()} data-testid="net-report-copy">{t("net.copy")}</Button>
        )}
      </Group>
      {busy && text === null && <Text size="xs" c="dimmed">{t("net.building")}</Text>}
      {text !== null && <Code block className="net-report-text" data-testid="net-report-text" lang="ru">{text}</Code>}
      {copied && <Text size="xs" c="teal" data-testid="net-report-copied">{copied}</Text>}
      {error && <Alert color="red" variant="light">{error}</Alert>}
    </Stack>
  );
}
