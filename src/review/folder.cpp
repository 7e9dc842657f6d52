/*
 * Decides by real location whether a path lies under a folder, and builds the page's status view
 * from that. key_of turns a path into a list of components with links resolved, and inside_key
 * compares two such lists; is_inside, the EntriesInside walk and the elsewhere count in status_in
 * all rest on this pair. The folder's key is worked out once per walk or count, each entry's key
 * only when its turn comes.
 */
#include "src/review/folder.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#include "src/core/text.h"
#include "src/review/prefs.h"

namespace fb::folder {
namespace {

namespace fs = std::filesystem;

// The components of a path: "/" for the root, "." only at the start of a relative path, each
// name; repeated and trailing separators and other "." count for nothing.
std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.emplace_back("/");
    while (i < p.size() && p[i] == '/') ++i;
  }
  while (i < p.size()) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view piece = p.substr(i, end - i);
    // A "." is kept only while out is empty: "./a/./b/" gives ".", "a", "b", while "/a//./b" gives
    // "/", "a", "b".
    if (!piece.empty() && (piece != "." || out.empty())) out.emplace_back(piece);
    i = end;
    while (i < p.size() && p[i] == '/') ++i;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // The root component brings its own slash, so "/" and "a" join to "/a" and not "//a".
    if (i > 0 && out != "/") out += '/';
    out += parts[i];
  }
  return out;
}

std::optional<std::string> real_path(const std::string& p) {
  // Given a null buffer, realpath allocates the result itself, so it has to be released with free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The comparison key: the real place of the path, or of its nearest existing ancestor with the
// missing names after it; the path as given when no ancestor resolves.
std::vector<std::string> key_of(const fs::path& path) {
  const std::vector<std::string> given = components(path.native());
  std::vector<std::string> key;
  // The longest prefix is tried first. With /data a link to /mnt/d and no x in it, /data/x/y fails
  // at n = 4 and 3, resolves at n = 2 and gives the key "/", "mnt", "d", "x", "y".
  for (std::size_t n = given.size(); n > 0; --n) {
    if (auto real = real_path(joined(given, n))) {
      key = components(*real);
      key.insert(key.end(), given.begin() + static_cast<std::ptrdiff_t>(n), given.end());
      break;
    }
    const std::string& last = given[n - 1];
    // The walk up stops at "..": put back as a plain name after a resolved ancestor, it would give
    // a key that names no real place.
    if (last == "/" || last == "." || last == "..") break;
  }
  if (key.empty()) key = given;
  for (std::string& part : key) part = text::to_valid_utf8(part);
  return key;
}

bool inside_key(const std::vector<std::string>& path, const std::vector<std::string>& folder) {
  // Equal lengths are refused too, so a folder is not inside itself; the check also keeps path[i]
  // in range below.
  if (path.size() <= folder.size()) return false;
  for (std::size_t i = 0; i < folder.size(); ++i)
    if (path[i] != folder[i]) return false;
  return true;
}

bool lies_elsewhere(const RegEntry& entry, const std::vector<std::string>& folder) {
  // The stored state and the empty test come first, so key_of, which asks the file system, runs
  // only for entries that pass both.
  return entry.local == LocalState::Ok && !entry.dir.empty() &&
         !inside_key(key_of(entry.dir), folder);
}

std::string text_of(const fs::path& p) {
  return text::to_valid_utf8(p.native());
}

}  // namespace

bool is_inside(const fs::path& path, const fs::path& folder) {
  return inside_key(key_of(path), key_of(folder));
}

// The walk holds iterators into items, so the map must outlive it and the entry it stands on must
// not be erased between calls.
EntriesInside::EntriesInside(const std::map<std::string, RegEntry>& items, const fs::path& folder)
    : at_(items.begin()), end_(items.end()), folder_(key_of(folder)) {}

std::optional<std::string> EntriesInside::next() {
  while (at_ != end_) {
    // The iterator moves on before the test, so the next call resumes after the key returned here.
    const auto& [key, entry] = *at_++;
    if (lies_elsewhere(entry, folder_)) return key;
  }
  return std::nullopt;
}

EntriesInside entries_inside(const std::map<std::string, RegEntry>& items, const fs::path& folder) {
  return EntriesInside(items, folder);
}

json status() {
  return status_in(store::engine_dir());
}

json status_in(const fs::path& root) {
  // The preferences are loaded through the default folders because they are what may name another
  // files folder; only then can dirs be built.
  const FbDirs defaults{root, store::default_files(root)};
  const Prefs prefs = store::load_prefs_in(defaults);
  const FbDirs dirs = FbDirs::with(root, prefs);
  const Registry registry = store::load_registry_in(defaults);
  const std::vector<std::string> files = key_of(dirs.files);
  std::uint64_t elsewhere = 0;
  for (const auto& [key, entry] : registry.items)
    if (lies_elsewhere(entry, files)) ++elsewhere;
  json moving = nullptr;
  if (prefs.moving)
    moving = json{{"left", prefs.moving->left.size()}, {"moved", prefs.moving->moved}};
  return json{{"path", text_of(dirs.files)},
              {"default", !prefs.files_dir.has_value()},
              {"default_path", text_of(defaults.files)},
              {"elsewhere", elsewhere},
              {"moving", std::move(moving)}};
}

}  // namespace fb::folder
