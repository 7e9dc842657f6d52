/*
 * Runs a small HTTP server directly on sockets for files the page has registered, and also returns
 * single files as base64 text. figma_share_media checks the paths, starts the listeners once and
 * records id-to-path pairs. Each listener has a detached accept thread that starts one detached
 * thread per connection, and that thread reads a request, finds the path by id, tests the scope
 * again and sends the file. The threads share the mutex-guarded registry, while the bound port is
 * handed to them by value and reaches the URLs through an atomic.
 */
#include "src/projects/figma_media.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "shell/asset_scope.h"
#include "src/core/fileio.h"
#include "src/core/text.h"

namespace figma_media {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kClipboardLimit = 25'165'824;  // 24 MiB
// Tested before each receive of up to 4096 bytes, so an unfinished head can grow to 16,384 + 4,096
// = 20,480 bytes before it is refused.
constexpr std::size_t kHeadMax = 16 << 10;

std::mutex registry_mu;
// Never deleted, because detached connection threads may still look in it while the process exits.
// Nothing removes entries, so an id stays good for the run.
std::map<std::string, std::string>* registry = new std::map<std::string, std::string>();
// Holds kPort until start_once stores the port really bound; the two differ when another port, or
// port 0, was asked for.
std::atomic<std::uint16_t> published_port{kPort};

// 128 bits from the system's random source, in hexadecimal: an id names no file to anyone who
// was not handed it.
std::string new_id() {
  unsigned char raw[16];
  // getrandom may be interrupted by a signal; the loop goes on from the bytes already in hand
  // until all 16 are filled.
  for (std::size_t got = 0; got < sizeof raw;) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    // High half first: byte 0xAF becomes "af", so an id has 32 characters.
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// Copies the path out under the lock, so a slow client never holds up the registry while its file
// is being sent.
std::optional<std::string> path_of(const std::string& id) {
  std::lock_guard lock(registry_mu);
  auto it = registry->find(id);
  if (it == registry->end()) return std::nullopt;
  return it->second;
}

// send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a closed
// peer into an error return; without it SIGPIPE could end the whole process. A send timeout also
// ends in false.
bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Only requests addressed to this server by a loopback name: a page elsewhere that rebinds its
// own host name to 127.0.0.1 cannot read the files through it.
bool host_ok(std::string_view host, std::uint16_t port) {
  // The port is part of the match: on 8787, "LocalHost:8787" passes, while "localhost" and
  // "localhost:80" do not.
  const std::string p = ":" + std::to_string(port);
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"})
    if (text::to_lower(host) == name + p) return true;
  return false;
}

// Sends headers only and leaves the descriptor open; the connection's thread closes it once
// serve_connection returns.
void answer_empty(int fd, int status, const char* reason) {
  send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// One request per connection: the head, then the whole file.
void serve_connection(int fd, std::uint16_t port) {
  std::string head;
  char buf[4096];
  // The head may arrive in several pieces, so the end mark is searched for in everything gathered
  // so far. A peer that closes or times out before the mark gets no answer.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kHeadMax) return answer_empty(fd, 431, "Request Header Fields Too Large");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // Drops the blank line and whatever follows it, so the last header line now ends where the
  // string ends.
  head.resize(head.find("\r\n\r\n"));
  std::size_t eol = head.find("\r\n");
  std::string_view line = std::string_view(head).substr(0, eol);
  // The target lies between the first and the last space: "GET /media/ab HTTP/1.1" gives "GET" and
  // "/media/ab". With a single space both searches find the same place, and with none sp1 is npos;
  // either way the answer is 400.
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return answer_empty(fd, 400, "Bad Request");
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::optional<std::string_view> host;
  // at stands on the line break before a header, hence the + 2. A request line without headers
  // leaves eol at npos, the loop is skipped and the missing host leads to 421.
  for (std::size_t at = eol; at != std::string::npos && at < head.size();) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string_view h = std::string_view(head).substr(
        at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    // Only the first colon splits the line, so the one in "localhost:8787" stays in the value.
    std::size_t colon = h.find(':');
    if (colon != std::string_view::npos && text::to_lower(h.substr(0, colon)) == "host") {
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      host = v;
    }
    at = next;
  }
  if (!host || !host_ok(*host, port)) return answer_empty(fd, 421, "Misdirected Request");

  while (target.starts_with("/media/")) target.remove_prefix(7);
  // Without a '?' find gives npos and the whole target is the id; "ab12?x=1" is cut to "ab12".
  std::string id(target.substr(0, target.find('?')));
  auto path = path_of(id);
  if (!path) return answer_empty(fd, 404, "Not Found");
  auto file = storage::open_regular(*path);
  if (!file) return answer_empty(fd, 404, "Not Found");
  // The file as it is now must still lie inside the scope.
  std::error_code ec;
  // Asks the kernel which file the descriptor has open. Testing the stored path instead would
  // leave room for a link to change between the test and the open.
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(file->fd()), ec);
  if (ec || !shell::asset_scope().contains(real)) return answer_empty(fd, 404, "Not Found");

  // Read once, so the announced length and the number of bytes to send agree.
  const std::uint64_t size = file->size();
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type(*path) +
                    "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\n"
                    "Content-Length: " +
                    std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  if (!send_all(fd, out) || method == "HEAD") return;
  off_t off = 0;
  // sendfile moves off forward itself and may send less than asked. Requests are capped at 1 GiB,
  // so a 3 GiB file takes at least three rounds.
  for (std::uint64_t left = size; left > 0;) {
    ssize_t n = ::sendfile(fd, file->fd(), &off,
                           static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // gone, or the file shrank
    left -= static_cast<std::uint64_t>(n);
  }
}

void accept_loop(int listen_fd, std::uint16_t port) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal, or a client that gave up before being accepted, says nothing about the listener,
      // so the loop goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The waiting connection stays queued, so without the pause accept would fail again at
        // once and keep a core busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // until a descriptor frees
        continue;
      }
      return;
    }
    // Thirty seconds for each receive or send call, not for the whole transfer: a silent client
    // frees its thread, while a slow but moving download may take longer.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    try {
      // Once started, the thread owns fd and closes it. If the system cannot start one, the
      // constructor throws and the handler below closes fd instead.
      std::thread([fd, port] {
        serve_connection(fd, port);
        ::close(fd);
      }).detach();
    } catch (const std::exception&) {
      ::close(fd);
    }
  }
}

std::uint16_t requested_port() {
  // Tests run the server on a port of their own.
  if (const char* p = std::getenv("VORN_MEDIA_PORT")) {
    // atoi reads "9000" as 9000. A number outside 0 to 65535 is passed over in favour of kPort,
    // and 0 asks the system for a free port.
    int v = std::atoi(p);
    if (v >= 0 && v <= 65535) return static_cast<std::uint16_t>(v);
  }
  return kPort;
}

}  // namespace

std::expected<void, std::string> ensure_media_in_scope(const std::string& path) {
  if (shell::asset_scope().contains(path)) return {};
  return std::unexpected(
      "файл вне области, разрешённой окну, — мост отдаёт только медиа приложения");
}

std::expected<std::uint16_t, std::string> serve(const std::string& host, std::uint16_t port) {
  auto refused = [&](const std::string& why) {
    return std::unexpected("порт " + std::to_string(port) + " занят: " + why);
  };
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return refused(::gai_strerror(rc));
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved first, because the clean-up calls may change errno.
    const int err = errno;
    ::freeaddrinfo(found);
    return refused(storage::os_error(err));
  }
  // Lets a restarted program bind the port while connections of the previous run are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 socket from also claiming IPv4, so both listeners can use one port number.
  if (found->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t alen = sizeof addr;
  // getsockname reports the port the system chose when 0 was asked for. The chain stops at the
  // first failing call, so errno belongs to that call.
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    const int err = errno;
    ::freeaddrinfo(found);
    ::close(fd);
    return refused(storage::os_error(err));
  }
  ::freeaddrinfo(found);
  const std::uint16_t bound =
      ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // The socket is already listening, so a client that connects before the thread runs waits in the
  // queue, and the returned port can be used at once.
  try {
    std::thread([fd, bound] { accept_loop(fd, bound); }).detach();
  } catch (const std::exception& e) {
    ::close(fd);
    return refused(e.what());
  }
  return bound;
}

// The port matters only in the first call; a different one passed later is ignored.
std::expected<std::uint16_t, std::string> start_once(std::uint16_t port) {
  // A function-local static: concurrent first calls wait for the one start.
  static const std::expected<std::uint16_t, std::string> outcome =
      [port]() -> std::expected<std::uint16_t, std::string> {
    auto v4 = serve("127.0.0.1", port);
    if (!v4) return v4;
    // Done inside the initialiser, so whoever receives a successful outcome also sees the bound
    // port.
    published_port.store(*v4);
    // Under port 0 this listener would be given another port than the IPv4 one, and the URLs name
    // only one.
    if (port != 0) (void)serve("::1", port);  // without IPv6 loopback, IPv4 alone serves
    return v4;
  }();
  return outcome;
}

std::string content_type(std::string_view path) {
  std::string_view name =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  // Looks at the last dot of the bare file name: "shot.old.PNG" is image/png, while ".png" has no
  // extension.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = text::to_lower(name.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

std::expected<jsonx::json, std::string> figma_share_media(std::vector<std::string> paths) {
  // Checks all paths before anything is started or registered, so a refusal has no side effects.
  for (const auto& p : paths)
    if (auto ok = ensure_media_in_scope(p); !ok) return std::unexpected(ok.error());
  auto started = start_once(requested_port());
  if (!started) return std::unexpected(started.error());
  const std::string base = "http://localhost:" + std::to_string(published_port.load()) + "/media/";
  jsonx::json urls = jsonx::json::array();
  // Covers lookup and insertion together, so parallel calls cannot give one path two ids.
  std::lock_guard lock(registry_mu);
  for (const auto& p : paths) {
    std::string id;
    // Keys are ids, so finding a path means going through the values. They are compared in valid
    // UTF-8 form, the form text from the page has.
    for (const auto& [k, v] : *registry)
      if (text::to_valid_utf8(v) == p) {
        id = k;
        break;
      }
    if (id.empty()) {
      // A new id never takes the place of one already handed out.
      do id = new_id();
      while (registry->count(id));
      registry->emplace(id, p);
    }
    urls.push_back(base + id);
  }
  return urls;
}

std::expected<std::string, std::string> figma_read_media(std::string path,
                                                         std::optional<std::int64_t> limit) {
  if (auto ok = ensure_media_in_scope(path); !ok) return std::unexpected(ok.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected("файл не читается: " + storage::os_error(errno));
  // No limit means kClipboardLimit; a negative one becomes 0, which only an empty file passes.
  const std::uint64_t cap =
      limit ? static_cast<std::uint64_t>(std::max<std::int64_t>(*limit, 0)) : kClipboardLimit;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The message rounds down: 26,000,000 bytes are shown as 24.
  if (size > cap)
    return std::unexpected("файл " + std::to_string(size / 1'048'576) +
                           " МБ — больше отведённого на буфер обмена");
  // The file can grow after stat, so the read gets the cap too.
  auto bytes = storage::read_bytes(path, storage::Links::Follow, cap);
  if (!bytes) return std::unexpected("файл не читается: " + storage::os_error(bytes.error()));
  return text::base64_encode(*bytes);
}

std::expected<std::string, std::string> figma_plugin_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  // The resource folder is the program's own folder.
  fs::path dir = exe.parent_path() / "figma-plugin";
  // A missing manifest makes the status not_found, and the folder is then reported as absent.
  if (!fs::exists(fs::symlink_status(dir / "manifest.json", ec)))
    return std::unexpected("Папка плагина не найдена рядом с приложением");
  return text::to_valid_utf8(dir.string());
}

}  // namespace figma_media
