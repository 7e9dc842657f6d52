/*
 * Finds, brings in and measures the files of a project folder. The page commands first turn their
 * folder text into a path through projfs::page_path; when that fails they answer null, false,
 * zeros or an error text. Bringing a file in keeps a fixed order: make the folder, check whether
 * the source already lies inside it, copy to a part file, compare sizes, sync, and only then
 * rename onto a free name. Sizes come from a recursive walk in which one FolderWalk and one Usage
 * are shared by all levels.
 */
#include "src/projects/projmedia.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <utility>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/files/files.h"
#include "src/projects/projfs.h"
#include "src/store/safecopy.h"

namespace project {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDocument = "project.vornd";
constexpr const char* kMedia = "media";
constexpr const char* kCache = "cache";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Follows links, so a link to a regular file passes, while a dangling link or a failing stat gives
// false.
bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Drops the error text of page_path, for commands whose answer has no place for it.
// project_media_put calls page_path itself because it reports the reason.
std::optional<fs::path> given(const std::string& text) {
  auto p = projfs::page_path(text);
  return p ? std::optional<fs::path>(std::move(*p)) : std::nullopt;
}

void usage_in(const fs::path& dir, Usage& out, projfs::FolderWalk& walk) {
  DirPtr d(::opendir(dir.c_str()));
  if (!d) return;
  const int dfd = ::dirfd(d.get());
  while (dirent* e = ::readdir(d.get())) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    struct stat followed {};
    // The followed stat decides what a folder is, so a link to a folder is handled here too. One
    // that the walk refuses is skipped entirely and does not count as a file.
    if (::fstatat(dfd, n, &followed, 0) == 0 && S_ISDIR(followed.st_mode)) {
      if (walk.enter(dir / n)) usage_in(dir / n, out, walk);
      continue;
    }
    // The entry's own metadata: a link to a file adds the length of the link, not of its target. A
    // dangling link also lands here, because the followed stat above failed.
    struct stat own {};
    if (::fstatat(dfd, n, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.bytes += static_cast<std::uint64_t>(own.st_size);
    ++out.files;
  }
}

// "<stem> (<k>).<ext>"; a name whose only dot comes first is all stem.
std::string numbered(const std::string& name, std::uint64_t k) {
  // The number goes before the last dot: ("a.tar.gz", 2) gives "a.tar (2).gz", and (".env", 2)
  // gives ".env (2)".
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + " (" + std::to_string(k) + ")";
  return name.substr(0, dot) + " (" + std::to_string(k) + ")" + name.substr(dot);
}

}  // namespace

Usage folder_usage(const fs::path& dir, const fs::path& within) {
  Usage out;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  projfs::FolderWalk walk(within.empty() ? dir : within);
  // The starting folder is marked before the walk, so a link back to it from below does not count
  // its contents twice.
  walk.mark(dir);
  usage_in(dir, out, walk);
  return out;
}

json project_find_media(std::string dir, std::string name) {
  auto d = given(dir);
  // A NUL inside the name would end the C string given to stat early, and a different path would
  // be tested.
  if (!d || name.find('\0') != std::string::npos) return nullptr;
  for (const fs::path& p : {*d / kMedia / name, *d / name})
    if (is_regular(p)) return projfs::path_text(p);
  return nullptr;
}

std::expected<std::string, std::string> project_media_put(std::string dir, std::string src) {
  projfs::OwnWriteScope own;
  auto d = projfs::page_path(dir);
  if (!d) return std::unexpected(NO_MEDIA_DIR_TEXT + d.error());
  const fs::path media = *d / kMedia;
  if (int err = projfs::make_dirs_noted(media); err != 0)
    return std::unexpected(NO_MEDIA_DIR_TEXT + storage::os_error(err));
  auto s = projfs::page_path(src);
  if (!s) return std::unexpected(NOT_COPIED_TEXT + s.error());
  // A file already in the media folder (through a link or a sub-folder too) is referred to as it
  // is.
  std::error_code ec1, ec2;
  // Both paths must exist to resolve, which is why the media folder is made first. If either
  // fails, the check is skipped and the copy below goes ahead.
  const fs::path canon_src = fs::canonical(*s, ec1);
  const fs::path canon_media = fs::canonical(media, ec2);
  if (!ec1 && !ec2) {
    const fs::path rel = canon_src.lexically_relative(canon_media);
    // With media at /p/media, /p/media/a/b.png gives "a/b.png" and is kept in place, /p/x.png
    // gives "../x.png" and is copied, and "." would be the media folder itself.
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") {
      std::string text = projfs::path_text(rel);
      for (char& c : text)
        if (c == '\\') c = '/';
      return "media/" + text;
    }
  }
  std::string last = projfs::path_text(s->filename());
  if (last.empty() || last == "." || last == "..") last = "file";
  const std::string name = files::safe_file_name(last);
  // Written under a part name and renamed onto a free name at the end: a failed copy leaves no
  // half file under a media name, and a name taken meanwhile is never replaced.
  auto part = safecopy::copy_to_part(*s, media / name, {},
                                     [](const fs::path& p) { projfs::note_own_write(p); });
  if (!part) return std::unexpected(NOT_COPIED_TEXT + part.error());
  auto drop = [&](int err) {
    ::unlink(part->path.c_str());
    return std::unexpected(NOT_COPIED_TEXT + storage::os_error(err));
  };
  if (part->copied != part->size) return drop(EIO);
  // Synced before the rename, so that a media name does not appear for data that has not reached
  // the disk.
  if (int err = storage::sync_path(part->path); err != 0) return drop(err);
  // Tries the plain name, then (2) to (999), and lastly the process id as the number. lstat sees a
  // dangling link as a taken name; the last try skips that look and leaves the decision to the
  // move. EEXIST from the move means the name was taken in between, so the next one is tried.
  for (std::uint64_t k = 1; k <= 1000; ++k) {
    const std::string candidate =
        k == 1 ? name : numbered(name, k <= 999 ? k : static_cast<std::uint64_t>(::getpid()));
    const fs::path target = media / candidate;
    struct stat st {};
    if (k <= 999 && ::lstat(target.c_str(), &st) == 0) continue;
    projfs::note_own_write(target);
    const int err = storage::move_no_replace(part->path, target);
    if (err == EEXIST) continue;
    if (err != 0) return drop(err);
    projfs::note_own_write(target);
    (void)storage::sync_folder(media);
    return "media/" + candidate;
  }
  return drop(EEXIST);
}

bool project_alive(std::string dir) {
  auto d = given(dir);
  return d && is_regular(*d / kDocument);
}

json project_size(std::string dir) {
  auto d = given(dir);
  json out = json::object();
  const fs::path doc = d ? *d / kDocument : fs::path();
  struct stat st {};
  // The stat result is shared by both document fields; an unusable folder text leaves every number
  // at zero.
  const bool read = d && ::stat(doc.c_str(), &st) == 0;
  out["exists"] = read && S_ISREG(st.st_mode);
  out["doc_bytes"] = read ? static_cast<std::uint64_t>(st.st_size) : std::uint64_t{0};
  // Links are followed only to folders inside the project.
  const Usage media = d ? folder_usage(*d / kMedia, *d) : Usage{};
  out["media_bytes"] = media.bytes;
  out["media_files"] = media.files;
  out["cache_bytes"] = d ? folder_usage(*d / kCache, *d).bytes : std::uint64_t{0};
  return out;
}

}  // namespace project
