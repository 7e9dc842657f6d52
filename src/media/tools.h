#pragma once
// The FFmpeg layer's shared state and the resolution of a working ffmpeg/ffprobe pair.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/json.h"

namespace ffmpeg {

struct FfmpegTools {
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
  std::string version;
  std::string origin;      // "settings", "download", "resources", "app" or "path"
  std::string script_opt;  // "-filter_complex_script" or "-/filter_complex"
};

struct FfmpegCandidate {
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
  std::string origin;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view NOT_FOUND_TEXT =
    "ffmpeg не найден: укажите путь к ffmpeg.exe в настройках или установите его в системе";

}  // namespace ffmpeg

// One per running app. Each field has its own mutex, held only to read or replace it.
class FfmpegState {
 public:
  // Running jobs: a fresh flag replaces an older one under the same id, unless the job is held:
  // then every run gets the held flag and its end leaves the flag in place.
  ffmpeg::CancelFlag begin_job(const std::string& job);
  void end_job(const std::string& job);
  // A job that spans several runs (an export) takes its flag once and holds it to its end, so a
  // cancel between two runs is seen by the next one. Holds under one id nest.
  ffmpeg::CancelFlag hold_job(const std::string& job);
  void release_job(const std::string& job);
  // The flag held for the job, or none.
  ffmpeg::CancelFlag held_flag(const std::string& job);
  // Sets the job's flag; false when no such job runs.
  bool cancel_job(const std::string& job);
  // Sets every flag; the number of jobs running.
  std::size_t cancel_all();
  std::size_t jobs_running();

  std::optional<std::string> custom_path();
  void set_custom_path(std::optional<std::string> path);

  std::optional<ffmpeg::FfmpegTools> cached_tools();
  void cache_tools(ffmpeg::FfmpegTools tools);
  void forget_tools();

 private:
  std::mutex flags_mu_;
  std::map<std::string, ffmpeg::CancelFlag> job_flags_;
  std::map<std::string, std::size_t> job_holds_;
  std::mutex path_mu_;
  std::optional<std::string> custom_path_;
  std::mutex cache_mu_;
  std::optional<ffmpeg::FfmpegTools> tools_cache_;
};

namespace ffmpeg {

// Runs wait here between their checks of the process; a cancel or the end of a run's output
// wakes them at once instead of at the end of the nap.
void nap(std::chrono::milliseconds limit, const std::function<bool()>& done);
void wake_runs();

// The working pair, from the cache or found anew (runs programs: worker threads only).
std::expected<FfmpegTools, std::string> tools(FfmpegState& state);
void forget(FfmpegState& state);
// The search list for a custom path (blank counts as none).
std::vector<FfmpegCandidate> candidates(const std::optional<std::string>& custom_path);
// The first line of "-version", trimmed; nothing when it does not start, fails or hangs.
std::optional<std::string> version_of(const std::filesystem::path& executable);
// One network-log line per executable and missing library.
void log_dyld_failure(const std::filesystem::path& executable, std::string_view error_output);

// How long a found program may take to answer "-version" before its group is killed.
std::chrono::milliseconds version_limit();
void set_version_limit_for_test(std::chrono::milliseconds limit);

// The private folder for the layer's temporary files: made with mkdtemp, 0700, under the cache
// folder, once per run of the program (again when it has gone). The system's error text when
// it cannot be made.
std::expected<std::filesystem::path, std::string> temp_dir();
// Removes the folder (the exit clean-up).
void remove_temp_dir();

// An input path as ffmpeg must read it: "file:" + the absolute path, so no name is read as a
// protocol or an option.
std::string file_input(std::string_view path);

// Page commands.
jsonx::json ffmpeg_set_path(FfmpegState& state, std::optional<std::string> path);
// What a path the user gives for ffmpeg is, without taking it: {ok, why, version}; why is
// "relative" (not a full path), "missing" (nothing there), "not_file", "norun" (there, but it does
// not answer "-version": no program, no rights, or the system refused it), "no_probe" (no working
// ffprobe beside it), null when ok.
jsonx::json ffmpeg_check_path(std::string path);
std::string ffmpeg_license();

}  // namespace ffmpeg
