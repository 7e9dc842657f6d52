#pragma once
// The loopback bridge of the headless face: page calls over HTTP on 127.0.0.1, events as
// server-sent events, and the page's own files on the same origin.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/headless.h"

namespace httplib {
class Server;
}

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

struct BridgeConnections;

class Bridge {
 public:
  Bridge(HeadlessShell& shell, PageSource pages);
  ~Bridge();

  // Listens on 127.0.0.1; port 0 takes a free one. False when the port cannot be bound.
  bool start(int port);
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:PORT", the page's origin.
  std::string origin() const;

 private:
  HeadlessShell& shell_;
  PageSource pages_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::shared_ptr<BridgeConnections> connections_;
  std::string token_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

// A random token of 32 hexadecimal characters from the system's random source.
std::string random_token();

}  // namespace shell
