// Wrappers of the back-end commands the page calls, with the argument keys the back end reads.
import { invoke, listen, type Handler } from "./core";
import { createActionLog, type Entry } from "./actionlog";

// The member names of the support calls that hold ticket and message ids.
const SUPPORT_IDS: ReadonlySet<string> = new Set(["id", "ticket_id", "message_id", "ticketId", "messageId"]);

/** Where the account key is kept, and its last characters; both null when none is kept. */
export type AccountKeyState = { tail: string | null; place: "secret" | "file" | null };

export const cmd = {
  // -- shell: quitting, tray, clipboard, small queries --
  quitApp: () => invoke<null>("quit_app"),
  setTrayPomodoroLabel: (text: string) => invoke("set_tray_pomodoro_label", { text }),
  titlebarDoubleClickAction: () => invoke<string>("titlebar_double_click_action"),
  spellcheckSupported: (lang: string) => invoke<boolean>("spellcheck_supported", { lang }),
  readClipboardFilePaths: () => invoke<string[]>("read_clipboard_file_paths"),
  readClipboardImageFile: (path: string) => invoke<any>("read_clipboard_image_file", { path }),
  clipboardSeq: () => invoke<number>("clipboard_seq"),
  screenPickAvailable: () => invoke<boolean>("screen_pick_available"),
  modelsLocalGenSupported: () => invoke<boolean>("models_local_gen_supported"),

  // -- shell: cancellation and job registry --
  abortJob: (key: string) => invoke("abort_job", { key }),
  jobClaim: (key: string) => invoke("job_claim", { key }),
  jobPeek: (key: string) => invoke("job_peek", { key }),
  jobAck: (key: string) => invoke("job_ack", { key }),
  jobPending: () => invoke<unknown[]>("job_pending"),

  // -- shell: engine and GPU preferences --
  enginePrefs: (change?: { isolation?: boolean; render?: boolean; canvas?: boolean } | { neuroAvoid?: string | null }) =>
    invoke("engine_prefs", change ?? {}),
  neuroOtherFailed: () => invoke<boolean>("neuro_other_failed"),
  gpuChoice: () => invoke("gpu_choice"),
  gpuSetPref: (pref: string) => invoke("gpu_set_pref", { pref }),
  gpuNoteWarned: (renderer: string) => invoke("gpu_note_warned", { renderer }),

  // -- shell: bench --
  benchOn: () => invoke<boolean>("bench_on"),
  benchGpu: () => invoke<string>("bench_gpu"),
  benchPower: () => invoke<string>("bench_power"),
  benchWorkset: () => invoke<string>("bench_workset"),
  benchMachine: () => invoke<string>("bench_machine"),
  benchMediaList: () => invoke<any>("bench_media_list"),
  benchMediaDir: () => invoke<string>("bench_media_dir"),
  benchPlan: () => invoke<string>("bench_plan"),
  benchWrite: (name: string, text: string) => invoke("bench_write", { name, text }),

  // -- storage root, places, dialogs --
  getStorageRoot: () => invoke<string | null>("get_storage_root"),
  initStorageRoot: (path: string) => invoke<unknown>("init_storage_root", { path }),
  allowAssetPath: (path: string) => invoke("allow_asset_path", { path }),
  diskPlaces: () => invoke<{ storage: string | null; desktop: string; downloads: string; home: string; drives: unknown[] }>("disk_places"),
  pickDirectory: (title?: string) => invoke<string | null>("pick_directory", title ? { title } : {}),
  pickSaveFile: (defaultName: string, ext: string) => invoke<string | null>("pick_save_file", { defaultName, ext }),

  // -- tracker document, backups, device lock, mirror --
  // The document comes as the text it is, not as a JSON string to be parsed before it is parsed.
  readTrackerJson: () => invoke<string | null>("read_tracker_json", {}, { large: true, text: true }),
  writeTrackerJson: (json: string) => invoke("write_tracker_json", { json }),
  splitRead: (names: string[]) => invoke<Record<string, string>>("split_read", { names }, { large: true }),
  splitWrite: (index: string, parts: Record<string, string>, keep: string[]) => invoke<any>("split_write", { index, parts, keep }),
  // Without a text the back end copies the tracker file on disk.
  writeDailySnapshot: (json?: string) => invoke("write_daily_snapshot", json === undefined ? {} : { json }),
  listBackups: () => invoke<any[]>("list_backups"),
  readBackup: (filename: string) => invoke<string | null>("read_backup", { filename }),
  quarantineTrackerJson: (stamp: string) => invoke("quarantine_tracker_json", { stamp }),
  listExternalBackups: (path: string) => invoke<any>("list_external_backups", { path }),
  writeExternalBackup: (path: string, json: string, keepDays: number) => invoke("write_external_backup", { path, json, keepDays }),
  hubBackupOnce: (tag: string) => invoke("hub_backup_once", { tag }),
  getLocalSavedAt: () => invoke<string | null>("get_local_saved_at"),
  checkExternalChange: () => invoke<any>("check_external_change"),
  ackExternalChange: () => invoke("ack_external_change"),
  checkForeignLock: () => invoke<any>("check_foreign_lock"),
  touchDeviceLock: () => invoke("touch_device_lock"),
  getDeviceLock: () => invoke<any>("get_device_lock"),
  pullMirror: (folder: string) => invoke("pull_mirror", { folder }),
  pushMirror: (folder: string) => invoke("push_mirror", { folder }),
  backupMirror: (destRoot: string, src: string) => invoke("backup_mirror", { destRoot, src }),
  getMirrorSavedAt: (folder: string) => invoke<string | null>("get_mirror_saved_at", { folder }),
  writeExportFile: (path: string, content: string) => invoke("write_export_file", { path, content }),
  writeExportBytes: (path: string, base64Data: string) => invoke("write_export_bytes", { path, base64Data }),
  deleteExportTemp: (names: string[]) => invoke("delete_export_temp", { names }),

  // -- object folders and attachments --
  ensureFolder: (objectId: string, name: string, parentId?: string | null) => invoke("ensure_folder", { objectId, name, parentId }),
  renameFolder: (objectId: string, newName: string) => invoke("rename_folder", { objectId, newName }),
  reparentFolder: (objectId: string, newParentId: string | null) => invoke("reparent_folder", { objectId, newParentId }),
  getFolderPath: (objectId: string) => invoke<string>("get_folder_path", { objectId }),
  pointFolderTo: (objectId: string, chosenPath: string) => invoke("point_folder_to", { objectId, chosenPath }),
  importFolder: (objectId: string, dir: string, take: boolean) => invoke("import_folder", { objectId, dir, take }),
  listAttachments: (objectId: string) => invoke<any[]>("list_attachments", { objectId }),
  saveAttachment: (objectId: string, filename: string, base64Data: string) => invoke("save_attachment", { objectId, filename, base64Data }),
  importAttachment: (objectId: string, filename: string, sourcePath: string, take: boolean) =>
    invoke("import_attachment", { objectId, filename, sourcePath, take }),
  readAttachment: (objectId: string, filename: string) => invoke("read_attachment", { objectId, filename }),
  renameAttachment: (objectId: string, from: string, to: string) => invoke("rename_attachment", { objectId, from, to }),
  moveAttachment: (fromObject: string, toObject: string, filename: string) => invoke("move_attachment", { fromObject, toObject, filename }),
  deleteAttachment: (objectId: string, filename: string) => invoke("delete_attachment", { objectId, filename }),
  rebuildFileIndex: () => invoke("rebuild_file_index"),
  vornprojectOwnerOf: (root: string) => invoke<any>("vornproject_owner_of", { root }),

  // -- maintenance at load (failures ignored by the caller) --
  sweepAttachmentTrash: (retentionDays: number) => invoke("sweep_attachment_trash", { retentionDays }),
  purgeDownloaderLeftovers: () => invoke("purge_downloader_leftovers"),
  recSweep: () => invoke("rec_sweep"),
  mediaGc: (liveMedia: string[], liveProxies: string[]) => invoke("media_gc", { liveMedia, liveProxies }),
  ffmpegSetPath: (path: string | null) => invoke("ffmpeg_set_path", { path }),
  blendSetPath: (path: string | null) => invoke("blend_set_path", { path }),
  llamaSetPath: (path: string | null, idleMin: number, ctx: number) => invoke("llama_set_path", { path, idleMin, ctx }),

  // -- media pool --
  saveMedia: (base64Data: string, ext: string) => invoke<string>("save_media", { base64Data, ext }),
  saveMediaFromPath: (path: string) => invoke<string>("save_media_from_path", { path }),
  getMediaPath: (relpath: string) => invoke<string>("get_media_path", { relpath }),
  poolAdopt: (root: string, names: string[]) => invoke("pool_adopt", { root, names }),
  poolExport: (names: string[], dir: string) => invoke("pool_export", { names, dir }),
  webImageFetch: (url: string) => invoke("web_image_fetch", { url }),
  imageColorProfile: (path: string) => invoke<boolean>("image_color_profile", { path }),

  // -- export folders --
  exportWeigh: (dirs: string[]) => invoke("export_weigh", { dirs }),
  exportList: (dir: string) => invoke("export_list", { dir }),
  exportWrite: (root: string, rel: string, text: string) => invoke("export_write", { root, rel, text }),
  exportUnlink: (root: string, rel: string) => invoke("export_unlink", { root, rel }),
  filesWeigh: (paths: string[]) => invoke("files_weigh", { paths }),
  pathsExist: (paths: string[]) => invoke("paths_exist", { paths }),
  diskFree: (path: string) => invoke("disk_free", { path }),
  linkExportImage: (from: string, to: string) => invoke("link_export_image", { from, to }),
  saveExportImage: (name: string, base64Data: string) => invoke("save_export_image", { name, base64Data }),

  // -- uploads through the chunk channel (raw bodies) --
  uploadChannel: (probe: Uint8Array) => invoke<string>("upload_channel", probe),
  uploadBegin: () => invoke<string>("upload_begin"),
  uploadChunk: (bytes: Uint8Array, id: string) => invoke("upload_chunk", bytes, { headers: { "x-upload-id": id } }),
  uploadFinishMedia: (id: string, ext: string) => invoke<string>("upload_finish_media", { id, ext }),
  uploadFinishInto: (id: string, dir: string, name: string) => invoke("upload_finish_into", { id, dir, name }),
  uploadFinishPut: (id: string, dir: string, name: string, size: number) => invoke("upload_finish_put", { id, dir, name, size }),
  uploadFinishAttachment: (id: string, objectId: string, name: string, size: number) =>
    invoke("upload_finish_attachment", { id, objectId, name, size }),
  uploadAbort: (id: string) => invoke("upload_abort", { id }),

  // -- documents --
  readDocument: (path: string) => invoke("read_document", { path }),
  docxWrite: (path: string, doc: unknown) => invoke("docx_write", { path, doc }),
  printHtmlToPdf: (html: string, name: string) => invoke("print_html_to_pdf", { html, name }),

  // -- network and downloads --
  netReport: () => invoke<any>("net_report"),
  logAudioMissing: (label: string) => invoke<any>("log_audio_missing", { label }),
  logCanvasDiag: (code: string, detail: unknown) => invoke<any>("log_canvas_diag", { code, detail }),
  modelsStatus: () => invoke<any>("models_status"),
  modelInstall: (id: string, token: string | null) => invoke<any>("model_install", { id, token }),
  modelRemove: (id: string) => invoke<any>("model_remove", { id }),
  toolsStatus: () => invoke<any>("tools_status"),
  toolInstall: (id: string) => invoke<any>("tool_install", { id }),
  ffmpegOffer: () => invoke<any>("ffmpeg_offer"),
  ffmpegFetch: () => invoke<any>("ffmpeg_fetch"),

  // -- project files --
  vornprojectCreate: (parent: string, folder: string, fileStem: string, areas: unknown, flat: boolean) =>
    invoke<any>("vornproject_create", { parent, folder, fileStem, areas, flat }),
  vornprojectRead: (path: string) => invoke<any>("vornproject_read", { path }),
  vornprojectWrite: (path: string, entries: unknown) => invoke<any>("vornproject_write", { path, entries }),
  vornprojectAddArea: (root: string, area: unknown) => invoke<any>("vornproject_add_area", { root, area }),
  vornprojectFreeName: (parent: string, name: string) => invoke<any>("vornproject_free_name", { parent, name }),
  vornprojectInside: (root: string, path: string) => invoke<any>("vornproject_inside", { root, path }),
  vornprojectMove: (from: string, toParent: string, name: string) => invoke<any>("vornproject_move", { from, toParent, name }),
  vornprojectRenameFile: (file: string, stem: string) => invoke<any>("vornproject_rename_file", { file, stem }),
  vornprojectRootsExist: (roots: string[]) => invoke<any>("vornproject_roots_exist", { roots }),
  vornprojectPending: () => invoke<any>("vornproject_pending"),

  // -- project folders --
  projfsScan: (dir: string) => invoke<any>("projfs_scan", { dir }),
  projfsWatch: (roots: string[]) => invoke<any>("projfs_watch", { roots }),
  projfsMkdir: (path: string) => invoke<any>("projfs_mkdir", { path }),
  projfsPut: (dir: string, name: string, base64Data: string, fresh: boolean) => invoke<any>("projfs_put", { dir, name, base64Data, fresh }),
  projfsPlace: (dir: string, src: string, link: boolean, job: string) => invoke<any>("projfs_place", { dir, src, link, job }),
  projfsRename: (path: string, name: string) => invoke<any>("projfs_rename", { path, name }),
  projfsMoveFile: (src: string, dir: string) => invoke<any>("projfs_move_file", { src, dir }),
  projfsMoveTree: (src: string, dest: string) => invoke<any>("projfs_move_tree", { src, dest }),
  projfsRelinkFolder: (oldPaths: string[], newDir: string) => invoke<any>("projfs_relink_folder", { oldPaths, newDir }),
  projfsCollect: (files: string[], dest: string) => invoke<any>("projfs_collect", { files, dest }),
  projfsReadSave: (path: string) => invoke<any>("projfs_read_save", { path }),
  projfsStamp: (path: string) => invoke<any>("projfs_stamp", { path }),
  projfsDefaultFolders: (root: string) => invoke<any>("projfs_default_folders", { root }),
  projHomeFind: (dir: string) => invoke<any>("proj_home_find", { dir }),
  projectAlive: (dir: string) => invoke<any>("project_alive", { dir }),
  projectSize: (dir: string) => invoke<any>("project_size", { dir }),
  projectFindMedia: (dir: string, name: string) => invoke<any>("project_find_media", { dir, name }),
  osTrashInProject: (root: string, path: string) => invoke<any>("os_trash_in_project", { root, path }),
  hubRead: (path: string) => invoke<any>("hub_read", { path }),

  // -- project unit homes: `job` only when the caller wants unit-read progress, `bind` only while
  // the GPU engine runs portable --
  unitHomeRead: (root: string, file: string, opts: { job?: string; bind?: boolean } = {}) =>
    invoke<any>("unit_home_read", { root, file, ...(opts.job ? { job: opts.job } : {}), ...(opts.bind ? { bind: true } : {}) }),
  unitHomeWrite: (root: string, file: string, entries: unknown, bind = false) =>
    invoke<any>("unit_home_write", { root, file, entries, ...(bind ? { bind: true } : {}) }),

  // -- copies and collected archives --
  exportCopy: (job: string, items: unknown) => invoke<any>("export_copy", { job, items }),
  copyExportTo: (src: string, dir: string, name: string) => invoke<any>("copy_export_to", { src, dir, name }),
  copyCancel: (job: string) => invoke<any>("copy_cancel", { job }),
  collectZip: (job: string, out: string, items: unknown, docs: unknown, pool: unknown, poolPrefix: string) =>
    invoke<any>("collect_zip", { job, out, items, docs, pool, poolPrefix }),
  collectUnzip: (path: string) => invoke<any>("collect_unzip", { path }),
  collectFreeZip: (parent: string, name: string) => invoke<any>("collect_free_zip", { parent, name }),

  // -- view cache, fonts, media sharing --
  viewCacheList: (comp: string) => invoke<any>("view_cache_list", { comp }),
  viewCachePut: (comp: string, index: number, hash: string, src: string, limitBytes: number) =>
    invoke<any>("view_cache_put", { comp, index, hash, src, limitBytes }),
  viewCacheTouch: (path: string) => invoke<any>("view_cache_touch", { path }),
  viewCacheClear: (comp: string) => invoke<any>("view_cache_clear", { comp }),
  viewCacheSize: () => invoke<any>("view_cache_size"),
  listSystemFonts: () => invoke<any>("list_system_fonts"),
  figmaPluginDir: () => invoke<any>("figma_plugin_dir"),
  figmaReadMedia: (path: string, limit: number) => invoke<any>("figma_read_media", { path, limit }),
  figmaShareMedia: (paths: string[]) => invoke<any>("figma_share_media", { paths }),

  // -- FFmpeg: queries --
  ffmpegStatus: () => invoke<any>("ffmpeg_status"),
  ffmpegLicense: () => invoke<any>("ffmpeg_license"),
  ffmpegTestEncoder: (encoder: string) => invoke<any>("ffmpeg_test_encoder", { encoder }),
  ffmpegCheckPath: (path: string) => invoke<{ ok: boolean; why: string | null; version: string | null }>("ffmpeg_check_path", { path }),
  ffmpegProbe: (path: string) => invoke<any>("ffmpeg_probe", { path }),
  ffmpegPoster: (path: string) => invoke<any>("ffmpeg_poster", { path }),
  ffmpegWaveform: (path: string, buckets: number) => invoke<any>("ffmpeg_waveform", { path, buckets }),
  ffmpegAudioCopy: (path: string) => invoke<any>("ffmpeg_audio_copy", { path }),
  ffmpegStripFrames: (path: string, times: number[], height: number) => invoke<any>("ffmpeg_strip_frames", { path, times, height }),

  // -- FFmpeg: jobs with ffmpeg:progress under `job` --
  ffmpegMakeProxy: (path: string, seq: unknown, view: unknown, job: string) => invoke<any>("ffmpeg_make_proxy", { path, seq, view, job }),
  ffmpegReverseProxy: (path: string, inPoint: number, outPoint: number, job: string) =>
    invoke<any>("ffmpeg_reverse_proxy", { path, in: inPoint, out: outPoint, job }),
  ffmpegInterpret: (path: string, fps: number, alpha: boolean, loops: number, job: string) =>
    invoke<any>("ffmpeg_interpret", { path, fps, alpha, loops, job }),
  ffmpegShareVideo: (path: string, dest: string, maxBytes: number, job: string) =>
    invoke<any>("ffmpeg_share_video", { path, dest, maxBytes, job }),
  ffmpegToMp4: (path: string, dest: string, job: string) => invoke<any>("ffmpeg_to_mp4", { path, dest, job }),
  ffmpegExport: (spec: unknown, clips: unknown, adjust: unknown, job: string) => invoke<any>("ffmpeg_export", { spec, clips, adjust, job }),
  ffmpegCancel: (job: string) => invoke<any>("ffmpeg_cancel", { job }),

  // -- image sequences --
  sequenceSiblings: (path: string) => invoke<any>("sequence_siblings", { path }),
  importSequence: (id: string, paths: string[]) => invoke<any>("import_sequence", { id, paths }),
  deleteSequence: (id: string) => invoke<any>("delete_sequence", { id }),

  // -- GPU export (sources and frames go as raw bodies with their headers) --
  gpuExportBegin: (job: string, spec: unknown, clips: unknown, keys: unknown, adjust: unknown, bits: unknown, frames: unknown) =>
    invoke<any>("gpu_export_begin", { job, spec, clips, keys, adjust, bits, frames }),
  gpuExportSource: (bytes: Uint8Array, h: { job: string; handle: string | number; w: number; h: number }) =>
    invoke<any>("gpu_export_source", bytes, {
      headers: { "x-job": h.job, "x-handle": String(h.handle), "x-w": String(h.w), "x-h": String(h.h) },
    }),
  gpuExportFrame: (bytes: Uint8Array, h: { job: string; n: number; vids: string | number; drop: string | number }) =>
    invoke<any>("gpu_export_frame", bytes, {
      headers: { "x-job": h.job, "x-n": String(h.n), "x-vids": String(h.vids), "x-drop": String(h.drop) },
    }),
  gpuExportEnd: (job: string, abort: boolean) => invoke<any>("gpu_export_end", { job, abort }),

  // -- review exchange: account --
  fbActivate: () => invoke<any>("fb_activate"),
  fbMeSave: (profile: Record<string, unknown>) => invoke<any>("fb_me_save", profile),
  fbMeDelete: () => invoke<any>("fb_me_delete"),
  fbRotateCode: () => invoke<any>("fb_rotate_code"),

  // -- review exchange: links (the caller reloads fbLinks after each change) --
  fbLinks: () => invoke<any>("fb_links"),
  fbLinkRequest: (code: string, shareEmail: boolean, email: string) => invoke<any>("fb_link_request", { code, shareEmail, email }),
  fbLinkPreapprove: (code: string, label: string, until: unknown) => invoke<any>("fb_link_preapprove", { code, label, until }),
  fbLinkDecide: (linkId: string, allow: boolean, until: unknown, label: string) =>
    invoke<any>("fb_link_decide", { linkId, allow, until, label }),
  fbLinkUntil: (linkId: string, until: unknown, label: string) => invoke<any>("fb_link_until", { linkId, until, label }),
  fbLinkAlias: (linkId: string, alias: string) => invoke<any>("fb_link_alias", { linkId, alias }),
  fbLinkRemove: (linkId: string) => invoke<any>("fb_link_remove", { linkId }),
  fbLinkAskExtend: (linkId: string) => invoke<any>("fb_link_ask_extend", { linkId }),

  // -- review exchange: threads --
  fbInbox: () => invoke<any>("fb_inbox"),
  fbMessages: (threadId: number, after?: number, changesSince?: number) =>
    invoke<any>("fb_messages", { threadId, after, changesSince }),
  fbMessageSend: (threadId: number, text: string, versionId?: number, anchor?: unknown) =>
    invoke<any>("fb_message_send", { threadId, text, versionId, anchor }),
  fbMessageReact: (messageId: number, emoji?: string) => invoke<any>("fb_message_react", { messageId, emoji }),
  fbMessageDelete: (messageId: number) => invoke<any>("fb_message_delete", { messageId }),
  fbThreadSeen: (threadId: string, upto: unknown) => invoke<any>("fb_thread_seen", { threadId, upto }),
  fbThreadRead: (threadId: string, upto: unknown) => invoke<any>("fb_thread_read", { threadId, upto }),
  fbThreadClose: (threadId: string) => invoke<any>("fb_thread_close", { threadId }),
  fbThreadReopen: (threadId: string) => invoke<any>("fb_thread_reopen", { threadId }),

  // -- review exchange: versions and answers --
  fbSendVersion: (req: unknown) => invoke<any>("fb_send_version", { req }),
  fbSendAnswer: (req: unknown) => invoke<any>("fb_send_answer", { req }),
  fbReupload: (versionId: string) => invoke<any>("fb_reupload", { versionId }),
  fbVersionWithdraw: (versionId: string) => invoke<any>("fb_version_withdraw", { versionId }),
  fbAnswerOpen: (answerId: string) => invoke<any>("fb_answer_open", { answerId }),
  fbAnswerStage: (name: string, text: string, from: unknown) => invoke<any>("fb_answer_stage", { name, text, from }),
  fbStageImage: (name: string, b64: string) => invoke<any>("fb_stage_image", { name, b64 }),
  fbShrinkImage: (path: string) => invoke<any>("fb_shrink_image", { path }),
  fbFileSha: (path: string) => invoke<any>("fb_file_sha", { path }),
  fbFileInfo: (paths: string[]) => invoke<any>("fb_file_info", { paths }),

  // -- review exchange: drafts, queue, folder --
  fbDrafts: () => invoke<any>("fb_drafts"),
  fbDraftSave: (threadId: string, text: string) => invoke<any>("fb_draft_save", { threadId, text }),
  fbQueue: () => invoke<any>("fb_queue"),
  fbJobDrop: (job: string) => invoke<any>("fb_job_drop", { job }),
  fbJobRetry: (job: string) => invoke<any>("fb_job_retry", { job }),
  fbRedownload: (kind: string, id: string) => invoke<any>("fb_redownload", { kind, id }),
  fbOnline: (on: boolean) => invoke<any>("fb_online", { on }),
  fbNoticeNeeded: () => invoke<any>("fb_notice_needed"),
  fbNoticeAck: () => invoke<any>("fb_notice_ack"),
  fbFolder: () => invoke<any>("fb_folder"),
  fbFolderSet: (path: string) => invoke<any>("fb_folder_set", { path }),
  fbFolderMove: () => invoke<any>("fb_folder_move"),

  // -- language models --
  llmChat: (req: unknown) => invoke<any>("llm_chat", { req }),
  llmProbe: (baseUrl: string) => invoke<any>("llm_probe", { baseUrl }),
  llmWeightsPath: (modelId: string, file: string) => invoke<any>("llm_weights_path", { modelId, file }),
  llamaStart: (exe: string, modelId: string, file: string, port: number) => invoke<any>("llama_start", { exe, modelId, file, port }),
  llamaStop: () => invoke<any>("llama_stop"),
  llamaStatus: () => invoke<any>("llama_status"),
  llamaCheckPath: (path: string) => invoke<any>("llama_check_path", { path }),
  gpuInfo: () => invoke<any>("gpu_info"),
  mcpProbe: (baseUrl: string) => invoke<any>("mcp_probe", { baseUrl }),
  mcpCall: (baseUrl: string, name: string, args: unknown) => invoke<any>("mcp_call", { baseUrl, name, args }),

  // -- AI service --
  aggGenerate: (req: unknown) => invoke<any>("agg_generate", { req }),
  aggPrice: (req: unknown) => invoke<any>("agg_price", { req }),
  aggAudio: (req: unknown) => invoke<any>("agg_audio", { req }),
  aggAudioPrice: (req: unknown) => invoke<any>("agg_audio_price", { req }),
  aggVideoStart: (req: unknown) => invoke<any>("agg_video_start", { req }),
  aggVideoStatus: (jobId: string) => invoke<any>("agg_video_status", { jobId }),
  aggVideoFetch: (jobId: string) => invoke<any>("agg_video_fetch", { jobId }),
  aggVideoPrice: (req: unknown) => invoke<any>("agg_video_price", { req }),
  aggModelStats: () => invoke<any>("agg_model_stats"),
  aggCapabilities: () => invoke<any>("agg_capabilities"),

  // -- image generation, image tools, voice --
  genImage: (req: unknown) => invoke<any>("gen_image", { req }),
  logGenResult: (key: string, name: string, size: unknown) => invoke<any>("log_gen_result", { key, name, size }),
  depthMap: (png: string) => invoke<any>("depth_map", { png }),
  bgRemove: (modelId: string, png: string) => invoke<any>("bg_remove", { modelId, png }),
  imgUpscale: (modelId: string, png: string, factor: number) => invoke<any>("img_upscale", { modelId, png, factor }),
  voiceSay: (req: unknown) => invoke<any>("voice_say", { req }),
  voiceStream: (req: unknown) => invoke<any>("voice_stream", { req }),
  voiceSave: (job: string) => invoke<any>("voice_save", { job }),
  sttTranscribe: (path: string, baseUrl: string, job: string, language: string) =>
    invoke<any>("stt_transcribe", { path, baseUrl, job, language }),
  sttProbe: (baseUrl: string) => invoke<any>("stt_probe", { baseUrl }),

  // -- Blender, screenshots, recording --
  blendStatus: () => invoke<any>("blend_status"),
  blendPreview: (path: string) => invoke<any>("blend_preview", { path }),
  blenderAddonSource: () => invoke<any>("blender_addon_source"),
  blenderBridgeCall: (port: number, type: string, params: unknown) => invoke<any>("blender_bridge_call", { port, type, params }),
  blenderWindowShot: () => invoke<any>("blender_window_shot"),
  appWindowShot: () => invoke<any>("app_window_shot"),
  screenPick: () => invoke<any>("screen_pick"),
  recStart: (id: string, sampleRate: number, channels: number) => invoke<any>("rec_start", { id, sampleRate, channels }),
  recChunk: (id: string, base64Data: string) => invoke<any>("rec_chunk", { id, base64Data }),
  recFinish: (id: string) => invoke<any>("rec_finish", { id }),
  recCancel: (id: string) => invoke<any>("rec_cancel", { id }),

  // -- calendar --
  gcalStartDeviceAuth: (clientId: string) => invoke<any>("gcal_start_device_auth", { clientId }),
  gcalPollDeviceAuth: (clientId: string, deviceCode: string) => invoke<any>("gcal_poll_device_auth", { clientId, deviceCode }),
  gcalIsConnected: () => invoke<any>("gcal_is_connected"),
  gcalDisconnect: () => invoke<any>("gcal_disconnect"),
  gcalHasClientSecret: () => invoke<any>("gcal_has_client_secret"),
  gcalSetClientSecret: (secret: string) => invoke<any>("gcal_set_client_secret", { secret }),
  gcalClearClientSecret: () => invoke<any>("gcal_clear_client_secret"),
  gcalGetPrimaryCalendar: (clientId: string) => invoke<any>("gcal_get_primary_calendar", { clientId }),
  gcalListEvents: (clientId: string, timeMin: string, timeMax: string) => invoke<any>("gcal_list_events", { clientId, timeMin, timeMax }),
  gcalCreateEvent: (clientId: string, title: string, start: string, end: string, allDay: boolean) =>
    invoke<any>("gcal_create_event", { clientId, title, start, end, allDay }),
  gcalUpdateEvent: (clientId: string, eventId: string, title: string, start: string, end: string, allDay: boolean) =>
    invoke<any>("gcal_update_event", { clientId, eventId, title, start, end, allDay }),
  gcalDeleteEvent: (clientId: string, eventId: string) => invoke<any>("gcal_delete_event", { clientId, eventId }),

  // -- action log, telemetry, support --
  actionlogPush: (entries: Entry[]) => invoke("actionlog_push", { entries }),
  actionlogSnapshot: () => invoke("actionlog_snapshot"),
  actionlogClear: () => invoke("actionlog_clear"),
  actionlogDiag: (area: string, context: unknown) => invoke<any>("actionlog_diag", { area, context }),
  telemetryCrash: (errorType: string, message: string) => invoke("telemetry_crash", { errorType, message }),
  telemetryWorkspace: (name: string) => invoke<any>("telemetry_workspace", { name }),
  telemetryNote: (feature: string, times: number) => invoke<any>("telemetry_note", { feature, times }),
  // Ticket and message ids are 64-bit JSON integers: kept as their decimal text on the page, sent
  // back as integers (the back end refuses them as texts).
  supportSend: (kind: string, text: string, email: string, diag: unknown, retryKey: string, attachments: unknown) =>
    invoke<any>("support_send", { kind, text, email, diag, retryKey, attachments }, { ids: SUPPORT_IDS }),
  supportReply: (ticketId: string, text: string, diag: unknown, retryKey: string, attachments: unknown) =>
    invoke<any>("support_reply", { ticketId, text, diag, retryKey, attachments }, { ids: SUPPORT_IDS }),
  supportInbox: () => invoke<any>("support_inbox", undefined, { ids: SUPPORT_IDS }),
  supportReact: (messageId: string, emoji: string | null) => invoke<any>("support_react", { messageId, emoji }, { ids: SUPPORT_IDS }),
  supportClose: (ticketId: string) => invoke<any>("support_close", { ticketId }, { ids: SUPPORT_IDS }),
  supportDelete: (messageId: string) => invoke<any>("support_delete", { messageId }, { ids: SUPPORT_IDS }),
  supportFilePreview: (id: string, mime: string, inlineSafe: boolean) => invoke<any>("support_file_preview", { id, mime, inlineSafe }),
  supportFileSave: (id: string, name: string) => invoke<any>("support_file_save", { id, name }),
  accountEmailDelete: () => invoke<any>("account_email_delete"),
  // The account key: only its tail and where it is kept ever come back.
  accountKeyState: () => invoke<AccountKeyState>("account_key_state"),
  accountKeySet: (key: string) => invoke<AccountKeyState>("account_key_set", { key }),
  accountKeyClear: () => invoke<AccountKeyState>("account_key_clear"),

  // -- terms and updates --
  legalState: () => invoke<any>("legal_state"),
  legalVersions: () => invoke<any>("legal_versions"),
  legalAccept: (doc: string, text: string, lang: string, email: string) => invoke<any>("legal_accept", { doc, text, lang, email }),
  legalRevoke: (doc: string, lang: string) => invoke<any>("legal_revoke", { doc, lang }),
  legalReaskDone: (docs: string[], lang: string) => invoke<any>("legal_reask_done", { docs, lang }),
  legalSetCrashAnon: (on: boolean) => invoke<any>("legal_set_crash_anon", { on }),
  legalAckModels: (ids: string[]) => invoke<any>("legal_ack_models", { ids }),
  legalFlush: () => invoke<any>("legal_flush"),
  noticesPath: () => invoke<any>("notices_path"),
  updateCheck: (current: string) => invoke<{ version: string; notes?: string } | null>("update_check", { current }),
  updateOffer: (current: string) => invoke<{ version: string; url: string; notes: string } | null>("update_offer", { current }),
  releaseNotes: (from: string, to: string) => invoke<any>("release_notes", { from, to }),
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
