// Plain elements for what a view draws once per task, and for the controls around the first view,
// without the component library's per-instance machinery (theme lookups, style resolution, generated
// ids), which is most of a long list's cost and much of the first render's: each is the library's
// markup, classes and variables for the one look it is used with (plain.test.ts holds them to the
// library); the checkbox looks as the library's xs checkbox in one element of its own (plain.css).
import type { CSSProperties, MouseEvent, ReactNode, ChangeEvent, ButtonHTMLAttributes, HTMLAttributes, Ref } from "react";
import "./plain.css";

const CLEAR_BORDER = "calc(0.0625rem * var(--mantine-scale)) solid transparent";

// The library's icon button variables: its variant (subtle or light, in grey or the theme's amber) and size.
type IconLook = "subtle-gray" | "subtle" | "light";
type IconSize = "xs" | "sm" | "md";
const ICON_COLOURS: Record<IconLook, { bg: string; hover: string; color: string }> = {
  "subtle-gray": { bg: "transparent", hover: "var(--mantine-color-gray-light-hover)", color: "var(--mantine-color-gray-light-color)" },
  subtle: { bg: "transparent", hover: "var(--mantine-color-amber-light-hover)", color: "var(--mantine-color-amber-light-color)" },
  light: { bg: "var(--mantine-color-amber-light)", hover: "var(--mantine-color-amber-light-hover)", color: "var(--mantine-color-amber-light-color)" },
};
const iconVars = new Map<string, CSSProperties>();
function iconStyle(look: IconLook, size: IconSize): CSSProperties {
  const key = look + " " + size;
  let style = iconVars.get(key);
  if (!style) {
    const c = ICON_COLOURS[look];
    // The default size sets no size variable of its own, as the library's.
    style = { ...(size === "md" ? {} : { "--ai-size": `var(--ai-size-${size})` }), "--ai-bg": c.bg, "--ai-hover": c.hover, "--ai-color": c.color, "--ai-bd": CLEAR_BORDER } as CSSProperties;
    iconVars.set(key, style);
  }
  return style;
}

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

type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & { children: ReactNode; ref?: Ref<HTMLButtonElement> };

/** The library's icon button in one of the looks the page uses. */
export function IconButton({ look, size = "md", className, disabled, children, ...rest }: ButtonProps & { look: IconLook; size?: IconSize }) {
  return (
    <button type="button" {...rest} disabled={disabled} data-variant={look === "light" ? "light" : "subtle"} data-size={size === "md" ? undefined : size}
            data-disabled={disabled || undefined}
            className={"mantine-focus-auto " + (disabled ? "" : "mantine-active ") + (className ? className + " " : "") +
              "m_8d3f4000 mantine-ActionIcon-root m_87cf2631 mantine-UnstyledButton-root"} style={iconStyle(look, size)}>
      <span className="m_8d3afb97 mantine-ActionIcon-icon">{children}</span>
    </button>
  );
}

/** The xs subtle grey icon button of a row (open, move). */
export function RowIconButton(props: ButtonProps) {
  return <IconButton look="subtle-gray" size="xs" {...props} />;
}

// The library's compact buttons: filled in the theme's colour (named, or as the library's default)
// or the default look.
type ButtonLook = "filled" | "default" | "plain-filled";
type ButtonSize = "compact-xs" | "compact-sm";
const BUTTON_COLOURS: Record<ButtonLook, CSSProperties> = {
  filled: { "--button-bg": "var(--mantine-color-amber-filled)", "--button-hover": "var(--mantine-color-amber-filled-hover)", "--button-color": "var(--mantine-color-white)", "--button-bd": CLEAR_BORDER } as CSSProperties,
  default: { "--button-bg": "var(--mantine-color-default)", "--button-hover": "var(--mantine-color-default-hover)", "--button-color": "var(--mantine-color-default-color)", "--button-bd": "calc(0.0625rem * var(--mantine-scale)) solid var(--mantine-color-default-border)" } as CSSProperties,
  // No variant given: the library's sheet draws it filled and sets the text colour only.
  "plain-filled": { "--button-color": "var(--mantine-color-white)" } as CSSProperties,
};
const buttonVars = new Map<string, CSSProperties>();
function buttonStyle(look: ButtonLook, size: ButtonSize): CSSProperties {
  const key = look + " " + size;
  let style = buttonVars.get(key);
  if (!style) {
    const fz = size === "compact-xs" ? "xs" : "sm";
    style = { "--button-height": `var(--button-height-${size})`, "--button-padding-x": `var(--button-padding-x-${size})`, "--button-fz": `var(--mantine-font-size-${fz})`, ...BUTTON_COLOURS[look] } as CSSProperties;
    buttonVars.set(key, style);
  }
  return style;
}

/** The library's compact button with a text label. */
export function TextButton({ look = "plain-filled", size, className, disabled, children, ...rest }: ButtonProps & { look?: ButtonLook; size: ButtonSize }) {
  return (
    <button type="button" {...rest} disabled={disabled} data-variant={look === "plain-filled" ? undefined : look} data-size={size}
            data-disabled={disabled || undefined}
            className={"mantine-focus-auto " + (disabled ? "" : "mantine-active ") + (className ? className + " " : "") +
              "m_77c9d27d mantine-Button-root m_87cf2631 mantine-UnstyledButton-root"} style={buttonStyle(look, size)}>
      <span className="m_80f1301b mantine-Button-inner"><span className="m_811560b9 mantine-Button-label">{children}</span></span>
    </button>
  );
}

/** The library's horizontal group of joined buttons. */
export function ButtonRow({ className, children, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div {...rest} className={(className ? className + " " : "") + "m_80d6d844 mantine-ButtonGroup-group"} data-orientation="horizontal" role="group">{children}</div>;
}

/** The library's row of items (its group): centred, its gap and justification as given. */
export function Row({ className, style, children, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div {...rest} className={(className ? className + " " : "") + "m_4081bf90 mantine-Group-root"} style={style}>{children}</div>;
}

/** A row's variables, made once per use: gap, justification and wrapping. */
export const rowStyle = (gap: string, justify: "flex-start" | "space-between", wrap: "wrap" | "nowrap", extra?: CSSProperties) =>
  ({ "--group-gap": gap, "--group-align": "center", "--group-justify": justify, "--group-wrap": wrap, ...extra }) as CSSProperties;

/** The library's text paragraph in its xs or sm size; colour and weight come in `style`. */
export function Label({ size, className, style, children, ...rest }: HTMLAttributes<HTMLParagraphElement> & { size: "xs" | "sm" }) {
  return (
    <p {...rest} className={"mantine-focus-auto " + (className ? className + " " : "") + "m_b6d8b162 mantine-Text-root"} data-size={size}
       style={size === "xs" ? { ...LABEL_XS, ...style } : { ...LABEL_SM, ...style }}>{children}</p>
  );
}
const LABEL_XS = { "--text-fz": "var(--mantine-font-size-xs)", "--text-lh": "var(--mantine-line-height-xs)" } as CSSProperties;
const LABEL_SM = { "--text-fz": "var(--mantine-font-size-sm)", "--text-lh": "var(--mantine-line-height-sm)" } as CSSProperties;

/** A button without a look of its own, as the library's unstyled button. */
export function PlainButton({ className, children, ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { children: ReactNode }) {
  return (
    <button type="button" {...rest} className={"mantine-focus-auto " + (className ? className + " " : "") + "m_87cf2631 mantine-UnstyledButton-root"}>
      {children}
    </button>
  );
}
