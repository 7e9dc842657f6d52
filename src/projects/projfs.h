#pragma once
// Project folders on the user's disk: writing, naming, stamping and renaming files there, link
// files that stand for files kept elsewhere, the folder listing of the project tree, and the
// table of the program's own writes that keeps the folder watcher from echoing them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/files/upload.h"
#include "src/shell/json.h"

namespace projfs {

using json = jsonx::json;
namespace fs = std::filesystem;

// ---- Error texts ----------------------------------------------------------------------------

inline constexpr const char* NOT_A_SAVE_TEXT = "это не файл проекта";
inline constexpr const char* BAD_NAME_TEXT = "недопустимое имя";
inline constexpr const char* NO_PARENT_TEXT = "нет родительской папки";
inline constexpr const char* NO_FILE_TEXT = "файла нет";
inline constexpr const char* NAME_TAKEN_TEXT = "имя занято";

inline constexpr const char* LINK_EXT = "vornlink";
inline constexpr const char* LINK_KIND = "vorn-link/1";
inline constexpr const char* SAVE_EXT = "vornproj";
// The standard sub-folders of a new project, in the order they are made.
inline constexpr const char* DEFAULT_FOLDERS[] = {"Звук", "Исходники", "Рендер", "Сохранения"};

// ---- Paths ----------------------------------------------------------------------------------

// The path's bytes as text, each invalid UTF-8 piece replaced by U+FFFD.
std::string path_text(const fs::path& path);

// The file-system path a page text stands for. A NUL would cut the path short where the system
// reads it, so it is refused (the system's "invalid argument"). A text that names nothing and
// holds U+FFFD is matched component by component against the entries whose names read the same
// once their invalid bytes are replaced, so a name that is not UTF-8 stays reachable from the
// text the page was shown.
std::expected<fs::path, std::string> page_path(std::string_view text);

// The extension as the project folders define it: after the last dot of the last component,
// unless that dot is its first character; none otherwise.
std::optional<std::string> extension_of(const fs::path& path);

// The first of name, "<stem> (2).<ext>", "<stem> (3).<ext>" … at which nothing stands in the
// folder (upload::free_path_in: the upload channel's finishing uses the same rule).
inline fs::path free_path_in(const fs::path& dir, const std::string& name) {
  return upload::free_path_in(dir, name);
}
// Whether inner is outer or lies below it, compared on the resolved paths.
bool inside_or_same(const fs::path& inner, const fs::path& outer);
// dir/name when it is a regular file (links followed) of exactly that size.
std::optional<fs::path> same_file_in(const fs::path& dir, const std::string& name,
                                     std::uint64_t size);

// ---- Own writes -----------------------------------------------------------------------------

// The program's recent writes, path text -> when, on a clock the caller gives (tests pass their
// own times). Notes 5 s old or older go at the next note; a note less than 1 s old marks an echo.
class OwnWrites {
 public:
  using Clock = std::chrono::steady_clock;
  void note(const std::string& key, Clock::time_point now);
  // Notes each key, with one pass over the old notes for all of them.
  void note_all(const std::vector<std::string>& keys, Clock::time_point now);
  // Keeps the key an echo until it is noted again, whatever the time: a long copy or flush
  // would otherwise outlast its second.
  void hold(const std::string& key);
  bool is_echo(const std::string& key, Clock::time_point now) const;
  // Removes the echoes from a batch of watcher paths, under one lock.
  void drop_echoes(std::vector<std::string>& paths, Clock::time_point now) const;
  std::size_t size() const;

 private:
  // Forgets the notes 5 s old or older; `mu_` is held.
  void drop_old(Clock::time_point now);
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> notes_;
};

// The key a path is noted and looked up under: its text, lexically normal, without a trailing
// separator, so "a//b/" and "a/b" meet.
std::string own_write_key(const fs::path& path);
// The process's table.
OwnWrites& own_writes();
// Records that the program has just written the path (files and folders alike).
void note_own_write(const fs::path& path);
// One of the program's file operations on this thread: what the thread notes while it lives is
// held (OwnWrites::hold), and its end notes all of that afresh, so the events of its last steps
// (a rename after a slow flush) still meet a fresh note. An inner one joins the outermost.
class OwnWriteScope {
 public:
  OwnWriteScope();
  OwnWriteScope(const OwnWriteScope&) = delete;
  OwnWriteScope& operator=(const OwnWriteScope&) = delete;
  ~OwnWriteScope();

 private:
  friend void note_own_write(const fs::path& path);
  bool outermost_;
  std::vector<std::string> keys_;
};

// ---- Writing --------------------------------------------------------------------------------

// mkdir -p with every folder it makes noted before and after, so that none of them echoes: the
// error number, 0 when the folder exists.
int make_dirs_noted(const fs::path& dir);

// Moves a finished part onto the first free one of name, "<stem> (2).<ext>" … in dir, never
// replacing an entry (one that appears meanwhile is passed over), noted as the program's own
// write; the part is gone on failure. The path.
std::expected<fs::path, std::string> settle(const fs::path& part, const fs::path& dir,
                                            const std::string& name);
// Writes the bytes under a noted temporary name in the folder, flushed to the device, then moves
// them onto the first free name (exclusively: a name another writer took meanwhile is never
// replaced, the next number is tried). On failure nothing stays under a real name. The path.
std::expected<fs::path, std::string> write_fresh(const fs::path& dir, const std::string& name,
                                                 std::string_view bytes);
// The same onto exactly path, replacing what is there.
std::expected<void, std::string> write_replace(const fs::path& path, std::string_view bytes);

// ---- Link files -----------------------------------------------------------------------------

struct LinkFile {
  std::string target;
  std::string kind;
};
// The text a link file holds: two-space indented, target first, no line end after the brace.
std::string link_text(std::string_view target);
// A link file's content read back: an object with string `target` and `kind` (other members
// ignored, none given twice) or an array of the two strings; white space around it only.
std::optional<LinkFile> parse_link(std::string_view text);

// The link file for target in dir ("<last component>.vornlink", "file.vornlink" when there is
// none), replacing one of that name; the folder is made first. Its path.
std::expected<fs::path, std::string> write_link(const fs::path& dir, const fs::path& target);
// The record of a link file; none for anything else (without touching the disk when the
// extension is not exactly "vornlink").
std::optional<LinkFile> resolve_link(const fs::path& path);
// A link file's target, any other path unchanged.
fs::path resolved(const fs::path& path);
// Which folders a walk of the tree below `top` goes into: real folders, and links to folders
// only where the folder they lead to lies inside top (a link to "/" leads the walk nowhere);
// each real folder once, so a loop or two ways to one folder are walked once.
class FolderWalk {
 public:
  explicit FolderWalk(const fs::path& top);
  // Whether the walk goes into `entry`, a folder (or a link to one) met in a listing.
  bool enter(const fs::path& entry);
  // Counts `dir` as walked already (a walk's own destination).
  void mark(const fs::path& dir);
  // Whether `entry` is a folder or a link to one.
  static bool is_folder(const fs::path& entry);

 private:
  fs::path top_;
  std::set<std::pair<dev_t, ino_t>> seen_;
};

// Mirrors the tree under src into dest as link files: the number written. Walks as FolderWalk
// does (a link to a folder outside src is left out), and refuses a dest inside src.
std::expected<std::uint32_t, std::string> link_tree(const fs::path& src, const fs::path& dest);
// Appends the real file behind every non-folder entry under dir, depth first in listing order,
// walking as FolderWalk does.
void relink_folder(const fs::path& dir, std::vector<std::string>& out);

// ---- Page commands --------------------------------------------------------------------------

struct PathCreated {
  std::string path;
  bool created = false;
};
void to_json(json& j, const PathCreated& p);

struct FsNode {
  std::string path;
  std::string name;
  bool dir = false;
  bool link = false;
  std::optional<std::string> target;
  std::uint64_t size = 0;
  bool missing = false;
};

std::expected<PathCreated, std::string> put_file(const std::string& dir, const std::string& name,
                                                 const std::string& base64_data, bool fresh);
std::expected<std::vector<std::string>, std::string> default_folders(const fs::path& root);

std::expected<PathCreated, std::string> projfs_put(std::string dir, std::string name,
                                                   std::string base64_data,
                                                   std::optional<bool> fresh);
std::expected<void, std::string> projfs_mkdir(std::string path);
std::expected<std::vector<std::string>, std::string> projfs_default_folders(std::string root);
std::expected<std::string, std::string> projfs_read_save(std::string path);
std::expected<json, std::string> projfs_stamp(std::string path);
std::expected<std::string, std::string> projfs_rename(std::string path, std::string name);
std::expected<std::string, std::string> projfs_link(std::string dir, std::string original);
std::expected<std::uint32_t, std::string> projfs_link_tree(std::string src, std::string dest);
std::vector<std::string> projfs_resolve(std::vector<std::string> paths);
json projfs_relink_folder(std::vector<std::string> old_paths, std::string new_dir);
// The listing as an array of FsNode objects (keys in the order of the record).
std::expected<json, std::string> projfs_scan(std::string dir);

// The refusal texts of the tree commands.
inline constexpr const char* INSIDE_SOURCE_TEXT = "папку нельзя отразить внутрь неё самой";

}  // namespace projfs
