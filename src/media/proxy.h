#pragma once
// Playback proxies: the proxy folder and the cache name every file derived from a source uses,
// the argument lists of the ordinary and the view proxy, image-sequence frames, and the proxy
// command.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/app.h"
#include "src/media/export_records.h"
#include "src/media/outargs.h"
#include "src/media/probe.h"
#include "src/media/tools.h"
#include "src/shell/json.h"

namespace ffmpeg {

struct ProxyResult {
  std::string path;
  bool cached = false;
  MediaProbe info;
  std::string encoder;
};
jsonx::json to_json(const ProxyResult& r);

inline constexpr std::string_view VIEW_HW_ENCODERS[] = {"h264_nvenc", "h264_qsv", "h264_amf",
                                                        "h264_videotoolbox"};

// <storage root>/files/_proxies, created on every call.
std::expected<std::filesystem::path, std::string> proxy_dir(lib::App& app);
// 16 hex digits of SipHash-1-3 over the lower-cased path, 0xFF, and the size and modification
// second when the file's status can be read.
std::string proxy_name(std::string_view path);
std::vector<std::filesystem::path> sequence_files(const std::filesystem::path& dir,
                                                  std::string_view pattern);

void h264_proxy_args(Args& list);
// The path the image reader expands for a sequence: the folder's own "%" doubled, so only the
// pattern's counter counts; the bytes of the names as they are.
std::string sequence_path(const exportrec::SeqSpec& seq);
// The input of an image sequence: the image2 reader at the rate, from its first number, on the
// sequence's absolute path given as every input is (ffmpeg::input_args).
Args sequence_input(const exportrec::SeqSpec& seq, double rate);
Args proxy_filter(Args inputs, const std::filesystem::path& output, bool alpha, bool vfr,
                  std::optional<bool> untagged);
Args view_proxy_args(Args inputs, const std::filesystem::path& output, const MediaProbe& probe,
                     std::string_view encoder);

// The hardware view encoder to try for this ffmpeg: the first listed one that has not failed
// in this run; empty when none is left.
std::string view_hw_encoder(const std::filesystem::path& ffmpeg,
                            const std::vector<std::string>& listed);
// Remembers until exit that the encoder failed with this ffmpeg.
void note_hw_failure(const std::filesystem::path& ffmpeg, std::string_view encoder);
void forget_hw_failures_for_test();

std::expected<ProxyResult, std::string> make_proxy(lib::App& app, FfmpegState& state,
                                                   const std::string& job, const std::string& path,
                                                   const std::optional<exportrec::SeqSpec>& seq,
                                                   bool view);

// Page command.
std::expected<jsonx::json, std::string> ffmpeg_make_proxy(lib::App& app, FfmpegState& state,
                                                          std::string job, std::string path,
                                                          std::optional<exportrec::SeqSpec> seq,
                                                          std::optional<bool> view);

}  // namespace ffmpeg
