// The command table: one row per page command, with its kind, parameters and body.

#include <array>
#include <cstring>

#include "src/abort.h"
#include "src/actionlog.h"
#include "src/backups.h"
#include "src/bench.h"
#include "src/files.h"
#include "src/gpu_prefs.h"
#include "src/hangwatch.h"
#include "src/lib/shell_commands.h"
#include "src/tray.h"
#include "src/isolation.h"
#include "src/jobs.h"
#include "src/telemetry.h"
#include "src/lib/dispatch.h"
#include "src/storage.h"
#include "src/mirror.h"
#include "src/sync.h"
#include "src/upload.h"
#include "src/media.h"
#include "src/docread.h"
#include "src/docx.h"
#include "src/exportfs.h"
#include "src/pdf.h"

namespace lib {
namespace {

using S = std::string;

// Each row binds a handler to its page name at compile time. After the handler come the sources of
// its arguments, in the order of its C++ parameters: for upload_finish_attachment, app_handle,
// "id", "objectId", "name" and "size" feed app, id, object_id, name and size. A handler's
// signature and its row must therefore change together. Rows may stand in any order, since kIndex
// is rebuilt from them on each compile, and one handler may serve several names, as bench_readings
// does for three. The names themselves must be unique and keep to the rules of valid_name.
constexpr auto kRows = std::to_array<Row>({
    // Cancellation registry and job registry.
    sync_row<&aborts::abort_job, state<Aborts>, key<S, "key">>("abort_job"),
    sync_row<&jobs::job_ack, state<Jobs>, key<S, "key">>("job_ack"),
    async_row<&jobs::job_claim, responder, state<Jobs>, key<S, "key">>("job_claim"),
    sync_row<&jobs::job_peek, state<Jobs>, key<S, "key">>("job_peek"),
    sync_row<&jobs::job_pending, state<Jobs>>("job_pending"),
    // Uploads.
    sync_row<&upload::upload_channel, raw_request>("upload_channel"),
    // -- action log and crash reports --
    sync_row<&actionlog::actionlog_push, key<std::vector<actionlog::Entry>, "entries">>(
        "actionlog_push"),
    sync_row<&actionlog::actionlog_snapshot>("actionlog_snapshot"),
    sync_row<&actionlog::actionlog_clear>("actionlog_clear"),
    blocking_row<&telemetry::telemetry_crash, app_handle, key<S, "errorType">, key<S, "message">>(
        "telemetry_crash"),
    // -- engine and GPU preferences, bench --
    blocking_row<&isolation::engine_prefs, key<std::optional<isolation::Flag>, "isolation">,
                 key<std::optional<isolation::Flag>, "render">,
                 key<std::optional<isolation::Flag>, "canvas">,
                 key<std::optional<S>, "neuroAvoid">>("engine_prefs"),
    blocking_row<&isolation::neuro_other_failed>("neuro_other_failed"),
    blocking_row<&gpu_prefs::gpu_choice>("gpu_choice"),
    blocking_row<&gpu_prefs::gpu_note_warned, key<S, "renderer">>("gpu_note_warned"),
    blocking_row<&gpu_prefs::gpu_set_pref, key<S, "pref">>("gpu_set_pref"),
    blocking_row<&bench::bench_readings>("bench_gpu"),
    blocking_row<&bench::bench_machine>("bench_machine"),
    sync_row<&bench::bench_media_dir>("bench_media_dir"),
    blocking_row<&bench::bench_media_list>("bench_media_list"),
    sync_row<&bench::bench_on>("bench_on"),
    sync_row<&bench::bench_plan>("bench_plan"),
    blocking_row<&bench::bench_readings>("bench_power"),
    blocking_row<&bench::bench_readings>("bench_workset"),
    blocking_row<&bench::bench_write, key<S, "name">, key<S, "text">>("bench_write"),
    // -- storage root, places, device lock --
    blocking_row<&storage::init_storage_root, app_handle, key<S, "path">>("init_storage_root"),
    blocking_row<&storage::get_storage_root>("get_storage_root"),
    blocking_row<&storage::allow_asset_path, key<S, "path">>("allow_asset_path"),
    blocking_row<&storage::disk_places>("disk_places"),
    async_row<&storage::pick_directory, responder, raw_request, app_handle,
              key<std::optional<S>, "title">>("pick_directory"),
    async_row<&storage::pick_save_file, responder, raw_request, app_handle, key<S, "defaultName">,
              key<std::optional<S>, "ext">>("pick_save_file"),
    blocking_row<&syncs::get_device_lock>("get_device_lock"),
    blocking_row<&syncs::touch_device_lock, app_handle>("touch_device_lock"),
    blocking_row<&syncs::check_foreign_lock>("check_foreign_lock"),
    // -- tracker document and backups --
    blocking_row<&syncs::read_tracker_json, state<SyncState>>("read_tracker_json"),
    blocking_row<&syncs::write_tracker_json, app_handle, state<SyncState>, key<S, "json">>(
        "write_tracker_json"),
    blocking_row<&syncs::get_local_saved_at>("get_local_saved_at"),
    blocking_row<&syncs::check_external_change, state<SyncState>>("check_external_change"),
    blocking_row<&syncs::ack_external_change, state<SyncState>>("ack_external_change"),
    blocking_row<&storage::write_daily_snapshot, key<S, "json">>("write_daily_snapshot"),
    blocking_row<&storage::list_backups>("list_backups"),
    blocking_row<&storage::read_backup, key<S, "filename">>("read_backup"),
    blocking_row<&storage::quarantine_tracker_json, key<S, "stamp">>("quarantine_tracker_json"),
    blocking_row<&storage::write_external_backup, key<S, "path">, key<S, "json">,
                 key<std::int64_t, "keepDays">>("write_external_backup"),
    blocking_row<&storage::list_external_backups, key<S, "path">>("list_external_backups"),
    blocking_row<&storage::hub_backup_once, key<S, "tag">>("hub_backup_once"),
    // -- object folders, attachments, files trash --
    blocking_row<&files::ensure_folder, app_handle, key<S, "objectId">, key<S, "name">,
                 key<std::optional<S>, "parentId">>("ensure_folder"),
    blocking_row<&files::get_folder_path, app_handle, key<S, "objectId">>("get_folder_path"),
    blocking_row<&files::rename_folder, app_handle, key<S, "objectId">, key<S, "newName">>(
        "rename_folder"),
    blocking_row<&files::reparent_folder, app_handle, key<S, "objectId">,
                 key<std::optional<S>, "newParentId">>("reparent_folder"),
    blocking_row<&files::point_folder_to, app_handle, key<S, "objectId">, key<S, "chosenPath">>(
        "point_folder_to"),
    blocking_row<&files::rebuild_file_index, app_handle>("rebuild_file_index"),
    blocking_row<&files::import_folder, app_handle, key<S, "objectId">, key<S, "dir">,
                 key<std::optional<bool>, "take">>("import_folder"),
    blocking_row<&files::vornproject_owner_of, app_handle, key<S, "root">>("vornproject_owner_of"),
    blocking_row<&files::purge_downloader_leftovers, app_handle>("purge_downloader_leftovers"),
    blocking_row<&files::list_attachments, app_handle, key<S, "objectId">>("list_attachments"),
    blocking_row<&files::save_attachment, app_handle, key<S, "objectId">, key<S, "filename">,
                 key<S, "base64Data">>("save_attachment"),
    blocking_row<&files::import_attachment, app_handle, key<S, "objectId">, key<S, "filename">,
                 key<S, "sourcePath">, key<std::optional<bool>, "take">>("import_attachment"),
    blocking_row<&files::read_attachment, app_handle, key<S, "objectId">, key<S, "filename">>(
        "read_attachment"),
    blocking_row<&files::rename_attachment, app_handle, key<S, "objectId">, key<S, "from">,
                 key<S, "to">>("rename_attachment"),
    blocking_row<&files::move_attachment, app_handle, key<S, "fromObject">, key<S, "toObject">,
                 key<S, "filename">>("move_attachment"),
    blocking_row<&files::delete_attachment, app_handle, key<S, "objectId">, key<S, "filename">>(
        "delete_attachment"),
    blocking_row<&files::sweep_attachment_trash, app_handle,
                 key<std::int64_t, "retentionDays">>("sweep_attachment_trash"),
    // -- export folder, documents, DOCX, print --
    blocking_row<&exportfs::save_export_image, key<S, "name">, key<S, "base64Data">>(
        "save_export_image"),
    blocking_row<&exportfs::link_export_image, key<S, "from">, key<S, "to">>("link_export_image"),
    blocking_row<&exportfs::delete_export_temp, key<std::vector<S>, "names">>("delete_export_temp"),
    blocking_row<&exportfs::write_export_bytes, key<S, "path">, key<S, "base64Data">>(
        "write_export_bytes"),
    blocking_row<&exportfs::write_export_file, key<S, "path">, key<S, "content">>(
        "write_export_file"),
    blocking_row<&exportfs::export_write, key<S, "root">, key<S, "rel">, key<S, "text">>(
        "export_write"),
    blocking_row<&exportfs::export_unlink, key<S, "root">, key<S, "rel">>("export_unlink"),
    blocking_row<&exportfs::export_list, key<S, "dir">>("export_list"),
    blocking_row<&exportfs::export_weigh, key<std::vector<S>, "dirs">>("export_weigh"),
    blocking_row<&exportfs::files_weigh, key<std::vector<S>, "paths">>("files_weigh"),
    blocking_row<&exportfs::paths_exist, key<std::vector<S>, "paths">>("paths_exist"),
    blocking_row<&exportfs::dir_mtime, key<S, "path">>("dir_mtime"),
    blocking_row<&exportfs::disk_free, key<S, "path">>("disk_free"),
    blocking_row<&docread::read_document, key<S, "path">>("read_document"),
    blocking_row<&image_color_profile::image_color_profile, key<S, "path">>("image_color_profile"),
    blocking_row<&docx::docx_write, key<S, "path">, key<docx::DocxDoc, "doc">>("docx_write"),
    async_row<&pdf::print_html_to_pdf, responder, app_handle, key<S, "html">, key<S, "name">>(
        "print_html_to_pdf"),
    // -- split form, mirror, project documents --
    blocking_row<&syncs::split_write, app_handle, state<SyncState>, key<S, "index">,
                 key<std::map<S, S>, "parts">, key<std::vector<S>, "keep">>("split_write"),
    blocking_row<&syncs::split_read, key<std::vector<S>, "names">>("split_read"),
    blocking_row<&syncs::push_mirror, state<SyncState>, key<S, "folder">>("push_mirror"),
    blocking_row<&syncs::pull_mirror, state<SyncState>, key<S, "folder">>("pull_mirror"),
    blocking_row<&syncs::get_mirror_saved_at, key<S, "folder">>("get_mirror_saved_at"),
    blocking_row<&syncs::backup_mirror, key<S, "destRoot">, key<S, "src">>("backup_mirror"),
    // -- media pool and uploads --
    blocking_row<&upload::upload_begin, app_handle>("upload_begin"),
    blocking_row<&upload::upload_chunk, raw_request>("upload_chunk"),
    blocking_row<&upload::upload_abort, key<S, "id">>("upload_abort"),
    blocking_row<&upload::upload_finish_attachment, app_handle, key<S, "id">, key<S, "objectId">,
                 key<S, "name">, key<std::optional<std::uint64_t>, "size">>(
        "upload_finish_attachment"),
    blocking_row<&upload::upload_finish_put, key<S, "id">, key<S, "dir">, key<S, "name">,
                 key<std::optional<std::uint64_t>, "size">>("upload_finish_put"),
    blocking_row<&upload::upload_finish_into, key<S, "id">, key<S, "dir">, key<S, "name">>(
        "upload_finish_into"),
    blocking_row<&upload::upload_finish_media, app_handle, key<S, "id">, key<S, "ext">>(
        "upload_finish_media"),
    blocking_row<&media::save_media, app_handle, key<S, "base64Data">, key<S, "ext">>("save_media"),
    blocking_row<&media::save_media_from_path, app_handle, key<S, "path">>("save_media_from_path"),
    blocking_row<&media::get_media_path, app_handle, key<S, "relpath">>("get_media_path"),
    blocking_row<&media::pool_adopt, app_handle, key<S, "root">, key<std::vector<S>, "names">>(
        "pool_adopt"),
    blocking_row<&media::pool_export, app_handle, key<std::vector<S>, "names">, key<S, "dir">>(
        "pool_export"),
    blocking_row<&media::media_gc, app_handle, key<std::vector<S>, "liveMedia">,
                 key<std::vector<S>, "liveProxies">, key<std::optional<bool>, "force">>("media_gc"),
    blocking_row<&media::web_image_fetch, key<S, "url">>("web_image_fetch"),
    // -- hang watchdog and small shell commands --
    sync_row<&tray::set_tray_pomodoro_label, app_handle, key<S, "text">>("set_tray_pomodoro_label"),
    sync_row<&hangwatch::hang_selftest, key<std::optional<std::uint64_t>, "secs">>("hang_selftest"),
    sync_row<&quit_app, app_handle>("quit_app"),
    async_row<&spellcheck_supported, key<S, "lang">>("spellcheck_supported"),
    blocking_row<&titlebar_double_click_action, app_handle>("titlebar_double_click_action"),
    blocking_row<&read_clipboard_image_file, app_handle, key<S, "path">>("read_clipboard_image_file"),
    sync_row<&clipboard_seq, app_handle>("clipboard_seq"),
    sync_row<&read_clipboard_file_paths, app_handle>("read_clipboard_file_paths"),
    sync_row<&capability_off>("screen_pick_available"),
    sync_row<&capability_off>("models_local_gen_supported"),
});

// Lengths of the shortest and longest names in the table, "job_ack" with 7 and
// "titlebar_double_click_action" with 28. They size the index arrays and let find_command refuse
// other lengths at once, so a shorter or longer new command needs the matching bound moved.
constexpr std::size_t kMinLen = 7;
constexpr std::size_t kMaxLen = 28;

// Runs at compile time through table_is_sound. Uppercase letters, dashes and dots fail, so a
// lookup can compare plain bytes with no case folding.
constexpr bool valid_name(std::string_view n) {
  if (n.size() < kMinLen || n.size() > kMaxLen) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Compares each name with those after it, so a pair is looked at once. The cost grows with the
// square of the row count but falls on the compiler alone, as the only use is the static_assert
// below.
constexpr bool table_is_sound() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (!valid_name(kRows[i].name)) return false;
    for (std::size_t j = i + 1; j < kRows.size(); ++j)
      if (kRows[i].name == kRows[j].name) return false;
  }
  return true;
}
// Stops the build on a bad row. A duplicate would otherwise go unnoticed: rows of equal length
// keep their table order in the index, so find_command would return the first and the second could
// not be reached.
static_assert(table_is_sound(), "command names: 7 to 28 of [a-z0-9_], each once");

// Rows ordered by name length, with the first position of each length.
struct LengthIndex {
  // Positions in kRows, grouped by name length; 16 bits each keep the index small and limit the
  // table to 65535 rows.
  std::array<std::uint16_t, kRows.size()> order{};
  // Rows with names of length n take the places start[n] up to, but not including, start[n + 1] in
  // order. The size is kMaxLen + 2 so that the end of the longest group, start[29], exists too.
  std::array<std::uint16_t, kMaxLen + 2> start{};
};

// A counting sort by name length: count the names of each length, turn the counts into starting
// positions, then drop each row into its group. With one name of 7 characters and four of 8
// (job_peek, bench_on, media_gc, quit_app), start[7] is 0, start[8] is 1 and start[9] is 5, so
// places 1 to 4 of order hold the four.
constexpr LengthIndex build_index() {
  LengthIndex idx;
  std::array<std::uint16_t, kMaxLen + 2> count{};
  for (const Row& r : kRows) ++count[r.name.size()];
  std::uint16_t at = 0;
  // Running sum: when start[len] is written, at holds the number of rows with shorter names. A
  // length that no name has gets the same start as the next length, which makes its group empty.
  for (std::size_t len = 0; len <= kMaxLen + 1; ++len) {
    idx.start[len] = at;
    // Nothing is added at the extra last slot, so start[kMaxLen + 1] is the total row count and
    // closes the last group.
    if (len <= kMaxLen) at += count[len];
  }
  // The next free place of each group. It is a copy because the placing below advances it, while
  // idx.start must keep the group beginnings for lookups.
  std::array<std::uint16_t, kMaxLen + 2> fill = idx.start;
  // Rows are visited in table order and each takes the next free place of its group, so the sort
  // is stable. Every place is filled exactly once, as the groups were sized from these same rows.
  for (std::uint16_t i = 0; i < kRows.size(); ++i) idx.order[fill[kRows[i].name.size()]++] = i;
  return idx;
}
// Being constexpr, the index is finished when the program is built; a lookup needs no set-up call
// and no lock, and cannot run ahead of some other static initialisation.
constexpr LengthIndex kIndex = build_index();

// Compares n bytes in 16- and 8-byte pieces, then the tail.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  // Both sides must have n readable bytes; no terminator is needed. A 28-byte name takes one round
  // here, one 8-byte piece and a 4-byte tail, while "job_ack" with 7 goes straight to the tail.
  while (n >= 16) {
    // Copied out with memcpy because a name may start at any address, and reading it through an
    // integer pointer would break the alignment and aliasing rules.
    std::uint64_t x[2], y[2];
    std::memcpy(x, a, 16);
    std::memcpy(y, b, 16);
    // XOR leaves a nonzero bit wherever the halves differ, and OR joins both results, so 16 bytes
    // cost a single branch.
    if (((x[0] ^ y[0]) | (x[1] ^ y[1])) != 0) return false;
    a += 16, b += 16, n -= 16;
  }
  // At most 15 bytes are left after the loop, so one 8-byte step is enough and no second loop is
  // needed.
  if (n >= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
    a += 8, b += 8, n -= 8;
  }
  // Compares the last 0 to 7 bytes; with none left memcmp gives 0, which counts as equal.
  return std::memcmp(a, b, n) == 0;
}

}  // namespace

// Gives the row for an exact, case-sensitive name, or null when there is none, which callers must
// check. Only names of the same length are compared: "quit_app" has 8 characters, so the loop
// covers places 1 to 4 of the order and finds it at the last of them. The row lies in the static
// table, so the pointer stays valid for the whole run and must not be freed.
const Row* find_command(std::string_view name) {
  const std::size_t n = name.size();
  // Has to come before the index is read: start has slots 0 to 29, and the loop below uses both n
  // and n + 1. An empty name ends here too.
  if (n < kMinLen || n > kMaxLen) return nullptr;
  // For a length within the bounds that no command has, both ends are equal and the loop is
  // skipped.
  for (std::uint16_t i = kIndex.start[n]; i < kIndex.start[n + 1]; ++i) {
    const Row& row = kRows[kIndex.order[i]];
    // The group already guarantees equal lengths, so n bytes can be read from both sides and a
    // match of the bytes is a match of the whole name.
    if (same_bytes(row.name.data(), name.data(), n)) return &row;
  }
  return nullptr;
}

// A view of the static table in its written order, not the order by length; it copies nothing and
// does not expire.
std::span<const Row> command_rows() { return kRows; }

}  // namespace lib
