#pragma once
// The client of MCP servers: JSON-RPC 2.0 over HTTP POST, a fresh hello before every command, a
// server's tool list and one tool's answer as text. No state outlives a command.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/json.h"

namespace mcp {

using json = jsonx::json;

inline constexpr std::string_view PROTOCOL_VERSION = "2024-11-05";

// One tool as the probe reports it: {"name", "description", "inputSchema"} in that order.
struct McpTool {
  std::string name;
  std::string description;
  json input_schema;
};
json to_json(const McpTool& tool);

// The request address: trimmed, without trailing "/", "/mcp" appended unless it already ends
// with "/mcp", "/rpc" or "/messages"; empty for an empty address.
std::string rpc_url(std::string_view base);
// The "initialize" params: protocol version, no capabilities, the program's name and version.
json init_params();

// What one command carries from its hello to its next request: the session a stateful server
// opened, empty when it opened none.
struct Session {
  std::string id;
};

// One request and its answer. With a session, a hello that opens one stores it there and says
// "notifications/initialized"; later requests then carry it. Without a time-out of its own the
// client's applies.
std::expected<json, std::string> rpc(const std::string& url, std::uint32_t id,
                                     std::string_view method, const json& params,
                                     Session* session = nullptr,
                                     std::optional<std::chrono::milliseconds> timeout = {});
// An answer body, plain JSON or an event stream: the message answering `id` (notifications
// passed over), else the first "data:" line that reads as JSON.
std::expected<json, std::string> parse_body(std::string_view body,
                                            std::optional<std::uint32_t> id = {});
std::vector<McpTool> parse_tools(const json& answer);
// A "tools/call" answer as text; a JSON-RPC error is the error, a tool's own failure a text.
std::expected<std::string, std::string> parse_call(const json& answer);

// Page commands. The probe never fails: {"ok", "server", "tools", "error"}.
json mcp_probe(std::string base_url);
std::expected<std::string, std::string> mcp_call(std::string base_url, std::string name, json args);

}  // namespace mcp
