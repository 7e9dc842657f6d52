#pragma once
// The projects wing's commands for the design-tool plug-in's media and the system font list.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/core/dispatch.h"
#include "src/projects/designtool_media.h"
#include "src/projects/fonts.h"

namespace lib::rows {

inline constexpr auto PROJECTS_MEDIA = std::to_array<Row>({
    sync_row<&designtool_media::figma_share_media, key<std::vector<S>, "paths">>(
        "figma_share_media"),
    blocking_row<&designtool_media::figma_read_media, key<S, "path">,
                 key<std::optional<std::int64_t>, "limit">>("figma_read_media"),
    blocking_row<&designtool_media::figma_plugin_dir>("figma_plugin_dir"),
    blocking_row<&fonts::list_system_fonts>("list_system_fonts"),
});

}  // namespace lib::rows
