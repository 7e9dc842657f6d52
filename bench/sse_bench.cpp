// The event-stream splitter over 10 MB of chat-like events pushed in 1 KB chunks; the stream is
// written to VORN_SSE_BENCH_FILE when set, so sse_bench.py can split the same bytes in Python.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "src/net/sse.h"

namespace {

std::string make_stream(std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 256);
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    s += "event: delta\r\nid: " + std::to_string(i) + "\r\n";
    s += "data: {\"choices\":[{\"delta\":{\"content\":\"слово " + std::to_string(i) +
         " и ещё немного текста\"}}]}\r\n";
    if (i % 7 == 0) s += ": keep-alive\r\n";
    s += "\r\n";
  }
  return s;
}

const std::string& stream() {
  static const std::string s = [] {
    std::string out = make_stream(10u << 20);
    if (const char* path = std::getenv("VORN_SSE_BENCH_FILE")) std::ofstream(path) << out;
    return out;
  }();
  return s;
}

void BM_SseSplit10MBIn1KBChunks(benchmark::State& state) {
  const std::string& s = stream();
  std::size_t payloads = 0;
  for (auto _ : state) {
    sse::SseReader reader;
    payloads = 0;
    for (std::size_t at = 0; at < s.size(); at += 1024)
      payloads += reader.push(std::string_view(s).substr(at, 1024)).size();
    benchmark::DoNotOptimize(payloads);
  }
  state.counters["payloads"] = static_cast<double>(payloads);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_SseSplit10MBIn1KBChunks)->Unit(benchmark::kMillisecond);

}  // namespace
