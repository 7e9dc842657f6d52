// The main window through the window plugin; sizes and positions are sent in logical pixels.
import { plugin } from "./commands";
import type { Point, Size, WindowApi } from "./windowModes";

const call = <T>(command: string, args?: unknown) => plugin("window", command, args) as Promise<T>;

export const mainWindow: WindowApi & { hide(): Promise<unknown> } = {
  outerSize: () => call<Size>("outer_size"),
  innerSize: () => call<Size>("inner_size"),
  outerPosition: () => call<Point>("outer_position"),
  scaleFactor: () => call<number>("scale_factor"),
  isMaximized: () => call<boolean>("is_maximized"),
  setSize: (s) => call("set_size", { value: { type: "Logical", width: s.width, height: s.height } }),
  setPosition: (p) => call("set_position", { value: { type: "Logical", x: p.x, y: p.y } }),
  setMinSize: (s) => call("set_min_size", { value: s ? { type: "Logical", width: s.width, height: s.height } : null }),
  setAlwaysOnTop: (on) => call("set_always_on_top", { value: on }),
  maximize: () => call("maximize"),
  unmaximize: () => call("unmaximize"),
  startDragging: () => call("start_dragging"),
  hide: () => call("hide"),
};
