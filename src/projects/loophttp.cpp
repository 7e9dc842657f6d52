/*
 * Accepts TCP connections on one bound address and gives each a detached thread that reads a
 * single request head, parses it and calls the handler with the socket. serve does the socket
 * setup on the caller's thread, so a bind failure comes back as text, and then leaves accept_loop
 * running detached. The threads share one Handler through a shared_ptr, so it has to stand
 * concurrent calls. The handler must leave the descriptor open, because the connection thread
 * closes it after the handler returns or throws.
 */
#include "src/projects/loophttp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/core/threads.h"

namespace loophttp {
namespace {

// 16 << 10 is 16384 bytes of head; the read buffer adds four for the blank line that ends it.
constexpr std::size_t kHeadMax = 16 << 10;

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

void serve_connection(int fd, const Handler& handler) {
  // Read on the thread's own stack: a connection that sends part of a head and waits holds no
  // heap memory.
  char buf[kHeadMax + 4];
  std::size_t have = 0;
  std::string_view got;
  // The search starts from the front after each read, so an end mark split over two reads is still
  // found.
  while ((got = std::string_view(buf, have)).find("\r\n\r\n") == std::string_view::npos) {
    // This has to come before recv: with no room left, a read of zero bytes would return 0 and
    // look like a closed peer.
    if (have == sizeof buf) return answer_empty(fd, 431, "Request Header Fields Too Large");
    ssize_t n = ::recv(fd, buf + have, sizeof buf - have, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is a peer that closed early, and a negative value includes the receive timeout; neither
    // gets an answer.
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
  }
  std::string head(got.substr(0, got.find("\r\n\r\n")));
  Request req;
  std::size_t eol = head.find("\r\n");
  std::string_view line = std::string_view(head).substr(0, eol);
  // The target is what lies between the first and the last space, so "GET /a b HTTP/1.1" gives "/a
  // b". With a single space both searches meet at one place and the line is refused.
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return answer_empty(fd, 400, "Bad Request");
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // at stands on the line break before a header, hence the + 2. A head with no header lines has
  // eol at npos and skips the loop.
  for (std::size_t at = eol; at != std::string::npos && at < head.size();) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string_view h = std::string_view(head).substr(
        at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    std::size_t colon = h.find(':');
    if (colon != std::string_view::npos)
      req.headers.emplace_back(std::string(trim(h.substr(0, colon))),
                               std::string(trim(h.substr(colon + 1))));
    at = next;
  }
  handler(fd, req);
}

void accept_loop(int listen_fd, std::shared_ptr<Handler> handler) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // until a descriptor frees
        continue;
      }
      return;
    }
    // A peer that stops reading or writing for this long loses its connection.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A small stack: an idle connection costs little address space. A thread that cannot be
    // had costs that one connection.
    if (!threads::start_detached(threads::CONNECTION_STACK, [fd, handler] {
          try {
            serve_connection(fd, *handler);
          } catch (const std::exception&) {
            // Out of memory for this answer: this connection ends, the others go on.
          }
          ::close(fd);
        }))
      ::close(fd);
  }
}

}  // namespace

// The first match in the order sent wins, in any letter case. The pointer leads into headers, so
// it lasts only while they stay unchanged; null means absent, not empty.
const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::to_lower(k) == text::to_lower(name)) return &v;
  return nullptr;
}

std::expected<std::uint16_t, std::string> serve(const std::string& host, std::uint16_t port,
                                                Handler handler) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return std::unexpected(std::string(::gai_strerror(rc)));
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved before the clean-up calls, which may overwrite errno.
    const int err = errno;
    ::freeaddrinfo(found);
    return std::unexpected(storage::os_error(err));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (found->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t alen = sizeof addr;
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    const int err = errno;
    ::freeaddrinfo(found);
    ::close(fd);
    return std::unexpected(storage::os_error(err));
  }
  ::freeaddrinfo(found);
  // Read back from the socket, since a requested port of 0 is replaced by the one the system
  // picked.
  const std::uint16_t bound =
      ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  try {
    auto h = std::make_shared<Handler>(std::move(handler));
    std::thread([fd, h] { accept_loop(fd, h); }).detach();
  } catch (const std::exception& e) {
    ::close(fd);
    return std::unexpected(std::string(e.what()));
  }
  return bound;
}

// The port is required: for 8080, "LOCALHOST:8080" passes and a bare "localhost" does not.
bool loopback_host(const Request& req, std::uint16_t port) {
  const std::string* host = req.header("Host");
  if (!host) return false;
  const std::string p = ":" + std::to_string(port);
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"})
    if (text::to_lower(*host) == name + p) return true;
  return false;
}

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // A peer that has gone gives an error here instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send_file(int fd, int file_fd, std::uint64_t offset, std::uint64_t length) {
  // sendfile advances this offset itself and leaves the file's own position alone. Each call asks
  // for at most 1 << 30 bytes, and length falls by what was really sent.
  auto off = static_cast<off_t>(offset);
  while (length > 0) {
    ssize_t n = ::sendfile(fd, file_fd, &off,
                           static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // gone, stalled, or the file shrank
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

void answer_empty(int fd, int status, const char* reason) {
  send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace loophttp
