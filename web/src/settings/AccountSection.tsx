// The account key in the settings: pasted here, kept by the back end in the desktop's secret store
// (or its 0600 file), shown only by its last characters, removed on request. The key the user
// typed leaves the page's memory as soon as it is kept.
import { useEffect, useState } from "react";
import { Alert, Badge, Button, Group, PasswordInput, Stack, Text } from "@mantine/core";
import { cmd, type AccountKeyState } from "../lib/commands";
import { t } from "../lib/i18n";
import { useLang } from "../ui/useLang";

/** The page's words for what the key commands answer with. */
export function accountErrorText(e: unknown): string {
  const code = String((e as Error)?.message ?? e);
  if (code === "account:empty") return t("account.err.empty");
  if (code === "account:bad") return t("account.err.bad");
  if (code === "account:not_removed") return t("account.err.notRemoved");
  if (code.startsWith("account:not_kept:")) return t("account.err.notKept", code.slice("account:not_kept:".length));
  return code;
}

export function AccountSection() {
  useLang();
  const [state, setState] = useState<AccountKeyState | null>(null);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  useEffect(() => { cmd.accountKeyState().then(setState, (e) => setError(accountErrorText(e))); }, []);
  const run = async (what: () => Promise<AccountKeyState>, doneKey: string) => {
    setBusy(true);
    setError(null);
    setDone(null);
    try {
      setState(await what());
      setTyped("");
      setDone(t(doneKey));
    } catch (e) {
      setError(accountErrorText(e));
    } finally {
      setBusy(false);
      setAsking(false);
    }
  };
  const kept = state?.tail ?? null;
  return (
    <Stack gap="md" data-testid="account-section">
      <Text size="xs" c="dimmed">{t("account.hint")}</Text>
      <Group gap="xs">
        <Text size="sm" fw={500}>{t("account.current")}</Text>
        {state === null ? <Text size="sm" c="dimmed">…</Text> : kept
          ? <Badge variant="light" color="teal" className="mono-input" data-testid="account-tail" data-tail={kept}>{kept}</Badge>
          : <Badge variant="light" color="gray" data-testid="account-none">{t("account.none")}</Badge>}
      </Group>
      {kept && state?.place && <Text size="xs" c="dimmed" data-testid="account-place" data-place={state.place}>{t("account.place." + state.place)}</Text>}
      <form onSubmit={(e) => { e.preventDefault(); void run(() => cmd.accountKeySet(typed), "account.saved"); }}>
        <Group gap="xs" align="flex-end" wrap="nowrap">
          <PasswordInput style={{ flex: 1 }} label={t(kept ? "account.replace" : "account.paste")} value={typed} name="account-key"
            autoComplete="off" spellCheck={false} data-testid="account-key" disabled={busy} onChange={(e) => setTyped(e.currentTarget.value)} />
          <Button type="submit" loading={busy} disabled={!typed.trim()} data-testid="account-save">{t("account.save")}</Button>
        </Group>
      </form>
      {kept && (asking ? (
        <Group gap="xs">
          <Text size="sm">{t("account.removeAsk")}</Text>
          <Button size="xs" color="red" loading={busy} data-testid="account-remove-yes"
            onClick={() => void run(() => cmd.accountKeyClear(), "account.removed")}>{t("account.remove")}</Button>
          <Button size="xs" variant="default" onClick={() => setAsking(false)}>{t("settings.cancel")}</Button>
        </Group>
      ) : (
        <Group><Button size="xs" variant="subtle" color="red" onClick={() => setAsking(true)} data-testid="account-remove">{t("account.remove")}</Button></Group>
      ))}
      {done && <Text size="xs" c="teal" data-testid="account-done">{done}</Text>}
      {error && <Alert color="red" variant="light" data-testid="account-error">{error}</Alert>}
    </Stack>
  );
}
