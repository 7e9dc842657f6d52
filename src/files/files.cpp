/*
 * Gives each object a folder on disk for its attachments and keeps JSON maps in step with the
 * disk: object id to folder path, object id and display name to stored name, and trashed name to
 * the time it went there. An attachment's content sits in the store under its digest and
 * extension, and the object's folder shows it through a hard link or a copy. The page commands
 * find the files folder, look the object up in the index, check what the page sent and then change
 * folders and maps. A map change runs as a read, an edit and a store_map call under that map's
 * mutex, so a failure can be undone before the lock goes.
 */
#include "src/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "src/core/json_strict.h"
#include "src/core/random.h"
#include "src/core/text.h"
#include "src/core/timefmt.h"
#include "src/files/media.h"
#include "src/files/upload.h"
#include "src/store/safecopy.h"
#include "src/store/digest.h"
#include "src/store/storage.h"

namespace files {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<void, std::string>;

// One lock per JSON map: each change reads the whole file, edits it and writes it back, so two
// commands at once would otherwise lose one of their changes. Taken in the order refs, trash.
std::mutex g_index_mu;  // _index.json and the object folders themselves
// These mutexes are not recursive. Code that already holds one writes through store_map, because
// write_index, write_refs and write_trash_meta lock again and would hang.
std::mutex g_refs_mu;   // _refs.json, the attachment store and display files
// Taken inside trash_stored_file, which delete_attachment calls with g_refs_mu held. Code holding
// this mutex must therefore not go on to take g_refs_mu, or the two could wait for each other.
std::mutex g_trash_mu;  // _trash/_meta.json

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}
// The error number must be taken before any clean-up call, since an unlink in between can
// overwrite errno. That is why several callers copy errno into err first.
std::unexpected<std::string> os_fail(int err) {
  return std::unexpected(storage::os_error(err));
}

// ---- Unicode ------------------------------------------------------------------------------------

bool is_white(char32_t c) {
  return text::is_unicode_space(c);
}

// Returns a view into the caller's buffer, so the buffer must outlive the result.
std::u32string_view trim_white(std::u32string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return s;
}

std::string trim_white(std::string_view s) {
  // The temporary code point string lives until the end of this full expression, so the view into
  // it is still valid while from_code_points reads it.
  return text::from_code_points(trim_white(std::u32string_view(text::code_points(s))));
}

std::string trim_white_end(std::string_view s) {
  std::u32string cps = text::code_points(s);
  while (!cps.empty() && is_white(cps.back())) cps.pop_back();
  return text::from_code_points(cps);
}

// Expects the part before the first full stop, already in upper case. COM1 to COM9 and LPT1 to
// LPT9 match, while COM0 and COM10 do not; the length test comes first so that the fourth
// character exists when it is read.
bool is_reserved_device(std::string_view upper_stem) {
  static constexpr std::string_view kPlain[] = {"CON", "PRN", "AUX", "NUL"};
  for (auto name : kPlain)
    if (upper_stem == name) return true;
  return upper_stem.size() == 4 &&
         (upper_stem.starts_with("COM") || upper_stem.starts_with("LPT")) && upper_stem[3] >= '1' &&
         upper_stem[3] <= '9';
}

// ---- Paths --------------------------------------------------------------------------------------

bool stat_ok(const fs::path& p, struct stat& st) {
  // Follows links and leaves errno as stat set it, which store_attachment relies on to report why
  // a source cannot be read.
  return ::stat(p.c_str(), &st) == 0;
}
// A link whose target is gone counts as absent here, as does a path that cannot be examined for
// another reason, such as a lack of rights.
bool exists_follow(const fs::path& p) {
  struct stat st {};
  return stat_ok(p, st);
}
// Looks at the entry itself, so a link whose target is gone still counts as present. Use this one
// when the question is whether the name is there to be moved, shown or removed.
bool exists_own(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
bool is_dir(const fs::path& p) {
  struct stat st {};
  return stat_ok(p, st) && S_ISDIR(st.st_mode);
}
// Device and inode together identify a file, so two spellings of one folder, for instance through
// a link, are recognised. If either path cannot be examined the answer is false.
bool same_inode(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return stat_ok(a, sa) && stat_ok(b, sb) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The root (when absolute) and the names, without empty or "." pieces: "/a//b/" is "/a/b".
std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  if (p.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  // The bound includes the end of the text: after a trailing slash i equals the size, the last
  // piece is empty and is dropped, and the loop then stops.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view piece = p.substr(i, j - i);
    // A ".." piece is kept as it stands, so "/a/../b" and "/b" have different components even
    // where they lead to the same folder.
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    i = j + 1;
  }
  return out;
}

// Compares spelling and does not ask the disk: "/a//b/" equals "/a/b", but a link to a folder
// differs from the folder. reparent_folder adds same_inode for that case.
bool same_path(const fs::path& a, const fs::path& b) {
  return components(a.native()) == components(b.native());
}

std::string without_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::optional<fs::path> parent_dir(const fs::path& p) {
  // The trailing slash has to go first, because parent_path of "/a/b/" is "/a/b" and not "/a". The
  // root, an empty path and a bare relative name such as "a" have no parent to offer and give
  // nullopt.
  const std::string s = without_trailing_slash(p.native());
  if (s.empty() || s == "/") return std::nullopt;
  fs::path parent = fs::path(s).parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::optional<std::string> own_name(const fs::path& p) {
  // With a trailing slash filename() would be empty, so "/a/b/" is cut to "/a/b" and gives "b".
  const std::string s = without_trailing_slash(p.native());
  std::string name = fs::path(s).filename().native();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name;
}

// A name that stays inside its folder.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}


// The trimmed content of a folder's .folder-id, when it is UTF-8 text.
std::optional<std::string> read_folder_id(const fs::path& folder) {
  auto text = storage::read_if_readable(folder / ".folder-id");
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  // A blank file gives an empty string and not nullopt, so a caller that needs a real id must test
  // for that, as vornproject_owner_of does.
  return trim_white(*text);
}

// ---- JSON maps ----------------------------------------------------------------------------------

enum class MapState { Missing, Ok, Damaged };

// Reads a map all or nothing. Missing means there is no file yet, Ok that each value was a string,
// and Damaged that something is at the path but cannot be used; out is empty in both cases other
// than Ok. store_map depends on the difference between Missing and Damaged to decide whether there
// is something to keep aside.
MapState load_map(const fs::path& file, std::map<std::string, std::string>& out) {
  out.clear();
  struct stat st {};
  // The entry itself is examined before reading, so that a file which exists but cannot be read is
  // reported as Damaged and is not mistaken for a map that was not made yet.
  if (::lstat(file.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? MapState::Missing : MapState::Damaged;
  auto text = storage::read_if_readable(file);
  if (!text || !text::is_valid_utf8(*text)) return MapState::Damaged;
  auto parsed = jsonx::parse_strict(*text);
  if (!parsed || !parsed->is_object()) return MapState::Damaged;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!it.value().is_string()) {
      // One value of another type spoils the whole map, and the entries already copied are dropped
      // so that no caller works on half of it.
      out.clear();
      return MapState::Damaged;
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return MapState::Ok;
}

// A missing and a damaged file both read as an empty map. The caller cannot tell them apart here,
// but store_map checks the state again before it writes and moves a damaged file aside.
std::map<std::string, std::string> read_map(const fs::path& file) {
  std::map<std::string, std::string> out;
  load_map(file, out);
  return out;
}

// Writes the whole map; a damaged file is kept under a stamped name instead of written over.
// The caller holds the map's lock; `known` is the file's state when the caller has just read it.
Result store_map(const fs::path& file, const std::map<std::string, std::string>& map,
                 std::optional<MapState> known = std::nullopt) {
  std::map<std::string, std::string> current;
  // A caller that passes the state saves a second read of the file. The state holds good only
  // while the lock has been held since that read.
  if ((known ? *known : load_map(file, current)) == MapState::Damaged) {
    const fs::path aside = storage::aside_name(file, std::time(nullptr));
    // If the damaged file cannot be moved aside, nothing is written and the file stays where it
    // is.
    if (::rename(file.c_str(), aside.c_str()) != 0) return os_fail(errno);
  }
  json out = json::object();
  for (const auto& [k, v] : map) out[k] = v;
  // With the replace handler, bytes that are not valid UTF-8 are written as the replacement
  // character. The default handler would throw from dump instead.
  return storage::atomic_write(file, out.dump(2, ' ', false, json::error_handler_t::replace));
}

fs::path index_file(const fs::path& files) {
  return files / "_index.json";
}
fs::path store_dir(const fs::path& files) {
  return files / "_attachments";
}
fs::path refs_file(const fs::path& files) {
  return store_dir(files) / "_refs.json";
}
fs::path trash_dir(const fs::path& files) {
  return files / "_trash";
}
fs::path trash_meta_file(const fs::path& files) {
  return trash_dir(files) / "_meta.json";
}

// For object "a" and name "x.png" the key is "a::x.png". With an empty name it gives the prefix
// "a::", which lookups use to walk one object's entries in the ordered map; the separator keeps
// object "ab" out of that walk.
std::string ref_key(std::string_view object_id, std::string_view name) {
  std::string k(object_id);
  k += "::";
  k += name;
  return k;
}

// ---- Index upkeep -------------------------------------------------------------------------------

std::expected<Index, std::string> rebuild_locked(const fs::path& files) {
  // The caller holds g_index_mu. The old index is read first because the scan finds only folders
  // below files that carry a .folder-id. An old entry wins over the scan when its folder still
  // carries the id, fills a gap when the scan found nothing and its path still exists, and is
  // otherwise dropped. The result is written even when nothing changed.
  const Index old = read_index(files);
  Index fresh;
  scan_folder_ids(files, 0, fresh);
  for (const auto& [id, path] : old) {
    // An entry whose folder still says it belongs to the object stays, so that an object
    // pointed elsewhere is not sent back to a folder it left (which keeps its .folder-id).
    if (is_dir(path) && read_folder_id(path) == id)
      fresh[id] = path;
    else if (!fresh.contains(id) && exists_follow(path))
      fresh[id] = path;
  }
  if (auto w = store_map(index_file(files), fresh); !w) return std::unexpected(w.error());
  return fresh;
}

// After a folder moved from `from` to `to`: the rebuild finds only folders under files that
// carry their .folder-id, so the moved object and the objects inside it that it lost (a
// pointed folder and its children) are recorded at their new places.
std::expected<void, std::string> record_move(const fs::path& files, std::string_view object_id,
                                             const fs::path& from, const fs::path& to) {
  // Read before the rebuild, which overwrites the index file and drops entries whose old path is
  // gone. Those dropped entries are the ones that have to be carried over to the new place. The
  // caller holds g_index_mu and has already moved the folder.
  const Index old = read_index(files);
  auto rebuilt = rebuild_locked(files);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  Index index = std::move(*rebuilt);
  const auto from_parts = components(from.native());
  const std::string to_text = storage::path_text(to);
  bool changed = false;
  for (const auto& [id, path] : old) {
    std::optional<std::string> want;
    if (id == object_id) {
      // The moved object is recorded at its new place even when the rebuild settled on another
      // folder with the same id.
      want = to_text;
    } else if (!index.contains(id)) {
      auto parts = components(path);
      // Compared piece by piece, so that "/f/AB" is not taken to lie inside "/f/A". The path must
      // also be longer than the old folder's own.
      if (parts.size() > from_parts.size() &&
          std::equal(from_parts.begin(), from_parts.end(), parts.begin())) {
        fs::path moved = to;
        // The pieces after the old folder are put under the new one: with "/f/A" moved to "/f/B",
        // the entry "/f/A/x/y" has five components, the first three match, and x and y are added
        // to give "/f/B/x/y".
        for (std::size_t i = from_parts.size(); i < parts.size(); ++i) moved /= parts[i];
        if (exists_follow(moved)) want = storage::path_text(moved);
      }
    }
    // For an id the rebuild lost, index[id] makes an empty entry, which differs from the wanted
    // path and is filled in at once.
    if (want && index[id] != *want) {
      index[id] = *want;
      changed = true;
    }
  }
  // The rebuild has already written its own result, so a second write is needed only when an entry
  // was corrected.
  if (changed) return store_map(index_file(files), index);
  return {};
}

// ---- Attachments --------------------------------------------------------------------------------

// The extension of a safe display name, "bin" when it has none.
std::string extension_of(std::string_view safe) {
  const std::size_t dot = safe.rfind('.');
  // A full stop at the start or at the end does not begin an extension: "a.tar.gz" gives "gz",
  // while ".profile" and "a" both give "bin". The result becomes part of a stored file's name, so
  // the input must already be free of separators.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == safe.size()) return "bin";
  return std::string(safe.substr(dot + 1));
}

// Shows `source` in the folder under the free form of `name`: a hard link, else a copy, flushed
// with its folder entry when the source is to go (Flush::Whole).
std::expected<std::string, std::string> place_display(const fs::path& source,
                                                      const fs::path& folder, std::string_view name,
                                                      storage::Flush flush = storage::Flush::None) {
  for (;;) {
    std::string free = free_child_name(folder, name);
    const fs::path target = folder / free;
    // A hard link takes no space for the content and fails if the name exists, so it cannot
    // overwrite a file that appeared since the lookup. Other failures, such as a folder on another
    // volume, lead to the copy below.
    if (::link(source.c_str(), target.c_str()) == 0) return free;
    // Someone made that name since it was looked up: take the next one rather than copy over
    // it. A dangling link counts as free and is replaced by the copy.
    if (errno == EEXIST && exists_follow(target)) continue;
    if (auto c = safecopy::copy_file(source, target); !c) return std::unexpected(c.error());
    if (flush != storage::Flush::None) {
      // The file is flushed before its folder entry, so that the name does not reach the disk
      // ahead of the content it stands for.
      if (int err = storage::sync_path(target); err != 0) return os_fail(err);
      if (int err = storage::sync_folder(folder); err != 0) return os_fail(err);
    }
    return free;
  }
}

// A display file is the stored file linked, so one cut short with it stays short once the
// stored file has been written again: shown afresh under its name.
std::expected<void, std::string> show_again_if_cut(const fs::path& stored, const fs::path& shown,
                                                   std::uint64_t size) {
  if (media::holds_content(shown, size)) return {};
  // Linked again where the volume links, as place_display does; else a copy.
  const fs::path fresh = shown.parent_path() /
                         ("." + shown.filename().string() + "." + randomness::random_hex128() + ".vornpart");
  // link cannot replace an existing name, so the new link is made beside the old file under a
  // random hidden name and renamed over it. The display name thus goes from the old file to the
  // new one in a single step, with no moment when it is absent.
  if (::link(stored.c_str(), fresh.c_str()) == 0) {
    if (::rename(fresh.c_str(), shown.c_str()) == 0) return {};
    const int err = errno;
    ::unlink(fresh.c_str());
    return os_fail(err);
  }
  return safecopy::copy_file(stored, shown);
}

// linked_name_in on a map already read.
std::optional<std::string> linked_in(const Refs& refs, const fs::path& object_folder,
                                     std::string_view object_id, std::string_view stored) {
  const std::string prefix = ref_key(object_id, "");
  // The map is ordered by bytes, so the first usable candidate is the smallest.
  for (auto it = refs.lower_bound(prefix); it != refs.end() && it->first.starts_with(prefix);
       ++it) {
    if (it->second != stored) continue;
    std::string candidate = it->first.substr(prefix.size());
    // The name comes from a JSON file on disk, so one with a separator or ".." in it is passed
    // over before it is joined to the folder.
    if (!check_attachment_name(candidate)) continue;
    // An entry can outlive its display file, for example when the user deleted the file by hand.
    // Such a name is skipped, and the caller then shows the content afresh.
    if (exists_own(object_folder / candidate)) return candidate;
  }
  return std::nullopt;
}

// A folder import into one object: the reference map is read once, changed in memory and
// written once at the end, with the object's display names by stored name at hand, so each
// file costs a lookup instead of reading and writing the whole map. Its owner holds g_refs_mu.
struct RefsBatch {
  fs::path folder;
  std::string object_id;
  // Changes stay in memory until the owner passes this map to store_map, so a batch that is
  // dropped without that loses its references.
  Refs refs;
  std::map<std::string, std::set<std::string>> shown;  // stored name -> display names

  // The members are initialised in the order they are declared, and the body then groups this
  // object's entries by stored name. Entries of other objects stay in refs untouched, because the
  // whole map is written back later.
  RefsBatch(const fs::path& files, fs::path object_folder, std::string_view id)
      : folder(std::move(object_folder)), object_id(id), refs(read_refs(files)) {
    const std::string prefix = ref_key(object_id, "");
    for (auto it = refs.lower_bound(prefix); it != refs.end() && it->first.starts_with(prefix);
         ++it)
      shown[it->second].insert(it->first.substr(prefix.size()));
  }

  // As linked_name_in, on the map in memory.
  std::optional<std::string> linked(std::string_view stored) const {
    auto it = shown.find(std::string(stored));
    if (it == shown.end()) return std::nullopt;
    // The set is ordered by bytes, so this picks the same smallest usable name as linked_in does
    // on the full map.
    for (const auto& candidate : it->second)
      if (check_attachment_name(candidate) && exists_own(folder / candidate)) return candidate;
    return std::nullopt;
  }

  // Keeps refs and shown in step. If "a.txt" stood for one stored file and now stands for another,
  // it must leave the first one's set, or linked would offer "a.txt" for content it no longer
  // shows.
  void refer(const std::string& display, const std::string& stored) {
    const std::string key = ref_key(object_id, display);
    if (auto old = refs.find(key); old != refs.end()) shown[old->second].erase(display);
    refs[key] = stored;
    shown[stored].insert(display);
  }
};

std::expected<AttachmentMeta, std::string> show_and_refer(
    const fs::path& files, const fs::path& folder, std::string_view object_id,
    const std::string& safe, const std::string& stored, std::uint64_t size,
    RefsBatch* batch = nullptr) {
  // Outside an import the map is read once here, for the lookup and for the change.
  Refs refs;
  // The caller holds g_refs_mu, with or without a batch, and the stored file is already in the
  // store. The state found here goes on to store_map, which spares it reading the map again.
  const MapState state = batch ? MapState::Ok : load_map(refs_file(files), refs);
  std::string display;
  // Content the object already shows keeps its name: adding "b.png" with the same bytes as an
  // existing "a.png" answers with "a.png" and makes no second display file. The stored name
  // includes the extension, so the same bytes added as "b.jpg" count as another file.
  if (auto linked = batch ? batch->linked(stored) : linked_in(refs, folder, object_id, stored)) {
    display = std::move(*linked);
    if (auto r = show_again_if_cut(store_dir(files) / stored, folder / display, size); !r)
      return std::unexpected(r.error());
  } else {
    auto placed = place_display(store_dir(files) / stored, folder, safe);
    if (!placed) return std::unexpected(placed.error());
    display = std::move(*placed);
  }
  if (batch) {
    // In a batch nothing is written here; import_folder_in writes the map once after its loop.
    batch->refer(display, stored);
    return AttachmentMeta{display, size, stored};
  }
  refs[ref_key(object_id, display)] = stored;
  if (auto w = store_map(refs_file(files), refs, state); !w) return std::unexpected(w.error());
  return AttachmentMeta{display, size, stored};
}

// ---- Times --------------------------------------------------------------------------------------

using timefmt::Instant;
using timefmt::parse_rfc3339;
using timefmt::rfc3339_utc;

Instant now_instant() {
  return timefmt::instant_of(std::chrono::system_clock::now());
}

// Whole days from `then` to `now`, each step cut toward zero.
std::int64_t whole_days_between(Instant then, Instant now) {
  // Done in 128 bits because the difference comes in nanoseconds, and 64 bits of those cover only
  // about 292 years; a time read from a file may lie further off.
  const __int128 ns =
      static_cast<__int128>(now.seconds - then.seconds) * 1'000'000'000 + (now.nanos - then.nanos);
  const auto secs = static_cast<std::int64_t>(ns / 1'000'000'000);
  // 172799 seconds, one short of two days, give 1. A time slightly in the future gives 0, since
  // division cuts toward zero.
  return secs / 86400;
}

}  // namespace

// ---- Texts --------------------------------------------------------------------------------------

std::string rename_failed_text(std::string_view os_error) {
  return "Не удалось переименовать папку: " + std::string(os_error) +
         ". Возможно, она открыта в другой программе.";
}

std::string move_failed_text(std::string_view os_error) {
  return "Не удалось переместить папку: " + std::string(os_error) +
         ". Возможно, она открыта в другой программе.";
}

std::string old_folder_left_text(int err) {
  return "копия готова, но старая папка не убралась: " + storage::os_error(err);
}

// ---- Names --------------------------------------------------------------------------------------

std::string clean_file_name(std::string_view name) {
  // Control characters are dropped, and characters that Windows does not allow in file names
  // become "_". Trailing full stops and blanks are cut after that, so "a/b?.txt. " becomes
  // "a_b_.txt". Working on code points keeps multi-byte letters whole.
  std::u32string kept;
  for (char32_t c : text::code_points(name)) {
    if (text::is_control(c)) continue;
    switch (c) {
      case U'"':
      case U'*':
      case U'/':
      case U':':
      case U'<':
      case U'>':
      case U'?':
      case U'\\':
      case U'|':
        kept += U'_';
        break;
      default:
        kept += c;
    }
  }
  while (!kept.empty() && (kept.back() == U'.' || kept.back() == U' ')) kept.pop_back();
  std::string out = text::from_code_points(trim_white(std::u32string_view(kept)));
  // Checked after the trimming, since a name of blanks or full stops alone is empty only by now.
  if (out.empty()) return UNTITLED;
  const std::string up = text::to_upper(out);
  // The device name counts with an extension too: for "con.txt" the part before the first full
  // stop is "CON", so the result is "con.txt_". Without a full stop find gives npos and the whole
  // name is tested.
  if (is_reserved_device(std::string_view(up).substr(0, up.find('.')))) out += '_';
  // Normalised last, so that a letter typed as one code point or as a base letter with an accent
  // gives the same bytes on disk.
  return text::nfc(out);
}

std::string safe_file_name(std::string_view name) {
  // An example of the case below is ".." followed by a no-break space: the first trim stops at
  // that space, the white-space trim removes it, and ".." is left.
  std::string out = clean_file_name(name);
  // White space other than the blank can hide trailing full stops from the first trim: a name
  // of full stops alone would be the folder itself or its parent.
  if (out.find_first_not_of('.') == std::string::npos) return UNTITLED;
  return out;
}

std::string path_key(const fs::path& path) {
  // The key is for comparing paths, not for opening them: "/Data/Foo/" becomes "\data\foo".
  // Separators, case and trailing separators therefore make no difference between two keys.
  std::string s = storage::path_text(path);
  std::replace(s.begin(), s.end(), '/', '\\');
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return text::to_lower(s);
}

// ---- Object folders -----------------------------------------------------------------------------

std::expected<fs::path, std::string> files_dir(lib::App& app) {
  // The configuration is read on each call, so a change of the storage root takes effect with the
  // next command. The folder is made when it is absent; one that already exists is no error.
  storage::AppConfig config = storage::read_config(app);
  if (!config.storage_root) return fail(storage::NO_ROOT_TEXT);
  fs::path dir = fs::path(*config.storage_root) / "files";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_fail(ec.value());
  return dir;
}

Index read_index(const fs::path& files) {
  // Takes no lock, so it may be called both with and without g_index_mu held. A caller that means
  // to change the index must hold the lock from this read to the write.
  return read_map(index_file(files));
}

Result write_index(const fs::path& files, const Index& index) {
  std::lock_guard lock(g_index_mu);
  return store_map(index_file(files), index);
}

std::optional<fs::path> folder_of(const fs::path& files, std::string_view object_id) {
  const Index index = read_index(files);
  auto it = index.find(std::string(object_id));
  // An entry whose folder is gone answers like an unknown id, so ensure_folder_in makes a new
  // folder for that object and replaces the entry.
  if (it == index.end() || !is_dir(it->second)) return std::nullopt;
  return fs::path(it->second);
}

std::string free_child_name(const fs::path& folder, std::string_view name,
                            const std::function<bool(std::string_view)>& reserved) {
  std::string candidate(name);
  // With "Plan" and "Plan (2)" taken the answer is "Plan (3)"; the number goes after the whole
  // name, extension included. The name is free only at the moment of the check, so callers hold a
  // lock or deal with a name taken meanwhile.
  for (std::uint64_t n = 2; exists_follow(folder / candidate) || (reserved && reserved(candidate)); ++n)
    candidate = std::string(name) + " (" + std::to_string(n) + ")";
  return candidate;
}

// The program's own folders and files beside the top objects' folders, most made only when first
// needed: a top object taking one of these names would have its files taken by their clean-ups.
constexpr std::string_view PROGRAM_NAMES[] = {"_attachments", "_cache",   "_export", "_index.json",
                                              "_logs",        "_media",   "_models", "_proxies",
                                              "_tools",       "_trash",   "_uploads"};

// free_child_name for an object's folder: at the top, the program's names count as taken.
std::string free_folder_name(const fs::path& files, const fs::path& parent, std::string_view name) {
  // The restriction holds only directly under files. There an object called "_trash" gets "_trash
  // (2)" even before a trash folder exists, while below another object it may keep the name.
  if (!same_path(parent, files)) return free_child_name(parent, name);
  return free_child_name(parent, name, [](std::string_view n) {
    return std::find(std::begin(PROGRAM_NAMES), std::end(PROGRAM_NAMES), n) != std::end(PROGRAM_NAMES);
  });
}

std::string folder_name_for(std::string_view storage_root, std::string_view name,
                            std::string_view object_id) {
  std::string clean = safe_file_name(name);
  const std::size_t root_len = storage_root.size();
  // The sizes are unsigned, so the comparison prevents the subtraction from wrapping round. A root
  // of 40 bytes leaves 180 bytes for the name; a root of 200 bytes or more leaves the minimum of
  // 20, which also leaves room for the suffix.
  std::size_t budget = root_len > 220 ? 0 : 220 - root_len;
  if (budget < 21) budget = 20;
  if (clean.size() <= budget) return clean;

  // The suffix is derived from the object id, so one object gets the same suffix each time, while
  // two objects with long names that begin alike are likely to get different ones.
  media::ContentDigest digest;
  digest.update({reinterpret_cast<const std::uint8_t*>(object_id.data()), object_id.size()});
  const std::uint8_t end = 0xFF;
  digest.update({&end, 1});
  // Holds the hyphen, six hexadecimal digits and the closing zero. The mask to 24 bits keeps the
  // number within six digits.
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "-%06x", static_cast<unsigned>(digest.finish() & 0xFFFFFF));

  // Seven bytes are set aside for the suffix, so a budget of 20 leaves 13 for the name itself.
  const std::size_t limit = budget - 7;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < clean.size();) {
    i += text::decode_utf8_at(clean, i).len;
    // Stops before a character that would cross the limit. With 13 bytes and two-byte letters the
    // cut falls at 12, so no letter is split and the whole name comes to 19 bytes.
    if (i > limit) break;
    cut = i;
  }
  return trim_white_end(clean.substr(0, cut)) + suffix;
}

void scan_folder_ids(const fs::path& folder, int depth, Index& into) {
  // is_dir follows links, so a link back to a folder higher up would otherwise be walked without
  // end. The first call passes 0 for the files folder itself.
  if (depth > 12) return;
  DIR* listing = ::opendir(folder.c_str());
  // A folder that cannot be opened is passed over, so its objects are simply not found by the
  // scan. rebuild_locked may still keep their old entries.
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path child = folder / entry->d_name;
    if (!is_dir(child)) continue;
    // When two folders carry the same id, the one met later replaces the earlier, and the order is
    // that of the directory listing. rebuild_locked settles the matter in favour of the old entry
    // where its folder still has the id.
    if (auto id = read_folder_id(child)) into[*id] = storage::path_text(child);
    scan_folder_ids(child, depth + 1, into);
  }
  ::closedir(listing);
}

std::expected<Index, std::string> rebuild_index_in(const fs::path& files) {
  std::lock_guard lock(g_index_mu);
  return rebuild_locked(files);
}

std::expected<std::string, std::string> ensure_folder_in(lib::App& app, std::string_view object_id,
                                                         std::string_view name,
                                                         std::optional<std::string> parent_id) {
  auto files = files_dir(app);
  if (!files) return std::unexpected(files.error());
  const auto root = storage::read_config(app).storage_root;
  if (!root) return fail(storage::NO_ROOT_TEXT);
  // Held to the end, so that two objects never pick the same free name.
  std::lock_guard lock(g_index_mu);
  // An object that already has a folder keeps it, and the name and parent passed in are then
  // ignored. This makes the call repeatable.
  if (auto existing = folder_of(*files, object_id)) return storage::path_text(*existing);
  fs::path parent = *files;
  if (parent_id) {
    auto found = folder_of(*files, *parent_id);
    // The parent's folder is not made on the way, so a caller building a tree has to start from
    // the top.
    if (!found) return fail(NO_PARENT_TEXT);
    parent = std::move(*found);
  }
  const fs::path folder = parent / free_folder_name(*files, parent, folder_name_for(*root, name, object_id));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_fail(ec.value());
  // Written before the index, so that a rebuild can find the folder by its id if the index write
  // below fails.
  if (auto w = storage::atomic_write(folder / ".folder-id", object_id); !w)
    return std::unexpected(w.error());
  Index index = read_index(*files);
  const std::string text = storage::path_text(folder);
  index[std::string(object_id)] = text;
  if (auto w = store_map(index_file(*files), index); !w) return std::unexpected(w.error());
  return text;
}

// ---- Attachments --------------------------------------------------------------------------------

void to_json(json& out, const AttachmentMeta& meta) {
  out = json::object();
  out["name"] = meta.name;
  out["size"] = meta.size;
  // Carries the stored file's full name, digest and extension, as it stands in the reference map.
  out["hash"] = meta.hash;
}

Refs read_refs(const fs::path& files) {
  return read_map(refs_file(files));
}

Result write_refs(const fs::path& files, const Refs& refs) {
  std::lock_guard lock(g_refs_mu);
  return store_map(refs_file(files), refs);
}

std::expected<std::string, std::string> check_attachment_name(std::string_view name) {
  // The name is refused, not repaired. Two full stops in a row are refused anywhere in it, so
  // "a..b.txt" fails as well as "..".
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos)
    return fail(BAD_NAME_TEXT);
  return std::string(name);
}

std::optional<std::string> linked_name_in(const fs::path& files, const fs::path& object_folder,
                                          std::string_view object_id, std::string_view stored) {
  return linked_in(read_refs(files), object_folder, object_id, stored);
}

namespace {

// store_attachment_in; inside a folder import the batch holds the folder, the map and the lock.
std::expected<AttachmentMeta, std::string> store_attachment(const fs::path& files,
                                                            std::string_view object_id,
                                                            std::string_view name,
                                                            const fs::path& source, bool take,
                                                            RefsBatch* batch) {
  auto folder = batch ? std::optional(batch->folder) : folder_of(files, object_id);
  if (!folder) return fail(NO_OBJECT_FOLDER_TEXT);
  struct stat st {};
  if (!stat_ok(source, st)) return os_fail(errno);
  // This size stands for a taken file. For a copy it is replaced below by the size found during
  // the copying, since the source may have changed after this call.
  auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string safe = safe_file_name(name);
  std::error_code ec;
  fs::create_directories(store_dir(files), ec);
  if (ec) return os_fail(ec.value());
  std::string digest;
  // A copy, unlike a file taken (moved when it can be), is digested on its way into the store,
  // so the source is read once.
  std::optional<fs::path> part;
  if (take) {
    // A taken file is digested where it lies, because its stored name must be known before it can
    // be moved.
    auto opened = storage::open_regular(source);
    if (!opened) return os_fail(opened.error());
    auto streamed = media::stream_digest(opened->fd());
    if (!streamed)
      return fail(streamed.error() == 0 ? std::string(media::CHANGED_WHILE_READ_TEXT)
                                        : storage::os_error(streamed.error()));
    digest = std::move(*streamed);
  } else {
    media::ContentDigest running;
    const safecopy::PieceSink sink{
        [&](std::uint64_t n) { running.update_length(n); },
        [&](std::span<const std::uint8_t> piece) { running.update(piece); }};
    // The partial file is made inside the store folder, so that the later rename stays on one
    // volume and puts the whole content in place in one step.
    auto copied = safecopy::copy_to_part(source, store_dir(files) / "import", sink);
    if (!copied) return std::unexpected(copied.error());
    // A source that grew shorter or longer while it was read would give content that does not
    // match its announced size, so the partial file is removed and the import refused.
    if (copied->copied != copied->size) {
      ::unlink(copied->path.c_str());
      return fail(media::CHANGED_WHILE_READ_TEXT);
    }
    size = copied->size;
    digest = media::digest_text(running.finish());
    part = std::move(copied->path);
  }
  // The name follows from the content, so the same bytes with the same extension lead to a single
  // stored file, whichever object adds them.
  const std::string stored = digest + "." + extension_of(safe);

  // Outside a batch the lock is taken only now, after the slow reading and copying, so other
  // commands are not held up by a large file. Inside a batch the owner already holds it, and
  // locking again would hang.
  std::unique_lock lock(g_refs_mu, std::defer_lock);
  if (!batch) lock.lock();
  const fs::path stored_path = store_dir(files) / stored;
  // The content is already stored, so the new copy or the taken source is surplus. If a stored
  // file of this name fails the check, the branches below put the new content in its place.
  if (media::holds_content(stored_path, size)) {
    if (part) ::unlink(part->c_str());
    // Never remove the stored file itself when it is what the page handed in.
    if (take) {
      // The source goes only when both real paths could be found and they differ. A failure to
      // resolve either one leaves it alone.
      std::error_code e1, e2;
      if (fs::canonical(source, e1) != fs::canonical(stored_path, e2) || e1 || e2)
        ::unlink(source.c_str());
    }
  } else if (part) {
    if (::rename(part->c_str(), stored_path.c_str()) != 0) {
      const int err = errno;
      ::unlink(part->c_str());
      return os_fail(err);
    }
  } else if (auto moved = upload::move_file(source, stored_path); !moved) {
    // Only a file taken gets here (a copy came in as a part): moved, or across volumes flushed
    // before the source goes.
    return fail(moved.error());
  }
  return show_and_refer(files, *folder, object_id, safe, stored, size, batch);
}

}  // namespace

std::expected<AttachmentMeta, std::string> store_attachment_in(const fs::path& files,
                                                               std::string_view object_id,
                                                               std::string_view name,
                                                               const fs::path& source, bool take) {
  return store_attachment(files, object_id, name, source, take, nullptr);
}

std::expected<std::string, std::string> move_attachment_in(const fs::path& files,
                                                           std::string_view from_object,
                                                           std::string_view to_object,
                                                           std::string_view name) {
  // Returned before any check, so the answer does not show that the file exists.
  if (from_object == to_object) return std::string(name);
  auto from = folder_of(files, from_object);
  if (!from) return fail(NO_OBJECT_FOLDER_TEXT);
  if (auto c = check_attachment_name(name); !c) return c;
  const fs::path source = *from / std::string(name);
  if (!exists_own(source)) return fail(FILE_GONE_TEXT);
  auto to = folder_of(files, to_object);
  if (!to) return fail(NO_OBJECT_FOLDER_TEXT);

  std::lock_guard lock(g_refs_mu);
  const std::string from_key = ref_key(from_object, name);
  // Stays empty for a file without a reference, such as one the user put into the folder by hand.
  // Such a file is moved all the same and gets no reference in the new object.
  std::optional<std::string> stored;
  {
    const Refs refs = read_refs(files);
    if (auto it = refs.find(from_key); it != refs.end()) stored = it->second;
  }
  std::string result;
  if (auto linked = stored ? linked_name_in(files, *to, to_object, *stored) : std::nullopt) {
    // The target object already shows this content, so its name is reused and no second file is
    // made.
    result = std::move(*linked);
  } else {
    // A copy (the link went across volumes) is on disk, name and all, before the only other
    // copy goes.
    auto placed = place_display(source, *to, name, storage::Flush::Whole);
    if (!placed) return std::unexpected(placed.error());
    result = std::move(*placed);
  }
  // The reference changes hands in one write, and the source is unlinked only after that. If the
  // write fails, the source file is still in its folder and the map on disk still names it.
  Refs refs = read_refs(files);
  if (stored) refs[ref_key(to_object, result)] = *stored;
  refs.erase(from_key);
  if (auto w = store_map(refs_file(files), refs); !w) return std::unexpected(w.error());
  // Two objects may share one folder: then the answer can be the source file itself.
  if (!(result == name && same_inode(*from, *to))) ::unlink(source.c_str());
  return result;
}

std::expected<std::string, std::string> rename_attachment_in(const fs::path& files,
                                                             std::string_view object_id,
                                                             std::string_view from,
                                                             std::string_view to) {
  auto folder = folder_of(files, object_id);
  if (!folder) return fail(NO_OBJECT_FOLDER_TEXT);
  if (auto c = check_attachment_name(from); !c) return c;
  if (!exists_own(*folder / std::string(from))) return fail(FILE_GONE_TEXT);
  const std::string wanted = safe_file_name(to);
  // Compared with the cleaned name, so a request that cleans to the present name changes nothing.
  // Going on would find that name taken by the file itself and add " (2)".
  if (wanted == from) return wanted;

  std::lock_guard lock(g_refs_mu);
  // rename replaces an existing target without asking, so the name must be a free one.
  const std::string free = free_child_name(*folder, wanted);
  const fs::path old_path = *folder / std::string(from);
  const fs::path new_path = *folder / free;
  if (::rename(old_path.c_str(), new_path.c_str()) != 0) return os_fail(errno);
  Refs refs = read_refs(files);
  auto it = refs.find(ref_key(object_id, from));
  // A file without a reference needs nothing beyond the rename on disk.
  if (it == refs.end()) return free;
  std::string stored = std::move(it->second);
  refs.erase(it);
  refs[ref_key(object_id, free)] = std::move(stored);
  // All or nothing: a map that cannot be written (a full disk) takes the file back to its name.
  if (auto w = store_map(refs_file(files), refs); !w) {
    ::rename(new_path.c_str(), old_path.c_str());
    return std::unexpected(w.error());
  }
  return free;
}

// ---- Files trash --------------------------------------------------------------------------------

TrashMeta read_trash_meta(const fs::path& files) {
  return read_map(trash_meta_file(files));
}

Result write_trash_meta(const fs::path& files, const TrashMeta& meta) {
  std::lock_guard lock(g_trash_mu);
  return store_map(trash_meta_file(files), meta);
}

Result note_trashed(const fs::path& files, const std::string& name, const std::string& at) {
  std::lock_guard lock(g_trash_mu);
  TrashMeta meta = read_trash_meta(files);
  // The time has to be readable by parse_rfc3339: sweep_attachment_trash keeps an entry whose time
  // it cannot read, and its file stays. Noting a name again restarts its retention.
  meta[name] = at;
  return store_map(trash_meta_file(files), meta);
}

Result trash_stored_file(const fs::path& files, std::string_view stored) {
  // A stored name read back from _refs.json must not lead out of the store.
  if (!plain_name(stored)) return {};
  const fs::path source = store_dir(files) / std::string(stored);
  // Content that is already gone counts as success, so deleting its last reference is not blocked.
  if (!exists_own(source)) return {};
  std::error_code ec;
  fs::create_directories(trash_dir(files), ec);
  if (ec) return os_fail(ec.value());
  std::lock_guard lock(g_trash_mu);
  const fs::path target = trash_dir(files) / std::string(stored);
  // An earlier trashed file of the same name is replaced. Stored names are made from the digest,
  // so both stand for the same content, and the time noted below starts afresh.
  if (::rename(source.c_str(), target.c_str()) != 0) return os_fail(errno);
  TrashMeta meta = read_trash_meta(files);
  meta[std::string(stored)] = rfc3339_utc(now_instant());
  // Without its entry the sweep would never remove it: back into the store.
  if (auto w = store_map(trash_meta_file(files), meta); !w) {
    ::rename(target.c_str(), source.c_str());
    return w;
  }
  return {};
}

// ---- Folder import and lookups ------------------------------------------------------------------

std::optional<std::string> regular_file_names(DIR* listing) {
  // Each call returns the next usable name and leaves the listing where it stopped, so the caller
  // repeats it until nullopt. Folders, links and names that are not UTF-8 are passed over.
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool regular = entry->d_type == DT_REG;
    // Some file systems do not give the type with the entry, so it has to be asked for separately;
    // links are not followed, in keeping with the DT_REG test.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode);
    }
    if (regular && text::is_valid_utf8(name)) return std::string(name);
  }
  return std::nullopt;
}

std::expected<std::vector<AttachmentMeta>, std::string> import_folder_in(lib::App& app,
                                                                         std::string_view object_id,
                                                                         const std::string& dir,
                                                                         bool take) {
  auto files = files_dir(app);
  if (!files) return std::unexpected(files.error());
  if (!storage::page_path_ok(dir)) return fail(PATH_REFUSED_TEXT);
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return os_fail(errno);
  // The names are gathered and the listing closed before any file is handled, because taking files
  // removes entries from the folder that is being read.
  std::vector<std::string> names;
  while (auto name = regular_file_names(listing)) names.push_back(std::move(*name));
  ::closedir(listing);
  // The listing comes in no fixed order. Sorting makes it repeatable which of several clashing
  // names gets the number.
  std::sort(names.begin(), names.end());
  std::vector<AttachmentMeta> stored;
  // A folder without regular files succeeds with an empty list, even when the object has no folder
  // of its own.
  if (names.empty()) return stored;
  auto folder = folder_of(*files, object_id);
  if (!folder) return fail(NO_OBJECT_FOLDER_TEXT);
  // One read and one write of the reference map for the whole folder; what was stored before a
  // failure keeps its references.
  std::lock_guard lock(g_refs_mu);
  RefsBatch batch(*files, *folder, object_id);
  std::optional<std::string> failure;
  for (const auto& name : names) {
    auto meta = store_attachment(*files, object_id, name, fs::path(dir) / name, take, &batch);
    if (!meta) {
      failure = std::move(meta.error());
      // The first failure ends the import. Files handled before it stay in the store, and their
      // references are still written below, though the caller receives the error and not the list.
      break;
    }
    stored.push_back(std::move(*meta));
  }
  if (!stored.empty())
    if (auto w = store_map(refs_file(*files), batch.refs); !w && !failure) failure = w.error();
  if (failure) return fail(std::move(*failure));
  return stored;
}

// ---- Page commands ------------------------------------------------------------------------------

std::expected<std::string, std::string> ensure_folder(lib::App& app, std::string object_id,
                                                      std::string name,
                                                      std::optional<std::string> parent_id) {
  return ensure_folder_in(app, object_id, name, std::move(parent_id));
}

json get_folder_path(lib::App& app, std::string object_id) {
  auto files = files_dir(app);
  // No storage root, an unknown object and a folder that has gone all answer null; the page gets
  // no error text from this command.
  if (!files) return nullptr;
  auto folder = folder_of(*files, object_id);
  return folder ? json(storage::path_text(*folder)) : json(nullptr);
}

std::expected<std::string, std::string> rename_folder(lib::App& app, std::string object_id,
                                                      std::string new_name) {
  auto files = files_dir(app);
  if (!files) return std::unexpected(files.error());
  const auto root = storage::read_config(app).storage_root;
  if (!root) return fail(storage::NO_ROOT_TEXT);
  // Held from the lookup to the end of record_move, which expects it, so that no other command
  // changes the index between the rename on disk and its record.
  std::lock_guard lock(g_index_mu);
  auto current = folder_of(*files, object_id);
  if (!current) return fail(NO_OBJECT_FOLDER_TEXT);
  auto parent = parent_dir(*current);
  if (!parent) return fail(NO_PARENT_DIR_TEXT);
  const std::string wanted = folder_name_for(*root, new_name, object_id);
  // Without this check a folder renamed to the name it has would find that name taken by itself
  // and become "Plan (2)".
  if (same_path(*parent / wanted, *current)) return storage::path_text(*current);
  const fs::path target = *parent / free_folder_name(*files, *parent, wanted);
  if (::rename(current->c_str(), target.c_str()) != 0)
    return fail(rename_failed_text(storage::os_error(errno)));
  if (auto r = record_move(*files, object_id, *current, target); !r)
    return std::unexpected(r.error());
  return storage::path_text(target);
}

std::expected<std::string, std::string> reparent_folder(lib::App& app, std::string object_id,
                                                        std::optional<std::string> new_parent_id) {
  auto files = files_dir(app);
  if (!files) return std::unexpected(files.error());
  std::lock_guard lock(g_index_mu);
  auto current = folder_of(*files, object_id);
  if (!current) return fail(NO_OBJECT_FOLDER_TEXT);
  // The folder keeps its present name under the new parent, apart from a number when that name is
  // taken there. The object's title plays no part.
  auto name = own_name(*current);
  if (!name) return fail(BAD_FOLDER_NAME_TEXT);
  fs::path parent = *files;
  if (new_parent_id) {
    auto found = folder_of(*files, *new_parent_id);
    if (!found) return fail(NO_PARENT_TEXT);
    parent = std::move(*found);
  }
  // Already there: a move would only rename the folder beside itself.
  if (auto now = parent_dir(*current); now && (same_path(*now, parent) || same_inode(*now, parent)))
    return storage::path_text(*current);
  const fs::path target = parent / free_folder_name(*files, parent, *name);
  // The system refuses to move a folder below itself or to another volume with this call. Both
  // cases come back as the failure text, with the folder and the index unchanged.
  if (::rename(current->c_str(), target.c_str()) != 0)
    return fail(move_failed_text(storage::os_error(errno)));
  if (auto r = record_move(*files, object_id, *current, target); !r)
    return std::unexpected(r.error());
  return storage::path_text(target);
}

std::expected<std::string, std::string> point_folder_to(lib::App& app, std::string object_id,
                                                        std::string chosen_path) {
  auto files = files_dir(app);
  if (!files) return std::unexpected(files.error());
  // The chosen folder may lie outside files, where the scan does not look; its index entry is then
  // what ties it to the object.
  if (!storage::page_path_ok(chosen_path) || !is_dir(chosen_path)) return fail(NOT_A_FOLDER_TEXT);
  std::lock_guard lock(g_index_mu);
  // The id is written first, since rebuild_locked prefers an old entry only while its folder
  // carries the object's id. The folder left behind keeps its own .folder-id, so without this mark
  // a rebuild could lead the object back there.
  if (auto w = storage::atomic_write(fs::path(chosen_path) / ".folder-id", object_id); !w)
    return std::unexpected(w.error());
  Index index = read_index(*files);
  index[object_id] = chosen_path;
  if (auto w = store_map(index_file(*files), index); !w) return std::unexpected(w.error());
  return chosen_path;
}

std::expected<json, std::string> rebuild_file_index(lib::App& app) {
  auto files = files_dir(app);
  if (!files) return std::unexpected(files.error());
  auto index = rebuild_index_in(*files);
  if (!index) return std::unexpected(index.error());
  json out = json::object();
  for (const auto& [id, path] : *index) out[id] = path;
  return out;
}

std::expected<std::vector<AttachmentMeta>, std::string> import_folder(lib::App& app,
                                                                      std::string object_id,
                                                                      std::string dir,
                                                                      std::optional<bool> take) {
  return import_folder_in(app, object_id, dir, take.value_or(false));
}

json vornproject_owner_of(lib::App& app, std::string root) {
  auto files = files_dir(app);
  if (!files || !storage::page_path_ok(root)) return nullptr;
  // The owner is looked for one level up: for "/f/A/x" it is the object whose folder is "/f/A".
  auto parent = parent_dir(root);
  if (!parent) return nullptr;
  // The folder's own mark is asked before the index. A blank mark counts as none, and the search
  // goes on by path.
  if (auto id = read_folder_id(*parent); id && !id->empty()) return *id;
  const std::string key = path_key(*parent);
  for (const auto& [id, path] : read_index(*files))
    if (path_key(path) == key) return id;
  return nullptr;
}

std::expected<std::uint64_t, std::string> purge_downloader_leftovers(lib::App& app) {
  auto files = files_dir(app);
  if (!files) return std::unexpected(files.error());
  std::uint64_t removed = 0;
  auto is_empty_dir = [](const fs::path& dir) {
    std::error_code ec;
    // A folder that cannot be read counts as not empty, so it is left in place.
    return fs::is_empty(dir, ec) && !ec;
  };
  const fs::path tools = *files / "_tools";
  // Only a folder that is really there: a link at the name would lead the removal into whatever
  // folder it points to, so it is left alone.
  struct stat tools_st {};
  if (::lstat(tools.c_str(), &tools_st) == 0 && S_ISDIR(tools_st.st_mode)) {
    if (DIR* listing = ::opendir(tools.c_str())) {
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path item = tools / entry->d_name;
        struct stat st {};
        // A link to a regular file passes this test, and unlink then removes the link and not its
        // target. Subfolders are left, and while one remains the _tools folder stays too.
        if (stat_ok(item, st) && S_ISREG(st.st_mode) && ::unlink(item.c_str()) == 0) ++removed;
      }
      ::closedir(listing);
    }
    if (is_empty_dir(tools)) ::rmdir(tools.c_str());
  }
  const fs::path logs = *files / "_logs";
  const fs::path log = logs / "downloads.log";
  struct stat st {};
  const bool logs_here = ::lstat(logs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // stat_ok reuses st, which is fine because logs_here has already been worked out from it. The
  // count covers removed files, not the folders.
  if (logs_here && stat_ok(log, st) && S_ISREG(st.st_mode) && ::unlink(log.c_str()) == 0) ++removed;
  if (logs_here && is_empty_dir(logs)) ::rmdir(logs.c_str());
  return removed;
}

std::expected<std::vector<AttachmentMeta>, std::string> list_attachments(lib::App& app,
                                                                         std::string object_id) {
  auto files = files_dir(app);
  if (!files) return std::unexpected(files.error());
  auto folder = folder_of(*files, object_id);
  if (!folder) return fail(NO_OBJECT_FOLDER_TEXT);
  DIR* listing = ::opendir(folder->c_str());
  if (!listing) return os_fail(errno);
  const Refs refs = read_refs(*files);
  std::vector<AttachmentMeta> out;
  int failure = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // The .folder-id file belongs to the program and is not shown to the page as an attachment.
    if (name == "." || name == ".." || name == ".folder-id") continue;
    const fs::path item = *folder / entry->d_name;
    if (is_dir(item)) continue;
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) {
      failure = errno;
      // Leaves the loop without returning, so that the listing is closed before the error goes
      // out.
      break;
    }
    AttachmentMeta meta;
    meta.name = storage::path_text(fs::path(entry->d_name));
    meta.size = static_cast<std::uint64_t>(st.st_size);
    // Files without a reference, such as those put into the folder by hand, are listed too; their
    // hash is left as it was when meta was made.
    if (auto it = refs.find(ref_key(object_id, meta.name)); it != refs.end())
      meta.hash = it->second;
    out.push_back(std::move(meta));
  }
  ::closedir(listing);
  if (failure) return os_fail(failure);
  return out;
}

std::expected<AttachmentMeta, std::string> save_attachment(lib::App& app, std::string object_id,
                                                           std::string filename,
                                                           std::string base64_data) {
  // Decoded before anything is looked up or made on disk, so bad input has no effect.
  auto bytes = text::base64_decode(base64_data);
  if (!bytes) return std::unexpected(bytes.error());
  auto files = files_dir(app);
  if (!files) return std::unexpected(files.error());
  auto folder = folder_of(*files, object_id);
  if (!folder) return fail(NO_OBJECT_FOLDER_TEXT);
  const std::string safe = safe_file_name(filename);
  const std::string stored = media::hash_name(*bytes) + "." + extension_of(safe);
  std::error_code ec;
  fs::create_directories(store_dir(*files), ec);
  if (ec) return os_fail(ec.value());
  std::lock_guard lock(g_refs_mu);
  const fs::path stored_path = store_dir(*files) / stored;
  // The content is written only when the store does not already hold it at this size; a stored
  // file that was cut short is thereby written again. The lock stays held through show_and_refer,
  // which needs it.
  if (!media::holds_content(stored_path, bytes->size()))
    if (auto w = storage::atomic_write(stored_path, *bytes, {}, storage::Rights::Shared); !w)
      return std::unexpected(w.error());
  return show_and_refer(*files, *folder, object_id, safe, stored, bytes->size());
}

std::expected<AttachmentMeta, std::string> import_attachment(lib::App& app, std::string object_id,
                                                             std::string filename,
                                                             std::string source_path,
                                                             std::optional<bool> take) {
  auto files = files_dir(app);
  if (!files) return std::unexpected(files.error());
  if (!storage::page_path_ok(source_path)) return fail(PATH_REFUSED_TEXT);
  return store_attachment_in(*files, object_id, filename, source_path, take.value_or(false));
}

std::expected<std::string, std::string> read_attachment(lib::App& app, std::string object_id,
                                                        std::string filename) {
  auto files = files_dir(app);
  if (!files) return std::unexpected(files.error());
  auto folder = folder_of(*files, object_id);
  if (!folder) return fail(NO_OBJECT_FOLDER_TEXT);
  if (auto c = check_attachment_name(filename); !c) return c;
  // The program's own file: a link planted in the folder is not followed out of the root.
  auto bytes = storage::read_bytes(*folder / filename, storage::Links::Refuse);
  if (!bytes) return os_fail(bytes.error());
  return text::base64_encode(*bytes);
}

std::expected<std::string, std::string> rename_attachment(lib::App& app, std::string object_id,
                                                          std::string from, std::string to) {
  auto files = files_dir(app);
  if (!files) return std::unexpected(files.error());
  return rename_attachment_in(*files, object_id, from, to);
}

std::expected<std::string, std::string> move_attachment(lib::App& app, std::string from_object,
                                                        std::string to_object,
                                                        std::string filename) {
  auto files = files_dir(app);
  if (!files) return std::unexpected(files.error());
  return move_attachment_in(*files, from_object, to_object, filename);
}

Result delete_attachment(lib::App& app, std::string object_id, std::string filename) {
  auto files = files_dir(app);
  if (!files) return std::unexpected(files.error());
  auto folder = folder_of(*files, object_id);
  if (!folder) return fail(NO_OBJECT_FOLDER_TEXT);
  if (auto c = check_attachment_name(filename); !c) return std::unexpected(c.error());
  const fs::path display = *folder / filename;
  std::lock_guard lock(g_refs_mu);
  Refs refs = read_refs(*files);
  auto it = refs.find(ref_key(object_id, filename));
  if (it == refs.end()) {
    // Without a reference there is no stored content to consider, so only the file goes. Here a
    // missing file is an error, unlike in the case with a reference below.
    if (::unlink(display.c_str()) != 0) return os_fail(errno);
    return {};
  }
  // A full copy of the map, kept so that the last step can put the references back.
  const Refs before = refs;
  const std::string stored = std::move(it->second);
  refs.erase(it);
  // Counted after this entry was erased and over all objects. While another entry names the same
  // stored file, the content must stay in the store.
  const bool still_named =
      std::any_of(refs.begin(), refs.end(), [&](const auto& kv) { return kv.second == stored; });
  // All or nothing, with the steps that need disk space first: the content goes to the trash and
  // the map is written before the display file is removed, and each step is undone when a later
  // one fails. A display file already gone still loses its reference.
  auto restore_content = [&] {
    if (still_named || !plain_name(stored)) return;
    const fs::path in_trash = trash_dir(*files) / stored;
    // Moves the content back only if it is in the trash and the store has none, so a stored file
    // already there is not overwritten.
    if (exists_own(in_trash) && !exists_own(store_dir(*files) / stored))
      ::rename(in_trash.c_str(), (store_dir(*files) / stored).c_str());
  };
  if (!still_named)
    if (auto t = trash_stored_file(*files, stored); !t) return t;
  if (auto w = store_map(refs_file(*files), refs); !w) {
    restore_content();
    return w;
  }
  if (::unlink(display.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    // The content returns only once the old map is written again. If that write fails, the map on
    // disk no longer names the content, and it stays in the trash to match.
    if (store_map(refs_file(*files), before)) restore_content();
    return os_fail(err);
  }
  return {};
}

std::expected<std::uint32_t, std::string> sweep_attachment_trash(lib::App& app,
                                                                 std::int64_t retention_days) {
  auto files = files_dir(app);
  if (!files) return std::unexpected(files.error());
  const fs::path trash = trash_dir(*files);
  // No trash folder means nothing to sweep, and no map is written.
  if (!exists_own(trash)) return 0u;
  std::lock_guard lock(g_trash_mu);
  const TrashMeta meta = read_trash_meta(*files);
  const Instant now = now_instant();
  TrashMeta kept;
  std::uint32_t swept = 0;
  for (const auto& [name, when] : meta) {
    auto then = parse_rfc3339(when);
    // With a retention of 30, a file trashed 29 days and 23 hours ago counts as 29 whole days and
    // stays. An entry with an unreadable time or a name that is not plain is kept in the map, and
    // its file is not touched.
    if (then && plain_name(name) && whole_days_between(*then, now) >= retention_days) {
      ::unlink((trash / name).c_str());
      // Counts entries dropped from the map, whether or not a file was still there to remove.
      ++swept;
    } else {
      kept[name] = when;
    }
  }
  // Written after the files are gone. If this fails, the old entries remain, and the next sweep
  // drops them even though their files are no longer there.
  if (auto w = store_map(trash_meta_file(*files), kept); !w) return std::unexpected(w.error());
  return swept;
}

}  // namespace files
