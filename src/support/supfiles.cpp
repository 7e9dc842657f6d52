/*
 * Downloads support attachments into memory or an open descriptor, keeping a disk cache that
 * belongs to one account key at a time. A fetch gets the key, clears the cache if another key
 * owned it, tries the cached copy, then posts to the server, waiting and repeating on 429. Preview
 * collects the body in a string and returns a data URL; save streams it into a temporary file that
 * replaces the chosen path on success. A save registers its cancel token before the dialog opens
 * and runs on a blocking worker afterwards. Errors travel up as short codes or ready messages.
 */
#include "src/support/supfiles.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/runtime.h"
#include "src/core/text.h"
#include "src/diag/actionlog.h"
#include "src/files/files.h"
#include "src/files/media.h"
#include "src/net/netlog.h"
#include "src/net/server.h"
#include "src/net/testnet.h"
#include "src/platform/paths.h"
#include "src/store/sha256.h"
#include "src/store/storage.h"
#include "src/support/support.h"

namespace supfiles {
namespace {

// The name has no "bin" extension, so cache_files skips it and neither clearing nor eviction
// removes the mark.
constexpr std::string_view MARK = "account";
constexpr std::string_view LABEL = "файл поддержки";
constexpr std::uint64_t WRITEBACK_STEP = 8u << 20;

// The mark file stores this hash instead of the key itself. The fixed prefix makes it differ from
// a plain SHA-256 of the key.
std::string account_tag(std::string_view key) {
  sha256::Hasher h;
  sha256::update(h, std::string_view("support-cache-account:"));
  sha256::update(h, key);
  return sha256::hex(sha256::finish(h));
}

// "bin" after the last "." that is not the name's first character.
bool cache_file_name(const fs::path& name) {
  const std::string& n = name.native();
  const std::size_t dot = n.rfind('.');
  return dot != std::string::npos && dot != 0 && std::string_view(n).substr(dot + 1) == "bin";
}

struct CacheFile {
  fs::path path;
  std::uint64_t size = 0;
  // A timestamp in nanoseconds since the epoch, not a duration: the smaller it is, the longer the
  // file has gone unused.
  std::int64_t age_ns = 0;
};

std::int64_t ns_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The regular cache files of the folder, links and other names left alone.
std::vector<CacheFile> cache_files(const fs::path& folder) {
  std::vector<CacheFile> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A missing or unreadable folder counts as empty. An error partway through the walk ends it with
  // the files found so far.
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!cache_file_name(p.filename())) continue;
    struct stat st {};
    // lstat looks at the link itself, so a symlink named like a cache file fails the regular-file
    // test.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Access times may not be updated on every read, depending on mount options. Taking the later
    // of the two lets touch, which moves only the modification time, count as a use.
    out.push_back({p, static_cast<std::uint64_t>(st.st_size),
                   std::max(ns_of(st.st_atim), ns_of(st.st_mtim))});
  }
  return out;
}

// Modification time now, access time as it was; the file is neither made nor truncated.
void touch(const fs::path& path) {
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// write may accept only part of the data, so the loop continues with the rest. A zero result
// becomes EIO so that it cannot spin forever.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(storage::os_error(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Copies `size` bytes from `from` (at its offset 0, its own offset untouched) to `to`.
std::expected<void, std::string> copy_fd(int from, int to, std::uint64_t size) {
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    // One sendfile call moves at most about 2 GiB, so larger files need several; each asks for up
    // to 1 GiB and the call itself advances offset.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(size - static_cast<std::uint64_t>(offset), 1u << 30));
    const ssize_t n = ::sendfile(to, from, &offset, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(storage::os_error(errno));
    // Zero before size is reached means the source is shorter than promised, so the copy fails
    // instead of passing as complete.
    if (n == 0) return std::unexpected(storage::os_error(EIO));
  }
  return {};
}

fs::path cache_path(const fs::path& folder, std::string_view key, std::string_view id) {
  return folder / cache_name(key, id);
}

// The Retry-After value as digits with an optional "+", nothing else.
std::optional<std::uint64_t> retry_seconds(std::string_view v) {
  if (!text::is_visible_ascii(v)) return std::nullopt;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // "+15" gives 15, while "+", "-5", "1.5" and the HTTP date form give nothing.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // A number too large for 64 bits is reported as out of range and treated like an unreadable
  // header, not as a very long wait.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// What one pass of the download saw of the body.
struct Pass {
  long status = 0;
  // Zero when the response gave no content length.
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  // The value of done at the latest progress report; the next one is due PROGRESS_STEP bytes
  // later.
  std::uint64_t last = 0;
  std::uint64_t flushed = 0;  // bytes handed to writeback
  // Set by the callbacks before they stop the transfer, as write_error is, so fetch can tell its
  // own stop from a network failure.
  bool big = false;
  std::optional<std::string> write_error;
};

// An empty error string means a miss, and fetch goes on to the network; a non-empty one is a final
// refusal. Any change here must keep that distinction.
std::expected<Fetched, std::string> from_cache(const fs::path& folder, std::string_view key,
                                               std::string_view id, std::uint64_t max_bytes,
                                               const Sink& sink) {
  const fs::path path = cache_path(folder, key, id);
  // With O_NOFOLLOW a symlink at the cache path fails to open and becomes a miss.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string());
  struct stat st {};
  std::expected<Fetched, std::string> out = std::unexpected(std::string());
  // The type and size come from the open descriptor, so they describe the file being read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) {
      out = std::unexpected(std::string("support:file_big"));
    } else if (sink.memory) {
      // Bytes gather in a separate string and are appended only when complete, so a short read
      // leaves the caller's buffer unchanged.
      std::string bytes(size, '\0');
      std::uint64_t got = 0;
      while (got < size) {
        const ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      if (got == size) {
        sink.memory->append(bytes);
        out = Fetched{size, true};
      }
    } else if (copy_fd(fd, sink.fd, size)) {
      // A copy that fails partway stays a miss with some bytes already in the descriptor; fetch
      // truncates it before downloading.
      out = Fetched{size, true};
    }
  }
  ::close(fd);
  // Records the use, so eviction reaches this file later.
  if (out) touch(path);
  return out;
}

}  // namespace

// ---- The cache ---------------------------------------------------------------------------------

fs::path cache_dir() {
  return platform::app_data_dir() / "support_files";
}

// Hashing makes a safe file name out of any id, slashes included, and gives the same id different
// names under different keys. The ".bin" ending is what cache_files looks for.
std::string cache_name(std::string_view key, std::string_view id) {
  sha256::Hasher h;
  sha256::update(h, account_tag(key));
  sha256::update(h, std::string_view(":"));
  sha256::update(h, id);
  return sha256::hex(sha256::finish(h)) + ".bin";
}

void claim_for(const fs::path& folder, std::string_view key) {
  const std::string tag = account_tag(key);
  const fs::path mark = folder / MARK;
  // A missing or unreadable mark reads as "", which never equals the 64-digit tag, so the folder
  // is cleared and claimed again.
  if (storage::read_if_readable(mark).value_or("") == tag) return;
  // Old files go before the new mark is written. If the process stops in between, the mark still
  // does not match and the next call clears again.
  for (const CacheFile& f : cache_files(folder)) ::unlink(f.path.c_str());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return;
  // Another account's files are nobody else's business either.
  fs::permissions(folder, fs::perms::owner_all, ec);
  (void)storage::atomic_write(mark, tag);
}

std::optional<std::string> cache_get_in(const fs::path& folder, std::string_view key,
                                        std::string_view id) {
  // Uses the largest possible limit, so size never refuses a cached file here. A hit refreshes its
  // time just as in fetch.
  std::string bytes;
  if (!from_cache(folder, key, id, std::numeric_limits<std::uint64_t>::max(), Sink{&bytes, -1}))
    return std::nullopt;
  return bytes;
}

void cache_put_in(const fs::path& folder, std::string_view key, std::string_view id,
                  std::string_view bytes, std::uint64_t bound) {
  // eviction spares the file just stored, so one larger than the bound would push out the others
  // and still leave the folder over it.
  if (bytes.size() > bound) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return;
  const fs::path path = cache_path(folder, key, id);
  // A failed store is ignored: the caller already has its bytes, and the next request downloads
  // them again.
  if (!storage::atomic_write(path, bytes)) return;
  evict_in(folder, bound, path);
}

void cache_put_fd_in(const fs::path& folder, std::string_view key, std::string_view id, int fd,
                     std::uint64_t size, std::uint64_t bound) {
  if (size > bound) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return;
  const fs::path path = cache_path(folder, key, id);
  // The copy reads fd from offset 0 whatever its current position, so a descriptor just written to
  // its end needs no rewind, but it must be readable.
  auto written = storage::atomic_write_with(
      path, [&](int to, const fs::path&) { return copy_fd(fd, to, size); });
  if (!written) return;
  evict_in(folder, bound, path);
}

// Removes the longest unused files until the total fits. With a bound of 100 and files of 50, 40
// and 30, oldest first, the total is 120; removing the 50 leaves 70 and the loop stops.
void evict_in(const fs::path& folder, std::uint64_t bound, const fs::path& just_stored) {
  std::vector<CacheFile> files = cache_files(folder);
  std::uint64_t total = 0;
  for (const CacheFile& f : files) total += f.size;
  if (total <= bound) return;
  std::stable_sort(files.begin(), files.end(),
                   [](const CacheFile& a, const CacheFile& b) { return a.age_ns < b.age_ns; });
  for (const CacheFile& f : files) {
    if (total <= bound) break;
    // Skipped by path, since a coarse or equal timestamp could sort the new file first. The match
    // relies on both paths being built from the same folder value.
    if (f.path == just_stored) continue;
    // A file that could not be removed still counts, so the loop moves on to the next oldest.
    if (::unlink(f.path.c_str()) == 0) total -= std::min(total, f.size);
  }
}

// ---- The download ------------------------------------------------------------------------------

json attachment_id(std::string_view id) {
  // Whole numbers within signed 64 bits become JSON numbers, everything else stays a string: "42"
  // and "+42" give 42, "a42" stays "a42", and "9223372036854775808" stays text because it is one
  // past the maximum.
  std::string_view digits = id;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::string(id);
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc()) return std::string(id);
  constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > MAX) return std::string(id);
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > MAX + 1) return std::string(id);
  // The lowest int64 has a magnitude one above the maximum. That magnitude does not fit the signed
  // type, so it cannot be cast and negated like the others.
  if (magnitude == MAX + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

// A missing or unreadable header means 30 seconds. Numbers are held within 1 to 300: "0" waits 1
// second, "900" waits 300.
std::chrono::seconds retry_wait(const std::optional<std::string>& header) {
  if (!header) return std::chrono::seconds(30);
  const std::optional<std::uint64_t> n = retry_seconds(*header);
  if (!n) return std::chrono::seconds(30);
  return std::chrono::seconds(std::clamp<std::uint64_t>(*n, 1, 300));
}

// A memory sink is appended to, keeping what it already held; a descriptor is emptied and rewound
// before each request. The descriptor must also be readable, because the cache copy is taken from
// it. Without a cancel token the call cannot be stopped early.
std::expected<Fetched, std::string> fetch(std::string_view id, std::uint64_t max_bytes,
                                          const Progress& progress, const Sink& sink,
                                          const rt::CancelToken* cancel) {
  auto stopped = [cancel] { return cancel && cancel->cancelled(); };
  const fs::path folder = cache_dir();
  // The cache is the account's: with no key nothing is served, and another key's files go.
  auto key = support::key_or_err();
  if (!key) return std::unexpected(std::move(key.error()));
  claim_for(folder, *key);
  // Returns on a hit or on a real refusal such as a cached file above max_bytes; only the empty
  // error goes on to the server. A hit makes no progress calls.
  if (auto hit = from_cache(folder, *key, id, max_bytes, sink); hit || !hit.error().empty())
    return hit;

  json body = json::object();
  body["attachment_id"] = attachment_id(id);
  body["license_key"] = *key;
  const std::string body_text = jsonx::dump(body);
  // Everything before this position belongs to the caller, so retries cut back to it and the cache
  // copy starts from it.
  const std::uint64_t start = sink.memory ? sink.memory->size() : 0;

  Pass pass;
  int waits = 0;
  for (;;) {
    pass = Pass{};
    if (sink.memory) sink.memory->resize(start);
    // ftruncate leaves the file position alone, so without the seek new bytes would land after a
    // gap of zeros.
    if (sink.fd >= 0 && (::ftruncate(sink.fd, 0) != 0 || ::lseek(sink.fd, 0, SEEK_SET) != 0))
      return std::unexpected(storage::os_error(errno));
    auto on_head = [&](const llm::Response& head) {
      pass = Pass{};
      pass.status = head.status;
      if (head.status < 200 || head.status > 299) return false;  // its body is never needed
      pass.total = head.content_length.value_or(0);
      // An absent length is taken as 0 and passes this test; on_chunk then enforces the limit on
      // the bytes that really arrive.
      if (pass.total > max_bytes) {
        pass.big = true;
        return false;
      }
      if (sink.memory) sink.memory->reserve(start + std::min(pass.total, max_bytes));
      return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
      // Counted before writing: a body of exactly max_bytes is accepted, and the chunk that goes
      // beyond it is not stored.
      pass.done += chunk.size();
      if (pass.done > max_bytes) {
        pass.big = true;
        return false;
      }
      if (sink.memory) {
        sink.memory->append(chunk);
      } else {
        if (auto w = write_all(sink.fd, chunk); !w) {
          pass.write_error = std::move(w.error());
          return false;
        }
        // Writeback starts while the body still arrives, so the flush at the end is short.
        if (pass.done - pass.flushed >= WRITEBACK_STEP) {
          ::sync_file_range(sink.fd, static_cast<off_t>(pass.flushed),
                            static_cast<off_t>(pass.done - pass.flushed), SYNC_FILE_RANGE_WRITE);
          pass.flushed = pass.done;
        }
      }
      if (progress && pass.done - pass.last >= PROGRESS_STEP) {
        pass.last = pass.done;
        progress(pass.done, pass.total);
      }
      return true;
    };
    auto answer =
        net::send_to_server(LABEL,
                            [&](const std::string& base,
                                const llm::Client&) -> std::expected<llm::Request, std::string> {
                              llm::Request r;
                              r.method = "POST";
                              r.url = base + "/v1/support/attachment";
                              r.headers.push_back("content-type: application/json");
                              r.body = body_text;
                              r.timeout = REQUEST_TIMEOUT;
                              r.same_host_redirects = true;
                              r.on_head = on_head;
                              r.on_chunk = on_chunk;
                              r.body_stall = net::scaled_wait(BODY_STALL);
                              if (cancel) r.keep_going = [&] { return !stopped(); };
                              return r;
                            });
    // Checked before the answer, because a cancelled request may also come back as an error and
    // the caller should see the cancellation.
    if (stopped()) return std::unexpected(std::string(CANCELLED));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const long status = answer->status;
    // Once MAX_429_WAITS waits are used up, another 429 falls through to the general status error.
    if (status == 429 && waits < MAX_429_WAITS) {
      ++waits;
      const std::chrono::seconds w = retry_wait(answer->retry_after);
      net::log_line(std::string(LABEL) + ": 429, ждём " + std::to_string(w.count()) + " с");
      if (cancel) {
        // A cancel during the wait ends it at once instead of after the full delay.
        if (cancel->wait_for(net::scaled_wait(w))) return std::unexpected(std::string(CANCELLED));
      } else {
        std::this_thread::sleep_for(net::scaled_wait(w));
      }
      continue;
    }
    if (status == 404 || status == 410) {
      note("support.file.gone", id, 0, false);
      return std::unexpected(std::string("support:file_gone"));
    }
    if (status < 200 || status > 299) return std::unexpected(support::status_err(status));
    // Reasons recorded by the callbacks come before the transport's own, since stopping a body
    // early may also look like a body error.
    if (pass.big) return std::unexpected(std::string("support:file_big"));
    if (pass.write_error) return std::unexpected(std::move(*pass.write_error));
    if (answer->stalled) return std::unexpected(std::string("net:timeout"));
    if (answer->body_error) return std::unexpected(std::string("net:other"));
    break;
  }
  // The closing report raises total to done when the length was unknown, so it reads as complete.
  if (progress) progress(pass.done, std::max(pass.total, pass.done));
  // Kept only when it fits the cache, so a large download is never held twice.
  if (pass.done <= CACHE_BOUND) {
    // Only the bytes added by this call are cached, not what the caller's string held before.
    if (sink.memory)
      cache_put_in(folder, *key, id, std::string_view(*sink.memory).substr(start), CACHE_BOUND);
    else
      cache_put_fd_in(folder, *key, id, sink.fd, pass.done, CACHE_BOUND);
  }
  return Fetched{pass.done, false};
}

// The id is logged only when it has 1 to 40 characters from letters, digits, "-", "." and "_":
// "17" with 2048 bytes gives "id=17 bytes=2048". Any other id is left out, so free text from
// outside cannot reach the log.
void note(std::string_view name, std::string_view id, std::uint64_t bytes, bool ok) {
  const bool plain =
      !id.empty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
      });
  std::string detail = plain ? "id=" + std::string(id) + " bytes=" : "bytes=";
  detail += std::to_string(bytes);
  actionlog::note("app", "net", name, std::move(detail), ok);
}

// total is 0 while the server has given no length, so a listener cannot divide by it unchecked.
void emit_progress(lib::App& app, std::string_view id, std::uint64_t done, std::uint64_t total) {
  json payload = json::object();
  payload["id"] = std::string(id);
  payload["done"] = done;
  payload["total"] = total;
  app.shell().emit("support-file-progress", payload);
}

// ---- Preview and save
// ----------------------------------------------------------------------------

std::optional<std::string> shown_kind(std::string_view bytes) {
  // The type is judged from the bytes, and an image format outside the four listed is refused as
  // well.
  auto kind = media::sniff_image(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!kind) return std::nullopt;
  for (std::string_view shown : {"image/gif", "image/jpeg", "image/png", "image/webp"})
    if (*kind == shown) return kind;
  return std::nullopt;
}

std::string safe_name(std::string_view name) {
  // Both separators are cut on, so "C:\docs\a.pdf" and "docs/a.pdf" both give "a.pdf". A name that
  // ends in a separator has nothing left and becomes "file".
  const std::size_t slash = name.find_last_of("/\\");
  std::string_view part = slash == std::string_view::npos ? name : name.substr(slash + 1);
  part = text::trim_unicode(part);
  if (part.empty()) return "file";
  const std::string s = files::safe_file_name(part);
  const std::u32string cps = text::code_points(s);
  if (cps.size() <= 100) return s;
  std::u32string stem = cps, ext;
  // An ending counts as an extension only up to 12 bytes with its dot; a longer one is treated as
  // part of the stem and may be cut.
  if (const std::size_t dot = s.rfind('.');
      dot != std::string::npos && dot != 0 && s.size() - dot <= 12) {
    ext = text::code_points(std::string_view(s).substr(dot));
    stem = text::code_points(std::string_view(s).substr(0, dot));
  }
  // Lengths are in code points: a 150-character stem with ".pdf" keeps 96, which makes 100 with
  // the extension. Dots and spaces left at the cut are then trimmed, so the result can be shorter.
  const std::size_t keep = std::max<std::size_t>(1, 100 > ext.size() ? 100 - ext.size() : 0);
  std::u32string out = stem.substr(0, keep);
  while (!out.empty() && (out.back() == U'.' || out.back() == U' ')) out.pop_back();
  return text::from_code_points(out + ext);
}

// The flag and the declared type are tested before any download, the real bytes after it. No
// progress callback or cancel token is passed, so a preview runs to its end.
std::expected<json, std::string> support_file_preview(std::string id, std::string mime,
                                                      bool inline_safe) {
  const std::string refused = "support:file_not_image";
  if (!inline_safe) return std::unexpected(refused);
  // Trimmed and lowercased first, so " Image/PNG " passes.
  std::string gate(text::trim_unicode(mime));
  for (char& c : gate)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!gate.starts_with("image/")) return std::unexpected(refused);
  std::string bytes;
  auto got = fetch(id, PREVIEW_MAX, {}, Sink{&bytes, -1});
  if (!got) return std::unexpected(std::move(got.error()));
  const std::optional<std::string> kind = shown_kind(bytes);
  if (!kind) return std::unexpected(refused);
  note("support.file.preview", id, bytes.size(), true);
  json out = json::object();
  // The data URL carries the type found in the bytes; the declared one served only as a gate.
  out["data"] = "data:" + *kind + ";base64," + text::base64_encode(bytes);
  out["bytes"] = static_cast<std::uint64_t>(bytes.size());
  out["cached"] = got->cached;
  return out;
}

// The prefix keeps attachment ids apart from other names in the same set of aborts. A stop must
// build its key the same way to reach the save.
std::string cancel_key(std::string_view id) {
  return "support-file:" + std::string(id);
}

// Gives nothing when no downloads folder is known; the dialog then gets no starting folder.
std::optional<std::string> save_folder() {
  const std::string dirs =
      storage::read_if_readable(platform::config_home() / "user-dirs.dirs", storage::Links::Follow,
                                storage::SMALL_READ_CAP)
          .value_or("");
  const json places = storage::user_places(platform::known_home(), dirs);
  const json downloads = places.value("downloads", json(nullptr));
  if (!downloads.is_string()) return std::nullopt;
  return downloads.get<std::string>();
}

std::expected<json, std::string> save_to(lib::App& app, const std::string& id,
                                         const std::optional<std::string>& path,
                                         const rt::CancelToken* cancel) {
  actionlog::note("app", "ui", "dialog.result",
                  std::string("kind=save picked=") + (path ? "true" : "false"));
  // A dismissed dialog is a normal outcome: the reply is null, not an error, and nothing is
  // fetched.
  if (!path) return json(nullptr);
  std::uint64_t bytes = 0;
  // The body goes straight into the temporary file beside the target: nothing is held in
  // memory, and a failed download leaves the target as it was.
  auto written = storage::atomic_write_with(
      fs::path(*path),
      [&](int fd, const fs::path&) -> std::expected<void, std::string> {
        auto got = fetch(
            id, SAVE_MAX,
            [&](std::uint64_t done, std::uint64_t total) { emit_progress(app, id, done, total); },
            Sink{nullptr, fd}, cancel);
        if (!got) return std::unexpected(std::move(got.error()));
        // The writer callback can return only success or an error, so the size is carried out
        // through the captured variable.
        bytes = got->bytes;
        return {};
      },
      {}, storage::Rights::Shared);
  if (!written) return std::unexpected(std::move(written.error()));
  note("support.file.save", id, bytes, true);
  json out = json::object();
  // A Linux path may hold bytes that are not UTF-8, which JSON cannot carry. Only the reported
  // text is converted; the file was written to the path as given.
  out["path"] = text::to_valid_utf8(*path);
  out["bytes"] = bytes;
  return out;
}

// Returns without waiting for the dialog; the reply is sent later from the worker. app and aborts
// are captured by reference, so both must outlive the dialog and the download.
void support_file_save(shell::Responder reply, shell::CallRequest& request, lib::App& app,
                       Aborts& aborts, std::string id, std::string name) {
  actionlog::note("app", "ui", "dialog.open", "kind=save");
  shell::FileDialog dialog;
  dialog.kind = shell::FileDialog::Kind::SaveFile;
  dialog.window = request.window;
  dialog.default_name = safe_name(name);
  dialog.folder = save_folder();
  // Taken before the dialog, so a stop the page sends as soon as the dialog closes is not lost.
  const std::string key = cancel_key(id);
  // seq identifies this registration and is handed back to done_own, while the token travels with
  // the callback to the worker.
  const auto [seq, token] = aborts.start_id(key);
  shell::FileDialogDone done = [reply, &app, &aborts, id, key, seq,
                                token](std::vector<std::string> paths) {
    std::optional<std::string> path;
    if (!paths.empty() && !paths.front().empty()) {
      const std::string& a = paths.front();
      // The dialog may hand back a plain path or a URL. A URL that yields no local path leaves
      // path empty and ends like a dismissed dialog.
      if (a.find("://") == std::string::npos) {
        path = a;
      } else if (std::string local = text::file_url_path(a); !local.empty()) {
        path = std::move(local);
      }
    }
    // fetch blocks on the network and may sleep through 429 waits, so it must not run on the
    // thread that delivers the dialog result.
    rt::spawn_blocking([reply, &app, &aborts, id, path, key, seq, token] {
      auto r = save_to(app, id, path, &token);
      // The registration is released before the reply, so a page that reacts by saving the same
      // file again does not meet the old entry.
      aborts.done_own(key, seq);
      reply.respond(r ? shell::Reply::value_of(std::move(*r))
                      : shell::Reply::error(std::move(r.error())));
    });
  };
  shell::Shell& sh = app.shell();
  // If the main thread does not accept the task, done runs here with no paths. That takes the
  // dismissed route, so the page still gets its reply and the registration is released.
  if (!sh.run_on_main([&sh, dialog, done]() mutable {
        sh.show_file_dialog(std::move(dialog), std::move(done));
      }))
    done({});
}

}  // namespace supfiles
