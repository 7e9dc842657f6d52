import { describe, expect, it } from "vitest";
import { compactPosition, createRightDrag, createWindowModes, type Point, type Size, type WindowApi } from "./windowModes";

// A window like the desktop one: physical pixels at scale 2, a minimum size that clamps set_size,
// and maximising that leaves the restored geometry alone.
function fakeWindow(init: { x: number; y: number; width: number; height: number; maximized?: boolean }, frame = 0) {
  const scale = 2;
  const w = {
    ...init, maximized: init.maximized ?? false, onTop: false,
    min: { width: 1100, height: 700 } as Size | null, calls: [] as string[],
  };
  const api: WindowApi = {
    outerSize: async () => ({ width: w.width * scale, height: (w.height + frame) * scale }),
    innerSize: async () => ({ width: w.width * scale, height: w.height * scale }),
    outerPosition: async () => ({ x: w.x * scale, y: w.y * scale }),
    scaleFactor: async () => scale,
    isMaximized: async () => w.maximized,
    setSize: async (s) => {
      w.calls.push(`size ${s.width}x${s.height}`);
      w.width = Math.max(s.width, w.min?.width ?? 0);
      w.height = Math.max(s.height, w.min?.height ?? 0);
    },
    setPosition: async (p) => { w.calls.push(`pos ${p.x},${p.y}`); w.x = p.x; w.y = p.y; },
    setMinSize: async (s) => { w.calls.push(s ? `min ${s.width}x${s.height}` : "min none"); w.min = s; },
    setAlwaysOnTop: async (on) => { w.calls.push(on ? "pin" : "unpin"); w.onTop = on; },
    maximize: async () => { w.calls.push("maximize"); w.maximized = true; },
    unmaximize: async () => { w.calls.push("unmaximize"); w.maximized = false; },
    startDragging: async () => {},
  };
  return { w, api };
}
const geometry = (w: { x: number; y: number; width: number; height: number }) => [w.x, w.y, w.width, w.height];

describe("round trips", () => {
  it("a window with a title bar keeps its size through compact and mini twice", async () => {
    const { w, api } = fakeWindow({ x: 200, y: 100, width: 1200, height: 800 }, 30);
    const modes = createWindowModes(api);
    for (let i = 0; i < 2; i++) {
      await modes.toggleMini();
      await modes.toggleMini();
    }
    expect(geometry(w)).toEqual([200, 100, 1200, 800]);
    await modes.toggleCompact();
    await modes.toggleCompact();
    expect([w.width, w.height]).toEqual([1200, 800]);
  });
});

describe("compact mode", () => {
  it.each([
    // old frame (logical), compact position
    [{ x: 200, y: 100 }, { width: 1200, height: 800 }, { x: 940, y: 260 }],
    [{ x: 0, y: 0 }, { width: 300, height: 400 }, { x: 0, y: 0 }],
    [{ x: 50, y: 10 }, { width: 460, height: 500 }, { x: 50, y: 0 }],
  ] as [Point, Size, Point][])("a frame at %j of %j goes to %j", (pos, size, want) => {
    expect(compactPosition(pos, size)).toEqual(want);
  });

  it("pins, shrinks to 460 × 640 at the old bottom-right corner; leaving restores and maximises", async () => {
    const { w, api } = fakeWindow({ x: 200, y: 100, width: 1200, height: 800 });
    const modes = createWindowModes(api);
    await modes.toggleCompact();
    expect(geometry(w)).toEqual([940, 260, 460, 640]);
    expect(w.onTop).toBe(true);
    expect(modes.state()).toEqual({ mode: "compact", pinned: true });
    await modes.toggleCompact();
    expect(geometry(w)).toEqual([200, 100, 1200, 800]);
    expect(w.min).toEqual({ width: 1100, height: 700 });
    expect([w.onTop, w.maximized]).toEqual([false, true]);
    expect(modes.state()).toEqual({ mode: "normal", pinned: false });
  });

  it("maximising the window ends the mode; an ordinary resize does not", async () => {
    const { w, api } = fakeWindow({ x: 10, y: 10, width: 1200, height: 800 });
    const modes = createWindowModes(api);
    await modes.toggleCompact();
    await modes.resized();
    expect(modes.state().mode).toBe("compact");
    w.maximized = true;
    await modes.resized();
    expect(modes.state()).toEqual({ mode: "normal", pinned: false });
    expect(w.min).toEqual({ width: 1100, height: 700 });
  });
});

describe("floating mini mode", () => {
  it("first time 520 × 420 with the small minimum; leaving keeps the mini size and restores the frame", async () => {
    const { w, api } = fakeWindow({ x: 30, y: 40, width: 1300, height: 900 });
    const modes = createWindowModes(api);
    await modes.toggleMini();
    expect([w.width, w.height, w.onTop]).toEqual([520, 420, true]);
    expect(w.min).toEqual({ width: 220, height: 160 });
    w.width = 300; w.height = 200; // the user resizes the mini window
    await modes.toggleMini();
    expect(geometry(w)).toEqual([30, 40, 1300, 900]);
    expect([w.onTop, w.maximized]).toEqual([false, false]);
    expect(w.min).toEqual({ width: 1100, height: 700 });
    await modes.toggleMini();
    expect([w.width, w.height]).toEqual([300, 200]);
  });

  it("a maximised window is unmaximised on entry and maximised again on leaving", async () => {
    const { w, api } = fakeWindow({ x: 0, y: 0, width: 1920, height: 1080, maximized: true });
    const modes = createWindowModes(api);
    await modes.toggleMini();
    expect(w.maximized).toBe(false);
    await modes.toggleMini();
    expect(w.maximized).toBe(true);
    expect(w.calls.slice(-3)).toEqual(["unpin", "min 1100x700", "maximize"]);
  });

  it("switching from compact to mini leaves compact first", async () => {
    const { w, api } = fakeWindow({ x: 100, y: 100, width: 1200, height: 800 });
    const modes = createWindowModes(api);
    await modes.toggleCompact();
    await modes.toggleMini();
    expect(modes.state()).toEqual({ mode: "mini", pinned: true });
    expect([w.width, w.height]).toEqual([520, 420]);
  });
});

describe("pin toggle and right-button drag", () => {
  it("the pin only switches always-on-top", async () => {
    const { w, api } = fakeWindow({ x: 1, y: 2, width: 1200, height: 800 });
    const modes = createWindowModes(api);
    await modes.togglePin();
    await modes.togglePin();
    await modes.togglePin();
    expect(w.calls).toEqual(["pin", "unpin", "pin"]);
    expect(modes.state()).toEqual({ mode: "normal", pinned: true });
  });

  it("drags after 4 pixels and swallows the context menu within 400 ms", async () => {
    let clock = 0, drags = 0;
    const d = createRightDrag(() => { drags++; }, () => clock);
    d.down({ button: 2, clientX: 10, clientY: 10 });
    d.move({ buttons: 2, clientX: 12, clientY: 12 }); // 2.8 px: not yet
    expect(d.contextMenu()).toBe(false);
    d.down({ button: 2, clientX: 10, clientY: 10 });
    d.move({ buttons: 2, clientX: 14, clientY: 10 });
    d.move({ buttons: 2, clientX: 30, clientY: 10 });
    await Promise.resolve();
    expect(drags).toBe(1);
    clock = 399;
    expect(d.contextMenu()).toBe(true);
    expect(d.contextMenu()).toBe(false);
  });

  it("a late release restarts the 400 ms; a left button or a menu long after never drags or swallows", async () => {
    let clock = 0, drags = 0;
    const d = createRightDrag(() => { drags++; }, () => clock);
    d.down({ button: 2, clientX: 0, clientY: 0 });
    d.move({ buttons: 2, clientX: 0, clientY: 5 });
    clock = 2000;
    d.up({ button: 2 });
    clock = 2300;
    expect(d.contextMenu()).toBe(true);
    d.down({ button: 2, clientX: 0, clientY: 0 });
    d.move({ buttons: 2, clientX: 9, clientY: 0 });
    clock = 2800;
    expect(d.contextMenu()).toBe(false);
    d.down({ button: 0, clientX: 0, clientY: 0 });
    d.move({ buttons: 1, clientX: 50, clientY: 0 });
    await Promise.resolve();
    expect(drags).toBe(2);
  });
});
