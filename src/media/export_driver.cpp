#include "src/media/export_driver.h"

#include <algorithm>
#include <cmath>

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

// Stand-in until the driver lands: the plain-cut rule as the driver states it.
namespace ffmpeg {
namespace {
bool near(double a, double b) {
  return std::fabs(a - b) < 1e-6;
}
}  // namespace

std::optional<std::vector<std::size_t>> plain_cut(const exportrec::ExportSpec& spec,
                                                  const std::vector<exportrec::ExportClip>& clips,
                                                  std::size_t adjust_count) {
  if (adjust_count > 0 || spec.alpha || still_ext(spec.codec) || is_nested(spec.codec) ||
      clips.empty())
    return std::nullopt;
  std::vector<std::size_t> list;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const auto& c = clips[i];
    if (c.kind == "audio") continue;
    if (c.kind != "video") return std::nullopt;
    const bool kf_empty = !c.kf || (c.kf->x.empty() && c.kf->y.empty() && c.kf->scale.empty() &&
                                    c.kf->scaleY.empty() && c.kf->rot.empty() &&
                                    c.kf->opacity.empty() && c.kf->volume.empty());
    if (c.still || c.freeze || c.reverse || c.fblend || c.matte_only || c.flip_h || c.flip_v ||
        c.gen || c.seq || c.matte || c.trkmat || (c.blend && !c.blend->empty()) || !c.fx.empty() ||
        !c.fx_pre.empty() || !c.ramp.empty() || !c.remap.empty() || !c.imgs.empty() ||
        !c.fx_segs.empty() || !c.matte_segs.empty() || c.room != 0 || c.src_room != 0 ||
        !kf_empty || !near(c.speed, 1) || !near(c.opacity, 1) || !near(c.scale, 1) ||
        (c.scale_y && !near(*c.scale_y, 1)) || !near(c.x, 0) || !near(c.y, 0) || !near(c.rot, 0) ||
        !near(c.fade_in, 0) || !near(c.fade_out, 0) || !near(c.lin_in, 0) || !near(c.lin_out, 0))
      return std::nullopt;
    list.push_back(i);
  }
  if (list.empty()) return std::nullopt;
  std::stable_sort(list.begin(), list.end(),
                   [&](std::size_t a, std::size_t b) { return clips[a].at < clips[b].at; });
  const double h = 0.5 / std::max(spec.fps, 1.0);
  double end = 0;
  for (std::size_t i : list) {
    if (clips[i].at < end - h || clips[i].at < -h) return std::nullopt;
    end = clips[i].at + (clips[i].out - clips[i].in);
  }
  return list;
}

}  // namespace ffmpeg
