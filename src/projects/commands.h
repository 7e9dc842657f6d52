#pragma once
// The projects wing's page commands.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/core/dispatch.h"
#include "src/projects/moves.h"
#include "src/projects/project.h"
#include "src/projects/projmedia.h"
#include "src/projects/projfs.h"
#include "src/projects/saves.h"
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

// Project packages, roots and areas, unit homes, project and hub documents.
inline constexpr auto PACKAGES = std::to_array<Row>({
    blocking_row<&project::vornproject_create, key<S, "parent">, key<S, "folder">,
                 key<S, "fileStem">, key<std::vector<S>, "areas">,
                 key<std::optional<bool>, "flat">>("vornproject_create"),
    blocking_row<&project::vornproject_add_area, key<S, "root">, key<S, "area">>(
        "vornproject_add_area"),
    blocking_row<&project::vornproject_read, key<S, "path">>("vornproject_read"),
    blocking_row<&project::vornproject_write, body_key<S, "path">,
                 body_key<std::map<S, S>, "entries">>("vornproject_write"),
    blocking_row<&project::vornproject_free_name, key<S, "parent">, key<S, "name">>(
        "vornproject_free_name"),
    blocking_row<&project::vornproject_roots_exist, key<std::vector<S>, "roots">>(
        "vornproject_roots_exist"),
    blocking_row<&project::vornproject_inside, key<S, "root">, key<S, "path">>(
        "vornproject_inside"),
    blocking_row<&project::proj_home_find, key<S, "dir">>("proj_home_find"),
    sync_row<&project::vornproject_pending>("vornproject_pending"),
    blocking_row<&saves::unit_home_read, app_handle, key<S, "root">, key<S, "file">,
                 key<std::optional<S>, "job">, key<std::optional<bool>, "bind">>("unit_home_read"),
    blocking_row<&saves::unit_home_write, body_key<S, "root">, body_key<S, "file">,
                 body_key<std::map<S, S>, "entries">, body_key<std::optional<bool>, "bind">>(
        "unit_home_write"),
    blocking_row<&saves::project_make, key<S, "parent">, key<S, "name">>("project_make"),
    blocking_row<&saves::project_read, key<S, "dir">>("project_read"),
    blocking_row<&saves::project_write, body_key<S, "dir">, body_key<S, "text">>("project_write"),
    blocking_row<&saves::hub_read, key<S, "path">>("hub_read"),
    blocking_row<&saves::hub_write, body_key<S, "path">, body_key<S, "text">>("hub_write"),
});

// Moving, placing and collecting files in project folders; renaming, moving and trashing
// project files; the media of a project folder.
inline constexpr auto MOVES = std::to_array<Row>({
    blocking_row<&projfs::projfs_move_file, key<S, "src">, key<S, "dir">>("projfs_move_file"),
    blocking_row<&projfs::projfs_move_tree, key<S, "src">, key<S, "dest">>("projfs_move_tree"),
    blocking_row<&projfs::projfs_place, app_handle, key<S, "dir">, key<S, "src">,
                 key<bool, "link">, key<std::optional<S>, "job">>("projfs_place"),
    blocking_row<&projfs::projfs_collect, key<std::vector<S>, "files">, key<S, "dest">>(
        "projfs_collect"),
    blocking_row<&project::vornproject_rename_file, key<S, "file">, key<S, "stem">>(
        "vornproject_rename_file"),
    blocking_row<&project::vornproject_move, key<S, "from">, key<S, "toParent">,
                 key<S, "name">>("vornproject_move"),
    blocking_row<&project::os_trash_in_project, key<S, "root">, key<S, "path">>(
        "os_trash_in_project"),
    blocking_row<&project::project_find_media, key<S, "dir">, key<S, "name">>(
        "project_find_media"),
    blocking_row<&project::project_media_put, key<S, "dir">, key<S, "src">>("project_media_put"),
    blocking_row<&project::project_alive, key<S, "dir">>("project_alive"),
    blocking_row<&project::project_size, key<S, "dir">>("project_size"),
});

}  // namespace lib::rows
