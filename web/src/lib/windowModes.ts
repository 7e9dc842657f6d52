// Window modes: compact (small, pinned, kept at its bottom-right corner), floating mini, the pin
// toggle and dragging the window with the right mouse button. Geometry is kept in logical pixels.
export interface Size { width: number; height: number }
export interface Point { x: number; y: number }

export interface WindowApi {
  outerSize(): Promise<Size>; // physical pixels, frame included
  innerSize(): Promise<Size>; // physical pixels, what setSize sets
  outerPosition(): Promise<Point>; // physical pixels
  scaleFactor(): Promise<number>;
  isMaximized(): Promise<boolean>;
  setSize(s: Size): Promise<unknown>; // logical pixels
  setPosition(p: Point): Promise<unknown>; // logical pixels
  setMinSize(s: Size | null): Promise<unknown>;
  setAlwaysOnTop(on: boolean): Promise<unknown>;
  maximize(): Promise<unknown>;
  unmaximize(): Promise<unknown>;
  startDragging(): Promise<unknown>;
}

export const NORMAL_MIN: Size = { width: 1100, height: 700 };
export const COMPACT: Size = { width: 460, height: 640 };
export const MINI_MIN: Size = { width: 220, height: 160 };
export const MINI_FIRST: Size = { width: 520, height: 420 };

export type Mode = "normal" | "compact" | "mini";
export interface ModeState { mode: Mode; pinned: boolean }

/** Where the compact window goes: its bottom-right corner where the old frame's was, never off the top or left. */
export function compactPosition(pos: Point, size: Size, compact: Size = COMPACT): Point {
  return {
    x: Math.max(0, pos.x + size.width - compact.width),
    y: Math.max(0, pos.y + size.height - compact.height),
  };
}

export function createWindowModes(win: WindowApi, onChange: (s: ModeState) => void = () => {}) {
  let mode: Mode = "normal";
  let pinned = false;
  let saved: { size: Size; pos: Point; maximized: boolean } | null = null;
  let miniSize: Size | null = null;
  let busy: Promise<unknown> = Promise.resolve();

  const publish = () => onChange({ mode, pinned });
  const pin = async (on: boolean) => { await win.setAlwaysOnTop(on); pinned = on; };
  // `outer` places the compact window; `size` is what a restore sets (setSize sets the inner
  // size, so restoring the outer one would grow the window by its frame every time).
  const logical = async () => {
    const [outer, inner, pos, scale] = await Promise.all([win.outerSize(), win.innerSize(), win.outerPosition(), win.scaleFactor()]);
    const k = scale > 0 ? scale : 1;
    const scaled = (s: Size) => ({ width: Math.round(s.width / k), height: Math.round(s.height / k) });
    return { outer: scaled(outer), size: scaled(inner), pos: { x: Math.round(pos.x / k), y: Math.round(pos.y / k) } };
  };
  // One change at a time: a second click while the window moves waits for the first.
  const serial = <T>(fn: () => Promise<T>): Promise<T> => {
    const next = busy.then(fn, fn);
    busy = next.catch(() => {});
    return next.finally(publish);
  };

  async function enterCompact() {
    const maximized = await win.isMaximized();
    if (maximized) await win.unmaximize();
    const { outer, size, pos } = await logical();
    saved = { size, pos, maximized };
    await pin(true);
    // The normal minimum would refuse the small size.
    await win.setMinSize(COMPACT);
    await win.setSize(COMPACT);
    await win.setPosition(compactPosition(pos, outer));
    mode = "compact";
  }

  async function leaveCompact() {
    mode = "normal";
    await pin(false);
    await win.setMinSize(NORMAL_MIN);
    if (saved) {
      await win.setSize(saved.size);
      await win.setPosition(saved.pos);
    }
    await win.maximize();
  }

  async function enterMini() {
    const { size, pos } = await logical();
    const maximized = await win.isMaximized();
    saved = { size, pos, maximized };
    if (maximized) await win.unmaximize();
    await pin(true);
    await win.setMinSize(MINI_MIN);
    await win.setSize(miniSize ?? MINI_FIRST);
    mode = "mini";
  }

  async function leaveMini() {
    miniSize = (await logical()).size;
    mode = "normal";
    await pin(false);
    await win.setMinSize(NORMAL_MIN);
    if (saved?.maximized) await win.maximize();
    else if (saved) {
      await win.setSize(saved.size);
      await win.setPosition(saved.pos);
    }
  }

  const toNormal = () => (mode === "compact" ? leaveCompact() : mode === "mini" ? leaveMini() : Promise.resolve());

  return {
    state: (): ModeState => ({ mode, pinned }),
    toggleCompact: () => serial(async () => { if (mode === "compact") await leaveCompact(); else { await toNormal(); await enterCompact(); } }),
    toggleMini: () => serial(async () => { if (mode === "mini") await leaveMini(); else { await toNormal(); await enterMini(); } }),
    togglePin: () => serial(() => pin(!pinned)),
    /** Called when the window was resized: maximising ends the compact mode. */
    resized: () => serial(async () => {
      if (mode !== "compact" || !(await win.isMaximized())) return;
      mode = "normal";
      await pin(false);
      await win.setMinSize(NORMAL_MIN);
    }),
  };
}

export const DRAG_START_PX = 4;
export const MENU_SWALLOW_MS = 400;

/** Right-button window drag: starts after 4 pixels; a context menu within 400 ms of the drag (its
 *  start, or the button's release when the page sees it) is swallowed. */
export function createRightDrag(startDragging: () => unknown, now: () => number = () => Date.now()) {
  let from: Point | null = null;
  let dragged = false;
  let draggedAt = 0;
  return {
    down(e: { button: number; clientX: number; clientY: number }) {
      dragged = false;
      from = e.button === 2 ? { x: e.clientX, y: e.clientY } : null;
    },
    move(e: { buttons: number; clientX: number; clientY: number }) {
      if (!from) return;
      if ((e.buttons & 2) === 0) { from = null; return; }
      if (Math.hypot(e.clientX - from.x, e.clientY - from.y) < DRAG_START_PX) return;
      from = null;
      dragged = true;
      draggedAt = now();
      void Promise.resolve().then(startDragging).catch(() => {});
    },
    up(e: { button: number }) {
      if (e.button !== 2) return;
      from = null;
      if (dragged) draggedAt = now();
    },
    /** True when the context menu must be swallowed. */
    contextMenu(): boolean {
      const swallow = dragged && now() - draggedAt < MENU_SWALLOW_MS;
      dragged = false;
      return swallow;
    },
  };
}
