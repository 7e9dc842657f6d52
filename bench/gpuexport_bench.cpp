// The export's encoder against plain ffmpeg reading the same frames from a pipe (`cat frames |`),
// taken in turns in one run, with the sender's resident memory at its peak in frames.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "src/platform/process.h"
#include "src/render/encoder.h"
#include "tests/support/test_app.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080, kFrames = 250;
constexpr std::size_t kFrameBytes = std::size_t{kW} * kH * 4;

using vorn_bench::seconds_since;

// A moving picture, so the encoder has real work in every frame.
void fill_frame(std::vector<std::uint8_t>& f, int i) {
  for (int y = 0; y < kH; ++y) {
    std::uint8_t* row = f.data() + std::size_t(y) * kW * 4;
    for (int x = 0; x < kW; ++x) {
      row[x * 4 + 0] = static_cast<std::uint8_t>(x + i * 3);
      row[x * 4 + 1] = static_cast<std::uint8_t>(y + i * 2);
      row[x * 4 + 2] = static_cast<std::uint8_t>((x ^ y) + i);
      row[x * 4 + 3] = 255;
    }
  }
}

const fs::path& frames_file(const fs::path& dir) {
  static const fs::path path = [&] {
    fs::path p = dir / "frames.rgba";
    std::ofstream out(p, std::ios::binary);
    std::vector<std::uint8_t> f(kFrameBytes);
    for (int i = 0; i < kFrames; ++i) {
      fill_frame(f, i);
      out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
    return p;
  }();
  return path;
}

std::vector<std::string> encode_args(const fs::path& out) {
  return {"-hide_banner", "-nostdin", "-loglevel", "error",     "-f", "rawvideo",  "-pix_fmt",
          "rgba",         "-s",       "1920x1080", "-r",        "25", "-i",        "pipe:0",
          "-c:v",         "libx264",  "-preset",   "ultrafast", "-y", out.string()};
}

long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

// From here on VmHWM is the peak since now.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_EncoderAgainstPlainPipe(benchmark::State& state) {
  static testing_support::TempDir dir;
  const fs::path& frames = frames_file(dir.path());
  const fs::path out = dir.path() / "out.mp4";
  double plain = 0, encoder = 0, peak_frames = 0;
  std::vector<double> ratios;
  bool plain_first = true;
  for (auto _ : state) {
    double plain_turn = 0, encoder_turn = 0;
    auto run_plain = [&] {
      std::string cmd = "cat '" + frames.string() + "' | /usr/bin/ffmpeg";
      for (const auto& a : encode_args(out)) cmd += " '" + a + "'";
      auto t0 = Clock::now();
      auto r = platform::run_collect({"/bin/sh", "-c", cmd});
      plain_turn = seconds_since(t0);
      plain += plain_turn;
      if (!r || !r->exit.success()) state.SkipWithError("plain ffmpeg failed");
    };
    auto run_encoder = [&] {
      const long before_kib = status_kib("VmRSS:");
      reset_peak();
      auto t0 = Clock::now();
      auto enc = gpuexport::Encoder::spawn("/usr/bin/ffmpeg", encode_args(out));
      if (!enc) return state.SkipWithError(enc.error().c_str());
      int fd = ::open(frames.c_str(), O_RDONLY | O_CLOEXEC);
      for (int i = 0; i < kFrames; ++i) {
        // Read into the encoder's spare buffers, as the export thread reads each frame back.
        shell::Bytes frame = enc->frame_buffer(kFrameBytes);
        std::size_t got = 0;
        while (got < frame.size()) {
          ssize_t n = ::read(fd, frame.data() + got, frame.size() - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        if (auto sent = enc->send(std::move(frame)); !sent) {
          state.SkipWithError(sent.error().c_str());
          break;
        }
      }
      ::close(fd);
      auto failed = enc->finish();
      encoder_turn = seconds_since(t0);
      encoder += encoder_turn;
      if (failed) state.SkipWithError(failed->front().c_str());
      const double grown = static_cast<double>(status_kib("VmHWM:") - before_kib) * 1024;
      peak_frames = std::max(peak_frames, grown / static_cast<double>(kFrameBytes));
    };
    // Each goes first every other time, so neither gets the warmer caches.
    if (plain_first) {
      run_plain();
      run_encoder();
    } else {
      run_encoder();
      run_plain();
    }
    plain_first = !plain_first;
    ratios.push_back(encoder_turn / plain_turn);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_s"] = plain / n;
  state.counters["encoder_s"] = encoder / n;
  state.counters["ratio"] = encoder / plain;
  // The middle of the pairs' ratios: a burst of load on a shared machine moves one pair, not it.
  std::sort(ratios.begin(), ratios.end());
  state.counters["median_ratio"] =
      ratios.empty() ? 0 : (ratios[(ratios.size() - 1) / 2] + ratios[ratios.size() / 2]) / 2;
  state.counters["peak_rss_frames"] = peak_frames;
}
BENCHMARK(BM_EncoderAgainstPlainPipe)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
