// Plain elements for what a view draws once per task, without the component library's per-instance
// machinery (theme lookups, style resolution, generated ids), which is most of a long list's cost:
// the icon button is the library's markup, classes and variables; the checkbox looks as the
// library's xs checkbox in one element of its own (plain.css).
import type { CSSProperties, MouseEvent, ReactNode, ChangeEvent, ButtonHTMLAttributes } from "react";
import "./plain.css";

const ICON_VARS = {
  "--ai-size": "var(--ai-size-xs)", "--ai-bg": "transparent", "--ai-hover": "var(--mantine-color-gray-light-hover)",
  "--ai-color": "var(--mantine-color-gray-light-color)", "--ai-bd": "calc(0.0625rem * var(--mantine-scale)) solid transparent",
} as CSSProperties;

/** The xs checkbox of a task row: the library's draws seven elements for it, which made up nearly
 *  half of every row and of the first frame's styling and layout. */
export function RowCheck({ checked, disabled, label, title, onChange, onClick, onDoubleClick }: {
  checked: boolean; disabled?: boolean; label: string; title?: string;
  onChange: (e: ChangeEvent<HTMLInputElement>) => void;
  onClick?: (e: MouseEvent<HTMLInputElement>) => void; onDoubleClick?: (e: MouseEvent<HTMLInputElement>) => void;
}) {
  return (
    <input className="mantine-focus-auto row-box" type="checkbox" checked={checked} disabled={disabled} aria-label={label} title={title}
           tabIndex={-1} onChange={onChange} onClick={onClick} onDoubleClick={onDoubleClick} />
  );
}

/** The xs subtle grey icon button of a row (open, move). */
export function RowIconButton({ className, disabled, children, ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { children: ReactNode }) {
  return (
    <button type="button" {...rest} disabled={disabled} data-variant="subtle" data-size="xs" data-disabled={disabled || undefined}
            className={"mantine-focus-auto " + (disabled ? "" : "mantine-active ") + (className ? className + " " : "") +
              "m_8d3f4000 mantine-ActionIcon-root m_87cf2631 mantine-UnstyledButton-root"} style={ICON_VARS}>
      <span className="m_8d3afb97 mantine-ActionIcon-icon">{children}</span>
    </button>
  );
}

/** A button without a look of its own, as the library's unstyled button. */
export function PlainButton({ className, children, ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { children: ReactNode }) {
  return (
    <button type="button" {...rest} className={"mantine-focus-auto " + (className ? className + " " : "") + "m_87cf2631 mantine-UnstyledButton-root"}>
      {children}
    </button>
  );
}
