/*
 * Declares the calls that turn a page request into one finished media file, and the small records
 * they hand back. The commands at the end take plain strings and numbers from the page, and the
 * typed functions above them do the same jobs for C++ callers. Every job reports through
 * std::expected, so a caller gets either the result or an error text and has to test which.
 * Building a command line is kept apart from running it: the functions returning Args take all
 * they need as parameters, and FfmpegState is passed only to the runs.
 */
#pragma once
// The page's long media jobs besides proxies: re-timed and alpha re-wrapped clips, reversed
// stretches, MP4 conversions and share copies. Each runs ffmpeg once (or once per attempt)
// through the runner under the page's job id, with progress and cancellation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/core/app.h"
#include "src/media/outargs.h"
#include "src/media/probe.h"
#include "src/media/tools.h"
#include "src/shell/json.h"

namespace ffmpeg {

// Says that the file has no video. These texts are views of literals and stay valid for the whole
// run, but need an explicit std::string to become the error of a std::expected below.
inline constexpr std::string_view NO_VIDEO_TEXT = "у файла нет видео";
// Says that the range is empty.
inline constexpr std::string_view EMPTY_RANGE_TEXT = "пустой диапазон";
// Says that the result may go only where the save window chose or into the export folder. It ends
// in a colon and a space so that a detail can be appended.
inline constexpr std::string_view DEST_REFUSED_TEXT =
    "файл результата можно записать только туда, что выбрано в окне сохранения, или в папку "
    "вывоза: ";
inline constexpr double REVERSE_LIMIT_S = 120;

// Pairs the path with its probe, so a caller that gets this record needs no second probe of the
// file.
struct InterpretResult {
  std::string path;
  MediaProbe info;
};
jsonx::json to_json(const InterpretResult& r);

// The folder name of a variant: "interp-NAME-FPSx1000-ALPHA-LOOPS".
std::string interpret_folder(std::string_view path, double fps, std::string_view alpha,
                             std::uint32_t loops);
// Source rate, sound and alpha arrive as parameters, so they have to be known before the command
// line is built.
Args interpret_args(std::string_view path, std::string_view alpha, std::uint32_t loops,
                    double source_fps, double fps, bool has_audio, bool has_alpha,
                    const std::filesystem::path& output);
std::expected<InterpretResult, std::string> interpret(lib::App& app, FfmpegState& state,
                                                      const std::string& job,
                                                      const std::string& path,
                                                      const std::string& alpha, double fps,
                                                      std::uint32_t loops);

// The stretch actually read: from max(in, 0) to out.
struct Stretch {
  // Both values start at zero, so a default Stretch is empty. An in of -2 and an out of 5 describe
  // the stretch with start 0 and length 5.
  double start = 0;
  double length = 0;
};
// Comes first in a reversal: the file name and the arguments are both made from the Stretch it
// returns, which keeps them on the same range.
std::expected<Stretch, std::string> reverse_stretch(double in, double out);
std::string reverse_file_name(std::string_view path, const Stretch& s);
Args reverse_args(std::string_view path, const Stretch& s, const std::filesystem::path& output);
std::expected<std::string, std::string> reverse_proxy(lib::App& app, FfmpegState& state,
                                                      const std::string& job,
                                                      const std::string& path, double in,
                                                      double out);

// Where a job may write a file the page names: a path a save dialog answered in this run
// (`chosen`, the path written or the name it was made from), or one inside the export folder;
// never the source itself.
std::expected<void, std::string> check_dest(std::string_view source,
                                            const std::filesystem::path& out,
                                            const std::filesystem::path& chosen);
// For a job that writes exactly the path that was asked for. When the written name was derived
// from the chosen one, use the form with three arguments, or the derived name would be looked up
// as if it were the chosen one.
inline std::expected<void, std::string> check_dest(std::string_view source,
                                                   const std::filesystem::path& out) {
  return check_dest(source, out, out);
}

std::expected<std::string, std::string> to_mp4(lib::App& app, FfmpegState& state,
                                               const std::string& job, const std::string& path,
                                               const std::string& dest);

// The result depends on alpha as well as dest, so alpha has to be settled before the path can be
// known.
std::filesystem::path share_proxy_path(const std::filesystem::path& dest, bool alpha);
std::expected<std::string, std::string> share_proxy(lib::App& app, FfmpegState& state,
                                                    const std::string& job, const std::string& path,
                                                    const std::string& dest);

// The size limit is in bytes and 64 bits wide, so limits above 4 GiB can be passed.
Args share_video_args(std::string_view path, bool vfr, std::uint64_t max_bytes,
                      const std::filesystem::path& output);
// Carries the size and the over flag beside the path, so a result can be reported as a success and
// still be marked as over.
struct ShareVideo {
  std::string path;
  std::uint64_t bytes = 0;
  bool over = false;
};
jsonx::json to_json(const ShareVideo& r);
std::expected<ShareVideo, std::string> share_video(lib::App& app, FfmpegState& state,
                                                   const std::string& job, const std::string& path,
                                                   const std::string& dest,
                                                   std::uint64_t max_bytes);

// Page commands.
std::expected<jsonx::json, std::string> ffmpeg_interpret(lib::App& app, FfmpegState& state,
                                                         std::string job, std::string path,
                                                         double fps, std::string alpha,
                                                         std::uint32_t loops);
// The page commands take their strings by value, so each call owns its copies and does not depend
// on the caller's buffers.
std::expected<std::string, std::string> ffmpeg_reverse_proxy(lib::App& app, FfmpegState& state,
                                                             std::string job, std::string path,
                                                             double in, double out);
std::expected<std::string, std::string> ffmpeg_to_mp4(lib::App& app, FfmpegState& state,
                                                      std::string job, std::string path,
                                                      std::string dest);
std::expected<std::string, std::string> ffmpeg_share_proxy(lib::App& app, FfmpegState& state,
                                                           std::string job, std::string path,
                                                           std::string dest);
// Returns JSON where the typed share_video returns a ShareVideo; to_json above is the conversion
// between the two.
std::expected<jsonx::json, std::string> ffmpeg_share_video(lib::App& app, FfmpegState& state,
                                                           std::string job, std::string path,
                                                           std::string dest,
                                                           std::uint64_t max_bytes);

}  // namespace ffmpeg
