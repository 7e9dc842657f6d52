/*
 * Copies files for page jobs and exports through a single loop, copy_via_part, which fills a part
 * file beside the target and renames it into place after a flush and a size check. copy_file and
 * copy_file_with run it with a cancel flag and progress hooks, while copy_whole runs it without
 * either but carries over mode and times. copy_items applies copy_whole to a list and polls Aborts
 * between items. Copies in the process share three locked tables: cancel flags by job, part paths
 * in use and reserved free names.
 */
#include "src/projects/copyjob.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "src/core/abort.h"
#include "src/core/app.h"
#include "src/core/fileio.h"
#include "src/files/files.h"
#include "src/files/upload.h"
#include "src/store/storage.h"

namespace copyjob {
namespace {

namespace fs = std::filesystem;

// Guards the table only; the flags are atomics that a running copy reads without this lock.
std::mutex flags_mu;
// Callers hold flags_mu. The map is never freed, so a copy still running at process exit does not
// touch a destroyed table.
std::unordered_map<std::string, Flag>& flags() {
  static auto* table = new std::unordered_map<std::string, Flag>();
  return *table;
}

// Drops the job's entry, but only while it is still the flag this copy took: a cancel that came
// after an earlier copy under the same id ended made a new flag for the copies still running.
void release_flag(const std::string& job, const Flag& flag) {
  std::lock_guard lock(flags_mu);
  auto it = flags().find(job);
  if (it != flags().end() && it->second == flag) flags().erase(it);
}

// Sole owner of a descriptor; -1 means there is none.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Gives up ownership without closing, so the caller can check the result of close and the
  // destructor does not close the same number again.
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Fresh leaves the new file with its own times and umask-limited mode; Kept tries a clone first
// and takes permission bits and times from the source.
enum class Meta { Fresh, Kept };

// Borrowed pointers that must outlive the copy. Either may be null: no flag means it cannot be
// cancelled, no hooks means silence and the real clock.
struct Run {
  const Flag* flag = nullptr;
  const Hooks* hooks = nullptr;
};

// Moves one chunk from in to out: the bytes moved (0 at the end) or the error number. Copies
// inside the kernel while it can, through the buffer once it cannot.
class Mover {
 public:
  std::expected<std::size_t, int> next(int in, int out) {
    if (in_kernel_) {
      // Null offsets make the call advance both files' own positions, so the buffered fallback
      // carries on exactly where the kernel copy stopped.
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, CHUNK, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) return next(in, out);
      // These errors mean the kernel copy does not work for this pair of files, so the buffer
      // takes over for good. Others, such as a full disk, end the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
          errno != EBADF)
        return std::unexpected(errno);
      in_kernel_ = false;
    }
    // Allocated on the first fallback only; a copy done wholly in the kernel never needs it.
    if (!buffer_) buffer_ = storage::PageBuffer(CHUNK);
    ssize_t n;
    do n = ::read(in, buffer_.chars(), CHUNK);
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::size_t{0};
    if (const int err = storage::write_all(out, {buffer_.chars(), static_cast<std::size_t>(n)}))
      return std::unexpected(err);
    return static_cast<std::size_t>(n);
  }

 private:
  bool in_kernel_ = true;
  storage::PageBuffer buffer_;
};

// -1 is not an errno here but the mark of a write that could not place the whole buffer, so it
// gets its own text.
std::string error_text(int err) {
  return err == -1 ? std::string("failed to write whole buffer") : storage::os_error(err);
}

// One copy at a time per part file: a second copy to the same target (an explicit destination,
// the free names are reserved) waits for the first to end, instead of clearing its part file as a
// stale one and having the first rename the second's or fail.
std::mutex g_parts_mu;
std::condition_variable g_parts_cv;
std::set<fs::path> g_parts;

class PartClaim {
 public:
  // Waits while another copy holds `part`, after telling `waits` once; `held()` is false when the
  // copy was cancelled meanwhile.
  PartClaim(fs::path part, const Run& run, const std::function<void()>& waits)
      : part_(std::move(part)) {
    std::unique_lock lock(g_parts_mu);
    bool told = false;
    while (g_parts.contains(part_)) {
      // Leaves held_ false, so the destructor does not erase the claim that belongs to the other
      // copy.
      if (run.flag && (*run.flag)->load()) return;
      if (!told) {
        told = true;
        // The callback runs outside the lock so that it cannot stall other copies. The part may
        // have been let go meanwhile, hence the fresh test through continue.
        lock.unlock();
        waits();
        lock.lock();
        continue;
      }
      // Woken when a part is let go; the slice only lets a cancel through meanwhile.
      g_parts_cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    g_parts.insert(part_);
    held_ = true;
  }
  PartClaim(const PartClaim&) = delete;
  PartClaim& operator=(const PartClaim&) = delete;
  ~PartClaim() {
    if (!held_) return;
    {
      std::lock_guard lock(g_parts_mu);
      g_parts.erase(part_);
    }
    // Waiters may want different parts, so all are woken; waking one could pick a copy whose part
    // is still taken.
    g_parts_cv.notify_all();
  }
  bool held() const { return held_; }

 private:
  fs::path part_;
  bool held_ = false;
};

// The one copy loop: the source into the part file, checked, flushed and renamed over dst.
std::expected<std::uint64_t, std::string> copy_via_part(const fs::path& src, const fs::path& dst,
                                                        Meta meta, const Run& run) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return std::unexpected(storage::os_error(errno));
  // Fixed before any wait for the part file. If the source changes size later, the check at the
  // end fails the copy.
  const auto total = static_cast<std::uint64_t>(st.st_size);
  const Hooks* hooks = run.hooks;
  auto report = [&](std::uint64_t done) {
    if (hooks && hooks->progress) hooks->progress(done, total);
  };
  // The claim below is declared before the descriptors, so it is released last, after the part has
  // been renamed or removed.
  const fs::path part = part_path(dst);
  // A copy that waits shows as begun meanwhile (its first report).
  const PartClaim claim(part, run, [&] {
    report(0);
    if (hooks && hooks->waiting) hooks->waiting();
  });
  if (!claim.held()) return std::unexpected(std::string(CANCELLED_TEXT));
  auto opened = storage::open_regular(src);
  if (!opened) return std::unexpected(storage::os_error(opened.error()));
  const int in = opened->fd();
  // A stale part from a copy that died goes first; the new one is made exclusively and never
  // through a link, so nothing planted at the name is written into.
  ::unlink(part.c_str());
  // A Kept copy stays private to the owner until fchmod sets the source's bits.
  Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                meta == Meta::Kept ? 0600 : 0666));
  if (out.fd < 0) return std::unexpected(storage::os_error(errno));
  // The exit for every failure once the part exists: closes it, removes it and passes the text on.
  // The target is untouched.
  auto fail = [&](std::string text) -> std::expected<std::uint64_t, std::string> {
    if (out.fd >= 0) ::close(out.release());
    ::unlink(part.c_str());
    return std::unexpected(std::move(text));
  };
  auto now = [&] { return hooks && hooks->now ? hooks->now() : std::chrono::steady_clock::now(); };
  report(0);
  auto last = now();
  std::uint64_t done = 0;
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  bool cloned = false;
  // A clone shares the source's blocks in one step, so the loop and its cancel checks are skipped.
  // If it is refused, the loop copies the data.
  if (meta == Meta::Kept && ::ioctl(out.fd, FICLONE, in) == 0) {
    cloned = true;
    struct stat now_st {};
    done = ::fstat(out.fd, &now_st) == 0 ? static_cast<std::uint64_t>(now_st.st_size) : 0;
  }
  Mover mover;
  while (!cloned) {
    // Tested once per chunk, so a cancel takes effect after at most one more CHUNK.
    if (run.flag && (*run.flag)->load()) return fail(std::string(CANCELLED_TEXT));
    auto moved = mover.next(in, out.fd);
    if (!moved) return fail(error_text(moved.error()));
    if (*moved == 0) break;
    done += *moved;
    // With a 200 ms gap, chunks ending at 90, 180 and 270 ms give one report, at 270; the next
    // comes at 470 or later.
    if (const auto t = now(); t - last >= EVENT_GAP) {
      report(done);
      last = t;
    }
  }
  // Done after the last write, because writing would move the modification time again.
  if (meta == Meta::Kept) {
    if (::fchmod(out.fd, st.st_mode & 07777) != 0) return fail(storage::os_error(errno));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.fd, times) != 0) return fail(storage::os_error(errno));
  }
  // Flushed before the rename, so a crash cannot leave the target's name on data that never
  // reached the disk.
  if (const int err = storage::sync_fd(out.fd)) return fail(storage::os_error(err));
  if (::close(out.release()) != 0) return fail(storage::os_error(errno));
  struct stat part_st {};
  const std::uint64_t written =
      ::stat(part.c_str(), &part_st) == 0 ? static_cast<std::uint64_t>(part_st.st_size) : 0;
  // Catches both directions: with a total of 100, a source cut to 60 reports 60 of 100, and one
  // grown to 120 fails as well.
  if (written != total || done != total)
    return fail(short_copy_text(std::min(done, written), total));
  // Sent before the rename, so a report of the full size can still be followed by an error.
  report(written);
  // The part lies in the target's own folder, so the rename replaces an old target in one step.
  if (::rename(part.c_str(), dst.c_str()) != 0) return fail(storage::os_error(errno));
  return total;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::string short_copy_text(std::uint64_t got, std::uint64_t total) {
  return "копия неполная: " + std::to_string(got) + " из " + std::to_string(total) +
         " байт — на диске не хватило места или файл изменился во время копирования";
}

// An existing flag is returned as it stands, raised or not; only a new one starts cleared.
Flag job_flag(const std::string& job) {
  std::lock_guard lock(flags_mu);
  Flag& flag = flags()[job];
  if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

bool has_flag(const std::string& job) {
  std::lock_guard lock(flags_mu);
  return flags().contains(job);
}

namespace {
std::mutex g_reserved_mu;
std::set<fs::path> g_reserved;
}  // namespace

// Frees the name in the table only; a file made under it stays.
ReservedName::~ReservedName() {
  std::lock_guard lock(g_reserved_mu);
  g_reserved.erase(path_);
}

std::unique_ptr<ReservedName> reserve_free_name(const fs::path& folder, const std::string& name) {
  // Held over both the search and the insert, so two callers cannot be given the same name.
  std::lock_guard lock(g_reserved_mu);
  fs::path free = upload::free_path_in(folder, name, [](const fs::path& p) { return g_reserved.contains(p); });
  g_reserved.insert(free);
  return std::make_unique<ReservedName>(std::move(free));
}

fs::path part_path(const fs::path& path) {
  fs::path out = path;
  // Appends to the whole name, extension included: "clip.mov" becomes "clip.mov.vornpart".
  out += PART_SUFFIX;
  return out;
}

void emit_progress(lib::App* app, const std::optional<std::string>& job, std::uint64_t total,
                   std::uint64_t done) {
  if (!app || !job) return;
  json payload = json::object();
  payload["job"] = *job;
  payload["done"] = done;
  payload["total"] = total;
  app->shell().emit("file-copy", payload);
}

std::expected<std::uint64_t, std::string> copy_file_with(const fs::path& src, const fs::path& dst,
                                                         const std::optional<std::string>& job,
                                                         const Hooks& hooks) {
  if (!job) return copy_via_part(src, dst, Meta::Fresh, Run{nullptr, &hooks});
  // The local shared pointer keeps the flag valid even after its table entry is gone.
  const Flag flag = job_flag(*job);
  auto result = copy_via_part(src, dst, Meta::Fresh, Run{&flag, &hooks});
  release_flag(*job, flag);
  return result;
}

std::expected<std::uint64_t, std::string> copy_file(const fs::path& src, const fs::path& dst,
                                                    const std::optional<std::string>& job,
                                                    lib::App* app) {
  Hooks hooks;
  if (app && job)
    hooks.progress = [app, &job](std::uint64_t done, std::uint64_t total) {
      // The hook passes done first, while emit_progress takes total first.
      emit_progress(app, job, total, done);
    };
  // Without a job the copy sends nothing and cannot be stopped.
  if (!job) hooks.progress = {};
  return copy_file_with(src, dst, job, hooks);
}

std::expected<std::uint64_t, std::string> copy_whole(const fs::path& src, const fs::path& dst) {
  return copy_via_part(src, dst, Meta::Kept, Run{});
}

std::string shown_name(std::string_view path) {
  std::string_view last;
  std::size_t at = 0;
  // For "/a/b/." the parts are "", "a", "b" and ".", so last stays at "b".
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") last = part;
    at = end + 1;
  }
  return last == ".." ? std::string() : std::string(last);
}

json copy_items(lib::App& app, Aborts& aborts, const std::string& job,
                const std::vector<CopyItem>& items) {
  // The sequence number marks this run's own entry for done_own at the end.
  const auto seq = aborts.start_id(job).first;
  std::uint64_t total_bytes = 0;
  for (const CopyItem& item : items) {
    struct stat st {};
    // Items that cannot be read add nothing. Skipped items do count here but not in bytes, so
    // bytes may end below this total.
    if (::stat(item.src.c_str(), &st) == 0) total_bytes += static_cast<std::uint64_t>(st.st_size);
  }
  std::uint64_t copied = 0, skipped = 0, bytes = 0;
  json failed = json::array();
  bool cancelled = false;
  auto failure = [&failed](const std::string& src, std::string why) {
    json f = json::object();
    f["src"] = src;
    f["why"] = std::move(why);
    failed.push_back(std::move(f));
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    const CopyItem& item = items[i];
    // Checked between items only; a file already being copied runs to its end.
    if (aborts.cancelled(job)) {
      cancelled = true;
      break;
    }
    struct stat s {
    }, d{};
    // Same size and times no more than two whole seconds apart. The division drops the fraction,
    // so 2.9 s counts as 2 and is skipped, while 3.0 s is copied. Because copy_whole keeps the
    // source's time, a repeated export skips unchanged files.
    const bool same = ::stat(item.src.c_str(), &s) == 0 && ::stat(item.dst.c_str(), &d) == 0 &&
                      s.st_size == d.st_size &&
                      std::abs(mtime_ns(s) - mtime_ns(d)) / 1'000'000'000 <= 2;
    if (same) {
      ++skipped;
    } else {
      const fs::path dst(item.dst);
      if (dst.has_parent_path()) {
        if (const int err = storage::create_dir_all(dst.parent_path())) {
          failure(item.src, storage::os_error(err));
          continue;
        }
      }
      auto done = copy_whole(item.src, dst);
      if (!done) {
        // A failed item sends no progress event: if the second of three fails, the page sees done
        // 1, then 3. The failure is in the returned list.
        failure(item.src, done.error());
        continue;
      }
      ++copied;
      bytes += *done;
    }
    json event = json::object();
    event["job"] = job;
    event["file"] = shown_name(item.src);
    event["done"] = i + 1;
    event["total"] = items.size();
    event["bytes"] = bytes;
    event["total_bytes"] = total_bytes;
    app.shell().emit("export:progress", event);
  }
  // A newer run under the same id keeps its entry.
  aborts.done_own(job, seq);
  json out = json::object();
  out["copied"] = copied;
  out["skipped"] = skipped;
  out["bytes"] = bytes;
  out["failed"] = std::move(failed);
  out["cancelled"] = cancelled;
  return out;
}

void copy_cancel(std::string job) {
  // A cancel that comes before its copy leaves a raised flag behind, and the copy started later
  // under that id stops at its first check.
  job_flag(job)->store(true);
}

json export_copy(lib::App& app, Aborts& aborts, std::string job, std::vector<CopyItem> items) {
  return copy_items(app, aborts, job, items);
}

std::expected<std::string, std::string> copy_export_to(std::string src, std::string dir,
                                                       std::string name) {
  // The page's name goes through safe_file_name before it joins the folder. An existing file at
  // the target is replaced.
  const fs::path target = fs::path(dir) / files::safe_file_name(name);
  auto done = copy_whole(src, target);
  if (!done) return std::unexpected(done.error());
  return storage::path_text(target);
}

}  // namespace copyjob

namespace args {

// On failure returns nothing and leaves the reason in cause.
std::optional<copyjob::CopyItem> Reader<copyjob::CopyItem>::read(const json& v,
                                                                 std::string& cause) {
  copyjob::CopyItem item;
  auto text = [&cause](const json& x, std::string& into) {
    auto got = read_value<std::string>(x, cause);
    if (!got) return false;
    into = std::move(*got);
    return true;
  };
  if (v.is_object()) {
    for (const char* key : {"src", "dst"}) {
      auto it = v.find(key);
      if (it == v.end()) {
        cause = args::missing_field(key);
        return std::nullopt;
      }
      // The first letter tells the two keys apart, so a third key would need another test. Other
      // keys in the object are ignored.
      if (!text(*it, key[0] == 's' ? item.src : item.dst)) return std::nullopt;
    }
    return item;
  }
  if (v.is_array()) {
    // The array form is positional, source then target, and must have exactly two elements.
    if (v.size() != 2) {
      cause = "invalid length " + std::to_string(v.size()) +
              ", expected struct CopyItem with 2 elements";
      return std::nullopt;
    }
    if (!text(v[0], item.src) || !text(v[1], item.dst)) return std::nullopt;
    return item;
  }
  cause = invalid_type(v, expected);
  return std::nullopt;
}

}  // namespace args
