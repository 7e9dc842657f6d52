// The updater plugin's page-side interface, loaded only when the user installs an update.
import { plugin } from "./commands";

export type DownloadEvent = { event: "Started" | "Progress" | "Finished"; data?: { contentLength?: number; chunkLength?: number } };

export interface Update { version: string; rid?: number; [key: string]: unknown }

export async function check(): Promise<Update | null> {
  const found = (await plugin("updater", "check", {})) as Update | null;
  return found && typeof found === "object" ? found : null;
}

// The transports carry no channels, so the download reports only its end.
export async function downloadAndInstall(update: Update, onEvent: (e: DownloadEvent) => void): Promise<void> {
  await plugin("updater", "download_and_install", { rid: update.rid ?? null });
  onEvent({ event: "Finished" });
}
