#pragma once
// The tracker document `tracker.json` with its save time `.sync-meta.json` and conflict copies,
// its shared state, and the device lock: `.device-lock.json` in the storage root tells the page
// that another computer saved there within the last two minutes.
// Namespace `syncs`, since the C library owns `sync`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/core/dispatch.h"
#include "src/core/fileio.h"
#include "src/shell/json.h"
#include "src/core/json_scan.h"
#include "src/core/timefmt.h"
#include "src/store/storage.h"

namespace lib {
class App;
}

// The shared state object of the tracker document. `mu` guards `known_hash` and `placing`, and
// is held just to copy or replace them, never around file work.
struct SyncState {
  std::mutex mu;
  // media::hash_name of the tracker bytes this process last read, wrote or acknowledged;
  // absent at start, never persisted, never cleared.
  std::optional<std::string> known_hash;
  // The digest of the bytes a save is putting at the tracker path, from just before its rename
  // until they are known: a check in between sees them on disk and must not take them for
  // another writer's.
  std::optional<std::string> placing;
  // Held around a whole write of the tracker (whole or split) and around mirror copies, so
  // that they never interleave; never taken while `mu` is held.
  std::mutex writes;
};

namespace syncs {

using json = jsonx::json;

inline constexpr const char* LOCK_FILE = ".device-lock.json";
// A lock of another computer younger than this many seconds is foreign.
inline constexpr std::int64_t FOREIGN_SECONDS = 120;

struct DeviceLock {
  std::string device;
  std::string updated_at;  // RFC 3339 in UTC, "+00:00"
  std::uint32_t pid = 0;
};
// {"device", "updatedAt", "pid"} in that order.
json to_json(const DeviceLock& lock);

// The computer's pretty name, else the host name, else "LocalHost"; worked out on every call.
std::string own_device_id();
// PRETTY_HOSTNAME of /etc/machine-info text; none when missing, empty or not UTF-8.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

// A save refreshes the lock without waiting for the disk (`flush` None): the lock is advisory,
// and one lost in a crash reads as no lock.
std::expected<void, std::string> device_lock_refresh(lib::App& app,
                                                     storage::Flush flush = storage::Flush::Whole);
// Nothing when the lock is missing, unreadable or malformed.
std::optional<DeviceLock> device_lock_read(const std::filesystem::path& root);
// At a clean exit: removes the lock when both its device and its process are this run's.
void device_lock_release(lib::App& app);

using timefmt::Instant;
using timefmt::parse_rfc3339;
using timefmt::rfc3339_utc;

// ---- Tracker document -------------------------------------------------------------------------

inline constexpr const char* TRACKER_FILE = "tracker.json";
inline constexpr const char* META_FILE = ".sync-meta.json";
inline constexpr const char* BACKUPS_DIR = "backups";
inline constexpr const char* NEWER_TEXT =
    "newer: tracker.json on disk was written by a newer Vorn Rozirari";

// Before the tracker at `tracker` is overwritten: when its bytes differ from the known content,
// keeps them as "conflict-<UTC second>.json" in backups (a name taken within the same second
// gets "_2", "_3" … before ".json"), and refuses with NEWER_TEXT when they carry a higher
// "schemaVersion" than `new_text`. No known content: nothing is protected. An error means the
// caller must not write the tracker.
std::expected<void, std::string> keep_conflict_copy(const std::filesystem::path& root,
                                                    SyncState& state,
                                                    const std::filesystem::path& tracker,
                                                    std::optional<std::string_view> new_text);
// The advisory lock (flock) on TRACKER_LOCK in the root that every save of the tracker, in every
// process on that root, holds from its look at the disk to its rename. Not held when the file
// cannot be opened as a regular file or the file system has no such locks; the exchange of
// save_tracker still keeps what another writer put in place meanwhile.
inline constexpr const char* TRACKER_LOCK = ".tracker.lock";
class TrackerLock {
 public:
  explicit TrackerLock(int fd = -1) : fd_(fd) {}
  TrackerLock(TrackerLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TrackerLock& operator=(TrackerLock&&) = delete;
  ~TrackerLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};
TrackerLock lock_tracker(const std::filesystem::path& root);

// One save of `text` as the tracker of `root`, under the lock: the conflict copy of
// keep_conflict_copy (refusing an older schema only when `refuse_older`), the flushed write,
// the exchange into place (what came out is kept as one more conflict copy unless it is what
// the look saw), the known content. `checked` runs after the conflict step, before the rename;
// `placed` after the rename, before the one flush of the root folder, so that what it writes
// into the root lasts with the new document.
std::expected<void, std::string> save_tracker(const std::filesystem::path& root, SyncState& state,
                                              std::string_view text, bool refuse_older,
                                              const std::function<void()>& checked = {},
                                              const std::function<void()>& placed = {});
// What a save writes beside the document into the root: the save time and the device lock, both
// small records that do not wait for the disk; the root's flush after them makes them last.
void note_save(lib::App& app, const std::filesystem::path& root);
// Makes these bytes the known content.
void remember_content(SyncState& state, std::string_view bytes);
// Marks the bytes of `hash` as on their way to the tracker path (see SyncState::placing); `known`
// then makes them the known content, and dropping the mark unknown leaves the known one as it was.
class Placing {
 public:
  Placing(SyncState& state, std::string hash);
  Placing(const Placing&) = delete;
  Placing& operator=(const Placing&) = delete;
  ~Placing();
  void known();

 private:
  SyncState& state_;
  std::string hash_;
};
std::optional<std::string> known_hash(SyncState& state);
// The top-level "schemaVersion" when it is a non-negative integer of a JSON object, else 0.
std::uint64_t schema_version(std::string_view bytes);
// `folder`/.sync-meta.json as {"lastSavedAt": time or null}, through the atomic writer.
std::expected<void, std::string> write_sync_meta(const std::filesystem::path& folder,
                                                 std::optional<std::string> time,
                                                 storage::Flush flush = storage::Flush::Whole);
// Absent when the file is missing, broken, or holds null or no time.
std::optional<std::string> read_sync_meta(const std::filesystem::path& folder);
// "%Y-%m-%dT%H-%M-%S" in UTC, the stamp of a conflict copy.
std::string conflict_stamp(std::chrono::system_clock::time_point t);

// What a strict pass over a JSON text found for one key of its top-level object, without
// building the document. The last occurrence of the key decides `kind`.
struct TopMember {
  bool valid = false;       // one JSON value, valid UTF-8, no byte-order mark
  bool top_object = false;  // and that value is an object
  unsigned occurrences = 0;
  enum class Kind { Other, Unsigned, Array } kind = Kind::Other;
  std::uint64_t value = 0;     // Unsigned
  std::uint64_t elements = 0;  // Array
};
TopMember top_level_member(std::string_view text, std::string_view key);

// ---- File helpers shared with the backups -----------------------------------------------------

using storage::read_bytes;

// Moves `from` into `folder` as stem + ".json", or stem + "_N.json" with the first free N from 2
// when that is taken; never replaces a file. Answers the name used, or errno.
std::expected<std::string, int> move_to_free_name(const std::filesystem::path& from,
                                                  const std::filesystem::path& folder,
                                                  std::string_view stem);
// Writes the bytes through the atomic writer under a private name in `folder` (never listed as
// a backup), for a following move_to_free_name or storage::move_no_replace: the content is flushed, the
// folder is left for the caller to flush after that rename.
std::expected<std::filesystem::path, std::string> write_pending(const std::filesystem::path& folder,
                                                                std::string_view bytes);
// A new pending file in a folder that a call body's long text is written into while the body is
// still being read and decoded, so that a large document is on its way to the disk before the
// body has all come in. Removed with the object unless it is given up by `take`.
class Staged {
 public:
  explicit Staged(std::filesystem::path folder) : folder_(std::move(folder)) {}
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() { drop(); }
  // What the body reader hands the decoded pieces to.
  jsonx::TextTap tap();
  // The file, written but not yet flushed, when `holds` says the pieces are the text wanted and
  // all of them were written; none otherwise (the file is then removed).
  std::optional<storage::NewFile> take(bool holds);
  // The file, flushed, put in place as `target` (replacing what is there): false when there is no
  // file whole to place (nothing is written then), the error text when the disk refuses.
  std::expected<bool, std::string> place(const std::filesystem::path& target);
  // Flushes a pending file that holds its text and closes it: its path, as write_pending leaves
  // one; the error text (and the file removed) when the disk refuses.
  static std::expected<std::filesystem::path, std::string> flush(storage::NewFile file);

 private:
  void drop();
  std::filesystem::path folder_;
  bool unmade_ = false;  // the file could not be made: the pieces go nowhere
  std::optional<storage::NewFile> file_;
  std::optional<storage::TrailingWriter> writer_;
};

// ---- Page commands ----------------------------------------------------------------------------

// The tracker's text, or null without a root or a tracker.
std::expected<json, std::string> read_tracker_json(SyncState& state);
std::expected<void, std::string> write_tracker_json(lib::App& app, SyncState& state,
                                                    std::string json);
// The same command as its row runs it: the body's document is written to its pending file while
// the body is still arriving and being decoded.
using DocumentBody = lib::BodyReader<lib::body_key<std::string, "json">>;
std::expected<void, std::string> write_tracker_json_streamed(lib::App& app, SyncState& state,
                                                             DocumentBody& body);
json get_local_saved_at();
std::expected<bool, std::string> check_external_change(SyncState& state);
std::expected<void, std::string> ack_external_change(SyncState& state);

json check_foreign_lock();
std::expected<void, std::string> touch_device_lock(lib::App& app);
json get_device_lock();

}  // namespace syncs
