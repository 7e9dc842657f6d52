// A tooltip that costs nothing until the pointer first comes over its target: before that only the
// target is drawn; from then on the library's tooltip follows the target as it always does.
import { cloneElement, useRef, useState, type MouseEvent, type ReactElement } from "react";
import { Tooltip, type TooltipProps } from "@mantine/core";

type Target = ReactElement<{ onMouseEnter?: (e: MouseEvent<HTMLElement>) => void; ref?: unknown }>;

export function Tip({ children, ...props }: Omit<TooltipProps, "children" | "target"> & { children: Target }) {
  const [armed, setArmed] = useState(false);
  const target = useRef<HTMLElement>(null);
  const own = children.props.onMouseEnter;
  // The target keeps its place in the tree, so arming it neither moves nor replaces it.
  const shown = cloneElement(children, {
    ref: target,
    onMouseEnter: (e: MouseEvent<HTMLElement>) => { own?.(e); if (!armed) setArmed(true); },
  });
  return (
    <>
      {shown}
      {/* Armed by the entry that is under way: it opens at once, and leaving closes it as usual. */}
      {armed && <Tooltip {...props} target={target} defaultOpened />}
    </>
  );
}
