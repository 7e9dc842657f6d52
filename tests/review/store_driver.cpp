// Drives the review exchange's store from a test script: one JSON request per line on stdin, one
// JSON answer per line on stdout, with the action-log entries and network-log lines so far.

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>

#include "src/core/json_strict.h"
#include "src/diag/actionlog.h"
#include "src/net/netlog.h"
#include "src/review/cache.h"
#include "src/review/folder.h"
#include "src/review/journal.h"
#include "src/review/messages.h"
#include "src/review/prefs.h"
#include "src/review/registry.h"

namespace {

using jsonx::json;
namespace fs = std::filesystem;

fb::FbDirs dirs_of(const json& step, const char* key) {
  const fs::path root = step.value(key, step.value("root", ""));
  return fb::FbDirs{root, root / "files"};
}

// Loads one document and, when asked, saves it where "out" says (else where it came from).
std::expected<void, std::string> load(const std::string& doc, const fb::FbDirs& from,
                                      const fb::FbDirs& to, bool save) {
  namespace st = fb::store;
  if (doc == "journal") {
    auto j = st::load_journal_in(from);
    if (save) return st::save_journal_in(to, j);
  } else if (doc == "registry") {
    auto r = st::load_registry_in(from);
    if (save) return st::save_registry_in(to, r);
  } else if (doc == "cache") {
    auto c = st::load_cache_in(from);
    if (save) return st::save_cache_in(to, c);
  } else if (doc == "prefs") {
    auto p = st::load_prefs_in(from);
    if (save) return st::save_prefs_in(to, p);
  } else if (doc == "drafts") {
    auto d = st::load_drafts_in(from.root);
    if (save) return st::save_drafts_in(to.root, d);
  } else {
    return std::unexpected("unknown doc " + doc);
  }
  return {};
}

// Saves journals one after another until killed, each with its number in the first job's
// "fails" and a layout large enough that a save takes a while; tells each finished save.
[[noreturn]] void save_forever(const fb::FbDirs& dirs) {
  fb::Journal j;
  fb::UpJob job;
  job.id = job.idem = fb::store::new_uuid();
  job.kind = "version";
  json layout = json::object();
  for (int i = 0; i < 4000; ++i)
    layout["clip" + std::to_string(i)] =
        json{{"x", i * 1.5}, {"name", "клип " + std::to_string(i)}};
  job.layout = std::move(layout);
  j.ups.push_back(std::move(job));
  for (std::uint32_t n = 1;; ++n) {
    j.ups[0].fails = n;
    auto saved = fb::store::save_journal_in(dirs, j);
    std::cout << jsonx::dump(json{{"saved", n}, {"ok", saved.has_value()}}) << std::endl;
  }
}

// One load and one save of the journal or the registry, each timed (for the benchmark).
json timed(const std::string& doc, const fb::FbDirs& dirs) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto t0 = Clock::now();
  std::expected<void, std::string> saved;
  Clock::time_point t1;
  if (doc == "journal") {
    const fb::Journal j = fb::store::load_journal_in(dirs);
    t1 = Clock::now();
    saved = fb::store::save_journal_in(dirs, j);
  } else {
    const fb::Registry r = fb::store::load_registry_in(dirs);
    t1 = Clock::now();
    saved = fb::store::save_registry_in(dirs, r);
  }
  const auto t2 = Clock::now();
  return json{{"load_ms", ms(t1 - t0)}, {"save_ms", ms(t2 - t1)}, {"ok", saved.has_value()}};
}

// One passing failure recorded on every message job of the journal in turn, as the engine records
// a 503 (the locked load, change and save), timed as a whole.
json timed_fails(const fb::FbDirs& dirs) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> ids;
  for (const fb::MsgJob& job : fb::store::load_journal_in(dirs).msgs) ids.push_back(job.id);
  const auto t0 = Clock::now();
  for (const std::string& id : ids) fb::engine::mark_msg_failed(dirs, id, "server_error", false);
  const auto t1 = Clock::now();
  return json{{"ms", std::chrono::duration<double, std::milli>(t1 - t0).count()},
              {"count", ids.size()}};
}

json logs() {
  json out = json::object();
  json notes = json::array();
  for (const actionlog::Entry& e : actionlog::snapshot()) notes.push_back(actionlog::to_json(e));
  out["notes"] = std::move(notes);
  json lines = json::array();
  // "HH:MM:SS +hh:mm text": the text alone.
  for (const std::string& line : net::tail(net::LOG_LINES)) {
    std::size_t at = line.find(' ');
    at = at == std::string::npos ? at : line.find(' ', at + 1);
    lines.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  out["netlog"] = std::move(lines);
  return out;
}

json run(const json& step) {
  const std::string op = step.value("op", "");
  json out = json::object();
  if (op == "load") {
    const bool save = step.value("save", false);
    auto got = load(step.value("doc", ""), dirs_of(step, "root"), dirs_of(step, "out"), save);
    out = logs();
    out["error"] = got ? json(nullptr) : json(got.error());
    return out;
  }
  if (op == "forever") save_forever(dirs_of(step, "root"));
  if (op == "mark") {
    const auto kind = fb::kind_of(step.value("kind", ""));
    auto got = fb::store::mark_no_space(dirs_of(step, "root"), kind.value_or(fb::DlKind::Version),
                                        step.value("id", std::int64_t{0}));
    out = logs();
    out["error"] = got ? json(nullptr) : json(got.error());
    return out;
  }
  if (op == "msg_fails") return timed_fails(dirs_of(step, "root"));
  if (op == "time") return timed(step.value("doc", ""), dirs_of(step, "root"));
  if (op == "status") return fb::folder::status_in(step.value("root", ""));
  if (op == "current") {
    const fb::FbDirs d = fb::FbDirs::current(step.value("root", ""));
    return json{{"root", d.root.native()}, {"files", d.files.native()}};
  }
  if (op == "start") {
    const fb::FbDirs& d = fb::store::start_dirs();
    return json{{"root", d.root.native()}, {"files", d.files.native()}};
  }
  out["error"] = "unknown op " + op;
  return out;
}

}  // namespace

int main() {
  // Under a file-size limit a write fails with EFBIG instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::optional<json> step = jsonx::parse_strict(line);
    const json out = step ? run(*step) : json{{"error", "not JSON"}};
    std::cout << jsonx::dump(out) << std::endl;
  }
  return 0;
}
