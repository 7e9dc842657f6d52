#pragma once
// The FFmpeg layer's page commands: the programs' path, status, licence, probe, encoder test and
// cancel.

#include <array>
#include <optional>
#include <string>

#include "src/core/dispatch.h"
#include "src/media/encoders.h"
#include "src/media/probe.h"
#include "src/media/progress.h"
#include "src/media/tools.h"

namespace lib::rows {

inline constexpr auto MEDIA = std::to_array<Row>({
    sync_row<&ffmpeg::ffmpeg_set_path, state<FfmpegState>, key<std::optional<S>, "path">>(
        "ffmpeg_set_path"),
    sync_row<&ffmpeg::ffmpeg_license>("ffmpeg_license"),
    blocking_row<&ffmpeg::ffmpeg_status, state<FfmpegState>>("ffmpeg_status"),
    blocking_row<&ffmpeg::ffmpeg_test_encoder, state<FfmpegState>, key<S, "encoder">>(
        "ffmpeg_test_encoder"),
    blocking_row<&ffmpeg::ffmpeg_probe, state<FfmpegState>, key<S, "path">>("ffmpeg_probe"),
    async_row<&ffmpeg::ffmpeg_cancel, state<FfmpegState>, key<S, "job">>("ffmpeg_cancel"),
});

}  // namespace lib::rows
