// Wrappers of the back-end commands the page calls, with the argument keys the back end reads.
import { invoke, listen, type Handler } from "./core";
import { createActionLog, type Entry } from "./actionlog";

export const cmd = {
  quitApp: () => invoke<null>("quit_app"),
  setTrayPomodoroLabel: (text: string) => invoke("set_tray_pomodoro_label", { text }),
  benchOn: () => invoke<boolean>("bench_on"),
  benchWrite: (name: string, text: string) => invoke("bench_write", { name, text }),
  abortJob: (key: string) => invoke("abort_job", { key }),
  jobClaim: (key: string) => invoke("job_claim", { key }),
  jobPeek: (key: string) => invoke("job_peek", { key }),
  jobAck: (key: string) => invoke("job_ack", { key }),
  jobPending: () => invoke<unknown[]>("job_pending"),
  enginePrefs: (change?: { isolation?: boolean; render?: boolean; canvas?: boolean } | { neuroAvoid?: boolean }) =>
    invoke("engine_prefs", change ?? {}),
  gpuChoice: () => invoke("gpu_choice"),
  gpuSetPref: (pref: string) => invoke("gpu_set_pref", { pref }),
  getStorageRoot: () => invoke<string | null>("get_storage_root"),
  initStorageRoot: (path: string) => invoke<unknown>("init_storage_root", { path }),
  pickDirectory: (title?: string) => invoke<string | null>("pick_directory", title ? { title } : {}),
  diskPlaces: () => invoke<{ storage: string | null; desktop: string; downloads: string; home: string; drives: unknown[] }>("disk_places"),
  allowAssetPath: (path: string) => invoke("allow_asset_path", { path }),
  pushMirror: (folder: string) => invoke("push_mirror", { folder }),
  updateOffer: (current: string) => invoke<{ version: string; url: string; notes: string } | null>("update_offer", { current }),
  updateCheck: (current: string) => invoke<{ version: string; notes?: string } | null>("update_check", { current }),
  actionlogPush: (entries: Entry[]) => invoke("actionlog_push", { entries }),
  actionlogSnapshot: () => invoke("actionlog_snapshot"),
  actionlogClear: () => invoke("actionlog_clear"),
};

/** Shell plugin commands ("plugin:" + area + "|" + command). */
export const plugin = (area: string, command: string, args?: unknown) => invoke(`plugin:${area}|${command}`, args ?? {});

/** Listens to a back-end event; a registration that fails is harmless. */
export function onEvent(event: string, handler: Handler): () => void {
  try { return listen(event, handler); } catch { return () => {}; }
}

export const actionLog = createActionLog({
  now: () => Date.now(),
  push: (entries) => cmd.actionlogPush(entries),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  call: (name, args) => invoke(name, args),
});
