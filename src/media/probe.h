#pragma once
// What ffprobe says about a media file, reduced to the fourteen values the program uses.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/media/export_records.h"
#include "src/media/tools.h"
#include "src/shell/json.h"

namespace ffmpeg {

struct MediaProbe {
  double duration = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  bool has_video = false;
  bool has_audio = false;
  std::string codec;
  bool alpha = false;
  bool untagged = false;
  std::string profile;
  std::string pix_fmt;
  std::int32_t rotation = 0;
  bool vfr = false;
  std::string audio_codec;
};
jsonx::json to_json(const MediaProbe& probe);

struct VideoStreamInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool plain = false;  // 8-bit 4:2:0 BT.709 limited range, or untagged video read as such
};

// Runs ffprobe on the file (worker threads only): only on a regular file (a pipe or a device
// at the path would hold it for good), and within probe_limit (its group is killed after it).
std::expected<MediaProbe, std::string> probe(FfmpegState& state, std::string_view path);
std::chrono::milliseconds probe_limit();
void set_probe_limit_for_test(std::chrono::milliseconds limit);
// The reduction of "-show_format -show_streams" JSON; never fails.
MediaProbe parse_probe(const jsonx::json& doc);
bool is_untagged(const jsonx::json& doc);
VideoStreamInfo video_stream_info(const jsonx::json& doc);
double parse_rate(std::string_view rate);

// Before an export: the source facts of every video clip with a file source (untagged,
// src_pass, src_w, src_h) from one ffprobe of its streams per distinct path, overwriting what
// the page sent; a source ffprobe cannot read gives false, false, 0, 0. The same run marks muted
// a clip that would sound but whose file has no audio stream, so the graph never asks for one.
void probe_streams(const std::filesystem::path& ffprobe, std::vector<exportrec::ExportClip>& clips);

// Page command.
std::expected<jsonx::json, std::string> ffmpeg_probe(FfmpegState& state, std::string path);

}  // namespace ffmpeg
