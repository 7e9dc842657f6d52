// Dispatch and bridge figures: the main thread's share of a call, and a loopback round trip.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>

#include "src/faces/bridge.h"
#include "src/app/call.h"
#include "tests/support/test_app.h"

namespace {

testing_support::TestApp& app() {
  static auto* a = new testing_support::TestApp();
  return *a;
}

// The dispatch step as the main thread runs it: guard, lookup, argument reading, body, answer.
void BM_DispatchSync(benchmark::State& state) {
  app();
  shell::Responder sink([](shell::Reply) {});
  const lib::json payload = {{"key", "nothing-runs-here"}};
  for (auto _ : state) {
    shell::CallRequest req;
    req.name = "abort_job";
    req.payload = shell::Payload(payload);
    req.responder = shell::Responder([](shell::Reply r) { benchmark::DoNotOptimize(r); });
    benchmark::DoNotOptimize(lib::invoke_entry(std::move(req)));
  }
}
BENCHMARK(BM_DispatchSync);

// An asynchronous row's dispatch step: the hand-over of its task, not the task itself.
void BM_DispatchAsync(benchmark::State& state) {
  app();
  std::atomic<long> answered{0};
  const lib::json payload = {{"key", "gone"}};
  for (auto _ : state) {
    shell::CallRequest req;
    req.name = "job_claim";
    req.payload = shell::Payload(payload);
    req.responder = shell::Responder([&answered](shell::Reply) { ++answered; });
    benchmark::DoNotOptimize(lib::invoke_entry(std::move(req)));
  }
  while (answered.load() < static_cast<long>(state.iterations())) std::this_thread::yield();
}
BENCHMARK(BM_DispatchAsync);

void BM_Lookup(benchmark::State& state) {
  const std::string names[] = {"gpu_export_source", "job_pending", "Job_pending", "x"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lib::find_command(names[i++ & 3]));
}
BENCHMARK(BM_Lookup);

// One small synchronous command through the loopback bridge, keep-alive connection.
void BM_BridgeRoundTrip(benchmark::State& state) {
  static shell::Bridge* bridge = [] {
    auto* b = new shell::Bridge(app().shell(), nullptr);
    b->start(0);
    app().app().add_local_origin(b->origin());
    return b;
  }();
  httplib::Client c("127.0.0.1", bridge->port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  httplib::Headers h{{"x-vorn-ipc-token", bridge->token()}};
  for (auto _ : state) {
    auto r = c.Post("/ipc/job_peek", h, R"({"key":"k"})", "application/json");
    if (!r || r->status != 200) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_BridgeRoundTrip)->UseRealTime()->ComputeStatistics("median", [](const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[s.size() / 2];
})->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
