import { describe, expect, it } from "vitest";
import { createElement as h, type FunctionComponent, type ReactElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { ActionIcon, Button, Checkbox, DEFAULT_THEME, Group, MantineProvider, Text, UnstyledButton, defaultCssVariablesResolver, mergeMantineTheme } from "@mantine/core";
import { theme } from "../ui/theme";
import { ButtonRow, IconButton, Label, PlainButton, Row, RowIconButton, TextButton, rowStyle } from "./plain";

const { readFileSync } = await import("node:fs" as string);

// Each element as its tag, its class set and its other attributes, in document order; generated
// ids and the order of classes and attributes are not part of the look.
function shape(el: ReactElement): string[] {
  const html = renderToStaticMarkup(h(MantineProvider, { theme, defaultColorScheme: "dark", withCssVariables: false }, el));
  const out: string[] = [];
  for (const m of html.matchAll(/<([a-z]+)([^>]*)>/g)) {
    const attrs = [...m[2].matchAll(/([\w:-]+)(?:="([^"]*)")?/g)]
      .filter(([, name]) => name !== "id")
      .map(([, name, value]) => name === "class" ? "class=" + [...new Set(value.split(/\s+/))].sort().join(" ") : `${name}=${value ?? ""}`)
      .sort();
    out.push(m[1] + " " + attrs.join(" "));
  }
  return out;
}

const noop = () => {};
// The library's polymorphic components do not fit createElement's types; the props are plain ones.
const ofLib = (c: unknown, props: Record<string, unknown>) => h(c as FunctionComponent<Record<string, unknown>>, props);

// The plain row controls stand in for the library's: when the library changes its markup, the
// rows would silently lose their look.
describe("plain row controls draw as the library's", () => {
  it.each([["enabled", false], ["disabled", true]])("icon button, %s", (_name, disabled) => {
    const lib = ofLib(ActionIcon, { size: "xs", variant: "subtle", color: "gray", className: "task-open", disabled, "aria-label": "Открыть", tabIndex: -1, children: "⋯" });
    const own = h(RowIconButton, { className: "task-open", disabled, "aria-label": "Открыть", tabIndex: -1, children: "⋯" });
    expect(shape(own)).toEqual(shape(lib));
  });

  // A row's "more" button; a tab of the area switcher or of the views, with its marks and title.
  it.each([
    ["plain", { className: "more-n", children: "ещё 3" }],
    ["tab", { className: "switcher-tab", "data-active": true, "data-area": "notes", "data-not-built": true, title: "Эта область ещё не готова", children: "Заметки" }],
  ])("unstyled button, %s", (_name, props) => {
    expect(shape(h(PlainButton, props))).toEqual(shape(ofLib(UnstyledButton, props)));
  });
});

// The controls around the first view, in each look the page gives them.
describe("plain controls draw as the library's", () => {
  const label = { "aria-label": "Меню", "data-testid": "x" };
  // Each case: the library's component and props, the plain one and its props, disabled or not.
  it.each([
    ["icon button, subtle grey, sm", ActionIcon, { variant: "subtle", color: "gray", size: "sm" }, IconButton, { look: "subtle-gray", size: "sm" }, false],
    ["icon button, subtle grey, sm, disabled", ActionIcon, { variant: "subtle", color: "gray", size: "sm" }, IconButton, { look: "subtle-gray", size: "sm" }, true],
    ["icon button, subtle, sm", ActionIcon, { variant: "subtle", size: "sm" }, IconButton, { look: "subtle", size: "sm" }, false],
    ["icon button, subtle, sm, disabled", ActionIcon, { variant: "subtle", size: "sm" }, IconButton, { look: "subtle", size: "sm" }, true],
    ["icon button, light, sm", ActionIcon, { variant: "light", size: "sm" }, IconButton, { look: "light", size: "sm" }, false],
    ["icon button, light, default size", ActionIcon, { variant: "light" }, IconButton, { look: "light" }, false],
    ["icon button, light, default size, disabled", ActionIcon, { variant: "light" }, IconButton, { look: "light" }, true],
    ["text button, filled, compact-xs", Button, { variant: "filled", size: "compact-xs" }, TextButton, { look: "filled", size: "compact-xs" }, false],
    ["text button, default, compact-xs", Button, { variant: "default", size: "compact-xs" }, TextButton, { look: "default", size: "compact-xs" }, false],
    ["text button, default, compact-sm", Button, { variant: "default", size: "compact-sm" }, TextButton, { look: "default", size: "compact-sm" }, false],
    ["text button, no variant, compact-sm", Button, { size: "compact-sm" }, TextButton, { size: "compact-sm" }, false],
    ["text button, no variant, compact-sm, disabled", Button, { size: "compact-sm" }, TextButton, { size: "compact-sm" }, true],
  ])("%s", (_name, lib, libProps, own, ownProps, disabled) => {
    expect(shape(ofLib(own, { ...ownProps, ...label, disabled, children: "☰" }))).toEqual(shape(ofLib(lib, { ...libProps, ...label, disabled, children: "☰" })));
  });

  it("joined buttons", () => {
    const own = h(ButtonRow, { "aria-label": "Язык" }, h(TextButton, { size: "compact-xs", look: "filled", children: "RU" }), h(TextButton, { size: "compact-xs", look: "default", children: "EN" }));
    const lib = ofLib(Button.Group, { "aria-label": "Язык", children: [ofLib(Button, { key: "ru", size: "compact-xs", variant: "filled", children: "RU" }), ofLib(Button, { key: "en", size: "compact-xs", variant: "default", children: "EN" })] });
    expect(shape(own)).toEqual(shape(lib));
  });

  it.each([
    ["tools", { gap: "sm", wrap: "nowrap", className: "manage-tools" }, { className: "manage-tools", style: rowStyle("var(--mantine-spacing-sm)", "flex-start", "nowrap") }],
    ["pomodoro", { gap: 4, wrap: "nowrap", className: "pomo" }, { className: "pomo", style: rowStyle("calc(0.25rem * var(--mantine-scale))", "flex-start", "nowrap") }],
    ["side head", { justify: "space-between", px: 8, pb: 4 }, { style: rowStyle("var(--mantine-spacing-md)", "space-between", "wrap", { paddingInline: "calc(0.5rem * var(--mantine-scale))", paddingBottom: "calc(0.25rem * var(--mantine-scale))" }) }],
  ])("row, %s", (_name, lib, own) => {
    expect(shape(h(Row, own, "x"))).toEqual(shape(ofLib(Group, { ...lib, children: "x" })));
  });

  it.each([
    ["xs dimmed", { size: "xs", c: "dimmed" }, { size: "xs", style: { color: "var(--mantine-color-dimmed)" } }],
    ["sm bold", { size: "sm", fw: 700, className: "pomo-clock" }, { size: "sm", className: "pomo-clock", style: { fontWeight: 700 } }],
    ["xs title", { size: "xs", fw: 700, c: "dimmed", tt: "uppercase" }, { size: "xs", style: { color: "var(--mantine-color-dimmed)", fontWeight: 700, textTransform: "uppercase" } }],
  ])("text, %s", (_name, lib, own) => {
    expect(shape(h(Label, own as never, "Проекты"))).toEqual(shape(ofLib(Text, { ...lib, children: "Проекты" })));
  });
});

// The row checkbox draws the library's look in one element: its tick is an image of the library's
// icon, so a new icon in the library or a new colour in the theme would leave the rows behind.
describe("the row checkbox's tick", () => {
  const plainCss = readFileSync(new URL("./plain.css", import.meta.url), "utf8");
  const full = mergeMantineTheme(DEFAULT_THEME, theme);
  // "#fff" and "#FFFFFF" alike as "#ffffff".
  const hex = (c: string) => (/^#[0-9a-f]{3}$/i.test(c) ? "#" + [...c.slice(1)].map((x) => x + x).join("") : c).toLowerCase();
  const vars = defaultCssVariablesResolver(full);
  // "var(--mantine-color-dark-3)" as the theme's colour; other values as they are.
  const resolve = (v: string) => {
    const m = /^var\(--mantine-color-([a-z]+)-(\d)\)$/.exec(v);
    return hex(m ? full.colors[m[1]][Number(m[2])] : v);
  };
  // Each rule of plain.css that draws a tick: its selector, and the tick's path and colour.
  const ticks = [...plainCss.matchAll(/([^{}]+)\{[^}]*url\("data:image\/svg\+xml,([^"]+)"\)/g)].map(([, selector, data]) => {
    const svg = decodeURIComponent(data);
    return { selector: selector.trim(), path: /\sd='([^']+)'/.exec(svg)?.[1], fill: hex(/fill='([^']+)'/.exec(svg)?.[1] ?? "") };
  });
  const libPath = /<path[^>]*\sd="([^"]+)"/.exec(renderToStaticMarkup(h(MantineProvider, { theme }, h(Checkbox, { size: "xs", checked: true, onChange: noop }))))?.[1];

  it("is the library's icon in every state", () => {
    expect(libPath).toBeTruthy();
    expect(ticks).toHaveLength(3);
    for (const tick of ticks) expect(tick.path).toBe(libPath);
  });

  it.each([
    ["ticked", ".row-box:checked", hex(full.white)],
    ["read-only, light", "light']) .row-box:disabled:checked", resolve(vars.light["--mantine-color-disabled-color"])],
    ["read-only, dark", "dark']) .row-box:disabled:checked", resolve(vars.dark["--mantine-color-disabled-color"])],
  ])("has the library's colour, %s", (_name, selector, colour) => {
    const tick = ticks.find((x) => x.selector.endsWith(selector));
    expect(tick?.fill).toBe(colour);
  });
});
