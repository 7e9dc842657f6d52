// Right-button dragging of the main window by an element (the title bar); only a real window.
import { useEffect, useMemo, type RefObject } from "react";
import { core } from "./core";
import { mainWindow } from "./window";
import { createRightDrag } from "./windowModes";

export function useRightDrag(ref: RefObject<HTMLElement | null>) {
  const drag = useMemo(() => createRightDrag(() => mainWindow.startDragging()), []);
  useEffect(() => {
    const el = ref.current;
    if (!el || core().transport.kind !== "window") return;
    const down = (e: MouseEvent) => drag.down(e);
    const move = (e: MouseEvent) => drag.move(e);
    const up = (e: MouseEvent) => drag.up(e);
    const menu = (e: MouseEvent) => { if (drag.contextMenu()) { e.preventDefault(); e.stopPropagation(); } };
    el.addEventListener("mousedown", down);
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
    window.addEventListener("contextmenu", menu, true);
    return () => {
      el.removeEventListener("mousedown", down);
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      window.removeEventListener("contextmenu", menu, true);
    };
  }, [ref, drag]);
}
