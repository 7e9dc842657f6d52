// The page's action log: coded entries only, from fixed vocabularies, sent in batches.
export const AREAS = ["app", "manage", "notes", "canvas", "edit", "three", "review"] as const;
export type LogArea = (typeof AREAS)[number];
export const KINDS = ["cmd", "undo", "redo", "tool", "key", "ui", "gen", "render", "net", "warn", "error", "app"] as const;

export const NAMES = new Set(("app.start app.error log.clear canvas.edit layer.add layer.delete mask.create mask.delete " +
  "canvas.undo canvas.redo edit.change clip.add clip.delete edit.undo edit.redo manage.change manage.undo review.edit " +
  "review.undo review.redo fb.me.save fb.code.rotate fb.link.request fb.link.alias fb.link.remove fb.link.allow " +
  "fb.link.decline fb.link.extend fb.link.preapprove fb.folder.set fb.send fb.job.retry fb.job.drop fb.thread.open " +
  "fb.thread.close fb.thread.reopen fb.version.withdraw fb.redownload fb.answer.send fb.answer.addition fb.answer.pick " +
  "fb.msg.send fb.msg.delete fb.frames.send fb.frames.wrap fb.compare gesture tool.select tool.frame tool.rect " +
  "tool.ellipse tool.line tool.arrow tool.polygon tool.star tool.pen tool.pencil tool.brush tool.eraser tool.text " +
  "tool.sticker tool.comment tool.mask tool.gen tool.hand tool.blade tool.other key.press area.switch settings.open " +
  "settings.close support.open dialog.open dialog.close dialog.result storage.pick app.hang media.show_fail dialog.fail " +
  "canvas.item_crash text.measure_loop media.play_fail review.add_fail support.file.preview support.file.save " +
  "support.file.gone tab.open tab.close tab.switch gen.start gen.done gen.fail render.start render.done render.fail " +
  "render.cancel render.engine render.fallback render.lost render.restore render.pressure net.fail error.unhandled " +
  "error.rejection error.command error.crash error.gen error.render").split(" "));

const WORDS = new Set<string>([...AREAS, ...("img frame group text shape rect ellipse line arrow polygon star path " +
  "stroke paint sticker comment gen video audio adjust mask still seq media note task project clip track comp unit " +
  "page layer object select pen pencil brush eraser hand blade other add sub intersect none genfill target free panic " +
  "unhandled_exception unhandled_rejection cancelled timeout refused offline clean crash unknown settings support help " +
  "wizard export precomp newproject newtask").split(" ")]);

const WORD_RULE = /^[a-z][a-z0-9_.:-]{0,40}$/;
const KEY_RULE = /^[a-z][a-z0-9_]{0,23}$/;
const KEY_CODE = /^(Key[A-Z]|Digit[0-9]|Numpad\w{1,12}|F[1-9][0-9]?|Escape|Delete|Backspace|Space|Enter|Tab|Period|Comma|Slash|Backslash|Minus|Equal|BracketLeft|BracketRight|Arrow(Up|Down|Left|Right)|Home|End|PageUp|PageDown|Insert|Quote|Semicolon|Backquote)$/;
const FAILURE_CODE = /^(net:[a-z]+|http:[0-9]{3}|E_[A-Z0-9_]{1,24}|[0-9]{3})$/;
const VERSION = /^[0-9]+\.[0-9]+\.[0-9]+$/;

/** Adds a word that other modules need at run time; refused unless it follows the word rule. */
export function addWord(word: string): boolean {
  if (!WORD_RULE.test(word)) return false;
  WORDS.add(word);
  return true;
}

export const isKeyCode = (code: string) => KEY_CODE.test(code);

function valueText(v: unknown): string | null {
  if (typeof v === "number") return Number.isFinite(v) ? String(Math.round(v * 1000) / 1000) : null;
  if (typeof v === "boolean") return String(v);
  if (typeof v !== "string" || v.length > 40) return null;
  if (WORDS.has(v) || KEY_CODE.test(v) || FAILURE_CODE.test(v) || VERSION.test(v)) return v;
  return null;
}

export type Detail = Record<string, unknown>;

export function detailText(detail?: Detail | null): string | undefined {
  if (!detail || typeof detail !== "object") return undefined;
  const pairs: string[] = [];
  for (const [k, v] of Object.entries(detail)) {
    if (pairs.length >= 8) break;
    if (!KEY_RULE.test(k)) continue;
    const text = valueText(v);
    if (text !== null) pairs.push(k + "=" + text);
  }
  return pairs.length ? pairs.join(" ").slice(0, 160) : undefined;
}

export interface Entry { t: number; area: LogArea; kind: string; name: string; detail?: string; ok?: false }

export interface LogDeps {
  now(): number;
  push(entries: Entry[]): Promise<unknown>;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  call?(name: string, args?: unknown): Promise<any>;
}

const MAX_KEPT = 200;
const FLUSH_MS = 2000;
const MERGE_MS = 1500;
const COUNTER = / x=(\d+)$/;

function stripCounter(d: string | undefined): { base: string; n: number } {
  if (!d) return { base: "", n: 1 };
  if (d.startsWith("x=") && /^x=\d+$/.test(d)) return { base: "", n: Number(d.slice(2)) };
  const m = COUNTER.exec(d);
  return m ? { base: d.slice(0, m.index), n: Number(m[1]) } : { base: d, n: 1 };
}

export function createActionLog(deps: LogDeps) {
  let area: LogArea = "app";
  let memory: Entry[] = [];
  let queue: Entry[] = [];
  let timer: unknown = null;
  const listeners = new Set<(e: Entry) => void>();
  const gestures = new Map<string, number>();
  const providers = new Map<string, () => number>();

  const startTimer = () => { if (timer === null) timer = deps.setTimer(() => { void flush(); }, FLUSH_MS); };

  async function flush() {
    if (timer !== null) { deps.clearTimer(timer); timer = null; }
    if (!queue.length) return;
    const batch = queue;
    queue = [];
    try { await deps.push(batch); } catch { /* dropped: a log must never break the page */ }
  }

  function log(...args: unknown[]): Entry | null {
    let a: LogArea = area;
    if ((AREAS as readonly unknown[]).includes(args[0])) a = args.shift() as LogArea;
    const [kind, name, detail, ok] = args as [string, string, Detail | undefined, boolean | undefined];
    if (!(KINDS as readonly string[]).includes(kind) || !NAMES.has(name)) return null;
    const text = detailText(detail);
    const t = deps.now();
    const last = memory[memory.length - 1];
    if (last && last.area === a && last.kind === kind && last.name === name && last.kind !== "error") {
      const { base, n } = stripCounter(last.detail);
      if (base === (text ?? "") && t - last.t < MERGE_MS) {
        last.detail = (base ? base + " " : "") + "x=" + (n + 1);
        last.t = t;
        if (queue[queue.length - 1] !== last) queue.push(last);
        startTimer();
        return last;
      }
    }
    const entry: Entry = { t, area: a, kind, name };
    if (text !== undefined) entry.detail = text;
    if (ok === false) entry.ok = false;
    memory.push(entry);
    if (memory.length > MAX_KEPT) memory = memory.slice(memory.length - MAX_KEPT);
    queue.push(entry);
    for (const l of [...listeners]) { try { l(entry); } catch { /* ignored */ } }
    if (kind === "error") void flush();
    else startTimer();
    return entry;
  }

  return {
    log,
    logError: (...args: unknown[]) => {
      let a: LogArea | undefined;
      if ((AREAS as readonly unknown[]).includes(args[0])) a = args.shift() as LogArea;
      const [name, detail] = args as [string, Detail | undefined];
      return a ? log(a, "error", name, detail, false) : log("error", name, detail, false);
    },
    setArea(next: string) { if ((AREAS as readonly string[]).includes(next)) area = next as LogArea; },
    area: () => area,
    gestureStart(id: string) { gestures.set(id, deps.now()); },
    gestureEnd(id: string, extra?: Detail) {
      const start = gestures.get(id);
      if (start === undefined) return null;
      gestures.delete(id);
      return log("cmd", "gesture", { ms: deps.now() - start, ...(extra ?? {}) });
    },
    flush,
    onEntry(l: (e: Entry) => void) { listeners.add(l); return () => listeners.delete(l); },
    recent: () => memory.map((e) => ({ ...e })),
    snapshot: () => deps.call?.("actionlog_snapshot") ?? Promise.resolve([]),
    async clear() {
      memory = [];
      queue = [];
      if (timer !== null) { deps.clearTimer(timer); timer = null; }
      try { await deps.call?.("actionlog_clear"); } catch { /* still cleared here */ }
      log("app", "ui", "log.clear");
    },
    addProvider(key: string, fn: () => number) { if (KEY_RULE.test(key)) providers.set(key, fn); },
    async diagnostics(screen: { width: number; height: number; scale: number }) {
      await flush();
      const context: Record<string, unknown> = {};
      for (const [k, fn] of providers) {
        try { const v = fn(); if (Number.isFinite(v)) context[k] = Math.round(v); } catch { /* skipped */ }
      }
      context.window = `${Math.round(screen.width * screen.scale)}x${Math.round(screen.height * screen.scale)}@${Math.round(screen.scale * 100)}%`;
      return deps.call?.("actionlog_diag", { area, context });
    },
  };
}

export type ActionLog = ReturnType<typeof createActionLog>;

/** One line for display: time, area label, kind, name, detail, and a mark for failures. */
export function formatEntry(e: Entry, areaLabel: (a: string) => string): string {
  const d = new Date(e.t);
  const two = (n: number) => String(n).padStart(2, "0");
  let line = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}  ${areaLabel(e.area)} · ${e.kind} · ${e.name}`;
  if (e.detail) line += "  " + e.detail;
  if (e.ok === false) line += " ✗";
  return line;
}

interface CanvasItem { type?: string; masks?: { points?: unknown[] }[] }

/** Names a canvas edit from the item lists before and after it. */
export function describeCanvasEdit(before: Record<string, CanvasItem>, after: Record<string, CanvasItem>):
  { name: string; detail: Detail } {
  const typeOf = (it?: CanvasItem) => (it?.type && WORDS.has(it.type) ? it.type : "object");
  const maskCount = (items: Record<string, CanvasItem>) =>
    Object.values(items).reduce((n, it) => n + (it.masks?.length ?? 0), 0);
  const mb = maskCount(before), ma = maskCount(after);
  if (ma > mb) {
    const gained = Object.entries(after).find(([id, it]) => (it.masks?.length ?? 0) > (before[id]?.masks?.length ?? 0));
    const item = gained?.[1];
    const newest = item?.masks?.[item.masks.length - 1];
    return { name: "mask.create", detail: { n: ma - mb, points: newest?.points?.length ?? 0, target: typeOf(item) } };
  }
  if (ma < mb) return { name: "mask.delete", detail: { n: mb - ma } };
  const added = Object.keys(after).filter((id) => !(id in before));
  const removed = Object.keys(before).filter((id) => !(id in after));
  const modified = Object.keys(after).filter((id) => id in before && JSON.stringify(after[id]) !== JSON.stringify(before[id]));
  if (added.length && !removed.length && !modified.length) return { name: "layer.add", detail: { n: added.length, type: typeOf(after[added[0]]) } };
  if (removed.length && !added.length && !modified.length) return { name: "layer.delete", detail: { n: removed.length, type: typeOf(before[removed[0]]) } };
  return { name: "canvas.edit", detail: { add: added.length, del: removed.length, mod: modified.length } };
}
