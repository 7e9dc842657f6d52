// The dialog component and the positioning and focus libraries it brings, in a chunk of their own.
export { Modal as default } from "@mantine/core";
