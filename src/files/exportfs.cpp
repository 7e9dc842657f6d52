/*
 * Carries out the page's file commands: writing, linking, deleting, listing and measuring exports.
 * Commands given a root and a relative name go through open_beneath, which checks the path as text
 * and then opens folder after folder, so that the write or unlink works from an open descriptor.
 * Commands given a bare name clean it and stay in export_dir(), while those given a full path
 * check it with page_path_ok first. Listing and weighing share one directory walk. Queries answer
 * an unusable path with null, false, an empty list or a "missing" entry instead of an error.
 */
#include "src/files/exportfs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "src/files/files.h"
#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/store/storage.h"

namespace exportfs {
namespace {

namespace fs = std::filesystem;

// The components of a normalised path: "/" first for an absolute one, then the names.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string& s = c.native();
    // A trailing slash yields an empty last component; dropping it makes "/a/" and "/a" give the
    // same list.
    if (s.empty()) continue;
    out.push_back(s);
  }
  return out;
}

// stat follows symbolic links, so a link to a folder counts as a folder; callers that care look
// with lstat first.
bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Follows links as well. The size is set only when the answer is true, so callers give it a
// starting value.
bool is_regular(const fs::path& p, std::uint64_t* size = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

std::string utf8_name(const fs::path& name) {
  std::string s = storage::path_text(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Depth-first walk of regular files; what cannot be read is skipped.
template <class Visit>
void walk(const fs::path& folder, const std::string& prefix, Visit& visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    // A failed step ends the walk of this folder only; what was visited before it stays counted.
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code tec;
    // The link itself is examined, not its target. A symbolic link is thus neither folder nor
    // regular file and is passed over, which also keeps a link to a parent folder from causing
    // endless recursion.
    fs::file_type type = entry.symlink_status(tec).type();
    if (tec) continue;
    // Names are built from the top down: file "x.txt" in folder "b" under prefix "a" is reported
    // as "a/b/x.txt".
    std::string rel = prefix.empty() ? utf8_name(entry.path().filename())
                                     : prefix + "/" + utf8_name(entry.path().filename());
    if (type == fs::file_type::directory) {
      walk(entry.path(), rel, visit);
    } else if (type == fs::file_type::regular) {
      visit(entry, rel);
    }
  }
}

std::string temp_name() {
  static constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[6];
  // Without random bytes from the system the weaker generator will do, because uniqueness rests on
  // O_EXCL and the retry in write_beneath, not on this name.
  if (getrandom(raw, sizeof raw, 0) != sizeof raw) {
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  std::string name = ".tmp";
  // Each byte picks one of 62 characters: 200 % 62 = 14 gives 'O'.
  for (unsigned char b : raw) name.push_back(kAlnum[b % 62]);
  return name;
}

std::string at_path(const std::string& text, const fs::path& p) {
  return text + " at path " + text::debug_quote(p.string());
}

// Sole owner of a file descriptor, closed on destruction; -1 means none. Declaring the moves
// removes copying, so no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swapping hands the old descriptor to the source object, which closes it when it goes out of
  // scope. open_beneath relies on this to release each parent folder as it descends.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A file below a page-named root: the folder that holds it, opened beneath the root, and its name.
struct Beneath {
  Fd dir;
  // Serves error texts only; the file operations go through dir and name.
  fs::path dir_path;
  std::string name;
};

// Create makes missing folders on the way; Existing makes nothing and reports a missing one as
// nullopt, so that the caller can decide what it means.
enum class Walk { Create, Existing };

// Resolves root + rel on its normalised form and opens the folders below the root one at a time
// without following symbolic links, so neither ".." nor a link can lead out of the root. An error
// of nullopt means a folder on the way is missing (Walk::Existing only).
std::expected<Beneath, std::optional<std::string>> open_beneath(const std::string& root,
                                                                const std::string& rel, Walk mode) {
  // A NUL byte would end the name early in the system calls, so the path opened would differ from
  // the one checked.
  if (!page_path_ok(root) || rel.find('\0') != std::string::npos)
    return std::unexpected(std::string(PATH_REFUSED_TEXT));
  // Joining an absolute rel replaces the root altogether: "/out" with "/etc/x" gives "/etc/x",
  // which the test below then refuses.
  fs::path joined = fs::path(root) / rel;
  if (!path_inside(root, joined)) return std::unexpected(std::string(OUTSIDE_TEXT));
  fs::path norm_root = normalize_path(root);
  std::vector<std::string> all = components(normalize_path(joined));
  // For root "/out" and rel "a/../b/c.txt" the whole is "/", "out", "b", "c.txt"; dropping the
  // root's two leaves "b", "c.txt". path_inside accepts only something longer than the root, so
  // this list is never empty and back() below is valid.
  std::vector<std::string> below(all.begin() + static_cast<long>(components(norm_root).size()),
                                 all.end());

  if (mode == Walk::Create) {
    std::error_code ec;
    fs::create_directories(norm_root, ec);
    if (ec) return std::unexpected(storage::os_error(ec.value()));
  }
  // The root itself may be reached through a link, as it is what the caller named; links are
  // refused only beneath it.
  Fd dir(::open(norm_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT && mode == Walk::Existing) return std::unexpected(std::nullopt);
    return std::unexpected(storage::os_error(errno));
  }
  fs::path dir_path = norm_root;
  // Stops before the last component, which is the file's own name and is left to the caller.
  for (std::size_t i = 0; i + 1 < below.size(); ++i) {
    const char* name = below[i].c_str();
    // EEXIST is the normal case for a folder made earlier. It does not say what is there, so the
    // entry is still examined below.
    if (mode == Walk::Create && ::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST)
      return std::unexpected(storage::os_error(errno));
    struct stat st {};
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && mode == Walk::Existing) return std::unexpected(std::nullopt);
      return std::unexpected(storage::os_error(errno));
    }
    // Checked separately to give a link the message about leaving the root, rather than a general
    // system error.
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string(OUTSIDE_TEXT));
    // Opening relative to the parent's descriptor keeps the walk in the folder already checked,
    // even if a path above it is renamed. O_NOFOLLOW makes the open fail should the name have
    // become a link since the check.
    Fd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP) return std::unexpected(std::string(OUTSIDE_TEXT));
      return std::unexpected(storage::os_error(errno));
    }
    dir = std::move(next);
    dir_path /= below[i];
  }
  return Beneath{std::move(dir), std::move(dir_path), below.back()};
}

// The atomic writer's steps relative to an opened folder: temporary file, flush, rename, flush.
// What is written here is the user's export, so it gets the usual rights less the umask.
std::expected<void, std::string> write_beneath(const Beneath& at, std::string_view bytes) {
  int fd = -1;
  std::string tmp;
  for (int tries = 0;; ++tries) {
    // Only a name already in use leads to another try; the limit keeps the loop from running
    // forever.
    if (tries == 65536)
      return std::unexpected(at_path("too many temporary files exist", at.dir_path));
    tmp = temp_name();
    // O_EXCL guarantees a new file, never one that someone else is using. Mode 0666 is the
    // starting point from which the umask takes away.
    fd = ::openat(at.dir.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666);
    if (fd >= 0) break;
    if (errno == EEXIST) continue;
    return std::unexpected(at_path(storage::os_error(errno), at.dir_path / tmp));
  }
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlinkat(at.dir.get(), tmp.c_str(), 0);
    // Every failure after the temporary file is created leaves through here, so none is left
    // behind. The message is built before the call, while errno still holds the original error.
    return std::unexpected(std::move(text));
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // write may accept fewer bytes than offered, so the loop goes on from where it stopped; of 100
  // bytes with 60 taken, the next call offers 40.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(at_path(storage::os_error(errno), at.dir_path / tmp));
    }
    // No progress without an error would otherwise repeat endlessly.
    if (n == 0) return fail(at_path("failed to write whole buffer", at.dir_path / tmp));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The content must be on disk before the rename; after a crash the final name could otherwise
  // point to an incomplete file.
  if (int err = storage::sync_fd(fd); err != 0) return fail(storage::os_error(err));
  // Both names are in the same folder, so this is one atomic step: readers see the old file or the
  // new one. If the name was a link, the link is replaced and its target is not touched.
  if (::renameat(at.dir.get(), tmp.c_str(), at.dir.get(), at.name.c_str()) != 0)
    return fail(storage::os_error(errno));
  ::close(fd);
  (void)storage::sync_fd(at.dir.get());
  // The folder flush is best effort: the new file is already in place, so its result does not turn
  // the write into a failure.
  return {};
}

}  // namespace

// Works on the text alone and never looks at the disk: "/a/./b/../c" becomes "/a/c". Links are not
// resolved, which is why open_beneath checks them separately.
fs::path normalize_path(const fs::path& path) {
  std::vector<std::string> kept;
  bool absolute = false;
  for (const auto& c : path) {
    const std::string& s = c.native();
    if (s.empty() || s == ".") continue;
    if (s == "/") {
      absolute = true;
      continue;
    }
    if (s == "..") {
      // A ".." with nothing left to remove is dropped, so "/../x" gives "/x" and a relative "../x"
      // gives "x".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(s);
  }
  fs::path out = absolute ? fs::path("/") : fs::path();
  for (const auto& k : kept) out /= k;
  return out;
}

// Compares whole components, so "/out" does not contain "/output/x" as a plain prefix test would
// claim.
bool path_inside(const fs::path& root, const fs::path& path) {
  std::vector<std::string> r = components(normalize_path(root));
  std::vector<std::string> p = components(normalize_path(path));
  // The root itself does not count as inside. This also guarantees that the comparison below has
  // enough components to read.
  if (p.size() <= r.size()) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

std::optional<std::uint64_t> disk_free_bytes(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  fs::path p = normalize_path(path);
  // Climbs to the nearest existing folder, so space can be asked for before a target is created:
  // "/data/new/a.zip" is answered for "/data" if "new" does not exist.
  while (!p.empty()) {
    if (is_dir(p)) {
      struct statvfs vfs {};
      if (::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
      // Counts the blocks open to ordinary users, leaving out those reserved for root. 1000 blocks
      // of 4096 bytes give 4096000.
      std::uint64_t avail = vfs.f_bavail, frag = vfs.f_frsize;
      // Dividing first detects an overflow before it happens; the answer is then the largest value
      // instead of a small wrapped one.
      if (frag != 0 && avail > std::numeric_limits<std::uint64_t>::max() / frag)
        return std::numeric_limits<std::uint64_t>::max();
      return avail * frag;
    }
    fs::path parent = p.parent_path();
    // "/" is its own parent, so the climb would never end there; a relative path runs out to empty
    // instead.
    if (parent == p) return std::nullopt;
    p = parent;
  }
  return std::nullopt;
}

// Names are relative to root even when only a folder below it is walked: with root "/out" and
// folder "/out/a", a file is listed as "a/x.txt". Results are appended, so earlier contents of out
// remain.
void list(const fs::path& root, const fs::path& folder, std::vector<std::string>& out) {
  std::string prefix;
  if (folder != root) prefix = utf8_name(folder.lexically_relative(root));
  // "/out/" and "/out" compare as different paths, yet their relative path is "."; names should
  // not begin with it.
  if (prefix == ".") prefix.clear();
  auto visit = [&out](const fs::directory_entry&, const std::string& rel) { out.push_back(rel); };
  walk(folder, prefix, visit);
}

// Adds to both counters without resetting them, so several folders can be summed. A file whose
// size cannot be read still counts as a file but adds no bytes.
void weigh(const fs::path& folder, std::uint64_t& files, std::uint64_t& bytes) {
  auto visit = [&](const fs::directory_entry& entry, const std::string&) {
    ++files;
    std::error_code ec;
    std::uintmax_t size = entry.file_size(ec);
    if (!ec) bytes += size;
  };
  walk(folder, "", visit);
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view in) {
  auto decoded = text::base64_decode(in);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
}

std::expected<fs::path, std::string> export_dir() {
  storage::AppConfig config = storage::read_config();
  if (!config.storage_root) return std::unexpected(std::string(storage::NO_ROOT_TEXT));
  // Computed here rather than through files::files_dir, which creates the folder: these
  // commands leave a missing export folder missing.
  return fs::path(*config.storage_root) / "files" / "_export";
}

// ---- Page commands ----------------------------------------------------------------------------

std::expected<std::string, std::string> save_export_image(std::string name,
                                                          std::string base64_data) {
  auto dir = export_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // Saving is the command here that creates the export folder; linking and deleting leave it
  // missing.
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(storage::os_error(ec.value()));
  std::string_view data = base64_data;
  // Accepts a data URL or bare base64. A comma is not a base64 character, so the first one can
  // only end the URL's header.
  if (auto comma = data.find(','); comma != std::string_view::npos) data = data.substr(comma + 1);
  data = text::trim_unicode(data);
  auto bytes = base64_decode(data);
  if (!bytes) return std::unexpected(BAD_IMAGE_TEXT + bytes.error());
  // The cleaned name, not the one given, decides where the image lands, so the path returned is
  // the one to use afterwards.
  fs::path target = *dir / files::safe_file_name(name);
  if (auto w = storage::atomic_write(target, *bytes, {}, storage::Rights::Shared); !w)
    return std::unexpected(w.error());
  return storage::path_text(target);
}

std::expected<std::string, std::string> link_export_image(std::string from, std::string to) {
  auto dir = export_dir();
  if (!dir) return std::unexpected(dir.error());
  fs::path source = *dir / files::safe_file_name(from);
  fs::path target = *dir / files::safe_file_name(to);
  if (!is_regular(source)) return std::unexpected(NO_FRAME_TEXT + storage::path_text(source));
  // Two names can clean to one ("a/b.png" and "a_b.png"): the frame is its own link already, and
  // clearing the target first would delete it.
  if (source == target) return storage::path_text(target);
  ::unlink(target.c_str());
  // A hard link repeats a frame without copying its bytes. It cannot replace an existing name,
  // hence the unlink before it, and some file systems do not support it, hence the copy.
  if (::link(source.c_str(), target.c_str()) != 0) {
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      ::unlink(target.c_str());
      // A copy that failed halfway has been removed by now, so no partial frame remains under the
      // target name.
      return std::unexpected(storage::os_error(ec.value()));
    }
  }
  return storage::path_text(target);
}

// Returns how many of the named entries were removed. Missing or undeletable ones are skipped
// without an error, so the count may be below the number of names.
std::expected<std::uint64_t, std::string> delete_export_temp(std::vector<std::string> names) {
  auto dir = export_dir();
  if (!dir) return std::unexpected(dir.error());
  std::uint64_t removed = 0;
  for (const auto& name : names) {
    fs::path entry = *dir / files::safe_file_name(name);
    struct stat lst {};
    // lstat sees a link as itself, so one whose target is gone is still found and removed.
    if (::lstat(entry.c_str(), &lst) != 0) continue;
    if (!S_ISLNK(lst.st_mode) && S_ISDIR(lst.st_mode)) {
      std::error_code ec;
      fs::remove_all(entry, ec);
      // A folder counts as one, however much it contained.
      if (!ec) ++removed;
    } else if (S_ISLNK(lst.st_mode) && is_dir(entry)) {
      // A link to a folder goes itself; what it points to stays.
      if (::unlink(entry.c_str()) == 0) ++removed;
    } else if (::unlink(entry.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

// Unlike save_export_image, this takes the full path from the caller and expects bare base64
// without a data URL header.
std::expected<void, std::string> write_export_bytes(std::string path, std::string base64_data) {
  if (!page_path_ok(path)) return std::unexpected(std::string(PATH_REFUSED_TEXT));
  auto bytes = base64_decode(base64_data);
  if (!bytes) return std::unexpected(bytes.error());
  return storage::atomic_write(path, *bytes, {}, storage::Rights::Shared);
}

std::expected<void, std::string> write_export_file(std::string path, std::string content) {
  if (!page_path_ok(path)) return std::unexpected(std::string(PATH_REFUSED_TEXT));
  return storage::atomic_write(path, content, {}, storage::Rights::Shared);
}

std::expected<void, std::string> export_write(std::string root, std::string rel, std::string text) {
  auto at = open_beneath(root, rel, Walk::Create);
  // Walk::Create never reports a missing folder as nullopt, so the ENOENT text only fills in for a
  // case the type allows.
  if (!at) return std::unexpected(at.error().value_or(storage::os_error(ENOENT)));
  return write_beneath(*at, text);
}

// Deleting what is already gone succeeds, so the command can be repeated.
std::expected<void, std::string> export_unlink(std::string root, std::string rel) {
  auto at = open_beneath(root, rel, Walk::Existing);
  if (!at) {
    if (!at.error()) return {};  // a folder on the way is missing, so is the file
    return std::unexpected(*at.error());
  }
  // Works from the folder open_beneath opened. Without flags it does not remove a folder, and a
  // link goes itself while its target stays.
  if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(storage::os_error(errno));
  return {};
}

std::vector<std::string> export_list(std::string dir) {
  std::vector<std::string> out;
  // A missing or refused folder gives the same empty list as a folder with no files.
  if (!page_path_ok(dir) || !is_dir(dir)) return out;
  list(dir, dir, out);
  // Directory order is arbitrary, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Totals cover all usable folders together, and the rest are returned by name: one good and one
// absent folder give the good one's sums and a "missing" list of one. A folder named twice is
// counted twice.
json export_weigh(std::vector<std::string> dirs) {
  std::uint64_t files = 0, bytes = 0;
  json missing = json::array();
  for (const auto& d : dirs) {
    if (page_path_ok(d) && is_dir(d))
      weigh(d, files, bytes);
    else
      missing.push_back(d);
  }
  json out = json::object();
  out["files"] = files;
  out["bytes"] = bytes;
  out["missing"] = std::move(missing);
  return out;
}

json files_weigh(std::vector<std::string> paths) {
  std::uint64_t total = 0;
  json sizes = json::array();
  for (const auto& p : paths) {
    std::uint64_t size = 0;
    if (page_path_ok(p) && is_regular(p, &size)) {
      total += size;
      sizes.push_back(size);
    } else {
      // null holds the place, so sizes[i] always belongs to paths[i]: files of 100 and 50 bytes
      // around a missing one give 150 and [100, null, 50].
      sizes.push_back(nullptr);
    }
  }
  json out = json::object();
  out["bytes"] = total;
  out["sizes"] = std::move(sizes);
  return out;
}

// Answers in the order of the paths and only for regular files, so a folder gives false.
std::vector<bool> paths_exist(std::vector<std::string> paths) {
  std::vector<bool> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(page_path_ok(p) && is_regular(p));
  return out;
}

json dir_mtime(std::string path) {
  struct stat st {};
  // Times before 1970 are negative and would turn into huge numbers in the unsigned result, so
  // they give null.
  if (!page_path_ok(path) || ::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0)
    return nullptr;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// null means the space could not be determined, which keeps it apart from a full disk's 0.
json disk_free(std::string path) {
  if (!page_path_ok(path)) return nullptr;
  auto free = disk_free_bytes(path);
  if (!free) return nullptr;
  return *free;
}

}  // namespace exportfs
