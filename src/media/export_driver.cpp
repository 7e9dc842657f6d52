#include "src/media/export_driver.h"

namespace ffmpeg {

std::atomic<std::int64_t> USER_EXPORTS{0};

HeldJob::HeldJob(FfmpegState& state, std::string job)
    : state_(state), job_(std::move(job)), flag_(state.hold_job(job_)) {}

HeldJob::~HeldJob() {
  state_.release_job(job_);
}

CancelFlag job_flag(FfmpegState& state, const std::string& job) {
  if (auto held = state.held_flag(job)) return held;
  return std::make_shared<std::atomic<bool>>(false);
}

}  // namespace ffmpeg
