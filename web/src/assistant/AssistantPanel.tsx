// The assistant's panel: the chats, the current chat's messages and steps, the input with its
// stop button and the MCP switch. Everything the model or a tool says is a React child (text),
// never markup: notes, messages and tool output may carry injections.
import { useEffect, useRef, useState, useSyncExternalStore, type PointerEvent as ReactPointerEvent } from "react";
import { Badge, Button, CloseButton, Group, Loader, Paper, ScrollArea, Stack, Switch, Text, TextInput, Textarea } from "@mantine/core";
import { t } from "../lib/i18n";
import { useLang } from "../ui/useLang";
import { store, useStore } from "../tracker/store";
import { resolveMediaRef } from "../tracker/unitsApi";
import {
  balanceNow, cancelCard, cardRunning, chatsOf, chooseChatModel, modelsOffered, collectNotices, dropNotice, isRunning, newChat, runsVersion, send, startLateCollection, stopTurn, subscribeRuns,
  type Chat, type Item,
} from "./session";
import { chatModel, recommendedLocal, type ModelEntry } from "./models";
import { cmd } from "../lib/commands";
import "./assistant.css";

type Obj = Record<string, any>;

function useRuns() { return useSyncExternalStore(subscribeRuns, runsVersion); }

function Picture({ mediaRef }: { mediaRef: string }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    resolveMediaRef(mediaRef).then((u) => { if (live) setUrl(u); }, () => {});
    return () => { live = false; };
  }, [mediaRef]);
  return url ? <img className="assistant-pic" src={url} alt="" data-testid="gen-card-pic" data-ref={mediaRef} /> : null;
}

function Card({ item }: { item: Extract<Item, { kind: "card" }> }) {
  useRuns();
  const running = cardRunning(item.id);
  return (
    <Paper withBorder p="xs" data-testid="gen-card" data-card-id={item.id} data-state={item.state} data-pictures={item.pictures.length}>
      <Group justify="space-between" gap="xs">
        <Text size="sm" fw={600}>{t("gen.card")}</Text>
        {running && <Button size="compact-xs" variant="light" color="red" data-testid="gen-card-cancel" onClick={() => cancelCard(item.id)}>{t("gen.cancel")}</Button>}
      </Group>
      <Text size="xs" c="dimmed">{item.prompt}</Text>
      {running && item.pictures.length < item.count && <Loader size="xs" />}
      <div className="assistant-pics">{item.pictures.map((p) => <Picture key={p.ref} mediaRef={p.ref} />)}</div>
      {item.text && <Text size="xs" data-testid="gen-card-text">{item.text}</Text>}
    </Paper>
  );
}

function Line({ item, onAnswer }: { item: Item; onAnswer: (text: string) => void }) {
  switch (item.kind) {
    case "user": return <Paper className="assistant-user" p="xs" data-testid="assistant-item" data-kind="user"><Text size="sm">{item.text}</Text></Paper>;
    case "text": return <Text size="sm" className="assistant-text" data-testid="assistant-item" data-kind="text">{item.text}</Text>;
    case "note": return <Text size="xs" c="dimmed" data-testid="assistant-item" data-kind="note">{item.text}</Text>;
    case "error": return <Text size="sm" c="red" data-testid="assistant-item" data-kind="error">{item.text}</Text>;
    case "step": return <Text size="xs" c="dimmed" data-testid="assistant-item" data-kind="step" data-tool={item.tool}>{item.text}</Text>;
    case "card": return <Card item={item} />;
    case "result":
      if (item.ask) {
        const ask = item.ask as Obj;
        return (
          <Paper withBorder p="xs" data-testid="assistant-ask">
            <Text size="sm">{String(ask.question ?? "")}</Text>
            <Group gap={4} mt={4}>{(Array.isArray(ask.options) ? ask.options : []).map((o: string) =>
              <Button key={o} size="compact-xs" variant="light" onClick={() => onAnswer(o)}>{o}</Button>)}</Group>
          </Paper>
        );
      }
      if (!item.ok) return <Text size="xs" c="red" data-testid="assistant-item" data-kind="tool-error">{item.text}</Text>;
      if (item.ref) return <Picture mediaRef={item.ref} />;
      if (item.pic && item.pic.startsWith("data:image/")) return <img className="assistant-pic" src={item.pic} alt="" />;
      if (item.file) return <Text size="xs" data-testid="assistant-item" data-kind="file">{item.file}</Text>;
      return null;
  }
}

export function AssistantPanel({ onClose }: { onClose: () => void }) {
  useLang();
  useRuns();
  const doc = useStore((s) => s.data) as Obj | null;
  const ui = (doc?.settings?.ui?.assistant ?? {}) as Obj;
  const chats = chatsOf(doc);
  const a = (doc?.assistant ?? {}) as Obj;
  const open: Chat | undefined = chats.find((c) => c.id === a.openId) ?? chats[chats.length - 1];
  const [input, setInput] = useState("");
  const [mcpUrl, setMcpUrl] = useState<string>(a.mcp?.url ?? "");
  const end = useRef<HTMLDivElement>(null);
  const running = open ? isRunning(open.id) : false;
  const [width, setWidth] = useState<number>(ui.width ?? 440);
  useEffect(() => { if (typeof ui.width === "number") setWidth(ui.width); }, [ui.width]);
  // The left edge drags the width; the size is kept in the interface preferences when let go.
  const drag = (e: ReactPointerEvent<HTMLDivElement>) => {
    const startX = e.clientX, startW = width;
    let w = startW;
    const move = (ev: PointerEvent) => { w = Math.min(980, Math.max(340, startW + startX - ev.clientX)); setWidth(w); };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      store.setUiPrefs({ assistant: { ...ui, width: w } });
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const [models, setModels] = useState<ModelEntry[]>([]);
  const [vramMb, setVramMb] = useState<number | null>(null);
  useEffect(() => {
    startLateCollection();
    void modelsOffered().then(setModels);
    cmd.gpuInfo().then((g) => setVramMb(typeof g?.vram_mb === "number" ? g.vram_mb : null), () => {});
  }, []);
  const current = chatModel(open ?? null, a, models);
  const recommended = vramMb === null ? null : recommendedLocal(vramMb).id;
  useEffect(() => { end.current?.scrollIntoView?.({ block: "end" }); }, [open?.items?.length]);

  const setAssistant = (patch: Obj) => {
    if (!doc) return;
    store.quickSave((d: Obj) => ({ ...d, assistant: { ...d.assistant, ...patch } }) as any);
  };
  const submit = async (text = input) => {
    if (!text.trim()) return;
    const id = open?.id ?? newChat();
    setInput("");
    const ok = await send(id, text);
    // A failed turn gives the user's text back.
    if (!ok) setInput((cur) => cur || text);
  };

  return (
    <Paper className="assistant-panel" shadow="md" withBorder data-testid="assistant" style={{ width }}>
      <div className="assistant-grip" onPointerDown={drag} aria-hidden />
      <div className="assistant-side" style={{ width: ui.side ?? 208 }}>
        <Button size="compact-sm" variant="light" fullWidth data-testid="assistant-new" onClick={() => newChat()}>{t("assistant.newChat")}</Button>
        <ScrollArea className="assistant-chats">
          {[...chats].reverse().map((c) => (
            <button key={c.id} type="button" className={"assistant-chat" + (c.id === open?.id ? " is-open" : "")} data-testid="assistant-chat"
                    onClick={() => setAssistant({ openId: c.id })}>{c.title || t("assistant.untitled")}</button>
          ))}
        </ScrollArea>
        <Switch size="xs" label={t("assistant.mcp")} checked={a.mcp?.on === true} data-testid="assistant-mcp"
                onChange={(e) => setAssistant({ mcp: { ...a.mcp, on: e.currentTarget.checked } })} />
        <TextInput size="xs" aria-label={t("assistant.mcpUrl")} value={mcpUrl} data-testid="assistant-mcp-url"
                   onChange={(e) => setMcpUrl(e.currentTarget.value)} onBlur={() => setAssistant({ mcp: { ...a.mcp, url: mcpUrl.trim() } })} />
      </div>
      <Stack className="assistant-main" gap="xs">
        <Group justify="space-between" gap="xs">
          <Text fw={600}>{t("assistant.title")}</Text>
          {open && (open.tokensIn > 0 || open.tokensOut > 0) && <Badge size="xs" variant="light">{t("assistant.tokens", open.tokensIn, open.tokensOut)}</Badge>}
          {balanceNow().left !== null && <Badge size="xs" variant="outline" data-testid="assistant-balance">{t("assistant.balance", balanceNow().left)}</Badge>}
          <CloseButton aria-label={t("assistant.close")} onClick={onClose} data-testid="assistant-close" />
        </Group>
        {models.length > 0 && (
          <select className="assistant-model" aria-label={t("assistant.model")} data-testid="assistant-model" value={current?.id ?? ""}
                  disabled={!open || running} onChange={(e) => open && chooseChatModel(open.id, e.currentTarget.value || null)}>
            {models.map((m) => (
              <option key={m.id} value={m.id}>{m.label + (m.kind === "local" ? " · " + t("assistant.local") : "") + (m.id === recommended ? " · " + t("assistant.recommended") : "")}</option>
            ))}
          </select>
        )}
        {collectNotices().map((n) => (
          <Paper key={n} withBorder p={6} data-testid="assistant-notice"><Group gap={4} wrap="nowrap"><Text size="xs">{n}</Text><CloseButton size="xs" onClick={() => dropNotice(n)} /></Group></Paper>
        ))}
        <ScrollArea className="assistant-log">
          <Stack gap={6} data-testid="assistant-log">
            {(open?.items ?? []).map((item, i) => <Line key={i} item={item} onAnswer={(text) => void submit(text)} />)}
            {running && <Group gap={6}><Loader size="xs" /><Text size="xs" c="dimmed">{t("assistant.thinking")}</Text></Group>}
            <div ref={end} />
          </Stack>
        </ScrollArea>
        <Textarea autosize minRows={2} maxRows={8} value={input} placeholder={t("assistant.input")} aria-label={t("assistant.input")} data-testid="assistant-input"
                  style={ui.inputH ? { minHeight: ui.inputH } : undefined} onChange={(e) => setInput(e.currentTarget.value)}
                  onKeyDown={(e) => { if (e.key === "Enter" && !e.shiftKey) { e.preventDefault(); if (!running) void submit(); } }} />
        <Group justify="flex-end" gap="xs">
          {running
            ? <Button size="xs" color="red" variant="light" data-testid="assistant-stop" onClick={() => open && stopTurn(open.id)}>{t("assistant.stop")}</Button>
            : <Button size="xs" data-testid="assistant-send" onClick={() => void submit()} disabled={!input.trim() || !doc}>{t("assistant.send")}</Button>}
        </Group>
      </Stack>
    </Paper>
  );
}
