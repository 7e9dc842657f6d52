#pragma once
// The montage export: the driver behind `ffmpeg_export`. It names the output in the export
// folder, probes the sources, measures loudness when asked, then tries a smart cut, the hardware
// encoder the page named and last the software encoder, each attempt into a work file beside the
// target that replaces it only when whole.

#include <atomic>
#include <cstddef>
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
#include "src/media/runner.h"
#include "src/media/tools.h"
#include "src/shell/json.h"

namespace ffmpeg {

// The `ffmpeg_export` commands running now. The feedback exchange's preparation holds back while
// it is above 0.
extern std::atomic<std::int64_t> USER_EXPORTS;

// The one cancel flag of an export: taken once when the export starts and held to its end. Every
// run under the job watches it: the runner's runs take this flag instead of a fresh one, and
// children started outside the runner (the measuring pass, the smart cut's checks) go through
// run_watched with it. So a cancel between two runs is seen by the next, which then starts nothing.
class HeldJob {
 public:
  HeldJob(FfmpegState& state, std::string job);
  ~HeldJob();
  HeldJob(const HeldJob&) = delete;
  HeldJob& operator=(const HeldJob&) = delete;
  const CancelFlag& flag() const { return flag_; }
  bool cancelled() const { return flag_->load(); }

 private:
  FfmpegState& state_;
  std::string job_;
  CancelFlag flag_;
};
// The flag an export holds for `job`; a flag nobody sets when the job is not held.
CancelFlag job_flag(FfmpegState& state, const std::string& job);

struct ExportResult {
  std::string path;
  bool fell_back = false;
  std::string encoder;
  double smart = 0;
  std::string smart_note;
};
// Keys in the order path, fell_back, encoder, smart, smart_note; a smart that is not finite is
// null.
jsonx::json to_json(const ExportResult& r);

inline constexpr std::string_view NO_CLIPS_TEXT = "на таймлайне нет клипов";
inline constexpr std::string_view EMPTY_NAME_TEXT = "имя файла пустое";
inline constexpr std::string_view NO_SOUND_TEXT = "в экспорте нет звука";
// "{}" is the key at fault.
inline constexpr std::string_view BAD_SPEC_TEXT = "неверное описание экспорта: {}";
inline constexpr std::string_view SMART_SKIP_TEXT = "smart:skip";
inline constexpr std::string_view SMART_FAILED_LOG = "умный рендер не удался, рендер обычный: ";

// Adds one to USER_EXPORTS for the call, reads the storage root and renders into its export
// folder (files/_export).
std::expected<ExportResult, std::string> export_to_dir(lib::App& app, FfmpegState& state,
                                                       const std::string& job,
                                                       exportrec::ExportSpec spec,
                                                       std::vector<exportrec::ExportClip> clips,
                                                       std::vector<exportrec::ExportAdjust> adjust);
std::expected<ExportResult, std::string> render_export(lib::App& app, FfmpegState& state,
                                                       const std::string& job,
                                                       exportrec::ExportSpec spec,
                                                       std::vector<exportrec::ExportClip> clips,
                                                       std::vector<exportrec::ExportAdjust> adjust,
                                                       const std::filesystem::path& out_dir);

// One run, or two passes for libx264 and libx265 at a "vbr2" bit rate (stages (0, 0.5) and
// (0.5, 1), pass logs under a prefix of this run's own in temp_dir(), removed after).
// `output` is the file the last run writes; `finish` runs after it went well.
std::expected<void, std::string> two_pass(lib::App& app, FfmpegState& state,
                                          const std::filesystem::path& ffmpeg, Args args,
                                          std::string_view encoder,
                                          const exportrec::ExportSpec& spec, const std::string& job,
                                          std::optional<std::filesystem::path> output,
                                          const Finish& finish = {},
                                          Attempt attempt = Attempt::Final);

// The clips (positions in `clips`, by `at`) when the timeline is a plain sequence of cuts of
// unchanged video clips; none otherwise.
std::optional<std::vector<std::size_t>> plain_cut(const exportrec::ExportSpec& spec,
                                                  const std::vector<exportrec::ExportClip>& clips,
                                                  std::size_t adjust_count);
// A JSON number, or a string holding one (loudnorm prints its figures as strings).
std::optional<double> json_number(const jsonx::json& v);
// The loudnorm report in ffmpeg's error output: the JSON block from the last "{", its five
// figures all there and finite; none otherwise.
std::optional<exportrec::LoudStats> loudness_report(std::string_view error_output);
// The folder and frame-name stem of an image-sequence export: the safe name without an
// extension of up to 5 bytes (clip.mp4 gives clip; take.backup stays whole).
std::string sequence_stem(std::string_view safe_name);
Args clone_args(const Args& args);

// Page command.
std::expected<jsonx::json, std::string> ffmpeg_export(
    lib::App& app, FfmpegState& state, std::string job, exportrec::ExportSpec spec,
    std::vector<exportrec::ExportClip> clips,
    std::optional<std::vector<exportrec::ExportAdjust>> adjust);

}  // namespace ffmpeg
