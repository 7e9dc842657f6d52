// actionlog::note from several threads at once, with the flush thread writing the file.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "src/diag/actionlog.h"
#include "tests/support/test_app.h"

namespace {

// The process-wide log started on a folder of its own, so the flush thread runs meanwhile.
void start_log() {
  static bool started = [] {
    static testing_support::TempDir dir;
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    static auto* app = new testing_support::TestApp();
    actionlog::init(app->app(), false);
    return true;
  }();
  (void)started;
}

// Distinct events: each appends, and the ring drops its oldest.
void BM_NoteAppend(benchmark::State& state) {
  start_log();
  std::int64_t i = state.thread_index() * 1'000'000;
  for (auto _ : state) {
    std::string detail = "i=" + std::to_string(++i);
    benchmark::DoNotOptimize(
        actionlog::note("edit", "ui", "bench.append", std::move(detail), true));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoteAppend)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

// A repeated event with a counter: merged into the newest entry when nothing came between.
void BM_NoteRepeat(benchmark::State& state) {
  start_log();
  std::int64_t i = 0;
  for (auto _ : state) {
    std::string detail = "w=" + std::to_string(state.thread_index()) + " x=" + std::to_string(++i);
    benchmark::DoNotOptimize(actionlog::note("canvas", "tool", "bench.repeat", std::move(detail)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoteRepeat)->Threads(8)->UseRealTime()->MinTime(3.0);

}  // namespace
