// Writing to support and the conversation with it: a new request, the tickets with their answers,
// replies, reactions, closing, deleting, and the answers' files shown or saved. Every text that
// comes from the server is a React child, never markup.
import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type DragEvent } from "react";
import {
  Alert, Badge, Button, CloseButton, Group, Menu, Modal, Paper, Progress, SegmentedControl, Stack, Switch, Tabs, Text, TextInput, Textarea,
} from "@mantine/core";
import { actionLog, cmd, onEvent } from "../lib/commands";
import { t } from "../lib/i18n";
import { useLang } from "../ui/useLang";
import { openSettings } from "../lib/settingsRequest";
import {
  addImages, attachmentsOf, errorText, formatSize, groupTickets, isCancelled, isOwn, KINDS, needsKey, REACTIONS, retryKeyFor, saveCancelKey,
  type Image, type InboxFile, type InboxItem, type Kind, type SentKey, type Ticket,
} from "./support";
import "./support.css";

const TEXT_MAX = 4000;
const ACCEPT = "image/png,image/jpeg,image/webp";

async function readFiles(list: Iterable<File>): Promise<{ name: string; bytes: Uint8Array }[]> {
  return Promise.all([...list].map(async (f) => ({ name: f.name || "image", bytes: new Uint8Array(await f.arrayBuffer()) })));
}

// What the diagnostics carry of the page: the screen in device pixels with its scale and the
// providers' numbers; the back end adds the machine and the action log.
function diagnostics(): Promise<unknown> {
  const scale = window.devicePixelRatio || 1;
  return actionLog.diagnostics({ width: window.screen.width, height: window.screen.height, scale });
}

function Thumb({ image, onRemove }: { image: Image; onRemove: () => void }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    const u = URL.createObjectURL(new Blob([image.bytes as BlobPart], { type: image.mime }));
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [image]);
  return (
    <div className="support-thumb" data-testid="support-thumb">
      {url && <img src={url} alt={image.name} />}
      <CloseButton size="xs" className="support-thumb-remove" aria-label={t("support.image.remove")} onClick={onRemove} />
    </div>
  );
}

/** A failure as the screen shows it: the back end's code in words, and where the account key is
 *  what is missing, the way to the settings section that takes it. */
function Failure({ error, testId, onClose }: { error: unknown; testId: string; onClose?: () => void }) {
  useLang();
  return (
    <Alert color="red" variant="light" data-testid={testId} withCloseButton={!!onClose} onClose={onClose}>
      <Text size="sm">{errorText(error)}</Text>
      {needsKey(error) && (
        <Button size="xs" mt="xs" variant="light" data-testid="support-open-account" onClick={() => openSettings("account")}>
          {t("support.openAccount")}
        </Button>
      )}
    </Alert>
  );
}

/** What one draft holds while the screen is closed: kept in the page until it is sent or dropped. */
type Kept = { text: string; images: Image[]; withDiag: boolean; last: SentKey | null };
const keptDrafts = new Map<string, Kept>();
/** A new request's kind and e-mail, kept the same way. */
let keptRequest: { kind: Kind; email: string } = { kind: "support", email: "" };

type SendFn = (text: string, attachments: { mime: string; data: string }[], diag: unknown, key: string) => Promise<{ diag_dropped?: boolean } | unknown>;

/** A text with images and the diagnostics switch. The retry key lasts while what is sent is unchanged,
 *  `request` (a new request's kind and e-mail) included: sending it again after a lost answer is
 *  taken once, while an edited send is a request of its own. */
function Draft({ draftId, send, label, placeholder, testId, onSent, request }: {
  draftId: string; send: SendFn; label: string; placeholder: string; testId: string; onSent: (dropped: boolean) => void;
  request?: { kind: Kind; email: string };
}) {
  useLang();
  const kept = keptDrafts.get(draftId);
  const [text, setText] = useState(kept?.text ?? "");
  const [images, setImages] = useState<Image[]>(kept?.images ?? []);
  const [withDiag, setWithDiag] = useState(kept?.withDiag ?? false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [asking, setAsking] = useState(false);
  const last = useRef<SentKey | null>(kept?.last ?? null);
  const input = useRef<HTMLInputElement>(null);
  // Closing the screen (Esc, a click outside) keeps what was written; only a send or the user's
  // own «Удалить черновик» ends it.
  useEffect(() => {
    if (text || images.length) keptDrafts.set(draftId, { text, images, withDiag, last: last.current });
    else keptDrafts.delete(draftId);
  }, [draftId, text, images, withDiag]);
  const discard = () => {
    keptDrafts.delete(draftId);
    last.current = null;
    setText("");
    setImages([]);
    setWithDiag(false);
    setError(null);
    setAsking(false);
  };
  const add = async (files: Iterable<File>) => {
    const got = await readFiles(files);
    setImages((have) => {
      const r = addImages(have, got);
      setError(r.error ? r.error : null);
      return r.images;
    });
  };
  // A screenshot taken with the system's tool arrives through the clipboard.
  const onPaste = (e: ClipboardEvent) => {
    const files = [...e.clipboardData.files].filter((f) => f.type.startsWith("image/"));
    if (files.length) { e.preventDefault(); void add(files); }
  };
  const onDrop = (e: DragEvent) => {
    if (!e.dataTransfer.files.length) return;
    e.preventDefault();
    e.stopPropagation();
    void add(e.dataTransfer.files);
  };
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      const sending = retryKeyFor(last.current, { text, images, diag: withDiag, ...request });
      last.current = sending;
      const diag = withDiag ? await diagnostics().catch(() => null) : null;
      const r = await send(text, attachmentsOf(images), diag, sending.key) as { ok?: boolean; diag_dropped?: boolean };
      // Not taken: the draft stays for another try, under a new retry key (the server would
      // answer the old one as it did).
      if (r?.ok === false) { last.current = null; setError(t("support.err.notTaken")); return; }
      keptDrafts.delete(draftId);
      setText("");
      setImages([]);
      last.current = null;
      onSent(!!r?.diag_dropped);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const length = [...text.trim()].length;
  return (
    <Stack gap="xs" data-testid={testId} onPaste={onPaste} onDrop={onDrop} onDragOver={(e) => e.preventDefault()}>
      <Textarea label={label} placeholder={placeholder} autosize minRows={3} maxRows={12} value={text}
                onChange={(e) => setText(e.currentTarget.value)} data-testid={testId + "-text"}
                description={t("support.length", length, TEXT_MAX)} error={length > TEXT_MAX ? t("support.err.support.too_long") : undefined} />
      {images.length > 0 && (
        <Group gap="xs">{images.map((im, i) => <Thumb key={i} image={im} onRemove={() => setImages((l) => l.filter((x) => x !== im))} />)}</Group>
      )}
      <Group justify="space-between" wrap="wrap" gap="xs">
        <Group gap="xs">
          <input ref={input} type="file" accept={ACCEPT} multiple hidden data-testid={testId + "-files"}
                 onChange={(e) => { if (e.currentTarget.files) void add(e.currentTarget.files); e.currentTarget.value = ""; }} />
          <Button size="xs" variant="default" onClick={() => input.current?.click()}>{t("support.image.add")}</Button>
          <Text size="xs" c="dimmed">{t("support.image.hint")}</Text>
        </Group>
        <Switch size="sm" checked={withDiag} onChange={(e) => setWithDiag(e.currentTarget.checked)} label={t("support.diag")}
                data-testid={testId + "-diag"} />
      </Group>
      {withDiag && <Text size="xs" c="dimmed">{t("support.diag.hint")}</Text>}
      {error !== null && <Failure error={error} testId={testId + "-error"} />}
      <Group justify={text || images.length ? "space-between" : "flex-end"}>
        {(text || images.length > 0) && (asking ? (
          <Group gap="xs">
            <Text size="xs">{t("support.draft.discardAsk")}</Text>
            <Button size="compact-xs" color="red" data-testid={testId + "-discard-yes"} onClick={discard}>{t("support.draft.discard")}</Button>
            <Button size="compact-xs" variant="default" onClick={() => setAsking(false)}>{t("support.delete.no")}</Button>
          </Group>
        ) : (
          <Button size="compact-xs" variant="subtle" color="gray" disabled={busy} data-testid={testId + "-discard"}
                  onClick={() => setAsking(true)}>{t("support.draft.discard")}</Button>
        ))}
        <Button size="sm" loading={busy} disabled={length === 0 || length > TEXT_MAX} onClick={() => void submit()}
                data-testid={testId + "-send"}>{t("support.send")}</Button>
      </Group>
    </Stack>
  );
}

/** Asks the server to forget the e-mail address it holds for the account. */
function ForgetEmail() {
  useLang();
  const [state, setState] = useState<"idle" | "ask" | "busy">("idle");
  const [result, setResult] = useState<{ ok: boolean; text: string; key?: boolean } | null>(null);
  const forget = async () => {
    setState("busy");
    try {
      const ok = await cmd.accountEmailDelete();
      setResult(ok === false ? { ok: false, text: t("support.err.notTaken") } : { ok: true, text: t("support.email.forgotten") });
    } catch (e) {
      setResult({ ok: false, text: errorText(e), key: needsKey(e) });
    } finally {
      setState("idle");
    }
  };
  return (
    <Group gap="xs">
      {state === "ask"
        ? <>
            <Text size="xs">{t("support.email.forgetAsk")}</Text>
            <Button size="compact-xs" color="red" data-testid="support-email-forget-yes" onClick={() => void forget()}>{t("support.email.forgetYes")}</Button>
            <Button size="compact-xs" variant="default" onClick={() => setState("idle")}>{t("support.delete.no")}</Button>
          </>
        : <Button size="compact-xs" variant="subtle" color="gray" loading={state === "busy"} data-testid="support-email-forget"
                  onClick={() => { setResult(null); setState("ask"); }}>{t("support.email.forget")}</Button>}
      {result && <Text size="xs" c={result.ok ? "dimmed" : "red"} data-testid="support-email-forget-result">{result.text}</Text>}
      {result?.key && <Button size="compact-xs" variant="light" data-testid="support-open-account" onClick={() => openSettings("account")}>{t("support.openAccount")}</Button>}
    </Group>
  );
}

function Compose({ onSent }: { onSent: (id: string, dropped: boolean) => void }) {
  useLang();
  const [kind, setKindState] = useState<Kind>(keptRequest.kind);
  const [email, setEmailState] = useState(keptRequest.email);
  const setKind = (k: Kind) => { keptRequest = { ...keptRequest, kind: k }; setKindState(k); };
  const setEmail = (e: string) => { keptRequest = { ...keptRequest, email: e }; setEmailState(e); };
  return (
    <Stack gap="sm">
      <SegmentedControl value={kind} onChange={(v) => setKind(v as Kind)} data-testid="support-kind"
                        data={KINDS.map((k) => ({ value: k, label: t("support.kind." + k) }))} />
      <Stack gap={2}>
        <TextInput label={t("support.email")} description={t("support.email.hint")} value={email} type="email"
                   onChange={(e) => setEmail(e.currentTarget.value)} data-testid="support-email" />
        <ForgetEmail />
      </Stack>
      <Draft draftId="new" testId="support-new" label={t("support.text")} placeholder={t("support.text.placeholder")}
             send={async (text, attachments, diag, key) => {
               const r = await cmd.supportSend(kind, text, email, diag, key, attachments);
               onSent(r?.id, !!r?.diag_dropped);
               return r;
             }}
             request={{ kind, email }} onSent={() => {}} />
    </Stack>
  );
}

function authorName(author: string) {
  return author === "user" ? t("support.author.user") : author === "support" ? t("support.author.support") : author;
}

/** One file of a message: shown inline when it is a picture, saved through the dialog. */
function FileRow({ file }: { file: InboxFile }) {
  useLang();
  const [preview, setPreview] = useState<string | null>(null);
  const [busy, setBusy] = useState<"preview" | "save" | null>(null);
  const [progress, setProgress] = useState<number | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const [stopped, setStopped] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const picture = file.inline_safe && file.mime.startsWith("image/");
  const show = async () => {
    if (preview) { setPreview(null); return; }
    setBusy("preview");
    setError(null);
    try {
      const r = await cmd.supportFilePreview(file.id, file.mime, file.inline_safe);
      setPreview(typeof r?.data === "string" && r.data.startsWith("data:image/") ? r.data : null);
    } catch (e) { setError(errorText(e)); } finally { setBusy(null); }
  };
  const save = async () => {
    setBusy("save");
    setError(null);
    setSaved(null);
    setStopped(false);
    setProgress(null);
    const off = onEvent("support-file-progress", (p: any) => {
      if (p?.id === file.id && p.total > 0) setProgress(Math.min(1, p.done / p.total));
    });
    try {
      const r = await cmd.supportFileSave(file.id, file.name);
      if (r?.path) setSaved(r.path);
    } catch (e) {
      if (isCancelled(e)) setStopped(true);
      else setError(errorText(e));
    } finally { off(); setBusy(null); setProgress(null); }
  };
  const stop = () => { void cmd.abortJob(saveCancelKey(file.id)).catch(() => undefined); };
  return (
    <Stack gap={4} className="support-file" data-testid="support-file" data-file-id={file.id}>
      <Group gap="xs" wrap="nowrap">
        <Text size="xs" className="support-file-name">{file.name || t("support.file.unnamed")}</Text>
        <Text size="xs" c="dimmed">{formatSize(file.size)}</Text>
        {picture && <Button size="compact-xs" variant="subtle" loading={busy === "preview"} onClick={() => void show()}
                            data-testid="support-file-preview">{preview ? t("support.file.hide") : t("support.file.show")}</Button>}
        <Button size="compact-xs" variant="subtle" loading={busy === "save"} onClick={() => void save()}
                data-testid="support-file-save">{t("support.file.save")}</Button>
        {busy === "save" && <Button size="compact-xs" variant="subtle" color="gray" onClick={stop}
                                    data-testid="support-file-cancel">{t("support.file.cancel")}</Button>}
      </Group>
      {busy === "save" && progress !== null && <Progress value={progress * 100} size="sm" data-testid="support-file-progress" />}
      {saved && <Text size="xs" c="dimmed" data-testid="support-file-saved">{t("support.file.saved", saved)}</Text>}
      {stopped && <Text size="xs" c="dimmed" data-testid="support-file-stopped">{t("support.file.cancelled")}</Text>}
      {error && <Text size="xs" c="red" data-testid="support-file-error">{error}</Text>}
      {preview && <img className="support-preview" src={preview} alt={file.name} data-testid="support-preview" />}
    </Stack>
  );
}

type Act = (what: () => Promise<unknown>) => Promise<void>;

function Message({ m, act, closed }: { m: InboxItem; act: Act; closed: boolean }) {
  useLang();
  const own = isOwn(m);
  const [confirm, setConfirm] = useState(false);
  const id = m.id;
  return (
    <Paper withBorder p="xs" radius="sm" className="support-message" data-own={own || undefined} data-testid="support-message"
           data-message-id={id ?? undefined}>
      <Group justify="space-between" gap="xs" wrap="nowrap">
        <Text size="xs" fw={600}>{authorName(m.author)}</Text>
        <Text size="xs" c="dimmed">{m.at}</Text>
      </Group>
      {m.deleted
        ? <Text size="sm" c="dimmed" fs="italic">{t("support.deleted")}</Text>
        : <Text size="sm" className="support-text" data-testid="support-message-text">{m.text}</Text>}
      {!m.deleted && m.attachments.map((f) => <FileRow key={f.id} file={f} />)}
      {!m.deleted && id !== null && (
        <Group gap="xs" mt={4}>
          {m.reactions.support && <Badge variant="light" size="sm" title={t("support.reaction.theirs")}>{m.reactions.support}</Badge>}
          {!own && (
            <Menu position="bottom-start" withinPortal>
              <Menu.Target>
                <Button size="compact-xs" variant={m.reactions.user ? "light" : "subtle"} data-testid="support-react">
                  {m.reactions.user ?? t("support.reaction.add")}
                </Button>
              </Menu.Target>
              <Menu.Dropdown>
                <Group gap={2} p={4} maw={220}>
                  {REACTIONS.map((e) => (
                    <Menu.Item key={e} className="support-emoji" data-emoji={e} onClick={() => void act(() => cmd.supportReact(id, e))}>{e}</Menu.Item>
                  ))}
                </Group>
                {m.reactions.user && <Menu.Item onClick={() => void act(() => cmd.supportReact(id, null))}>{t("support.reaction.clear")}</Menu.Item>}
              </Menu.Dropdown>
            </Menu>
          )}
          {own && !closed && (confirm
            ? <Group gap={4}>
                <Text size="xs">{t("support.delete.ask")}</Text>
                <Button size="compact-xs" color="red" data-testid="support-delete-yes" onClick={() => { setConfirm(false); void act(() => cmd.supportDelete(id)); }}>{t("support.delete.yes")}</Button>
                <Button size="compact-xs" variant="default" onClick={() => setConfirm(false)}>{t("support.delete.no")}</Button>
              </Group>
            : <Button size="compact-xs" variant="subtle" color="red" data-testid="support-delete" onClick={() => setConfirm(true)}>{t("support.delete")}</Button>)}
        </Group>
      )}
    </Paper>
  );
}

function TicketCard({ ticket, act, onClosed }: { ticket: Ticket; act: Act; onClosed: (id: string) => void }) {
  useLang();
  const [note, setNote] = useState<string | null>(null);
  return (
    <Paper withBorder p="sm" radius="md" className="support-ticket" data-testid="support-ticket" data-ticket-id={ticket.id}
           data-closed={ticket.closed || undefined}>
      <Group justify="space-between" mb="xs">
        <Group gap="xs">
          <Text fw={700} size="sm">{t("support.ticket", ticket.id)}</Text>
          <Badge size="sm" variant="light" color={ticket.closed ? "gray" : "green"} data-testid="support-ticket-state">
            {ticket.closed ? t("support.ticket.closed") : t("support.ticket.open")}
          </Badge>
        </Group>
        {!ticket.closed && (
          <Button size="compact-xs" variant="default" data-testid="support-close"
                  onClick={() => void act(async () => { const ok = await cmd.supportClose(ticket.id); if (ok !== false) onClosed(ticket.id); return ok; })}>
            {t("support.ticket.close")}
          </Button>
        )}
      </Group>
      <Stack gap="xs">
        {ticket.messages.map((m, i) => <Message key={m.id ?? "i" + i} m={m} act={act} closed={ticket.closed} />)}
      </Stack>
      {!ticket.closed && (
        <Stack gap={4} mt="sm">
          <Draft draftId={"reply:" + ticket.id} testId="support-reply" label={t("support.reply")} placeholder={t("support.reply.placeholder")}
                 send={(text, attachments, diag, key) => cmd.supportReply(ticket.id, text, diag, key, attachments)}
                 onSent={(dropped) => { setNote(dropped ? t("support.diagDropped") : null); void act(async () => true); }} />
          {note && <Text size="xs" c="dimmed">{note}</Text>}
        </Stack>
      )}
    </Paper>
  );
}

type Inbox = { state: "loading" } | { state: "ready"; items: InboxItem[] } | { state: "failed"; error: unknown };

function useInbox() {
  const [inbox, setInbox] = useState<Inbox>({ state: "loading" });
  const seq = useRef(0);
  const load = useCallback(async () => {
    const n = ++seq.current;
    setInbox((s) => (s.state === "ready" ? s : { state: "loading" }));
    try {
      const items = await cmd.supportInbox();
      if (n === seq.current) setInbox({ state: "ready", items: Array.isArray(items) ? items : [] });
    } catch (e) {
      if (n === seq.current) setInbox({ state: "failed", error: e });
    }
  }, []);
  useEffect(() => { void load(); }, [load]);
  return { inbox, load };
}

function InboxView({ inbox, load }: { inbox: Inbox; load: () => Promise<void> }) {
  useLang();
  const [closedHere, setClosedHere] = useState<ReadonlySet<string>>(new Set());
  const [error, setError] = useState<unknown>(null);
  const act: Act = async (what) => {
    setError(null);
    try {
      const ok = await what();
      if (ok === false) setError(t("support.err.notTaken"));
    } catch (e) {
      setError(e);
    }
    await load();
  };
  const tickets = inbox.state === "ready" ? groupTickets(inbox.items, closedHere) : [];
  return (
    <Stack gap="sm" data-testid="support-inbox">
      <Group justify="space-between">
        <Text size="sm" c="dimmed">{inbox.state === "ready" && tickets.length === 0 ? t("support.inbox.empty") : t("support.inbox.hint")}</Text>
        <Button size="xs" variant="default" loading={inbox.state === "loading"} onClick={() => void load()} data-testid="support-refresh">
          {t("support.inbox.refresh")}
        </Button>
      </Group>
      {inbox.state === "failed" && <Failure error={inbox.error} testId="support-inbox-error" />}
      {error !== null && <Failure error={error} testId="support-action-error" onClose={() => setError(null)} />}
      {tickets.map((tk) => <TicketCard key={tk.id} ticket={tk} act={act} onClosed={(id) => setClosedHere((s) => new Set(s).add(id))} />)}
    </Stack>
  );
}

export function SupportScreen({ onClose }: { onClose: () => void }) {
  useLang();
  const [tab, setTab] = useState<"new" | "inbox">("new");
  const [sent, setSent] = useState<string | null>(null);
  const { inbox, load } = useInbox();
  useEffect(() => { actionLog.log("app", "ui", "support.open", { area: "support" }); }, []);
  return (
    <Modal opened onClose={onClose} size="xl" title={<Text fw={700}>{t("support.title")}</Text>}>
      <Tabs value={tab} onChange={(v) => v && setTab(v as "new" | "inbox")} data-testid="support">
        <Tabs.List mb="md">
          <Tabs.Tab value="new" data-testid="support-tab-new">{t("support.tab.new")}</Tabs.Tab>
          <Tabs.Tab value="inbox" data-testid="support-tab-inbox">{t("support.tab.inbox")}</Tabs.Tab>
        </Tabs.List>
        <Tabs.Panel value="new">
          {sent && <Alert color="green" variant="light" mb="sm" withCloseButton onClose={() => setSent(null)} data-testid="support-sent">{sent}</Alert>}
          <Compose onSent={(id, dropped) => {
            setSent(t("support.sent", id) + (dropped ? " " + t("support.diagDropped") : ""));
            void load();
          }} />
        </Tabs.Panel>
        <Tabs.Panel value="inbox">{tab === "inbox" && <InboxView inbox={inbox} load={load} />}</Tabs.Panel>
      </Tabs>
    </Modal>
  );
}
