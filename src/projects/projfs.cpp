/*
 * Does the disk work behind the page's project-folder commands. Text from the page becomes a
 * file-system path in page_path, and paths go back as text through path_text. New content is
 * written to a flushed temporary file in the destination folder and then moved onto its real name,
 * so a half-written file does not appear under that name. The writing code notes the paths it
 * touches in one process-wide table guarded by a mutex, and an OwnWriteScope keeps the notes of
 * its thread fresh until it ends. Link files are written by write_link and read by resolve_link,
 * and both tree walks share FolderWalk's set of folders already visited. Failures travel up as
 * std::expected carrying a text, with system error numbers turned into text by os_fail.
 */
#include "src/projects/projfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <utility>

#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/files/files.h"
#include "src/store/digest.h"
#include "src/store/storage.h"

namespace projfs {
namespace {

// U+FFFD in UTF-8. page_path takes it as the sign that a text may have lost the original bytes of
// a name.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr auto kEchoWindow = std::chrono::seconds(1);
// Must stay longer than kEchoWindow: a note may be dropped only once it is too old to mark an
// echo.
constexpr auto kNoteLife = std::chrono::seconds(5);

// Takes the error number as a value, so a caller that cleans up first has to save errno before the
// cleanup call can change it.
std::unexpected<std::string> os_fail(int err) {
  return std::unexpected(storage::os_error(err));
}

// unique_ptr does not call its deleter on null, so a failed opendir can be held in a DirPtr and
// tested afterwards.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The tests run left to right and stop at the terminator, so a one-character name is not read past
// its end. A name such as "..a" is not matched.
bool is_dot_entry(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// The path without trailing separators ("/" stays "/").
fs::path without_trailing_slash(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(std::move(s));
}

// The last component the way a file name is meant: trailing separators ignored, none for "."
// and "..".
std::optional<fs::path> file_name_of(const fs::path& p) {
  // filename() of "a/b/" is empty, so the separators go first and the answer is "b".
  fs::path name = without_trailing_slash(p).filename();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name;
}

// An inode number repeats across file systems, so only the pair with the device identifies a file.
struct FileId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const FileId&) const = default;
};

std::optional<FileId> id_of(const fs::path& p, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// A dangling link or an entry that cannot be examined counts as not a folder.
bool is_dir_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A temporary file beside the target with the bytes in it, flushed to the device; the name is
// noted before the file appears and again once it is written.
std::expected<fs::path, int> flushed_temp(const fs::path& dir, std::string_view bytes) {
  // A bare file name has an empty parent path, which stands for the current folder.
  auto made = storage::create_unique_noted(dir.empty() ? fs::path(".") : dir, ".tmp", "", 0666,
                                           [](const fs::path& p) { note_own_write(p); });
  if (!made) return std::unexpected(made.error());
  int err = storage::write_all(made->fd, bytes);
  if (err == 0) err = storage::sync_fd(made->fd);
  note_own_write(made->path);
  // close is the left operand, so it runs whatever happened before. Its own error counts only when
  // the write and the flush succeeded, which keeps the first error as the one reported.
  if (::close(made->fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(made->path.c_str());
    return std::unexpected(err);
  }
  // From here the caller owns the temporary file and has to move it or unlink it.
  return made->path;
}

// Builds the sort keys of projfs_scan. Plain ASCII names, checked byte by byte, take the short
// way; one byte of 0x80 or more sends the whole name through text::to_lower.
std::string ascii_or_full_lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return text::to_lower(s);
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the local tm instead of a buffer shared between threads. The result is 8
  // digits, a dash and 6 digits, which fits the 32 bytes with its terminator.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// The name of a fresh file for data the page generated: the prefix and the extension come from
// the page's name, the rest from the clock and the content.
std::string fresh_name(const std::string& name, std::string_view bytes) {
  const std::string lower = text::to_lower(name);
  // rfind with position 0 is a starts-with test. "Merge_1.PNG" gives the prefix "merge" and the
  // extension "png"; "x" gives "gen" and the default "png".
  const char* prefix = lower.rfind("merge", 0) == 0 ? "merge" : "gen";
  std::string ext = "png";
  std::string_view last(name);
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  // Only the last component is searched, so a dot in a folder name is not taken for an extension.
  // The dot > 0 test leaves ".jpg" with the default, and "a." also keeps it because nothing
  // follows the dot.
  if (auto dot = last.rfind('.'); dot != std::string_view::npos && dot > 0) {
    std::string_view e = last.substr(dot + 1);
    bool clean = text::is_valid_utf8(e) && std::none_of(e.begin(), e.end(), [](char c) {
                   return static_cast<unsigned char>(c) < 0x20 || c == '\\';
                 });
    if (clean && !e.empty()) ext = text::to_lower(e);
  }
  // The hash part separates different contents made within one second. The same name and bytes
  // within that second give the same file name again, which put_file answers with the file already
  // there.
  return std::string(prefix) + "-" + local_stamp() + "-" + media::hash_name(bytes).substr(0, 6) +
         "." + ext;
}

// Checks a name meant to be one component: a separator would move the entry to another folder. The
// loop covers the whole view, so a NUL in the middle is found too.
bool name_refused(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  for (char c : name) switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '<':
      case '>':
      case '|':
      case '"':
      case '\0':
        return true;
      default:
        break;
    }
  return false;
}

// Strips every trailing ".vornlink".
std::string shown_link_name(std::string name) {
  constexpr std::string_view tail = ".vornlink";
  // The loop repeats for doubled endings: "a.vornlink.vornlink" becomes "a".
  while (name.size() >= tail.size() &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
    name.resize(name.size() - tail.size());
  return name;
}

// Returns the number of link files written for this folder and everything below it. The first
// failure ends the whole walk, and the links written up to then stay.
std::expected<std::uint32_t, std::string> link_tree_in(const fs::path& src, const fs::path& dest,
                                                       FolderWalk& walk) {
  // The destination is made before the source is listed, so an empty source folder still appears
  // in the mirror. It also has to exist before walk.mark, which reads its device and inode.
  if (int err = make_dirs_noted(dest); err != 0) return os_fail(err);
  note_own_write(dest);
  walk.mark(dest);
  DirPtr d(::opendir(src.c_str()));
  if (!d) return os_fail(errno);
  std::uint32_t count = 0;
  while (dirent* e = ::readdir(d.get())) {
    if (is_dot_entry(e->d_name)) continue;
    const fs::path entry = src / e->d_name;
    if (FolderWalk::is_folder(entry)) {
      // A folder already walked, or a link leading outside the top, is left out without an error
      // and adds nothing to the count.
      if (!walk.enter(entry)) continue;
      auto sub = link_tree_in(entry, dest / e->d_name, walk);
      if (!sub) return sub;
      count += *sub;
      continue;
    }
    // An entry that is itself a link file is replaced by its target, so links do not chain: a link
    // to "/m/a.wav" yields another link to "/m/a.wav", not a link to a link.
    auto lf = resolve_link(entry);
    auto made = write_link(dest, lf ? fs::path(lf->target) : entry);
    if (!made) return std::unexpected(made.error());
    ++count;
  }
  return count;
}

void relink_in(const fs::path& dir, std::vector<std::string>& out, FolderWalk& walk) {
  DirPtr d(::opendir(dir.c_str()));
  // A folder that cannot be opened adds nothing, and the walk goes on with its siblings.
  if (!d) return;
  while (dirent* e = ::readdir(d.get())) {
    if (is_dot_entry(e->d_name)) continue;
    const fs::path entry = dir / e->d_name;
    if (FolderWalk::is_folder(entry)) {
      if (walk.enter(entry)) relink_in(entry, out, walk);
      continue;
    }
    if (auto lf = resolve_link(entry))
      out.push_back(lf->target);
    else
      out.push_back(path_text(entry));
  }
}

}  // namespace

bool inside_or_same(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  // weakly_canonical resolves links in the part that exists and keeps the rest as text, so a
  // destination that has not been made yet can be compared. If resolving fails, the purely textual
  // normal form is used.
  fs::path a = fs::weakly_canonical(fs::absolute(inner, ec), ec);
  if (ec) a = fs::absolute(inner).lexically_normal();
  fs::path b = fs::weakly_canonical(fs::absolute(outer, ec), ec);
  if (ec) b = fs::absolute(outer).lexically_normal();
  // A trailing separator would add an empty last component and make equal folders differ.
  a = without_trailing_slash(a);
  b = without_trailing_slash(b);
  // Compares whole components, so "/a/bc" is not inside "/a/b" as a plain prefix test would say.
  // Running out of inner components first means inner lies above outer.
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai)
    if (ai == a.end() || *ai != *bi) return false;
  return true;
}

int make_dirs_noted(const fs::path& dir) {
  // The missing folders have to be collected before anything is made. With only "a" present,
  // "a/b/c" gives "a/b/c" and "a/b".
  std::vector<fs::path> missing;
  struct stat st {};
  for (fs::path p = without_trailing_slash(dir); !p.empty(); p = p.parent_path()) {
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The root is its own parent, so without this the loop would not end there. A relative path
    // ends the loop through its empty parent instead.
    if (p == p.parent_path()) break;
  }
  for (const auto& p : missing) note_own_write(p);
  int err = storage::create_dir_all(dir);
  for (const auto& p : missing) note_own_write(p);
  return err;
}

// ---- Paths ----------------------------------------------------------------------------------

std::string path_text(const fs::path& path) {
  return storage::path_text(path);
}

std::expected<fs::path, std::string> page_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return os_fail(EINVAL);
  fs::path given{std::string(text)};
  struct stat st {};
  // The text is used as it stands when it has no U+FFFD, or when an entry with exactly this name
  // exists, since a real name may contain that character.
  if (text.find(kReplacement) == std::string_view::npos || ::lstat(given.c_str(), &st) == 0)
    return given;
  // Rebuilds the path from the root down, because each component has to be looked up in the real
  // folder found for the ones before it. For a relative path the start is empty.
  fs::path out = given.root_path();
  for (const auto& part : given.relative_path()) {
    fs::path next = out / part;
    const std::string& piece = part.native();
    if (piece.find(kReplacement) != std::string::npos && ::lstat(next.c_str(), &st) != 0) {
      DirPtr d(::opendir(out.empty() ? "." : out.c_str()));
      // When the folder cannot be opened or no entry reads the same, the component stays as given
      // and the caller's own operation reports the missing path. If several names read the same,
      // the first one listed wins.
      while (d) {
        dirent* e = ::readdir(d.get());
        if (!e) break;
        if (text::to_valid_utf8(e->d_name) == piece) {
          next = out / e->d_name;
          break;
        }
      }
    }
    out = std::move(next);
  }
  return out;
}

std::optional<std::string> extension_of(const fs::path& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  const std::string& n = name->native();
  auto dot = n.rfind('.');
  // ".bashrc" has no extension, "a.tar.gz" has "gz", and "a." has an empty one, which differs from
  // none. Letter case is kept.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return n.substr(dot + 1);
}

std::optional<fs::path> same_file_in(const fs::path& dir, const std::string& name,
                                     std::uint64_t size) {
  fs::path p = dir / name;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Only the size is compared; equal size does not mean equal content.
  if (static_cast<std::uint64_t>(st.st_size) != size) return std::nullopt;
  return p;
}

// ---- Own writes -----------------------------------------------------------------------------

void OwnWrites::note(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  drop_old(now);
  // Assigning also ends a hold: the far-future time set by hold is replaced by a real one.
  notes_[key] = now;
}

void OwnWrites::note_all(const std::vector<std::string>& keys, Clock::time_point now) {
  std::lock_guard lock(mu_);
  drop_old(now);
  for (const auto& key : keys) notes_[key] = now;
}

void OwnWrites::drop_old(Clock::time_point now) {
  // A key noted at 10 s survives a note made at 14.9 s and goes at one made at 15 s.
  std::erase_if(notes_, [&](const auto& kv) { return now - kv.second >= kNoteLife; });
}

void OwnWrites::hold(const std::string& key) {
  std::lock_guard lock(mu_);
  // A note from the future is fresh until a later note replaces it, and no age drops it.
  notes_[key] = Clock::time_point::max();
}

// The note is only read, not used up, so several events from one write are all recognised within
// the window.
bool OwnWrites::is_echo(const std::string& key, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (notes_.empty()) return false;
  auto it = notes_.find(key);
  // A note from the future (another thread's clock read racing this one) counts as fresh.
  return it != notes_.end() && now - it->second < kEchoWindow;
}

void OwnWrites::drop_echoes(std::vector<std::string>& paths, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (notes_.empty()) return;
  // Repeats the test of is_echo instead of calling it, because that would lock mu_ a second time
  // and std::mutex is not recursive.
  std::erase_if(paths, [&](const std::string& p) {
    auto it = notes_.find(p);
    return it != notes_.end() && now - it->second < kEchoWindow;
  });
}

std::size_t OwnWrites::size() const {
  std::lock_guard lock(mu_);
  return notes_.size();
}

std::string own_write_key(const fs::path& path) {
  // Normalising is textual: links are not resolved, and a relative and an absolute spelling of one
  // path give different keys. The trailing separator goes separately because lexically_normal
  // keeps it.
  return path_text(without_trailing_slash(path.lexically_normal()));
}

OwnWrites& own_writes() {
  // Never destroyed: the watcher thread may still look notes up while the process exits.
  static auto* table = new OwnWrites;
  return *table;
}

namespace {
// The outermost scope alive on this thread, or null. Being per thread, it leaves the notes of
// other threads with ordinary times.
thread_local OwnWriteScope* running_scope = nullptr;
}

void note_own_write(const fs::path& path) {
  std::string key = own_write_key(path);
  if (running_scope == nullptr) {
    own_writes().note(key, OwnWrites::Clock::now());
    return;
  }
  // The hold comes first because the next line moves the key away. Remembering the key matters:
  // the scope's end turns the hold into a timed note, and without that the path would count as an
  // echo for good.
  own_writes().hold(key);
  running_scope->keys_.push_back(std::move(key));
}

OwnWriteScope::OwnWriteScope() : outermost_(running_scope == nullptr) {
  // An inner scope does not register itself, so its notes collect in the outermost one and stay
  // held until that one ends.
  if (outermost_) running_scope = this;
}

// Has to run on the thread that made the scope, since running_scope is per thread. Duplicate keys
// are harmless, as note_all gives them all the same time.
OwnWriteScope::~OwnWriteScope() {
  if (!outermost_) return;
  running_scope = nullptr;
  own_writes().note_all(keys_, OwnWrites::Clock::now());
}

// ---- Writing --------------------------------------------------------------------------------

std::expected<fs::path, std::string> settle(const fs::path& part, const fs::path& dir,
                                            const std::string& name) {
  // note_own_write is handed over so that the mover can note the names it uses. The result of the
  // folder sync further down is dropped: the file already stands under its name by then.
  auto placed = upload::place_at_free_name(part, dir, name, note_own_write);
  if (!placed) {
    ::unlink(part.c_str());
    return os_fail(placed.error());
  }
  (void)storage::sync_folder(dir.empty() ? fs::path(".") : dir);
  return *placed;
}

std::expected<fs::path, std::string> write_fresh(const fs::path& dir, const std::string& name,
                                                 std::string_view bytes) {
  auto tmp = flushed_temp(dir, bytes);
  if (!tmp) return os_fail(tmp.error());
  // settle removes the temporary file when the move fails, so nothing has to be cleaned up here.
  return settle(*tmp, dir, name);
}

std::expected<void, std::string> write_replace(const fs::path& path, std::string_view bytes) {
  // The temporary file goes into the target's own folder because rename cannot cross file systems.
  // Within one, it swaps the name in a single step, so a reader finds either the old content or
  // the new.
  const fs::path dir = path.parent_path();
  auto tmp = flushed_temp(dir, bytes);
  if (!tmp) return os_fail(tmp.error());
  // The watcher may report the rename before the call returns, so the note has to be there
  // already. The second note, after the rename, starts the window afresh.
  note_own_write(path);
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may set errno itself.
    int err = errno;
    ::unlink(tmp->c_str());
    return os_fail(err);
  }
  note_own_write(path);
  (void)storage::sync_folder(dir.empty() ? fs::path(".") : dir);
  return {};
}

// ---- Link files -----------------------------------------------------------------------------

std::string link_text(std::string_view target) {
  // dump supplies the quotes and escapes. The replace handler turns invalid UTF-8 into U+FFFD,
  // where the default handler would throw.
  const std::string quoted =
      json(std::string(target)).dump(-1, ' ', false, json::error_handler_t::replace);
  return "{\n  \"target\": " + quoted + ",\n  \"kind\": \"" + LINK_KIND + "\"\n}";
}

std::optional<LinkFile> parse_link(std::string_view text) {
  auto v = jsonx::parse_strict(text);
  if (!v) return std::nullopt;
  if (v->is_object()) {
    auto t = v->find("target");
    auto k = v->find("kind");
    // Both members are required. The kind is passed on as found and not compared with LINK_KIND.
    if (t == v->end() || k == v->end() || !t->is_string() || !k->is_string()) return std::nullopt;
    return LinkFile{t->get<std::string>(), k->get<std::string>()};
  }
  if (v->is_array() && v->size() == 2 && (*v)[0].is_string() && (*v)[1].is_string())
    return LinkFile{(*v)[0].get<std::string>(), (*v)[1].get<std::string>()};
  return std::nullopt;
}

std::expected<fs::path, std::string> write_link(const fs::path& dir, const fs::path& target) {
  if (int err = make_dirs_noted(dir); err != 0) return os_fail(err);
  // A target such as "/" or ".." has no last component, hence the fallback name. For "/m/a.wav"
  // the link is "a.wav.vornlink".
  auto last = file_name_of(target);
  const std::string name = (last ? path_text(*last) : std::string("file")) + "." + LINK_EXT;
  const fs::path link = dir / name;
  if (auto w = write_replace(link, link_text(path_text(target))); !w)
    return std::unexpected(w.error());
  return link;
}

std::optional<LinkFile> resolve_link(const fs::path& path) {
  auto ext = extension_of(path);
  if (!ext || *ext != LINK_EXT) return std::nullopt;
  auto bytes = storage::read_bytes(path, storage::Links::Follow, storage::SMALL_READ_CAP);
  // An unreadable file gives none, just as malformed content does, so callers treat it as an
  // ordinary file.
  if (!bytes) return std::nullopt;
  return parse_link(*bytes);
}

fs::path resolved(const fs::path& path) {
  auto lf = resolve_link(path);
  if (!lf) return path;
  // Follows one step only: a target that is itself a link file is returned as it is. If page_path
  // refuses the text, the stored target is used unchanged.
  auto p = page_path(lf->target);
  return p ? *p : fs::path(lf->target);
}

FolderWalk::FolderWalk(const fs::path& top) : top_(top) {
  mark(top);
}

bool FolderWalk::is_folder(const fs::path& entry) {
  return is_dir_followed(entry);
}

// Asking also records: a second call for the same folder answers false. Call it once, just before
// going down.
bool FolderWalk::enter(const fs::path& entry) {
  struct stat own {};
  if (::lstat(entry.c_str(), &own) != 0) return false;
  // A link is followed only to a folder inside the walk's top: one to "/" or to the user's
  // home would take the walk over the whole machine.
  if (S_ISLNK(own.st_mode) && !inside_or_same(entry, top_)) return false;
  struct stat st {};
  if (::stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The key is the folder behind a link, so a link and the real folder share one entry and
  // whichever is listed first is walked.
  return seen_.insert({st.st_dev, st.st_ino}).second;
}

void FolderWalk::mark(const fs::path& dir) {
  // A folder that cannot be examined is not recorded, so mark it after it has been made.
  if (auto id = id_of(dir, true)) seen_.insert({id->dev, id->ino});
}

std::expected<std::uint32_t, std::string> link_tree(const fs::path& src, const fs::path& dest) {
  // Checked before anything is created. With the destination inside the source, the walk would
  // meet its own output.
  if (inside_or_same(dest, src)) return std::unexpected(INSIDE_SOURCE_TEXT);
  FolderWalk walk(src);
  return link_tree_in(src, dest, walk);
}

void relink_folder(const fs::path& dir, std::vector<std::string>& out) {
  FolderWalk walk(dir);
  relink_in(dir, out, walk);
}

// ---- Page commands --------------------------------------------------------------------------

void to_json(json& j, const PathCreated& p) {
  j = json::object();
  j["path"] = p.path;
  j["created"] = p.created;
}

std::expected<PathCreated, std::string> put_file(const std::string& dir_text,
                                                 const std::string& name,
                                                 const std::string& base64_data, bool fresh) {
  // Decoding comes before any folder is made, so bad data leaves nothing on the disk.
  auto bytes = text::base64_decode(base64_data);
  if (!bytes) return std::unexpected(bytes.error());
  auto dir = page_path(dir_text);
  if (!dir) return std::unexpected(dir.error());
  if (int err = make_dirs_noted(*dir); err != 0) return os_fail(err);
  // make_dirs_noted notes only the folders that were missing; this covers one that already stood,
  // since adding a file changes it.
  note_own_write(*dir);
  const std::string file = fresh ? fresh_name(name, *bytes) : files::safe_file_name(name);
  // The read below gets the new content's size as its limit, because a longer file cannot be
  // identical.
  const fs::path plain = *dir / file;
  // Only the plain name is compared: an identical file there is the answer.
  if (auto have = storage::read_bytes(plain, storage::Links::Follow, bytes->size());
      have && *have == *bytes)
    return PathCreated{path_text(plain), false};
  // If "a.png" holds other content, the bytes go to "a (2).png". Putting them again gives "a
  // (3).png", since the numbered names are not compared.
  auto written = write_fresh(*dir, file, *bytes);
  if (!written) return std::unexpected(written.error());
  return PathCreated{path_text(*written), true};
}

std::expected<std::vector<std::string>, std::string> default_folders(const fs::path& root) {
  if (int err = make_dirs_noted(root); err != 0) return os_fail(err);
  std::vector<std::string> made;
  for (const char* name : DEFAULT_FOLDERS) {
    const fs::path sub = root / name;
    note_own_write(sub);
    struct stat st {};
    // Anything standing under the name, even a file, counts as present. Only folders made by this
    // call are returned, and a failure leaves the earlier ones in place.
    if (::lstat(sub.c_str(), &st) != 0) {
      if (int err = storage::create_dir_all(sub); err != 0) return os_fail(err);
      made.push_back(name);
    }
    note_own_write(sub);
  }
  return made;
}

std::expected<PathCreated, std::string> projfs_put(std::string dir, std::string name,
                                                   std::string base64_data,
                                                   std::optional<bool> fresh) {
  return put_file(dir, name, base64_data, fresh.value_or(false));
}

std::expected<void, std::string> projfs_mkdir(std::string path) {
  auto p = page_path(path);
  if (!p) return std::unexpected(p.error());
  if (int err = make_dirs_noted(*p); err != 0) return os_fail(err);
  note_own_write(*p);
  return {};
}

std::expected<std::vector<std::string>, std::string> projfs_default_folders(std::string root) {
  auto p = page_path(root);
  if (!p) return std::unexpected(p.error());
  return default_folders(*p);
}

std::expected<std::string, std::string> projfs_read_save(std::string path) {
  auto p = page_path(path);
  if (!p) return std::unexpected(p.error());
  auto ext = extension_of(*p);
  if (!ext || *ext != SAVE_EXT) return std::unexpected(NOT_A_SAVE_TEXT);
  auto bytes = storage::read_bytes(*p);
  if (!bytes) return os_fail(bytes.error());
  // The result goes out as text, so content that is not valid UTF-8 is refused as an illegal byte
  // sequence instead of being altered.
  if (!text::is_valid_utf8(*bytes)) return os_fail(EILSEQ);
  return std::move(*bytes);
}

std::expected<json, std::string> projfs_stamp(std::string path) {
  auto p = page_path(path);
  if (!p) return std::unexpected(p.error());
  // The stamp of a link file is that of its target, so a change to the real file shows.
  const fs::path file = resolved(*p);
  struct stat st {};
  // A missing file is an answer, null, and not an error.
  if (::stat(file.c_str(), &st) != 0) return json(nullptr);
  std::uint64_t ms = 0;
  // Times before 1970 count as 0, which avoids a negative value wrapping in the unsigned sum. A
  // 10-byte file modified at 12 s and 345678901 ns gives "10-12345".
  if (st.st_mtim.tv_sec >= 0)
    ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  return json(std::to_string(st.st_size) + "-" + std::to_string(ms));
}

std::expected<std::string, std::string> projfs_rename(std::string path, std::string name) {
  // Trimmed before the check, so a name of white space only is refused as empty.
  const std::string wanted(text::trim_unicode(name));
  if (name_refused(wanted)) return std::unexpected(BAD_NAME_TEXT);
  auto given = page_path(path);
  if (!given) return std::unexpected(given.error());
  // With a trailing separator, parent_path of "a/b/" would be "a/b" and the target would land
  // inside the entry being renamed.
  const fs::path from = without_trailing_slash(*given);
  if (from.empty() || from == from.root_path()) return std::unexpected(NO_PARENT_TEXT);
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link, even a dangling one, is renamed and not
  // what it points to.
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(NO_FILE_TEXT);
  const fs::path parent = from.parent_path();
  const fs::path target = parent / wanted;
  if (target == from) return path_text(target);
  note_own_write(target);
  struct stat there {};
  // Three cases follow: the name is free, it is this same entry in another letter case, or
  // something else holds it. "a.txt" to "A.txt" takes the first way where case counts, and the
  // second, through ".A.txt.vorn-rename", where it does not.
  if (::lstat(target.c_str(), &there) != 0) {
    // Nothing there now; the no-replace move keeps a file that appears meanwhile.
    int err = storage::move_no_replace(from, target);
    if (err == EEXIST) return std::unexpected(NAME_TAKEN_TEXT);
    if (err != 0) return os_fail(err);
  } else if (there.st_dev == st.st_dev && there.st_ino == st.st_ino &&
             text::to_lower(path_text(from.filename())) == text::to_lower(wanted)) {
    // The same entry under another spelling (a change of letter case on a volume that ignores
    // case): through a temporary name, so the system does not take the move for a no-op.
    const fs::path step = parent / ("." + wanted + ".vorn-rename");
    note_own_write(step);
    if (::rename(from.c_str(), step.c_str()) != 0) return os_fail(errno);
    struct stat still {};
    if (::lstat(target.c_str(), &still) == 0) {
      // Two entries after all (hard links on a volume that keeps case): put it back.
      (void)::rename(step.c_str(), from.c_str());
      return std::unexpected(NAME_TAKEN_TEXT);
    }
    if (::rename(step.c_str(), target.c_str()) != 0) return os_fail(errno);
  } else {
    return std::unexpected(NAME_TAKEN_TEXT);
  }
  note_own_write(target);
  return path_text(target);
}

std::expected<std::string, std::string> projfs_link(std::string dir, std::string original) {
  auto d = page_path(dir);
  if (!d) return std::unexpected(d.error());
  // The original does not pass through page_path and is stored as given, whether or not it exists,
  // so the NUL check is made here.
  if (original.find('\0') != std::string::npos) return os_fail(EINVAL);
  auto made = write_link(*d, fs::path(original));
  if (!made) return std::unexpected(made.error());
  return path_text(*made);
}

std::expected<std::uint32_t, std::string> projfs_link_tree(std::string src, std::string dest) {
  auto s = page_path(src);
  if (!s) return std::unexpected(s.error());
  auto d = page_path(dest);
  if (!d) return std::unexpected(d.error());
  return link_tree(*s, *d);
}

std::vector<std::string> projfs_resolve(std::vector<std::string> paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (auto& p : paths) {
    auto given = page_path(p);
    std::optional<LinkFile> lf;
    if (given) lf = resolve_link(*given);
    // The output matches the input in length and order. A path that is refused or is no link file
    // comes back unchanged.
    out.push_back(lf ? std::move(lf->target) : std::move(p));
  }
  return out;
}

json projfs_relink_folder(std::vector<std::string> old_paths, std::string new_dir) {
  std::vector<std::string> found;
  // If the folder is refused or cannot be read, nothing is found and each old path gets null.
  if (auto d = page_path(new_dir)) relink_folder(*d, found);
  std::unordered_map<std::string, std::string> by_name;
  for (auto& p : found) {
    auto name = file_name_of(fs::path(p));
    if (!name) continue;
    // try_emplace keeps the first file found under a name and leaves later ones unused. Matching
    // ignores letter case and folders: "/x/Kick.WAV" finds "/y/kick.wav".
    by_name.try_emplace(text::to_lower(name->native()), std::move(p));
  }
  json out = json::array();
  for (auto& old : old_paths) {
    auto name = file_name_of(fs::path(old));
    auto it = by_name.find(name ? text::to_lower(name->native()) : std::string());
    json item = json::object();
    item["old"] = std::move(old);
    item["new"] = it == by_name.end() ? json(nullptr) : json(it->second);
    out.push_back(std::move(item));
  }
  return out;
}

std::expected<json, std::string> projfs_scan(std::string dir_text) {
  auto dir = page_path(dir_text);
  if (!dir) return std::unexpected(dir.error());
  DirPtr d(::opendir(dir->c_str()));
  if (!d) return os_fail(errno);
  // The descriptor belongs to the DIR and is closed with it.
  const int dfd = ::dirfd(d.get());
  std::string prefix = dir->native();
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  constexpr std::string_view link_tail = ".vornlink";
  std::vector<FsNode> nodes;
  std::vector<std::string> keys;
  nodes.reserve(256);
  keys.reserve(256);
  while (dirent* e = ::readdir(d.get())) {
    if (is_dot_entry(e->d_name)) continue;
    struct stat st {};
    // Looks the name up relative to the open folder. Links are not followed, so a link to a folder
    // is listed as a non-folder, and an entry that vanished since it was read is skipped.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string_view raw(e->d_name);
    FsNode n;
    std::string full;
    full.reserve(prefix.size() + raw.size());
    full += prefix;
    full += raw;
    n.name = text::is_valid_utf8(raw) ? std::string(raw) : text::to_valid_utf8(raw);
    n.dir = S_ISDIR(st.st_mode);
    n.size = n.dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    // Only a name ending in ".vornlink" (after a first character) can be a link file.
    if (!n.dir && raw.size() > link_tail.size() && raw.ends_with(link_tail)) {
      if (auto lf = resolve_link(fs::path(full))) {
        n.link = true;
        struct stat target {};
        auto tp = page_path(lf->target);
        // Set for link files only: true when the target text is refused or nothing can be reached
        // there.
        n.missing = !tp || ::stat(tp->c_str(), &target) != 0;
        n.target = std::move(lf->target);
        // Only the shown name loses its ending; the path still leads to the link file itself.
        n.name = shown_link_name(std::move(n.name));
      }
    }
    n.path = text::is_valid_utf8(full) ? std::move(full) : text::to_valid_utf8(full);
    // keys and nodes share their indexes, so both are filled together. The key comes from the
    // shown name, which sorts a link as if its ending were not there.
    keys.push_back(ascii_or_full_lower(n.name));
    nodes.push_back(std::move(n));
  }
  // Sorts small indexes instead of whole nodes, which also keeps nodes and keys aligned.
  std::vector<std::uint32_t> order(nodes.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    // Folders come first, then lowered names in byte order; the stable sort leaves equal names in
    // listing order.
    if (nodes[a].dir != nodes[b].dir) return nodes[a].dir;
    return keys[a] < keys[b];
  });
  // Written out here with the texts moved, not copied: a listing may hold thousands of nodes.
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(nodes.size());
  for (std::uint32_t i : order) {
    // Each index occurs once in order, so a node is not read again after its texts have been moved
    // out.
    FsNode& n = nodes[i];
    json j = json::object();
    j.get_ref<json::object_t&>().reserve(7);
    j["path"] = std::move(n.path);
    j["name"] = std::move(n.name);
    j["dir"] = n.dir;
    j["link"] = n.link;
    j["target"] = n.target ? json(std::move(*n.target)) : json(nullptr);
    j["size"] = n.size;
    j["missing"] = n.missing;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace projfs
