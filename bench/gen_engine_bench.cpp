// The image engine's supervision: the stand-in engine (tests/peers/sd_engine.py) printing 10,000
// bar redraws as fast as it can, run under gen::run_sd with every redraw sent as gen:progress to a
// listener that writes it out as a page's channel would, against the same engine with its output
// piped to `cat > /dev/null`, in pairs inside one run ("ratio": ours over the pipe, wall time).
// Meanwhile an unrelated synchronous command (abort_job on an unknown key) is answered: the median
// of its answers during a run of 100,000 redraws over its median on an idle program
// ("sync_ratio").

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/ai/gen.h"
#include "src/core/json_strict.h"
#include "src/platform/process.h"
#include "tests/support/test_app.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using Wall = std::chrono::steady_clock;

using vorn_bench::seconds_since;

struct Setup {
  testing_support::TempDir dir;
  testing_support::ScopedEnv env;
  fs::path exe;
  Setup() {
    exe = dir.path() / "sd-cli";
    fs::copy_file(VORN_PEERS_DIR "/sd_engine.py", exe);
    fs::permissions(exe, fs::perms::owner_all);
    env.set("SD_STAND_IN_DIR", dir.path().string());
  }
  void redraws(int n, const char* name) {
    const fs::path script = dir.path() / name;
    testing_support::put_file(script, "[{\"redraws\":" + std::to_string(n) + "}]");
    env.set("SD_STAND_IN_SCRIPT", script.string());
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Answers of a cheap synchronous command, one after another, until `enough` says so.
std::vector<double> sync_answers(testing_support::TestApp& t, const std::function<bool()>& enough) {
  std::vector<double> out;
  while (!enough()) {
    const auto t0 = Wall::now();
    benchmark::DoNotOptimize(t.call("abort_job", shell::Payload(jsonx::json{{"key", "none"}})));
    out.push_back(seconds_since(t0));
  }
  return out;
}

void BM_EngineRedraws10k(benchmark::State& state) {
  Setup s;
  testing_support::TestApp t;
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::size_t> bytes{0};
  const auto id = t.shell().listen([&](std::string_view name, const jsonx::json& payload) {
    if (name != gen::PROGRESS_EVENT) return;
    bytes += jsonx::dump(payload).size();
    ++events;
  });
  const std::string piped = "'" + s.exe.string() + "' | cat > /dev/null";
  double ours = 0, pipe = 0;
  bool ours_first = true;
  for (auto _ : state) {
    s.redraws(10'000, "short.json");
    const auto run_pipe = [&] {
      const auto t0 = Wall::now();
      auto r = platform::run_collect({"/bin/sh", "-c", piped});
      pipe += seconds_since(t0);
      if (!r || r->exit.status != 0) state.SkipWithError("the piped run failed");
    };
    if (!ours_first) run_pipe();
    const auto before = events.load();
    const auto t0 = Wall::now();
    auto said = gen::run_sd(s.exe, s.dir.path(), {}, rt::CancelToken{}, t.app());
    ours += seconds_since(t0);
    if (!said || events.load() - before != 10'000) state.SkipWithError("redraws were lost");
    if (ours_first) run_pipe();
    ours_first = !ours_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["pipe_ms"] = pipe / n * 1e3;
  state.counters["ratio"] = ours / pipe;

  // The synchronous command, idle and during a long run.
  const std::vector<double> idle = sync_answers(t, [n = 0]() mutable { return ++n > 2000; });
  s.redraws(100'000, "long.json");
  std::atomic<bool> running{true};
  std::thread run([&] {
    benchmark::DoNotOptimize(gen::run_sd(s.exe, s.dir.path(), {}, rt::CancelToken{}, t.app()));
    running = false;
  });
  // Only answers given while the engine is talking count.
  const auto started = events.load();
  while (running && events.load() == started) std::this_thread::yield();
  const std::vector<double> busy = sync_answers(t, [&] { return !running.load(); });
  run.join();
  state.counters["sync_idle_us"] = median(idle) * 1e6;
  state.counters["sync_busy_us"] = median(busy) * 1e6;
  state.counters["sync_ratio"] = median(busy) / median(idle);
  state.counters["sync_answers"] = static_cast<double>(busy.size());
  t.shell().unlisten(id);
}
BENCHMARK(BM_EngineRedraws10k)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
