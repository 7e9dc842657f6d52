// Drives dl::fetch from a test script: one JSON request per line on stdin, one JSON answer per
// line on stdout, with the test network settings from VORN_TEST_NET as for the program.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "src/core/runtime.h"
#include "src/platform/unicode.h"
#include "src/core/json_strict.h"
#include "src/net/clock.h"
#include "src/net/dl.h"
#include "src/net/netlog.h"
#include "src/net/unpack.h"
#include "src/store/dlhash.h"

namespace {

using jsonx::json;

// A waits' clock the test sets: the milliseconds written in a file, read at every look. The last
// value a look found goes to the file's name + ".seen" (replaced whole), so the test knows when
// the fetch has looked.
std::string g_clock_file;
long long g_clock_seen = -1;

std::chrono::nanoseconds file_clock() {
  long long ms = 0;
  std::ifstream(g_clock_file) >> ms;
  if (ms != g_clock_seen) {
    g_clock_seen = ms;
    const std::string seen = g_clock_file + ".seen";
    std::ofstream(seen + ".tmp") << ms;
    std::rename((seen + ".tmp").c_str(), seen.c_str());
  }
  return std::chrono::milliseconds(ms);
}

json fetch(const json& step) {
  g_clock_file = step.value("clock", "");
  g_clock_seen = -1;
  net::set_wait_clock(g_clock_file.empty() ? nullptr : &file_clock);
  dl::Spec spec;
  spec.url = step.value("url", "");
  spec.part = step.value("part", "");
  spec.label = step.value("label", "file");
  if (step.contains("headers"))
    for (const json& h : step["headers"]) spec.headers.push_back(h.get<std::string>());
  spec.expected_size = step.value("size", std::uint64_t{0});
  spec.size_cap = step.value("cap", std::uint64_t{0});
  spec.expected_sha256 = step.value("sha256", "");
  if (step.value("hash", true)) spec.make_hasher = sha256::download_hasher;
  if (step.contains("chunk_wait_ms"))
    spec.chunk_wait = std::chrono::milliseconds(step["chunk_wait_ms"].get<std::int64_t>());
  // A cancel once this many bytes are in the part file: the transfer is stopped mid-body.
  const std::uint64_t cancel_at = step.value("cancel_at", std::uint64_t{0});
  rt::CancelToken token;
  if (cancel_at) spec.cancel = token;
  json calls = json::array();
  std::uint64_t first_done = 0;
  bool first = true;
  spec.on_progress = [&](std::uint64_t done, std::uint64_t total) {
    if (first) {
      first_done = done;
      first = false;
      calls.push_back(json::array({done, total}));
    }
    if (cancel_at && done >= cancel_at) token.cancel();
  };
  auto got = dl::fetch(spec);
  json out = json::object();
  out["ok"] = got.has_value();
  if (got) {
    out["done"] = got->done;
    out["total"] = got->total;
    out["sha256"] = got->sha256;
  } else {
    out["code"] = got.error().code();
    out["disk_full"] = got.error().disk_full();
    out["got_sha256"] = got.error().got_sha256;
  }
  out["first_progress"] = first ? json(nullptr) : json(first_done);
  return out;
}

json run(const json& step) {
  const std::string op = step.value("op", "");
  if (op == "fetch") return fetch(step);
  if (op == "log") {
    json out = json::object();
    out["lines"] = net::tail(step.value("n", std::size_t{100}));
    return out;
  }
  if (op == "unzip" || op == "untar") {
    std::optional<std::string> wanted;
    if (step.contains("wanted")) wanted = step["wanted"].get<std::string>();
    const std::string archive = step.value("archive", "");
    const std::string dest = step.value("dest", "");
    auto got = op == "unzip" ? tools::unpack_flat_only(archive, dest, wanted)
                             : tools::unpack_tar_flat(archive, dest, wanted);
    json out = json::object();
    out["ok"] = got.has_value();
    if (got)
      out["count"] = *got;
    else
      out["error"] = got.error();
    return out;
  }
  if (op == "keep") {
    std::optional<std::string> wanted;
    if (step.contains("wanted")) wanted = step["wanted"].get<std::string>();
    json out = json::object();
    for (const json& n : step["names"])
      out[n.get<std::string>()] = tools::keep_member(n.get<std::string>(), wanted);
    return out;
  }
  if (op == "per_mille") {
    // dl::on_progress over a list of (done, total) calls: the events it sends.
    json events = json::array();
    std::uint64_t index = step.value("index", std::uint64_t{0});
    std::uint64_t count = step.value("count", std::uint64_t{1});
    dl::ProgressContext ctx;
    ctx.model = step.value("model", "m");
    ctx.asset = step.value("asset", "a");
    ctx.index = &index;
    ctx.count = &count;
    ctx.emit = [&](const json& e) { events.push_back(e); };
    for (const json& c : step["calls"])
      dl::on_progress(ctx, c[0].get<std::uint64_t>(), c[1].get<std::uint64_t>());
    json out = json::object();
    out["events"] = events;
    return out;
  }
  return json{{"error", "unknown op " + op}};
}

}  // namespace

int main() {
  text::set_unicode_database(&platform::unicode_database);
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::optional<json> step = jsonx::parse_strict(line);
    const json out = step ? run(*step) : json{{"error", "not JSON"}};
    std::cout << jsonx::dump(out) << std::endl;
  }
  return 0;
}
