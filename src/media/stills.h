#pragma once
// Short one-shot runs the page waits for without a job: the audio copy, posters, thumbnail
// strip frames and the waveform's peak levels.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/app.h"
#include "src/media/tools.h"
#include "src/shell/json.h"

namespace ffmpeg {

inline constexpr std::string_view AUDIO_COPY_FAILED_TEXT = "audio copy failed";
inline constexpr std::string_view NO_FRAME_TEXT = "не удалось снять кадр";
inline constexpr std::uint32_t POSTER_WIDTH = 480;
inline constexpr std::uint64_t WAVEFORM_MIN = 16;
inline constexpr std::uint64_t WAVEFORM_MAX = 400000;

std::expected<std::string, std::string> audio_copy(lib::App& app, FfmpegState& state,
                                                   const std::string& path);

std::expected<std::string, std::string> poster(lib::App& app, FfmpegState& state,
                                               const std::string& path);

// What one strip extraction needs.
struct FrameContext {
  std::filesystem::path ffmpeg;
  std::string source;
  std::uint32_t height = 0;
  std::filesystem::path file;  // where ffmpeg writes the frame
};
bool strip_frame(const FrameContext& ctx, double t);
// The times to try after a failure at t: D is the measured video duration, when known.
std::vector<double> fallback_times(double t, std::optional<double> duration);
std::expected<std::vector<std::string>, std::string> strip_frames(lib::App& app, FfmpegState& state,
                                                                  const std::string& path,
                                                                  const std::vector<double>& times,
                                                                  std::uint32_t height);

// How much of the decoded sound a waveform holds in memory (over 17 minutes at 8000 samples a
// second); the rest goes through a scratch file.
inline constexpr std::size_t WAVEFORM_HELD = std::size_t{16} << 20;
// The peak level of each of n equal buckets of 16-bit little-endian mono samples, `bytes` bytes
// in all: first those held in memory, then the rest read in one pass from fd (none when fd is
// negative).
std::expected<std::vector<float>, int> bucket_peaks(std::span<const std::uint8_t> held, int fd,
                                                    std::uint64_t bytes, std::uint64_t buckets);
std::expected<jsonx::json, std::string> waveform(FfmpegState& state, const std::string& path,
                                                 std::uint64_t buckets);
// A level as the page reads it: the float's shortest decimal.
jsonx::json level_json(float level);

// Page commands.
std::expected<std::string, std::string> ffmpeg_audio_copy(lib::App& app, FfmpegState& state,
                                                          std::string path);
std::expected<std::string, std::string> ffmpeg_poster(lib::App& app, FfmpegState& state,
                                                      std::string path);
std::expected<std::vector<std::string>, std::string> ffmpeg_strip_frames(lib::App& app,
                                                                         FfmpegState& state,
                                                                         std::string path,
                                                                         std::vector<double> times,
                                                                         std::uint32_t height);
std::expected<jsonx::json, std::string> ffmpeg_waveform(FfmpegState& state, std::string path,
                                                        std::uint64_t buckets);

}  // namespace ffmpeg
