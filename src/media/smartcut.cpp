#include "src/media/smartcut.h"

namespace ffmpeg {

// Declines every export until the keyframe planner is in: the driver then renders in full.
std::expected<double, std::string> smart_render(lib::App&, FfmpegState&, const FfmpegTools&,
                                                const exportrec::ExportSpec&,
                                                const std::vector<exportrec::ExportClip>&,
                                                const std::vector<exportrec::ExportAdjust>&,
                                                const std::string&, const std::filesystem::path&,
                                                const std::string&) {
  return std::unexpected(std::string("smart:skip"));
}

}  // namespace ffmpeg
