// Drives the maker's-server client from a test script: one JSON request per line on stdin, one
// JSON answer per line on stdout. The test network settings come from VORN_TEST_NET, as for the
// program; each run starts with no cooldown and no last good entry point, like a fresh start.

#include <iostream>
#include <string>

#include "src/core/json_strict.h"
#include "src/platform/unicode.h"
#include "src/diag/actionlog.h"
#include "src/net/fbcall.h"
#include "src/net/netlog.h"
#include "src/net/report.h"
#include "src/net/server.h"

namespace {

using jsonx::json;

json answer_of(const std::expected<llm::Response, std::string>& got) {
  json out = json::object();
  out["ok"] = got.has_value();
  if (!got) {
    out["code"] = got.error();
    return out;
  }
  out["status"] = got->status;
  out["body"] = got->body;
  out["location"] = got->location;
  return out;
}

json run(const json& step) {
  const std::string op = step.value("op", "");
  json out = json::object();
  if (op == "send") {
    const std::string method = step.value("method", "GET");
    const std::string path = step.value("path", "/");
    return answer_of(
        net::send_to_server(step.value("what", "проверка"),
                            [&](const std::string& base,
                                const llm::Client&) -> std::expected<llm::Request, std::string> {
                              if (base.empty())
                                return std::unexpected(std::string("relative URL without a base"));
                              llm::Request r;
                              r.method = method;
                              r.url = base + path;
                              return r;
                            }));
  }
  if (op == "fb") {
    net::ServerRequest d;
    d.method = step.value("method", "GET");
    d.path = step.value("path", "/");
    if (step.contains("idem")) d.idempotency_key = step["idem"].get<std::string>();
    if (step.contains("query"))
      for (const json& pair : step["query"])
        d.query.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    if (step.contains("body")) d.body = step["body"];
    const fb::Api api{step.value("key", "")};
    auto got = api.call(std::move(d));
    out["ok"] = got.has_value();
    if (got)
      out["value"] = *got;
    else
      out["error"] = fb::api::write_error(got.error());
    return out;
  }
  if (op == "get") {
    // A plain GET through one of the shared clients, as another subsystem would make it.
    const std::string url = step.value("url", "");
    const std::string which = step.value("client", "for");
    const llm::Client& client = which == "general"  ? net::general_client()
                                : which == "local"  ? net::local_client()
                                : which == "pinned" ? net::pinned_client()
                                                    : llm::client_for(url);
    llm::Request r;
    r.url = url;
    auto got = client.exchange(r);
    if (!got)
      return answer_of(std::unexpected(net::classify(got.error()) + " " + got.error().text));
    return answer_of(std::move(*got));
  }
  if (op == "state") {
    const auto good = net::last_good();
    out["last_good"] = good ? json(std::string(net::entry_short_name(*good))) : json(nullptr);
    out["cooldown"] = net::cooldown_left(net::server_host());
    return out;
  }
  if (op == "report") {
    out["text"] = net::net_report();
    return out;
  }
  if (op == "line") {
    net::log_line(step.value("text", ""));
    return out;
  }
  if (op == "log") {
    out["lines"] = net::tail(step.value("n", std::size_t{100}));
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
  text::set_unicode_database(&platform::unicode_database);
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::optional<json> step = jsonx::parse_strict(line);
    const json out = step ? run(*step) : json{{"error", "not JSON"}};
    std::cout << jsonx::dump(out) << std::endl;
  }
  return 0;
}
