import { beforeEach, describe, expect, it, vi } from "vitest";

// Every call the wrappers make is recorded instead of sent.
const sent = vi.hoisted(() => [] as { name: string; args: unknown; headers?: Record<string, string> }[]);
vi.mock("./core", () => ({
  invoke: (name: string, args?: unknown, options?: { headers?: Record<string, string> }) => {
    sent.push({ name, args, headers: options?.headers });
    return Promise.resolve(null);
  },
  listen: () => () => {},
}));

import { cmd } from "./commands";
import { createUploader } from "./upload";

// The page's type set has no Node types; the test reads the back end's table all the same.
const { readFileSync, readdirSync, existsSync } = await import("node:fs" as string);
// Each wing keeps its rows in its own commands.h; the program's own rows are in app/commands.cpp.
const srcDir = new URL("../../../src/", import.meta.url);
const rowFiles: URL[] = [new URL("app/commands.cpp", srcDir)];
for (const wing of readdirSync(srcDir) as string[]) {
  const file = new URL(`${wing}/commands.h`, srcDir);
  if (existsSync(file)) rowFiles.push(file);
}
const tableText: string = rowFiles.map((f) => readFileSync(f, "utf8") as string).join("\n");

type Row = { keys: { name: string; optional: boolean }[]; raw: boolean };

/** Rows of the command table: name, the keys it reads (std::optional ones may be left out), raw body. */
function parseTable(text: string): Map<string, Row> {
  const rows = new Map<string, Row>();
  for (const m of text.matchAll(/\b(?:sync|async|blocking)_row<([\s\S]*?)>\(\s*"([a-z0-9_]+)"\s*\)/g)) {
    const keys = [...m[1].matchAll(/\b(?:body_)?key<([\s\S]*?),\s*"([A-Za-z0-9]+)">/g)].map((k) => ({
      name: k[2],
      optional: k[1].trim().startsWith("std::optional<"),
    }));
    rows.set(m[2], { keys, raw: /\braw_request\b/.test(m[1]) });
  }
  return rows;
}
const table = parseTable(tableText);

// Commands of subsystems whose back end is not in the table yet; a name leaves this list once
// its row exists (the key check then covers it by itself).
const NOT_BUILT = new Set([
  "net_report", "log_audio_missing", "log_canvas_diag", "models_status", "model_install", "model_remove",
  "tools_status", "tool_install", "ffmpeg_offer", "ffmpeg_fetch",
  "vornproject_create", "vornproject_read", "vornproject_write", "vornproject_add_area",
  "vornproject_free_name", "vornproject_inside", "vornproject_move", "vornproject_rename_file",
  "vornproject_roots_exist", "vornproject_pending", "projfs_scan", "projfs_watch", "projfs_mkdir",
  "projfs_put", "projfs_place", "projfs_rename", "projfs_move_file", "projfs_move_tree",
  "projfs_relink_folder", "projfs_collect", "projfs_read_save", "projfs_stamp", "projfs_default_folders",
  "proj_home_find", "project_alive", "project_size", "os_trash_in_project", "unit_home_read",
  "unit_home_write", "hub_read", "export_copy", "copy_export_to", "copy_cancel", "collect_zip",
  "collect_unzip", "collect_free_zip", "view_cache_list", "view_cache_put", "view_cache_touch",
  "view_cache_clear", "view_cache_size", "list_system_fonts", "figma_plugin_dir", "figma_read_media",
  "figma_share_media",
  "ffmpeg_status", "ffmpeg_set_path", "ffmpeg_license", "ffmpeg_test_encoder", "ffmpeg_probe",
  "ffmpeg_poster", "ffmpeg_waveform", "ffmpeg_audio_copy", "ffmpeg_strip_frames", "ffmpeg_make_proxy",
  "ffmpeg_reverse_proxy", "ffmpeg_interpret", "ffmpeg_share_video", "ffmpeg_to_mp4", "ffmpeg_export",
  "ffmpeg_cancel", "sequence_siblings", "import_sequence", "delete_sequence",
  "gpu_export_begin", "gpu_export_source", "gpu_export_frame", "gpu_export_end",
  "fb_links", "fb_link_request",
  "fb_link_preapprove", "fb_link_decide", "fb_link_until", "fb_link_alias", "fb_link_remove",
  "fb_link_ask_extend", "fb_inbox", "fb_thread_seen", "fb_thread_read", "fb_thread_close", "fb_thread_reopen",
  "fb_send_answer", "fb_reupload", "fb_version_withdraw", "fb_answer_open",
  "fb_answer_stage", "fb_stage_image", "fb_shrink_image", "fb_file_sha", "fb_file_info", "fb_drafts",
  "fb_draft_save", "fb_queue", "fb_job_drop", "fb_job_retry", "fb_redownload", "fb_online",
  "fb_notice_needed", "fb_notice_ack", "fb_folder", "fb_folder_set", "fb_folder_move",
  "llm_weights_path", "llama_start", "llama_stop", "llama_status",
  "llama_check_path", "llama_set_path", "gpu_info", "mcp_probe", "mcp_call",
  "agg_generate", "agg_price", "agg_audio", "agg_audio_price", "agg_video_start", "agg_video_status",
  "agg_video_fetch", "agg_video_price", "agg_model_stats", "agg_capabilities",
  "gen_image", "log_gen_result", "depth_map", "bg_remove", "img_upscale", "voice_say", "voice_stream",
  "voice_save", "stt_transcribe", "stt_probe",
  "blend_status", "blend_set_path", "blend_preview", "blender_addon_source", "blender_bridge_call",
  "blender_window_shot", "app_window_shot", "screen_pick", "rec_start", "rec_chunk", "rec_finish",
  "rec_cancel", "rec_sweep",
  "gcal_start_device_auth", "gcal_poll_device_auth", "gcal_is_connected", "gcal_disconnect",
  "gcal_has_client_secret", "gcal_set_client_secret", "gcal_clear_client_secret",
  "gcal_get_primary_calendar", "gcal_list_events", "gcal_create_event", "gcal_update_event",
  "gcal_delete_event",
  "actionlog_diag", "telemetry_workspace", "telemetry_note", "support_send", "support_reply",
  "support_inbox", "support_react", "support_close", "support_delete", "support_file_preview",
  "support_file_save", "account_email_delete",
  "legal_state", "legal_versions", "legal_accept", "legal_revoke", "legal_reask_done",
  "legal_set_crash_anon", "legal_ack_models", "legal_flush", "notices_path", "update_check", "update_offer",
  "release_notes",
]);

const BYTES = new Uint8Array([1, 2, 3]);

// Wrappers whose arguments are not plain positional values, with the calls that reach every key.
const CALLS: Record<string, unknown[][]> = {
  enginePrefs: [[], [{ isolation: true, render: false, canvas: true }], [{ neuroAvoid: "webgpu" }]],
  pickDirectory: [[], ["t"]],
  ensureFolder: [["o", "n"], ["o", "n", "p"]],
  unitHomeRead: [["r", "f"], ["r", "f", { job: "wake:u:1", bind: true }]],
  unitHomeWrite: [["r", "f", []], ["r", "f", [], true]],
  fbMeSave: [[{ name: "n", requestsEnabled: true }], [{}]],
  uploadChannel: [[new Uint8Array([0])]],
  uploadChunk: [[BYTES, "u1"]],
  gpuExportSource: [[BYTES, { job: "j", handle: 3, w: 640, h: 360 }]],
  gpuExportFrame: [[BYTES, { job: "j", n: 12, vids: 2, drop: 0 }]],
};
const placeholders = Array.from({ length: 8 }, (_, i) => "a" + i);

/** Calls every wrapper in all its forms and returns what reached invoke, by wrapper. */
function callAll() {
  const out: { wrapper: string; name: string; args: unknown; headers?: Record<string, string> }[] = [];
  for (const [wrapper, fn] of Object.entries(cmd)) {
    for (const args of CALLS[wrapper] ?? [placeholders]) {
      sent.length = 0;
      void (fn as (...a: unknown[]) => unknown)(...args);
      expect(sent.map((s) => s.name), wrapper).toHaveLength(1);
      out.push({ wrapper, ...sent[0] });
    }
  }
  return out;
}

const bodyKeys = (args: unknown) =>
  args && typeof args === "object" && !(args instanceof Uint8Array)
    ? Object.entries(args).filter(([, v]) => v !== undefined).map(([k]) => k)
    : [];

/** How one call differs from its row: body kind (bytes for a keyless raw row), keys the row does
 *  not read, required keys left out. */
function against(row: Row, call: { name: string; args: unknown }) {
  const sentKeys = bodyKeys(call.args);
  return {
    body: call.args instanceof Uint8Array ? "bytes" : "json",
    wanted: row.raw && row.keys.length === 0 ? "bytes" : "json",
    extra: sentKeys.filter((k) => !row.keys.some((r) => r.name === k)),
    missing: row.keys.filter((r) => !r.optional && !sentKeys.includes(r.name)).map((r) => r.name),
  };
}
const differs = (r: ReturnType<typeof against>) => r.body !== r.wanted || r.extra.length > 0 || r.missing.length > 0;

beforeEach(() => { sent.length = 0; });

describe("the table as the test reads it", () => {
  it.each([
    ["write_external_backup", [["path", false], ["json", false], ["keepDays", false]], false],
    ["media_gc", [["liveMedia", false], ["liveProxies", false], ["force", true]], false],
    ["split_write", [["index", false], ["parts", false], ["keep", false]], false],
    ["pick_directory", [["title", true]], true],
    ["upload_chunk", [], true],
    ["job_pending", [], false],
  ] as const)("%s", (name, keys, raw) => {
    const row = table.get(name);
    expect(row).toBeDefined();
    expect(row!.keys.map((k) => [k.name, k.optional])).toEqual(keys);
    expect(row!.raw).toBe(raw);
  });

  it("finds every row, each name once", () => {
    const declared = tableText.match(/\b(?:sync|async|blocking)_row</g)?.length ?? 0;
    expect(declared).toBeGreaterThan(50);
    expect(table.size).toBe(declared);
  });
});

describe("wrappers against the back end's command table", () => {
  it("every wrapper sends exactly the keys its row reads", () => {
    const wrong = callAll()
      .filter((c) => table.has(c.name))
      .map((c) => ({ wrapper: c.wrapper, name: c.name, ...against(table.get(c.name)!, c) }))
      .filter(differs);
    expect(wrong).toEqual([]);
  });

  it("every command the page calls is in the table or on the not-built list", () => {
    const names = new Set(callAll().map((c) => c.name));
    const unknown = [...names].filter((n) => !table.has(n) && !NOT_BUILT.has(n));
    expect(unknown).toEqual([]);
    // the list names only commands some wrapper calls, so a typo there hides nothing
    expect([...NOT_BUILT].filter((n) => !names.has(n))).toEqual([]);
  });

  it("the uploader's calls match the table too", async () => {
    const calls: { name: string; args: unknown }[] = [];
    const up = createUploader(async (name, args) => {
      calls.push({ name, args });
      return name === "upload_begin" ? "u1" : name === "upload_channel" ? "json" : null;
    });
    const data = new Uint8Array(10);
    for (const dest of [
      { to: "media", ext: "png" },
      { to: "into", dir: "/d", name: "n" },
      { to: "put", dir: "/d", name: "n" },
      { to: "attachment", objectId: "o", name: "n" },
    ] as const) await up.upload(data, dest);
    expect(calls.map((c) => c.name).filter((n) => !table.has(n))).toEqual([]);
    expect(calls.map((c) => ({ name: c.name, ...against(table.get(c.name)!, c) })).filter(differs)).toEqual([]);
  });
});

describe("raw-body wrappers", () => {
  it.each([
    ["uploadChannel", "upload_channel", {}],
    ["uploadChunk", "upload_chunk", { "x-upload-id": "u1" }],
    ["gpuExportSource", "gpu_export_source", { "x-job": "j", "x-handle": "3", "x-w": "640", "x-h": "360" }],
    ["gpuExportFrame", "gpu_export_frame", { "x-job": "j", "x-n": "12", "x-vids": "2", "x-drop": "0" }],
  ])("%s sends its bytes with exactly its headers", (wrapper, name, headers) => {
    const [c] = callAll().filter((x) => x.wrapper === wrapper);
    expect(c.name).toBe(name);
    expect(c.args).toBeInstanceOf(Uint8Array);
    expect(c.headers ?? {}).toEqual(headers);
  });
});

describe("keys the page adds only on demand", () => {
  it.each([
    ["unitHomeRead", ["r", "f"], { root: "r", file: "f" }],
    ["unitHomeRead", ["r", "f", { job: "wake:u:1" }], { root: "r", file: "f", job: "wake:u:1" }],
    ["unitHomeRead", ["r", "f", { bind: false }], { root: "r", file: "f" }],
    ["unitHomeRead", ["r", "f", { bind: true }], { root: "r", file: "f", bind: true }],
    ["unitHomeWrite", ["r", "f", []], { root: "r", file: "f", entries: [] }],
    ["unitHomeWrite", ["r", "f", [], true], { root: "r", file: "f", entries: [], bind: true }],
    ["pickDirectory", [], {}],
    ["enginePrefs", [], {}],
    ["enginePrefs", [{ neuroAvoid: null }], { neuroAvoid: null }],
    ["ffmpegReverseProxy", ["p", 1, 2, "j"], { path: "p", in: 1, out: 2, job: "j" }],
  ])("%s(%j) sends %j", (wrapper, args, body) => {
    void (cmd as Record<string, (...a: unknown[]) => unknown>)[wrapper](...args);
    expect(sent[0].args).toEqual(body);
  });
});
