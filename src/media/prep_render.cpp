#include "src/media/prep_render.h"

#include <sys/stat.h>

#include <algorithm>

#include "src/media/progress.h"
#include "src/media/runner.h"
#include "src/media/tools.h"

namespace ffmpeg {

namespace fs = std::filesystem;
using jsonx::json;

namespace {

// A non-negative integer member by its low 32 bits; none for anything else.
std::optional<std::uint32_t> low_u32(const json& snapshot, const char* key) {
  if (!snapshot.is_object()) return std::nullopt;
  auto it = snapshot.find(key);
  if (it == snapshot.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  const std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::uint32_t even_side(std::optional<std::uint32_t> v) {
  if (!v || *v < 4) return 2;
  return *v & ~1u;
}

std::string kbit(std::uint64_t k) {
  return std::to_string(k) + "k";
}

// The input must be a file the user has: a path that ffmpeg could read as a protocol, an
// option or a folder never reaches it.
bool plain_input(const std::string& input) {
  if (input.empty() || !fs::path(input).is_absolute()) return false;
  struct stat st {};
  return ::stat(input.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, std::string> transcode(lib::App& app, const std::string& job,
                                           const PrepRequest& prep) {
  const TranscodeParams params = transcode_params(prep.snapshot);
  if (!plain_input(params.input)) return std::unexpected(std::string("input"));
  FfmpegState& state = app.state<FfmpegState>();
  auto found = tools(state);
  if (!found) return std::unexpected(std::move(found.error()));
  return run_with_progress(app, state, found->ffmpeg, transcode_args(params, prep.out), prep.dur,
                           job, fs::path(prep.out));
}

}  // namespace

TranscodeParams transcode_params(const json& snapshot) {
  TranscodeParams p;
  if (snapshot.is_object()) {
    auto it = snapshot.find("input");
    if (it != snapshot.end() && it->is_string()) p.input = it->get<std::string>();
  }
  p.w = even_side(low_u32(snapshot, "w"));
  p.h = even_side(low_u32(snapshot, "h"));
  p.kbps = std::max<std::uint32_t>(low_u32(snapshot, "kbps").value_or(100), 100);
  p.akbps = std::clamp<std::uint32_t>(low_u32(snapshot, "akbps").value_or(64), 64, 320);
  return p;
}

std::vector<std::string> transcode_args(const TranscodeParams& params, const fs::path& out) {
  const std::uint64_t k = params.kbps;
  std::vector<std::string> a = {"-hide_banner", "-y"};
  const std::vector<std::string> input = media_input_args(params.input);
  a.insert(a.end(), input.begin(), input.end());
  const std::string scale = "scale=" + std::to_string(params.w) + ":" + std::to_string(params.h) +
                            ":flags=lanczos,format=yuv420p";
  a.insert(a.end(),
           {"-map",      "0:v:0",   "-map",     "0:a:0?",           "-vf",        scale,
            "-c:v",      "libx264", "-preset",  "medium",           "-profile:v", "high",
            "-b:v",      kbit(k),   "-maxrate", kbit(3 * k / 2),    "-bufsize",   kbit(2 * k),
            "-c:a",      "aac",     "-b:a",     kbit(params.akbps), "-movflags",  "+faststart",
            out.string()});
  return a;
}

std::expected<void, std::string> prep_render(lib::App& app, const std::string& key,
                                             const PrepRequest& prep, const PrepSeams& seams) {
  (void)seams;
  const fs::path out(prep.out);
  if (out.parent_path().empty() || !out.has_filename()) return std::unexpected(std::string("out"));
  const std::string job = "fb-" + key;
  std::expected<void, std::string> result;
  if (prep.kind == "transcode")
    result = transcode(app, job, prep);
  else
    result = std::unexpected(std::string("kind"));
  forget_job_ratio(job);
  return result;
}

}  // namespace ffmpeg
