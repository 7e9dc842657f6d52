#pragma once
// The smart cut: an export that only cuts H.264 sources, copied between keyframes and encoded
// only around the cuts.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "src/core/app.h"
#include "src/media/export_records.h"
#include "src/media/tools.h"

namespace ffmpeg {

// Renders the export into `output` (complete on success) and answers the seconds it copied.
// "smart:skip" when it declines the export, "cancelled" when the job's flag was set, any other
// text when it failed. Its runs go through the runner under `job`; it sets and clears the job's
// stage itself.
std::expected<double, std::string> smart_render(
    lib::App& app, FfmpegState& state, const FfmpegTools& tools, const exportrec::ExportSpec& spec,
    const std::vector<exportrec::ExportClip>& clips,
    const std::vector<exportrec::ExportAdjust>& adjust, const std::string& encoder,
    const std::filesystem::path& output, const std::string& job);

}  // namespace ffmpeg
