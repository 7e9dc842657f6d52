/*
 * Makes derived files so that a reader of the final path meets either the previous file or a
 * complete new one. A caller takes lock_output, then make_with_first or encode_to opens a work
 * file with begin_part, has it filled, and lets finish_part rename it into place; failures end in
 * drop_part. The lock matters because begin_part deletes other work files for the same place,
 * including one still being written. The number helpers turn times and values into bounded
 * integers and plain decimal text.
 */
#include "src/media/derived.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>

#include "src/core/fileio.h"
#include "src/media/runner.h"

namespace fs = std::filesystem;

namespace ffmpeg {
namespace {

// Guards the map alone and is held briefly; the long wait for an output happens on that path's own
// mutex.
std::mutex g_locks_mu;
std::map<std::string, std::weak_ptr<std::mutex>> g_locks;

// For "clip.mp4" the prefix is ".clip.mp4." and the suffix ".part.mp4".
std::string part_prefix(const fs::path& final_path) {
  return "." + final_path.filename().string() + ".";
}
std::string part_suffix(const fs::path& final_path) {
  return ".part" + final_path.extension().string();
}

}  // namespace

bool whole_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

OutputLock lock_output(const fs::path& final_path) {
  // The lock object lives while someone holds or waits for it; the map only points at it.
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(g_locks_mu);
    // Normalising is purely textual, so "out/./a.mp4" and "out/a.mp4" share a lock even before the
    // file exists.
    const std::string key = final_path.lexically_normal().string();
    auto& slot = g_locks[key];
    m = slot.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      slot = m;
    }
    // Sweeps out entries nobody holds any more, so the map does not grow with each path; the
    // current slot survives because m owns its mutex.
    for (auto it = g_locks.begin(); it != g_locks.end();)
      it = it->second.expired() ? g_locks.erase(it) : std::next(it);
  }
  return OutputLock(std::move(m));
}

std::expected<fs::path, std::string> begin_part(const fs::path& final_path) {
  const fs::path dir = final_path.parent_path().empty() ? fs::path(".") : final_path.parent_path();
  const std::string prefix = part_prefix(final_path);
  const std::string suffix = part_suffix(final_path);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test demands a random part between the two: for "clip.mp4", 10 + 9 characters, so
    // at least 20.
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
        name.ends_with(suffix))
      drop_part(it->path());
  }
  auto f = storage::create_unique(dir, prefix, suffix, 0666);
  if (!f) return std::unexpected(storage::os_error(f.error()));
  ::close(f->fd);
  return f->path;
}

// The sync comes before the rename, so the final name does not point at data that failed to reach
// the disk. Both paths share a folder, which keeps the rename within one file system.
std::expected<void, std::string> finish_part(const fs::path& part, const fs::path& final_path,
                                             Flush flush) {
  int err = 0;
  if (flush == Flush::Yes) err = storage::sync_path(part);
  if (err == 0) {
    storage::set_aside_if_not_file(final_path, std::time(nullptr));
    if (::rename(part.c_str(), final_path.c_str()) != 0) err = errno;
  }
  if (err != 0) {
    drop_part(part);
    return std::unexpected(storage::os_error(err));
  }
  return {};
}

void drop_part(const fs::path& part) {
  std::error_code ec;
  fs::remove(part, ec);
}

std::expected<bool, std::string> make_with_first(const fs::path& final_path,
                                                 const std::vector<PartForm>& forms) {
  for (const auto& form : forms) {
    auto part = begin_part(final_path);
    if (!part) return std::unexpected(part.error());
    auto ran = form(*part);
    if (!ran) {
      drop_part(*part);
      return std::unexpected(ran.error());
    }
    // A form that reports success but leaves an empty file counts as failed, and the next form is
    // tried. An error text, or a failed rename, stops the whole run.
    if (*ran && whole_file(*part)) {
      if (auto done = finish_part(*part, final_path); !done) return std::unexpected(done.error());
      return true;
    }
    drop_part(*part);
  }
  return false;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// 0.0625 gives 62.5 and so 63; -0.0625 gives -63. The limits are tested before the cast, since
// converting an out-of-range double is undefined.
std::int64_t millis_signed(double t) {
  double v = std::round(t * 1000);
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::uint64_t millis_unsigned(double t) {
  double v = std::round(t * 1000);
  // Written as a negation so that not-a-number lands here along with zero and negatives.
  if (!(v > 0)) return 0;
  if (v >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::string fixed_text(double v, int decimals) {
  if (!std::isfinite(v)) v = 0;
  // The largest double has 309 digits before the point; with sign and point that leaves room for
  // 89 decimals.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

std::string shortest_text(double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::expected<void, std::string> encode_to(
    lib::App& app, FfmpegState& state, const fs::path& ffmpeg,
    const std::function<std::vector<std::string>(const fs::path&)>& args_for, double duration,
    const std::string& job, const fs::path& final_path, Flush flush, Attempt attempt) {
  auto part = begin_part(final_path);
  if (!part) return std::unexpected(part.error());
  auto ran = run_with_progress(app, state, ffmpeg, args_for(*part), duration, job, *part,
                               [&]() -> std::expected<void, std::string> {
                                 if (!whole_file(*part)) return std::unexpected(std::string(FAILED_TEXT));
                                 return finish_part(*part, final_path, flush);
                               },
                               attempt);
  // Harmless if finish_part has already removed or renamed the work file, since drop_part ignores
  // a missing one.
  if (!ran) drop_part(*part);
  return ran;
}

}  // namespace ffmpeg
