import { createTheme, type MantineColorsTuple } from "@mantine/core";

const amber: MantineColorsTuple = ["#fff6e3", "#ffeccc", "#fdd79b", "#fbc064", "#f9ad37", "#f2a531", "#e08f10", "#c77e07", "#b16f00", "#995f00"];

export const theme = createTheme({
  primaryColor: "amber",
  primaryShade: { light: 6, dark: 5 },
  colors: { amber },
  fontFamily: "'Manrope Variable', system-ui, sans-serif",
  fontFamilyMonospace: "'JetBrains Mono Variable', ui-monospace, monospace",
  headings: { fontFamily: "'Golos Text Variable', 'Manrope Variable', system-ui, sans-serif", fontWeight: "600" },
  defaultRadius: "md",
  black: "#141416",
});
