/*
 * Ties the page's command names "ffmpeg_offer" and "ffmpeg_fetch" to their handlers, as blocking
 * rows in one compile-time table.
 */
#pragma once
// The FFmpeg download's page commands.

#include <array>

#include "src/core/dispatch.h"
#include "src/media/ffget.h"

namespace lib::rows {

inline constexpr auto FFGET = std::to_array<Row>({
    blocking_row<&ffget::ffmpeg_offer, state<FfmpegState>>("ffmpeg_offer"),
    blocking_row<&ffget::ffmpeg_fetch, app_handle, state<FfmpegState>>("ffmpeg_fetch"),
});

}  // namespace lib::rows
