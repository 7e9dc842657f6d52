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
  enginePrefs: (change?: { isolation?: boolean; render?: boolean; canvas?: boolean } | { neuroAvoid?: string | null }) =>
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
  // -- tracker document, backups, device lock, mirror --
  readTrackerJson: () => invoke<string | null>("read_tracker_json"),
  writeTrackerJson: (json: string) => invoke("write_tracker_json", { json }),
  splitRead: (names: string[]) => invoke<Record<string, string>>("split_read", { names }),
  splitWrite: (index: string, parts: Record<string, string>, keep: string[]) => invoke<any>("split_write", { index, parts, keep }),
  writeDailySnapshot: (json: string) => invoke("write_daily_snapshot", { json }),
  listBackups: () => invoke<any[]>("list_backups"),
  readBackup: (filename: string) => invoke<string | null>("read_backup", { filename }),
  quarantineTrackerJson: (stamp: string) => invoke("quarantine_tracker_json", { stamp }),
  getLocalSavedAt: () => invoke<string | null>("get_local_saved_at"),
  getMirrorSavedAt: (folder: string) => invoke<string | null>("get_mirror_saved_at", { folder }),
  pullMirror: (folder: string) => invoke("pull_mirror", { folder }),
  checkForeignLock: () => invoke<any>("check_foreign_lock"),
  touchDeviceLock: () => invoke("touch_device_lock"),
  checkExternalChange: () => invoke<any>("check_external_change"),
  ackExternalChange: () => invoke("ack_external_change"),
  hubBackupOnce: (tag: string) => invoke("hub_backup_once", { tag }),
  vornprojectOwnerOf: (root: string) => invoke<any>("vornproject_owner_of", { root }),
  // -- maintenance at load (failures ignored by the caller) --
  sweepAttachmentTrash: (retentionDays: number) => invoke("sweep_attachment_trash", { retentionDays }),
  purgeDownloaderLeftovers: () => invoke("purge_downloader_leftovers"),
  recSweep: () => invoke("rec_sweep"),
  mediaGc: (liveMedia: string[], liveProxies: string[]) => invoke("media_gc", { liveMedia, liveProxies }),
  ffmpegSetPath: (path: string | null) => invoke("ffmpeg_set_path", { path }),
  blendSetPath: (path: string | null) => invoke("blend_set_path", { path }),
  llamaSetPath: (path: string | null, idleMin: number, ctx: number) => invoke("llama_set_path", { path, idleMin, ctx }),
  getFolderPath: (objectId: string) => invoke<string>("get_folder_path", { objectId }),
  getMediaPath: (relpath: string) => invoke<string>("get_media_path", { relpath }),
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
