/*
 * Keeps the latest actions of the program in a bounded ring and mirrors them to a JSON file. An
 * entry is checked against fixed rules, appended under the ring lock, and raises a dirty flag; a
 * flush lowers the flag, copies the ring and replaces the file whole. Flushes come from error
 * entries, clears, the start and a background thread. Starting also puts the previous run's
 * entries ahead of this run's. Where both locks are held, flush_mu_ is taken before mu_, and that
 * order must be kept.
 */
#include "src/diag/actionlog.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "src/core/app.h"
#include "src/core/fileio.h"
#include "src/core/context.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/diag/sysfacts.h"
#include "src/platform/paths.h"

namespace actionlog {
namespace {

// is_valid refuses an area or kind missing from these lists, both for new entries and for those
// read back from the file, so a new word has to be added here before it is used.
constexpr std::array<std::string_view, 7> kAreas = {"app",    "edit",   "notes", "three",
                                                    "manage", "canvas", "review"};
constexpr std::array<std::string_view, 12> kKinds = {
    "ui", "cmd", "key", "gen", "net", "app", "undo", "redo", "tool", "warn", "error", "render"};

bool lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), digit);
}

// 3 to 48 characters, beginning with a small letter, as "app.start" does.
bool valid_name(std::string_view n) {
  if (n.size() < 3 || n.size() > 48 || !lower(n[0])) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return lower(c) || digit(c) || c == '.' || c == '_' || c == '-';
  });
}

// One "key=value" pair, split at the first "=". A value cannot hold a second one, since "=" is not
// among the characters allowed in it.
bool valid_piece(std::string_view piece) {
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
  if (key.empty() || key.size() > 24 || !lower(key[0])) return false;
  if (!std::all_of(key.begin(), key.end(), [](char c) { return lower(c) || digit(c) || c == '_'; }))
    return false;
  if (value.empty() || value.size() > 40) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return lower(c) || (c >= 'A' && c <= 'Z') || digit(c) || c == '+' || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

// One to eight pairs with exactly one space between them: a double, leading or trailing space
// makes an empty piece, which valid_piece refuses.
bool valid_detail(std::string_view d) {
  if (d.empty() || d.size() > 160) return false;
  std::size_t pieces = 0, start = 0;
  while (true) {
    auto sp = d.find(' ', start);
    std::string_view piece = d.substr(start, sp == std::string_view::npos ? d.npos : sp - start);
    if (++pieces > 8 || !valid_piece(piece)) return false;
    if (sp == std::string_view::npos) return true;
    start = sp + 1;
  }
}

// The counter is the key x at the start of a pair, so "max=3" does not count as one.
bool has_counter(std::string_view d) {
  return d.find(" x=") != std::string_view::npos || d.starts_with("x=");
}

// Which log this thread is inside, so that a fault there (the terminate handler records the
// crash) drops the entry instead of waiting on a lock this thread already holds.
thread_local const Log* t_in_ring = nullptr;
thread_local const Log* t_in_flush = nullptr;

// Leaving the scope sets the slot to null and does not restore an earlier value, so marks on the
// same slot must not be nested.
struct Mark {
  const Log*& slot;
  Mark(const Log*& s, const Log* log) : slot(s) { slot = log; }
  ~Mark() { slot = nullptr; }
};

// Written under a fresh name made exclusively ("action_log.XXXXXX.json.tmp"), so that neither
// a link planted at a fixed name nor a second flush at the same time is written through.
bool replace_file(const std::filesystem::path& file, std::string_view text) {
  // Made in the target's own folder, because a rename replaces a file in one step only within one
  // file system.
  auto made =
      storage::create_unique(file.parent_path(), file.stem().string() + ".", ".json.tmp", 0666);
  if (!made) return false;
  bool ok = storage::write_all(made->fd, text) == 0;
  // A write error may show up only at close, so a failed close counts as a failed write and the
  // old file stays.
  if (::close(made->fd) != 0) ok = false;
  if (ok && ::rename(made->path.c_str(), file.c_str()) == 0) return true;
  ::unlink(made->path.c_str());
  return false;
}

}  // namespace

std::optional<std::string> errno_detail(int err) {
  if (err <= 0) return std::nullopt;
  return "errno=" + std::to_string(err);
}

// Takes the number from the last "(os error N)" in a message: "Permission denied (os error 13)"
// gives "errno=13". Without one to six digits closed by ")" there is no detail.
std::optional<std::string> errno_detail(std::string_view text) {
  constexpr std::string_view kMark = "(os error ";
  const auto at = text.rfind(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + kMark.size());
  std::size_t n = 0;
  while (n < rest.size() && n < 6 && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0 || n >= rest.size() || rest[n] != ')') return std::nullopt;
  return "errno=" + std::string(rest.substr(0, n));
}

// An absent detail is fine, but an empty one is refused by valid_detail.
bool is_valid(const Entry& e) {
  if (e.t <= 0) return false;
  if (std::find(kAreas.begin(), kAreas.end(), e.area) == kAreas.end()) return false;
  if (std::find(kKinds.begin(), kKinds.end(), e.kind) == kKinds.end()) return false;
  if (!valid_name(e.name)) return false;
  return !e.detail || valid_detail(*e.detail);
}

// Removes a counter only when it is the last pair and all digits: "id=3 x=12" gives "id=3", "x=12"
// gives empty text, and "a=1 x=2 b=3" stays whole.
std::string_view strip_counter(std::string_view d) {
  if (d.size() > 2 && d.starts_with("x=") && all_digits(d.substr(2))) return {};
  auto at = d.find(" x=");
  if (at != std::string_view::npos) {
    std::string_view rest = d.substr(at + 3);
    if (!rest.empty() && all_digits(rest)) return d.substr(0, at);
  }
  return d;
}

// Answers true when e has been swapped for an entry the ring let go, either the merged one or the
// oldest. The caller then frees it after unlocking.
bool Ring::append(Entry& e) {
  if (size_ > 0) {
    Entry& last = newest();
    // Repeats that differ only in their counter collapse into the newest: "x=1" followed by "x=2"
    // leaves "x=2". The window runs from the last merged entry, so a steady series keeps merging.
    // A clock set back makes the difference negative and starts a new entry.
    if (last.area == e.area && last.kind == e.kind && last.name == e.name && e.detail &&
        has_counter(*e.detail) &&
        strip_counter(last.detail ? std::string_view(*last.detail) : std::string_view()) ==
            strip_counter(*e.detail) &&
        e.t - last.t >= 0 && e.t - last.t < MERGE_WINDOW_MS) {
      std::swap(last, e);
      return true;
    }
  }
  if (size_ < MAX_ENTRIES) {
    if (slots_.size() < MAX_ENTRIES)
      slots_.push_back(std::move(e));
    else
      slots_[(head_ + size_) % MAX_ENTRIES] = std::move(e);
    ++size_;
    return false;
  }
  // Full: the new entry takes the oldest one's slot.
  std::swap(slots_[head_], e);
  // The slot just filled is now the newest, so the one after it becomes the oldest.
  head_ = (head_ + 1) % MAX_ENTRIES;
  return true;
}

std::vector<Entry> Ring::copy() const {
  std::vector<Entry> out;
  out.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) out.push_back((*this)[i]);
  return out;
}

std::vector<Entry> Ring::take() {
  std::vector<Entry> out;
  // The swap hands over the storage without copying entries, which keeps the caller's time under
  // the lock short.
  out.swap(slots_);
  // Oldest first: once the ring has wrapped, its slots begin at head_.
  std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(head_), out.end());
  slots_.reserve(MAX_ENTRIES);
  // Reset only now, as the rotation above still needed the old head_.
  head_ = size_ = 0;
  return out;
}

json to_json(const Entry& e) {
  json o = json::object();
  o["t"] = e.t;
  o["area"] = e.area;
  o["kind"] = e.kind;
  o["name"] = e.name;
  if (e.detail) o["detail"] = *e.detail;
  if (e.ok) o["ok"] = *e.ok;
  return o;
}

std::string to_text(const std::vector<Entry>& entries) {
  json a = json::array();
  for (const auto& e : entries) a.push_back(to_json(e));
  return jsonx::dump(a);
}

// Checks only the shape: t, area, kind and name must be there with the right types, and unknown
// keys are ignored. Whether the values are allowed is for is_valid to say. On failure cause tells
// why.
std::optional<Entry> from_json(const json& v, std::string& cause) {
  if (!v.is_object()) {
    cause = args::invalid_type(v, args::Reader<Entry>::expected);
    return std::nullopt;
  }
  Entry e;
  auto field = [&](const char* name) -> const json* {
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
  };
  auto missing = [&](const char* name) {
    cause = args::missing_field(name);
    return std::nullopt;
  };
  const json* t = field("t");
  if (!t) return missing("t");
  auto tv = args::Reader<std::int64_t>::read(*t, cause);
  if (!tv) return std::nullopt;
  e.t = *tv;
  const std::pair<const char*, std::string*> texts[] = {
      {"area", &e.area}, {"kind", &e.kind}, {"name", &e.name}};
  for (const auto& [name, out] : texts) {
    const json* f = field(name);
    if (!f) return missing(name);
    auto s = args::Reader<std::string>::read(*f, cause);
    if (!s) return std::nullopt;
    *out = std::move(*s);
  }
  // "detail" and "ok" may be missing or null.
  if (const json* d = field("detail"); d && !d->is_null()) {
    auto s = args::Reader<std::string>::read(*d, cause);
    if (!s) return std::nullopt;
    e.detail = std::move(*s);
  }
  if (const json* ok = field("ok"); ok && !ok->is_null()) {
    auto b = args::Reader<bool>::read(*ok, cause);
    if (!b) return std::nullopt;
    e.ok = *b;
  }
  return e;
}

std::vector<Entry> read_file(const std::filesystem::path& path) {
  auto text = storage::read_bytes(path, storage::Links::Follow, storage::SMALL_READ_CAP);
  if (!text) return {};
  auto parsed = jsonx::parse_strict(*text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<Entry> out;
  std::string cause;
  for (const auto& item : *parsed) {
    auto e = from_json(item, cause);
    // An entry of the wrong shape discards the whole file, while one that is well formed but not
    // allowed is merely skipped below.
    if (!e) return {};
    if (is_valid(*e)) out.push_back(std::move(*e));
  }
  return out;
}

// ---- Log ------------------------------------------------------------------------------------

Log::~Log() {
  // The path is owned through this raw pointer; deleting null, when no path was set, does nothing.
  delete path_.load();
}

bool Log::push(Entry&& e) {
  if (!is_valid(e) || t_in_ring == this) return false;
  // Read before the append, which may swap e for a different entry.
  const bool is_error = e.kind == "error";
  {
    std::lock_guard lock(mu_);
    Mark mark(t_in_ring, this);
    ring_.append(e);
  }
  // `e` now holds what the ring let go, freed here outside the lock.
  mark_dirty();
  // Errors go to the file at once, in case the process does not live until the next timed flush.
  // The ring lock must be free by now, because flush takes it again for its snapshot.
  if (is_error) flush();
  return true;
}

// Does the work of push and flush with try_lock only, so it never waits for another thread's lock.
// True means the entry is in the ring, whether or not the file was written.
bool Log::try_push(Entry&& e) {
  if (!is_valid(e) || t_in_ring == this) return false;
  {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    Mark mark(t_in_ring, this);
    ring_.append(e);
  }
  mark_dirty();
  const std::filesystem::path* file = path_.load(std::memory_order_acquire);
  if (!file || t_in_flush == this) return true;
  std::unique_lock flushing(flush_mu_, std::try_to_lock);
  // Another flush is running. The flag stays up, so a later flush writes this entry if that one
  // misses it.
  if (!flushing.owns_lock()) return true;
  Mark mark(t_in_flush, this);
  if (!dirty_.exchange(false, std::memory_order_acq_rel)) return true;
  std::vector<Entry> copy;
  {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      // The flag was lowered but nothing was written, so it is raised again; otherwise the entries
      // would wait for the next append.
      dirty_.store(true, std::memory_order_release);
      return true;
    }
    copy = ring_.copy();
  }
  if (!replace_file(*file, to_text(copy))) dirty_.store(true, std::memory_order_release);
  return true;
}

// fn must not call anything that waits for the ring lock on this thread, since the mutex is not
// recursive; try_push from another thread is refused meanwhile.
void Log::with_ring_locked_for_test(const std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  fn();
}

// Stores only when the flag is down: a busy log does not bounce the flag's cache line between
// callers. A flush that lowered the flag did so before its snapshot took the ring lock, so an
// entry appended after that snapshot sees the lowered flag here and raises it again.
void Log::mark_dirty() {
  if (!dirty_.load(std::memory_order_relaxed)) dirty_.store(true, std::memory_order_release);
}

std::vector<Entry> Log::snapshot() {
  std::lock_guard lock(mu_);
  return ring_.copy();
}

void Log::clear() {
  // Declared outside the locked block so that the old entries are freed after the lock is
  // released.
  std::vector<Entry> old;
  {
    std::lock_guard lock(mu_);
    old = ring_.take();
  }
  // Without the raised flag the flush would return early and leave the old entries in the file.
  mark_dirty();
  flush();
}

// Does nothing before a path is set, when nothing changed, or when this thread is already flushing
// this log, where waiting for flush_mu_ would never end.
void Log::flush() {
  const std::filesystem::path* file = path_.load(std::memory_order_acquire);
  if (!file || t_in_flush == this) return;
  std::lock_guard lock(flush_mu_);
  Mark mark(t_in_flush, this);
  // Lowered before the snapshot, so an entry that arrives during the write raises the flag again
  // and is not lost to the next flush.
  if (!dirty_.exchange(false, std::memory_order_acq_rel)) return;
  // A failed write raises the flag again, so the next flush retries.
  if (!replace_file(*file, to_text(snapshot()))) dirty_.store(true, std::memory_order_release);
}

// The first path wins and is not replaced until the log is destroyed, so readers can use the
// pointer without a lock. A later call just frees its own copy.
void Log::set_path(const std::filesystem::path& file) {
  auto* fresh = new std::filesystem::path(file);
  const std::filesystem::path* expected = nullptr;
  if (!path_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

std::optional<std::filesystem::path> Log::path() const {
  const std::filesystem::path* p = path_.load(std::memory_order_acquire);
  if (!p) return std::nullopt;
  return *p;
}

void Log::start(const std::filesystem::path& dir, bool previous_crashed) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path file = dir / "action_log.json";
  // A folder or the like at the name would keep every flush from landing: it is set aside.
  (void)storage::set_aside_if_not_file(file, std::time(nullptr));
  // Read before the path is set: from then on a flush on another thread may replace the file with
  // this run's entries alone.
  std::vector<Entry> loaded = read_file(file);
  set_path(file);
  {
    std::lock_guard lock(mu_);
    Mark mark(t_in_ring, this);
    // The previous run's entries go before what this run noted before the start; past the cap
    // the oldest go. What the ring lets go stays in the two lists, freed outside the lock.
    std::vector<Entry> mine = ring_.take();
    for (auto& e : loaded) ring_.append(e);
    for (auto& e : mine) ring_.append(e);
  }
  std::string detail = previous_crashed ? "prev_exit=crash" : "prev_exit=clean";
  detail.append(" version=").append(lib::APP_VERSION);
  // The detail has to meet valid_detail as any other does, so the version text may hold only the
  // characters allowed in a value.
  push(Entry{static_cast<std::int64_t>(text::now_ms()), "app", "app", "app.start",
             std::move(detail), std::nullopt});
  flush();
}

Log& global() {
  // Never destroyed: the flush thread and late callers may still use it while the process ends.
  static Log* log = new Log;
  return *log;
}

bool note(std::string_view area, std::string_view kind, std::string_view name,
          std::optional<std::string> detail, std::optional<bool> ok) {
  return push(Entry{static_cast<std::int64_t>(text::now_ms()), std::string(area), std::string(kind),
                    std::string(name), std::move(detail), ok});
}

bool push(Entry entry) {
  return global().push(std::move(entry));
}
bool try_note(std::string_view area, std::string_view kind, std::string_view name,
              std::optional<std::string> detail, std::optional<bool> ok) {
  return global().try_push(Entry{static_cast<std::int64_t>(text::now_ms()), std::string(area),
                                 std::string(kind), std::string(name), std::move(detail), ok});
}
std::vector<Entry> snapshot() {
  return global().snapshot();
}
void flush() {
  global().flush();
}

// Only the first call acts. With no data folder the log gets neither path nor threads and lives in
// memory alone.
void init(lib::App&, bool previous_crashed) {
  static std::once_flag once;
  std::call_once(once, [previous_crashed] {
    std::filesystem::path dir = platform::app_data_dir();
    if (dir.empty()) return;
    global().start(dir, previous_crashed);
    try {
      std::thread([] {
        pthread_setname_np(pthread_self(), "vorn-cpuinfo");
        cpuinfo::warm();
      }).detach();
    } catch (const std::system_error&) {
      // The first dump computes the description instead.
    }
    try {
      std::thread([] {
        // Bounds what a sudden end can lose to about two seconds of entries; a round with nothing
        // new costs no write.
        while (true) {
          std::this_thread::sleep_for(std::chrono::seconds(2));
          global().flush();
        }
      }).detach();
    } catch (const std::system_error&) {
      // Without the thread the file is still written for errors, clears and hang reports.
    }
  });
}

// Each entry is judged alone: a refused one does not stop the rest, and the count tells the caller
// how many were taken.
std::size_t actionlog_push(std::vector<Entry> entries) {
  std::size_t accepted = 0;
  for (auto& e : entries)
    if (push(std::move(e))) ++accepted;
  return accepted;
}

json actionlog_snapshot() {
  json a = json::array();
  for (const auto& e : snapshot()) a.push_back(to_json(e));
  return a;
}

std::nullptr_t actionlog_clear() {
  global().clear();
  return nullptr;
}

}  // namespace actionlog
