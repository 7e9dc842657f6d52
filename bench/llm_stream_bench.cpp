// A streamed chat answer of 100,000 recorded payloads, in the form a model server sends them,
// pushed in 1 KB chunks through the event-stream splitter and the answer accumulator, against
// nlohmann's parse of the same payloads alone, in pairs inside one run ("ratio": ours over the
// parse; "stream_ratio" the same for the whole answer stream, UTF-8 decoding included; processor
// time of the benchmark's thread). Memory:
// the most the splitter held at once, and how much the process grew from payload 10,000 to the
// last against the answer text it has gathered by then.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/ai/openai.h"
#include "src/net/sse.h"

namespace {

constexpr std::size_t PAYLOADS = 100'000;
constexpr std::size_t CHUNK = 1024;

const char* const WORDS[] = {"Привет",  ", ",    "это", " ответ", " модели",
                             ": ",      "слово", " и",  " ещё",   " немного",
                             " текста", ".",     "\n",  " 😀",     " x"};

// What a model server writes for one piece: the choice, its delta and the usual bookkeeping.
std::string payload(std::size_t i) {
  nlohmann::json delta = nlohmann::json::object();
  if (i % 97 == 5) {
    delta["tool_calls"] = {
        {{"index", 0},
         {"id", i == 5 ? "call_0" : ""},
         {"type", "function"},
         {"function",
          {{"name", i == 5 ? "echo" : ""}, {"arguments", i == 5 ? "{\"text\":\"" : "ab"}}}}};
  } else {
    delta["content"] = WORDS[i % std::size(WORDS)];
  }
  nlohmann::json choice = {{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}};
  if (i + 1 == PAYLOADS) choice["finish_reason"] = "length";
  return nlohmann::json{{"choices", {choice}},
                        {"created", 1750000000 + i / 50},
                        {"id", "chatcmpl-7f3a9c"},
                        {"model", "qwen3-9b-q4_k_m.gguf"},
                        {"system_fingerprint", "b6250-8e1f2c7a"},
                        {"object", "chat.completion.chunk"}}
      .dump();
}

struct Recording {
  std::vector<std::string> payloads;
  std::string stream;
};

const Recording& recording() {
  static const Recording r = [] {
    Recording out;
    for (std::size_t i = 0; i < PAYLOADS; ++i) {
      out.payloads.push_back(payload(i));
      out.stream += "data: " + out.payloads.back() + "\n\n";
    }
    out.stream += "data: [DONE]\n\n";
    return out;
  }();
  return r;
}

// This thread's processor time: the machine is shared, and time spent waiting for a processor
// belongs to neither side.
double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The parse alone: each payload as nlohmann reads it.
double parse_alone(const Recording& r) {
  const double t0 = cpu_seconds();
  for (const std::string& p : r.payloads) benchmark::DoNotOptimize(nlohmann::json::parse(p));
  return cpu_seconds() - t0;
}

struct Ours {
  double seconds = 0;
  std::size_t held_max = 0;
  std::size_t fed = 0;
  std::size_t text = 0;
};

Ours split_and_feed(const Recording& r) {
  Ours out;
  const double t0 = cpu_seconds();
  sse::SseReader reader;
  llm::Acc acc;
  const std::string_view s = r.stream;
  for (std::size_t at = 0; at < s.size(); at += CHUNK) {
    for (const std::string& p : reader.push(s.substr(at, CHUNK))) {
      benchmark::DoNotOptimize(acc.feed(p));
      ++out.fed;
    }
    out.held_max = std::max(out.held_max, reader.held().size());
  }
  llm::Answer answer = std::move(acc).finish();
  out.seconds = cpu_seconds() - t0;
  out.text = answer.text.size();
  benchmark::DoNotOptimize(answer);
  return out;
}

double whole_stream(const Recording& r) {
  const double t0 = cpu_seconds();
  llm::AnswerStream stream;
  const std::string_view s = r.stream;
  std::size_t pieces = 0;
  const llm::AnswerStream::Piece count = [&pieces](const std::string&) { ++pieces; };
  for (std::size_t at = 0; at < s.size(); at += CHUNK)
    (void)stream.push(s.substr(at, CHUNK), count);
  auto answer = stream.finish("http://127.0.0.1:8080");
  benchmark::DoNotOptimize(answer);
  benchmark::DoNotOptimize(pieces);
  return cpu_seconds() - t0;
}

void BM_StreamedAnswer100kPayloads(benchmark::State& state) {
  const Recording& r = recording();
  double parse = 0, ours = 0, stream = 0;
  Ours last;
  bool parse_first = true;
  for (auto _ : state) {
    // Each goes first every other time, so neither gets the warmer caches.
    if (parse_first) parse += parse_alone(r);
    last = split_and_feed(r);
    ours += last.seconds;
    stream += whole_stream(r);
    if (!parse_first) parse += parse_alone(r);
    parse_first = !parse_first;
  }
  if (last.fed != PAYLOADS + 1) state.SkipWithError("payloads were lost on the way");
  const double n = static_cast<double>(state.iterations());
  state.counters["parse_ms"] = 1000 * parse / n;
  state.counters["ours_ms"] = 1000 * ours / n;
  state.counters["stream_ms"] = 1000 * stream / n;
  state.counters["ratio"] = ours / parse;
  state.counters["stream_ratio"] = stream / parse;
  state.counters["held_max_bytes"] = static_cast<double>(last.held_max);
}
BENCHMARK(BM_StreamedAnswer100kPayloads)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Memory as the payloads go by: the process's growth from payload 10,000 to the last, beside the
// answer text gathered meanwhile (which the answer keeps by design).
void BM_StreamedAnswerMemory(benchmark::State& state) {
  const Recording& r = recording();
  double growth = 0, text = 0;
  for (auto _ : state) {
    sse::SseReader reader;
    llm::Acc acc;
    const std::string_view s = r.stream;
    std::size_t fed = 0, rss_at_10k = 0;
    for (std::size_t at = 0; at < s.size(); at += CHUNK) {
      for (const std::string& p : reader.push(s.substr(at, CHUNK))) {
        benchmark::DoNotOptimize(acc.feed(p));
        if (++fed == 10'000) rss_at_10k = rss_bytes();
      }
    }
    const std::size_t rss_end = rss_bytes();
    const llm::Answer answer = std::move(acc).finish();
    growth = static_cast<double>(rss_end > rss_at_10k ? rss_end - rss_at_10k : 0);
    text = static_cast<double>(answer.text.size());
  }
  state.counters["rss_growth_kb"] = growth / 1024;
  state.counters["answer_text_kb"] = text / 1024;
}
BENCHMARK(BM_StreamedAnswerMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
