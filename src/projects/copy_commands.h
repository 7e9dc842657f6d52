/*
 * Builds the compile-time table that ties page command names to the C++ functions for copy jobs,
 * zip collecting and the view cache. Each row lists where the arguments come from in the order of
 * the function's parameters: the app and the abort registry are supplied by the program, the rest
 * are read from the page's message by key. Renaming a key or a command here therefore breaks the
 * page code that sends it.
 */
#pragma once
// The projects wing's page commands for copy jobs, collected archives and the view cache.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/core/abort.h"
#include "src/core/dispatch.h"
#include "src/projects/collect.h"
#include "src/projects/copyjob.h"
#include "src/projects/viewcache.h"

namespace lib::rows {

// copy_cancel only raises a flag under a short lock, so it can be a sync row. It acts on copyjob's
// own flags; export_copy polls Aborts instead and is not stopped by it.
inline constexpr auto COPIES = std::to_array<Row>({
    sync_row<&copyjob::copy_cancel, key<S, "job">>("copy_cancel"),
    blocking_row<&copyjob::export_copy, app_handle, state<Aborts>, key<S, "job">,
                 key<std::vector<copyjob::CopyItem>, "items">>("export_copy"),
    blocking_row<&copyjob::copy_export_to, key<S, "src">, key<S, "dir">, key<S, "name">>(
        "copy_export_to"),
    blocking_row<&collect::collect_zip, app_handle, state<Aborts>, key<S, "job">, key<S, "out">,
                 key<std::vector<collect::ZipItem>, "items">,
                 key<std::vector<collect::ZipDoc>, "docs">,
                 key<std::optional<std::vector<S>>, "pool">, key<std::optional<S>, "poolPrefix">>(
        "collect_zip"),
    blocking_row<&collect::collect_unzip, key<S, "path">>("collect_unzip"),
    blocking_row<&collect::collect_free_zip, key<S, "parent">, key<S, "name">>("collect_free_zip"),
    blocking_row<&viewcache::view_cache_put, key<S, "comp">, key<std::uint32_t, "index">,
                 key<S, "hash">, key<S, "src">, key<std::optional<double>, "limitBytes">>(
        "view_cache_put"),
    blocking_row<&viewcache::view_cache_list, key<S, "comp">>("view_cache_list"),
    blocking_row<&viewcache::view_cache_size>("view_cache_size"),
    blocking_row<&viewcache::view_cache_clear, key<std::optional<S>, "comp">>("view_cache_clear"),
    blocking_row<&viewcache::view_cache_touch, key<S, "path">>("view_cache_touch"),
});

}  // namespace lib::rows
