/*
 * Makes, lists, reads back and prunes copies of the tracker document. A daily snapshot is written
 * under a pending name and moved onto its date name without replacing, so a day's first copy
 * stands, and pruning follows only after a copy was placed. Ages come from file names, never from
 * file times. Operations that copy the tracker from disk hold `state.writes` from the read until
 * the copy has its final name. Listing shares one mutex-guarded cache of task counts across calls.
 * Functions mostly return errors as text, while the low-level helpers pass errno up to be worded
 * by their callers.
 */
#include "src/store/backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/store/mirror.h"
#include "src/store/storage.h"
#include "src/store/sync.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

// Guards text that becomes part of a file name. Without separators the joined path stays a single
// component below its folder. The test for ".." looks anywhere in the name, so "a..b.json" is
// refused as well.
bool bad_name(std::string_view name) {
  return name.empty() || name.find('/') != std::string_view::npos ||
         name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos;
}

// The root is looked up on every call rather than kept here, and a missing one becomes an ordinary
// error that each command passes on.
std::expected<fs::path, std::string> recorded_root() {
  AppConfig config = read_config();
  if (!config.storage_root) return std::unexpected(NO_ROOT_TEXT);
  return fs::path(*config.storage_root);
}

// The local time now in a strftime form; the zone is read afresh from TZ.
std::string local_now(const char* format) {
  ::tzset();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  // strftime returns 0 when the result does not fit, which would give an empty string. The forms
  // used here need 10 and 15 characters, well below the 64 available.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// (display name, full path) of each readable entry; errno when the folder cannot be listed.
std::expected<std::vector<std::pair<std::string, fs::path>>, int> entries_of(
    const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec.value());
  std::vector<std::pair<std::string, fs::path>> out;
  // An error part way through ends the loop, and the entries gathered until then are still
  // returned. Only a failure to open the folder is reported as an error.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.emplace_back(path_text(it->path().filename()), it->path());
  }
  return out;
}

struct CountEntry {
  std::uint64_t size = 0;
  // Stays empty when the file could not be examined, which same_time tells apart from a real time.
  std::optional<timespec> mtime;
  std::uint64_t tasks = 0;
};

// Two absent times count as equal, and an absent one never equals a present one. Nanoseconds are
// compared too, so two writes within one second can be told apart.
bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (!a || !b) return !a && !b;
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

// Task counts by full path, valid while size and modification time are unchanged.
struct CountCache {
  // Guards `entries`. list_backups_in holds it for the lookup and for the store, but not while it
  // reads a file.
  std::mutex mu;
  std::unordered_map<std::string, CountEntry> entries;
};
CountCache& count_cache() {
  static CountCache cache;
  return cache;
}

// Division rounding down, where C++ rounds toward zero: -1 / 400 gives 0 with remainder -1, so the
// result is corrected to -1. stamp_day needs this for January and February of year 0, whose
// shifted year is -1.
__int128 floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Reads one part of a date: decimal digits after an optional "+", with leading zeros allowed, so
// "03" gives 3. An empty part or any other character gives nothing.
std::optional<__int128> stamp_piece(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after each digit, so the value before the next multiplication is at most INT64_MAX
    // and the 128-bit arithmetic cannot overflow however long the text is.
    if (v > INT64_MAX) return std::nullopt;
  }
  return v;
}

// A copy of `from` (the program's own file: a link there is refused) into the new file `out`,
// flushed; the bytes copied, or errno. `out` is closed either way.
std::expected<std::uint64_t, int> copy_counting(const fs::path& from, int out) {
  auto opened = storage::open_regular(from, storage::Links::Refuse);
  if (!opened) {
    ::close(out);
    return std::unexpected(opened.error());
  }
  const int in = opened->fd();
  struct stat st {};
  // The copy takes over the permission bits of the source. A failure here is ignored, since the
  // contents matter more than the mode.
  if (::fstat(in, &st) == 0) (void)::fchmod(out, st.st_mode & 07777);
  // Closes `out` on the error paths inside and after the copy loop. errno is passed by value, so
  // the close cannot overwrite the error being reported.
  auto fail = [&](int err) -> std::expected<std::uint64_t, int> {
    ::close(out);
    return std::unexpected(err);
  };
  const storage::PageBuffer buf(1 << 20);
  std::uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.chars(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    // write may accept fewer bytes than asked, so the rest of the block is offered again from
    // `off`. A result of 0 is turned into EIO, as repeating it could loop forever.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.chars() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (w == 0) return fail(EIO);
      off += w;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  // The finished name must never stand for a copy that a power loss could empty.
  if (int err = storage::sync_fd(out); err != 0) return fail(err);
  // A failing close is reported too, and `out` is not closed a second time.
  if (::close(out) != 0) return std::unexpected(errno);
  return copied;
}

// A copy's place in time: the name up to its "_N" (the time stamp) and N, 1 when there is none.
// Copies of one second are numbered from 2 on, so the number must count as a number.
std::pair<std::string_view, std::uint64_t> copy_order(std::string_view name) {
  if (name.ends_with(".json")) name.remove_suffix(5);
  const std::size_t under = name.rfind('_');
  if (under == std::string_view::npos || under + 1 == name.size()) return {name, 1};
  std::string_view digits = name.substr(under + 1);
  // At most 18 digits keep `n` within 64 bits. Digits with a leading zero are not taken as a copy
  // number: "x_0905" keeps its whole name and counts as number 1.
  if (digits.size() > 18 || digits.front() == '0') return {name, 1};
  std::uint64_t n = 0;
  for (char c : digits) {
    if (!is_digit(c)) return {name, 1};
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // For example "conflict-A_2.json" gives ("conflict-A", 2) and "conflict-A_10.json" gives
  // ("conflict-A", 10), so the second sorts later, although as plain text "_10" would come before
  // "_2".
  return {name.substr(0, under), n};
}

// A split head holds no tasks itself: they are in its "manage" part, kept in `doc` of the root.
std::uint64_t head_tasks(const fs::path& root, std::string_view head) {
  // Size and the presence of part names are checked first, so a text that is too large or is no
  // split head is not parsed in full.
  if (head.size() > syncs::MAX_HEAD_COPY || !syncs::split_part_names(head)) return 0;
  auto doc = jsonx::parse_strict(head);
  if (!doc) return 0;
  const json* name = nullptr;
  if (auto split = doc->find("split"); split != doc->end() && split->is_object())
    if (auto areas = split->find("areas"); areas != split->end() && areas->is_object())
      if (auto manage = areas->find("manage"); manage != areas->end() && manage->is_string())
        name = &*manage;
  // The part name comes from the contents of a file, so it must pass the name check before it is
  // joined to a path.
  if (!name || !syncs::split_part_name_ok(name->get_ref<const std::string&>())) return 0;
  auto part = syncs::read_bytes(root / syncs::DOC_DIR / name->get_ref<const std::string&>());
  return part ? count_tasks(*part) : 0;
}

}  // namespace

// Pairs compare by stamp text first and by number only when the stamps are equal. Equal pairs are
// not older either way, which keeps this a valid ordering for std::sort.
bool copy_older(std::string_view a, std::string_view b) {
  return copy_order(a) < copy_order(b);
}

json to_json(const BackupMeta& meta) {
  json o = json::object();
  o["filename"] = meta.filename;
  o["date"] = meta.date;
  o["tasks"] = meta.tasks;
  return o;
}

// Ten characters of date and five of ".json" make 15, with dashes at positions 4 and 7. Only the
// shape is tested: "2025-99-99.json" passes as well.
bool is_daily_name(std::string_view n) {
  if (n.size() != 15 || !n.ends_with(".json")) return false;
  for (std::size_t i = 0; i < 10; ++i)
    if ((i == 4 || i == 7) ? n[i] != '-' : !is_digit(n[i])) return false;
  return true;
}

bool is_conflict_name(std::string_view n) {
  return n.starts_with("conflict-") && n.ends_with(".json");
}

bool is_unreadable_name(std::string_view n) {
  return n.starts_with("unreadable-") && n.ends_with(".json");
}

// A result of 0 does not tell an empty list from a text without a usable one, which is why
// list_backups_in then tries head_tasks.
std::uint64_t count_tasks(std::string_view text) {
  syncs::TopMember m = syncs::top_level_member(text, "tasks");
  return m.valid && m.occurrences == 1 && m.kind == syncs::TopMember::Kind::Array ? m.elements : 0;
}

// Pruning is best effort: a folder that cannot be listed is left alone, and a file that cannot be
// removed does not stop the others from being removed.
void prune_newest(const fs::path& folder, const std::function<bool(std::string_view)>& rule,
                  std::size_t keep) {
  auto entries = entries_of(folder);
  if (!entries) return;
  std::vector<std::pair<std::string, fs::path>> kind;
  for (auto& e : *entries)
    if (rule(e.first)) kind.push_back(std::move(e));
  // Besides saving the sort, this keeps the unsigned `kind.size() - keep` below from wrapping.
  // With 9 daily files and `keep` 7, the loop removes indexes 0 and 1, the two oldest.
  if (kind.size() <= keep) return;
  std::sort(kind.begin(), kind.end(),
            [](const auto& a, const auto& b) { return copy_older(a.first, b.first); });
  for (std::size_t i = 0; i < kind.size() - keep; ++i) {
    std::error_code ec;
    fs::remove(kind[i].second, ec);
  }
}

static fs::path daily_target(const fs::path& root) {
  return root / syncs::BACKUPS_DIR / (local_now("%Y-%m-%d") + ".json");
}

std::expected<bool, std::string> write_daily_snapshot_in(const fs::path& root,
                                                         std::string_view json) {
  const fs::path backups = root / syncs::BACKUPS_DIR;
  if (int err = storage::create_dir_all(backups)) return std::unexpected(os_error(err));
  const fs::path target = daily_target(root);
  struct stat st {};
  // lstat looks at the name itself, so even a link that leads nowhere counts as today's snapshot.
  // This early check merely saves work; the move below settles who is first.
  if (::lstat(target.c_str(), &st) == 0) return false;
  // The pending file is made in the same folder as the target, so placing it is a move within one
  // folder and no half-written text appears under the daily name.
  auto pending = syncs::write_pending(backups, json);
  if (!pending) return std::unexpected(pending.error());
  // Two snapshots racing for the same day: the first one placed stays.
  if (int err = storage::move_no_replace(*pending, target)) {
    ::unlink(pending->c_str());
    if (err == EEXIST) return false;
    return std::unexpected(os_error(err));
  }
  (void)storage::sync_folder(backups);
  prune_newest(backups, is_daily_name, KEEP_DAILY);
  prune_newest(backups, is_conflict_name, KEEP_CONFLICT);
  prune_newest(backups, is_unreadable_name, KEEP_UNREADABLE);
  return true;
}

std::expected<bool, std::string> snapshot_tracker_in(SyncState& state, const fs::path& root) {
  // Most loads find today's snapshot made: the tracker is not read for nothing.
  struct stat st {};
  if (::lstat(daily_target(root).c_str(), &st) == 0) return false;
  // Under the write lock: a split write in between could otherwise drop the parts of the head
  // read here before its copy is in place to keep them.
  std::lock_guard serial(state.writes);
  auto bytes = syncs::read_bytes(root / syncs::TRACKER_FILE);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  // The call checks for today's file again, so a snapshot made while this one waited for the lock
  // yields false rather than an error.
  return write_daily_snapshot_in(root, *bytes);
}

std::expected<bool, std::string> write_daily_snapshot(SyncState& state,
                                                      std::optional<std::string> json) {
  auto root = recorded_root();
  if (!root) return std::unexpected(root.error());
  // Absent text is different from empty text: absent reads the tracker from disk under the write
  // lock, while a given string, even an empty one, is written as it is without that lock.
  if (!json) return snapshot_tracker_in(state, *root);
  return write_daily_snapshot_in(*root, *json);
}

BackupMeta list_backups_in(const fs::path& entry) {
  BackupMeta meta;
  meta.filename = path_text(entry.filename());
  meta.date = meta.filename;
  while (meta.date.ends_with(".json")) meta.date.resize(meta.date.size() - 5);

  CountEntry now;
  struct stat st {};
  // Size and time are taken before the contents are read. If the file changes in between, the
  // stored stamp is the older one, so the next listing sees a difference and counts again.
  if (::stat(entry.c_str(), &st) == 0) {
    now.size = static_cast<std::uint64_t>(st.st_size);
    now.mtime = st.st_mtim;
  }
  const std::string key = entry.string();
  CountCache& cache = count_cache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && it->second.size == now.size &&
        same_time(it->second.mtime, now.mtime)) {
      meta.tasks = it->second.tasks;
      return meta;
    }
  }
  auto bytes = syncs::read_bytes(entry, storage::Links::Refuse);
  now.tasks = bytes ? count_tasks(*bytes) : 0;
  // The entry lies at root/backups/name, so two steps up give the root under which head_tasks
  // finds the part.
  if (bytes && now.tasks == 0) now.tasks = head_tasks(entry.parent_path().parent_path(), *bytes);
  meta.tasks = now.tasks;
  // The lock was released during the read, so two callers may count the same file at once. Each
  // then stores its own result, and the later one stays.
  std::lock_guard lock(cache.mu);
  cache.entries[key] = now;
  return meta;
}

std::expected<json, std::string> list_backups() {
  auto root = recorded_root();
  if (!root) return std::unexpected(root.error());
  const fs::path backups = *root / syncs::BACKUPS_DIR;
  struct stat st {};
  // A root without a backups folder gives an empty list, not an error.
  if (::stat(backups.c_str(), &st) != 0) return json::array();
  auto entries = entries_of(backups);
  if (!entries) return std::unexpected(os_error(entries.error()));
  std::vector<BackupMeta> metas;
  for (const auto& [name, path] : *entries)
    if (name.size() >= 5 && name.ends_with(".json")) metas.push_back(list_backups_in(path));
  // Dates are compared as text, so daily names, which begin with a digit, come before "conflict-"
  // and "unreadable-" ones. Names such as "a.json" and "a.json.json" share the date "a" and keep
  // their listing order.
  std::stable_sort(metas.begin(), metas.end(),
                   [](const BackupMeta& a, const BackupMeta& b) { return a.date < b.date; });
  json out = json::array();
  for (const BackupMeta& m : metas) out.push_back(to_json(m));
  return out;
}

std::expected<std::string, std::string> read_backup(std::string filename) {
  if (bad_name(filename)) return std::unexpected(BAD_NAME_TEXT);
  auto root = recorded_root();
  if (!root) return std::unexpected(root.error());
  auto bytes = syncs::read_bytes(*root / syncs::BACKUPS_DIR / filename, storage::Links::Refuse);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  // The text goes back to the page as a string, so bytes that are not valid UTF-8 are reported as
  // EILSEQ instead of being passed on.
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(os_error(EILSEQ));
  return std::move(*bytes);
}

std::expected<json, std::string> quarantine_tracker_json(std::string stamp) {
  if (bad_name(stamp)) return std::unexpected(BAD_NAME_TEXT);
  auto root = recorded_root();
  if (!root) return std::unexpected(root.error());
  const fs::path tracker = *root / syncs::TRACKER_FILE;
  struct stat st {};
  // Checked before the backups folder is created, so a call with nothing to move leaves the root
  // unchanged.
  if (::stat(tracker.c_str(), &st) != 0) return json(nullptr);
  const fs::path backups = *root / syncs::BACKUPS_DIR;
  if (int err = storage::create_dir_all(backups)) return std::unexpected(os_error(err));
  // An earlier unreadable copy under the same stamp is kept: the new one gets a number.
  auto name = syncs::move_to_free_name(tracker, backups, "unreadable-" + stamp);
  if (!name) return std::unexpected(os_error(name.error()));
  return json(std::move(*name));
}

// Turns a date into a count of days so that ages can be subtracted across months and years. Text
// from the first "_" on is ignored, as are pieces after the third. Days are checked against 31 for
// every month, so "2025-02-31" is accepted and counts on into March.
std::optional<__int128> stamp_day(std::string_view stamp) {
  std::string_view date = stamp.substr(0, stamp.find('_'));
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    std::size_t dash = date.find('-', at);
    pieces.push_back(date.substr(at, dash == std::string_view::npos ? dash : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  if (pieces.size() < 3) return std::nullopt;
  auto year = stamp_piece(pieces[0]), month = stamp_piece(pieces[1]), day = stamp_piece(pieces[2]);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31)
    return std::nullopt;
  // The year is taken to begin in March, which puts the leap day at its end. For 2025-03-01, `era`
  // is 5, `yoe` 25 and `doy` 0, giving 730485 + 9125 + 6 = 739616; 2025-02-28 gives 739615.
  const __int128 y = *month <= 2 ? *year - 1 : *year;
  const __int128 era = floor_div(y, 400);
  const __int128 yoe = y - 400 * era;
  const __int128 m = *month >= 3 ? *month - 3 : *month + 9;
  const __int128 doy = floor_div(153 * m + 2, 5) + *day - 1;
  return 146097 * era + 365 * yoe + floor_div(yoe, 4) - floor_div(yoe, 100) + doy;
}

std::expected<std::string, std::string> write_external_backup(std::string path, std::string json,
                                                              std::int64_t keep_days) {
  const std::string stamp = local_now("%Y-%m-%d_%H%M");
  const fs::path folder = fs::path(path) / EXTERNAL_DIR;
  if (int err = storage::create_dir_all(folder)) return std::unexpected(os_error(err));
  const std::string name = "tracker-" + stamp + ".json";
  // The stamp ends at the minute, so a second backup within the same minute replaces the first.
  // Old copies are removed only after this write has succeeded.
  if (auto w = atomic_write(folder / name, json); !w) return std::unexpected(w.error());

  const __int128 keep = keep_days >= 1 ? keep_days : 1;
  const auto today = stamp_day(stamp);
  auto entries = entries_of(folder);
  if (today && entries) {
    // A copy exactly `keep` days old stays. On 2025-03-01 with 7 days the cutoff is the day of
    // 2025-02-22: that copy is kept and the one of 2025-02-21 goes.
    const __int128 cutoff = *today - keep;
    for (const auto& [entry, full] : *entries) {
      if (!entry.starts_with("tracker-") || !entry.ends_with(".json") || entry.size() < 13)
        continue;
      // Cuts the 8 characters of "tracker-" and the 5 of ".json" away, leaving the stamp. A name
      // whose stamp gives no day is never deleted.
      auto day = stamp_day(std::string_view(entry).substr(8, entry.size() - 13));
      if (day && *day < cutoff) {
        std::error_code ec;
        fs::remove(full, ec);
      }
    }
  }
  return name;
}

std::vector<std::string> list_external_backups(std::string path) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  // Both folder names are searched, and a missing one is skipped. A file name found in both is
  // listed once.
  for (const char* sub : {EXTERNAL_DIR, OLD_EXTERNAL_DIR}) {
    auto entries = entries_of(fs::path(path) / sub);
    if (!entries) continue;
    for (auto& [name, full] : *entries)
      if (name.starts_with("tracker-") && name.ends_with(".json") && seen.insert(name).second)
        names.push_back(name);
  }
  // Descending text order puts the newest first, since the stamps have fixed width and run from
  // year to minute.
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

// Unwanted characters are dropped, not replaced, so different tags can meet: "v1.2" and "v12" both
// give "v12" and therefore share one copy in hub_backup_once.
std::string clean_tag(std::string_view tag) {
  std::string out;
  for (char c : tag)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-')
      out.push_back(c);
  return out;
}

std::expected<bool, std::string> hub_backup_once(SyncState& state, std::string tag) {
  auto root = recorded_root();
  if (!root) return std::unexpected(root.error());
  const std::string clean = clean_tag(tag);
  if (clean.empty()) return std::unexpected("пустая метка копии");
  const fs::path tracker = *root / syncs::TRACKER_FILE;
  struct stat st {};
  if (::stat(tracker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const fs::path folder = *root / ".vorn" / "backup";
  const fs::path copy = folder / ("tracker-" + clean + ".json");
  if (::stat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return false;
  if (int err = storage::create_dir_all(folder))
    return std::unexpected("папка копий не заводится: " + os_error(err));
  // Under the write lock, as the daily snapshot: a split write between the read and the rename
  // would drop the parts this copy names, since only copies in place keep theirs.
  std::lock_guard serial(state.writes);
  // The size is taken again under the lock, because the tracker may have been rewritten while this
  // call waited for it.
  if (::stat(tracker.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  const auto expected = static_cast<std::uint64_t>(st.st_size);
  // A fresh part name made exclusively: a link planted at a fixed name would be written through.
  auto made = storage::create_unique(folder, "tracker-" + clean + ".", ".json.part");
  if (!made) return std::unexpected("копия хаба не сделалась: " + os_error(made.error()));
  const fs::path part = made->path;
  auto copied = copy_counting(tracker, made->fd);
  if (!copied) {
    ::unlink(part.c_str());
    return std::unexpected("копия хаба не сделалась: " + os_error(copied.error()));
  }
  // Catches a tracker that changed length during the copy through a writer that does not take this
  // lock. The unfinished part is removed and the final name is never made.
  if (*copied != expected) {
    ::unlink(part.c_str());
    return std::unexpected("копия хаба неполная: " + std::to_string(*copied) + " из " +
                           std::to_string(expected) + " байт");
  }
  // copy_counting has already flushed and closed the part, so the final name appears only for
  // complete contents, and its presence is what makes later calls with this tag return false.
  if (::rename(part.c_str(), copy.c_str()) != 0)
    return std::unexpected("копия хаба не встала на место: " + os_error(errno));
  return true;
}

}  // namespace storage
