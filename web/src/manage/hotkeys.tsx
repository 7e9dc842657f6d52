// The shortcut settings: each action with its key, changed by pressing the new one.
import { useEffect, useState } from "react";
import { Button, Group, Kbd, Stack, Table, Text } from "@mantine/core";
import { t } from "../lib/i18n";
import { useStore } from "../tracker/store";
import { DEFAULT_HOTKEYS, HOTKEY_ACTIONS, RESERVED, comboOf, comboText, hotkeysOf, withHotkey } from "./keys";
import { onMac, suspendHotkeys } from "./shortcuts";
import { change } from "./useManage";

export { installHotkeys, useHotkeys } from "./shortcuts";

const actionLabel = (a: string) => (a.startsWith("view.") ? t("manage.keys.view", t("manage.view." + a.slice(5))) : t("manage.keys." + a));

/** The shortcut settings block (for the settings screen). */
export function HotkeysSettings() {
  const settings = useStore((s) => s.data?.settings);
  const readOnly = useStore((s) => s.readOnly || !s.data);
  const keys = hotkeysOf(settings);
  const [recording, setRecording] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);

  useEffect(() => {
    if (!recording) return;
    const resume = suspendHotkeys();
    const onDown = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.code === "Escape") { setRecording(null); return; }
      const combo = comboOf(e);
      if (!combo) return;
      if (RESERVED.has(combo)) { setNote(t("manage.keys.reserved", comboText(combo, onMac()))); return; }
      const owner = HOTKEY_ACTIONS.find((a) => a !== recording && keys[a] === combo);
      change((d) => {
        let s = withHotkey(d.settings, recording, combo === DEFAULT_HOTKEYS[recording] ? null : combo);
        // The key moves: the action that had it is left without one.
        if (owner) s = withHotkey(s, owner, "");
        return { ...d, settings: s };
      }, "settings");
      setNote(owner ? t("manage.keys.moved", comboText(combo, onMac()), actionLabel(owner)) : null);
      setRecording(null);
    };
    window.addEventListener("keydown", onDown, true);
    return () => { resume(); window.removeEventListener("keydown", onDown, true); };
  }, [recording, keys]);

  const set = (action: string, key: string | null) => change((d) => ({ ...d, settings: withHotkey(d.settings, action, key) }), "settings");

  return (
    <Stack gap="xs" data-testid="hotkeys-settings">
      <Text size="sm" c="dimmed">{t("manage.keys.intro")}</Text>
      <Table verticalSpacing={4} withRowBorders={false}>
        <Table.Tbody>
          {HOTKEY_ACTIONS.map((a) => (
            <Table.Tr key={a} data-hotkey={a}>
              <Table.Td><Text size="sm">{actionLabel(a)}</Text></Table.Td>
              <Table.Td>
                {recording === a ? <Text size="sm" c="yellow">{t("manage.keys.press")}</Text>
                  : keys[a] ? <Kbd data-testid="hotkey-key">{comboText(keys[a], onMac())}</Kbd> : <Text size="sm" c="dimmed">{t("manage.keys.none")}</Text>}
              </Table.Td>
              <Table.Td>
                <Group gap={4} justify="flex-end" wrap="nowrap">
                  <Button size="compact-xs" variant="default" disabled={readOnly} data-testid="hotkey-change"
                    onClick={() => { setNote(null); setRecording(recording === a ? null : a); }}>
                    {t(recording === a ? "manage.common.cancel" : "manage.keys.change")}
                  </Button>
                  <Button size="compact-xs" variant="subtle" color="gray" disabled={readOnly || !keys[a]} onClick={() => set(a, "")}>
                    {t("manage.keys.off")}
                  </Button>
                  <Button size="compact-xs" variant="subtle" color="gray" disabled={readOnly || keys[a] === DEFAULT_HOTKEYS[a]}
                    onClick={() => set(a, null)}>{t("manage.keys.reset")}</Button>
                </Group>
              </Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
      {note && <Text size="xs" c="dimmed" data-testid="hotkeys-note">{note}</Text>}
      <Text size="xs" c="dimmed">{t("manage.keys.fixed")}</Text>
    </Stack>
  );
}
