#pragma once
// A small HTTP/1.1 listener on a loopback address: one request per connection, each on a thread
// of its own. The media server and the desktop window's media answers run on it.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loophttp {

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* header(std::string_view name) const;
};

// Writes the whole answer to the socket; the connection closes after it.
using Handler = std::function<void(int fd, const Request& req)>;

// Binds host:port (0 takes a free one) and starts the accept thread, which runs until the
// process ends; the bound port, or the reason it could not bind.
std::expected<std::uint16_t, std::string> serve(const std::string& host, std::uint16_t port,
                                                Handler handler);

// True when the Host header names this server by a loopback name ("localhost", "127.0.0.1",
// "[::1]") with its port, so a page elsewhere that rebinds its own name to loopback is refused.
bool loopback_host(const Request& req, std::uint16_t port);

bool send_all(int fd, std::string_view bytes);
// A span of an open file, through sendfile.
bool send_file(int fd, int file_fd, std::uint64_t offset, std::uint64_t length);
void answer_empty(int fd, int status, const char* reason);

}  // namespace loophttp
