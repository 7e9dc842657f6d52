#pragma once
// Smart cut: an export that is only a sequence of untouched clips of H.264 sources already in
// the output's format is made by copying the compressed frames between two keyframes of each
// clip and encoding only the edges and the gaps, then joining the pieces by stream copy. The
// joined file is checked (frame count, a decode around every join) before it is handed over.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/app.h"
#include "src/media/export_records.h"
#include "src/media/outargs.h"
#include "src/media/tools.h"
#include "src/shell/json.h"

namespace ffmpeg {

// The refusal: the request does not qualify and nothing was written.
inline constexpr std::string_view SMART_SKIP = "smart:skip";

// What the keyframe probe learns of one source's first video stream.
struct SrcInfo {
  std::string codec;
  std::vector<double> keys;  // usable keyframe times, ascending
  double fps = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool cfr = false;
  bool bt709 = false;  // 8-bit 4:2:0, BT.709 limited range or untagged
};

// Renders the export into `output` (complete on success) and answers the seconds it copied.
// "smart:skip" when it declines the export, "cancelled" when the job's flag was set, any other
// text when it failed. Its runs go through the runner under `job`; it sets and clears the job's
// stage itself, and sends the job's final event when it answers a number or "cancelled" (none
// when it declines or fails: the full render that follows sends its own).
std::expected<double, std::string> smart_render(
    lib::App& app, FfmpegState& state, const FfmpegTools& tools, const exportrec::ExportSpec& spec,
    const std::vector<exportrec::ExportClip>& clips,
    const std::vector<exportrec::ExportAdjust>& adjust, const std::string& encoder,
    const std::filesystem::path& output, const std::string& job);

// "h264" when the output may take copied H.264 frames: no alpha, no 10-bit, no bitrate, the
// quality rate mode and an H.264 kind.
std::optional<std::string> smart_codec_of(const exportrec::ExportSpec& spec);

// ffprobe's streams and packets of the source; none when it cannot be run, fails, prints no
// JSON or has no video. The flag, once set, kills the probe (none).
std::optional<SrcInfo> probe_keyframes(const FfmpegTools& tools, const std::string& path,
                                       const CancelFlag& cancel = nullptr);
// The reduction of the probe's JSON.
std::optional<SrcInfo> keyframe_info(const jsonx::json& doc);

}  // namespace ffmpeg

namespace smartcut {

struct Packet {
  double time = 0;  // seconds from the stream's start
  bool key = false;
};
// One entry per packet with a readable "pts_time", in the order given.
std::vector<Packet> pts_times(const jsonx::json& packets, double start);
// The keyframe times a copy may start at, ascending: a keyframe followed by packets shown
// before it (leading pictures of an open GOP) is not one.
std::vector<double> clean_keys(const std::vector<Packet>& packets);

enum class Mode { Copy, Encode, Gap };
struct Piece {
  std::string clip_path;  // empty for a gap
  double seek = 0;        // source seconds the piece starts at
  std::uint64_t nframes = 0;
  Mode mode = Mode::Encode;
  bool operator==(const Piece&) const = default;
};
struct Plan {
  std::vector<Piece> pieces;
  bool copied = false;  // some clip has a copied stretch
};
// The output timeline cut into pieces, clip by clip in `order`.
Plan plan(const exportrec::ExportSpec& spec, std::span<const exportrec::ExportClip> clips,
          std::span<const std::size_t> order, const std::map<std::string, ffmpeg::SrcInfo>& infos,
          std::string_view family);

// The folder of the pieces beside the output: "_smart-" and the job id made a safe file name.
std::filesystem::path work_folder(const std::filesystem::path& output, std::string_view job);

// One piece's ffmpeg arguments, writing MPEG-TS to `path`: a copy from the keyframe with the
// Annex B filter, or an encode of the source or of the background at the export's quality,
// 8-bit 4:2:0 BT.709 limited range.
ffmpeg::Args piece_args(const Piece& piece, const exportrec::ExportSpec& spec,
                        std::string_view encoder, const std::filesystem::path& path);
// The join: the list's parts and the sound (when there is one) by stream copy, the H.264 colour
// description rewritten, cut to the export's length.
ffmpeg::Args join_args(const std::filesystem::path& list,
                       const std::optional<std::filesystem::path>& sound,
                       const exportrec::ExportSpec& spec, const std::filesystem::path& output);

// Turns the plan into `output` in the empty folder `tmp`: pieces, sound, list, join, checks.
// The copied seconds, or the runner's text, "cancelled", or a failed check's text (the output
// is then deleted).
std::expected<double, std::string> render(
    std::span<const Piece> pieces, const std::filesystem::path& tmp, std::uint64_t total,
    const std::string& job, lib::App& app, FfmpegState& state, const ffmpeg::FfmpegTools& tools,
    const exportrec::ExportSpec& spec, const std::string& encoder, double fps,
    std::span<const exportrec::ExportClip> clips, std::span<const exportrec::ExportAdjust> adjust,
    std::span<const std::size_t> order, const std::filesystem::path& output);

// The concat demuxer's list of the parts (path, frames): each path as its bytes inside single
// quotes, none of which may hold a line feed (checked by the caller).
std::string concat_list(std::span<const std::pair<std::filesystem::path, std::uint64_t>> parts,
                        double fps);
// Where the joined file must decode cleanly: after every copied piece and at every change of
// kind, in seconds.
std::vector<double> join_points(std::span<const Piece> pieces, double fps);

// Texts of the checks of the joined file.
inline constexpr std::string_view CHECK_FAILED_TEXT = "проверка файла: {}";
inline constexpr std::string_view FRAME_COUNT_TEXT = "кадров {} вместо {}";
inline constexpr std::string_view JOIN_TEXT = "склейка на {} с: {}";

}  // namespace smartcut
