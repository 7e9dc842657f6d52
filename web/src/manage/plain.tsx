// Plain elements for what a view draws once per task: the same markup, classes and variables as
// the component library's xs checkbox and subtle icon button, without their per-instance
// machinery (theme lookups, style resolution, generated ids), which is most of a long list's cost.
import type { CSSProperties, MouseEvent, ReactNode, ChangeEvent, ButtonHTMLAttributes } from "react";

const CHECK_VARS = {
  "--checkbox-size": "var(--checkbox-size-xs)", "--checkbox-radius": "var(--mantine-radius-sm)",
  "--checkbox-color": "var(--mantine-color-amber-filled)", "--label-fz": "var(--mantine-font-size-xs)", "--label-lh": "var(--label-lh-xs)",
} as CSSProperties;

const ICON_VARS = {
  "--ai-size": "var(--ai-size-xs)", "--ai-bg": "transparent", "--ai-hover": "var(--mantine-color-gray-light-hover)",
  "--ai-color": "var(--mantine-color-gray-light-color)", "--ai-bd": "calc(0.0625rem * var(--mantine-scale)) solid transparent",
} as CSSProperties;

const CHECK_PATH = "M4 4.586L1.707 2.293A1 1 0 1 0 .293 3.707l3 3a.997.997 0 0 0 1.414 0l5-5A1 1 0 1 0 8.293.293L4 4.586z";

/** The xs checkbox of a task row. */
export function RowCheck({ checked, disabled, label, title, onChange, onClick, onDoubleClick }: {
  checked: boolean; disabled?: boolean; label: string; title?: string;
  onChange: (e: ChangeEvent<HTMLInputElement>) => void;
  onClick?: (e: MouseEvent<HTMLInputElement>) => void; onDoubleClick?: (e: MouseEvent<HTMLInputElement>) => void;
}) {
  return (
    <div className="m_bf2d988c mantine-Checkbox-root m_5f75b09e" data-variant="filled" data-size="xs" data-label-position="right"
         data-checked={checked || undefined} style={CHECK_VARS}>
      <div className="m_5f6e695e mantine-Checkbox-body">
        <div className="m_26062bec mantine-Checkbox-inner" data-label-position="right">
          <input className="mantine-focus-auto m_26063560 mantine-Checkbox-input" data-with-error-styles="true" type="checkbox"
                 checked={checked} disabled={disabled} aria-label={label} title={title} tabIndex={-1}
                 onChange={onChange} onClick={onClick} onDoubleClick={onDoubleClick} />
          <svg viewBox="0 0 10 7" fill="none" xmlns="http://www.w3.org/2000/svg" aria-hidden="true" className="m_bf295423 mantine-Checkbox-icon">
            <path d={CHECK_PATH} fill="currentColor" fillRule="evenodd" clipRule="evenodd" />
          </svg>
        </div>
        <div className="m_d3ea56bb mantine-Checkbox-labelWrapper" data-disabled={disabled || undefined} />
      </div>
    </div>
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
