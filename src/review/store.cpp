#include "src/review/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>

#include "src/core/fileio.h"
#include "src/core/random.h"
#include "src/core/text.h"
#include "src/diag/actionlog.h"
#include "src/net/netlog.h"
#include "src/platform/paths.h"
#include "src/review/prefs.h"
#include "src/store/digest.h"

namespace fb {

namespace fs = std::filesystem;

FbDirs FbDirs::current(const fs::path& root) {
  return with(root, store::load_prefs_in(FbDirs{root, store::default_files(root)}));
}

FbDirs FbDirs::with(const fs::path& root, const Prefs& prefs) {
  FbDirs dirs{root, store::default_files(root)};
  if (prefs.files_dir && !text::trim_unicode(*prefs.files_dir).empty())
    dirs.files = *prefs.files_dir;
  return dirs;
}

namespace store {
namespace {

// A reader sets a file aside only while it is still the file it read, and a save replaces it
// only outside that check: a reader without the engine lock must never move aside the good file
// a save has just put there. One short lock per stripe of file names covers both.
std::mutex& file_lock(const fs::path& file) {
  static std::array<std::mutex, 16> stripes;
  return stripes[std::hash<std::string>{}(file.native()) % stripes.size()];
}

std::function<void()> BEFORE_ASIDE;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Renames the unparsable file aside and tells the logs; false when the file at the name is no
// longer the one that was read (a save replaced it meanwhile), so it is to be read again.
bool set_aside(const fs::path& file, const struct stat& read) {
  {
    std::lock_guard hold(file_lock(file));
    struct stat now {};
    if (::stat(file.c_str(), &now) != 0 || !same_file(now, read)) return false;
    const std::uint64_t secs = text::now_ms() / 1000;
    fs::path aside = file;
    aside += ".bad-" + std::to_string(secs);
    // A failed rename leaves the file where it was; the empty state is used all the same.
    (void)std::rename(file.c_str(), aside.c_str());
  }
  net::log_line(BAD_FILE_LINE);
  actionlog::note("review", "warn", "fb.store.bad", std::nullopt, false);
  return true;
}

}  // namespace

const fs::path& engine_dir() {
  static const fs::path dir = platform::app_data_dir() / "feedback";
  return dir;
}

const FbDirs& start_dirs() {
  static const FbDirs dirs{engine_dir(), default_files(engine_dir())};
  return dirs;
}

fs::path default_files(const fs::path& root) {
  return root / "files";
}

bool load_doc(const fs::path& root, std::string_view name, const Shape& shape,
              const std::function<bool(json& value)>& read) {
  const fs::path file = root / name;
  const jsonx::KeepLater keep = [&shape](std::span<const jsonx::Step> where) {
    return keeps_later(shape, where);
  };
  // A save between the reading and the setting aside makes the reader read the new file; a few
  // rounds are enough, as saves are made under the engine lock one at a time.
  for (int round = 0; round < 4; ++round) {
    struct stat before {};
    if (::stat(file.c_str(), &before) != 0) return false;
    auto bytes = storage::read_bytes(file);
    if (!bytes) return false;
    std::optional<json> value = jsonx::parse_strict(*bytes, keep);
    if (value && read(*value)) return true;
    if (BEFORE_ASIDE) BEFORE_ASIDE();
    if (set_aside(file, before)) return false;
  }
  return false;
}

void set_before_aside_for_test(std::function<void()> hook) {
  BEFORE_ASIDE = std::move(hook);
}

std::expected<void, std::string> save_doc(const fs::path& root, std::string_view name,
                                          const std::function<void(jsonx::PrettyWriter&)>& write) {
  jsonx::PrettyWriter w;
  write(w);
  if (!w.ok())
    return std::unexpected(std::string("JSON не записан: текст не в UTF-8 или число не конечно"));
  const std::string text = w.take();
  const fs::path file = root / name;
  std::lock_guard hold(file_lock(file));
  return storage::atomic_write(file, text);
}

Drafts load_drafts_in(const fs::path& root) {
  return load_whole<Drafts>(root, "drafts.json");
}

std::expected<void, std::string> save_drafts_in(const fs::path& root, const Drafts& drafts) {
  return save_whole(root, "drafts.json", drafts);
}

namespace {

std::atomic<std::uint64_t> COUNTER{0};

struct ThreadKeys {
  bool drawn = false;
  std::uint64_t k0 = 0, k1 = 0;
};
thread_local ThreadKeys KEYS;

void put_le(std::uint8_t* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::uint64_t uuid_hash(std::uint64_t k0, std::uint64_t k1, unsigned __int128 nanos,
                        std::uint64_t counter, std::uint32_t pid, std::uint64_t salt) {
  std::uint8_t message[36];
  put_le(message, static_cast<std::uint64_t>(nanos), 8);
  put_le(message + 8, static_cast<std::uint64_t>(nanos >> 64), 8);
  put_le(message + 16, counter, 8);
  put_le(message + 24, pid, 4);
  put_le(message + 28, salt, 8);
  media::ContentDigest hash(k0, k1);
  hash.update(message);
  return hash.finish();
}

std::string uuid_text(std::uint64_t h1, std::uint64_t h2) {
  std::uint8_t b[16];
  put_le(b, h1, 8);
  put_le(b + 8, h2, 8);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += HEX[b[i] >> 4];
    out += HEX[b[i] & 15];
  }
  return out;
}

void set_thread_keys_for_test(std::uint64_t k0, std::uint64_t k1) {
  KEYS = ThreadKeys{true, k0, k1};
}

std::string new_uuid() {
  const std::uint64_t counter = COUNTER.fetch_add(1);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const unsigned __int128 nanos = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  if (!KEYS.drawn) {
    std::uint8_t raw[16];
    randomness::fill(raw);
    std::uint64_t k0 = 0, k1 = 0;
    for (int i = 0; i < 8; ++i) {
      k0 |= std::uint64_t{raw[i]} << (8 * i);
      k1 |= std::uint64_t{raw[8 + i]} << (8 * i);
    }
    KEYS = ThreadKeys{true, k0, k1};
  }
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t h1 = uuid_hash(KEYS.k0++, KEYS.k1, nanos, counter, pid, 0);
  const std::uint64_t h2 = uuid_hash(KEYS.k0++, KEYS.k1, nanos, counter, pid, 1);
  return uuid_text(h1, h2);
}

}  // namespace store
}  // namespace fb
