#pragma once
// The projects wing's page commands.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/core/dispatch.h"
#include "src/projects/project.h"
#include "src/projects/saves.h"

namespace lib::rows {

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

}  // namespace lib::rows
