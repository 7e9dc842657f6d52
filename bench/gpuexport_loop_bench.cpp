// The GPU export's clip decoders and frame loop on a 10 s 1080p25 H.264 clip, each next to its
// peer in the same run, taken in turns: a decoder (RGBA and YUV planes) against ffmpeg decoding
// the clip alone into raw frames (written away, and read through a pipe by cat); the whole export
// (decoder, the frame drawn with a pixel transfer, read-back one frame late, libx264) against
// ffmpeg's own graph of the same steps; the four commands' route (start, frames, finish) against
// ffmpeg encoding the clip with the same encoder and settings, with the start's own cost. Also
// printed: the bytes a pixel each decoder pipes, and the resident memory's growth between frame 50
// and the end of the export.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "src/platform/process.h"
#include "src/render/export_run.h"
#include "src/render/export_thread.h"
#include "src/store/storage.h"
#include "test_kinds.h"
#include "tests/render/vncf1.h"
#include "tests/support/test_app.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kFrames = 250;
const fs::path kFfmpeg = "/usr/bin/ffmpeg";

const bool kDriverChosen = [] {
  setenv("VK_DRIVER_FILES", VORN_LVP_ICD, 0);
  return true;
}();

using vorn_bench::seconds_since;

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

testing_support::TempDir& dir() {
  static testing_support::TempDir d;
  return d;
}

const fs::path& clip_file() {
  static const fs::path path = [] {
    fs::path p = dir().path() / "clip.mp4";
    const int rc = std::system(("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i "
                                "testsrc2=s=1920x1080:r=25:d=10 -c:v libx264 -preset ultrafast "
                                "-pix_fmt yuv420p -colorspace bt709 -color_range tv -y " +
                                p.string())
                                   .c_str());
    if (rc != 0) p.clear();
    return p;
  }();
  return path;
}

exportrec::ExportClip clip() {
  exportrec::ExportClip c;
  c.path = clip_file().string();
  c.kind = "video";
  c.in = 0;
  c.out = 10;
  return c;
}

// The middle of the pairs' ratios: a burst of load on a shared machine moves one pair, not it.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

// The seconds one run of the program takes to its end, both outputs discarded; 0 and the
// benchmark's error when it fails.
double timed_run(benchmark::State& state, const std::vector<std::string>& argv) {
  auto t0 = Clock::now();
  auto r = platform::run_collect(
      argv, {.out = platform::Stream::Null, .err = platform::Stream::Null, .limit = std::nullopt});
  if (!r || !r->exit.success()) {
    state.SkipWithError((argv.front() + " failed").c_str());
    return 0;
  }
  return seconds_since(t0);
}

// Both sides, each first every other time, so neither gets the warmer caches.
template <class A, class B>
void in_turns(bool& b_first, A&& a, B&& b) {
  if (b_first) {
    b();
    a();
  } else {
    a();
    b();
  }
  b_first = !b_first;
}

void BM_DecoderAgainstFfmpegAlone(benchmark::State& state) {
  const bool yuv = state.range(0) == 1;
  if (clip_file().empty()) return state.SkipWithError("no clip");
  const std::uint64_t mode = yuv ? gpuexport::yuv_mode(1, false) : gpuexport::MODE_RGBA;
  std::vector<std::string> alone = {kFfmpeg.string(),     "-hide_banner", "-nostdin",
                                    "-loglevel",          "error",        "-i",
                                    clip_file().string(), "-f",           "rawvideo"};
  if (!yuv) alone.insert(alone.end(), {"-pix_fmt", "rgba"});
  alone.push_back("-");
  // The same ffmpeg with its frames read through a pipe, as the decoder's reader reads them.
  std::string piped;
  for (const auto& a : alone) piped += "'" + a + "' ";
  piped += "| cat >/dev/null";
  double ours = 0, peer = 0, peer_piped = 0;
  std::vector<double> piped_speeds;
  std::vector<double> speeds;
  bool peer_first = false;
  for (auto _ : state) {
    double ours_turn = 0, peer_turn = 0, piped_turn = 0;
    auto run_ours = [&] {
      auto t0 = Clock::now();
      auto d = gpuexport::open_decoder(kFfmpeg, clip(), kW, kH, 25, mode);
      if (!d) return state.SkipWithError(d.error().c_str());
      for (int i = 0; i < kFrames; ++i)
        if (auto f = gpuexport::next_video_frame(*d, kFfmpeg, i, 25); !f)
          return state.SkipWithError(f.error().c_str());
      ours_turn = seconds_since(t0);
    };
    auto run_peer = [&] {
      peer_turn = timed_run(state, alone);
      piped_turn = timed_run(state, {"/bin/sh", "-c", piped});
    };
    in_turns(peer_first, run_ours, run_peer);
    ours += ours_turn;
    peer += peer_turn;
    peer_piped += piped_turn;
    if (ours_turn > 0) speeds.push_back(peer_turn / ours_turn);
    if (ours_turn > 0) piped_speeds.push_back(piped_turn / ours_turn);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["decoder_s"] = ours / n;
  state.counters["ffmpeg_s"] = peer / n;
  // At least 0.9: the decoder keeps up with ffmpeg on its own.
  state.counters["speed_vs_ffmpeg"] = median(speeds);
  state.counters["ffmpeg_piped_s"] = peer_piped / n;
  state.counters["speed_vs_ffmpeg_piped"] = median(piped_speeds);
  state.counters["bytes_per_pixel"] =
      double(gpuexport::frame_bytes(kW, kH, mode)) / (double(kW) * kH);
}
BENCHMARK(BM_DecoderAgainstFfmpegAlone)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::vector<std::string> x264(const fs::path& out) {
  return {"-c:v", "libx264", "-preset", "ultrafast", "-y", out.string()};
}

void BM_ExportAgainstFfmpegGraph(benchmark::State& state) {
  if (clip_file().empty()) return state.SkipWithError("no clip");
  const fs::path out = dir().path() / "gpu.mp4";
  const fs::path peer_out = dir().path() / "peer.mp4";
  // The video as the frame's picture, then a pixel transfer in 8-bit arithmetic.
  vncf1::Pass transfer{.kind = 20};
  transfer.uni[1] = 1;
  transfer.uni[40] = 1;
  const auto body =
      vncf1::chain_frame(kW, kH, 2, {{.kind = test_kinds::kPicture, .handle = 1}, transfer});
  std::vector<std::string> peer_args = {kFfmpeg.string(),     "-hide_banner", "-nostdin",
                                        "-loglevel",          "error",        "-i",
                                        clip_file().string(), "-vf",          "format=rgba"};
  for (auto& a : x264(peer_out)) peer_args.push_back(a);
  double ours = 0, peer = 0, growth = 0;
  std::vector<double> ratios;
  bool peer_first = false;
  for (auto _ : state) {
    double ours_turn = 0, peer_turn = 0;
    auto run_ours = [&] {
      gpuexport::ExportInputs in;
      auto [tx, rx] = gpuexport::channel<ExportMsg>(gpuexport::SESSION_QUEUE);
      auto [stx, srx] = gpuexport::channel<gpuexport::StartupReply>(1);
      in.job = "bench";
      in.rx = std::move(rx);
      in.startup = std::move(stx);
      in.cancel = std::make_shared<std::atomic<bool>>(false);
      in.error = std::make_shared<gpuexport::ErrorSlot>();
      in.ffmpeg = kFfmpeg;
      in.ffprobe = "/usr/bin/ffprobe";
      in.encoder = "libx264";
      in.encoder_args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-f",
                         "rawvideo",     "-pix_fmt", "rgba",      "-s",    "1920x1080",
                         "-r",           "25",       "-i",        "pipe:0"};
      for (auto& a : x264(out)) in.encoder_args.push_back(a);
      in.out = out;
      in.frames = kFrames;
      in.width = kW;
      in.height = kH;
      in.spec.codec = "h264";
      in.clips = {{"v", {clip(), kW, kH}}};
      in.open_gpu = [] { return render::open_export_gpu(test_kinds::install); };
      auto t0 = Clock::now();
      auto thread = gpuexport::start_export_thread(std::move(in));
      if (!thread) return state.SkipWithError(thread.error().c_str());
      if (auto reply = srx.recv(); !reply || !*reply) return state.SkipWithError("no start");
      long at50 = 0;
      for (int i = 0; i < kFrames; ++i) {
        if (!tx.send(ExportMsg{ExportMsg::Frame{i, {{1, "v"}}, body}})) break;
        if (i == 50) at50 = rss_kib();
      }
      (void)tx.send(ExportMsg{ExportMsg::End{}});
      const long at_end = rss_kib();
      auto result = thread->join();
      ours_turn = seconds_since(t0);
      if (!result || !*result)
        return state.SkipWithError(result ? result->error().c_str() : "export thread");
      growth = std::max(growth, double(at_end - at50) / 1024.0);
    };
    auto run_peer = [&] { peer_turn = timed_run(state, peer_args); };
    in_turns(peer_first, run_ours, run_peer);
    ours += ours_turn;
    peer += peer_turn;
    if (peer_turn > 0) ratios.push_back(ours_turn / peer_turn);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["export_s"] = ours / n;
  state.counters["ffmpeg_s"] = peer / n;
  // At most 2: the GPU path takes no more than twice ffmpeg's own graph.
  state.counters["time_vs_ffmpeg"] = median(ratios);
  state.counters["rss_growth_mb_50_to_end"] = growth;
}
BENCHMARK(BM_ExportAgainstFfmpegGraph)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The export as the page drives it: start, 250 frame batches without effects, finish, against
// ffmpeg encoding the same clip with the same encoder and pixel format.
void BM_CommandsAgainstFfmpegEncode(benchmark::State& state) {
  if (clip_file().empty()) return state.SkipWithError("no clip");
  testing_support::DataHome home;
  const fs::path root = home.with_root();
  testing_support::TestApp t;
  auto& fstate = t.app().state<FfmpegState>();
  GpuExportState sessions;
  const auto body = vncf1::chain_frame(kW, kH, 2, {{.kind = test_kinds::kPicture, .handle = 1}});
  const fs::path peer_out = dir().path() / "peer-encode.mp4";
  const std::vector<std::string> peer_args = {kFfmpeg.string(),
                                              "-hide_banner",
                                              "-nostdin",
                                              "-loglevel",
                                              "error",
                                              "-i",
                                              clip_file().string(),
                                              "-an",
                                              "-c:v",
                                              "libx264",
                                              "-pix_fmt",
                                              "yuv420p",
                                              "-y",
                                              peer_out.string()};
  double ours = 0, peer = 0, begin_s = 0;
  std::vector<double> ratios;
  bool peer_first = false;
  for (auto _ : state) {
    double ours_turn = 0, peer_turn = 0;
    auto run_ours = [&] {
      exportrec::ExportSpec spec;
      spec.w = kW;
      spec.h = kH;
      spec.fps = 25;
      spec.total = 10;
      spec.codec = "h264";
      spec.name = "bench.mp4";
      gpuexport::BeginDeps deps;
      deps.open_gpu = [] { return render::open_export_gpu(test_kinds::install); };
      deps.audio_command = [](auto&&...) -> std::expected<ffmpeg::Args, std::string> {
        return ffmpeg::Args{};  // the clip is silent
      };
      auto t0 = Clock::now();
      auto begun = gpuexport::gpu_export_begin(
          t.app(), fstate, sessions,
          gpuexport::BeginRequest{"bench", spec, {clip()}, {"v"}, {}, 8, kFrames}, deps);
      if (!begun) return state.SkipWithError(begun.error().c_str());
      begin_s += seconds_since(t0);
      for (int n = 0; n < kFrames; ++n) {
        auto sent = gpuexport::send_to_session(sessions, "bench",
                                               ExportMsg{ExportMsg::Frame{n, {{1, "v"}}, body}});
        if (!sent) return state.SkipWithError(sent.error().c_str());
      }
      auto done = gpuexport::gpu_export_end(t.app(), fstate, sessions, "bench", false);
      if (!done) return state.SkipWithError(done.error().c_str());
      ours_turn = seconds_since(t0);
      std::error_code ec;
      fs::remove((*done)["path"].get<std::string>(), ec);
    };
    auto run_peer = [&] { peer_turn = timed_run(state, peer_args); };
    in_turns(peer_first, run_ours, run_peer);
    ours += ours_turn;
    peer += peer_turn;
    if (peer_turn > 0) ratios.push_back(ours_turn / peer_turn);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["commands_s"] = ours / n;
  state.counters["ffmpeg_s"] = peer / n;
  // At most 2: the GPU route costs no more than twice ffmpeg's own encode.
  state.counters["time_vs_ffmpeg"] = median(ratios);
  // The start without a sound render: probe, output, encoder, device and encoder start.
  state.counters["begin_s"] = begin_s / n;
}
BENCHMARK(BM_CommandsAgainstFfmpegEncode)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
