// Reading a save's call body: the fast reader against the generic one, on a 20 MiB document sent
// as one JSON string (every quote of the document escaped, Russian text throughout).

#include <benchmark/benchmark.h>

#include <string>

#include "src/core/json_scan.h"

namespace {

using json = jsonx::json;

const std::string& body() {
  static const std::string b = [] {
    json tasks = json::array();
    std::string doc;
    for (int i = 0; doc.size() < (20u << 20); ++i) {
      doc += json{{"id", i}, {"title", "Задача " + std::to_string(i) + ": проверить \"раздел\""},
                  {"notes", "Line one\nвторая строка\t"}}
                 .dump();
      doc += ',';
    }
    return json{{"json", doc}}.dump();
  }();
  return b;
}

void BM_BodyGeneric(benchmark::State& state) {
  body();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(body(), nullptr, false));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_BodyGeneric)->Unit(benchmark::kMillisecond);

void BM_BodyFast(benchmark::State& state) {
  body();
  for (auto _ : state) benchmark::DoNotOptimize(jsonx::parse_body(body()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_BodyFast)->Unit(benchmark::kMillisecond);

}  // namespace
