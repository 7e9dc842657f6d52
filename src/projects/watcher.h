#pragma once
// Watching project folders for changes made outside the program: a recursive inotify watcher,
// the handler that drops the program's own writes and gathers the rest into the pending change
// list, and the forwarder that sends them to the page as "projfs-changed" in 400 ms batches.

#include <sys/inotify.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lib {
class App;
}

namespace projfs {

inline constexpr const char* CHANGED_EVENT = "projfs-changed";

// Empty messages from a watch's event handler to its forwarder; closed when the watch goes.
class WakeChannel {
 public:
  // Ignored once closed.
  void send();
  // Waits for a message: false once the channel is closed and nothing is left.
  bool wait();
  // Takes every message already waiting, without blocking.
  void drain();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t queued_ = 0;
  bool closed_ = false;
};

// Changed paths not yet sent, in the order first reported, each once.
class PendingChanges {
 public:
  // Appends the paths not yet present; true when the list was empty before.
  bool add(std::vector<std::string> paths);
  std::vector<std::string> take();

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
  std::unordered_set<std::string> present_;
};
PendingChanges& pending_changes();

// One batch of watcher paths: the program's own recent writes dropped, the rest appended to the
// pending list, and one wake-up when the list was empty before.
void on_watch_event(std::vector<std::string> paths, WakeChannel& wake, PendingChanges& pending);

// A recursive inotify watch over folder trees. Sub-folders that appear are watched as they come
// (their content reported, since it may have been written before the watch reached it); a lost
// queue (overflow) is answered by a rescan that reports the roots. Paths are built from the roots
// as given, lexically normal.
class TreeWatcher {
 public:
  using Handler = std::function<void(std::vector<std::string>&&)>;
  explicit TreeWatcher(Handler handler);
  ~TreeWatcher();
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Watches the folder (links followed) and everything below it; false when it is no folder or
  // the system refuses (its watches taken back). Before start() only.
  bool add_root(const std::filesystem::path& root);
  // Starts the event thread; the system's error text when it cannot.
  std::expected<void, std::string> start();
  // Reads and handles what is queued within the wait (tests drive the watcher without its
  // thread), gathering for gather_ms more once something came; false when nothing came.
  bool poll_once(int timeout_ms, int gather_ms = 0);
  std::size_t watch_count() const { return dirs_.size(); }

 private:
  void run();
  void handle(const char* buf, std::size_t len, std::vector<std::string>& out);
  // Watches dir and its sub-folders; appends what it finds below dir when report is set. The
  // number of folders watched (those watched already included), -1 at the system's limit.
  int add_tree(const std::string& dir, bool follow_top, std::vector<std::string>* report,
               std::vector<int>* added);
  void drop_under(const std::string& dir);
  void rescan(std::vector<std::string>& out);

  Handler handler_;
  int fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::string> roots_;
  std::unordered_map<int, std::string> dirs_;
  // The events are read into the watcher's own buffer, made on the first read: a buffer of the
  // thread's own would be carried by every thread of the process.
  std::unique_ptr<inotify_event[]> events_;
};

// ---- Page commands --------------------------------------------------------------------------

// Replaces the current watch with one over the roots that are existing folders; their count.
std::expected<std::size_t, std::string> projfs_watch(lib::App& app, std::vector<std::string> roots);
std::vector<std::string> projfs_watched();
std::expected<void, std::string> projfs_unwatch();

}  // namespace projfs
