#pragma once
// What the layer knows about running jobs (cancel flags, stages, encoders, latest ratios) and
// the one progress event, `ffmpeg:progress`.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "src/core/app.h"
#include "src/media/tools.h"
#include "src/shell/json.h"

namespace ffmpeg {

// The share of the job's bar that the current run covers.
struct Stage {
  double start = 0;
  double end = 1;
};

struct ProgressEvent {
  std::string job;
  std::optional<std::string> enc;
  double ratio = 0;
  bool done = false;
  std::optional<std::string> error;
};
jsonx::json to_json(const ProgressEvent& event);

inline constexpr std::string_view PROGRESS_EVENT = "ffmpeg:progress";
inline constexpr std::string_view CANCELLED_TEXT = "cancelled";

CancelFlag begin_job(FfmpegState& state, const std::string& job);
void end_job(FfmpegState& state, const std::string& job);

void set_job_stage(const std::string& job, std::optional<Stage> stage);
void set_job_encoder(const std::string& job, std::optional<std::string> encoder);
std::optional<Stage> job_stage(const std::string& job);
std::optional<std::string> job_encoder(const std::string& job);
void set_job_ratio(const std::string& job, double ratio);
void forget_job_ratio(const std::string& job);
// True once a run of the job has reported progress.
bool job_known(const std::string& job);
// The latest ratio a run of the job reported, or none before its first report.
std::optional<double> job_ratio(const std::string& job);

// The bar's position for time t of duration d within the stage; -1 without a duration.
double ratio_of(double t, double duration, Stage stage);

void emit_progress(lib::App& app, const ProgressEvent& event);
// The final event of a run; answers the result unchanged.
std::expected<void, std::string> emit_done(lib::App& app, const std::string& job,
                                           std::expected<void, std::string> result);

// Page command: sets the job's flag when it runs; null in every case.
jsonx::json ffmpeg_cancel(FfmpegState& state, std::string job);

// The exit clean-up: sets every job's flag and waits, checking every 100 ms, until no job is
// left or the limit has passed. True when none is left.
bool stop_all_jobs(FfmpegState& state, std::chrono::milliseconds limit);

}  // namespace ffmpeg
