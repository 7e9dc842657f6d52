#pragma once
// The loopback bridge of the headless face: page calls over HTTP on 127.0.0.1, events as
// server-sent events, and the page's own files on the same origin.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/faces/headless.h"
#include "src/projects/assetproto.h"

namespace shell {

struct PageFile {
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 200;
};
// Looks a page file up by the request target as sent ("/" included, percent-encoding and query
// kept); nothing when there is none.
using PageSource = std::function<std::optional<PageFile>(const std::string& target)>;

// What one connection may cost before it is closed. Anyone on the machine can connect; only
// token holders get a body read.
struct BridgeLimits {
  std::size_t line_max = 8 << 10;   // the request line, and each header line
  std::size_t head_max = 64 << 10;  // request line and headers together
  // From a fresh connection, or from a request's first byte, to the end of its head.
  std::chrono::milliseconds head_deadline{10'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{30'000};
  // A body (or an answer) making no progress for this long ends the connection.
  std::chrono::milliseconds stall_timeout{60'000};
  // Open connections at most; 0 takes half the descriptor limit (at most 16384).
  std::size_t max_connections = 0;
  // Of those, kept for connections that have shown the token; 0 takes an eighth.
  std::size_t token_reserve = 0;
};

// How a command's body is taken: at most `max_bytes`, and a byte body either whole or streamed
// to the command as it arrives; a large JSON body of a command that `arrives` is read by its row
// while it still comes in.
struct BodyRule {
  std::uint64_t max_bytes;
  bool stream = false;
  bool arrives = false;
};
BodyRule body_rule(std::string_view command, bool raw);

struct BridgeState;

class Bridge {
 public:
  Bridge(HeadlessShell& shell, PageSource pages, BridgeLimits limits = {});
  ~Bridge();

  // Listens on 127.0.0.1; port 0 takes a free one. False when the port cannot be bound.
  bool start(int port);
  void stop();

  // Answers GET and HEAD /asset/<percent-encoded path> from the asset scope, for token holders
  // (header or cookie); the bridge's own origin joins the page's origins. Before start().
  void serve_assets(assetproto::Origins origins) { assets_ = std::move(origins); }

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:PORT", the page's origin.
  std::string origin() const;

 private:
  HeadlessShell& shell_;
  PageSource pages_;
  BridgeLimits limits_;
  std::shared_ptr<BridgeState> state_;
  std::thread accept_thread_;
  std::string token_;
  int port_ = 0;
  std::optional<assetproto::Origins> assets_;
};

}  // namespace shell
