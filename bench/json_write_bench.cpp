// Writing the read of tracker.json's answer: a 6 MiB document as one JSON string, Russian text
// throughout, kept in UTF-8 or kept to ASCII, against the library's own ASCII writing.

#include <benchmark/benchmark.h>

#include <string>

#include "src/core/json_write.h"

namespace {

using json = jsonx::json;

const json& answer() {
  static const json a = [] {
    std::string doc;
    for (int i = 0; doc.size() < (6u << 20); ++i) {
      doc += json{{"id", "t" + std::to_string(i)},
                  {"title", "Задача номер " + std::to_string(i)},
                  {"projectId", "p7"},
                  {"done", i % 4 == 0}}
                 .dump();
      doc += ',';
    }
    return json(doc);
  }();
  return a;
}

void write(benchmark::State& state, jsonx::NonAscii mode) {
  answer();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = jsonx::write_compact(answer(), mode);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_AnswerUtf8(benchmark::State& state) {
  write(state, jsonx::NonAscii::Keep);
}
BENCHMARK(BM_AnswerUtf8)->Unit(benchmark::kMillisecond);

void BM_AnswerAscii(benchmark::State& state) {
  write(state, jsonx::NonAscii::Escape);
}
BENCHMARK(BM_AnswerAscii)->Unit(benchmark::kMillisecond);

void BM_AnswerAsciiLibrary(benchmark::State& state) {
  answer();
  for (auto _ : state)
    benchmark::DoNotOptimize(answer().dump(-1, ' ', true, json::error_handler_t::replace));
}
BENCHMARK(BM_AnswerAsciiLibrary)->Unit(benchmark::kMillisecond);

}  // namespace
