/*
 * Renders outgoing videos on detached worker threads and keeps the tmp folder under the root tidy.
 * ensure claims the job's id in RUNNING and starts worker, which renders, writes the outcome to
 * the journal, gives the id back and wakes the engine through the spawn hook; the claim keeps a
 * job to one worker at a time. cleanup and sweep_tmp delete inside tmp only and first ask the
 * registry which asset folders sent versions still name. Journal changes go under the engine lock,
 * while RUNNING and HOOKS have their own mutexes.
 */
#include "src/review/prep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "src/core/text.h"
#include "src/diag/actionlog.h"
#include "src/net/netlog.h"
#include "src/review/engine.h"
#include "src/review/folder.h"
#include "src/review/jobs.h"
#include "src/review/registry.h"
#include "src/store/safecopy.h"

namespace fb::prep {

namespace fs = std::filesystem;

namespace {

inline constexpr std::string_view NESTED_PREFIX = "fbnested:";
// In seconds. The sweep keeps an entry of exactly this age and takes it from 86,401 on.
inline constexpr std::int64_t SWEEP_AGE = 86'400;

fs::path tmp_of(const fs::path& root) {
  return root / "tmp";
}

// Errors are dropped on purpose of the callers' needs: a path already gone is no failure for them.
void remove_file(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// An id left behind would make ensure report a running worker from then on and never start another
// for the job.
void leave_running(const std::string& id) {
  std::lock_guard hold(RUNNING.mu);
  RUNNING.ids.erase(id);
}

// Records the outcome on the job when it is still queued: the one prepared source, or stuck.
void record(const FbDirs& dirs, const std::string& id, const std::optional<UpSrc>& made) {
  auto hold = engine::lock();
  Journal journal = store::load_journal_in(dirs);
  for (UpJob& job : journal.ups) {
    if (job.id != id) continue;
    if (made) {
      // Replaces the whole list, so whatever sources the job had before are no longer named by it.
      job.files = {*made};
      if (job.prep) job.prep->done = true;
      job.last_err.clear();
    } else {
      job.stuck = true;
      ++job.fails;
      job.last_err = "prep:failed";
    }
    (void)store::save_journal_in(dirs, journal);
    return;
  }
}

// True when some kept path is the entry or lies below it, by name or by real place.
bool holds_kept(const fs::path& entry, const std::set<std::string>& keep) {
  const fs::path at = entry.lexically_normal();
  for (const std::string& text : keep) {
    const fs::path kept = fs::path(text).lexically_normal();
    // The entry holds the kept path when all its components match the start of that path. Entry
    // /r/tmp/a holds /r/tmp/a/b.mp4 but not /r/tmp/ab, since whole components are compared and not
    // characters.
    if (std::mismatch(at.begin(), at.end(), kept.begin(), kept.end()).first == at.end() ||
        folder::is_inside(kept, entry))
      return true;
  }
  return false;
}

}  // namespace

void HookSlot::install(Hooks h) {
  std::lock_guard hold(mu);
  hooks = std::move(h);
}

// Hands out a copy, so hooks are called without the mutex and a later install does not disturb a
// worker already started.
std::optional<Hooks> HookSlot::get() {
  std::lock_guard hold(mu);
  return hooks;
}

void HookSlot::clear() {
  std::lock_guard hold(mu);
  hooks.reset();
}

bool ensure(const FbDirs& dirs, const UpJob& job) {
  if (!job.prep || job.prep->done) return true;
  std::optional<Hooks> hooks = HOOKS.get();
  if (!hooks) return false;
  {
    std::lock_guard hold(RUNNING.mu);
    // Test and claim in one step under the mutex: two passes asking together cannot both start a
    // worker.
    if (!RUNNING.ids.insert(job.id).second) return true;
  }
  try {
    // The thread gets its own copies, because it is detached and may outlive the job and folders
    // passed in by reference.
    std::thread(&worker, *job.prep, dirs.root, dirs.files, job.id, std::move(*hooks)).detach();
  } catch (const std::system_error&) {
    // No thread: the next pass asks again.
    leave_running(job.id);
  }
  return true;
}

void worker(Prep prep, fs::path root, fs::path files, std::string id, Hooks hooks) {
  // Only before the start: a preparation already rendering is not paused.
  while (hooks.user_exports && hooks.user_exports()) std::this_thread::sleep_for(EXPORT_POLL);
  const fs::path tmp = tmp_of(root);
  std::error_code ec;
  fs::create_directories(tmp, ec);
  const fs::path out(prep.out);
  // Kept for the end as well: a path outside tmp is neither rendered to nor removed.
  const bool out_inside = folder::is_inside(out, tmp);
  std::optional<std::string> why;
  std::optional<UpSrc> made;
  if (!out_inside) {
    why = "out";
  } else if (auto rendered = hooks.render(id, prep); !rendered) {
    why = std::move(rendered.error());
  } else {
    struct stat st {};
    // A render that reports success must still have left a regular file, and source_of must accept
    // it; otherwise `made` stays empty and the job is marked stuck.
    if (::stat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto src = engine::source_of(SendFile{text::to_valid_utf8(prep.out), "video", "video/mp4",
                                            std::nullopt, std::nullopt});
      if (src) made = std::move(*src);
    }
  }
  record(FbDirs{root, files}, id, made);
  if (why) {
    // Keeps the part before the first colon, so "render:exit 1" gives "render"; without a colon
    // the whole text stays.
    const std::string_view reason = std::string_view(*why).substr(0, why->find(':'));
    net::log_line("фидбэк: подготовка видео не удалась: " +
                  std::string(text::first_chars(reason, 60)));
  }
  actionlog::note("review", "render", made ? "fb.prep.done" : "fb.prep.fail", std::nullopt,
                  made.has_value());
  if (!made && out_inside) remove_file(out);
  // Only after the journal has the outcome: given back earlier, a pass could find the job neither
  // done nor running and start a second render. The engine is woken last, so its next pass sees
  // both changes.
  leave_running(id);
  if (hooks.spawn) hooks.spawn();
}

// A snapshot that is no object, or an "assets" that is missing or not a string, counts as naming
// no folder.
std::optional<std::string> assets_of(const Prep& prep) {
  if (!prep.snapshot.is_object()) return std::nullopt;
  auto it = prep.snapshot.find("assets");
  if (it == prep.snapshot.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void cleanup(const FbDirs& dirs, const UpJob& job) {
  const fs::path tmp = tmp_of(dirs.root);
  std::vector<std::string> paths;
  for (const UpSrc& src : job.files) paths.push_back(src.path);
  if (job.prep) paths.push_back(job.prep->out);
  for (const std::string& text : paths) {
    const fs::path p(text);
    if (!folder::is_inside(p, tmp)) continue;
    remove_file(p);
    // fs::remove takes a folder only when it is empty.
    const fs::path parent = p.parent_path();
    // is_inside is strict, so tmp itself is not removed when the file lay directly in it.
    if (folder::is_inside(parent, tmp)) remove_file(parent);
  }
  if (!job.prep) return;
  const std::optional<std::string> assets = assets_of(*job.prep);
  if (!assets || !folder::is_inside(*assets, tmp)) return;
  // A sent version may still need them for a re-upload.
  if (referenced_paths(dirs).contains(*assets)) return;
  std::error_code ec;
  fs::remove_all(*assets, ec);
}

std::set<std::string> referenced_paths(const FbDirs& dirs) {
  std::set<std::string> out;
  const Registry registry = store::load_registry_in(dirs);
  for (const auto& [key, entry] : registry.sent)
    if (entry.prep)
      if (auto assets = assets_of(*entry.prep)) out.insert(std::move(*assets));
  return out;
}

std::uint64_t sweep_tmp(const FbDirs& dirs, const Journal& journal, std::int64_t now) {
  std::set<std::string> keep = referenced_paths(dirs);
  for (const UpJob& job : journal.ups) {
    for (const UpSrc& src : job.files) keep.insert(src.path);
    if (!job.prep) continue;
    keep.insert(job.prep->out);
    if (auto assets = assets_of(*job.prep)) keep.insert(std::move(*assets));
  }
  const fs::path tmp = tmp_of(dirs.root);
  std::error_code ec;
  fs::directory_iterator it(tmp, ec);
  if (ec) return 0;
  // Collected first and removed after the walk, so the folder does not change under its iterator.
  std::vector<fs::path> old;
  for (const fs::directory_entry& e : it) {
    const fs::path entry = e.path();
    if (holds_kept(entry, keep)) continue;
    struct stat st {};
    // lstat takes a link's own time, not that of the file it leads to.
    if (::lstat(entry.c_str(), &st) != 0) continue;
    // A time in the future is not old either.
    if (now - static_cast<std::int64_t>(st.st_mtim.tv_sec) <= SWEEP_AGE) continue;
    old.push_back(entry);
  }
  std::uint64_t removed = 0;
  for (const fs::path& entry : old) {
    std::error_code rm;
    // symlink_status does not follow links, so a link to a folder is removed as a link and the
    // folder stays.
    if (fs::is_directory(fs::symlink_status(entry, rm)))
      fs::remove_all(entry, rm);
    else
      fs::remove(entry, rm);
    if (!rm) ++removed;
  }
  if (removed > 0) actionlog::note("review", "cmd", "fb.tmp.sweep", "n=" + std::to_string(removed));
  return removed;
}

// With a hard link both names are one file: writing in place through either changes both.
std::expected<void, std::string> link_or_copy(const fs::path& source, const fs::path& target) {
  ::unlink(target.c_str());
  // A link at the source is followed: the staged name must hold the file, not a link that may
  // point somewhere else from its new folder.
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return {};
  // Reached on any link failure, such as two paths on different volumes.
  return safecopy::copy_file(source, target);
}

std::expected<void, std::string> remap_paths(json& clips,
                                             const std::map<std::string, std::string>& paths) {
  if (!clips.is_array()) return {};
  for (json& clip : clips) {
    if (!clip.is_object()) continue;
    auto it = clip.find("path");
    if (it == clip.end() || !it->is_string()) continue;
    // A reference into the clip itself, so the lookup must be over before the value is replaced
    // below.
    const std::string& path = it->get_ref<const std::string&>();
    if (!path.starts_with(NESTED_PREFIX)) continue;
    // "fbnested:a1" is looked up as "a1".
    auto found = paths.find(path.substr(NESTED_PREFIX.size()));
    if (found == paths.end()) return std::unexpected(std::string("nested"));
    *it = found->second;
  }
  return {};
}

}  // namespace fb::prep

namespace fb::engine {

// Also true while the worker still waits for the user's exports, as the id is claimed before its
// thread starts.
bool is_running(const std::string& job_id) {
  std::lock_guard hold(prep::RUNNING.mu);
  return prep::RUNNING.ids.contains(job_id);
}

}  // namespace fb::engine
