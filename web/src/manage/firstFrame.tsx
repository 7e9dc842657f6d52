// What a view draws only from the frame after its first: work the first draw need not wait for.
import { useEffect, useState, type ReactNode } from "react";

/** False for the first draw of a view, true from the frame after it: rows below the fold come then. */
export function useAfterFirstFrame(): boolean {
  const [later, setLater] = useState(false);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => { timer = setTimeout(() => setLater(true), 0); });
    return () => { cancelAnimationFrame(frame); if (timer !== undefined) clearTimeout(timer); };
  }, []);
  return later;
}

/** Draws its children from the frame after its own first draw; at once while `now` holds. */
export function AfterFirstFrame({ now = false, children }: { now?: boolean; children: ReactNode }) {
  return useAfterFirstFrame() || now ? <>{children}</> : null;
}
