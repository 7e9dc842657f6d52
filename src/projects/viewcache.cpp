/*
 * Keeps rendered chunk files on disk and treats the folder itself as the only index: a chunk's
 * number and fingerprint are written into its file name on storing and parsed back out on listing.
 * Storing checks the source, moves it into the composition's folder, trims the whole cache to the
 * limit and then opens the file to the asset scheme. Trimming goes by file times, which touching a
 * file renews. The page commands look up the storage root and hand over to functions that take it
 * as an argument.
 */
#include "src/projects/viewcache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "src/core/fileio.h"
#include "src/files/exportfs.h"
#include "src/files/files.h"
#include "src/projects/copyjob.h"
#include "src/shell/asset_scope.h"
#include "src/store/storage.h"

namespace viewcache {
namespace {

namespace fs = std::filesystem;

// ASCII only and independent of the locale. put_in filters fingerprints with it and
// parse_chunk_name checks with it, so a stored name parses back.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

using storage::names_in;

// Whole nanoseconds, so two times compare as plain integers: 2 s and 5 ns give 2000000005.
std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// "<index>-<fingerprint>.mp4": the index and the fingerprint, or none.
std::optional<std::pair<std::uint32_t, std::string>> parse_chunk_name(std::string_view name) {
  // "12-ab3f.mp4" gives 12 and "ab3f". The first dash splits the name, so a second one lands in
  // the fingerprint and fails the letters-and-digits check.
  constexpr std::string_view ext = ".mp4";
  if (name.size() <= ext.size() || !name.ends_with(ext)) return std::nullopt;
  name.remove_suffix(ext.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(0, dash);
  const std::string_view hash = name.substr(dash + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || hash.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. "4294967296-a.mp4" is refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (!std::all_of(hash.begin(), hash.end(), is_alnum)) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(value), std::string(hash)};
}

std::optional<std::string> root_or_none() {
  return storage::read_config().storage_root;
}

std::string no_root() {
  return std::string(storage::NO_ROOT_TEXT);
}

// True when path, as a real path, lies strictly below the real path of dir.
bool really_inside(const fs::path& dir, const fs::path& path) {
  // Both sides are resolved first, so links and ".." cannot make an outside path look like an
  // inside one. A path that does not exist cannot be resolved and counts as outside.
  std::error_code ec;
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return false;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  return exportfs::path_inside(real_dir, real);
}

}  // namespace

void to_json(json& out, const CacheChunk& chunk) {
  out = json::object();
  out["index"] = chunk.index;
  out["hash"] = chunk.hash;
  out["path"] = chunk.path;
  out["bytes"] = chunk.bytes;
}

fs::path cache_dir(const fs::path& root) {
  return root / "files" / "_cache";
}

// Storing, listing and clearing all find the folder through this one mapping, so they agree on it
// for the same name.
fs::path comp_dir(const fs::path& root, std::string_view comp) {
  return cache_dir(root) / files::safe_file_name(comp);
}

std::vector<CacheFile> files_in(const fs::path& root) {
  std::vector<CacheFile> out;
  const fs::path cache = cache_dir(root);
  for (const std::string& sub : names_in(cache)) {
    const fs::path folder = cache / sub;
    for (const std::string& name : names_in(folder)) {
      const fs::path file = folder / name;
      struct stat st {};
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Reading and touching both count as use. Taking the later time keeps the order meaningful
      // on systems that do not update access times on reads.
      out.push_back({file, static_cast<std::uint64_t>(st.st_size),
                     std::max(ns_of(st.st_atim), ns_of(st.st_mtim))});
    }
  }
  return out;
}

// With a limit of 100 and files of 60 (oldest), 50 and 30, the total is 140; deleting the 60
// leaves 80 and the loop stops. Files of all compositions compete together. The total can stay
// above the limit when keep alone exceeds it.
void evict_in(const fs::path& root, std::uint64_t limit, const fs::path& keep) {
  if (limit == 0) return;
  std::vector<CacheFile> all = files_in(root);
  std::uint64_t total = 0;
  for (const CacheFile& f : all) total += f.size;
  if (total <= limit) return;
  std::stable_sort(all.begin(), all.end(), [](const CacheFile& a, const CacheFile& b) {
    return a.last_use_ns < b.last_use_ns;
  });
  for (const CacheFile& f : all) {
    if (total <= limit) break;
    // The chunk just stored is what the page asked for: the others make room for it.
    if (!keep.empty() && f.path == keep) continue;
    // A file that cannot be deleted still takes its space, so the total stays as it is and the
    // next oldest is tried.
    if (::unlink(f.path.c_str()) != 0) continue;
    // The total is unsigned; the minimum keeps it from wrapping below zero.
    total -= std::min(total, f.size);
  }
}

// A result of 0 switches eviction off in evict_in, so a missing limit means an unlimited cache.
// 1500.9 becomes 1500.
std::uint64_t limit_of(std::optional<double> limit_bytes) {
  if (!limit_bytes || std::isnan(*limit_bytes) || *limit_bytes <= 0) return 0;
  // 2^64 as a double: anything at or beyond it is the largest count.
  if (*limit_bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The value is now above 0 and below 2^64; converting a double outside that range would be
  // undefined.
  return static_cast<std::uint64_t>(*limit_bytes);
}

std::expected<CacheChunk, std::string> put_in(const fs::path& root, const fs::path& render_dir,
                                              std::string_view comp, std::uint32_t index,
                                              std::string_view hash, const fs::path& src,
                                              std::uint64_t limit) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return std::unexpected(std::string(NO_SOURCE_TEXT));
  // Only the program's own renders are taken in: a path from the page must not move a user's
  // file (or anything a link leads to) into the cache.
  if (!S_ISREG(st.st_mode) || !really_inside(render_dir, src))
    return std::unexpected(std::string(exportfs::OUTSIDE_TEXT));
  std::error_code ec;
  // rename moves a link itself, not what it points to, so the source is resolved before the move.
  const fs::path real_src = fs::canonical(src, ec);
  if (ec) return std::unexpected(storage::os_error(ec.value()));
  const fs::path folder = comp_dir(root, comp);
  if (const int err = storage::create_dir_all(folder))
    return std::unexpected(storage::os_error(err));
  // Anything but letters and digits is dropped: "ab-12/x" becomes "ab12x". No separator can then
  // enter the file name, and the caller gets this shortened form back as the chunk's hash.
  std::string kept;
  for (char c : hash)
    if (is_alnum(c)) kept += c;
  if (kept.empty()) return std::unexpected(std::string(EMPTY_HASH_TEXT));
  const fs::path dest = folder / (std::to_string(index) + "-" + kept + ".mp4");
  // A rename replaces a chunk of the same name in one step. It fails between file systems, for
  // example, and then the file is copied and the source removed only after the copy succeeded.
  if (::rename(real_src.c_str(), dest.c_str()) != 0) {
    auto copied = copyjob::copy_whole(real_src, dest);
    if (!copied) return std::unexpected(copied.error());
    ::unlink(real_src.c_str());
  }
  struct stat dst {};
  const std::uint64_t bytes =
      ::stat(dest.c_str(), &dst) == 0 ? static_cast<std::uint64_t>(dst.st_size) : 0;
  // Runs after the move, so the new file counts towards the total. dest is built from the same
  // root as the paths in files_in, which lets it match as keep.
  evict_in(root, limit, dest);
  if (::lstat(dest.c_str(), &dst) == 0 && S_ISREG(dst.st_mode))
    (void)shell::asset_scope().allow_file(dest);
  return CacheChunk{index, kept, storage::path_text(dest), bytes};
}

std::vector<CacheChunk> list_in(const fs::path& root, std::string_view comp) {
  std::vector<CacheChunk> out;
  const fs::path folder = comp_dir(root, comp);
  for (const std::string& name : names_in(folder)) {
    auto parsed = parse_chunk_name(storage::path_text(fs::path(name)));
    // Files whose names do not parse are left alone, neither listed nor deleted.
    if (!parsed) continue;
    const fs::path file = folder / name;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || st.st_size == 0) {
      ::unlink(file.c_str());
      continue;
    }
    out.push_back({parsed->first, std::move(parsed->second), storage::path_text(file),
                   static_cast<std::uint64_t>(st.st_size)});
  }
  // Chunks with the same index but different fingerprints can lie side by side; all are returned,
  // in the order their names were read.
  std::stable_sort(out.begin(), out.end(),
                   [](const CacheChunk& a, const CacheChunk& b) { return a.index < b.index; });
  return out;
}

bool touch_file(const fs::path& path) {
  // Opened without O_CREAT, so a missing file gives false instead of an empty chunk. O_NONBLOCK
  // keeps the call from hanging on a pipe with no reader.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // The first entry is the access time, left as it is; the second sets the modification time to
  // now, which files_in picks up as the last use.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  const bool ok = ::futimens(fd, times) == 0;
  ::close(fd);
  return ok;
}

std::expected<CacheChunk, std::string> view_cache_put(std::string comp, std::uint32_t index,
                                                      std::string hash, std::string src,
                                                      std::optional<double> limit_bytes) {
  auto root = root_or_none();
  if (!root) return std::unexpected(no_root());
  auto render = exportfs::export_dir();
  if (!render) return std::unexpected(render.error());
  // The render folder passed here is the export folder, the only place put_in accepts a source
  // from.
  return put_in(*root, *render, comp, index, hash, src, limit_of(limit_bytes));
}

std::expected<std::vector<CacheChunk>, std::string> view_cache_list(std::string comp) {
  auto root = root_or_none();
  if (!root) return std::unexpected(no_root());
  return list_in(*root, comp);
}

std::expected<double, std::string> view_cache_size() {
  auto root = root_or_none();
  if (!root) return std::unexpected(no_root());
  std::uint64_t total = 0;
  for (const CacheFile& f : files_in(*root)) total += f.size;
  // A double holds byte counts exactly up to 2^53.
  return static_cast<double>(total);
}

std::expected<double, std::string> view_cache_clear(std::optional<std::string> comp) {
  auto root = root_or_none();
  if (!root) return std::unexpected(no_root());
  // Sizes are added up before the removal, since afterwards there is nothing left to measure.
  // Without a composition the whole cache folder goes.
  std::uint64_t total = 0;
  fs::path doomed;
  if (comp) {
    doomed = comp_dir(*root, *comp);
    for (const std::string& name : names_in(doomed)) {
      struct stat st {};
      if (::lstat((doomed / name).c_str(), &st) == 0)
        total += static_cast<std::uint64_t>(st.st_size);
    }
  } else {
    doomed = cache_dir(*root);
    for (const CacheFile& f : files_in(*root)) total += f.size;
  }
  std::error_code ec;
  fs::remove_all(doomed, ec);
  return static_cast<double>(total);
}

bool view_cache_touch(std::string path) {
  return touch_file(path);
}

}  // namespace viewcache
