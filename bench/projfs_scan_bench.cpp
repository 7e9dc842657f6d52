// Folder listing figures: projfs_scan of 10,000 entries, alone and with its answer written out
// as JSON text the way the bridge sends it.

#include <benchmark/benchmark.h>

#include <fstream>

#include "src/core/json_strict.h"
#include "src/projects/projfs.h"
#include "tests/support/test_app.h"

namespace {

const std::filesystem::path& folder() {
  static auto* dir = [] {
    auto* d = new testing_support::TempDir();
    for (int i = 0; i < 10000; ++i)
      std::ofstream(d->path() / ("frame" + std::to_string(100000 + i) + ".png")) << "x";
    return d;
  }();
  return dir->path();
}

void BM_ProjfsScan(benchmark::State& state) {
  const std::string dir = folder().string();
  for (auto _ : state) benchmark::DoNotOptimize(projfs::projfs_scan(dir));
}
BENCHMARK(BM_ProjfsScan)->Unit(benchmark::kMillisecond);

void BM_ProjfsScanAnswerText(benchmark::State& state) {
  const std::string dir = folder().string();
  for (auto _ : state) {
    auto nodes = projfs::projfs_scan(dir);
    benchmark::DoNotOptimize(jsonx::dump(*nodes));
  }
}
BENCHMARK(BM_ProjfsScanAnswerText)->Unit(benchmark::kMillisecond);

}  // namespace
