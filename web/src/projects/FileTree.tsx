// The project folder as a tree: listed folder by folder, read again when the folder changes outside
// the program (the watcher's event) or the window gets focus; files dropped on a folder go into it.
import { useCallback, useEffect, useRef, useState, type DragEvent } from "react";
import { ActionIcon, Alert, Button, Group, Progress, Stack, Text, TextInput, Tooltip } from "@mantine/core";
import { cmd, onEvent, plugin } from "../lib/commands";
import { invoke } from "../lib/core";
import { revealPath } from "../lib/reveal";
import { pickUnavailable } from "../settings/PathField";
import { createUploader } from "../lib/upload";
import { t } from "../lib/i18n";
import { useLang } from "../ui/useLang";
import { Dialog } from "../ui/Dialog";
import { baseName, copyJobId, foldersToRescan, parentOf, sizeText, type FsNode } from "./tree";
import { errorText, nameRefusal, sizeNames } from "./common";
import { mediaMoved } from "../tracker/unitsApi";

type Listing = { nodes: FsNode[] } | { error: string };

/** A dialog's pick, then what it was for. Closing the dialog without a choice is no failure; a dialog
 *  that failed is: its text comes back for the screen to show, else null. */
export async function pickThen(pick: () => Promise<unknown>, act: (path: string) => Promise<unknown>): Promise<string | null> {
  let path: unknown;
  try { path = await pick(); } catch (e) { return errorText(e); }
  if (typeof path === "string" && path) await act(path);
  return null;
}

const uploader = createUploader(invoke);

// Watch changes go to the back end one after another: a screen's last word is the one that holds.
let watchChain: Promise<unknown> = Promise.resolve();
const watch = (roots: string[]) => { watchChain = watchChain.then(() => cmd.projfsWatch(roots)).catch(() => {}); };

/** Listings of the open folders, kept fresh by the watcher's event and the window's focus. */
export function useFolderListings(root: string, onChanged?: () => void) {
  const [listings, setListings] = useState<Map<string, Listing>>(new Map());
  const listed = useRef(new Map<string, Listing>());
  const changed = useRef(onChanged);
  changed.current = onChanged;

  // A folder read twice at once keeps the later answer, whichever arrives last.
  const asked = useRef(new Map<string, number>());
  const read = useCallback(async (dirs: string[]) => {
    const got = await Promise.all(dirs.map(async (d): Promise<[string, Listing, number]> => {
      const n = (asked.current.get(d) ?? 0) + 1;
      asked.current.set(d, n);
      try { return [d, { nodes: (await cmd.projfsScan(d)) as FsNode[] }, n]; } catch (e) { return [d, { error: errorText(e) }, n]; }
    }));
    const next = new Map(listed.current);
    for (const [d, l, n] of got) {
      if (asked.current.get(d) !== n) continue;
      // A folder that went away is forgotten with its open sub-folders; the root keeps its error.
      if ("error" in l && d !== root) { for (const k of [...next.keys()]) if (k === d || k.startsWith(d + "/")) next.delete(k); }
      else next.set(d, l);
    }
    listed.current = next;
    setListings(next);
  }, [root]);

  const refresh = useCallback(async (dirs?: string[]) => {
    await read(dirs ?? [...listed.current.keys()]);
    changed.current?.();
  }, [read]);

  useEffect(() => {
    listed.current = new Map();
    setListings(new Map());
    void read([root]);
    // One watcher in the process: it follows the project shown here.
    watch([root]);
    const off = onEvent("projfs-changed", (paths) => {
      const list = Array.isArray(paths) ? paths.filter((p): p is string => typeof p === "string") : [];
      const dirs = listed.current.size === 0 ? [root] : foldersToRescan(list, root, listed.current.keys());
      if (dirs.length) void refresh(dirs);
    });
    const onFocus = () => { void refresh(); };
    window.addEventListener("focus", onFocus);
    return () => {
      off();
      window.removeEventListener("focus", onFocus);
      watch([]);
    };
  }, [root, read, refresh]);

  const open = (dir: string) => { if (!listed.current.has(dir)) void read([dir]); };
  const close = (dir: string) => {
    const next = new Map(listed.current);
    for (const k of [...next.keys()]) if (k === dir || k.startsWith(dir + "/")) next.delete(k);
    listed.current = next;
    setListings(next);
  };
  return { listings, refresh, open, close };
}

type Transfer = { id: number; kind: "copy" | "upload"; name: string; ratio: number; stop: () => void };
let transferIds = 0;

export function FileTree({ root, readOnly, selected, onSelect, onChanged, addTarget, homeFile, onHomeRenamed }: {
  root: string; readOnly: boolean; selected: string | null; onSelect: (n: FsNode | null) => void; onChanged?: () => void;
  addTarget?: (place: (dir: string) => Promise<void>) => void;
  /** The project's own document: renaming it asks first, and the project follows the new name. */
  homeFile?: string | null; onHomeRenamed?: (to: string) => void;
}) {
  useLang();
  const { listings, refresh, open, close } = useFolderListings(root, onChanged);
  const [renaming, setRenaming] = useState<{ path: string; name: string; error?: string; asked?: boolean } | null>(null);
  // The project's own document about to get the name asked for, once the user says so.
  const [homeAsk, setHomeAsk] = useState<{ path: string; name: string } | null>(null);
  const [trashing, setTrashing] = useState<FsNode | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  // A file to add typed by path, where no file dialog can open: the folder it goes into.
  const [typing, setTyping] = useState<{ dir: string; path: string } | null>(null);
  const [transfers, setTransfers] = useState<Transfer[]>([]);
  const [dropDir, setDropDir] = useState<string | null>(null);
  const setRatio = (id: number, ratio: number) => setTransfers((l) => l.map((x) => (x.id === id ? { ...x, ratio } : x)));

  const act = async (fn: () => Promise<unknown>, dirs: string[]) => {
    setError(null);
    try { await fn(); } catch (e) { setError(errorText(e)); }
    await refresh(dirs);
  };

  // Enter and the field losing focus may both end one rename: the first one takes it.
  const renamingNow = useRef(renaming);
  renamingNow.current = renaming;
  const rename = async () => {
    const r = renamingNow.current;
    if (!r) return;
    renamingNow.current = null;
    const { path, name } = r;
    setRenaming(null);
    if (name.trim() === baseName(path)) return;
    const home = !!homeFile && path === homeFile;
    if (home && !r.asked) { setHomeAsk({ path, name }); return; }
    setError(null);
    try {
      const to = await cmd.projfsRename(path, name);
      // Media rows pointing at the file (or into the folder) follow it.
      if (typeof to === "string" && to && to !== path) {
        mediaMoved(path, to);
        if (home) onHomeRenamed?.(to);
      }
    } catch (e) {
      // A refused name stays in its field with the reason; other failures go on top.
      const why = nameRefusal(e);
      if (why) {
        const again = { path, name, error: why, asked: r.asked };
        renamingNow.current = again;
        setRenaming(again);
        return;
      }
      setError(errorText(e));
    }
    await refresh([parentOf(path)]);
  };

  const trash = async (n: FsNode) => {
    setTrashing(null);
    if (selected === n.path) onSelect(null);
    await act(() => cmd.osTrashInProject(root, n.path), [parentOf(n.path)]);
  };

  const upload = async (dir: string, files: File[]) => {
    for (const f of files) {
      const ctl = new AbortController();
      const entry: Transfer = { id: ++transferIds, kind: "upload", name: f.name, ratio: 0, stop: () => ctl.abort() };
      setTransfers((l) => [...l, entry]);
      try {
        await uploader.upload(f, { to: "into", dir, name: f.name }, {
          signal: ctl.signal,
          onProgress: (r) => setRatio(entry.id, r),
        });
      } catch (e) {
        if (!ctl.signal.aborted) setError(t("projects.failed", errorText(e)));
      } finally {
        setTransfers((l) => l.filter((x) => x.id !== entry.id));
      }
    }
    await refresh([dir]);
  };

  // The file dialog's road: a real path, copied with progress and a stop.
  const placeFrom = useCallback(async (dir: string, src: string) => {
    const job = copyJobId();
    const entry: Transfer = { id: ++transferIds, kind: "copy", name: baseName(src), ratio: 0, stop: () => { void cmd.copyCancel(job).catch(() => {}); } };
    const off = onEvent("file-copy", (p: any) => {
      if (p?.job !== job || !(p.total > 0)) return;
      setRatio(entry.id, Math.min(1, p.done / p.total));
    });
    setTransfers((l) => [...l, entry]);
    try {
      await cmd.projfsPlace(dir, src, false, job);
    } catch (e) {
      const text = errorText(e);
      if (text !== "cancelled") setError(t("projects.failed", text));
    } finally {
      off();
      setTransfers((l) => l.filter((x) => x.id !== entry.id));
    }
    await refresh([dir]);
  }, [refresh]);
  const place = useCallback(async (dir: string) => {
    let picked = false;
    const failed = await pickThen(
      () => plugin("dialog", "open", { options: { title: t("projects.ws.addTitle"), multiple: false, directory: false } }),
      (src) => { picked = true; return placeFrom(dir, src); });
    // Where no dialog can open, the path is typed instead.
    if (!picked && pickUnavailable()) { setTyping({ dir, path: "" }); return; }
    if (failed) setError(t("projects.failed", failed));
  }, [placeFrom]);
  useEffect(() => { addTarget?.(place); }, [addTarget, place]);

  const onDragOver = (dir: string) => (e: DragEvent) => {
    if (readOnly || !e.dataTransfer.types.includes("Files")) return;
    e.preventDefault();
    e.stopPropagation();
    setDropDir(dir);
  };
  const onDrop = (dir: string) => (e: DragEvent) => {
    if (readOnly) return;
    const files = [...e.dataTransfer.files];
    if (!files.length) return;
    // The workspace takes the drop: the window's own drop handler (project files) stays out of it.
    e.preventDefault();
    e.stopPropagation();
    setDropDir(null);
    void upload(dir, files);
  };

  const row = (n: FsNode, depth: number) => {
    const isOpen = n.dir && listings.has(n.path);
    const active = selected === n.path;
    return (
      <div key={n.path}>
        <div className="ptree-row" data-testid="ptree-row" data-path={n.path} data-name={n.name} data-dir={n.dir || undefined}
             data-active={active || undefined} data-drop={(n.dir && dropDir === n.path) || undefined}
             style={{ paddingLeft: 6 + depth * 16 }}
             onDragOver={n.dir ? onDragOver(n.path) : undefined} onDragLeave={() => setDropDir(null)} onDrop={n.dir ? onDrop(n.path) : undefined}>
          {renaming?.path === n.path ? (
            <TextInput size="xs" autoFocus value={renaming.name} data-testid="ptree-rename-input" aria-label={t("projects.tree.rename")}
              error={renaming.error} onChange={(e) => setRenaming({ path: n.path, name: e.currentTarget.value, asked: renaming.asked })}
              onKeyDown={(e) => { if (e.key === "Enter") void rename(); if (e.key === "Escape") { e.stopPropagation(); renamingNow.current = null; setRenaming(null); } }}
              onBlur={() => void rename()} style={{ flex: 1 }} />
          ) : (
            <button type="button" className="ptree-name" onClick={() => {
              if (n.dir) { if (isOpen) close(n.path); else open(n.path); }
              onSelect(n);
            }}>
              <span className="ptree-icon" aria-hidden="true">{n.dir ? (isOpen ? "▾" : "▸") : n.link ? "↗" : "·"}</span>
              <span className="ptree-label">{n.name}</span>
              {n.link && <span className="ptree-tag" data-missing={n.missing || undefined}>{n.missing ? t("projects.tree.linkMissing") : t("projects.tree.link")}</span>}
              {!n.dir && <span className="ptree-size">{sizeText(n.size, sizeNames())}</span>}
            </button>
          )}
          {!readOnly && renaming?.path !== n.path && (
            <Group gap={2} className="ptree-tools" wrap="nowrap">
              <Tooltip label={t("projects.tree.rename")} withArrow>
                <ActionIcon size="xs" variant="subtle" aria-label={t("projects.tree.rename")} data-testid="ptree-rename"
                  onClick={() => setRenaming({ path: n.path, name: baseName(n.path) })}>✎</ActionIcon>
              </Tooltip>
              {!n.dir && (
                <Tooltip label={t("projects.tree.trash")} withArrow>
                  <ActionIcon size="xs" variant="subtle" color="red" aria-label={t("projects.tree.trash")} data-testid="ptree-trash"
                    onClick={() => setTrashing(n)}>🗑</ActionIcon>
                </Tooltip>
              )}
              <Tooltip label={t("projects.tree.reveal")} withArrow>
                <ActionIcon size="xs" variant="subtle" aria-label={t("projects.tree.reveal")} data-testid="ptree-reveal"
                  onClick={() => { setNote(null); void revealPath(n.path).then(setNote); }}>⌕</ActionIcon>
              </Tooltip>
            </Group>
          )}
        </div>
        {isOpen && children(n.path, depth + 1)}
      </div>
    );
  };

  const children = (dir: string, depth: number) => {
    const l = listings.get(dir);
    if (!l) return null;
    if ("error" in l) return <Text size="xs" c="red" pl={6 + depth * 16} data-testid="ptree-error">{t("projects.tree.folderFailed", l.error)}</Text>;
    // Hidden entries are the program's own (its data folder, half-done renames), not the user's files.
    const shown = l.nodes.filter((n) => !n.name.startsWith("."));
    if (!shown.length) return <Text size="xs" c="dimmed" pl={6 + depth * 16}>{t("projects.ws.emptyFolder")}</Text>;
    return shown.map((n) => row(n, depth));
  };

  return (
    <Stack gap={6} className="ptree" data-testid="ptree" data-drop={dropDir === root || undefined}
           onDragOver={onDragOver(root)} onDragLeave={() => setDropDir(null)} onDrop={onDrop(root)}>
      {error && <Alert color="red" withCloseButton onClose={() => setError(null)} data-testid="ptree-failure"><Text size="sm">{error}</Text></Alert>}
      {note && <Alert color="gray" withCloseButton onClose={() => setNote(null)} data-testid="ptree-note"><Text size="sm">{note}</Text></Alert>}
      {typing && (
        <form data-testid="ptree-add-path" onSubmit={(e) => {
          e.preventDefault();
          const src = typing.path.trim();
          if (!src.startsWith("/")) return;
          setTyping(null);
          void placeFrom(typing.dir, src);
        }}>
          <Text size="xs" c="dimmed" mb={4}>{t("dialog.none.file")}</Text>
          <Group gap="xs" align="flex-end" wrap="nowrap">
            <TextInput size="xs" style={{ flex: 1 }} autoFocus label={t("projects.ws.addPath")} value={typing.path} name="ptree-add-path"
              classNames={{ input: "mono-input" }} placeholder="/home/…/file.png"
              error={typing.path.trim() && !typing.path.trim().startsWith("/") ? t("projects.ws.addPathFull") : undefined}
              onChange={(e) => setTyping({ ...typing, path: e.currentTarget.value })} />
            <Button size="xs" type="submit" disabled={!typing.path.trim().startsWith("/")} data-testid="ptree-add-path-go">{t("projects.ws.addFile.go")}</Button>
            <Button size="xs" variant="default" onClick={() => setTyping(null)}>{t("projects.cancel")}</Button>
          </Group>
        </form>
      )}
      {transfers.map((x) => (
        <Group key={x.id} gap="xs" wrap="nowrap" data-testid="ptree-transfer">
          <Stack gap={2} style={{ flex: 1 }}>
            <Text size="xs">{t(x.kind === "copy" ? "projects.ws.copying" : "projects.ws.uploading", x.name, Math.round(x.ratio * 100))}</Text>
            <Progress value={x.ratio * 100} size="xs" />
          </Stack>
          <Button size="compact-xs" variant="default" onClick={x.stop}>{t("projects.ws.stop")}</Button>
        </Group>
      ))}
      <div className="ptree-list">{children(root, 0)}</div>
      {!readOnly && <Text size="xs" c="dimmed">{t("projects.ws.dropHere")}</Text>}
      {homeAsk && (
        <Dialog onClose={() => setHomeAsk(null)} centered title={<Text fw={700}>{t("projects.tree.homeTitle")}</Text>}>
          <Text size="sm">{t("projects.tree.homeAsk", baseName(homeAsk.path), homeAsk.name.trim())}</Text>
          <Group justify="flex-end" mt="lg">
            <Button variant="default" onClick={() => setHomeAsk(null)} data-testid="ptree-home-no">{t("projects.cancel")}</Button>
            <Button data-testid="ptree-home-yes" onClick={() => {
              const a = homeAsk;
              setHomeAsk(null);
              renamingNow.current = { ...a, asked: true };
              void rename();
            }}>{t("projects.tree.rename")}</Button>
          </Group>
        </Dialog>
      )}
      {trashing && (
        <Dialog onClose={() => setTrashing(null)} centered title={<Text fw={700}>{t("projects.tree.trash")}</Text>}>
          <Text size="sm">{t("projects.tree.trashAsk", trashing.name)}</Text>
          <Group justify="flex-end" mt="lg">
            <Button variant="default" onClick={() => setTrashing(null)}>{t("projects.cancel")}</Button>
            <Button color="red" data-testid="ptree-trash-yes" onClick={() => void trash(trashing)}>{t("projects.tree.trashYes")}</Button>
          </Group>
        </Dialog>
      )}
    </Stack>
  );
}
