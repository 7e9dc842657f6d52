// A menu whose dropdown and positioning are built at the first click, open: until then only its
// button is drawn, so none of it is part of the first draw (its effects held the first frame back).
import { useState, type ReactElement, type ReactNode } from "react";
import { Menu, type MenuProps } from "@mantine/core";

// Draws the button with the props given (called, not mounted: the button keeps its own type).
type Button = (props: { "aria-haspopup"?: "menu"; "aria-expanded"?: boolean; onClick?: () => void }) => ReactElement;

export function MenuAtFirstClick({ button, children, ...props }: Omit<MenuProps, "children" | "defaultOpened"> & {
  button: Button; children: ReactNode;
}) {
  const [built, setBuilt] = useState(false);
  if (!built) return button({ "aria-haspopup": "menu", "aria-expanded": false, onClick: () => setBuilt(true) });
  return (
    <Menu {...props} defaultOpened>
      <Menu.Target>{button({})}</Menu.Target>
      <Menu.Dropdown>{children}</Menu.Dropdown>
    </Menu>
  );
}
