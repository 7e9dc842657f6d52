// Drives the review exchange's calls, rules and transfers from a test script: one JSON request
// per line on stdin, one JSON answer per line on stdout. The account key comes from the
// configuration folder and VORN_TEST_NET points the calls at the local peer, as for the program.

#include <cerrno>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "src/core/context.h"
#include "src/core/json_strict.h"
#include "src/diag/actionlog.h"
#include "src/diag/isolation.h"
#include "src/net/fbcall.h"
#include "src/net/netlog.h"
#include "src/net/server.h"
#include "src/platform/unicode.h"
#include "src/review/prep.h"
#include "src/review/rules.h"
#include "src/review/xfer.h"

namespace {

using jsonx::json;
namespace fs = std::filesystem;

// The test seam of the upload body: the read numbered `fail_at` fails with EIO.
int fail_at = 0;
// Reads since the current upload began. It is raised before the comparison, so the first read is
// number 1 and a fail_at of 0 matches none.
int reads = 0;
// Takes the place of ::read in the upload body. With fail_at 3, two reads go through and the third
// returns -1 with errno set, as a failing disk would.
ssize_t read_or_fail(int fd, void* buf, std::size_t n) {
  if (++reads == fail_at) {
    errno = EIO;
    return -1;
  }
  return ::read(fd, buf, n);
}

// Finds a line such as "VmRSS:   5120 kB" and returns 5120: stoull skips the blanks before the
// number and stops at the unit. A field that is not found gives 0.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stoull(line.substr(std::string_view(field).size()));
  return 0;
}

// Null stands for success, so a script can test "error" without a second field.
json error_of(const std::expected<void, std::string>& done) {
  return done ? json(nullptr) : json(done.error());
}

json call(const json& step) {
  json out = json::object();
  // Built for each request, so every call reads the settings afresh; a failure here is answered
  // before the row is looked at.
  auto api = fb::Api::from_env();
  if (!api) {
    out["error"] = fb::api::write_error(api.error());
    return out;
  }
  // Rows count from 1, so row 1 is ENDPOINTS[0]. A step without a row gets 0 and is refused by the
  // check below.
  const std::size_t row = step.value("row", std::size_t{0});
  if (row < 1 || row > fb::api::ENDPOINTS.size()) return json{{"error", "no such row"}};
  fb::api::Args args;
  args.id = step.value("id", std::int64_t{0});
  // Pairs in an array, not an object, so a script decides their order and may repeat a name.
  if (step.contains("query"))
    for (const json& pair : step["query"])
      args.query.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  if (step.contains("body")) args.body = step["body"];
  if (step.contains("idem")) args.idem = step["idem"].get<std::string>();
  auto got = api->call(fb::api::ENDPOINTS[row - 1], std::move(args));
  out["ok"] = got.has_value();
  if (got)
    out["value"] = *got;
  else
    out["error"] = fb::api::write_error(got.error());
  return out;
}

// One file streamed to a URL through the shared client for it.
json put(const json& step) {
  json out = json::object();
  auto file = storage::open_regular(step.value("path", ""));
  if (!file) return json{{"error", storage::os_error(file.error())}};
  // Both are set before the body exists, so reads of an earlier upload do not count towards this
  // failure.
  fail_at = step.value("fail_at", 0);
  reads = 0;
  // Taken before the transfer to be set against VmHWM afterwards, the highest memory use since the
  // process started. A large gap would show that the file was held in memory instead of streamed.
  const std::uint64_t rss_before = status_kib("VmRSS:");
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The body takes over the open file and is shared with the request, so it can still be asked
  // after the exchange whether the file is open. The replacement read is passed only when a
  // failure is wanted.
  auto body = std::make_shared<fb::xfer::UploadBody>(std::move(*file), counter,
                                                     fail_at ? &read_or_fail : nullptr);
  llm::Request r;
  r.method = step.value("method", "PUT");
  r.url = step.value("url", "");
  r.stream = fb::xfer::body_source(body);
  r.sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  r.timeout = std::chrono::seconds(step.value("timeout", 600));
  if (step.contains("headers"))
    for (const json& h : step["headers"]) r.headers.push_back(h.get<std::string>());
  auto got = llm::client_for(r.url).exchange(r);
  // A response can arrive although reading the body failed. That is not ok, yet its status and
  // text are still reported below.
  out["ok"] = got.has_value() && !got->body_error;
  if (got) {
    out["status"] = got->status;
    out["body"] = got->body;
  } else {
    out["error"] = got.error().text;
  }
  // Bytes read from the file and bytes sent are separate counters, so a script can compare them
  // after a broken transfer.
  out["read"] = counter->load();
  out["sent"] = r.sent->load();
  out["open"] = body->is_open();
  out["rss_before_kib"] = rss_before;
  out["hwm_after_kib"] = status_kib("VmHWM:");
  return out;
}

json run(const json& step) {
  const std::string op = step.value("op", "");
  json out = json::object();
  if (op == "call") return call(step);
  if (op == "from_env") {
    auto api = fb::Api::from_env();
    out["ok"] = api.has_value();
    if (!api) out["error"] = fb::api::write_error(api.error());
    return out;
  }
  if (op == "safe_names") {
    json names = json::array();
    for (const json& n : step["names"])
      names.push_back(fb::rules::safe_file_name(n.get<std::string>()));
    out["names"] = names;
    return out;
  }
  if (op == "stage") {
    // The value and the set of staged names are handed to stage_folder as local variables and
    // answered after the call, with or without an error.
    json value = step["value"];
    std::set<std::string> staged;
    for (const json& s : step.value("staged", json::array())) staged.insert(s.get<std::string>());
    out["error"] = error_of(
        fb::xfer::stage_folder(value, step.value("source", ""), step.value("staging", ""), staged));
    out["value"] = value;
    out["staged"] = staged;
    return out;
  }
  if (op == "link_tree") {
    out["error"] = error_of(fb::xfer::link_tree(step.value("source", ""), step.value("to", "")));
    return out;
  }
  if (op == "link_or_copy") {
    out["error"] = error_of(fb::prep::link_or_copy(step.value("source", ""), step.value("to", "")));
    return out;
  }
  if (op == "free") {
    const auto free = fb::xfer::free_bytes(step.value("path", ""));
    // Null means the free space could not be found out, which differs from a true 0.
    out["free"] = free ? json(*free) : json(nullptr);
    return out;
  }
  if (op == "put") return put(step);
  if (op == "log") {
    out["lines"] = net::tail(100);
    return out;
  }
  if (op == "actions") {
    json list = json::array();
    for (const actionlog::Entry& e : actionlog::snapshot()) list.push_back(actionlog::to_json(e));
    out["entries"] = list;
    return out;
  }
  out["error"] = "unknown op " + op;
  return out;
}

}  // namespace

int main() {
  // Set before the first request is read, so that every operation finds the Unicode tables in
  // place.
  text::set_unicode_database(&platform::unicode_database);
  isolation::APP_IDENTIFIER.set(lib::BUNDLE_IDENTIFIER);
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::optional<json> step = jsonx::parse_strict(line);
    // A line that does not parse still gets an answer, so answers stay matched one to one with
    // requests.
    const json out = step ? run(*step) : json{{"error", "not JSON"}};
    // endl also flushes: a script that waits for this answer before sending its next line would
    // otherwise hang on a buffered pipe.
    std::cout << jsonx::dump(out) << std::endl;
  }
  return 0;
}
