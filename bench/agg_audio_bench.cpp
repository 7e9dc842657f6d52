// AI service audio figure: the request body of a transcription of a 16 MB sound (the file read by
// agg::audio_bytes, base64 inside the JSON text by agg::audio_body) against `base64 -w0` of the
// same file with its output dropped, alternating round by round in the same run, with the ratio of
// the medians (goal: at most 1.5).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "src/ai/agg_media.h"
#include "src/core/fileio.h"
#include "tests/support/test_app.h"

// One fixed random file is built on first use and shared by both sides. Each round times the
// in-process path and the child process through the same seconds() helper, appends one figure per
// side, and only after the last round are the figures reduced to counters. environ stays at global
// scope because posix_spawnp needs the C library's own variable to hand the child this process's
// environment.
extern char** environ;

namespace {

constexpr std::size_t kSoundSize = 16'000'000;

// dir is declared before path because path's initialiser reads it, and both exist before the
// constructor writes the file.
struct Sound {
  testing_support::TempDir dir;
  std::filesystem::path path = dir.path() / "voice.wav";
  Sound() {
    std::string bytes(kSoundSize, '\0');
    // The fixed seed gives the same bytes on every run. 16,000,000 divides by 8, so 2,000,000
    // draws fill the string with no tail left over.
    std::mt19937_64 gen(5);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = gen();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    (void)storage::plain_write(path, bytes);
  }
};

const std::filesystem::path& sound() {
  static Sound file;
  return file.path;
}

double seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// True only when the child started, was reaped and exited with 0. A failed spawn stops the &&
// chain before waitpid, which with pid 0 would wait for any child of the process group.
bool base64_process(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"base64", "-w0", path.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Takes a copy, so sorting leaves the caller's round order alone; v must not be empty. 15 figures
// give v[7], 4 give the mean of v[1] and v[2].
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void BM_TranscriptionBodyAgainstBase64(benchmark::State& state) {
  testing_support::TestApp app;
  const std::string path = sound().string();
  std::vector<double> ours, peer, ratios;
  std::size_t length = 0;
  for (auto _ : state) {
    double o = 0, p = 0;
    auto mine = [&] {
      o = seconds([&] {
        // The read is inside the timing because the peer process has to read the file too.
        auto bytes = agg::audio_bytes(app.app(), path);
        if (!bytes) {
          state.SkipWithError(bytes.error().message.c_str());
          return;
        }
        agg::AudioReq req{"k", "transcribe", "m", nullptr, path, ""};
        const std::string body = agg::audio_body("key", std::move(req), *bytes);
        length = body.size();
        benchmark::DoNotOptimize(body.data());
      });
    };
    auto theirs = [&] {
      p = seconds([&] {
        if (!base64_process(path)) state.SkipWithError("base64 failed");
      });
    };
    // ours.size() is the number of finished rounds, so even rounds run ours first and odd rounds
    // the peer.
    if (ours.size() % 2 == 0) {
      mine();
      theirs();
    } else {
      theirs();
      mine();
    }
    ours.push_back(o);
    peer.push_back(p);
    ratios.push_back(o / p);
  }
  // Per-round ratios supply only the extremes; the headline ratio divides the two medians, so one
  // disturbed round hardly moves it.
  std::sort(ratios.begin(), ratios.end());
  state.counters["ours_ms"] = median_of(ours) * 1000;
  state.counters["base64_ms"] = median_of(peer) * 1000;
  state.counters["ratio"] = median_of(ours) / median_of(peer);
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  state.counters["body_mb"] = static_cast<double>(length) / 1e6;
}
BENCHMARK(BM_TranscriptionBodyAgainstBase64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(15);

}  // namespace
