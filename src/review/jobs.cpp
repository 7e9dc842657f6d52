/*
 * Edits the queued work in the journal, and the seen marks and registry beside it, in short steps
 * that each take the engine lock, load a file whole, change it in memory and save it back. No job
 * is held between calls: a reader gets its own copy by identity, and a later call looks the job up
 * again, so one dropped meanwhile is simply not found. Jobs enter through the enqueue functions,
 * are read while a pass works on them and leave through the drop functions. File contents are
 * hashed outside the lock, so the registry check loads a second time and compares before it marks
 * anything.
 */
#include "src/review/jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "src/core/text.h"
#include "src/diag/actionlog.h"
#include "src/review/cache.h"
#include "src/review/journal.h"
#include "src/review/registry.h"
#include "src/review/rules.h"
#include "src/store/sha256.h"

namespace fb::engine {

namespace fs = std::filesystem;

namespace {

FbError local_error(std::string code) {
  FbError e;
  e.code = std::move(code);
  return e;
}

FbDirs dirs_of(const fs::path& root) {
  return FbDirs{root, store::default_files(root)};
}

// One locked load, change and save of the journal; the change says whether to save.
template <class Change>
void change_journal(const FbDirs& dirs, Change&& change) {
  // Held until return, so no other holder of the lock can save between this load and this save and
  // then have its change overwritten.
  auto hold = lock();
  Journal journal = store::load_journal_in(dirs);
  // A change that returns false leaves the file untouched.
  if (change(journal)) (void)store::save_journal_in(dirs, journal);
}

// Device and inode catch a file replaced under the same path, size and modification time catch one
// rewritten in place. Access time is left out, since reading the file may itself move it.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

fs::path dir_of(const FbDirs& dirs, bool is_answer, std::int64_t thread_id, std::int64_t n,
                std::int64_t answer_id) {
  // With thread_id 12 and n 3 this gives "12/v3", and with answer_id 7 "12/v3/answer-7"; answer_id
  // is ignored unless is_answer is set.
  std::string rel = std::to_string(thread_id) + "/v" + std::to_string(n);
  if (is_answer) rel += "/answer-" + std::to_string(answer_id);
  return dirs.files / rel;
}

std::optional<DlJob> get_dl(const FbDirs& dirs, DlKind kind, std::int64_t id) {
  auto hold = lock();
  Journal journal = store::load_journal_in(dirs);
  // The first match is moved out, which costs the journal nothing: this copy is local and is not
  // saved.
  for (DlJob& job : journal.dls)
    if (job.kind == kind && job.id == id) return std::move(job);
  return std::nullopt;
}

std::optional<UpJob> get_up(const FbDirs& dirs, const std::string& id) {
  auto hold = lock();
  Journal journal = store::load_journal_in(dirs);
  for (UpJob& job : journal.ups)
    if (job.id == id) return std::move(job);
  return std::nullopt;
}

Outcome dl_fail(const FbCtx& ctx, DlKind kind, std::int64_t id, const FbError& error) {
  // A job dropped while its download ran is not found here. Nothing is saved then, but the event
  // and the outcome still follow.
  change_journal(ctx.dirs, [&](Journal& journal) {
    for (DlJob& job : journal.dls) {
      if (job.kind != kind || job.id != id) continue;
      ++job.fails;
      job.last_err = error.code;
      return true;
    }
    return false;
  });
  ctx.event("dl-fail",
            json{{"kind", kind_text(kind)}, {"id", id}, {"err", api::write_error(error)}});
  // Both kinds are transient, but the tally in the loop ends a run only for codes that start with
  // "net:", so after a disk failure the next download is still tried.
  if (api::transient(error) || error.code.starts_with("disk:"))
    return Outcome::transient(error.code);
  return Outcome::lasting(error.code);
}

void drop_dl(const FbDirs& dirs, DlKind kind, std::int64_t id) {
  change_journal(dirs, [&](Journal& journal) {
    std::erase_if(journal.dls, [&](const DlJob& job) { return job.kind == kind && job.id == id; });
    return true;
  });
}

void drop_up(const FbDirs& dirs, const std::string& id) {
  change_journal(dirs, [&](Journal& journal) {
    std::erase_if(journal.ups, [&](const UpJob& job) { return job.id == id; });
    return true;
  });
}

void drop_msg(const FbDirs& dirs, const std::string& id) {
  change_journal(dirs, [&](Journal& journal) {
    std::erase_if(journal.msgs, [&](const MsgJob& job) { return job.id == id; });
    return true;
  });
}

void mark_seen(const FbDirs& dirs, std::int64_t thread_id, std::int64_t at) {
  auto hold = lock();
  Cache cache = store::load_cache_in(dirs);
  const std::string key = std::to_string(thread_id);
  // A thread without a mark gets one of 0 here, so the maximum below also covers the first call.
  // With 500 stored, a late call with 300 leaves 500.
  std::int64_t& seen = cache.seen[key];
  seen = std::max(seen, at);
  // The counters are cleared even when the mark did not move; a thread that is not cached only
  // gets its mark.
  if (auto thread = cache.threads.find(key); thread != cache.threads.end())
    store::clear_unread(thread->second);
  (void)store::save_cache_in(dirs, cache);
}

bool enqueue_dl(const FbDirs& dirs, DlKind kind, std::int64_t id, std::int64_t thread_id,
                std::int64_t n, std::optional<std::int64_t> expires_at) {
  // The search for a duplicate and the append share one hold, so two calls at the same time cannot
  // both find the job absent and queue it twice.
  auto hold = lock();
  Journal journal = store::load_journal_in(dirs);
  for (const DlJob& job : journal.dls)
    if (job.kind == kind && job.id == id) return false;
  DlJob job;
  job.kind = kind;
  job.id = id;
  job.thread_id = thread_id;
  job.n = n;
  job.expires_at = expires_at;
  job.created_at = now();
  journal.dls.push_back(std::move(job));
  (void)store::save_journal_in(dirs, journal);
  actionlog::note("review", "net", "fb.dl.queue",
                  "kind=" + std::string(kind_text(kind)) + " id=" + std::to_string(id));
  return true;
}

std::expected<std::string, FbError> enqueue_message(const fs::path& engine_dir,
                                                    MsgRequest request) {
  // Counted before the text is moved into the job, because the log note further down reports the
  // length and not the text.
  const std::size_t chars = text::char_count(request.text);
  if (chars < 1 || chars > 4000 || request.thread_id <= 0)
    return std::unexpected(local_error("bad_request"));
  MsgJob job;
  job.id = store::new_uuid();
  // The idempotency key starts as the job's own UUID, a form the journal loader accepts, so later
  // loads keep it.
  job.idem = job.id;
  job.thread_id = request.thread_id;
  job.text = std::move(request.text);
  job.version_id = request.version_id;
  job.anchor = std::move(request.anchor);
  job.created_at = now();
  const FbDirs dirs = dirs_of(engine_dir);
  auto hold = lock();
  Journal journal = store::load_journal_in(dirs);
  // Copied, not moved, because job.id is still returned after the save.
  journal.msgs.push_back(job);
  if (!store::save_journal_in(dirs, journal)) return std::unexpected(local_error("disk:io"));
  actionlog::note("review", "net", "fb.msg.queue", "chars=" + std::to_string(chars));
  return job.id;
}

void audit_registry(const fs::path& engine_dir) {
  const FbDirs dirs = dirs_of(engine_dir);
  // This copy serves twice: as the list of entries to hash, and as the state each entry must still
  // have before it is marked.
  Registry before;
  {
    auto hold = lock();
    before = store::load_registry_in(dirs);
  }
  // The hashing runs without the lock: the page's commands never wait behind it.
  std::vector<std::string> changed;
  // Only entries recorded as Ok are hashed, so one already marked is not looked at again and does
  // not return to Ok here.
  for (const auto& [key, entry] : before.items)
    if (entry.local == LocalState::Ok &&
        store::local_state_of(entry, Check::Deep) != LocalState::Ok)
      changed.push_back(key);
  if (changed.empty()) return;
  auto hold = lock();
  Registry registry = store::load_registry_in(dirs);
  bool marked = false;
  for (const std::string& key : changed) {
    auto now_there = registry.items.find(key);
    // An entry written anew meanwhile (a fresh download) is not the one that was checked.
    if (now_there == registry.items.end() || now_there->second != before.items.at(key)) continue;
    now_there->second.local =
        now_there->second.server_expired ? LocalState::Gone : LocalState::Missing;
    marked = true;
  }
  // Nothing is written when each changed entry was removed or replaced during the hashing.
  if (marked) (void)store::save_registry_in(dirs, registry);
}

std::expected<UpSrc, FbError> source_of(const SendFile& file) {
  struct stat before {
  }, after{};
  // stat follows symbolic links, so a link to a regular file passes, while a directory, a pipe or
  // a missing path is refused.
  if (::stat(file.path.c_str(), &before) != 0 || !S_ISREG(before.st_mode))
    return std::unexpected(local_error("local:changed"));
  auto digest = sha256::file_hex(file.path);
  // A file written to while it was read has no one size and digest to record.
  if (!digest || ::stat(file.path.c_str(), &after) != 0 || !same_file(before, after))
    return std::unexpected(local_error("local:changed"));
  UpSrc src;
  src.path = file.path;
  // Set before the media type, which is derived from this cleaned name when the given type is
  // blank.
  src.name = rules::safe_file_name(file.path);
  src.mime =
      text::trim_unicode(file.mime).empty() ? std::string(mime_for_name(src.name)) : file.mime;
  // Taken from the first stat, which the comparison above found equal to the second, so it is the
  // size of the content that was hashed.
  src.size = static_cast<std::uint64_t>(before.st_size);
  src.sha256 = std::move(*digest);
  src.role = file.role;
  src.item_id = file.item_id;
  // A group id of more than 64 characters is left out without an error; the file is still
  // accepted, only without a group.
  if (file.group_id && text::char_count(*file.group_id) <= 64) src.group_id = file.group_id;
  return src;
}

std::string_view mime_for_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> TYPES{{
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
      {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"json", "application/json"},
      {"zip", "application/zip"},
  }};
  // Only the text after the last dot counts: "a.tar.zip" is a zip, "clip." has an empty extension
  // that matches no entry, and a name without a dot skips the search.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (const auto& [known, mime] : TYPES)
      if (text::same_ascii_nocase(ext, known)) return mime;
  }
  return "application/octet-stream";
}

}  // namespace fb::engine
