import { describe, expect, it } from "vitest";
import { createElement as h, type FunctionComponent, type ReactElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { ActionIcon, Checkbox, MantineProvider, UnstyledButton } from "@mantine/core";
import { theme } from "../ui/theme";
import { PlainButton, RowCheck, RowIconButton } from "./plain";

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
  it.each([
    ["unticked", false, false],
    ["ticked", true, false],
    ["read-only", true, true],
  ])("checkbox, %s", (_name, checked, disabled) => {
    const lib = h(Checkbox, { size: "xs", checked, disabled, "aria-label": "Готово", title: "Готово · X", tabIndex: -1, onChange: noop });
    const own = h(RowCheck, { checked, disabled, label: "Готово", title: "Готово · X", onChange: noop });
    expect(shape(own)).toEqual(shape(lib));
  });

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
