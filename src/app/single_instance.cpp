/*
 * Lets a later launch pass its arguments and working folder to the first one as one line of JSON,
 * answered with "ok". hand_over is the sending side and listen the receiving one, which serves one
 * connection at a time on its own thread. Since listen removes whatever socket file is at the
 * path, hand_over has to be tried first.
 */
#include "src/app/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "src/shell/json.h"
#include "src/platform/paths.h"

namespace lib {
namespace {

using json = jsonx::json;

bool make_address(const std::filesystem::path& p, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string s = p.string();
  // The closing zero has to fit too: sun_path has 108 bytes on Linux, so a path of 107 bytes
  // passes and one of 108 is refused.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads byte by byte and drops the newline; end of stream, an error or a timeout also ends the
// line, and what came so far is returned.
std::string read_line(int fd, std::size_t limit) {
  std::string out;
  char c;
  while (out.size() < limit && ::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

}  // namespace

std::filesystem::path single_instance_socket() {
  return platform::runtime_dir() / (std::string(platform::BUNDLE_ID) + ".sock");
}

struct SingleInstance::Listener {
  std::thread thread;
  std::atomic<bool> stop{false};
};

SingleInstance::SingleInstance(std::filesystem::path socket_path) : path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  if (listener_) {
    // stop is set first: shutdown wakes accept4, and the loop then looks at stop to leave. The
    // join also waits for a handler that is still running.
    listener_->stop = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (listener_->thread.joinable()) listener_->thread.join();
  }
  // An object that never listened still has fd_ at -1 and leaves the first instance's socket file
  // alone.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

bool SingleInstance::hand_over(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  sockaddr_un addr;
  if (!make_address(path_, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  // The launch's files go only to a program of the same user.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
    ::close(fd);
    return false;
  }
  json msg = {{"args", args}, {"cwd", cwd.string()}};
  // dump escapes line breaks inside strings, so the message stays one line; replace keeps bytes
  // that are not UTF-8 from making dump throw.
  bool ok = write_all(fd, msg.dump(-1, ' ', false, json::error_handler_t::replace) + "\n") &&
            read_line(fd, 16) == "ok";
  ::close(fd);
  return ok;
}

bool SingleInstance::listen(Handler handler) {
  sockaddr_un addr;
  if (!make_address(path_, addr)) return false;
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // A socket file nobody answers on is left from a run that died.
  ::unlink(path_.c_str());
  // With this mask bind creates the socket file for its owner alone. The mask is process-wide, so
  // it is put back at once.
  mode_t old = ::umask(0077);
  int rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  listener_ = std::make_unique<Listener>();
  listener_->thread = std::thread([this, handler = std::move(handler)] {
    while (!listener_->stop) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (listener_->stop) break;
        continue;
      }
      // Only this user's own launches may hand files over.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        ::close(c);
        continue;
      }
      // A launch that never ends its line must not hold up the ones after it.
      const timeval limit{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      json msg = json::parse(read_line(c, 1 << 20), nullptr, false);
      // is_object comes first because indexing a failed parse would throw; an absent "args" reads
      // as null and fails is_array.
      if (msg.is_object() && msg["args"].is_array()) {
        std::vector<std::string> args;
        for (const auto& a : msg["args"])
          if (a.is_string()) args.push_back(a.get<std::string>());
        // Anything but a text is no working folder (and must not end the listener).
        const auto at = msg.find("cwd");
        std::string cwd = at != msg.end() && at->is_string() ? at->get<std::string>() : "";
        // Answered before the handler runs, so the later launch can end without waiting for it.
        write_all(c, "ok\n");
        handler(std::move(args), cwd);
      }
      ::close(c);
    }
  });
  return true;
}

}  // namespace lib
