#pragma once
// The encoders the program asks about: which of them a build lists, the software encoder of an
// export codec id, the rate modes each accepts, two-pass arguments, and the page's status and
// encoder test.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/media/tools.h"
#include "src/shell/json.h"

namespace ffmpeg {

inline constexpr std::array<std::string_view, 11> HARDWARE_ENCODERS = {
    "h264_nvenc",        "hevc_nvenc",        "h264_qsv",  "hevc_qsv", "h264_amf", "hevc_amf",
    "h264_videotoolbox", "hevc_videotoolbox", "av1_nvenc", "av1_qsv",  "av1_amf"};
inline constexpr std::array<std::string_view, 12> SOFTWARE_ENCODERS = {
    "gif",  "libwebp_anim", "libwebp",   "ffv1",      "tiff",      "libmp3lame",
    "flac", "libopus",      "pcm_s24le", "pcm_f32le", "libsvtav1", "libaom-av1"};

inline constexpr std::string_view BAD_ENCODER_TEXT = "недопустимое имя кодера";

// The "-encoders" listing, run once per ffmpeg file (path and modification time).
std::string encoders_cached(const std::filesystem::path& ffmpeg);
// The names, in their order, that stand as whole words in the text.
std::vector<std::string> encoders_present(std::span<const std::string_view> names,
                                          std::string_view text);
std::vector<std::string> encoder_rows(const std::filesystem::path& ffmpeg);
std::string av1_software_encoder(const std::filesystem::path& ffmpeg, std::string_view fallback);
std::string software_encoder(std::string_view codec_id);
bool rate_mode_supported(std::string_view encoder, std::string_view mode);
std::vector<std::string> pass_args(std::vector<std::string> args, int pass,
                                   const std::filesystem::path& log);

// The limit of an encoder's trial run before its group is killed (20 s).
std::chrono::milliseconds encoder_test_limit();
void set_encoder_test_limit_for_test(std::chrono::milliseconds limit);

// Page commands.
jsonx::json ffmpeg_status(FfmpegState& state);
std::expected<bool, std::string> ffmpeg_test_encoder(FfmpegState& state, std::string encoder);

}  // namespace ffmpeg
