/*
 * Binds the command names that the page calls to the functions that carry them out, as one
 * compile-time table. Each row holds a function pointer and a list of argument sources, and the
 * row's string is the name under which it is called. Values sent by the page are picked by key,
 * while others, such as the shared SyncState, are supplied by the program. Nothing is executed
 * here: the dispatch code that includes the table uses the rows.
 */
#pragma once
// The storage wing's page commands: storage root, places, device lock, tracker document, backups,
// split form and mirror.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/core/dispatch.h"
#include "src/store/backups.h"
#include "src/store/mirror.h"
#include "src/store/storage.h"
#include "src/store/sync.h"

namespace lib::rows {

// Argument sources stand in the order of the function's parameters, and their types must fit:
// write_external_backup takes two strings and a 64-bit integer, so its row lists "path", "json"
// and "keepDays". An optional type, as for "json" in write_daily_snapshot, matches a parameter
// that may be absent. The quoted names form the interface to the page, so renaming a C++ function
// need not change them; write_tracker_json already leads to write_tracker_json_streamed. The two
// pickers are async rows that take a responder.
inline constexpr auto STORE = std::to_array<Row>({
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
    blocking_row<&syncs::read_tracker_json, state<SyncState>>("read_tracker_json"),
    blocking_row<&syncs::write_tracker_json_streamed, app_handle, state<SyncState>,
                 body_reader<body_key<S, "json">>>("write_tracker_json"),
    blocking_row<&syncs::get_local_saved_at>("get_local_saved_at"),
    blocking_row<&syncs::check_external_change, state<SyncState>>("check_external_change"),
    blocking_row<&syncs::ack_external_change, state<SyncState>>("ack_external_change"),
    blocking_row<&storage::write_daily_snapshot, state<SyncState>, key<std::optional<S>, "json">>(
        "write_daily_snapshot"),
    blocking_row<&storage::list_backups>("list_backups"),
    blocking_row<&storage::read_backup, key<S, "filename">>("read_backup"),
    blocking_row<&storage::quarantine_tracker_json, key<S, "stamp">>("quarantine_tracker_json"),
    blocking_row<&storage::write_external_backup, key<S, "path">, key<S, "json">,
                 key<std::int64_t, "keepDays">>("write_external_backup"),
    blocking_row<&storage::list_external_backups, key<S, "path">>("list_external_backups"),
    blocking_row<&storage::hub_backup_once, state<SyncState>, key<S, "tag">>("hub_backup_once"),
    blocking_row<&syncs::split_write, app_handle, state<SyncState>,
                 body_reader<body_key<S, "index">, body_key<std::map<S, S>, "parts">,
                             body_key<std::vector<S>, "keep">>>("split_write"),
    blocking_row<&syncs::split_read, key<std::vector<S>, "names">>("split_read"),
    blocking_row<&syncs::push_mirror, state<SyncState>, key<S, "folder">>("push_mirror"),
    blocking_row<&syncs::pull_mirror, state<SyncState>, key<S, "folder">>("pull_mirror"),
    blocking_row<&syncs::get_mirror_saved_at, key<S, "folder">>("get_mirror_saved_at"),
    blocking_row<&syncs::backup_mirror, key<S, "destRoot">, key<S, "src">>("backup_mirror"),
});

}  // namespace lib::rows
