/*
 * Keeps per-job progress facts in three process-wide tables and sends progress events to the page.
 * Each table is locked on its own, so a reader can see a new stage beside an old ratio. Cancel
 * flags live in FfmpegState instead, and the job functions here pass through to it.
 */
#include "src/media/progress.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

namespace ffmpeg {
namespace {

// Each table has its own lock, held for one lookup, insertion or removal.
template <class V>
struct Table {
  std::mutex mu;
  std::map<std::string, V> map;

  // No value means removal, so setters clear an entry by passing an empty optional.
  void put(const std::string& key, std::optional<V> value) {
    std::lock_guard lock(mu);
    if (value)
      map[key] = std::move(*value);
    else
      map.erase(key);
  }
  // Returns a copy, so the caller holds nothing inside the map once the lock is gone.
  std::optional<V> get(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
};

Table<Stage>& stages() {
  static Table<Stage> t;
  return t;
}
Table<std::string>& encoders() {
  static Table<std::string> t;
  return t;
}
Table<double>& ratios() {
  static Table<double> t;
  return t;
}

}  // namespace

jsonx::json to_json(const ProgressEvent& event) {
  jsonx::json j = jsonx::json::object();
  j["job"] = event.job;
  // A missing encoder leaves the key out, while a missing error is sent as null.
  if (event.enc) j["enc"] = *event.enc;
  j["ratio"] = event.ratio;
  j["done"] = event.done;
  j["error"] = event.error ? jsonx::json(*event.error) : jsonx::json(nullptr);
  return j;
}

CancelFlag begin_job(FfmpegState& state, const std::string& job) {
  return state.begin_job(job);
}

void end_job(FfmpegState& state, const std::string& job) {
  state.end_job(job);
}

void set_job_stage(const std::string& job, std::optional<Stage> stage) {
  stages().put(job, stage);
}

void set_job_encoder(const std::string& job, std::optional<std::string> encoder) {
  encoders().put(job, std::move(encoder));
}

std::optional<Stage> job_stage(const std::string& job) {
  return stages().get(job);
}

std::optional<std::string> job_encoder(const std::string& job) {
  return encoders().get(job);
}

void set_job_ratio(const std::string& job, double ratio) {
  ratios().put(job, ratio);
}

void forget_job_ratio(const std::string& job) {
  ratios().put(job, std::nullopt);
}

bool job_known(const std::string& job) {
  return ratios().get(job).has_value();
}

std::optional<double> job_ratio(const std::string& job) {
  return ratios().get(job);
}

// With a stage of 0.5 to 1, second 3 of 12 gives 0.5 + 0.5 * 0.25 = 0.625. Times outside the clip
// are held to the stage's ends, and a NaN duration also gives -1.
double ratio_of(double t, double duration, Stage stage) {
  if (!(duration > 0)) return -1;
  return stage.start + (stage.end - stage.start) * std::min(1.0, std::max(0.0, t / duration));
}

void emit_progress(lib::App& app, const ProgressEvent& event) {
  app.shell().emit(PROGRESS_EVENT, to_json(event));
}

std::expected<void, std::string> emit_done(lib::App& app, const std::string& job,
                                           std::expected<void, std::string> result) {
  // done is true for failures too; the error field tells the outcomes apart.
  ProgressEvent e{job, std::nullopt, result ? 1.0 : 0.0, true, std::nullopt};
  if (!result) e.error = result.error();
  emit_progress(app, e);
  return result;
}

jsonx::json ffmpeg_cancel(FfmpegState& state, std::string job) {
  state.cancel_job(job);
  return nullptr;
}

bool stop_all_jobs(FfmpegState& state, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Again on every check: a run that began after the first pass gets its own fresh flag.
  while (state.cancel_all() > 0) {
    // Checked after the flags are set, so even a zero limit asks the running jobs to stop once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace ffmpeg
