#pragma once
// The projects wing's page commands.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "src/core/dispatch.h"
#include "src/projects/projfs.h"
#include "src/projects/watcher.h"

namespace lib::rows {

// Project folders: file operations, link files, the folder listing and watching.
inline constexpr auto PROJFS = std::to_array<Row>({
    blocking_row<&projfs::projfs_put, key<S, "dir">, key<S, "name">, key<S, "base64Data">,
                 key<std::optional<bool>, "fresh">>("projfs_put"),
    blocking_row<&projfs::projfs_mkdir, key<S, "path">>("projfs_mkdir"),
    blocking_row<&projfs::projfs_default_folders, key<S, "root">>("projfs_default_folders"),
    blocking_row<&projfs::projfs_read_save, key<S, "path">>("projfs_read_save"),
    blocking_row<&projfs::projfs_stamp, key<S, "path">>("projfs_stamp"),
    blocking_row<&projfs::projfs_rename, key<S, "path">, key<S, "name">>("projfs_rename"),
    blocking_row<&projfs::projfs_link, key<S, "dir">, key<S, "original">>("projfs_link"),
    blocking_row<&projfs::projfs_link_tree, key<S, "src">, key<S, "dest">>("projfs_link_tree"),
    blocking_row<&projfs::projfs_resolve, key<std::vector<S>, "paths">>("projfs_resolve"),
    blocking_row<&projfs::projfs_relink_folder, key<std::vector<S>, "oldPaths">, key<S, "newDir">>(
        "projfs_relink_folder"),
    blocking_row<&projfs::projfs_scan, key<S, "dir">>("projfs_scan"),
    blocking_row<&projfs::projfs_watch, app_handle, key<std::vector<S>, "roots">>("projfs_watch"),
    sync_row<&projfs::projfs_watched>("projfs_watched"),
    sync_row<&projfs::projfs_unwatch>("projfs_unwatch"),
});

}  // namespace lib::rows
