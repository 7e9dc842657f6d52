import { useEffect, useRef, useState, type ReactNode } from "react";
import { useAfterFirstFrame } from "./firstFrame";

/** A scrolling list of fixed-height rows that draws only the rows in view (plus a margin). */
export function VirtualList<T>({ items, rowHeight, render, keyOf, className, testId }: {
  items: readonly T[];
  /** A stable key per item, so a row's element follows its item when the order changes. */
  keyOf?: (item: T, index: number) => string;
  rowHeight: number;
  /** `later` is false for the list's first draw, true from the frame after it. */
  render: (item: T, index: number, later: boolean) => ReactNode;
  className?: string;
  testId?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(800);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    // No read of the height here: it would lay the page out before its first paint. The observer
    // reports the box once it has been laid out (the first draw covers 800 pixels meanwhile).
    const ro = new ResizeObserver(() => setHeight(el.clientHeight || 800));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  // The first draw holds the rows in view only; the margin below them comes a frame later.
  const later = useAfterFirstFrame();
  const margin = later ? 8 : 0;
  const first = Math.max(0, Math.floor(top / rowHeight) - margin);
  const last = Math.min(items.length, Math.ceil((top + height) / rowHeight) + margin);
  const rows: ReactNode[] = [];
  for (let i = first; i < last; i++) {
    rows.push(
      <div key={keyOf ? keyOf(items[i], i) : i} className="vl-row" style={{ top: i * rowHeight, height: rowHeight }}>{render(items[i], i, later)}</div>,
    );
  }
  return (
    <div ref={box} className={"vl " + (className ?? "")} data-testid={testId} onScroll={(e) => setTop(e.currentTarget.scrollTop)}>
      <div className="vl-space" style={{ height: items.length * rowHeight }}>{rows}</div>
    </div>
  );
}
