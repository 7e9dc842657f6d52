// The copy routine on a 1 GiB file with its file-copy events sent to a headless shell: the time
// of a whole copy (flushed to the disk) and the events it sent per second, which the 200 ms gap
// keeps at about five.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "src/projects/copyjob.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;

const fs::path& source() {
  static testing_support::TempDir dir;
  static const fs::path path = [] {
    fs::path p = dir.path() / "clip.mov";
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(7);
    std::string block(8 << 20, '\0');
    for (auto& c : block) c = static_cast<char>(rng());
    for (int i = 0; i < 128; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return p;
  }();
  return path;
}

void BM_CopyRoutineWithEvents(benchmark::State& state) {
  testing_support::TestApp app;
  std::atomic<std::uint64_t> events{0};
  const auto sink = app.shell().listen([&](std::string_view name, const jsonx::json&) {
    if (name == "file-copy") ++events;
  });
  const fs::path dst = source().parent_path() / "copy.mov";
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto copied = copyjob::copy_file(source(), dst, std::string("bench"), &app.app());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!copied) state.SkipWithError(copied.error().c_str());
  }
  app.shell().unlisten(sink);
  state.counters["events_per_s"] = static_cast<double>(events.load()) / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 30));
}
BENCHMARK(BM_CopyRoutineWithEvents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
