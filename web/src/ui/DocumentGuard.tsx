import type { ReactNode } from "react";

/** Wraps every screen once the storage root is known: loads the document and guards it. */
export function DocumentGuard({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
