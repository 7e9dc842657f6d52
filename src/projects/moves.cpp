/*
 * Moves, copies, links, collects and renames files and folders, and puts project files in the
 * trash. Moves try a rename that refuses to replace, and turn to copying when it reports EXDEV,
 * which means another volume. Copied files are first written as a part beside the target, checked,
 * and then renamed into place, so a half-written file does not stand under the final name. The
 * source of a move is deleted last, after the copy has passed its check. The page commands that
 * open an OwnWriteScope also note the paths they are about to change, before the change and often
 * again after it.
 */
#include "src/projects/moves.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/files/upload.h"
#include "src/platform/trash.h"
#include "src/projects/copyjob.h"
#include "src/projects/project.h"
#include "src/projects/projfs.h"
#include "src/store/safecopy.h"

namespace projfs {
namespace {

std::unexpected<std::string> os_fail(int err) {
  return std::unexpected(storage::os_error(err));
}

// Closes the folder on every way out of a function. unique_ptr skips the deleter for null, so a
// failed opendir needs no special case.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The third character is tested too, so a real name such as "..a" is not taken for the parent
// folder.
bool is_dot_entry(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// "/a/b/../c/" becomes "/a/c", while the root keeps its slash. Without this a trailing slash would
// give an empty filename() and make equal folders compare as different.
fs::path trimmed(const fs::path& p) {
  std::string s = p.lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(std::move(s));
}

// The last component as a file name; none for "", "." and "..".
std::optional<fs::path> last_name(const fs::path& p) {
  fs::path name = trimmed(p).filename();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name;
}

void note_path(const fs::path& p) {
  note_own_write(p);
}

}  // namespace

// How far a copy is checked before it counts: by size when the source stays, byte for byte when
// the source is deleted after it.
enum class Check { Size, Content };

// A copy of a regular file under a noted part name beside target, flushed to the disk and checked
// against the source; the part's path. The part is gone on every failure.
std::expected<fs::path, std::string> checked_part(const fs::path& src, const fs::path& target,
                                                  Check check) {
  // On success the part is left under its own name, and the caller must rename it into place or
  // unlink it.
  auto part = safecopy::copy_to_part(src, target, {}, note_path);
  if (!part) return std::unexpected(part.error());
  note_own_write(part->path);
  auto fail = [&](std::string why) -> std::unexpected<std::string> {
    ::unlink(part->path.c_str());
    return std::unexpected(std::move(why));
  };
  if (int err = storage::sync_path(part->path)) return fail(storage::os_error(err));
  // The source is measured again after the copy: the bytes copied, the size recorded with the part
  // and the size now must all agree, so a file that grew or shrank meanwhile fails.
  struct stat now {};
  if (::stat(src.c_str(), &now) != 0) return fail(storage::os_error(errno));
  if (part->copied != part->size || static_cast<std::uint64_t>(now.st_size) != part->size)
    return fail(copyjob::short_copy_text(part->copied, static_cast<std::uint64_t>(now.st_size)));
  // A rewrite of the same length passes the size test, and only this full comparison catches it.
  // It reads the data again, which is why a copy whose source stays may do without it.
  if (check == Check::Content && !upload::same_content(src, part->path))
    return fail(CHANGED_WHILE_COPIED_TEXT);
  return part->path;
}

namespace {

// The copy of one tree level; count adds the files and links made, made_top hears that dest was
// made.
std::expected<void, std::string> copy_level(const fs::path& src, const fs::path& dest,
                                            std::uint64_t& count, bool* made_top) {
  // Taken without following a link; the mode is kept for the chmod at the end.
  struct stat top {};
  if (::lstat(src.c_str(), &top) != 0) return os_fail(errno);
  note_own_write(dest);
  // The folder starts as 0700 so that it can be filled even when the source is read-only, and
  // stays private meanwhile. mkdir fails on anything already at dest, so two trees are not merged,
  // and made_top stays false in that case.
  if (::mkdir(dest.c_str(), 0700) != 0) return os_fail(errno);
  if (made_top) *made_top = true;
  note_own_write(dest);
  DirPtr d(::opendir(src.c_str()));
  if (!d) return os_fail(errno);
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return os_fail(errno);
      break;
    }
    if (is_dot_entry(e->d_name)) continue;
    const fs::path from = src / e->d_name;
    const fs::path to = dest / e->d_name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return os_fail(errno);
    if (S_ISDIR(st.st_mode)) {
      // Nested levels pass no flag, because removing the top folder clears them as well.
      if (auto sub = copy_level(from, to, count, nullptr); !sub) return sub;
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
      if (n < 0) return os_fail(errno);
      // readlink cuts a long target without an error, so a completely filled buffer is treated as
      // too long.
      if (static_cast<std::size_t>(n) == target.size()) return os_fail(ENAMETOOLONG);
      target.resize(static_cast<std::size_t>(n));
      note_own_write(to);
      if (::symlink(target.c_str(), to.c_str()) != 0) return os_fail(errno);
      ++count;
    } else if (S_ISREG(st.st_mode)) {
      auto part = checked_part(from, to, Check::Content);
      if (!part) return std::unexpected(part.error());
      note_own_write(to);
      // The name is free in a folder just made, yet the rename still refuses to replace a file
      // somebody put there meanwhile.
      if (int err = storage::move_no_replace(*part, to); err != 0) {
        ::unlink(part->c_str());
        return os_fail(err);
      }
      note_own_write(to);
      ++count;
    } else {
      // A socket, pipe or device fails the whole copy instead of being left out, since a move
      // would go on to delete it with the source.
      return os_fail(storage::NOT_A_FILE);
    }
  }
  (void)storage::sync_folder(dest);
  // Set after the contents are in: a mode such as 0555 would stop files from being created here.
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  if (::chmod(dest.c_str(), top.st_mode & 07777) != 0) return os_fail(errno);
  return {};
}

// Adds to out across all levels. Links are not followed and count as files with the length of
// their target text: a 10-byte file and a link to "abc" give 2 files and 13 bytes. Folders are
// walked but add nothing themselves.
std::expected<void, std::string> count_level(const fs::path& dir, TreeCount& out) {
  DirPtr d(::opendir(dir.c_str()));
  if (!d) return os_fail(errno);
  const int dfd = ::dirfd(d.get());
  while (dirent* e = ::readdir(d.get())) {
    if (is_dot_entry(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ++out.files;  // counted, with no size to add
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto sub = count_level(dir / e->d_name, out); !sub) return sub;
      continue;
    }
    ++out.files;
    out.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  return {};
}

// A folder that cannot be opened counts as not empty, so a move will not take it over.
bool is_empty_folder(const fs::path& dir) {
  DirPtr d(::opendir(dir.c_str()));
  if (!d) return false;
  while (dirent* e = ::readdir(d.get()))
    if (!is_dot_entry(e->d_name)) return false;
  return true;
}

// An inode number is unique only within one file system, so the device has to match too.
bool same_entry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string file_name_text(const std::optional<fs::path>& name) {
  return name ? name->native() : std::string("file");
}

}  // namespace

std::expected<TreeCount, std::string> count_tree(const fs::path& dir) {
  TreeCount out;
  if (auto c = count_level(dir, out); !c) return std::unexpected(c.error());
  return out;
}

// Returns the number of files and links made, without the folders. dest must not exist yet,
// because copy_level makes it itself.
std::expected<std::uint64_t, std::string> copy_tree(const fs::path& src, const fs::path& dest) {
  std::uint64_t count = 0;
  bool made = false;
  if (auto c = copy_level(src, dest, count, &made); !c) {
    // A half copy goes; what stood at dest before (the top could not be made) stays.
    std::error_code ec;
    if (made) fs::remove_all(dest, ec);
    return std::unexpected(c.error());
  }
  return count;
}

// ---- Page commands --------------------------------------------------------------------------

std::expected<std::string, std::string> projfs_move_file(std::string src, std::string dir) {
  // A file already in the folder keeps its path, an identical one there makes the source go away,
  // and otherwise the file is moved under a free name. The returned path can therefore differ from
  // the source's name.
  OwnWriteScope own;
  auto given = page_path(src);
  if (!given) return std::unexpected(given.error());
  const fs::path from = resolved(*given);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(path_text(from) + MISSING_SUFFIX);
  auto d = page_path(dir);
  if (!d) return std::unexpected(d.error());
  if (int err = make_dirs_noted(*d); err != 0) return os_fail(err);
  note_own_write(*d);
  if (trimmed(from.parent_path()) == trimmed(*d)) return path_text(from);
  const std::string name = file_name_text(last_name(from));
  const fs::path there = *d / name;
  struct stat have {};
  // The identity test has to come before the content test: a file always equals itself, so the
  // unlink below could remove its last name.
  if (::stat(there.c_str(), &have) == 0 && S_ISREG(have.st_mode)) {
    // The very file, reached through another path: it is there already.
    if (same_entry(have, st)) return path_text(there);
    // Already there only when the content is the same; an equal size alone is no proof.
    if (have.st_size == st.st_size && upload::same_content(from, there)) {
      note_own_write(from);
      (void)::unlink(from.c_str());
      return path_text(there);
    }
  }
  note_own_write(from);
  if (auto moved = upload::place_at_free_name(from, *d, name, note_own_write); moved)
    return path_text(*moved);
  else if (moved.error() != EXDEV)
    return os_fail(moved.error());
  // Another volume: a checked copy first, the source deleted only once the copy is in place.
  auto part = checked_part(from, *d / name, Check::Content);
  if (!part) return std::unexpected(part.error());
  auto placed = settle(*part, *d, name);
  if (!placed) return std::unexpected(placed.error());
  (void)::unlink(from.c_str());
  return path_text(*placed);
}

std::expected<std::uint64_t, std::string> projfs_move_tree(std::string src, std::string dest) {
  OwnWriteScope own;
  auto s = page_path(src);
  if (!s) return std::unexpected(s.error());
  auto d = page_path(dest);
  if (!d) return std::unexpected(d.error());
  struct stat st {};
  // A source that is not there gives 0, not an error, so a repeated move does no harm to the
  // result.
  if (::lstat(s->c_str(), &st) != 0) return 0;
  if (inside_or_same(*d, *s)) return std::unexpected(INTO_ITSELF_TEXT);
  const fs::path parent = trimmed(*d).parent_path();
  if (!parent.empty())
    if (int err = make_dirs_noted(parent); err != 0) return os_fail(err);
  struct stat there {};
  // lstat sees a dangling link as well, which then counts as taken.
  const bool existed = ::lstat(d->c_str(), &there) == 0;
  // Only an empty folder may be taken over by a folder; anything else there stays.
  if (existed && !(S_ISDIR(there.st_mode) && S_ISDIR(st.st_mode) && is_empty_folder(*d)))
    return std::unexpected(DEST_TAKEN_TEXT);
  note_own_write(*s);
  note_own_write(*d);
  int err = 0;
  // A plain rename may replace an empty folder, which the refusing rename would not. If something
  // was put into it since the check, rename fails with EEXIST or ENOTEMPTY and the folder stays.
  if (existed)
    err = ::rename(s->c_str(), d->c_str()) == 0 ? 0 : errno;
  else
    err = storage::move_no_replace(*s, *d);
  if (err == 0) {
    note_own_write(*d);
    // A rename counts as 1 whatever the tree holds; only a folder copied to another volume returns
    // its number of files and links.
    return 1;
  }
  if (err == EEXIST || err == ENOTEMPTY) return std::unexpected(DEST_TAKEN_TEXT);
  if (err != EXDEV) return os_fail(err);

  // Another volume: copy, check the copy against the source, then delete the source.
  if (!S_ISDIR(st.st_mode)) {
    // st comes from lstat, so a link ends here as not a file; it is not followed to its target.
    if (!S_ISREG(st.st_mode)) return os_fail(storage::NOT_A_FILE);
    if (existed) (void)::rmdir(d->c_str());
    auto part = checked_part(*s, *d, Check::Content);
    if (!part) return std::unexpected(part.error());
    note_own_write(*d);
    if (int e = storage::move_no_replace(*part, *d); e != 0) {
      ::unlink(part->c_str());
      return e == EEXIST ? std::unexpected(std::string(DEST_TAKEN_TEXT)) : os_fail(e);
    }
    note_own_write(*d);
    if (::unlink(s->c_str()) != 0) return os_fail(errno);
    return 1;
  }
  // Counted before the copy starts, so that files added to or lost from the source meanwhile can
  // show up as a difference.
  auto before = count_tree(*s);
  if (!before) return std::unexpected(before.error());
  // copy_tree insists on making the top folder itself. rmdir fails if the folder has been filled
  // since it was found empty.
  if (existed && ::rmdir(d->c_str()) != 0) return os_fail(errno);
  auto copied = copy_tree(*s, *d);
  std::error_code ec;
  // copy_tree leaves nothing of a half copy; the source is untouched.
  if (!copied) return std::unexpected(copied.error());
  auto after = count_tree(*d);
  if (!after) return std::unexpected(after.error());
  // On a difference the copy is removed and the source is kept whole.
  if (!(*after == *before)) {
    fs::remove_all(*d, ec);
    return std::unexpected(
        project::short_copy_text(before->files, before->bytes, after->files, after->bytes));
  }
  fs::remove_all(*s, ec);
  if (ec) return os_fail(ec.value());
  return *copied;
}

std::expected<std::string, std::string> projfs_place(lib::App& app, std::string dir,
                                                     std::string src, bool link,
                                                     std::optional<std::string> job) {
  // The source stays in every case. With link set, write_link makes an entry for it and the search
  // for an equal file is skipped; otherwise a file is copied, unless the folder already holds it.
  OwnWriteScope own;
  auto given = page_path(src);
  if (!given) return std::unexpected(given.error());
  const fs::path from = resolved(*given);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return std::unexpected(path_text(from) + MISSING_SUFFIX);
  auto d = page_path(dir);
  if (!d) return std::unexpected(d.error());
  if (int err = make_dirs_noted(*d); err != 0) return os_fail(err);
  note_own_write(*d);
  if (link) {
    auto made = write_link(*d, from);
    if (!made) return std::unexpected(made.error());
    return path_text(*made);
  }
  if (trimmed(from.parent_path()) == trimmed(*d)) return path_text(from);
  const std::string name = file_name_text(last_name(from));
  const fs::path there = *d / name;
  struct stat have {};
  // Sizes are compared first, so the contents are read only when they could be equal.
  if (::stat(there.c_str(), &have) == 0 && S_ISREG(have.st_mode) &&
      (same_entry(have, st) || (have.st_size == st.st_size && upload::same_content(from, there))))
    return path_text(there);
  // The copy routine of the copy jobs: "file-copy" progress under the job, its cancel flag, the
  // part file renamed onto the free name at the end.
  // Held until the copy ends: a second copy of a file of the same name meanwhile takes the next
  // name, instead of clearing this one's part file as a stale one.
  const auto reserved = copyjob::reserve_free_name(*d, name);
  const fs::path& target = reserved->path();
  // The part's name follows from the target, so both can be noted before copy_file creates them.
  note_own_write(copyjob::part_path(target));
  note_own_write(target);
  auto copied = copyjob::copy_file(from, target, job, &app);
  if (!copied) return std::unexpected(copied.error());
  note_own_write(target);
  return path_text(target);
}

std::expected<json, std::string> projfs_collect(std::vector<std::string> files, std::string dest) {
  // Entries that cannot be resolved or found go to missing as they were given and the rest go on.
  // A failed copy ends the call with an error, and files placed before it stay in the folder.
  OwnWriteScope own;
  auto d = page_path(dest);
  if (!d) return std::unexpected(d.error());
  if (int err = make_dirs_noted(*d); err != 0) return os_fail(err);
  note_own_write(*d);
  // Holds the next number to try for each name in lower case, so a run of equal names does not
  // start from zero each time. Three different files called "a.png" become "a.png", "a (1).png"
  // and "a (2).png".
  std::unordered_map<std::string, std::uint64_t> counts;
  std::unordered_set<std::string> used;
  json copied = json::array();
  json missing = json::array();
  for (const std::string& entry : files) {
    auto given = page_path(entry);
    const fs::path from = given ? resolved(*given) : fs::path();
    struct stat st {};
    if (!given || ::stat(from.c_str(), &st) != 0) {
      missing.push_back(entry);
      continue;
    }
    const auto name = last_name(from);
    std::string stem = name ? path_text(name->stem()) : std::string();
    // A path without a usable last component still needs a name here.
    if (stem.empty()) stem = "file";
    std::string ext;
    if (name) {
      const std::string e = name->extension().native();
      // A lone dot is dropped, so "x." is collected as "x"; an extension that is not valid UTF-8
      // is dropped as well.
      if (e.size() > 1 && text::is_valid_utf8(e)) ext = e;
    }
    const std::string plain = stem + ext;
    auto fail = [&](const std::string& why) {
      return std::unexpected(path_text(from) + ": " + why);
    };
    std::optional<fs::path> part;
    // A reference into the map: the loop and the increment after it store the next number
    // directly.
    std::uint64_t& n = counts[text::to_lower(plain)];
    std::string chosen;
    // Ends when an equal file is found or the part has been placed. A file listed twice is not
    // matched with its own first copy: the counter has moved on and used holds that name.
    for (;; ++n) {
      const std::string candidate = n == 0 ? plain : stem + " (" + std::to_string(n) + ")" + ext;
      // Never two files of this call under one name, whatever the letter case.
      if (used.contains(text::to_lower(candidate))) continue;
      const fs::path target = *d / candidate;
      struct stat have {};
      if (::lstat(target.c_str(), &have) == 0) {
        struct stat followed {};
        // The same content already there is the copy; a different file is never replaced.
        if (::stat(target.c_str(), &followed) == 0 && S_ISREG(followed.st_mode) &&
            (same_entry(followed, st) || upload::same_content(from, target))) {
          chosen = candidate;
          break;
        }
        continue;
      }
      // Made at the first free name and kept while further names are tried, so the data is copied
      // once at most. An equal file found before that costs no copy.
      if (!part) {
        auto made = checked_part(from, target, Check::Size);
        if (!made) return fail(made.error());
        part = *made;
      }
      note_own_write(target);
      const int err = storage::move_no_replace(*part, target);
      // Somebody took the name after the lstat; the part is still good for the next number.
      if (err == EEXIST) continue;
      if (err != 0) {
        ::unlink(part->c_str());
        return fail(storage::os_error(err));
      }
      note_own_write(target);
      // The part has become the target, so the clean-up after the loop must not touch it.
      part.reset();
      chosen = candidate;
      break;
    }
    // Still set when a name was lost to another writer and an equal file then turned up under this
    // or a later number.
    if (part) ::unlink(part->c_str());
    ++n;
    used.insert(text::to_lower(chosen));
    copied.push_back(text::to_valid_utf8(chosen));
  }
  (void)storage::sync_folder(*d);
  json out = json::object();
  out["copied"] = std::move(copied);
  out["missing"] = std::move(missing);
  out["dir"] = path_text(*d);
  return out;
}

}  // namespace projfs

namespace project {
namespace {

namespace fs = std::filesystem;
using projfs::note_own_write;
using projfs::path_text;

std::unexpected<std::string> os_fail(int err) {
  return std::unexpected(storage::os_error(err));
}

// "<stem> (<k>).<ext>", the extension after the last dot unless that dot comes first.
std::string numbered(const std::string& name, std::uint64_t k) {
  // "a.tar.gz" with 2 gives "a.tar (2).gz", and ".env" gives ".env (2)".
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + " (" + std::to_string(k) + ")";
  return name.substr(0, dot) + " (" + std::to_string(k) + ")" + name.substr(dot);
}

// The "." parts and the empty part left by a trailing slash are dropped, so "/a/b/" and "/a/b"
// split alike.
std::vector<fs::path> parts_of(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p.lexically_normal())
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

// Whether inner lies below outer, component by component; strictly when asked.
bool below(const fs::path& inner, const fs::path& outer, bool strictly) {
  // Whole components are compared: "/a/bc" is not below "/a/b", although its text starts that way.
  const auto a = parts_of(inner), b = parts_of(outer);
  if (a.size() < b.size() || (strictly && a.size() == b.size())) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Links are left unresolved; on an error the path is used as it was given.
fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a;
}

}  // namespace

std::string short_copy_text(std::uint64_t files, std::uint64_t bytes, std::uint64_t got_files,
                            std::uint64_t got_bytes) {
  return "скопировано не всё: было " + std::to_string(files) + " файлов (" + std::to_string(bytes) +
         " байт), стало " + std::to_string(got_files) + " (" + std::to_string(got_bytes) + ")";
}

// The order is the record, a checked copy, the rename into files and last the delete of the
// original. A failure before that delete takes the record away again and leaves the original where
// it was.
std::expected<void, std::string> copy_into_home_trash(const fs::path& file,
                                                      const fs::path& trash_dir) {
  const fs::path files = trash_dir / "files";
  const fs::path info = trash_dir / "info";
  if (int err = storage::create_dir_all(trash_dir.parent_path()); err != 0) return os_fail(err);
  // An existing folder is accepted, and a new one is open to its owner only.
  for (const fs::path& dir : {trash_dir, files, info})
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_fail(errno);
  const std::string name = file.filename().native();
  // The record is made first and exclusively: it holds the name against other trashers.
  std::string chosen;
  fs::path record;
  for (std::uint64_t k = 1; k <= 10000; ++k) {
    // For "a.txt", try 1 is the name itself, tries 2 to 9999 give "a (2).txt" to "a (9999).txt",
    // and try 10000 is "a-" with the clock in milliseconds and no extension.
    const std::string candidate =
        k == 1      ? name
        : k <= 9999 ? numbered(name, k)
                    : name.substr(0, name.rfind('.') == std::string::npos || name.rfind('.') == 0
                                         ? name.size()
                                         : name.rfind('.')) +
                          "-" + std::to_string(text::now_ms());
    // A file lying there without a record holds its name too.
    struct stat st {};
    if (::lstat((files / candidate).c_str(), &st) == 0) continue;
    record = info / (candidate + ".trashinfo");
    // O_EXCL makes the check and the creation one step: of two trashers wanting the same name one
    // gets EEXIST and moves on to the next.
    const int fd =
        ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return os_fail(errno);
    }
    int err = storage::write_all(fd, trash::info_text(file.native(), std::time(nullptr)));
    if (err == 0) err = storage::sync_fd(fd);
    // close can report a late write error. It counts only when nothing failed earlier, so the
    // first cause is the one returned.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      ::unlink(record.c_str());
      return os_fail(err);
    }
    chosen = candidate;
    break;
  }
  if (chosen.empty()) return os_fail(EEXIST);
  const fs::path target = files / chosen;
  auto part = projfs::checked_part(file, target, projfs::Check::Content);
  if (!part) {
    ::unlink(record.c_str());
    // Failures arrive as text, so a short copy is told by its opening words; rewording that
    // message where it is made would switch this branch off.
    return std::unexpected(part.error().starts_with("копия неполная")
                               ? std::string(TRASH_COPY_DIFFERS_TEXT)
                               : part.error());
  }
  if (int err = storage::move_no_replace(*part, target); err != 0) {
    ::unlink(part->c_str());
    ::unlink(record.c_str());
    return os_fail(err);
  }
  (void)storage::sync_folder(files);
  if (::unlink(file.c_str()) != 0) return os_fail(errno);
  return {};
}

std::expected<std::string, std::string> vornproject_rename_file(std::string file,
                                                                std::string stem) {
  const std::string wanted(text::trim_unicode(stem));
  // The length 3 is given because the set holds a NUL, which would end an ordinary C string.
  if (wanted.empty() || wanted == "." || wanted == ".." ||
      wanted.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::unexpected(BAD_STEM_TEXT);
  auto p = projfs::page_path(file);
  struct stat st {};
  if (!p || ::stat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(FILE_GONE_TEXT);
  // The extension stays whatever the new stem is: with "png", the stem "cat" gives "cat.png" and
  // "cat.jpg" gives "cat.jpg.png".
  const auto ext = projfs::extension_of(*p);
  const std::string name = ext && !ext->empty() ? wanted + "." + *ext : wanted;
  fs::path trimmed = p->lexically_normal();
  const fs::path target = trimmed.parent_path() / name;
  // An unchanged name is a success. Without this the lstat below would find the file itself and
  // call the name taken.
  if (target == trimmed) return path_text(*p);
  // Anything at the name counts as taken, a dangling link too: the rename must not replace it.
  struct stat there {};
  if (::lstat(target.c_str(), &there) == 0) return std::unexpected(NAME_TAKEN_TEXT);
  const int err = storage::move_no_replace(trimmed, target);
  // The name was taken between the check and the rename.
  if (err == EEXIST) return std::unexpected(NAME_TAKEN_TEXT);
  if (err != 0) return os_fail(err);
  return path_text(target);
}

std::expected<std::string, std::string> vornproject_move(std::string from, std::string to_parent,
                                                         std::string name) {
  projfs::OwnWriteScope own;
  auto f = projfs::page_path(from);
  struct stat st {};
  if (!f || ::stat(f->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(FOLDER_GONE_TEXT);
  auto tp = projfs::page_path(to_parent);
  if (!tp) return std::unexpected(tp.error());
  if (int err = projfs::make_dirs_noted(*tp); err != 0) return os_fail(err);
  const std::string safe = safe_file_name(name);
  // Inside itself as written, and also once links are resolved: a parent reached through a link
  // into the folder would make the copy below copy itself.
  if (below(absolute_of(*tp), absolute_of(*f), false) || projfs::inside_or_same(*tp, *f))
    return std::unexpected(projfs::INTO_ITSELF_TEXT);
  note_own_write(*f);
  fs::path target;
  // EEXIST here means that no free name has been found yet. A taken name leaves it set and the
  // loop goes on; success or another error stops it. "Film" is followed by "Film (2)" and so on up
  // to "Film (999)".
  int err = EEXIST;
  for (std::uint64_t k = 1; k <= 999 && err == EEXIST; ++k) {
    target = *tp / (k == 1 ? safe : safe + " (" + std::to_string(k) + ")");
    struct stat there {};
    if (::lstat(target.c_str(), &there) == 0) continue;
    note_own_write(target);
    err = storage::move_no_replace(*f, target);
  }
  if (err == EEXIST) {
    // After 999 taken names one last try uses the process id as the number.
    target = *tp / (safe + " (" + std::to_string(::getpid()) + ")");
    note_own_write(target);
    err = storage::move_no_replace(*f, target);
  }
  if (err == 0) {
    note_own_write(target);
    return path_text(target);
  }
  if (err != EXDEV) return os_fail(err);

  auto before = projfs::count_tree(*f);
  if (!before) return std::unexpected(before.error());
  std::error_code ec;
  // target is the name at which the rename reported the other volume. If somebody takes it
  // meanwhile, copy_tree fails on its mkdir and leaves what stands there.
  auto copied = projfs::copy_tree(*f, target);
  if (!copied) return std::unexpected(COPY_BROKE_TEXT + copied.error());
  auto after = projfs::count_tree(target);
  if (!after) return std::unexpected(after.error());
  if (!(*after == *before)) {
    fs::remove_all(target, ec);
    return std::unexpected(
        short_copy_text(before->files, before->bytes, after->files, after->bytes));
  }
  fs::remove_all(*f, ec);
  // The copy at target is complete by now, so this failure gets its own words ahead of the
  // system's reason.
  if (ec) return std::unexpected(OLD_STAYED_TEXT + storage::os_error(ec.value()));
  return path_text(target);
}

std::expected<void, std::string> os_trash_in_project(std::string root, std::string path) {
  // The path is resolved and must lie inside the root before the system trash is tried. The
  // copying way into the home trash is taken only when the outcome is neither Done nor Failed.
  auto p = projfs::page_path(path);
  if (!p) return std::unexpected(NOT_IN_PROJECT_TEXT);
  struct stat st {};
  if (::stat(p->c_str(), &st) != 0) {
    // A file already gone counts as trashed; ENOTDIR means that a parent in the path is no longer
    // a folder.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(NOT_IN_PROJECT_TEXT);
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(NOT_IN_PROJECT_TEXT);
  auto r = projfs::page_path(root);
  std::error_code ec1, ec2;
  // The root is resolved as well: a project opened through a link would otherwise not match the
  // resolved path of its own files. The strict test also refuses the root itself.
  const fs::path canon_root = r ? fs::canonical(*r, ec1) : fs::path();
  // What is checked is what goes: the file itself, not a link that leads to it.
  const fs::path canon = fs::canonical(*p, ec2);
  if (!r || ec1 || ec2 || !below(canon, canon_root, true))
    return std::unexpected(NOT_IN_PROJECT_TEXT);
  if (const char* home = std::getenv("HOME"); !home || !*home) return std::unexpected(NO_HOME_TEXT);
  if (!text::is_valid_utf8(canon.filename().native())) return std::unexpected(NO_NAME_TEXT);
  // Looked at again under the resolved path; if it has vanished since, there is nothing left to
  // do.
  if (::stat(canon.c_str(), &st) != 0) return {};
  auto done = trash::to_trash(canon.native());
  if (done.outcome == trash::Outcome::Done) return {};
  if (done.outcome == trash::Outcome::Failed)
    return std::unexpected("корзина не приняла файл: " + done.text);
  // The volume keeps no trash of its own (a memory file system, say): into the home trash by
  // copy, with the record for putting it back.
  auto home_trash = trash::home_trash();
  if (!home_trash) return std::unexpected(NO_HOME_TEXT);
  return copy_into_home_trash(canon, *home_trash);
}

}  // namespace project
