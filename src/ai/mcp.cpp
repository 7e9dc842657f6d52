/*
 * Talks to an MCP tool server by JSON-RPC messages sent as HTTP POSTs, either to list its tools or
 * to run one of them. Both page commands make a fresh session, send the hello first, and only then
 * the request they are after, because the session id learnt from the hello goes along with what
 * follows. Transport failures, bad statuses and unreadable bodies come back from the exchange as
 * errors. An error object inside a readable answer comes back as an ordinary value, and the
 * callers decide what to make of it.
 */
#include "src/ai/mcp.h"

#include <initializer_list>
#include <utility>

#include "src/core/context.h"
#include "src/core/httpstatus.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/net/http.h"
#include "src/net/netlog.h"
#include "src/net/server.h"
#include "src/net/testnet.h"

namespace mcp {
namespace {

// The local client has no time-out at all: a server that never answers would hold the probe
// for good. A tool call may run as long as the tool needs.
constexpr std::chrono::seconds PROBE_TIMEOUT{30};
// Limits how much of an unreadable answer is quoted in the error message.
constexpr std::size_t SHOWN_CHARS = 160;
constexpr std::string_view SESSION_HEADER = "mcp-session-id";
constexpr std::string_view IMAGE_NOTE = "[сервер вернул изображение — оно не передано в чат]";

// Fixed numbers are enough: each request is its own POST, and an id is compared only with messages
// in the body of that same answer.
constexpr std::uint32_t INIT_ID = 1;
constexpr std::uint32_t LIST_ID = 2;
constexpr std::uint32_t CALL_ID = 3;

std::string no_connection(std::string_view why) {
  return "нет связи с сервером MCP: " + std::string(why);
}

std::string broken(std::string_view why) {
  return "оборвался ответ сервера MCP: " + std::string(why);
}

// A member reached through nested objects; nullptr when any step is missing.
const json* at(const json& v, std::initializer_list<std::string_view> path) {
  // Only a pointer moves from level to level and nothing is copied, so the result points into `v`
  // and must not outlive it. For {"result":{"tools":[]}} the path result, tools ends at the empty
  // array.
  const json* here = &v;
  for (std::string_view key : path) {
    if (!here->is_object()) return nullptr;
    const auto it = here->find(key);
    if (it == here->end()) return nullptr;
    here = &*it;
  }
  return here;
}

const std::string* string_at(const json& v, std::initializer_list<std::string_view> path) {
  const json* found = at(v, path);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// A session id as a header may carry it: visible ASCII without spaces. Anything else is ignored,
// so a server cannot smuggle a line into our next request.
bool usable_session(std::string_view id) {
  if (id.empty()) return false;
  // Bytes above 0x7F are refused whether char is signed or not: they are either negative, so below
  // 0x21, or greater than 0x7E.
  for (char c : id)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

json message(std::optional<std::uint32_t> id, std::string_view method, const json* params) {
  // Keys in sorted order.
  json out = json::object();
  // Without an id the message is a JSON-RPC notification, to which no answer is due.
  if (id) out["id"] = *id;
  out["jsonrpc"] = "2.0";
  out["method"] = method;
  if (params) out["params"] = *params;
  return out;
}

// One POST and its answer head and body, or the error text of a transport failure.
std::expected<llm::Response, std::string> post(const std::string& url, const json& body,
                                               const Session* session, bool keep_session,
                                               std::optional<std::chrono::milliseconds> timeout) {
  llm::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {"content-type: application/json",
                     "accept: application/json, text/event-stream",
                     "mcp-protocol-version: " + std::string(PROTOCOL_VERSION)};
  // The hello goes out while the id is still empty, so it carries no session header; later
  // requests do once the server has given an id.
  if (session && !session->id.empty())
    request.headers.push_back(std::string(SESSION_HEADER) + ": " + session->id);
  // Asks the client to hold on to this response header, which rpc reads from the answer after the
  // hello.
  if (keep_session) request.keep_headers = {std::string(SESSION_HEADER)};
  request.body = jsonx::dump(body);
  request.timeout = timeout;
  // The tool's arguments and the session stay with the server the user named.
  request.same_host_redirects = true;
  auto got = llm::client_for(url).exchange(request);
  // The arguments may hold the user's data: only the address and the outcome are logged.
  const std::string where = "MCP: " + net::short_url(url) + " -> ";
  if (!got) {
    net::log_line(where + net::classify(got.error()));
    return std::unexpected(no_connection(got.error().text));
  }
  net::log_line(where + std::to_string(got->status));
  // Transport trouble is sorted out before the status. A time-out while reading the body counts as
  // no connection, any other break as an answer cut off.
  if (got->body_error) {
    if (got->body_error_kind == llm::FailKind::Timeout)
      return std::unexpected(no_connection(*got->body_error));
    return std::unexpected(broken(*got->body_error));
  }
  // The shift by 20 turns bytes into units of 1048576: a limit of 8388608 is shown as 8.
  if (got->too_big)
    return std::unexpected(
        broken("ответ больше " + std::to_string(request.max_body >> 20) + " МБ — не принят"));
  // The body of a failed status is not examined; the caller gets only the status text.
  if (got->status < 200 || got->status > 299)
    return std::unexpected("сервер MCP ответил " + httpstatus::status_text(got->status));
  return std::move(*got);
}

json probe_result(bool ok, std::string server, json tools, std::string error) {
  json out = json::object();
  out["ok"] = ok;
  out["server"] = std::move(server);
  out["tools"] = std::move(tools);
  out["error"] = std::move(error);
  return out;
}

}  // namespace

json to_json(const McpTool& t) {
  json out = json::object();
  out["name"] = t.name;
  out["description"] = t.description;
  out["inputSchema"] = t.input_schema;
  return out;
}

std::string rpc_url(std::string_view base) {
  std::string_view s = text::trim_unicode(base);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return {};
  if (s.ends_with("/mcp") || s.ends_with("/rpc") || s.ends_with("/messages")) return std::string(s);
  return std::string(s) + "/mcp";
}

json init_params() {
  json client = json::object();
  client["name"] = "Vorn Rozirari";
  client["version"] = lib::APP_VERSION;
  json out = json::object();
  // An empty object tells the server that this client offers none of the optional client features.
  out["capabilities"] = json::object();
  out["clientInfo"] = std::move(client);
  out["protocolVersion"] = PROTOCOL_VERSION;
  return out;
}

// Sends one request and returns the message that answers it, which may itself hold a JSON-RPC
// error. For "initialize" with a session it also completes the handshake, so a caller makes one
// call for the hello and can go straight on to its real request.
std::expected<json, std::string> rpc(const std::string& url, std::uint32_t id,
                                     std::string_view method, const json& params, Session* session,
                                     std::optional<std::chrono::milliseconds> timeout) {
  const bool hello = session && method == "initialize";
  auto got = post(url, message(id, method, &params), session, hello, timeout);
  if (!got) return std::unexpected(std::move(got.error()));
  auto answer = parse_body(got->body, id);
  if (!answer) return answer;
  // A stateful server answers nothing but its hello until it knows the session and has been
  // told the hello arrived; a server that opens none never sees the notification.
  if (hello) {
    const std::optional<std::string> opened = got->kept(SESSION_HEADER);
    // With an id that is absent or unusable, the session stays empty and the later requests go out
    // without the header.
    if (opened && usable_session(*opened)) {
      session->id = *opened;
      // Sent after the id is stored, so that it carries the session header. Its body is not
      // parsed, since a notification has no result; a transport failure or a status outside 2xx
      // still fails the whole hello.
      auto told = post(url, message(std::nullopt, "notifications/initialized", nullptr), session,
                       false, timeout);
      if (!told) return std::unexpected(std::move(told.error()));
    }
  }
  return answer;
}

// Accepts both forms the request allows: a body that is one JSON value, or an event stream whose
// "data:" lines each hold one. The whole body is tried first, and lines are looked at only when
// that fails.
std::expected<json, std::string> parse_body(std::string_view body,
                                            std::optional<std::uint32_t> id) {
  json whole = json::parse(body.begin(), body.end(), nullptr, false);
  if (!whole.is_discarded()) return whole;
  std::optional<json> first;
  std::size_t start = 0;
  // The last line may lack a newline. For "a\nb", 3 bytes long, the lines start at 0 and 2; then
  // `end` is 3 and `start` becomes 4, which ends the loop.
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    // Event streams may end their lines with CR LF; the split above removes only the LF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    const std::string_view rest = text::trim_unicode(line.substr(5));
    json value = json::parse(rest.begin(), rest.end(), nullptr, false);
    if (value.is_discarded()) continue;
    // A notification or another request of the server may come first; the answer is the
    // message that carries our id.
    if (id && value.is_object() && !value.contains("method")) {
      // With id 2, a progress notification and then {"id":2,"result":{}} returns the second. The
      // ids are compared as numbers, so "2" in quotes does not match.
      const auto got = value.find("id");
      if (got != value.end() && got->is_number() && *got == json(*id)) return value;
    }
    // A fallback for streams where no message carries the id: the first readable value is returned
    // once the lines run out.
    if (!first) first = std::move(value);
  }
  if (first) return std::move(*first);
  // The body may hold arbitrary bytes, so it is made valid UTF-8 before being cut by characters.
  // `shown` is a named variable because the cut text is taken from it.
  const std::string shown = text::to_valid_utf8(body);
  return std::unexpected("сервер MCP ответил не JSON-ом: " +
                         std::string(text::first_chars(shown, SHOWN_CHARS)));
}

// An answer without a tool list gives an empty vector, not an error. Entries without a string name
// are skipped, since a tool is called by its name.
std::vector<McpTool> parse_tools(const json& answer) {
  std::vector<McpTool> out;
  const json* tools = at(answer, {"result", "tools"});
  if (!tools || !tools->is_array()) return out;
  for (const json& t : *tools) {
    const std::string* name = string_at(t, {"name"});
    if (!name) continue;
    McpTool tool;
    tool.name = *name;
    if (const std::string* d = string_at(t, {"description"})) tool.description = *d;
    // A tool that states no schema gets one for an object without properties, so the field is
    // filled for each tool returned.
    if (const json* schema = at(t, {"inputSchema"}))
      tool.input_schema = *schema;
    else
      tool.input_schema = json::parse(R"({"type":"object","properties":{}})");
    out.push_back(std::move(tool));
  }
  return out;
}

// Separates two kinds of failure. A JSON-RPC error means the call itself was refused and comes
// back as an error; a tool that ran and set isError comes back as a normal value with a prefix,
// its text kept.
std::expected<std::string, std::string> parse_call(const json& answer) {
  if (const std::string* m = string_at(answer, {"error", "message"})) return std::unexpected(*m);
  std::string out;
  if (const json* content = at(answer, {"result", "content"}); content && content->is_array()) {
    for (const json& part : *content) {
      if (!part.is_object()) continue;
      const std::string* type = string_at(part, {"type"});
      if (!type) continue;
      // Parts are joined by newlines: text "a", an image and text "b" give three lines with the
      // note in the middle. Parts of other types are left out.
      if (*type == "image") {
        if (!out.empty()) out += '\n';
        out += IMAGE_NOTE;
      } else if (*type == "text") {
        if (!out.empty()) out += '\n';
        if (const std::string* t = string_at(part, {"text"})) out += *t;
      }
    }
  }
  const json* flag = at(answer, {"result", "isError"});
  const bool failed = flag && flag->is_boolean() && flag->get<bool>();
  // The result is never empty: a silent success reads "готово", and a silent failure gets its own
  // words before the prefix is added.
  if (out.empty()) out = failed ? "инструмент сообщил об ошибке без описания" : "готово";
  if (failed) return "Ошибка инструмента: " + out;
  return out;
}

json mcp_probe(std::string base_url) {
  const std::string url = rpc_url(base_url);
  if (url.empty()) return probe_result(false, "", json::array(), "адрес не задан");
  std::optional<std::chrono::milliseconds> timeout;
  // The wait is handed to each POST separately, so hello, notification and listing each have their
  // own limit. A client with its own time-out keeps it.
  if (llm::client_for(url).settings().timeout.count() == 0)
    timeout = net::scaled_wait(std::chrono::milliseconds(PROBE_TIMEOUT));
  Session session;
  auto hello = rpc(url, INIT_ID, "initialize", init_params(), &session, timeout);
  if (!hello) return probe_result(false, "", json::array(), std::move(hello.error()));
  if (const std::string* m = string_at(*hello, {"error", "message"}))
    return probe_result(false, "", json::array(), *m);
  std::string server;
  // Read before the listing, so that a failure there can still name the server.
  if (const std::string* name = string_at(*hello, {"result", "serverInfo", "name"})) server = *name;
  auto listed = rpc(url, LIST_ID, "tools/list", json::object(), &session, timeout);
  if (!listed)
    return probe_result(false, std::move(server), json::array(), std::move(listed.error()));
  if (const std::string* m = string_at(*listed, {"error", "message"}))
    return probe_result(false, std::move(server), json::array(), *m);
  json tools = json::array();
  for (const McpTool& t : parse_tools(*listed)) tools.push_back(to_json(t));
  return probe_result(true, std::move(server), std::move(tools), "");
}

// Opens a new session for each call and keeps nothing between calls. A hello that fails in
// transport ends the call here, before the tool is asked for.
std::expected<std::string, std::string> mcp_call(std::string base_url, std::string name,
                                                 json args) {
  const std::string url = rpc_url(base_url);
  if (url.empty()) return std::unexpected(std::string("адрес сервера MCP не задан"));
  Session session;
  // The hello's own answer is not looked at: a server that complains about it may still run
  // the tool.
  if (auto hello = rpc(url, INIT_ID, "initialize", init_params(), &session); !hello)
    return std::unexpected(std::move(hello.error()));
  json params = json::object();
  params["arguments"] = std::move(args);
  params["name"] = std::move(name);
  auto answer = rpc(url, CALL_ID, "tools/call", params, &session);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return parse_call(*answer);
}

}  // namespace mcp
