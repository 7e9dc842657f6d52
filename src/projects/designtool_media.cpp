/*
 * Hands registered media files to a design-tool plug-in over HTTP and gives the page single files
 * as base64 text, along with the plug-in folder's path. figma_share_media checks the paths, starts
 * the listeners on first use and stores id-to-path pairs in a mutex-guarded map, where the request
 * handler later looks ids up. The bound port travels from the start to the URLs through an atomic.
 * Scope is tested when a path is registered and again on the opened file at each request, since
 * what a path leads to can change in between.
 */
#include "src/projects/designtool_media.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "src/shell/asset_scope.h"
#include "src/core/fileio.h"
#include "src/core/random.h"
#include "src/core/text.h"
#include "src/projects/loophttp.h"

namespace designtool_media {
namespace {

namespace fs = std::filesystem;

// Used when figma_read_media gets no limit. It counts raw file bytes; base64 then makes the answer
// a third longer, up to 33,554,432 characters.
constexpr std::uint64_t kClipboardLimit = 25'165'824;  // 24 MiB

std::mutex registry_mu;
// Id to path. The map is never deleted, so a request still running while the process exits can
// look in it. Entries are only added, which keeps a handed-out id working for the whole run.
std::map<std::string, std::string>* registry = new std::map<std::string, std::string>();
std::atomic<std::uint16_t> published_port{kPort};

// Returns a copy of the path, so the lock is released before any file or socket work begins.
std::optional<std::string> path_of(const std::string& id) {
  std::lock_guard lock(registry_mu);
  auto it = registry->find(id);
  if (it == registry->end()) return std::nullopt;
  return it->second;
}

// One request: the registered file, whole, to any origin; only to loopback host names.
void answer(int fd, const loophttp::Request& req, std::uint16_t port) {
  if (!loophttp::loopback_host(req, port))
    return loophttp::answer_empty(fd, 421, "Misdirected Request");
  // "/media/ab12?x=1" becomes the id "ab12". A target without the prefix is looked up as it
  // stands.
  std::string_view target = req.target;
  while (target.starts_with("/media/")) target.remove_prefix(7);
  std::string id(target.substr(0, target.find('?')));
  auto path = path_of(id);
  if (!path) return loophttp::answer_empty(fd, 404, "Not Found");
  auto file = storage::open_regular(*path);
  if (!file) return loophttp::answer_empty(fd, 404, "Not Found");
  // The file as it is now must still lie inside the scope.
  std::error_code ec;
  // The link under /proc/self/fd names the file this descriptor really has open, so the scope test
  // covers the bytes about to be sent, even if the path was pointed elsewhere after registration.
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(file->fd()), ec);
  if (ec || !shell::asset_scope().contains(real))
    return loophttp::answer_empty(fd, 404, "Not Found");
  const std::uint64_t size = file->size();
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type(*path) +
                    "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\n"
                    "Content-Length: " +
                    std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  // HEAD gets the same headers, Content-Length included, and no body.
  if (!loophttp::send_all(fd, out) || req.method == "HEAD") return;
  loophttp::send_file(fd, file->fd(), 0, size);
}

// "0" lets the system choose a free port; a number out of range, such as 70000, falls back to
// kPort.
std::uint16_t requested_port() {
  // Tests run the server on a port of their own.
  if (const char* p = std::getenv("VORN_MEDIA_PORT")) {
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
  // The Host check needs the bound port, known only once bound.
  auto bound = std::make_shared<std::atomic<std::uint16_t>>(port);
  auto got = loophttp::serve(host, port, [bound](int fd, const loophttp::Request& req) {
    answer(fd, req, bound->load());
  });
  if (!got) return std::unexpected("порт " + std::to_string(port) + " занят: " + got.error());
  bound->store(*got);
  return *got;
}

std::expected<std::uint16_t, std::string> start_once(std::uint16_t port) {
  // A function-local static: concurrent first calls wait for the one start.
  static const std::expected<std::uint16_t, std::string> outcome =
      [port]() -> std::expected<std::uint16_t, std::string> {
    auto v4 = serve("127.0.0.1", port);
    if (!v4) return v4;
    // Stored before the static is complete, so a caller that has the outcome also reads the bound
    // port.
    published_port.store(*v4);
    // With port 0 the second listener would get a port of its own, while the URLs can carry just
    // one.
    if (port != 0) (void)serve("::1", port);  // without IPv6 loopback, IPv4 alone serves
    return v4;
  }();
  return outcome;
}

std::string content_type(std::string_view path) {
  // The folder part is cut off first, so a dot in a folder name is not taken for an extension.
  // "a.b/PIC.JPG" gives image/jpeg; ".png" counts as a name without an extension.
  std::string_view name =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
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
  // Every path is checked before the server starts or an id is made, so one refused path leaves
  // nothing registered.
  for (const auto& p : paths)
    if (auto ok = ensure_media_in_scope(p); !ok) return std::unexpected(ok.error());
  auto started = start_once(requested_port());
  if (!started) return std::unexpected(started.error());
  const std::string base = "http://localhost:" + std::to_string(published_port.load()) + "/media/";
  jsonx::json urls = jsonx::json::array();
  // Held over both lookup and insertion; otherwise two calls with the same new path could each
  // give it an id.
  std::lock_guard lock(registry_mu);
  for (const auto& p : paths) {
    std::string id;
    for (const auto& [k, v] : *registry)
      if (text::to_valid_utf8(v) == p) {
        id = k;
        break;
      }
    if (id.empty()) {
      // A new id never takes the place of one already handed out.
      do id = randomness::random_hex128();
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
  // A negative limit counts as 0, which lets through only an empty file.
  const std::uint64_t cap =
      limit ? static_cast<std::uint64_t>(std::max<std::int64_t>(*limit, 0)) : kClipboardLimit;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > cap)
    return std::unexpected("файл " + std::to_string(size / 1'048'576) +
                           " МБ — больше отведённого на буфер обмена");
  // The cap is passed on to the read as well, because the file can grow after stat.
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
  // The manifest's presence is the test for the folder. A link by that name is enough, as
  // symlink_status does not follow it.
  if (!fs::exists(fs::symlink_status(dir / "manifest.json", ec)))
    return std::unexpected("Папка плагина не найдена рядом с приложением");
  return text::to_valid_utf8(dir.string());
}

}  // namespace designtool_media
