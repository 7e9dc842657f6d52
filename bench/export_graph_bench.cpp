// The export command against ffmpeg itself: building the argument list and graph of 200 clips
// against ffmpeg's own set-up of that graph and its first frame; and 20 (then 40) one-second
// 640×360 clips rendered end to end through the composited graph against the plain cut of the
// same clips. Each pair runs in turns in one run, so both sides see the same load.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "src/media/export_graph.h"
#include "src/platform/process.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace exportrec;
using ffmpeg::Args;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One second of 640×360 H.264, as a camera file would be.
const fs::path& source() {
  static testing_support::TempDir* dir = new testing_support::TempDir();
  static const fs::path file = [] {
    fs::path f = dir->path() / "clip.mp4";
    auto r = platform::run_collect({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                    "testsrc2=s=640x360:r=30:d=1", "-c:v", "libx264", "-preset",
                                    "veryfast", "-pix_fmt", "yuv420p", f.string()});
    if (!r || !r->exit.success()) std::abort();
    return f;
  }();
  return file;
}

ExportSpec spec_for(std::size_t clips) {
  ExportSpec s;
  s.w = 640;
  s.h = 360;
  s.fps = 30;
  s.total = static_cast<double>(clips);
  s.codec = "h264";
  s.name = "bench";
  return s;
}

// Clips end to end, one second each; with `edited`, each with the work a montage puts on it.
std::vector<ExportClip> clips_for(std::size_t n, bool edited) {
  std::vector<ExportClip> out;
  for (std::size_t i = 0; i < n; ++i) {
    ExportClip c;
    c.path = source().string();
    c.kind = "video";
    c.in = 0;
    c.out = 1;
    c.at = static_cast<double>(i);
    c.speed = 1;
    c.scale = 1;
    if (edited) {
      c.scale = 0.9;
      c.rot = 5;
      c.opacity = 0.95;
      c.lin_in = 0.2;
      c.fade_out = 0.2;
      c.kf = KeyTracks{};
      c.kf->scale = {{c.at, 0.9}, {c.at + 0.5, 1.0}, {c.at + 1, 0.9}};
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The export's graph with every clip laid on the composite in turn, as the stacking stage does
// with a plain overlay.
std::string stacked(const std::string& graph, std::size_t clips) {
  std::string g = graph;
  std::string below = "0:v";
  for (std::size_t i = 0; i < clips; ++i) {
    const std::string n = std::to_string(i);
    g += ";[" + below + "][v" + n +
         "]overlay=x=(640-w)/2+0.00:y=(360-h)/2+0.00:eof_action=pass:format=rgb[o" + n + "]";
    below = "o" + n;
  }
  return g + ";[" + below + "]null[out]";
}

// The list with its graph moved into a file, as the runner does for long graphs.
Args with_script(Args a, const std::string& graph, const fs::path& file) {
  std::ofstream(file) << graph;
  auto at = std::find(a.begin(), a.end(), "-filter_complex");
  *at = "-filter_complex_script";
  *(at + 1) = file.string();
  return a;
}

bool run_ffmpeg(Args a) {
  a.insert(a.begin(), {"/usr/bin/ffmpeg", "-nostdin", "-v", "error"});
  auto r = platform::run_collect(a);
  return r && r->exit.success();
}

// Building the command for 200 clips, against ffmpeg setting up that graph and making one frame.
void BM_Build200VsFfmpegSetUp(benchmark::State& state) {
  const std::size_t n = 200;
  const ExportSpec spec = spec_for(n);
  const auto clips = clips_for(n, true);
  testing_support::TempDir dir;
  double build = 0, ffmpeg_s = 0;
  std::size_t builds = 0;
  for (auto _ : state) {
    // Many builds per round: one takes well under a millisecond.
    Args args;
    auto t0 = Clock::now();
    for (int k = 0; k < 20; ++k) {
      auto a = ffmpeg::export_command(spec, clips, {}, "libx264", "/dev/null", std::nullopt, 4);
      if (!a) state.SkipWithError(a.error().c_str());
      args = std::move(*a);
      ++builds;
    }
    build += seconds_since(t0);
    auto at = std::find(args.begin(), args.end(), "-filter_complex");
    Args run = with_script(args, stacked(*(at + 1), n), dir.path() / "graph.txt");
    run.insert(run.end(), {"-map", "[out]", "-frames:v", "1", "-f", "null", "-"});
    t0 = Clock::now();
    if (!run_ffmpeg(run)) state.SkipWithError("ffmpeg failed");
    ffmpeg_s += seconds_since(t0);
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["build_ms"] = build / static_cast<double>(builds) * 1e3;
  state.counters["ffmpeg_ms"] = ffmpeg_s / rounds * 1e3;
  state.counters["ratio_pct"] = (build / static_cast<double>(builds)) / (ffmpeg_s / rounds) * 100;
}
BENCHMARK(BM_Build200VsFfmpegSetUp)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same clips end to end: composited graph against the plain cut, both encoded alike.
void BM_CompositeVsPlainCut(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const ExportSpec spec = spec_for(n);
  const auto clips = clips_for(n, false);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  testing_support::TempDir dir;
  const Args encode = {
      "-c:v", "libx264",  "-preset", "veryfast", "-crf",
      "20",   "-pix_fmt", "yuv420p", "-y",       (dir.path() / "out.mp4").string()};

  auto composite = *ffmpeg::export_command(spec, clips, {}, "libx264", "/dev/null", std::nullopt);
  auto at = std::find(composite.begin(), composite.end(), "-filter_complex");
  composite = with_script(composite, stacked(*(at + 1), n), dir.path() / "composite.txt");
  composite.insert(composite.end(), {"-map", "[out]"});
  composite.insert(composite.end(), encode.begin(), encode.end());

  auto plain = *ffmpeg::export_command(spec, clips, {}, "libx264", "/dev/null", order);
  at = std::find(plain.begin(), plain.end(), "-filter_complex");
  plain = with_script(plain, *(at + 1), dir.path() / "plain.txt");
  plain.insert(plain.end(), {"-map", "[vcat]"});
  plain.insert(plain.end(), encode.begin(), encode.end());

  double comp_s = 0, plain_s = 0;
  bool composite_first = true;
  for (auto _ : state) {
    auto one = [&](const Args& a, double& total) {
      auto t0 = Clock::now();
      if (!run_ffmpeg(a)) state.SkipWithError("ffmpeg failed");
      total += seconds_since(t0);
    };
    if (composite_first) {
      one(composite, comp_s);
      one(plain, plain_s);
    } else {
      one(plain, plain_s);
      one(composite, comp_s);
    }
    composite_first = !composite_first;
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["composite_s"] = comp_s / rounds;
  state.counters["plain_s"] = plain_s / rounds;
  state.counters["ratio"] = comp_s / plain_s;
}
BENCHMARK(BM_CompositeVsPlainCut)
    ->Arg(20)
    ->Arg(40)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
