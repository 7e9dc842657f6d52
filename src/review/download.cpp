/*
 * Runs one queued download job: asks the server for the file list, fetches what is not yet done
 * into the entry folder, tells the server, records the entry in the registry and drops the job.
 * The journal carries the state between passes and runs: the list, the done marks and the mismatch
 * count are saved as they change, so finished files are not fetched twice. A pass goes from
 * listing to address check, space check, transfer and rename, and a mismatch below the limit
 * starts a new pass. The edits made here hold the engine lock around load, change and save, not
 * during a transfer.
 */
#include "src/review/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <system_error>

#include "src/core/text.h"
#include "src/diag/actionlog.h"
#include "src/net/dl.h"
#include "src/net/netlog.h"
#include "src/review/folder.h"
#include "src/review/inbox.h"
#include "src/review/jobs.h"
#include "src/review/journal.h"
#include "src/review/registry.h"
#include "src/review/rules.h"
#include "src/review/upload.h"
#include "src/review/xfer.h"
#include "src/store/dlhash.h"

namespace fb::engine {

namespace fs = std::filesystem;

namespace {

api::Args args_of(std::int64_t id) {
  api::Args args;
  args.id = id;
  return args;
}

FbError error_of(std::string code, std::string message = {}) {
  FbError e;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

std::string num(std::int64_t v) {
  return std::to_string(v);
}

// One load, change and save of the journal under the engine lock; the change sees the job or
// nullptr when it is gone. A failed save is not the run's concern.
template <class F>
void edit_dl(const FbDirs& dirs, DlKind kind, std::int64_t id, F&& change) {
  // The lock lives until the function returns; without it, an edit saved by another holder between
  // this load and this save would be lost. The pointer handed to the change leads into this local
  // journal and must not be kept.
  auto hold = lock();
  Journal journal = store::load_journal_in(dirs);
  DlJob* found = nullptr;
  for (DlJob& job : journal.dls)
    if (job.kind == kind && job.id == id) {
      found = &job;
      break;
    }
  change(found);
  (void)store::save_journal_in(dirs, journal);
}

// Only a regular file counts: lstat does not follow a link, so a link, a folder or a missing part
// gives 0, as if nothing had been fetched.
std::uint64_t part_length(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Hex digests may differ in letter case, so "AB" equals "ab".
bool same_sum(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_lower(a) == text::to_lower(b);
}

// How one file's transfer ended.
struct FileEnd {
  // Done is the default, so an empty FileEnd means success; `error` is filled only for Failed.
  enum class Kind { Done, Mismatch, Failed } kind = Kind::Done;
  FbError error;
};

// The fetch's failure as the job records it: a status outside 2xx is "net:other", a local file
// error "disk:io", a network failure keeps its code. A body of the wrong size is a wrong file.
FileEnd map_failure(const dl::DlErr& e) {
  using K = dl::DlErr::Kind;
  if (e.kind == K::Status)
    return {FileEnd::Kind::Failed, error_of("net:other", "HTTP " + std::to_string(e.status))};
  if (e.kind == K::Io) return {FileEnd::Kind::Failed, error_of("disk:io", e.io_text)};
  const std::string code = e.code();
  // Mismatch makes run_download delete the part and count a try, while Failed goes to dl_fail with
  // its code.
  if (code.starts_with("dl:sum:") || code == dl::SIZE) return {FileEnd::Kind::Mismatch, {}};
  if (code.starts_with("net:")) return {FileEnd::Kind::Failed, error_of(code)};
  // A short or empty answer: the part stays and the next run resumes it.
  return {FileEnd::Kind::Failed, error_of("net:other", code)};
}

// A listed file of no bytes is made without a request; its digest is still the judge.
FileEnd make_empty(const fs::path& final_path, const DlFile& file) {
  // A hasher fed nothing gives the digest of empty input, so a different listed digest is a
  // mismatch before any file is made.
  if (!same_sum(sha256::download_hasher()->hex(), file.sha256))
    return {FileEnd::Kind::Mismatch, {}};
  // O_TRUNC empties a file left from before, and O_NOFOLLOW makes the open fail when the final
  // name is a symbolic link. The file is made under its final name, so the caller skips the
  // rename.
  const int fd =
      ::open(final_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 || ::close(fd) != 0)
    return {FileEnd::Kind::Failed, error_of("disk:io", std::generic_category().message(errno))};
  return {};
}

FileEnd transfer(const std::string& url, const std::string& pin, const fs::path& part,
                 const DlFile& file, DlProgress& progress) {
  // The bytes go to the part path, and the caller gives the file its final name only after Done.
  // The progress callback refers to `progress` and `got` counts this file alone; dl_progress adds
  // the files done before.
  dl::Spec spec;
  spec.url = url;
  spec.part = part;
  spec.label = "фидбэк: файл " + num(file.file_id);
  if (!pin.empty()) spec.pins.push_back(pin);
  spec.expected_size = file.size;
  spec.expected_sha256 = file.sha256;
  spec.make_hasher = sha256::download_hasher;
  spec.on_progress = [&](std::uint64_t got, std::uint64_t) { dl_progress(progress, got); };
  auto got = dl::fetch(spec);
  if (!got) return map_failure(got.error());
  return {};
}

// A rule of its own for the names: each one different, and more than one list element with the
// same safe name each get their file id in front, until no two share a name.
std::vector<std::string> unique_names(const std::vector<DlFile>& files) {
  std::vector<std::string> names;
  std::vector<bool> prefixed(files.size(), false);
  for (const DlFile& f : files) names.push_back(rules::safe_file_name(f.name));
  // A new prefix can itself cause a clash, so the names are grouped again each round. Take ids 7
  // and 9 with the safe name a.txt and id 3 with 7-a.txt: the first round gives 7-a.txt, 9-a.txt
  // and 7-a.txt, the second turns id 7's name into 7-7-a.txt and leaves id 3's alone, and the
  // third finds no clash.
  for (int round = 0; round < 3; ++round) {
    std::map<std::string, std::vector<std::size_t>> by_name;
    for (std::size_t i = 0; i < names.size(); ++i) by_name[names[i]].push_back(i);
    bool clash = false;
    for (const auto& [name, at] : by_name) {
      if (at.size() < 2) continue;
      clash = true;
      bool any_prefixed = false;
      for (std::size_t i : at) any_prefixed = any_prefixed || prefixed[i];
      // A prefixed name that met a plain one takes another prefix; the plain one stays.
      for (std::size_t i : at)
        if (round == 0 || !any_prefixed || prefixed[i]) {
          names[i] = num(files[i].file_id) + "-" + names[i];
          prefixed[i] = true;
        }
    }
    if (!clash) return names;
  }
  // Repeated file ids cannot be told apart by id: the position decides.
  for (std::size_t i = 0; i < names.size(); ++i)
    names[i] = std::to_string(i) + "-" + num(files[i].file_id) + "-" +
               rules::safe_file_name(files[i].name);
  // The leading position differs for each element: two files with id 7 and the safe name a.txt end
  // as 0-7-a.txt and 1-7-a.txt.
  return names;
}

}  // namespace

// A name can depend on the other files in the list, so an earlier .part is found again only while
// the listing still leads to the same name.
std::vector<std::string> local_names(const std::vector<DlFile>& files) {
  return unique_names(files);
}

void dl_progress(DlProgress& p, std::uint64_t got) {
  const std::uint64_t so_far = p.done_before + got;
  // The percent is rounded down: 100 bytes done before, 50 got and a total of 600 give 150 * 100 /
  // 600 = 25. A total of 0 counts as 100, which avoids a division by zero.
  const std::int64_t pct = p.total > 0 ? static_cast<std::int64_t>(so_far * 100 / p.total) : 100;
  // An event goes out only when the whole percent changes, however often the fetch calls back.
  if (pct == p.last_pct) return;
  p.last_pct = pct;
  if (p.ctx)
    p.ctx->event("progress", json{{"dir", "dl"},
                                  {"kind", kind_text(p.kind)},
                                  {"id", p.id},
                                  {"pct", pct},
                                  {"got", so_far},
                                  {"total", p.total}});
}

// Returns the file count first and the bytes second, with subfolders added by recursion. A folder
// that cannot be opened gives 0 and 0; an entry whose lstat fails is counted but adds no bytes.
std::pair<std::uint64_t, std::uint64_t> dir_bytes(const fs::path& folder) {
  std::pair<std::uint64_t, std::uint64_t> out{0, 0};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_entry& entry : it) {
    std::error_code e2;
    if (entry.is_directory(e2)) {
      auto [files, bytes] = dir_bytes(entry.path());
      out.first += files;
      out.second += bytes;
      continue;
    }
    ++out.first;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0)
      out.second += static_cast<std::uint64_t>(st.st_size);
  }
  return out;
}

Outcome run_download(const FbCtx& ctx, DlKind kind, std::int64_t id) {
  const bool is_answer = kind == DlKind::Answer;
  // A pass either returns or, after a mismatch below the limit, starts again with the job and the
  // listing read afresh. A job removed in the meantime ends the run as done.
  for (;;) {
    auto job = get_dl(ctx.dirs, kind, id);
    if (!job) return Outcome::done();
    // Held after its mismatches: fetching the whole file again each pass would not mend it.
    if (job->fails >= SUM_TRIES && job->last_err == "sha256") return Outcome::lasting("sha256");

    auto reply = ctx.api.call(is_answer ? api::ANSWER_FILES : api::VERSION_FILES, args_of(id));
    // A failed call and an answer that cannot be read both become the listing's error, so the
    // branch below handles them alike.
    std::expected<Files, FbError> listing =
        reply ? api::read_files(*reply)
              : std::expected<Files, FbError>(std::unexpected(reply.error()));
    if (!listing) {
      const FbError& e = listing.error();
      if (e.code == "expired") {
        // The expiry is marked before the job is dropped, so a run cut off between the two still
        // has its job and can repeat the step.
        mark_server_expired(ctx.dirs, kind, id, job->thread_id, job->n);
        drop_dl(ctx.dirs, kind, id);
        ctx.event("dl-gone",
                  json{{"kind", kind_text(kind)}, {"id", id}, {"thread_id", job->thread_id}});
        return Outcome::done();
      }
      // An id the server does not know drops the job without a mark or an event.
      if (e.code == "not_found") {
        drop_dl(ctx.dirs, kind, id);
        return Outcome::done();
      }
      return dl_fail(ctx, kind, id, e);
    }

    // One element per listed file, in the listing's order, so `files`, `pins`, `names` and
    // `listing->files` share an index. A done mark carries over only when id and digest both
    // match; a file with a new digest is fetched again.
    std::vector<DlFile> files;
    for (const RemoteFile& r : listing->files) {
      DlFile f{r.file_id, r.name, r.mime, r.role, r.item_id, r.group_id, r.size, r.sha256, false};
      for (const DlFile& old : job->files)
        if (old.file_id == f.file_id && old.done && old.sha256 == f.sha256) f.done = true;
      files.push_back(std::move(f));
    }
    // Every address passes the grant rule before a byte is fetched.
    std::vector<std::string> pins(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].done || files[i].size == 0) continue;
      auto pin = check_address(listing->files[i].url, "dl:bad_url");
      if (!pin) return dl_fail(ctx, kind, id, pin.error());
      pins[i] = std::move(*pin);
    }
    // The merged list is saved before the first transfer, because the done marks set later look
    // for their file in the journal's list.
    edit_dl(ctx.dirs, kind, id, [&](DlJob* queued) {
      if (!queued) return;
      queued->files = files;
      queued->layout = listing->layout;
    });

    const fs::path folder = dir_of(ctx.dirs, is_answer, job->thread_id, job->n, id);
    const std::vector<std::string> names = local_names(files);
    // Only the bytes still to come count: a file of 1000 with a part of 400 adds 600, and a part
    // as large as the file adds nothing.
    std::uint64_t need = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].done) continue;
      const std::uint64_t have = part_length(folder / (names[i] + ".part"));
      if (files[i].size > have) need += files[i].size - have;
    }
    // The sum would wrap round for a huge listed size and pass the check, so it stops at the
    // largest value instead.
    const std::uint64_t wanted = need > std::numeric_limits<std::uint64_t>::max() - SPACE_RESERVE
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : need + SPACE_RESERVE;
    // When the free space cannot be read, the check is skipped and the run goes on.
    if (auto avail = xfer::free_bytes(folder); avail && *avail < wanted) {
      (void)store::mark_no_space(ctx.dirs, kind, id);
      // The log gives the bytes still to fetch, in whole units of 2^20 rounded down; the event's
      // need_bytes also includes the reserve.
      actionlog::note(
          "review", "net", "fb.disk.low",
          "need_mb=" + std::to_string(need >> 20) + " free_mb=" + std::to_string(*avail >> 20),
          false);
      FbError e = error_of("disk:low");
      e.data = json{{"need_bytes", wanted}, {"free_bytes", *avail}};
      ctx.event("dl-fail",
                json{{"kind", kind_text(kind)}, {"id", id}, {"err", api::write_error(e)}});
      return Outcome::transient("disk:low");
    }
    edit_dl(ctx.dirs, kind, id, [&](DlJob* queued) {
      if (queued) queued->no_space = false;
    });

    DlProgress progress;
    progress.ctx = &ctx;
    progress.kind = kind;
    progress.id = id;
    // The total includes files already done, whose bytes come back in through done_before.
    for (const DlFile& f : files) progress.total += f.size;
    bool again = false;
    for (std::size_t i = 0; i < files.size() && !again; ++i) {
      DlFile& f = files[i];
      if (f.done) continue;
      const fs::path final_path = folder / names[i];
      const fs::path part = folder / (names[i] + ".part");
      // Whatever the names became, nothing lands outside the entry folder.
      if (final_path.parent_path() != folder || !folder::is_inside(final_path, folder) ||
          !folder::is_inside(part, folder))
        return dl_fail(ctx, kind, id, error_of("disk:io", "name"));
      progress.done_before = 0;
      for (const DlFile& g : files)
        if (g.done) progress.done_before += g.size;
      const std::uint64_t offset = part_length(part);
      if (offset > 0)
        actionlog::note("review", "net", "fb.dl.resume",
                        "file=" + num(f.file_id) + " from=" + std::to_string(offset));
      // No percent equals -1, so the first call for each file sends an event even if the percent
      // has not moved.
      progress.last_pct = -1;

      FileEnd end;
      if (f.size == 0) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        end = ec ? FileEnd{FileEnd::Kind::Failed, error_of("disk:io", ec.message())}
                 : make_empty(final_path, f);
        // Without a fetch there is no progress callback, so the step is reported here.
        if (end.kind == FileEnd::Kind::Done) dl_progress(progress, 0);
      } else {
        end = transfer(listing->files[i].url, pins[i], part, f, progress);
      }
      switch (end.kind) {
        case FileEnd::Kind::Failed:
          return dl_fail(ctx, kind, id, end.error);
        case FileEnd::Kind::Mismatch: {
          std::error_code ec;
          fs::remove(part, ec);
          // Stays 1 when the job has left the journal and there is no count to raise.
          std::uint32_t fails = 1;
          edit_dl(ctx.dirs, kind, id, [&](DlJob* queued) {
            if (!queued) return;
            fails = ++queued->fails;
            queued->last_err = "sha256";
          });
          actionlog::note("review", "net", "fb.dl.mismatch",
                          "file=" + num(f.file_id) + " try=" + std::to_string(fails), false);
          if (fails >= SUM_TRIES) return Outcome::lasting("sha256");
          // The `continue` belongs to the for loop, whose condition ends it once `again` is set;
          // the next pass then skips the files already done.
          again = true;
          continue;
        }
        case FileEnd::Kind::Done:
          break;
      }
      // The done mark follows the rename, so a run cut off between the two fetches the file again
      // instead of recording one that is not in place.
      if (f.size > 0 && ::rename(part.c_str(), final_path.c_str()) != 0)
        return dl_fail(ctx, kind, id, error_of("disk:io", std::generic_category().message(errno)));
      f.done = true;
      edit_dl(ctx.dirs, kind, id, [&](DlJob* queued) {
        if (!queued) return;
        for (DlFile& q : queued->files)
          if (q.file_id == f.file_id) q.done = true;
      });
    }
    if (again) continue;

    // If this call fails, the registry is not yet touched and the files are already marked done,
    // so a later run of the job skips their transfers and comes back here.
    auto told =
        ctx.api.call(is_answer ? api::ANSWER_DOWNLOADED : api::VERSION_DOWNLOADED, args_of(id));
    if (!told) return dl_fail(ctx, kind, id, told.error());

    actionlog::note("review", "net", "fb.dl.done",
                    "kind=" + std::string(kind_text(kind)) + " id=" + num(id) +
                        " files=" + std::to_string(files.size()));
    {
      // One hold covers load and save, so no other holder's registry edit is lost. `previous` is
      // read only before the new entry is stored under the same key.
      auto hold = lock();
      Registry registry = store::load_registry_in(ctx.dirs);
      const RegEntry* previous = registry.get(kind, id);
      RegEntry entry;
      entry.kind = kind;
      entry.id = id;
      entry.thread_id = job->thread_id;
      entry.n = job->n;
      entry.dir = text::to_valid_utf8(folder.native());
      for (std::size_t i = 0; i < files.size(); ++i) {
        const DlFile& f = files[i];
        entry.files.push_back(RegFile{f.name, text::to_valid_utf8((folder / names[i]).native()),
                                      f.size, f.sha256, f.role, f.item_id, f.group_id});
      }
      entry.layout = listing->layout;
      // The job's expiry wins, then that of the earlier entry, else there is none.
      entry.expires_at = job->expires_at ? job->expires_at
                         : previous      ? previous->expires_at
                                         : std::nullopt;
      entry.server_expired = false;
      entry.local = LocalState::Ok;
      // A repeated download keeps the time of the first one; a clock before zero is stored as 0.
      entry.downloaded_at = previous && previous->downloaded_at > 0
                                ? previous->downloaded_at
                                : std::max<std::int64_t>(0, now());
      registry.items[Registry::key_of(kind, id)] = std::move(entry);
      (void)store::save_registry_in(ctx.dirs, registry);
    }
    // The job goes only after the registry save was tried, and after the block above has released
    // the lock.
    drop_dl(ctx.dirs, kind, id);
    ctx.event(
        "dl-done",
        json{{"kind", kind_text(kind)}, {"id", id}, {"thread_id", job->thread_id}, {"n", job->n}});
    return Outcome::done();
  }
}

}  // namespace fb::engine
