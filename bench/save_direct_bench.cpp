// The document saves in-process (no bridge): write_tracker_json and split_write of 1, 5 and 20 MiB
// bodies through the command table, each iteration preceded by the same bytes written by hand
// (write, fsync, rename, fsync of the folder) on the same disk, so both see the same moment of the
// machine. The iteration time is ours; the counter "ratio" is ours over by hand for the
// iteration's pair, "hand_ms" the hand write. Run with --benchmark_repetitions for the spread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "src/core/json_scan.h"
#include "src/shell/json.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A tracker-like document of about `size` bytes: tasks with Russian and English texts.
std::string document(std::size_t size) {
  std::string doc = R"({"schemaVersion":4,"tasks":[)";
  for (int i = 0; doc.size() < size; ++i) {
    if (i) doc += ",";
    doc += R"({"id":"t)" + std::to_string(i) + R"(","title":"Задача )" + std::to_string(i) +
           R"(: проверить \"раздел\" )" + std::to_string(i % 97) +
           R"(","notes":"Line one\nвторая строка\t)" + std::string(i % 50, 'x') + R"(","done":)" +
           (i % 3 == 0 ? "true" : "false") + R"(,"estimate":)" + std::to_string(i % 8) +
           R"(,"tags":["работа","q3"]})";
  }
  return doc + "]}";
}

void by_hand(const fs::path& folder, const std::string& data) {
  const fs::path target = folder / "tracker.json";
  const fs::path tmp = folder / "tracker.json.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (std::size_t at = 0; at < data.size();) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), target.c_str());
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dfd);
  ::close(dfd);
}

struct World {
  testing_support::DataHome home;
  fs::path root = home.with_root();
  fs::path hand = home.top() / "hand";
  testing_support::TestApp app;
  World() { fs::create_directories(hand); }
};

World& world() {
  static World w;
  return w;
}

// Whether a removed file's blocks are still held by a descriptor (a save frees a pruned part on
// another thread): the hand write must not share the disk with that.
bool freeing_behind() {
  return testing_support::holds_descriptor(
      [](std::string_view target) { return target.ends_with(" (deleted)"); });
}

std::string quoted(const std::string& text) {
  return lib::json(text).dump();
}

void run_save(benchmark::State& state, bool split) {
  World& w = world();
  const std::string doc = document(static_cast<std::size_t>(state.range(0)) << 20);
  const std::string whole = R"({"json":)" + quoted(doc) + "}";
  // The first save after start keeps no copy.
  (void)w.app.call("write_tracker_json", shell::Payload(shell::JsonText(whole)));
  double ours_total = 0, hand_total = 0;
  double stage_total[5] = {};
  int round = 0;
  for (auto _ : state) {
    std::string body = whole;
    if (split) {
      const std::string part =
          "d-" + std::to_string(state.range(0)) + "-" + std::to_string(round++) + ".json";
      const std::string index = R"({"split":{"kind":"vorn-split","docs":[")" + part + R"("]}})";
      body = R"({"index":)" + quoted(index) + R"(,"parts":{")" + part + R"(":)" + quoted(doc) +
             R"(},"keep":[")" + part + R"("]})";
    }
    // Held as a face holds a body it has read.
    std::string held = shell::body_buffer(body.size());
    std::memcpy(held.data(), body.data(), body.size());
    while (freeing_behind()) std::this_thread::yield();
    ::sync();
    auto t0 = Clock::now();
    by_hand(w.hand, doc);
    const double hand = std::chrono::duration<double>(Clock::now() - t0).count();
    ::sync();
    t0 = Clock::now();
    shell::Reply r = w.app.call(split ? "split_write" : "write_tracker_json",
                                shell::Payload(shell::JsonText(std::move(held))));
    const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.ok) state.SkipWithError("the save failed");
    // The split save answers the times of its steps (microseconds from its start).
    if (split && r.value.is_array() && r.value.size() >= 5) {
      for (std::size_t k = 0; k < 5; ++k) stage_total[k] += r.value[k].get<double>() / 1000;
    }
    state.SetIterationTime(ours);
    ours_total += ours;
    hand_total += hand;
  }
  state.counters["hand_ms"] = benchmark::Counter(hand_total * 1000 / state.iterations());
  if (split) {
    static const char* names[] = {"parts_ms", "checked_ms", "placed_ms", "saved_ms", "done_ms"};
    for (std::size_t k = 0; k < 5; ++k)
      state.counters[names[k]] = benchmark::Counter(stage_total[k] / state.iterations());
  }
  state.counters["ratio"] = benchmark::Counter(hand_total > 0 ? ours_total / hand_total : 0);
}

// The body's reading alone, for the share of a save it takes.
void BM_ReadSaveBody(benchmark::State& state) {
  const std::string doc = document(static_cast<std::size_t>(state.range(0)) << 20);
  const std::string whole = R"({"json":)" + quoted(doc) + "}";
  for (auto _ : state) benchmark::DoNotOptimize(jsonx::parse_body(whole));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(whole.size()));
}
BENCHMARK(BM_ReadSaveBody)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_WriteTrackerJson(benchmark::State& state) {
  run_save(state, false);
}
void BM_SplitWrite(benchmark::State& state) {
  run_save(state, true);
}

BENCHMARK(BM_WriteTrackerJson)
    ->Arg(1)
    ->Arg(5)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitWrite)
    ->Arg(1)
    ->Arg(5)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
