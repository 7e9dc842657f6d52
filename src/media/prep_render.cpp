/*
 * Carries out one prepared render, either a single file transcoded to H.264 and AAC or a montage
 * built from compositions. prep_render checks the output path, chooses the kind and drops the
 * job's stored ratio at the end. A montage renders its nested compositions in array order, feeds
 * each finished path into the ones after it, renders the main composition last and then deletes
 * the nested files. Snapshot fields are read leniently for a transcode, where bad numbers become
 * small defaults, while failures come back as error text.
 */
#include "src/media/prep_render.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "src/core/text.h"
#include "src/media/export_driver.h"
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
  // A number written with a fraction, such as 1280.0, is not an integer in the JSON sense and
  // gives none.
  if (it == snapshot.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are taken first, since one above the signed 64-bit range would not survive the
  // signed read below. Higher bits are dropped: 4294967297 gives 1.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  const std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The yuv420p output of transcode_args needs even sides, so 1081 becomes 1080. A missing side or
// one below 4 becomes 2, which keeps zero out of the scale filter, where it would mean the input
// size.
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
  // stat follows symbolic links, so a link to a regular file passes, while folders, devices and
  // pipes do not.
  return ::stat(input.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, std::string> transcode(lib::App& app, const std::string& job,
                                           const PrepRequest& prep) {
  const TranscodeParams params = transcode_params(prep.snapshot);
  // Checked before the tools are looked up, so a bad input is reported as "input" even when ffmpeg
  // is not available.
  if (!plain_input(params.input)) return std::unexpected(std::string("input"));
  FfmpegState& state = app.state<FfmpegState>();
  auto found = tools(state);
  if (!found) return std::unexpected(std::move(found.error()));
  return run_with_progress(app, state, found->ffmpeg, transcode_args(params, prep.out), prep.dur,
                           job, fs::path(prep.out));
}

// Returns a reference into object or to fallback itself, not a copy, so whichever it is must
// outlive the use of the result.
const json& member_or(const json& object, const char* key, const json& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

// One composition of the montage rendered into the folder under `name`: its clips swapped for
// the renders so far, its records read, a background render without smart cut or hardware.
std::expected<fs::path, std::string> render_comp(lib::App& app, const std::string& job,
                                                 const json& comp, const std::string& name,
                                                 bool nested,
                                                 const std::map<std::string, std::string>& paths,
                                                 const PrepSeams& seams, const fs::path& folder) {
  static const json EMPTY = json::array();
  // A copy, because remap rewrites the clips in place and the snapshot must stay as it was.
  json clips = member_or(comp, "clips", EMPTY);
  // Has to run before clips_from_value, or the export records would still point at the clips from
  // before the swap.
  if (auto swapped = seams.remap(clips, paths); !swapped) return std::unexpected(swapped.error());
  auto spec = exportrec::spec_from_value(member_or(comp, "spec", json()));
  if (!spec) return std::unexpected(std::move(spec.error()));
  auto list = exportrec::clips_from_value(clips);
  if (!list) return std::unexpected(std::move(list.error()));
  auto adjust = exportrec::adjust_from_value(member_or(comp, "adjust", EMPTY));
  if (!adjust) return std::unexpected(std::move(adjust.error()));
  std::string ext;
  // ffmpeg picks the container by the name: a nested render keeps the page's extension.
  if (nested) {
    ext = fs::path(spec->name).extension().string();
    if (ext.empty()) ext = ".mp4";
  }
  // The main composition comes with a name that already has its extension, so ext stays empty for
  // it.
  spec->name = name + ext;
  spec->background = true;
  spec->smart = false;
  spec->hw.reset();
  return export_with_state(app, job, std::move(*spec), std::move(*list), std::move(*adjust),
                           folder);
}

// The work sits in a lambda so that each early return inside it still passes through the removal
// of the nested files below.
std::expected<void, std::string> montage(lib::App& app, const std::string& key,
                                         const std::string& job, const PrepRequest& prep,
                                         const PrepSeams& seams) {
  const fs::path out(prep.out), folder = out.parent_path();
  std::map<std::string, std::string> paths;
  std::vector<fs::path> rendered;
  auto work = [&]() -> std::expected<void, std::string> {
    const json& nested = member_or(prep.snapshot, "nested", json());
    if (nested.is_array()) {
      // Nested files are named from the cleaned key and their index: a cleaned key of "abc" gives
      // "abc-n0", "abc-n1" and so on, which keeps them apart from each other within the folder.
      const std::string base = seams.safe_name(key) + "-n";
      for (std::size_t i = 0; i < nested.size(); ++i) {
        const json& comp = nested[i];
        const json& id = member_or(comp, "comp", json());
        auto made =
            render_comp(app, job, comp, base + std::to_string(i), true, paths, seams, folder);
        if (!made) return std::unexpected(std::move(made.error()));
        rendered.push_back(*made);
        // Recorded after each render, so a composition can use the ones before it in the array but
        // not those after it. If an id repeats, the later render replaces the earlier one in the
        // map.
        paths[id.is_string() ? id.get<std::string>() : std::string()] = made->string();
      }
    }
    // Rendered last, when paths holds every nested result. The name is made valid UTF-8 for the
    // export record, so it can differ from the real file name.
    auto made = render_comp(app, job, prep.snapshot, text::to_valid_utf8(out.filename().native()),
                            false, paths, seams, folder);
    if (!made) return std::unexpected(std::move(made.error()));
    // The export returns the path it really wrote. When that is not the requested one, the rename
    // puts the file where the caller expects it, and a failed rename fails the whole montage.
    if (*made == out) return {};
    std::error_code ec;
    fs::rename(*made, out, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  };
  auto result = work();
  // No nested render outlives the call, whatever ended it.
  for (const fs::path& p : rendered) {
    std::error_code ec;
    // Only files lying directly in the output folder are deleted. An error here is ignored, so
    // cleanup cannot turn a finished montage into a failure.
    if (p.parent_path() == folder) fs::remove(p, ec);
  }
  return result;
}

}  // namespace

std::expected<fs::path, std::string> export_with_state(lib::App& app, const std::string& job,
                                                       exportrec::ExportSpec spec,
                                                       std::vector<exportrec::ExportClip> clips,
                                                       std::vector<exportrec::ExportAdjust> adjust,
                                                       const fs::path& folder) {
  // Uses find, which gives a pointer that can be tested, so a missing state stops the program here
  // and is not dereferenced below.
  FfmpegState* state = app.states().find<FfmpegState>();
  // Every program registers it; without it nothing of the layer could work.
  if (!state) std::abort();
  auto done =
      render_export(app, *state, job, std::move(spec), std::move(clips), std::move(adjust), folder);
  if (!done) return std::unexpected(std::move(done.error()));
  return fs::path(done->path);
}

// Never fails: an empty snapshot gives an empty input, sides of 2 by 2, 100 kbit/s video and 64
// kbit/s audio. The empty input is then refused by plain_input, so such a request does not start
// ffmpeg.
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
  // Widened to 64 bits because 3 * k would wrap in 32 bits for rates above 1431655765.
  const std::uint64_t k = params.kbps;
  std::vector<std::string> a = {"-hide_banner", "-y"};
  const std::vector<std::string> input = media_input_args(params.input);
  a.insert(a.end(), input.begin(), input.end());
  const std::string scale = "scale=" + std::to_string(params.w) + ":" + std::to_string(params.h) +
                            ":flags=lanczos,format=yuv420p";
  // The question mark makes the audio stream optional, so a silent file still converts, while a
  // missing video stream is an error. At 2500 kbit/s the peak is 3750 and the buffer 5000. The
  // output path must stay last, since ffmpeg applies these options to the file that follows them.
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
  const fs::path out(prep.out);
  // Both parts are needed: a montage renders into the parent folder and then renames to the file
  // name. A bare "out.mp4" is refused.
  if (out.parent_path().empty() || !out.has_filename()) return std::unexpected(std::string("out"));
  const std::string job = "fb-" + key;
  std::expected<void, std::string> result;
  if (prep.kind == "transcode")
    result = transcode(app, job, prep);
  else if (prep.kind == "montage")
    result = montage(app, key, job, prep, seams);
  else
    result = std::unexpected(std::string("kind"));
  // Runs after success and failure alike, so no ratio stays behind under this job id for a later
  // render with the same key.
  forget_job_ratio(job);
  return result;
}

}  // namespace ffmpeg
