#include "src/store/sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "src/core/dispatch.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/store/digest.h"
#include "src/store/storage.h"

namespace syncs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char* kMachineInfo = "/etc/machine-info";
constexpr const char* kFallbackId = "LocalHost";


bool has_bom(std::string_view s) {
  return s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xEF &&
         static_cast<unsigned char>(s[1]) == 0xBB && static_cast<unsigned char>(s[2]) == 0xBF;
}

// Follows one key of the top-level object through the parser's events.
class MemberSax {
 public:
  using J = nlohmann::json;
  explicit MemberSax(std::string_view key) : key_(key) {}
  TopMember found;

  bool null() { return scalar(TopMember::Kind::Other); }
  bool boolean(bool) { return scalar(TopMember::Kind::Other); }
  bool number_integer(J::number_integer_t) { return scalar(TopMember::Kind::Other); }
  bool number_unsigned(J::number_unsigned_t v) {
    if (at_member_) found.value = v;
    return scalar(TopMember::Kind::Unsigned);
  }
  bool number_float(J::number_float_t, const J::string_t&) {
    return scalar(TopMember::Kind::Other);
  }
  bool string(J::string_t&) { return scalar(TopMember::Kind::Other); }
  bool binary(J::binary_t&) { return scalar(TopMember::Kind::Other); }
  bool start_object(std::size_t) {
    if (depth_ == 0) found.top_object = true;
    value_starts(TopMember::Kind::Other);
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    const bool is_member = at_member_;
    value_starts(TopMember::Kind::Array);
    ++depth_;
    if (is_member) {
      counting_ = true;
      found.elements = 0;
    }
    return true;
  }
  bool end_array() {
    if (counting_ && depth_ == 2) counting_ = false;
    --depth_;
    return true;
  }
  bool key(J::string_t& k) {
    at_member_ = depth_ == 1 && found.top_object && k == key_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool scalar(TopMember::Kind kind) {
    value_starts(kind);
    return true;
  }
  void value_starts(TopMember::Kind kind) {
    if (at_member_) {
      ++found.occurrences;
      found.kind = kind;
      at_member_ = false;
    } else if (counting_ && depth_ == 2) {
      ++found.elements;
    }
  }

  std::string_view key_;
  int depth_ = 0;
  bool at_member_ = false;
  bool counting_ = false;
};

// The tracker path of a recorded root, or "storage root not set".
std::expected<fs::path, std::string> root_path() {
  storage::AppConfig config = storage::read_config();
  if (!config.storage_root) return std::unexpected(storage::NO_ROOT_TEXT);
  return fs::path(*config.storage_root);
}

}  // namespace

json to_json(const DeviceLock& lock) {
  json o = json::object();
  o["device"] = lock.device;
  o["updatedAt"] = lock.updated_at;
  o["pid"] = lock.pid;
  return o;
}

std::optional<std::string> pretty_hostname(std::string_view machine_info) {
  std::optional<std::string> name;
  for (auto& [key, value] : storage::shell_assignments(machine_info))
    if (key == "PRETTY_HOSTNAME") name = std::move(value);
  if (!name || name->empty() || !text::is_valid_utf8(*name)) return std::nullopt;
  return name;
}

std::string own_device_id() {
  if (auto info = storage::read_if_readable(kMachineInfo))
    if (auto name = pretty_hostname(*info)) return *name;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string h(host);
    if (!h.empty() && text::is_valid_utf8(h)) return h;
  }
  return kFallbackId;
}

std::optional<DeviceLock> device_lock_read(const fs::path& root) {
  auto bytes =
      storage::read_if_readable(root / LOCK_FILE, storage::Links::Refuse, storage::SMALL_READ_CAP);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  auto doc = jsonx::parse_strict(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto device = doc->find("device");
  auto updated = doc->find("updatedAt");
  if (device == doc->end() || !device->is_string() || updated == doc->end() ||
      !updated->is_string())
    return std::nullopt;
  DeviceLock lock{device->get<std::string>(), updated->get<std::string>(), 0};
  if (auto pid = doc->find("pid"); pid != doc->end()) {
    if (!pid->is_number_unsigned() || pid->get<std::uint64_t>() > 0xFFFFFFFFull)
      return std::nullopt;
    lock.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
  }
  return lock;
}

std::expected<void, std::string> device_lock_refresh(lib::App&, storage::Flush flush) {
  storage::AppConfig config = storage::read_config();
  if (!config.storage_root) return std::unexpected(storage::NO_ROOT_TEXT);
  DeviceLock lock{own_device_id(), rfc3339_utc(system_clock::now()),
                  static_cast<std::uint32_t>(::getpid())};
  return storage::atomic_write(fs::path(*config.storage_root) / LOCK_FILE, to_json(lock).dump(), {},
                               storage::Rights::Private, flush);
}

void device_lock_release(lib::App&) {
  storage::AppConfig config = storage::read_config();
  if (!config.storage_root) return;
  auto lock = device_lock_read(*config.storage_root);
  if (!lock || lock->device != own_device_id() ||
      lock->pid != static_cast<std::uint32_t>(::getpid()))
    return;
  std::error_code ec;
  fs::remove(fs::path(*config.storage_root) / LOCK_FILE, ec);
}

// ---- File helpers -----------------------------------------------------------------------------

std::expected<std::string, int> move_to_free_name(const fs::path& from, const fs::path& folder,
                                                  std::string_view stem) {
  constexpr int kMaxNumber = 65536;
  for (int n = 1; n <= kMaxNumber; ++n) {
    std::string name(stem);
    if (n > 1) name += "_" + std::to_string(n);
    name += ".json";
    int err = storage::move_no_replace(from, folder / name);
    if (err == 0) {
      (void)storage::sync_folder(folder);
      return name;
    }
    if (err != EEXIST) return std::unexpected(err);
  }
  return std::unexpected(EEXIST);
}

std::expected<fs::path, std::string> write_pending(const fs::path& folder, std::string_view bytes) {
  static constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name = ".pending-";
  for (int i = 0; i < 12; ++i) name.push_back(kAlnum[pick(storage::random_engine())]);
  fs::path path = folder / name;
  if (auto w =
          storage::atomic_write(path, bytes, {}, storage::Rights::Private, storage::Flush::Data);
      !w)
    return std::unexpected(w.error());
  return path;
}

jsonx::TextTap Staged::tap() {
  return [this](std::string_view piece) {
    // The end: the pieces' buffer may go once the writer has written them all (take() and place()
    // still see how that went).
    if (piece.empty()) {
      if (writer_) (void)writer_->finish();
      return;
    }
    // Made at the first piece: a body without a long text makes no file (nor its folder).
    if (!file_ && !unmade_) {
      std::expected<storage::NewFile, int> made = std::unexpected(0);
      if (storage::create_dir_all(folder_) == 0)
        made = storage::create_unique(folder_, ".pending-", "", 0600);
      if (made) {
        file_ = *made;
        writer_.emplace(made->fd);
      } else {
        unmade_ = true;
      }
    }
    if (writer_) writer_->add(piece);
  };
}

std::optional<storage::NewFile> Staged::take(bool holds) {
  if (!file_) return std::nullopt;
  const int err = writer_->finish();
  if (!holds || err != 0) {
    drop();
    return std::nullopt;
  }
  writer_.reset();
  return std::exchange(file_, std::nullopt);
}

std::expected<bool, std::string> Staged::place(const fs::path& target) {
  auto file = take(true);
  if (!file) return false;
  auto flushed = flush(std::move(*file));
  if (!flushed) return std::unexpected(flushed.error());
  if (::rename(flushed->c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(flushed->c_str());
    return std::unexpected(storage::os_error(err));
  }
  return true;
}

void Staged::drop() {
  writer_.reset();  // every piece under way is written first
  if (!file_) return;
  ::close(file_->fd);
  ::unlink(file_->path.c_str());
  file_.reset();
}

std::expected<fs::path, std::string> Staged::flush(storage::NewFile file) {
  const int err = storage::sync_fd(file.fd);
  ::close(file.fd);
  if (err != 0) {
    ::unlink(file.path.c_str());
    return std::unexpected(storage::os_error(err));
  }
  return file.path;
}

// ---- Tracker document -------------------------------------------------------------------------

TopMember top_level_member(std::string_view text, std::string_view key) {
  MemberSax sax(key);
  if (has_bom(text)) return {};
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                   nlohmann::json::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) return {};
  sax.found.valid = true;
  return sax.found;
}

std::uint64_t schema_version(std::string_view bytes) {
  TopMember m = top_level_member(bytes, "schemaVersion");
  return m.valid && m.kind == TopMember::Kind::Unsigned ? m.value : 0;
}

void remember_content(SyncState& state, std::string_view bytes) {
  std::string hash = media::hash_name(bytes);
  std::lock_guard lock(state.mu);
  state.known_hash = std::move(hash);
}

std::optional<std::string> known_hash(SyncState& state) {
  std::lock_guard lock(state.mu);
  return state.known_hash;
}

Placing::Placing(SyncState& state, std::string hash) : state_(state), hash_(std::move(hash)) {
  std::lock_guard lock(state_.mu);
  state_.placing = hash_;
}

Placing::~Placing() {
  std::lock_guard lock(state_.mu);
  state_.placing.reset();
}

void Placing::known() {
  std::lock_guard lock(state_.mu);
  state_.known_hash = std::move(hash_);
  state_.placing.reset();
}

std::string conflict_stamp(system_clock::time_point t) {
  const std::time_t secs = system_clock::to_time_t(time_point_cast<seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return std::string(buf, n);
}

namespace {

// Runs f on a thread of its own, or later in get() when no thread can be had.
template <class F>
auto beside(const F& f) {
  try {
    return std::async(std::launch::async, f);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, f);
  }
}

// A file descriptor closed at the end of its scope unless released.
class OpenFile {
 public:
  explicit OpenFile(int fd = -1) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The digest of an open file read in pieces, so that no buffer of its size is needed; nothing
// when it cannot be read or changes size while it is read.
std::optional<std::string> file_hash(int fd) {
  auto digest = media::stream_digest(fd);
  return digest ? std::optional<std::string>(std::move(*digest)) : std::nullopt;
}

// What a save's look at the tracker path saw.
struct Seen {
  bool looked = false;   // false: nothing known or nothing readable, so nothing is protected
  bool present = false;  // a regular file stood there
  struct stat st {};     // that file's, when present
  std::optional<std::string> changed;  // its bytes, when they differ from the known content
  OpenFile file;                       // the file, when it holds the known content
  std::optional<std::string> against;  // the known content's hash it was compared with
};

Seen look_at_disk(SyncState& state, const fs::path& tracker) {
  Seen seen;
  // Nothing known yet: nothing to protect, and no need to read the file.
  std::optional<std::string> known = known_hash(state);
  seen.against = known;
  if (!known) return seen;
  // Without waiting and not through a link: a pipe planted at the name must not hold the save.
  OpenFile file(::open(tracker.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (file.get() < 0) {
    seen.looked = errno == ENOENT;
    return seen;
  }
  if (::fstat(file.get(), &seen.st) != 0 || !S_ISREG(seen.st.st_mode)) return seen;
  // The usual case, unchanged, costs one streamed pass; only a change reads the file whole.
  if (file_hash(file.get()) == known) {
    seen.looked = seen.present = true;
    seen.file = std::move(file);
    return seen;
  }
  std::string disk;
  disk.reserve(static_cast<std::size_t>(seen.st.st_size));
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return seen;
  auto read = storage::read_stream(file.get(), [&](std::span<const std::uint8_t> piece) {
    disk.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  });
  if (!read) return seen;
  seen.looked = seen.present = true;
  if (media::hash_name(disk) != *known) seen.changed = std::move(disk);
  return seen;
}

// Whether a look taken earlier, before the lock, still stands: the same content was known, and
// the same file, unchanged since, is at the tracker path (or still none is).
bool still_stands(SyncState& state, const Seen& seen, const fs::path& tracker) {
  if (known_hash(state) != seen.against) return false;
  struct stat now {};
  if (::lstat(tracker.c_str(), &now) != 0) return errno == ENOENT && !seen.present && seen.looked;
  if (!seen.present || !S_ISREG(now.st_mode)) return false;
  const struct stat& then = seen.st;
  return now.st_dev == then.st_dev && now.st_ino == then.st_ino && now.st_size == then.st_size &&
         now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// Whether what the exchange took out of the tracker path is the file the look saw.
bool as_seen(const Seen& seen, const struct stat& out) {
  if (!seen.looked) return true;  // nothing was protected
  return seen.present && out.st_dev == seen.st.st_dev && out.st_ino == seen.st.st_ino &&
         out.st_size == seen.st.st_size && out.st_mtim.tv_sec == seen.st.st_mtim.tv_sec &&
         out.st_mtim.tv_nsec == seen.st.st_mtim.tv_nsec;
}

// Puts `pending` at the tracker path. The exchange leaves the former file at `pending`: when
// another writer put it there after the look (one that takes no lock), it becomes a conflict
// copy rather than being lost. 0 or errno.
int exchange_in(const fs::path& root, const fs::path& pending, const fs::path& tracker,
                const Seen& seen) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (::renameat2(AT_FDCWD, pending.c_str(), AT_FDCWD, tracker.c_str(), RENAME_EXCHANGE) == 0) {
      struct stat out {};
      // A folder at the tracker's name is not replaced, as a plain rename would not: put back.
      if (::lstat(pending.c_str(), &out) == 0 && S_ISDIR(out.st_mode)) {
        ::renameat2(AT_FDCWD, pending.c_str(), AT_FDCWD, tracker.c_str(), RENAME_EXCHANGE);
        return EISDIR;
      }
      if (::lstat(pending.c_str(), &out) == 0 && S_ISREG(out.st_mode) && !as_seen(seen, out)) {
        const fs::path backups = root / BACKUPS_DIR;
        // Should this fail, the file stays under its private name rather than being deleted.
        if (storage::create_dir_all(backups) == 0)
          (void)move_to_free_name(pending, backups,
                                  "conflict-" + conflict_stamp(system_clock::now()));
        return 0;
      }
      ::unlink(pending.c_str());
      return 0;
    }
    const int err = errno;
    if (err == ENOENT) {
      const int placed = storage::move_no_replace(pending, tracker);
      if (placed != EEXIST) return placed;
      continue;  // one appeared meanwhile: exchange with that
    }
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP)
      return ::rename(pending.c_str(), tracker.c_str()) == 0 ? 0 : errno;
    return err;
  }
  return EEXIST;
}

// Keeps the bytes as a conflict copy, then refuses a document of an older schema.
std::expected<void, std::string> keep_and_compare(const fs::path& root, std::string_view disk,
                                                  std::optional<std::string_view> new_text) {
  const fs::path backups = root / BACKUPS_DIR;
  if (int err = storage::create_dir_all(backups)) return std::unexpected(storage::os_error(err));
  auto pending = write_pending(backups, disk);
  if (!pending) return std::unexpected(pending.error());
  // Copies made within the same second each keep a name of their own.
  auto placed =
      move_to_free_name(*pending, backups, "conflict-" + conflict_stamp(system_clock::now()));
  if (!placed) {
    ::unlink(pending->c_str());
    return std::unexpected(storage::os_error(placed.error()));
  }
  if (new_text && schema_version(disk) > schema_version(*new_text))
    return std::unexpected(NEWER_TEXT);
  return {};
}

}  // namespace

std::expected<void, std::string> keep_conflict_copy(const fs::path& root, SyncState& state,
                                                    const fs::path& tracker,
                                                    std::optional<std::string_view> new_text) {
  Seen seen = look_at_disk(state, tracker);
  if (!seen.changed) return {};
  return keep_and_compare(root, *seen.changed, new_text);
}

TrackerLock::~TrackerLock() {
  if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

TrackerLock lock_tracker(const fs::path& root) {
  OpenFile file(::open((root / TRACKER_LOCK).c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return TrackerLock();
  int r;
  while ((r = ::flock(file.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  return r == 0 ? TrackerLock(file.release()) : TrackerLock();
}

namespace {

// save_tracker, with a look at the disk that may have been taken before the lock (`early`): it is
// used when it still stands once the lock is held, and taken again otherwise. `written`, when
// given, is a pending file in the root that holds `text` already (see Staged), flushed here in
// place of the write.
std::expected<void, std::string> save_seen(const fs::path& root, SyncState& state,
                                           std::string_view text, bool refuse_older,
                                           const std::function<void()>& checked,
                                           const std::function<void()>& placed,
                                           std::optional<storage::NewFile> written,
                                           std::future<Seen>* early) {
  const fs::path tracker = root / TRACKER_FILE;
  // Another process on this root saves between our look and our rename only by waiting here.
  TrackerLock lock = lock_tracker(root);
  // The look at the disk, the hash of the new text and the flushed write of the new text are
  // independent, so they run side by side; the new text is put in place only after the look.
  std::optional<Seen> before;
  if (early) {
    before = early->get();
    if (!still_stands(state, *before, tracker)) before.reset();
  }
  auto look = beside([&] { return before ? std::move(*before) : look_at_disk(state, tracker); });
  auto new_hash = beside([&] { return media::hash_name(text); });
  auto pending = written ? Staged::flush(std::move(*written)) : write_pending(root, text);
  Seen seen = look.get();
  std::string hash = new_hash.get();
  if (!pending) return std::unexpected(pending.error());
  auto drop = [&](std::string error) -> std::expected<void, std::string> {
    ::unlink(pending->c_str());
    return std::unexpected(std::move(error));
  };
  if (seen.changed) {
    auto kept = keep_and_compare(root, *seen.changed,
                                 refuse_older ? std::optional(text) : std::nullopt);
    if (!kept) return drop(kept.error());
  }
  if (checked) checked();
  Placing placing(state, std::move(hash));
  if (int err = exchange_in(root, *pending, tracker, seen)) return drop(storage::os_error(err));
  if (placed) placed();
  // One flush of the folder makes the pending file's name, the rename and what `placed` wrote
  // last together.
  (void)storage::sync_folder(root);
  // The replaced document's blocks are freed when its last descriptor closes, which takes a
  // few milliseconds for a large one: that happens off the caller's way.
  if (seen.file.get() >= 0) {
    try {
      std::thread([fd = seen.file.get()] { ::close(fd); }).detach();
      seen.file.release();
    } catch (const std::system_error&) {
    }
  }
  placing.known();
  return {};
}

}  // namespace

std::expected<void, std::string> save_tracker(const fs::path& root, SyncState& state,
                                              std::string_view text, bool refuse_older,
                                              const std::function<void()>& checked,
                                              const std::function<void()>& placed) {
  return save_seen(root, state, text, refuse_older, checked, placed, std::nullopt, nullptr);
}

std::expected<void, std::string> write_sync_meta(const fs::path& folder,
                                                 std::optional<std::string> time,
                                                 storage::Flush flush) {
  json meta = json::object();
  meta["lastSavedAt"] = time ? json(std::move(*time)) : json(nullptr);
  return storage::atomic_write(folder / META_FILE, meta.dump(), {}, storage::Rights::Private,
                               flush);
}

void note_save(lib::App& app, const fs::path& root) {
  (void)write_sync_meta(root, rfc3339_utc(system_clock::now()), storage::Flush::None);
  (void)device_lock_refresh(app, storage::Flush::None);
}

std::optional<std::string> read_sync_meta(const fs::path& folder) {
  auto bytes = read_bytes(folder / META_FILE, storage::Links::Follow, storage::SMALL_READ_CAP);
  if (!bytes || !text::is_valid_utf8(*bytes) || has_bom(*bytes)) return std::nullopt;
  // Unknown keys are ignored; only a repeated "lastSavedAt" makes the record unusable.
  int times = 0;
  auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
        parsed.get_ref<const std::string&>() == "lastSavedAt")
      ++times;
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*bytes, cb, true, false);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object() || times > 1) return std::nullopt;
  auto it = doc.find("lastSavedAt");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<json, std::string> read_tracker_json(SyncState& state) {
  auto root = root_path();
  if (!root) return json(nullptr);
  auto bytes = read_bytes(*root / TRACKER_FILE, storage::Links::Refuse);
  if (!bytes) {
    if (bytes.error() == ENOENT) return json(nullptr);
    return std::unexpected("tracker.json не читается: " + storage::os_error(bytes.error()));
  }
  // Even bytes that are not text become the known content: the page was shown them.
  remember_content(state, *bytes);
  if (!text::is_valid_utf8(*bytes))
    return std::unexpected("tracker.json повреждён: содержимое не является текстом UTF-8");
  return json(std::move(*bytes));
}

std::expected<void, std::string> write_tracker_json(lib::App& app, SyncState& state,
                                                    std::string json) {
  std::lock_guard serial(state.writes);
  auto root = root_path();
  if (!root) return std::unexpected(root.error());
  return save_tracker(*root, state, json, true, {}, [&] { note_save(app, *root); });
}

std::expected<void, std::string> write_tracker_json_streamed(lib::App& app, SyncState& state,
                                                             DocumentBody& body) {
  auto root = root_path();
  std::optional<Staged> staged;
  // The look at the file on disk goes on while the body comes in; the save takes it again should
  // the file change meanwhile.
  std::optional<std::future<Seen>> early;
  if (root) {
    staged.emplace(*root);
    early = beside([&state, tracker = *root / TRACKER_FILE] { return look_at_disk(state, tracker); });
  }
  // The body is refused before anything else, as for every row.
  auto read = body.read(staged ? staged->tap() : jsonx::TextTap{});
  if (!read) return std::unexpected(read.error());
  auto& [text] = *read;
  if (!root) return std::unexpected(root.error());
  auto written = staged->take(body.tapped(text));
  std::lock_guard serial(state.writes);
  return save_seen(*root, state, text, true, {}, [&] { note_save(app, *root); },
                   std::move(written), &*early);
}

json get_local_saved_at() {
  storage::AppConfig config = storage::read_config();
  if (!config.storage_root) return nullptr;
  auto at = read_sync_meta(*config.storage_root);
  return at ? json(*at) : json(nullptr);
}

std::expected<bool, std::string> check_external_change(SyncState& state) {
  auto root = root_path();
  if (!root) return std::unexpected(root.error());
  auto bytes = read_bytes(*root / TRACKER_FILE, storage::Links::Refuse);
  if (!bytes) return false;
  const std::string disk = media::hash_name(*bytes);
  std::lock_guard lock(state.mu);
  if (!state.known_hash) return false;
  return disk != *state.known_hash && disk != state.placing;
}

std::expected<void, std::string> ack_external_change(SyncState& state) {
  auto root = root_path();
  if (!root) return std::unexpected(root.error());
  if (auto bytes = read_bytes(*root / TRACKER_FILE, storage::Links::Refuse))
    remember_content(state, *bytes);
  return {};
}

// ---- Device lock commands ---------------------------------------------------------------------

json check_foreign_lock() {
  storage::AppConfig config = storage::read_config();
  if (!config.storage_root) return nullptr;
  auto lock = device_lock_read(*config.storage_root);
  if (!lock || lock->device == own_device_id()) return nullptr;
  auto at = parse_rfc3339(lock->updated_at);
  if (!at) return nullptr;
  // Whole seconds toward zero; a time in the future (clock skew) is negative and so foreign.
  __int128 now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // Test seam, off unless set: VORN_LOCK_NOW=<RFC 3339 time> is the clock the age is read
  // against, so tests can place a lock exactly at the boundary however long the start takes.
  if (const char* v = std::getenv("VORN_LOCK_NOW"); v && *v)
    if (auto fixed = parse_rfc3339(v))
      now = static_cast<__int128>(fixed->seconds) * 1'000'000'000 + fixed->nanos;
  const __int128 then = static_cast<__int128>(at->seconds) * 1'000'000'000 + at->nanos;
  const __int128 age = (now - then) / 1'000'000'000;
  return age < FOREIGN_SECONDS ? to_json(*lock) : json(nullptr);
}

std::expected<void, std::string> touch_device_lock(lib::App& app) {
  return device_lock_refresh(app);
}

json get_device_lock() {
  storage::AppConfig config = storage::read_config();
  if (!config.storage_root) return nullptr;
  auto lock = device_lock_read(*config.storage_root);
  return lock ? to_json(*lock) : json(nullptr);
}

}  // namespace syncs
