/*
 * Turns a request for a local file into an Answer: status, headers and a list of body pieces.
 * respond checks the path against the scope, opens the file, reads its first bytes to choose a
 * type, and picks between the whole file and byte ranges. A piece with length 0 is literal bytes;
 * one with a length is a span of Answer::file, whose shared pointer keeps the descriptor open
 * until the body is sent. The body then leaves through write_http on a socket or through
 * BodyReader in chunks, and both apply that same rule.
 */
#include "src/projects/assetproto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "src/core/fileio.h"
#include "src/core/httpstatus.h"
#include "src/core/text.h"
#include "src/projects/loophttp.h"

namespace assetproto {
namespace {

constexpr std::size_t kSniff = 8192;
// The end is inclusive, so one range carries at most 1,024,000 bytes: "bytes=0-" on a file of
// 5,000,000 bytes answers 0-1023999, and the client asks again for the rest.
constexpr std::uint64_t kMaxSpan = 1'023'999;  // one range ends at most this far after its start

// Added to the clock reading in make_boundary, so two answers built at the same instant still get
// different boundaries.
std::atomic<std::uint64_t> boundary_counter{0};

std::string hex(std::uint64_t v) {
  // 64 bits need at most 16 hex digits and the terminator, so the buffer cannot overflow.
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string make_boundary() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::string b = hex(ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
  return b + hex(boundary_counter.fetch_add(1));
}

Answer fresh(int status) {
  Answer a;
  a.status = status;
  return a;
}

// Carries no content-length; write_http adds one from the body size when the header is absent.
Answer empty_status(int status, const std::string& allowed) {
  Answer a = fresh(status);
  a.headers.emplace_back("Access-Control-Allow-Origin", allowed);
  return a;
}

Answer error_answer(const std::string& allowed, const std::string& text) {
  Answer a = fresh(500);
  a.headers.emplace_back("content-type", "text/plain");
  a.headers.emplace_back("Access-Control-Allow-Origin", allowed);
  a.body.push_back({text, 0, 0});
  return a;
}

// The "*" form names no range, only the size, from which a client can work out a range that would
// fit.
Answer unsatisfiable(std::uint64_t size) {
  Answer a = fresh(416);
  a.headers.emplace_back("content-range", "bytes */" + std::to_string(size));
  return a;
}

// Decimal digits, saturating; false when there are none or anything else.
bool parse_pos(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    // The test runs before the multiplication, so v never wraps. Once at UINT64_MAX it stays there
    // for the remaining digits, and an enormous end position simply means "to the end of the
    // file".
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  out = v;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 9110 byte-range set resolved against the size: the satisfiable ranges in header order, or
// nothing when the value does not parse.
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> parse_ranges(
    std::string_view value, std::uint64_t size) {
  value = trim_ows(value);
  if (value.size() < 6 || text::to_lower(value.substr(0, 6)) != "bytes=") return std::nullopt;
  value.remove_prefix(6);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  // Tells a header with no range in it at all ("bytes=" or "bytes=,") from one whose ranges all
  // lie past the end. The first gives nothing, the second an empty list.
  bool any = false;
  while (true) {
    std::size_t comma = value.find(',');
    std::string_view spec = trim_ows(value.substr(0, comma));
    // Empty list elements are skipped, so "bytes=0-1,,5-6" still gives two ranges.
    if (!spec.empty()) {
      any = true;
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
      if (first.empty()) {
        std::uint64_t n;
        if (!parse_pos(last, n)) return std::nullopt;
        // A suffix asks for the last n bytes: "-500" gives 1500-1999 for a size of 2000, and 0-199
        // for a size of 200. "-0" parses but adds no range.
        if (n > 0 && size > 0) out.emplace_back(size > n ? size - n : 0, size - 1);
      } else {
        // An open end such as "100-" leaves b at its maximum, which is cut to size - 1 below.
        std::uint64_t a, b = UINT64_MAX;
        if (!parse_pos(first, a)) return std::nullopt;
        if (!last.empty() && (!parse_pos(last, b) || b < a)) return std::nullopt;
        // A range starting at or past the end is dropped without failing the others: with size
        // 150, "0-99,200-" leaves only 0-99. It also keeps size - 1 from wrapping, since a < size
        // means the size is not 0.
        if (a < size) out.emplace_back(a, std::min(b, size - 1));
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return out;
}

std::string content_range(std::uint64_t s, std::uint64_t e, std::uint64_t size) {
  return "bytes " + std::to_string(s) + "-" + std::to_string(e) + "/" + std::to_string(size);
}

// A span of the file; from the sniffed bytes when they hold it.
Piece span(const std::string& head, std::uint64_t s, std::uint64_t e) {
  // Both ends are inclusive, so the length is never 0 and the second form cannot be mistaken for
  // literal bytes. With 8192 bytes in head, 0-99 is copied from it, while 8000-9000 becomes offset
  // 8000, length 1001.
  if (e < head.size()) return {head.substr(s, e - s + 1), 0, 0};
  return {{}, s, e - s + 1};
}

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Whether the ranges together ask for more bytes than the file holds: then the file is sent
// once, whole, rather than parts of it many times over.
bool more_than_the_file(const Ranges& ranges, std::uint64_t size) {
  // Counted before merging, so overlaps count twice: for size 100, 0-59 and 40-99 add up to 120
  // and the whole file is sent.
  std::uint64_t total = 0;
  for (auto [s, e] : ranges) {
    total += e - s + 1;
    if (total > size) return true;
  }
  return false;
}

// Overlapping and touching ranges made one, in the file's order.
Ranges coalesced(Ranges ranges) {
  std::sort(ranges.begin(), ranges.end());
  Ranges out;
  for (auto [s, e] : ranges) {
    // Sorting by start means only the last merged range can meet the next one. The + 1 joins
    // neighbours: 0-9, 10-19 and 30-39 become 0-19 and 30-39.
    if (!out.empty() && s <= out.back().second + 1)
      out.back().second = std::max(out.back().second, e);
    else
      out.emplace_back(s, e);
  }
  return out;
}

// Expects at least one range, and an answer that already has its content-type. One range is sent
// as plain bytes with a content-range header; several become a multipart body in which each part
// repeats the file's type and names its own range.
Answer ranges(Answer a, const Ranges& parsed, const std::string& mime, const std::string& head,
              std::uint64_t size) {
  a.headers.emplace_back("accept-ranges", "bytes");
  a.headers.emplace_back("access-control-expose-headers", "content-range");
  a.status = 206;
  if (parsed.size() == 1) {
    auto [s, e] = parsed.front();
    // content-range and content-length are built after this cut, so they describe the bytes really
    // sent and not those asked for.
    e = s + std::min(e - s, kMaxSpan);
    a.headers.emplace_back("content-range", content_range(s, e, size));
    a.headers.emplace_back("content-length", std::to_string(e - s + 1));
    a.body.push_back(span(head, s, e));
    return a;
  }
  const std::string boundary = make_boundary();
  // The existing header is changed in place, because the type now describes the envelope; the
  // file's own type moves into the parts.
  for (auto& [k, v] : a.headers)
    if (k == "content-type") v = "multipart/byteranges; boundary=" + boundary;
  for (auto [s, e] : parsed) {
    e = s + std::min(e - s, kMaxSpan);
    a.body.push_back({"\r\n--" + boundary + "\r\ncontent-type: " + mime +
                          "\r\ncontent-range: " + content_range(s, e, size) + "\r\n\r\n",
                      0, 0});
    a.body.push_back(span(head, s, e));
  }
  a.body.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
  // The separators count towards the length, so it is summed only after the closing boundary is in
  // the body.
  a.headers.emplace_back("content-length", std::to_string(a.body_size()));
  return a;
}

bool starts(std::string_view head, std::string_view magic, std::size_t at = 0) {
  // The size test comes first, so substr is never asked for a position past the end of a short
  // file.
  return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
}

// Leading bytes of common formats; "text/plain" when none matches.
std::string sniff(std::string_view h) {
  using namespace std::string_view_literals;
  struct Magic {
    std::string_view bytes;
    std::size_t at;
    const char* type;
  };
  // The order matters, as the first match wins: "ftypqt" and "ftypM4A" must stand before the plain
  // "ftyp", or those files would come out as video/mp4. The sv suffix keeps the zero bytes inside
  // a pattern, where a plain C string would end.
  static constexpr Magic table[] = {
      {"\x89PNG\r\n\x1a\n"sv, 0, "image/png"},
      {"\xff\xd8\xff"sv, 0, "image/jpeg"},
      {"GIF87a"sv, 0, "image/gif"},
      {"GIF89a"sv, 0, "image/gif"},
      {"WEBP"sv, 8, "image/webp"},
      {"BM"sv, 0, "image/bmp"},
      {"\x00\x00\x01\x00"sv, 0, "image/x-icon"},
      {"II*\x00"sv, 0, "image/tiff"},
      {"MM\x00*"sv, 0, "image/tiff"},
      {"ftypavif"sv, 4, "image/avif"},
      {"ftypheic"sv, 4, "image/heic"},
      {"ftypqt"sv, 4, "video/quicktime"},
      {"ftypM4A"sv, 4, "audio/m4a"},
      {"ftyp"sv, 4, "video/mp4"},
      {"\x1a\x45\xdf\xa3"sv, 0, "video/webm"},
      {"AVI "sv, 8, "video/x-msvideo"},
      {"WAVE"sv, 8, "audio/x-wav"},
      {"OggS"sv, 0, "audio/ogg"},
      {"fLaC"sv, 0, "audio/x-flac"},
      {"ID3"sv, 0, "audio/mpeg"},
      {"%PDF-"sv, 0, "application/pdf"},
      {"PK\x03\x04"sv, 0, "application/zip"},
      {"\x1f\x8b"sv, 0, "application/gzip"},
      {"7z\xbc\xaf\x27\x1c"sv, 0, "application/x-7z-compressed"},
      {"\x00"
       "asm"sv,
       0, "application/wasm"},
      {"wOFF"sv, 0, "application/font-woff"},
      {"wOF2"sv, 0, "application/font-woff"},
      {"\x00\x01\x00\x00"sv, 0, "application/font-sfnt"},
      {"OTTO"sv, 0, "application/font-sfnt"},
      {"8BPS"sv, 0, "image/vnd.adobe.photoshop"},
  };
  for (const Magic& m : table) {
    if (m.at == 8 && !starts(h, "RIFF")) continue;  // the RIFF forms name their kind at 8
    if (starts(h, m.bytes, m.at)) return m.type;
  }
  // An MPEG audio frame without an ID3 tag starts with eleven set bits: 0xff, then a byte whose
  // top three bits are set, such as 0xfb.
  if (h.size() >= 2 && static_cast<unsigned char>(h[0]) == 0xff &&
      (static_cast<unsigned char>(h[1]) & 0xe0) == 0xe0)
    return "audio/mpeg";
  return "text/plain";
}

std::string by_name(std::string_view path) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  // The text after the last dot is compared as written, so case counts. A dot in a folder name, as
  // in "/a.b/c", gives "b/c", which matches no row and falls to the default.
  std::string_view ext = path.substr(dot + 1);
  struct Row {
    std::string_view ext;
    const char* type;
  };
  static constexpr Row table[] = {
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const Row& r : table)
    if (r.ext == ext) return r.type;
  return "text/html";
}

// The path the opened descriptor names now, links resolved.
std::optional<std::filesystem::path> real_path_of(int fd) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

std::uint64_t Answer::body_size() const {
  std::uint64_t n = 0;
  for (const Piece& p : body) n += p.length ? p.length : p.bytes.size();
  return n;
}

// Names are compared without case because answers mix "content-type" with
// "Access-Control-Allow-Origin". The pointer goes into headers and is good only until that list
// changes.
const std::string* Answer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::to_lower(k) == text::to_lower(name)) return &v;
  return nullptr;
}

Origins app_origins(std::string_view app_scheme, std::string_view dev_server_url) {
  Origins o;
  const std::string s(app_scheme);
  o.own = {s + "://localhost", "http://" + s + ".localhost", "https://" + s + ".localhost"};
  std::string_view d = dev_server_url;
  std::size_t sep = d.find("://");
  if (sep != std::string_view::npos) {
    std::size_t end = d.find_first_of("/?#", sep + 3);
    std::string origin(d.substr(0, end));
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    o.dev_server = text::to_lower(origin);
  }
  return o;
}

// An unknown origin is never echoed back; it gets the first own origin, which does not match the
// caller's. The comparison is exact, and the development server's origin was lower-cased by
// app_origins.
std::string allowed_origin(const Origins& origins, const std::optional<std::string>& origin) {
  const std::string fallback = origins.own.empty() ? std::string() : origins.own.front();
  if (!origin || !text::is_visible_ascii(*origin)) return fallback;
  for (const auto& own : origins.own)
    if (*origin == own) return own;
  if (!origins.dev_server.empty() && *origin == origins.dev_server) return *origin;
  return fallback;
}

std::string mime_type(std::string_view head, std::string_view path) {
  // An SVG is text without a fixed signature, so its name decides and the bytes are not consulted.
  if (!path.ends_with(".svg")) {
    std::string sniffed = sniff(head);
    // "text/plain" from sniff means that no signature matched, so scripts, styles and the like get
    // their type from the extension.
    if (sniffed != "text/plain") return sniffed;
  }
  return by_name(path);
}

Answer respond(const shell::AssetScope& scope, const std::string& allowed, const Request& req) {
  std::string_view target = req.target;
  target = target.substr(0, target.find('?'));
  if (target.empty()) target = "/";
  // Dropping the first slash before decoding leaves the encoded path whole: "/%2Fhome%2Fa.png"
  // becomes "/home/a.png".
  const std::string path = text::to_valid_utf8(text::percent_decode(target.substr(1)));

  for (std::size_t at = 0;;) {
    std::size_t slash = path.find('/', at);
    // Runs on the decoded path, so "%2e%2e" is caught as well. Only a whole segment counts: "a..b"
    // passes. For the last segment slash is npos, and substr cuts the oversized count to what is
    // left.
    if (std::string_view(path).substr(at, slash - at) == "..") return empty_status(403, allowed);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (!scope.contains(path)) return empty_status(403, allowed);

  auto opened = storage::open_regular(path);
  if (!opened) {
    const int err = opened.error();
    if (err == ENOENT || err == ENOTDIR) return empty_status(404, allowed);
    if (err == EACCES || err == EPERM) return empty_status(403, allowed);
    return error_answer(allowed, storage::os_error(err));
  }
  auto file = std::make_shared<storage::OpenFile>(std::move(*opened));
  // The second scope test asks about the file behind this descriptor, so it has to come after the
  // open and before anything is read.
  const int fd = file->fd();
  // A link swapped in between the scope test and the open leads nowhere outside it.
  auto real = real_path_of(fd);
  if (!real || !scope.contains(*real)) return empty_status(403, allowed);
  const std::uint64_t size = file->size();

  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kSniff)), '\0');
  auto got = storage::read_at(fd, head, 0);
  if (!got) return error_answer(allowed, storage::os_error(got.error()));
  head.resize(*got);  // shorter when the file shrank since the stat
  const std::string mime = mime_type(head, path);

  Answer a = empty_status(200, allowed);
  // Shares ownership with the answer, since spans are read from this descriptor after respond has
  // returned.
  a.file = file;
  a.headers.emplace_back("content-type", mime);
  if (req.range && text::is_visible_ascii(*req.range)) {
    auto parsed = parse_ranges(*req.range, size);
    // A range header that does not parse and one with nothing satisfiable both end as 416; for an
    // empty file that is every range.
    if (!parsed || parsed->empty()) return unsatisfiable(size);
    if (!more_than_the_file(*parsed, size))
      return ranges(std::move(a), coalesced(std::move(*parsed)), mime, head, size);
  }

  // Set before the HEAD return: that answer has no pieces, so write_http would otherwise work out
  // a length of 0.
  a.headers.emplace_back("content-length", std::to_string(size));
  if (req.method == "HEAD") return a;
  // Streamed from the file as it is sent, never read whole.
  if (size <= head.size())
    a.body.push_back({std::move(head), 0, 0});
  else
    a.body.push_back({{}, 0, size});
  return a;
}

// The result says whether the connection can take another request, so a complete send still gives
// false when keep_alive is false. An answer with a span in its body must have its file set.
bool write_http(int fd, const Answer& a, bool head_only, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " +
                     httpstatus::reason_or_generic(a.status) + "\r\n";
  for (const auto& [k, v] : a.headers) head.append(k).append(": ").append(v).append("\r\n");
  if (!a.header("content-length"))
    head += "Content-Length: " + std::to_string(a.body_size()) + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  if (!loophttp::send_all(fd, head)) return false;
  if (!head_only)
    for (const Piece& p : a.body) {
      const bool sent = p.length ? loophttp::send_file(fd, a.file->fd(), p.offset, p.length)
                                 : loophttp::send_all(fd, p.bytes);
      if (!sent) return false;  // gone, stalled, or the file shrank: the framing is lost
    }
  return keep_alive;
}

// A call serves bytes from one piece only, so it may return fewer than n before the end; callers
// go on until 0. n must be above 0, as a result of 0 means the end.
long BodyReader::read(char* buf, std::size_t n) {
  while (piece_ < a_.body.size()) {
    const Piece& p = a_.body[piece_];
    const std::uint64_t len = p.length ? p.length : p.bytes.size();
    // Also steps over empty literal pieces, which would otherwise return 0 and look like the end
    // of the body.
    if (at_ >= len) {
      ++piece_;
      at_ = 0;
      continue;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, len - at_));
    if (!p.length) {
      std::memcpy(buf, p.bytes.data() + at_, want);
      at_ += want;
      return static_cast<long>(want);
    }
    for (;;) {
      // pread takes its own offset, so the reader does not depend on the descriptor's file
      // position.
      ssize_t got = ::pread(a_.file->fd(), buf, want, static_cast<off_t>(p.offset + at_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -1;
      if (got == 0) {  // the file shrank while it was sent
        // Returning 0 here would pass a cut-off body as a complete one, so it is reported as an
        // error.
        errno = EIO;
        return -1;
      }
      at_ += static_cast<std::uint64_t>(got);
      return static_cast<long>(got);
    }
  }
  return 0;
}

}  // namespace assetproto
