// The export command against ffmpeg itself: building the argument list and graph of 200 clips
// against ffmpeg's own set-up of that graph and its first frame; 20 (then 40) one-second 640×360
// clips rendered end to end through the composited graph against the plain cut of the same clips;
// ten stacked 5 s 1280×720 layers, each with a matte, keyed opacity and a blend mode, against the
// same layers as plain overlays; and an adjustment layer over the whole composite against the same
// effect written by hand after it; and a 60 s montage of eight sounding clips brought to -14 LUFS
// (measuring pass and render) against ffmpeg's own two-pass loudnorm on the same mix by hand.
// Each pair runs in turns in one run, so both sides see the same
// load.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "src/media/export_graph.h"
#include "src/platform/process.h"
#include "tests/support/test_app.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace exportrec;
using ffmpeg::Args;

using vorn_bench::seconds_since;

// A file made once by ffmpeg from a lavfi graph, kept for the whole run.
fs::path generated(const std::string& name, const std::string& graph, const Args& encode) {
  static testing_support::TempDir* dir = new testing_support::TempDir();
  const fs::path f = dir->path() / name;
  Args argv = {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", graph};
  argv.insert(argv.end(), encode.begin(), encode.end());
  argv.push_back(f.string());
  auto r = platform::run_collect(argv);
  if (!r || !r->exit.success()) std::abort();
  return f;
}

const Args camera = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};

// One second of 640×360 H.264, as a camera file would be.
const fs::path& source() {
  static const fs::path file = generated("clip.mp4", "testsrc2=s=640x360:r=30:d=1", camera);
  return file;
}

// Five seconds of 1280×720 H.264.
const fs::path& hd_source() {
  static const fs::path file = generated("hd.mp4", "testsrc2=s=1280x720:r=30:d=5", camera);
  return file;
}

// A still matte whose alpha rises from left to right.
const fs::path& ramp_matte() {
  static const fs::path file =
      generated("ramp.png", "color=c=white:s=1280x720,format=rgba,geq=r=255:g=255:b=255:a=X*255/W",
                {"-frames:v", "1", "-update", "1"});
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

// The list with its graph moved into a file, as the runner does for long graphs; the graph is
// checked first, as every caller of the export command does before a run.
Args with_script(Args a, const std::string& graph, const fs::path& file) {
  if (!ffmpeg::check_graph(a)) std::abort();
  std::ofstream(file) << graph;
  auto at = std::find(a.begin(), a.end(), "-filter_complex");
  *at = "-filter_complex_script";
  *(at + 1) = file.string();
  return a;
}

// The export's list up to its video map: the encode is the bench's own, alike on both sides.
Args up_to_video_map(Args a) {
  auto at = std::find(a.begin(), a.end(), "-map");
  if (at != a.end() && at + 1 != a.end()) a.erase(at + 2, a.end());
  return a;
}

// The encoder options every side of a pair ends with.
Args encode_to(const fs::path& out) {
  return {"-c:v", "libx264",  "-preset", "veryfast", "-crf",
          "20",   "-pix_fmt", "yuv420p", "-y",       out.string()};
}

// The export's command, checked, with its graph in a file and the encode appended.
Args export_run(const ExportSpec& spec, const std::vector<ExportClip>& clips,
                const std::vector<ExportAdjust>& adjust, const fs::path& dir,
                const std::string& name,
                std::optional<std::vector<std::size_t>> plain = std::nullopt) {
  auto a = ffmpeg::export_command(spec, clips, adjust, "libx264", "/dev/null", std::move(plain));
  if (!a) std::abort();
  auto at = std::find(a->begin(), a->end(), "-filter_complex");
  Args run = with_script(up_to_video_map(*a), *(at + 1), dir / (name + ".txt"));
  const Args encode = encode_to(dir / (name + ".mp4"));
  run.insert(run.end(), encode.begin(), encode.end());
  return run;
}

bool run_ffmpeg(Args a) {
  a.insert(a.begin(), {"/usr/bin/ffmpeg", "-nostdin", "-v", "error"});
  auto r = platform::run_collect(a);
  return r && r->exit.success();
}

// Runs `a` and `b` once per round, the first of them alternating, and gives each one's mean time
// and their ratio as counters.
void in_turns(benchmark::State& state, const Args& a, const Args& b, const std::string& a_name,
              const std::string& b_name) {
  double a_s = 0, b_s = 0;
  bool a_first = true;
  for (auto _ : state) {
    auto one = [&](const Args& args, double& total) {
      auto t0 = Clock::now();
      if (!run_ffmpeg(args)) state.SkipWithError("ffmpeg failed");
      total += seconds_since(t0);
    };
    if (a_first) {
      one(a, a_s);
      one(b, b_s);
    } else {
      one(b, b_s);
      one(a, a_s);
    }
    a_first = !a_first;
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters[a_name + "_s"] = a_s / rounds;
  state.counters[b_name + "_s"] = b_s / rounds;
  state.counters["ratio"] = a_s / b_s;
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
    Args run = with_script(up_to_video_map(args), *(at + 1), dir.path() / "graph.txt");
    run.insert(run.end(), {"-frames:v", "1", "-f", "null", "-"});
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
  const Args composite = export_run(spec, clips, {}, dir.path(), "composite");
  const Args plain = export_run(spec, clips, {}, dir.path(), "plain", order);

  in_turns(state, composite, plain, "composite", "plain");
}
BENCHMARK(BM_CompositeVsPlainCut)
    ->Arg(20)
    ->Arg(40)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

ExportSpec hd_spec() {
  ExportSpec s = spec_for(5);
  s.w = 1280;
  s.h = 720;
  return s;
}

// Ten 5 s layers at 1280×720 stacked with small shifts; with `composited`, each has a matte,
// opacity keys and a blend mode.
std::vector<ExportClip> hd_layers(bool composited) {
  const char* modes[] = {"multiply", "screen", "addition", "overlay", "difference"};
  std::vector<ExportClip> out;
  for (int i = 0; i < 10; ++i) {
    ExportClip c;
    c.path = hd_source().string();
    c.kind = "video";
    c.out = 5;
    c.speed = 1;
    c.scale = 0.8;
    c.x = 20.0 * (i - 5);
    c.y = 10.0 * (i - 5);
    if (composited) {
      c.matte = ramp_matte().string();
      c.kf = KeyTracks{};
      c.kf->opacity = {{0, 0.2}, {2.5, 1}, {5, 0.6}};
      c.blend = modes[i % 5];
    }
    out.push_back(std::move(c));
  }
  return out;
}

// ffmpeg's blend takes planar frames only, so every blended layer also pays whole-frame
// conversions between packed and planar RGB that a plain overlay does not.
void BM_BlendedLayersVsPlainOverlays(benchmark::State& state) {
  testing_support::TempDir dir;
  const Args blended = export_run(hd_spec(), hd_layers(true), {}, dir.path(), "blended");
  const Args plain = export_run(hd_spec(), hd_layers(false), {}, dir.path(), "plain");
  in_turns(state, blended, plain, "blended", "plain");
}
BENCHMARK(BM_BlendedLayersVsPlainOverlays)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Three of those layers under an adjustment layer over the whole composite for the whole time,
// against the same effect put by hand on the finished composite.
void BM_WholeAdjustmentVsByHand(benchmark::State& state) {
  const std::string fx = "colorchannelmixer=rr=0.9:gg=1.1:bb=0.8,";
  std::vector<ExportClip> clips = hd_layers(false);
  clips.resize(3);
  testing_support::TempDir dir;
  ExportAdjust layer;
  layer.after = clips.size();
  layer.at = 0;
  layer.dur = 5;
  layer.fx = fx;
  const Args adjusted = export_run(hd_spec(), clips, {layer}, dir.path(), "adjusted");

  Args by_hand = export_run(hd_spec(), clips, {}, dir.path(), "by_hand");
  auto map = std::find(by_hand.begin(), by_hand.end(), "-map") + 1;
  const auto script = std::find(by_hand.begin(), by_hand.end(), "-filter_complex_script") + 1;
  std::ofstream(*script, std::ios::app) << ";" << *map << "format=rgba," << fx << "null[hand]";
  *map = "[hand]";

  in_turns(state, adjusted, by_hand, "adjusted", "by_hand");
}
BENCHMARK(BM_WholeAdjustmentVsByHand)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight overlapping noise clips, 60 s in all, each at its own level.
std::vector<ExportClip> sounding_clips() {
  static const fs::path noise = generated("noise.wav", "anoisesrc=c=pink:r=48000:a=0.2:d=9", {});
  std::vector<ExportClip> out;
  for (int k = 0; k < 8; ++k) {
    ExportClip c;
    c.path = noise.string();
    c.kind = "audio";
    c.out = 8;
    c.at = 7.0 * k + (k == 7 ? 4 : 0);
    c.speed = 1;
    c.scale = 1;
    c.volume = 0.4 + 0.1 * k;
    out.push_back(std::move(c));
  }
  return out;
}

// Runs ffmpeg and gives loudnorm's measurements as its second pass reads them.
std::string measured_options(Args a) {
  a.insert(a.begin(), {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner"});
  auto r = platform::run_collect(a);
  if (!r || !r->exit.success()) std::abort();
  auto field = [&](const std::string& key) {
    std::smatch m;
    if (!std::regex_search(r->err, m, std::regex("\"" + key + "\" : \"(-?[0-9.]+)\"")))
      std::abort();
    return m[1].str();
  };
  return ":measured_I=" + field("input_i") + ":measured_TP=" + field("input_tp") +
         ":measured_LRA=" + field("input_lra") + ":measured_thresh=" + field("input_thresh") +
         ":offset=" + field("target_offset") + ":linear=true";
}

double stats_field(const std::string& options, const std::string& key) {
  const auto at = options.find(key + "=");
  return std::strtod(options.c_str() + at + key.size() + 1, nullptr);
}

// The export's two runs, from the command's own text: the measuring pass as the driver makes it
// (the sound alone, loudnorm printing), then the render with the measurements.
void export_two_pass(const std::vector<ExportClip>& clips, const fs::path& out) {
  ExportSpec spec = spec_for(60);
  spec.codec = "wav";
  spec.loudness = -14;
  ExportSpec measuring = spec;
  measuring.codec = "h264mov";
  measuring.audio_codec = "pcm16";
  measuring.no_video = true;
  auto m = ffmpeg::export_command(measuring, clips, {}, "libx264", "loud.wav", std::nullopt);
  if (!m || !ffmpeg::check_graph(*m)) std::abort();
  auto graph = std::find(m->begin(), m->end(), "-filter_complex") + 1;
  graph->replace(graph->find(":LRA=11["), 8, ":LRA=11:print_format=json[");
  m->resize(m->size() - 2);
  m->insert(m->end(), {"-f", "null", "-"});
  const std::string options = measured_options(*m);
  spec.loud = LoudStats{stats_field(options, "measured_I"), stats_field(options, "measured_TP"),
                        stats_field(options, "measured_LRA"),
                        stats_field(options, "measured_thresh"), stats_field(options, "offset")};
  auto a = ffmpeg::export_command(spec, clips, {}, "libx264", out, std::nullopt);
  if (!a || !ffmpeg::check_graph(*a)) std::abort();
  a->insert(a->begin(), {"-v", "error"});
  if (!run_ffmpeg(*a)) std::abort();
}

// The same mix written by hand, measured and rendered by loudnorm's two passes.
void by_hand_two_pass(const std::vector<ExportClip>& clips, const fs::path& out) {
  Args inputs;
  std::string mix, labels;
  for (std::size_t k = 0; k < clips.size(); ++k) {
    inputs.insert(inputs.end(), {"-t", "8", "-i", clips[k].path});
    const std::string l = "[s" + std::to_string(k) + "]";
    mix += "[" + std::to_string(k) + ":a]volume=" + std::to_string(clips[k].volume) +
           ",adelay=" + std::to_string(static_cast<int>(clips[k].at * 1000)) + ":all=1" + l + ";";
    labels += l;
  }
  mix += labels + "amix=inputs=8:duration=longest:normalize=0,loudnorm=I=-14:TP=-1:LRA=11";
  Args first = inputs;
  first.insert(first.end(), {"-filter_complex", mix + ":print_format=json", "-f", "null", "-"});
  const std::string options = measured_options(first);
  Args second = {"-v", "error"};
  second.insert(second.end(), inputs.begin(), inputs.end());
  second.insert(second.end(), {"-filter_complex", mix + options, "-ar", "48000", "-c:a",
                               "pcm_s16le", "-t", "60", "-y", out.string()});
  if (!run_ffmpeg(second)) std::abort();
}

void BM_LoudnessTwoPassVsByHand(benchmark::State& state) {
  const auto clips = sounding_clips();
  testing_support::TempDir dir;
  double ours = 0, peer = 0;
  bool ours_first = true;
  for (auto _ : state) {
    auto timed = [&](auto&& run, const char* name, double& total) {
      const auto t0 = Clock::now();
      run(clips, dir.path() / name);
      total += seconds_since(t0);
    };
    if (ours_first) {
      timed(export_two_pass, "ours.wav", ours);
      timed(by_hand_two_pass, "peer.wav", peer);
    } else {
      timed(by_hand_two_pass, "peer.wav", peer);
      timed(export_two_pass, "ours.wav", ours);
    }
    ours_first = !ours_first;
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["export_s"] = ours / rounds;
  state.counters["by_hand_s"] = peer / rounds;
  state.counters["ratio"] = ours / peer;
}
BENCHMARK(BM_LoudnessTwoPassVsByHand)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
