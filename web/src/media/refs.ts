// Media references: "local-media://" names of the media folder and "library://" ids of the
// document's media library, turned into addresses the web view loads through the asset scheme.
type Obj = Record<string, any>;

export const LOCAL_PREFIX = "local-media://";
export const LIBRARY_PREFIX = "library://";
export const INDEX_WAIT_MS = 8_000;
export const REFRESH_MAX = 3;
export const REFRESH_WINDOW_MS = 60_000;
export const INLINE_MAX = 16_777_216;

export const REF_TEXT = {
  unknown: "unknown media id",
  noData: "не хватает данных о файле",
  noFolder: "папка объекта не найдена",
} as const;

export interface RefCommands {
  getMediaPath(relpath: string): Promise<string>;
  getFolderPath(objectId: string): Promise<string>;
  allowAssetPath(path: string): Promise<unknown>;
  projfsStamp(path: string): Promise<unknown>;
  saveMedia(base64Data: string, ext: string): Promise<string>;
  saveMediaFromPath(path: string): Promise<string>;
  /** Sends a large file through the chunk channel and answers the media folder's name. */
  uploadMedia(file: Blob, ext: string): Promise<string>;
}

export interface RefDeps {
  cmd: RefCommands;
  /** The asset address of a local path. */
  assetUrl(path: string): string | null;
  now(): number;
  timers: { set(fn: () => void, ms: number): unknown; clear(handle: unknown): void };
  /** Loads an address once into an image; resolves whether it loaded. None: nothing is preloaded. */
  loadImage?(url: string, crossOrigin: string | null): Promise<boolean>;
  /** Reads a file object as a data URL. */
  readDataUrl?(file: Blob): Promise<string>;
  /** The asset origin, for the image loads' cross-origin rule. */
  assetOrigin?: string | null;
}

export type Listener = () => void;

const sameRow = (a: Obj, b: Obj) =>
  a.extPath === b.extPath && a.ownerId === b.ownerId && a.name === b.name && (a.size ?? 0) === (b.size ?? 0) &&
  (a.hash ?? null) === (b.hash ?? null) && a.gone === b.gone;

export const isMediaRef = (ref: string) => ref.startsWith(LOCAL_PREFIX) || ref.startsWith(LIBRARY_PREFIX);

/** The extension a data URL's header names: its MIME subtype, "jpeg" when it names no type. */
export function dataUrlExt(url: string): string {
  const head = /^data:([^;,]*)/.exec(url)?.[1] ?? "";
  if (head === "") return "jpeg";
  const sub = head.split("/")[1] ?? "";
  return sub === "" ? "jpg" : sub.split("+")[0];
}

export function fileExt(name: string, mime: string): string {
  const m = /\.([^.\\/]+)$/.exec(name);
  if (m) return m[1].toLowerCase();
  const sub = (mime.split("/")[1] ?? "").split("+")[0];
  return sub || "bin";
}

/** The media rows after a file or folder moved from `from` to `to`: rows pointing at it, or
 *  inside it, point at the new place (case kept as given; "/" and "\\" alike). Unchanged rows
 *  keep their identity; the same list comes back when none moved. */
export function movedRows(media: Obj[], from: string, to: string): Obj[] {
  const norm = (p: string) => p.replace(/\\/g, "/").replace(/\/+$/, "");
  const src = norm(from);
  let changed = false;
  const out = media.map((row) => {
    const p = typeof row?.extPath === "string" ? norm(row.extPath) : null;
    if (p === null || (p !== src && !p.startsWith(src + "/"))) return row;
    changed = true;
    return { ...row, extPath: norm(to) + p.slice(src.length), gone: false };
  });
  return changed ? out : media;
}

export function createMediaRefs(deps: RefDeps) {
  const rows = new Map<string, Obj>();
  let indexed = false;
  let waiters: Array<() => void> = [];
  const cache = new Map<string, string>();
  const preview = new Map<string, string>();
  const pending = new Map<string, Promise<string>>();
  const subs = new Map<string, Set<Listener>>();
  const refreshes = new Map<string, number[]>();
  const images = new Map<string, Promise<boolean>>();
  // Bumped whenever a reference is dropped, so a resolution that started before does not cache.
  const era = new Map<string, number>();

  const tell = (ref: string) => {
    for (const fn of [...(subs.get(ref) ?? [])]) { try { fn(); } catch (e) { queueMicrotask(() => { throw e; }); } }
  };
  // Requests under way, one per reference and kind of address.
  const pendingKey = (ref: string, forPreview: boolean) => (forPreview ? "p:" : "m:") + ref;
  const drop = (ref: string) => {
    cache.delete(ref); preview.delete(ref); pending.delete(pendingKey(ref, false)); pending.delete(pendingKey(ref, true));
    era.set(ref, (era.get(ref) ?? 0) + 1);
  };

  function setIndex(media: unknown) {
    const next = new Map<string, Obj>();
    for (const r of Array.isArray(media) ? media : []) if (r && typeof r === "object" && r.id != null) next.set(String(r.id), r);
    const touched: string[] = [];
    for (const [id, old] of rows) { const now = next.get(id); if (!now || !sameRow(old, now)) touched.push(id); }
    for (const id of next.keys()) if (!rows.has(id) && subs.has(LIBRARY_PREFIX + id)) touched.push(id);
    rows.clear();
    for (const [id, r] of next) rows.set(id, r);
    const first = !indexed;
    indexed = true;
    for (const id of touched) { drop(LIBRARY_PREFIX + id); tell(LIBRARY_PREFIX + id); }
    if (first) { const w = waiters; waiters = []; w.forEach((fn) => fn()); }
  }

  function noteRow(row: Obj) {
    if (!row || row.id == null) return;
    const id = String(row.id);
    const old = rows.get(id);
    rows.set(id, row);
    if (!old || !sameRow(old, row)) { drop(LIBRARY_PREFIX + id); if (old || subs.has(LIBRARY_PREFIX + id)) tell(LIBRARY_PREFIX + id); }
  }

  const waitIndex = () => new Promise<void>((resolve) => {
    if (indexed) { resolve(); return; }
    let done = false;
    const finish = () => { if (done) return; done = true; deps.timers.clear(timer); waiters = waiters.filter((w) => w !== finish); resolve(); };
    const timer = deps.timers.set(finish, INDEX_WAIT_MS);
    waiters.push(finish);
  });

  async function libraryPath(id: string): Promise<{ path: string; row: Obj }> {
    if (!rows.has(id) && !indexed) await waitIndex();
    const row = rows.get(id);
    if (!row) throw new Error(REF_TEXT.unknown);
    if (typeof row.extPath === "string" && row.extPath) {
      try { await deps.cmd.allowAssetPath(row.extPath); } catch { /* the address may still load */ }
      return { path: row.extPath, row };
    }
    if (row.ownerId == null || typeof row.name !== "string" || !row.name) throw new Error(REF_TEXT.noData);
    const dir = await deps.cmd.getFolderPath(String(row.ownerId));
    if (!dir) throw new Error(REF_TEXT.noFolder);
    return { path: dir.replace(/[\\/]+$/, "") + "/" + row.name, row };
  }

  /** The file path a reference names (for commands that want a path). */
  async function pathOf(ref: string): Promise<string> {
    if (ref.startsWith(LOCAL_PREFIX)) return deps.cmd.getMediaPath(ref.slice(LOCAL_PREFIX.length));
    if (ref.startsWith(LIBRARY_PREFIX)) return (await libraryPath(ref.slice(LIBRARY_PREFIX.length))).path;
    throw new Error(REF_TEXT.unknown);
  }

  const asset = (path: string) => {
    const url = deps.assetUrl(path);
    if (!url) throw new Error(REF_TEXT.noFolder);
    return url;
  };

  async function compute(ref: string, forPreview: boolean): Promise<string> {
    if (ref.startsWith(LOCAL_PREFIX)) return asset(await deps.cmd.getMediaPath(ref.slice(LOCAL_PREFIX.length)));
    const id = ref.slice(LIBRARY_PREFIX.length);
    const { path: main, row } = await libraryPath(id);
    const path = forPreview && typeof row.proxy === "string" && row.proxy ? row.proxy : main;
    if (path !== main) { try { await deps.cmd.allowAssetPath(path); } catch { /* as above */ } }
    let stamp = "";
    try { const s = await deps.cmd.projfsStamp(path); stamp = typeof s === "string" ? s : ""; } catch { /* no stamp */ }
    return asset(path) + "?v=" + encodeURIComponent(id + "." + stamp);
  }

  function resolveWith(ref: string, forPreview: boolean): Promise<string> {
    if (!isMediaRef(ref)) return Promise.resolve(ref);
    const store = forPreview ? preview : cache;
    const hit = store.get(ref);
    if (hit !== undefined) return Promise.resolve(hit);
    const key = pendingKey(ref, forPreview);
    const running = pending.get(key);
    if (running) return running;
    const at = era.get(ref) ?? 0;
    const run = compute(ref, forPreview).then((url) => {
      if ((era.get(ref) ?? 0) === at) store.set(ref, url);
      return url;
    }).finally(() => { if (pending.get(key) === run) pending.delete(key); });
    pending.set(key, run);
    return run;
  }

  const resolve = (ref: string) => resolveWith(ref, false);
  const resolvePreview = (ref: string) => resolveWith(ref, true);
  const cached = (ref: string): string | null => (isMediaRef(ref) ? cache.get(ref) ?? null : ref);

  /** Drops the cached address and tells the subscribers; at most 3 times a minute per reference. */
  function refresh(ref: string): boolean {
    const now = deps.now();
    const recent = (refreshes.get(ref) ?? []).filter((t) => now - t < REFRESH_WINDOW_MS);
    if (recent.length >= REFRESH_MAX) { refreshes.set(ref, recent); return false; }
    recent.push(now);
    refreshes.set(ref, recent);
    drop(ref);
    tell(ref);
    return true;
  }

  function subscribe(ref: string, fn: Listener): () => void {
    if (!subs.has(ref)) subs.set(ref, new Set());
    const own = () => fn();
    subs.get(ref)!.add(own);
    return () => { const s = subs.get(ref); s?.delete(own); if (s && s.size === 0) subs.delete(ref); };
  }

  function preload(url: string): Promise<boolean> {
    const known = images.get(url);
    if (known) return known;
    if (!deps.loadImage) return Promise.resolve(false);
    const http = /^https?:/i.test(url);
    const fromAsset = !!deps.assetOrigin && url.startsWith(deps.assetOrigin);
    const load = deps.loadImage(url, !http || fromAsset ? "anonymous" : null).catch(() => false);
    images.set(url, load);
    return load;
  }

  async function announce(name: string): Promise<string> {
    const ref = LOCAL_PREFIX + name;
    try { await preload(await resolve(ref)); } catch { /* the reference stands without a preview */ }
    return ref;
  }

  async function saveFromDataUrl(url: string): Promise<string> {
    const comma = url.indexOf(",");
    const name = await deps.cmd.saveMedia(comma < 0 ? "" : url.slice(comma + 1), dataUrlExt(url));
    return announce(name);
  }

  async function saveFromFile(file: Blob & { name?: string }): Promise<string> {
    if (file.size <= INLINE_MAX && deps.readDataUrl) return saveFromDataUrl(await deps.readDataUrl(file));
    return announce(await deps.cmd.uploadMedia(file, fileExt(file.name ?? "", file.type ?? "")));
  }

  async function saveFromPath(path: string): Promise<string> {
    return announce(await deps.cmd.saveMediaFromPath(path));
  }

  return { setIndex, noteRow, resolve, resolvePreview, cached, pathOf, refresh, subscribe, preload, saveFromDataUrl, saveFromFile, saveFromPath };
}

export type MediaRefs = ReturnType<typeof createMediaRefs>;
