// Smart cut of a 60 s 1080p H.264 source from 1.3 to 58.7 s, against the full render of the same
// request (libx264, medium) and against the same piece, sound and join commands run by a shell
// script, in turns in one run. The smart cut's figure includes its keyframe probe and the checks
// of the joined file; the script's has neither.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "src/media/export_driver.h"
#include "src/media/export_graph.h"
#include "src/media/smartcut.h"
#include "src/platform/process.h"
#include "tests/support/test_app.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace exportrec;
using ffmpeg::Args;

using vorn_bench::seconds_since;

// Keys every 2 s and two B-frames, BT.709 limited range, with a tone.
const fs::path& source() {
  // The directory object is allocated once and never deleted, so the path handed out stays good
  // for the whole run. It has to come before `file`, whose initializer builds its path from it.
  static testing_support::TempDir* dir = new testing_support::TempDir();
  static const fs::path file = [] {
    const fs::path f = dir->path() / "long.mp4";
    // At 25 frames per second, `-g 50` caps the distance between keys at 50 / 25 = 2 s. Neither
    // 1.3 nor 58.7 is a multiple of 2.
    auto r = platform::run_collect({"/usr/bin/ffmpeg",
                                    "-v",
                                    "error",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc2=s=1920x1080:r=25:d=60",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "sine=f=440:r=48000:d=60",
                                    "-c:v",
                                    "libx264",
                                    "-preset",
                                    "veryfast",
                                    "-g",
                                    "50",
                                    "-bf",
                                    "2",
                                    "-pix_fmt",
                                    "yuv420p",
                                    "-colorspace",
                                    "bt709",
                                    "-color_primaries",
                                    "bt709",
                                    "-color_trc",
                                    "bt709",
                                    "-color_range",
                                    "tv",
                                    "-c:a",
                                    "aac",
                                    "-shortest",
                                    f.string()});
    if (!r || !r->exit.success()) std::abort();
    return f;
  }();
  return file;
}

// `total` has to agree with the clip's range in long_clip: 58.7 - 1.3 = 57.4 s at speed 1, which
// is 57.4 * 25 = 1435 frames.
ExportSpec long_spec() {
  ExportSpec s;
  s.w = 1920;
  s.h = 1080;
  s.fps = 25;
  s.total = 57.4;
  s.codec = "h264";
  s.quality = 23;
  s.name = "cut.mp4";
  return s;
}

ExportClip long_clip() {
  ExportClip c;
  c.path = source().string();
  c.kind = "video";
  c.in = 1.3;
  c.out = 58.7;
  c.speed = 1;
  c.scale = 1;
  c.volume = 1;
  return c;
}

// Single-quotes a word for the shell. A quote inside closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `args` comes without the program name, so it is put in front here. A failing command ends the
// script with status 1, which the benchmark sees as a failed round.
std::string command_line(const Args& args) {
  std::string line = "/usr/bin/ffmpeg -nostdin";
  for (const auto& a : args) line += " " + quoted(a);
  return line + " || exit 1\n";
}

// The smart cut's own commands for this request, written into a shell script that makes the cut
// in `folder`.
fs::path hand_script(const ExportSpec& spec, const std::vector<ExportClip>& clips,
                     const fs::path& folder, const fs::path& output) {
  auto info =
      ffmpeg::probe_keyframes({"/usr/bin/ffmpeg", "/usr/bin/ffprobe", "", "", ""}, clips[0].path);
  if (!info) std::abort();
  // Indexes into `clips`; the plan and the sound command get the same order.
  const std::vector<std::size_t> order = {0};
  const auto plan = smartcut::plan(spec, clips, order, {{clips[0].path, *info}}, "h264");
  // `-p` lets a later round pass over the folder left by an earlier one, which would otherwise
  // stop the script under `set -e`.
  std::string script = "set -e\nmkdir -p " + quoted(folder.string()) + "\n";
  std::vector<std::pair<fs::path, std::uint64_t>> parts;
  for (std::size_t k = 0; k < plan.pieces.size(); ++k) {
    const fs::path part = folder / ("p000" + std::to_string(k) + ".ts");
    script += command_line(smartcut::piece_args(plan.pieces[k], spec, "libx264", part));
    // The list follows the order of this vector, not the file names; each part carries its frame
    // count for concat_list.
    parts.emplace_back(part, plan.pieces[k].nframes);
  }
  // Only the copy drops the picture; the join below still needs the full spec.
  ExportSpec sound = spec;
  sound.no_video = true;
  auto audio = ffmpeg::export_command(sound, clips, {}, "libx264", folder / "a.mka", order);
  // An empty command would leave the join without its a.mka.
  if (!audio || audio->empty()) std::abort();
  script += command_line(*audio);
  const fs::path list = folder / "list.txt";
  // The quoted 'EOF' keeps the shell from expanding anything in the list. The 25 is the frame rate
  // of long_spec and has to change with it.
  script +=
      "cat > " + quoted(list.string()) + " <<'EOF'\n" + smartcut::concat_list(parts, 25) + "EOF\n";
  script += command_line(smartcut::join_args(list, folder / "a.mka", spec, output));
  // The script lies beside `folder`, which exists only once the script has run. The temporary
  // stream closes at the end of its statement, so the file is complete before a shell opens it.
  const fs::path file = folder.parent_path() / "hand.sh";
  std::ofstream(file) << script;
  return file;
}

// Source, full command and script are all prepared before the loop, so none of that work enters
// the three sums.
void BM_SmartCutVsFullRenderAndByHand(benchmark::State& state) {
  testing_support::DataHome home;
  home.with_root();
  testing_support::TempDir dir;
  // Declared before the TestApp, so the variable is set while the app is built and until it is
  // destroyed.
  testing_support::ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  testing_support::TestApp t;
  FfmpegState& st = t.app().state<FfmpegState>();
  const ffmpeg::FfmpegTools tools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe", "", "", ""};
  const ExportSpec spec = long_spec();
  const std::vector<ExportClip> clips = {long_clip()};

  const fs::path full_out = dir.path() / "full.mp4";
  auto full = ffmpeg::export_command(spec, clips, {}, "libx264", full_out,
                                     ffmpeg::plain_cut(spec, clips, 0));
  if (!full) std::abort();
  // run_collect takes the program as its first word, while export_command gives only the
  // arguments.
  full->insert(full->begin(), {"/usr/bin/ffmpeg", "-nostdin", "-v", "error"});
  const fs::path script = hand_script(spec, clips, dir.path() / "hand", dir.path() / "hand.mp4");

  double smart_s = 0, full_s = 0, hand_s = 0;
  bool smart_first = true;
  for (auto _ : state) {
    auto smart = [&] {
      auto t0 = Clock::now();
      // Taken inside the timed span but released after the sum is updated, so letting go of the
      // job is not counted.
      ffmpeg::HeldJob held(st, "bench");
      auto r = ffmpeg::smart_render(t.app(), st, tools, spec, clips, {}, "libx264",
                                    dir.path() / "smart.mp4", "bench");
      if (!r) state.SkipWithError(r.error().c_str());
      smart_s += seconds_since(t0);
    };
    auto hand = [&] {
      auto t0 = Clock::now();
      auto h = platform::run_collect({"/bin/sh", script.string()});
      if (!h || !h->exit.success()) state.SkipWithError("the script failed");
      hand_s += seconds_since(t0);
    };
    // Round one runs smart then hand, round two hand then smart; with two iterations each goes
    // first once.
    if (smart_first) {
      smart();
      hand();
    } else {
      hand();
      smart();
    }
    smart_first = !smart_first;

    // The full render stays outside the alternation and closes each round.
    auto t0 = Clock::now();
    auto f = platform::run_collect(*full);
    if (!f || !f->exit.success()) state.SkipWithError("the full render failed");
    full_s += seconds_since(t0);
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["smart_s"] = smart_s / rounds;
  state.counters["full_s"] = full_s / rounds;
  state.counters["hand_s"] = hand_s / rounds;
  // Ratios of sums equal ratios of means, since the round count cancels out. Below 1 the smart cut
  // is faster: 4 s against 40 s gives 0.1.
  state.counters["vs_full"] = smart_s / full_s;
  state.counters["vs_hand"] = smart_s / hand_s;
}
// The reported time covers a whole round, all three runs together; the counters hold the separate
// figures. Real time is used because the encoding in child processes is not in this process's own
// CPU time.
BENCHMARK(BM_SmartCutVsFullRenderAndByHand)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
