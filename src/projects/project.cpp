/*
 * Turns page commands into work on project folders and files: it makes a root and its area
 * folders, picks names that fit, and reads or writes a project as a map of text entries. Names
 * pass through safe_file_name and then fitting_name, which expects the cleaned form. Reading
 * chooses between a plain document and a zip archive by extension and first bytes, and writing
 * makes the same choice so that a file keeps its form. Paths from program arguments wait in one
 * mutex-guarded list until take_pending hands them over.
 */
#include "src/projects/project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "src/core/fileio.h"
#include "src/core/grants.h"
#include "src/core/text.h"
#include "src/projects/doclock.h"
#include "src/projects/package_module.h"
#include "src/projects/projfs.h"
#include "src/store/storage.h"

namespace project {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoParentText = "папки размещения нет на диске";
constexpr const char* kNoRootText = "папки задачи нет на диске";
constexpr const char* kNoAreaText = "нет такой области: ";
constexpr const char* kFallbackName = "Задача";

std::mutex g_pending_mu;
std::vector<std::string> g_pending;

// stat follows links, so a link to a folder counts. Any failure of stat reads as no, not only a
// missing path.
bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Folds A to Z only; the bytes of other UTF-8 letters must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
           return low(static_cast<unsigned char>(x)) == low(static_cast<unsigned char>(y));
         });
}

std::expected<void, std::string> make_folder(const fs::path& dir) {
  // create_dir_all answers 0 or an error number, so a nonzero value is the failure.
  if (int err = storage::create_dir_all(dir)) return std::unexpected(storage::os_error(err));
  return {};
}

// The area folder itself, and for the montage area its sub-folders where missing.
std::expected<void, std::string> add_area(const fs::path& dir, std::string_view key) {
  if (auto made = make_folder(dir); !made) return made;
  if (key == "edit")
    if (auto made = projfs::default_folders(dir); !made) return std::unexpected(made.error());
  return {};
}

// Path parts in the form vornproject_inside compares. "." and the empty part that a trailing slash
// leaves are dropped, so "/A/b/" and "/a/./B" both give "/", "a", "b".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& part : p) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    out.push_back(text::to_lower(storage::path_text(part)));
  }
  return out;
}

}  // namespace

bool has_extension(const fs::path& path, std::string_view ext) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension. ".." needs its own test because its last
  // dot is at position 1.
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  return ascii_iequals(std::string_view(name).substr(dot + 1), ext);
}

// For example, "a/b: c. " becomes "a_b_ c. " after the replacements, "a_b_ c." after trimming and
// "a_b_ c" once the dot is gone. Bytes from 0x80 up pass through, which keeps UTF-8 letters whole.
std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool reserved = c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' ||
                          c == '<' || c == '>' || c == '|' || u < 0x20;
    out.push_back(reserved ? '_' : c);
  }
  std::string trimmed(text::trim_unicode(out));
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
  // A name of dots alone, such as "..", is empty by now, so the result can't be a component that
  // leads out of the folder.
  return trimmed.empty() ? std::string(kFallbackName) : trimmed;
}

std::string fitting_name(const fs::path& folder, std::string_view safe, std::size_t room) {
  // The folder may not exist yet: its file system is then not known, and the usual limit holds.
  const long max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 both on failure and where there is no fixed limit; either way 255 is used.
  const std::size_t limit = max > 0 ? static_cast<std::size_t>(max) : 255;
  // Lengths are bytes, not characters. With a limit of 255 and room 12, 200 Cyrillic letters take
  // 400 bytes; the cut starts at 243, inside a letter, and steps back to 242, which keeps 121
  // letters.
  if (safe.size() + room <= limit) return std::string(safe);
  // The name is known to be too long here, so end is below safe.size() and safe[end] can be read.
  // When room uses up the whole limit, end is 0 and the fallback name results.
  std::size_t end = limit > room ? limit - room : 0;
  // Back to the start of a character.
  while (end > 0 && (static_cast<unsigned char>(safe[end]) & 0xC0) == 0x80) --end;
  std::string out(safe.substr(0, end));
  // A joiner or a variation selector left at the end belongs to the character cut off.
  for (std::string_view tail : {"\u200D", "\uFE0F"})
    while (out.ends_with(tail)) out.resize(out.size() - tail.size());
  // What the cut leaves at the end must still make a safe name: no blank or dot there.
  for (std::size_t before = 0; before != out.size();) {
    // Removing a dot can uncover a blank and the reverse, so the passes repeat until one changes
    // nothing: "a. ." becomes "a. ", then "a".
    before = out.size();
    out = std::string(text::trim_unicode(out));
    while (!out.empty() && out.back() == '.') out.pop_back();
  }
  return out.empty() ? std::string(kFallbackName) : out;
}

fs::path free_name(const fs::path& folder, std::string_view name) {
  const std::string safe = safe_file_name(name);
  fs::path first = folder / fitting_name(folder, safe);
  if (!exists_following(first)) return first;
  // Counting starts at 2 because the bare name is the first.
  for (int k = 2; k <= 999; ++k) {
    const std::string suffix = " (" + std::to_string(k) + ")";
    // The suffix length is reserved before the cut, so a long name loses its own end and never the
    // number: " (2)" takes 4 bytes, which leaves 251 of 255.
    fs::path candidate = folder / (fitting_name(folder, safe, suffix.size()) + suffix);
    if (!exists_following(candidate)) return candidate;
  }
  const std::string suffix = " (" + std::to_string(::getpid()) + ")";
  return folder / (fitting_name(folder, safe, suffix.size()) + suffix);
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  return ec ? path : c;
}

bool holds_zip(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; the S_ISREG
  // test then turns it down.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  char head[2] = {};
  // The order matters: only a regular file is read. A file shorter than two bytes gives a short
  // read and counts as no zip.
  const bool zip = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, head, 2) == 2 &&
                   head[0] == 'P' && head[1] == 'K';
  ::close(fd);
  return zip;
}

std::expected<ProjectEntries, std::string> read_package(const fs::path& path) {
  // This extension can hold either form, so the content decides: "PK" falls through to the zip
  // reader, which opens the path again, and the rest, an empty file included, goes to the document
  // parser. Other extensions go to the zip reader unexamined.
  if (has_extension(path, "vornd")) {
    auto bytes = storage::read_bytes(path);
    if (!bytes) return std::unexpected(package::NOT_OPENED_TEXT + storage::os_error(bytes.error()));
    if (!(bytes->size() >= 2 && bytes->starts_with("PK"))) {
      auto doc = storage::parse_project_document(*bytes);
      if (!doc) return std::unexpected(PROJECT_DAMAGED_TEXT + doc.error());
      return doc;
    }
  }
  return package_module::read_zip(path.string());
}

std::expected<void, std::string> write_project_zip(const fs::path& path,
                                                   const ProjectEntries& entries) {
  // Declared first so that the clean-up, the look at the old file's form and the write all run
  // under one lock.
  doclock::Held held(path);
  // What a write killed half-way left beside the file (nobody holds it any more) goes first.
  (void)storage::remove_stale_temps(path);
  // A document that is a package (the reader takes both forms) stays one: written as JSON, its
  // media would be gone.
  if (has_extension(path, "vornd") && !holds_zip(path)) {
    auto written = storage::write_project_file(path, entries);
    if (!written) return std::unexpected(written.error());
    return {};
  }
  return package_module::write_zip(path.string(), entries);
}

json entries_json(ProjectEntries&& entries) {
  json out = json::object();
  while (!entries.empty()) {
    // Keys inside a map are const; taking the node out makes the key movable as well, and each
    // node is freed before the next is taken.
    auto node = entries.extract(entries.begin());
    out[std::move(node.key())] = std::move(node.mapped());
  }
  return out;
}

std::expected<json, std::string> entries_answer(std::expected<ProjectEntries, std::string>&& read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return entries_json(std::move(*read));
}

// Looks at the ending alone, so a bare ".vornd" passes here although has_extension wants a stem
// before the dot.
bool is_project_file(std::string_view path) {
  const std::string lower = text::to_lower(path);
  return lower.ends_with(".vornproject") || lower.ends_with(".vornd");
}

void remember_opened(const std::vector<std::string>& args) {
  std::lock_guard lock(g_pending_mu);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] == '-') continue;
    if (!is_project_file(a)) continue;
    if (!is_file(a)) continue;
    // A project the user opened with the program: its media may be sent for review.
    std::error_code ec;
    // The grant covers the folder that holds the file, not just the file. A relative argument is
    // made absolute first, since it may have no parent part of its own.
    grants::note_open_choice(fs::absolute(a, ec).parent_path().string());
    // Paths are compared and kept as they were given, so two spellings of one file both stay in
    // the list.
    if (std::find(g_pending.begin(), g_pending.end(), a) == g_pending.end()) g_pending.push_back(a);
  }
}

std::vector<std::string> take_pending() {
  std::lock_guard lock(g_pending_mu);
  // The swap happens under the lock, so a remembered path is handed out once.
  return std::exchange(g_pending, {});
}

std::expected<json, std::string> vornproject_create(std::string parent, std::string folder,
                                                    std::string file_stem,
                                                    std::vector<std::string> areas,
                                                    std::optional<bool> flat) {
  if (!is_folder(parent)) return std::unexpected(kNoParentText);
  // No free number is looked for here: the cleaned and fitted name is used even if such a folder
  // exists.
  const fs::path root = fs::path(parent) / fitting_name(parent, safe_file_name(folder));
  if (auto made = make_folder(root); !made) return std::unexpected(made.error());
  json made_folders = json::array();
  fs::path file;
  if (flat.value_or(false)) {
    // 6 is the byte length of ".vornd", as 12 below is that of ".vornproject". Only the path is
    // worked out; the project file itself is not created here.
    file = root / (fitting_name(root, safe_file_name(file_stem), 6) + ".vornd");
  } else {
    for (const Area& area : AREAS) {
      // Going through AREAS rather than the argument fixes the order, makes a repeated key count
      // once and passes over unknown keys: {"edit", "x", "notes"} gives "Заметки", then "Монтаж".
      if (std::find(areas.begin(), areas.end(), area.key) == areas.end()) continue;
      const fs::path dir = root / std::string(area.folder);
      // A failure ends the call at once; folders already made stay on disk.
      if (auto added = add_area(dir, area.key); !added) return std::unexpected(added.error());
      made_folders.push_back(storage::path_text(dir));
    }
    file = root / (fitting_name(root, safe_file_name(file_stem), 12) + ".vornproject");
  }
  // A project made in this run: its media may be sent for review.
  grants::note_open_choice(root.string());
  json out = json::object();
  out["root"] = storage::path_text(root);
  out["file"] = storage::path_text(file);
  out["folders"] = std::move(made_folders);
  return out;
}

std::expected<std::string, std::string> vornproject_add_area(std::string root, std::string area) {
  auto row = std::find_if(AREAS.begin(), AREAS.end(), [&](const Area& a) { return a.key == area; });
  // The caller passes a key, not a folder name, so only the fixed folders of AREAS can be made.
  if (row == AREAS.end()) return std::unexpected(kNoAreaText + area);
  if (!is_folder(root)) return std::unexpected(kNoRootText);
  const fs::path dir = fs::path(root) / std::string(row->folder);
  if (auto added = add_area(dir, row->key); !added) return std::unexpected(added.error());
  return storage::path_text(dir);
}

std::expected<json, std::string> vornproject_read(std::string path) {
  return entries_answer(read_package(path));
}

std::expected<void, std::string> vornproject_write(std::string path, ProjectEntries entries) {
  return write_project_zip(path, entries);
}

std::string vornproject_free_name(std::string parent, std::string name) {
  // Only the last component is returned. Nothing is created, so the name is free only as of this
  // check.
  return storage::path_text(free_name(parent, name).filename());
}

std::vector<bool> vornproject_roots_exist(std::vector<std::string> roots) {
  std::vector<bool> out;
  out.reserve(roots.size());
  // One answer for each root, at the same position as in the input.
  for (const std::string& r : roots) out.push_back(is_folder(r));
  return out;
}

bool vornproject_inside(std::string root, std::string path) {
  if (root.empty()) return false;
  const std::vector<std::string> r = components(canonical_or_same(root));
  const std::vector<std::string> p = components(canonical_or_same(path));
  // The root itself is not inside itself, so the path must have more parts than the root.
  if (r.empty() || p.size() <= r.size()) return false;
  // Whole parts are compared, not text: "/p/ab/x" is not inside "/p/a", though it begins with the
  // same characters.
  return std::equal(r.begin(), r.end(), p.begin());
}

json proj_home_find(std::string dir) {
  if (auto found = storage::project_file_of(dir)) return storage::path_text(*found);
  // No project file found is an answer, given as JSON null, not an error.
  return nullptr;
}

std::vector<std::string> vornproject_pending() {
  return take_pending();
}

}  // namespace project
