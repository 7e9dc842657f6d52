// The updater plugin's page-side interface, loaded only when the user installs an update.
import { onEvent, plugin } from "./commands";

export type DownloadEvent = { event: "Started" | "Progress" | "Finished"; data?: { contentLength?: number; chunkLength?: number } };

export interface Update { version: string; rid?: number; [key: string]: unknown }

/** The event the back end sends the download's steps with. */
export const DOWNLOAD_EVENT = "updater-download";

export async function check(): Promise<Update | null> {
  const found = (await plugin("updater", "check", {})) as Update | null;
  return found && typeof found === "object" ? found : null;
}

/** Downloads, checks and installs; the steps arrive as events while the call runs. */
export async function downloadAndInstall(update: Update, onStep: (e: DownloadEvent) => void): Promise<void> {
  const stop = onEvent(DOWNLOAD_EVENT, (p) => { if (p && typeof p.event === "string") onStep(p as DownloadEvent); });
  try {
    await plugin("updater", "download_and_install", { rid: update.rid ?? null });
  } finally {
    stop();
  }
  onStep({ event: "Finished" });
}
