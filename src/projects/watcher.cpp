/*
 * Turns inotify events on folder trees into batches of changed paths for the page. The watcher
 * thread reads events, maps each watch descriptor to its folder's path and passes the paths to
 * on_watch_event, which filters them into the shared pending list and wakes a detached forwarder.
 * The forwarder waits a moment, takes the whole list and emits it as one event. One slot under a
 * mutex holds the current watch; replacing it stops the watcher thread before the channel is
 * closed, and roots are added before the thread starts.
 */
#include "src/projects/watcher.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

#include "src/core/app.h"
#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/projects/projfs.h"
#include "src/shell/json.h"

namespace projfs {
namespace fs = std::filesystem;
namespace {

// Every change counts the same; opens and reads are not changes.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_EXCL_UNLINK | IN_ONLYDIR;
// Slept after each wake-up, so changes arriving meanwhile join the same batch.
constexpr auto kBatchWait = std::chrono::milliseconds(400);
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr int kGatherMs = 20;

// lexically_normal keeps a trailing slash, which is cut here: "/a/b/" becomes "/a/b", while "/"
// stays. Roots are later compared with event paths as plain text, so they need one spelling.
std::string normal_text(const fs::path& p) {
  std::string s = p.lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string join(const std::string& dir, const char* name) {
  std::string out;
  out.reserve(dir.size() + 1 + std::strlen(name));
  out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The character after the prefix must be a slash: "/a/b" is under "/a", "/ab" is not. A folder
// counts as under itself.
bool under(const std::string& path, const std::string& dir) {
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/' || dir == "/");
}

}  // namespace

// ---- Channel and pending list ----------------------------------------------------------------

void WakeChannel::send() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    ++queued_;
  }
  cv_.notify_one();
}

bool WakeChannel::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queued_ > 0 || closed_; });
  // Messages queued before the close are still handed out; only then does the forwarder's loop
  // end.
  if (queued_ == 0) return false;
  --queued_;
  return true;
}

void WakeChannel::drain() {
  std::lock_guard lock(mu_);
  // closed_ is left alone, so a close that comes during the drain is still seen by the next wait.
  queued_ = 0;
}

void WakeChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool PendingChanges::add(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  // Tells the caller whether a wake-up is needed: a list that already had paths has had its
  // wake-up sent and not yet been taken.
  const bool was_empty = list_.empty();
  for (auto& p : paths)
    if (present_.insert(p).second) list_.push_back(std::move(p));
  return was_empty;
}

std::vector<std::string> PendingChanges::take() {
  std::lock_guard lock(mu_);
  // The set and the list are emptied under one lock, so a path that changes again after this is
  // accepted into the next batch.
  present_.clear();
  return std::exchange(list_, {});
}

PendingChanges& pending_changes() {
  // Never destroyed: a forwarder may still take from it while the process exits.
  static auto* list = new PendingChanges;
  return *list;
}

// File names are plain bytes on Linux while the page gets JSON text, so invalid names are
// converted first. If every path turns out to be the program's own write, nobody is woken.
void on_watch_event(std::vector<std::string> paths, WakeChannel& wake, PendingChanges& pending) {
  for (auto& p : paths)
    if (!text::is_valid_utf8(p)) p = text::to_valid_utf8(p);
  own_writes().drop_echoes(paths, OwnWrites::Clock::now());
  if (paths.empty()) return;
  if (pending.add(std::move(paths))) wake.send();
}

// ---- The watcher ------------------------------------------------------------------------------

TreeWatcher::TreeWatcher(Handler handler) : handler_(std::move(handler)) {
  // Non-blocking, so the read loop in poll_once ends when the queue is empty instead of hanging.
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

TreeWatcher::~TreeWatcher() {
  // The thread may sleep in poll without a timeout, so the flag alone would not wake it; the write
  // to stop_fd_ does. That descriptor is never read, so it stays readable for later polls too.
  // Both are closed only after the join, since the thread uses them.
  stopping_ = true;
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool TreeWatcher::add_root(const fs::path& root) {
  if (fd_ < 0) return false;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string top = normal_text(root);
  std::vector<int> added;
  // 0 means the top folder itself could not be watched, -1 that the system's limit was hit. Only
  // watches new in this call are in added, so undoing a failed root leaves folders shared with an
  // earlier root watched.
  if (add_tree(top, true, nullptr, &added) <= 0) {
    for (int wd : added) {
      ::inotify_rm_watch(fd_, wd);
      dirs_.erase(wd);
    }
    return false;
  }
  roots_.push_back(top);
  return true;
}

int TreeWatcher::add_tree(const std::string& top, bool follow_top, std::vector<std::string>* report,
                          std::vector<int>* added) {
  std::vector<std::string> todo{top};
  bool first = true;
  int watched = 0;
  while (!todo.empty() && !stopping_) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    // Only the top may be a link. Links further down are not followed, which keeps the walk inside
    // the tree and out of link cycles.
    const std::uint32_t mask = kMask | ((first && follow_top) ? 0 : IN_DONT_FOLLOW);
    first = false;
    // The watch is set before the folder is listed. An entry created in between then shows up in
    // the listing, as an event or in both; the other order could miss it.
    int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
    if (wd < 0) {
      // ENOSPC is how inotify reports that the limit on watches is reached; going on would fail
      // for the other folders as well.
      if (errno == ENOSPC) return -1;
      continue;  // gone meanwhile, unreadable, or no folder after all
    }
    ++watched;
    // inotify returns the same descriptor for a folder it already watches, so this updates the
    // path and fresh is false.
    auto [it, fresh] = dirs_.insert_or_assign(wd, dir);
    (void)it;
    if (fresh && added) added->push_back(wd);
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      std::string path = join(dir, n);
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not fill in the entry type, so it is asked for separately, without
      // following links.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (report) report->push_back(path);
      if (is_dir) todo.push_back(std::move(path));
    }
    ::closedir(d);
  }
  return watched;
}

void TreeWatcher::drop_under(const std::string& dir) {
  // A watch stays with the folder, not the path, so after a move it would go on reporting under
  // the old name. Removing it queues an IN_IGNORED event, which handle skips because the
  // descriptor is gone from dirs_.
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (under(it->second, dir)) {
      ::inotify_rm_watch(fd_, it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

void TreeWatcher::rescan(std::vector<std::string>& out) {
  // Events were lost: every folder is watched again (new ones found on the way) and the roots
  // are reported, so the page reads its trees afresh.
  for (const auto& root : roots_) {
    std::vector<int> added;
    add_tree(root, true, nullptr, &added);
    out.push_back(root);
    // added holds just the folders that were not watched before, so known sub-folders are not
    // reported one by one.
    for (int wd : added) out.push_back(dirs_[wd]);
  }
}

void TreeWatcher::handle(const char* buf, std::size_t len, std::vector<std::string>& out) {
  for (std::size_t at = 0; at + sizeof(inotify_event) <= len;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
    // Records vary in length: a fixed header followed by len bytes of name. The position moves on
    // before the event is handled, so each continue below goes to the next record.
    at += sizeof(inotify_event) + ev->len;
    // Tested before the lookup, because an overflow event carries the descriptor -1 and would be
    // skipped as unknown.
    if (ev->mask & IN_Q_OVERFLOW) {
      rescan(out);
      continue;
    }
    auto it = dirs_.find(ev->wd);
    // Events still queued for a watch that drop_under removed end here.
    if (it == dirs_.end()) continue;
    // The last event of a descriptor, sent when its folder is deleted or its watch removed.
    if (ev->mask & IN_IGNORED) {
      dirs_.erase(it);
      continue;
    }
    const bool named = ev->len > 0 && ev->name[0] != '\0';
    std::string path = named ? join(it->second, ev->name) : it->second;
    if (named && (ev->mask & IN_ISDIR)) {
      // A rename inside the tree comes as moved-from, then moved-to: the old paths are dropped
      // here and the folder is watched again under its new name below.
      if (ev->mask & IN_MOVED_FROM) drop_under(path);
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
        // add_tree reports what lies below the folder but not the folder itself, so it is added
        // here.
        out.push_back(path);
        add_tree(path, false, &out, nullptr);
        continue;
      }
    }
    // An event without a name is about the watched folder itself. Sub-folders are covered by their
    // parent's IN_MOVED_FROM, but a root's parent need not be watched, so only roots are looked
    // for.
    if (!named && (ev->mask & IN_MOVE_SELF)) {
      // A watched folder moved away: what is below it no longer lives at these paths.
      for (const auto& root : roots_)
        if (root == path) {
          drop_under(path);
          break;
        }
    }
    // A write shows as create, modify and close in a row: one path is enough.
    if (out.empty() || out.back() != path) out.push_back(std::move(path));
  }
}

bool TreeWatcher::poll_once(int timeout_ms, int gather_ms) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  int n = ::poll(fds, 2, timeout_ms);
  // A stop request wins over waiting events, which are then left unread.
  if (n <= 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & POLLIN)) return false;
  if (gather_ms > 0) {
    // Let a burst pile up for a moment: one read then takes thousands of events instead of a
    // wake-up for each. The page hears of changes in 400 ms batches anyway.
    pollfd stop = {stop_fd_, POLLIN, 0};
    // Only the stop descriptor is polled, so the pause lasts its full time unless the watcher is
    // being destroyed.
    if (::poll(&stop, 1, gather_ms) > 0) return false;
  }
  // An event header is 16 bytes, so 262144 bytes make 16384 elements. Allocating them as events
  // gives the buffer the alignment that handle's cast needs.
  constexpr std::size_t count = kReadBuffer / sizeof(inotify_event);
  if (!events_) events_.reset(new inotify_event[count]);
  char* buf = reinterpret_cast<char*>(events_.get());
  constexpr std::size_t size = count * sizeof(inotify_event);
  std::vector<std::string> out;
  for (;;) {
    ssize_t got = ::read(fd_, buf, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    handle(buf, static_cast<std::size_t>(got), out);
    // A read that fills less than half the buffer suggests the queue is nearly empty. Anything
    // left makes the next poll return at once.
    if (static_cast<std::size_t>(got) < size / 2) break;
  }
  // Paths from all reads of this round go out in one call, on the thread that polls.
  if (!out.empty()) handler_(std::move(out));
  return true;
}

void TreeWatcher::run() {
  ::pthread_setname_np(::pthread_self(), "projfs-watch");
  while (!stopping_) poll_once(-1, kGatherMs);
}

std::expected<void, std::string> TreeWatcher::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(storage::os_error(e.code().value()));
  }
  return {};
}

// ---- The watch slot and the page commands -----------------------------------------------------

namespace {

struct Watch {
  std::vector<std::string> roots;
  // Shared with the handler and the detached forwarder, which can outlive this struct.
  std::shared_ptr<WakeChannel> wake;
  std::unique_ptr<TreeWatcher> watcher;
};

struct Slot {
  std::mutex mu;
  std::optional<Watch> watch;
};

Slot& slot() {
  // Never destroyed: the event thread is left running when the process exits.
  static auto* s = new Slot;
  return *s;
}

// Stops the watcher first (its handler holds the channel), then closes the channel, which ends
// the forwarder once it has sent a batch it began.
void drop(std::optional<Watch>& w) {
  if (!w) return;
  w->watcher.reset();
  w->wake->close();
  w.reset();
}

void forward(lib::App* app, std::shared_ptr<WakeChannel> wake) {
  ::pthread_setname_np(::pthread_self(), "projfs-forward");
  while (wake->wait()) {
    std::this_thread::sleep_for(kBatchWait);
    // The drain must come before the take. The other way round, a path added in between would lose
    // its wake-up, and as the list is then no longer empty, later changes would send none either.
    // In this order the worst case is an extra wake-up with an empty batch.
    wake->drain();
    auto batch = pending_changes().take();
    if (batch.empty() || lib::EXITING) continue;
    jsonx::json payload = jsonx::json::array();
    for (auto& p : batch) payload.push_back(std::move(p));
    app->shell().emit(CHANGED_EVENT, payload);
  }
}

}  // namespace

std::expected<std::size_t, std::string> projfs_watch(lib::App& app,
                                                     std::vector<std::string> roots) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  // The old watch goes first, so if a step below fails, no watch is left running.
  drop(s.watch);
  Watch w;
  w.wake = std::make_shared<WakeChannel>();
  try {
    std::thread(forward, &app, w.wake).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(storage::os_error(e.code().value()));
  }
  w.watcher = std::make_unique<TreeWatcher>([wake = w.wake](std::vector<std::string>&& paths) {
    on_watch_event(std::move(paths), *wake, pending_changes());
  });
  for (const auto& root : roots) {
    auto p = page_path(root);
    // Roots that cannot be resolved or watched are skipped without an error; the caller sees it in
    // the count, which can be 0. The names are kept as the page gave them.
    if (p && w.watcher->add_root(*p)) w.roots.push_back(root);
  }
  if (auto started = w.watcher->start(); !started) {
    // This watch never reached the slot, so drop will not close its channel; without the close its
    // forwarder would wait forever.
    w.wake->close();
    return std::unexpected(started.error());
  }
  const std::size_t count = w.roots.size();
  s.watch = std::move(w);
  return count;
}

std::vector<std::string> projfs_watched() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  return s.watch ? s.watch->roots : std::vector<std::string>{};
}

std::expected<void, std::string> projfs_unwatch() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  drop(s.watch);
  return {};
}

}  // namespace projfs
