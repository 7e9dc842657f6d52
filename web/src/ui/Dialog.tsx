import { lazy, Suspense } from "react";
import type { ModalProps } from "@mantine/core";

// Dialogs open on the user's word or on rare states, never on the first screen: their code
// (with its positioning and focus libraries) loads when the first one opens.
const Modal = lazy(() => import("./ModalChunk"));

/** A modal dialog; mount it only while it is open. */
export function Dialog(props: Omit<ModalProps, "opened">) {
  return (
    <Suspense fallback={null}>
      <Modal opened {...props} />
    </Suspense>
  );
}
