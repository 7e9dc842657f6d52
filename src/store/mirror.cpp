/*
 * Stores the tracker as a head file plus the parts it names, carries both to and from a mirror
 * folder, and copies single files or folders to a backup folder. Parts are put on disk before the
 * head that names them, so a call that fails midway leaves the old head in place. split_write_in,
 * push_mirror and pull_mirror hold state.writes while they work on the head; split_read and
 * backup_mirror take no such lock. Old parts are removed only by split_write_in, after its new
 * head is saved.
 */
#include "src/store/mirror.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "src/core/dispatch.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/store/backups.h"
#include "src/store/safecopy.h"
#include "src/store/digest.h"
#include "src/store/storage.h"

namespace syncs {
namespace {

namespace fs = std::filesystem;

// Links are followed: a link to a regular file counts, while a missing path, a dangling link or a
// folder gives false.
bool is_regular_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<fs::path, std::string> root_or_error() {
  storage::AppConfig config = storage::read_config();
  if (!config.storage_root) return std::unexpected(storage::NO_ROOT_TEXT);
  return fs::path(*config.storage_root);
}

// A file that is not valid UTF-8 fails like one that cannot be read, with the system's text for
// EILSEQ, so callers handle one kind of error.
std::expected<std::string, std::string> read_text(const fs::path& p,
                                                  storage::Links links = storage::Links::Follow) {
  auto bytes = read_bytes(p, links);
  if (!bytes) return std::unexpected(storage::os_error(bytes.error()));
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(storage::os_error(EILSEQ));
  return std::move(*bytes);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

// Adds the parts that each head copy in `folder` whose name `match` accepts names.
void protect_copies(const fs::path& folder, const std::function<bool(std::string_view)>& match,
                    std::set<std::string>& keep, std::uintmax_t max_size = MAX_HEAD_COPY) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // An absent or unreadable folder sets ec and protects nothing; a copy that cannot be read or is
  // no split head is passed over too.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!match(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > max_size)
      continue;
    auto text = read_text(it->path());
    if (!text) continue;
    if (auto names = split_part_names(*text)) keep.insert(names->begin(), names->end());
  }
}

// Copies a folder tree into `to`, creating it; the first I/O error ends the copy.
std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to) {
  // Works over what `to` holds already: entries that `from` no longer has stay there.
  if (int err = storage::create_dir_all(to)) return std::unexpected(storage::os_error(err));
  std::error_code ec;
  fs::directory_iterator it(from, ec), end;
  if (ec) return std::unexpected(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const fs::path target = to / it->path().filename();
    // symlink_status does not follow links, so a link to a folder goes to copy_file instead of
    // being walked, and a link back to a parent cannot make the recursion endless.
    auto type = it->symlink_status(ec).type();
    if (ec) return std::unexpected(ec.message());
    if (type == fs::file_type::directory) {
      if (auto r = copy_tree(it->path(), target); !r) return r;
    } else if (auto copied = safecopy::copy_file(it->path(), target); !copied) {
      return copied;
    }
  }
  // A failed increment makes the iterator equal to end, so the loop stops without reaching the
  // check at its top; the error is caught here.
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Whether `inner` is `outer` or lies below it, links resolved as far as the path exists.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // A path that cannot be resolved counts as not inside.
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(fs::absolute(inner, ec), ec);
  if (ec) return false;
  const fs::path b = fs::weakly_canonical(fs::absolute(outer, ec), ec);
  if (ec) return false;
  auto ai = a.begin(), bi = b.begin();
  // Whole components are compared, not text: with outer /a/b, the path /a/b/c matches all three
  // components and is inside, while /a/bc differs at the third.
  for (; bi != b.end(); ++ai, ++bi) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

// Path components as the platform splits them: "." and empty ones dropped.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

// Equal when only letter case differs. Texts of equal length are first compared with ASCII letters
// lowered ('A' 65 + 32 = 'a' 97); to_lower settles the rest, texts of different length included,
// since lowering can change a letter's byte count.
bool same_component(const fs::path& a, const fs::path& b) {
  const std::string x = storage::path_text(a), y = storage::path_text(b);
  if (x.size() == y.size() &&
      std::equal(x.begin(), x.end(), y.begin(), [](unsigned char l, unsigned char r) {
        return (l >= 'A' && l <= 'Z' ? l + 32 : l) == (r >= 'A' && r <= 'Z' ? r + 32 : r);
      }))
    return true;
  return text::to_lower(x) == text::to_lower(y);
}

}  // namespace

// The allowed characters leave out '/', so `doc / name` stays directly inside `doc`. The longest
// name is 199 bytes; "a-1.json" passes, "d-a..json" fails on its two dots.
bool split_part_name_ok(std::string_view name) {
  if (name.size() >= 200) return false;
  if (!name.starts_with("a-") && !name.starts_with("d-")) return false;
  if (!name.ends_with(".json") || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// The names come back as the head has them: duplicates stay and none is checked, so callers run
// split_part_name_ok before they touch a file. A section of the right kind without areas or docs
// gives an empty list, not nullopt.
std::optional<std::vector<std::string>> split_part_names(std::string_view head) {
  auto doc = jsonx::parse_strict(head);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto split = doc->find("split");
  if (split == doc->end() || !split->is_object()) return std::nullopt;
  auto kind = split->find("kind");
  if (kind == split->end() || !kind->is_string() || kind->get<std::string>() != "vorn-split")
    return std::nullopt;
  std::vector<std::string> names;
  if (auto areas = split->find("areas"); areas != split->end() && areas->is_object()) {
    // The map fixes the order whatever order the JSON has: areas {"y": "a-2.json", "x":
    // "a-1.json"} and docs ["d-1.json"] give a-1.json, a-2.json, d-1.json.
    std::map<std::string, std::string> by_key;
    for (auto it = areas->begin(); it != areas->end(); ++it)
      if (it->is_string()) by_key[it.key()] = it->get<std::string>();
    for (auto& [k, v] : by_key) names.push_back(v);
  }
  if (auto docs = split->find("docs"); docs != split->end() && docs->is_array())
    for (const auto& d : *docs)
      if (d.is_string()) names.push_back(d.get<std::string>());
  return names;
}

// `keep` must list every part the new head needs: the index is not searched for names here, and a
// part that neither `keep` nor a protected copy names is removed at the end, even one written by
// this call.
std::expected<std::vector<std::uint64_t>, std::string> split_write_in(
    lib::App& app, SyncState& state, std::string index, std::map<std::string, std::string> parts,
    std::vector<std::string> keep, Staged* staged, std::string_view staged_name) {
  // Stages are running totals from this point, not differences. The clock starts before the lock,
  // so the first one includes the wait for another write.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> stages;
  auto stage = [&] {
    auto d = std::chrono::steady_clock::now() - start;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    stages.push_back(us > 0 ? static_cast<std::uint64_t>(us) : 0);
  };
  std::lock_guard serial(state.writes);
  auto root = root_or_error();
  if (!root) return std::unexpected(root.error());
  const fs::path doc = *root / DOC_DIR;
  if (int err = storage::create_dir_all(doc)) return std::unexpected(storage::os_error(err));
  bool wrote = false;
  // The map gives the parts in name order. A bad name or failed write ends the call; parts written
  // before it stay on disk, but no head has been saved.
  for (const auto& [name, text] : parts) {
    if (!split_part_name_ok(name)) return std::unexpected("недопустимое имя части: " + name);
    // Parts are written once: an existing name keeps its first content.
    if (is_regular_follow(doc / name)) continue;
    // Each part's content waits for the disk; their names last with one flush of the folder.
    // The part written while the body was read is put in place; any other is written now.
    auto placed = staged && name == staged_name ? staged->place(doc / name)
                                                : std::expected<bool, std::string>(false);
    if (!placed) return std::unexpected(placed.error());
    if (!*placed) {
      if (auto w = storage::atomic_write(doc / name, text, {}, storage::Rights::Private,
                                         storage::Flush::Data);
          !w)
        return std::unexpected(w.error());
    }
    // Stays false when all the parts existed already, which spares the folder flush.
    wrote = true;
  }
  // Before the head can name them.
  if (wrote) (void)storage::sync_folder(doc);
  // Checked after the writes, so `keep` may name parts sent in this very call. All absent names
  // are gathered into one error, such as "missing:a-1.json,d-2.json", and the head is not saved.
  std::vector<std::string> missing;
  for (const auto& name : keep)
    if (!split_part_name_ok(name) || !is_regular_follow(doc / name)) missing.push_back(name);
  if (!missing.empty()) return std::unexpected("missing:" + joined(missing));
  stage();
  auto placed = [&] {
    stage();
    note_save(app, *root);
  };
  // A failed save returns before the clean-up, so parts that an earlier head still names are not
  // removed.
  if (auto saved = save_tracker(*root, state, index, false, stage, placed); !saved)
    return std::unexpected(saved.error());
  stage();
  // Starts from the new head's parts and grows by those the saved copies name; the clean-up below
  // spares exactly this set among valid part names.
  std::set<std::string> kept(keep.begin(), keep.end());
  // Daily snapshots are copies of the head on disk as well.
  protect_copies(
      *root / BACKUPS_DIR,
      [](std::string_view n) {
        return n.starts_with("conflict-") || n.starts_with("unreadable-") ||
               storage::is_daily_name(n);
      },
      kept);
  // The hub's safety copies must stay restorable too.
  // Those are whole tracker documents, so the size cap of the backups folder's heads does not
  // apply.
  protect_copies(
      *root / ".vorn" / "backup",
      [](std::string_view n) { return n.starts_with("tracker-") && n.ends_with(".json"); }, kept,
      std::numeric_limits<std::uintmax_t>::max());
  // The head is saved by now, so a failed listing or removal is no error: the left-over parts are
  // met again by the next write's clean-up.
  std::error_code ec;
  storage::RemoveFreeingLater remover;
  fs::directory_iterator it(doc, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A file whose name is not a valid part name is not ours to delete, so it stays.
    if (!split_part_name_ok(name) || kept.count(name)) continue;
    struct stat st {};
    // Only files are parts; a folder with a part's name is left alone.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    (void)remover.remove(it->path(), static_cast<std::uint64_t>(st.st_size));
  }
  stage();
  return stages;
}

std::expected<std::vector<std::uint64_t>, std::string> split_write(lib::App& app,
                                                                   SyncState& state,
                                                                   SplitBody& body) {
  // A missing root is not reported yet: the body is read first, without a staged file, so that an
  // error in the body wins over this one.
  auto root = root_or_error();
  std::optional<Staged> staged;
  if (root) staged.emplace(*root / DOC_DIR);
  // The body is refused before anything else, its members in the row's order, as for every row.
  auto read = body.read(staged ? staged->tap() : jsonx::TextTap{});
  if (!read) return std::unexpected(read.error());
  auto& [index, parts, keep] = *read;
  if (!root) return std::unexpected(root.error());
  // The part, if any, whose text is the one written while the body was read.
  auto it = std::find_if(parts.begin(), parts.end(),
                         [&](const auto& p) { return body.tapped(p.second); });
  Staged* written = it != parts.end() ? &*staged : nullptr;
  // A copy, because `parts` is moved away in the call below while staged_name is only a view.
  const std::string name = written ? it->first : std::string();
  return split_write_in(app, state, std::move(index), std::move(parts), std::move(keep), written,
                        name);
}

// All or nothing: one bad, absent, unreadable or non-UTF-8 part fails the whole call, and the
// error lists each such name. No lock is taken, so a part that a write running alongside removes
// is reported as missing.
std::expected<std::map<std::string, std::string>, std::string> split_read(
    std::vector<std::string> names) {
  auto root = root_or_error();
  if (!root) return std::unexpected(root.error());
  std::map<std::string, std::string> out;
  std::vector<std::string> missing;
  for (const auto& name : names) {
    if (!split_part_name_ok(name)) {
      missing.push_back(name);
      continue;
    }
    auto text = read_text(*root / DOC_DIR / name, storage::Links::Refuse);
    if (text)
      out[name] = std::move(*text);
    else
      missing.push_back(name);
  }
  if (!missing.empty()) return std::unexpected("missing:" + joined(missing));
  return out;
}

// Call it before writing the head to `to`, as both mirror commands do. It stops at the first part
// it cannot read or write; the parts copied by then stay, and a repeated call skips them.
std::expected<void, std::string> copy_split_parts(std::string_view head, const fs::path& from,
                                                  const fs::path& to) {
  auto names = split_part_names(head);
  // A head without a split section holds its whole content itself, so there is nothing to copy and
  // `doc` is not created.
  if (!names) return {};
  if (int err = storage::create_dir_all(to / DOC_DIR))
    return std::unexpected(storage::os_error(err));
  for (const auto& name : *names) {
    if (!split_part_name_ok(name)) continue;
    const fs::path target = to / DOC_DIR / name;
    if (is_regular_follow(target)) continue;
    auto bytes = read_bytes(from / DOC_DIR / name);
    if (!bytes)
      return std::unexpected("часть " + name + " не читается: " + storage::os_error(bytes.error()));
    if (auto w = storage::atomic_write(target, *bytes); !w) return std::unexpected(w.error());
  }
  return {};
}

// The lock keeps this process's split writes from changing the head or removing its parts during
// the copy. Parts the mirror no longer needs are left there.
std::expected<void, std::string> push_mirror(SyncState& state, std::string folder) {
  std::lock_guard serial(state.writes);
  auto root = root_or_error();
  if (!root) return std::unexpected(root.error());
  const fs::path mirror(folder);
  if (!storage::page_path_ok(mirror.native())) return std::unexpected(NOTHING_TO_MIRROR);
  // Read once: the same text picks the parts and is then written as the mirror's head, so the two
  // agree.
  auto text = read_text(*root / TRACKER_FILE);
  if (!text) return std::unexpected(text.error());
  if (int err = storage::create_dir_all(mirror)) return std::unexpected(storage::os_error(err));
  if (auto r = copy_split_parts(*text, *root, mirror); !r) return r;
  if (auto w = storage::atomic_write(mirror / TRACKER_FILE, *text); !w) return w;
  return write_sync_meta(mirror, read_sync_meta(*root));
}

// The reverse of push_mirror, with the root's head replaced by the mirror's. A part the root
// already has under the same name wins over the mirror's.
std::expected<void, std::string> pull_mirror(SyncState& state, std::string folder) {
  std::lock_guard serial(state.writes);
  auto root = root_or_error();
  if (!root) return std::unexpected(root.error());
  const fs::path mirror(folder);
  if (!storage::page_path_ok(mirror.native())) return std::unexpected(NOTHING_TO_MIRROR);
  auto text = read_text(mirror / TRACKER_FILE);
  if (!text) return std::unexpected(text.error());
  if (auto r = copy_split_parts(*text, mirror, *root); !r) return r;
  // Ordered against the saves of other processes on this root, though it keeps no copy.
  TrackerLock lock = lock_tracker(*root);
  // Placing gets the new head's digest before the write, and known() is called only after the
  // write succeeded; a failed write leaves the scope without it.
  Placing placing(state, media::hash_name(*text));
  if (auto w = storage::atomic_write(*root / TRACKER_FILE, *text); !w) return w;
  placing.known();
  return write_sync_meta(*root, read_sync_meta(mirror));
}

// Null stands both for a refused path and for a mirror with no saved time.
json get_mirror_saved_at(std::string folder) {
  const fs::path mirror(folder);
  if (!storage::page_path_ok(mirror.native())) return nullptr;
  auto at = read_sync_meta(mirror);
  return at ? json(*at) : json(nullptr);
}

// Refused input gives an error text, a copy that fails gives JSON null, and success gives the path
// of the copy.
std::expected<json, std::string> backup_mirror(std::string dest_root, std::string src) {
  if (dest_root.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
    return std::unexpected(NO_BACKUP_DIR);
  auto root = root_or_error();
  if (!root) return std::unexpected(root.error());
  const fs::path source(src), dest_base(dest_root);
  if (!storage::page_path_ok(source.native()) || !storage::page_path_ok(dest_base.native()))
    return std::unexpected(NOTHING_TO_MIRROR);
  // A source below the root keeps its place relative to it, letter case aside: root /data/Store (3
  // components) and source /data/store/pics/a.png (5) give pics/a.png. The root itself is not
  // longer than itself, so it counts as outside.
  const auto rc = components(*root), sc = components(source);
  bool inside = sc.size() > rc.size();
  for (std::size_t i = 0; inside && i < rc.size(); ++i) inside = same_component(rc[i], sc[i]);
  fs::path rel;
  if (inside) {
    for (std::size_t i = rc.size(); i < sc.size(); ++i) rel /= sc[i];
  } else {
    rel = OUTSIDE_DIR;
    bool named = false;
    // The root component must be dropped: appending "/" would make `rel` absolute, and joining it
    // to dest_base would then discard dest_base. Source /mnt/x.txt ends up as mnt/x.txt under
    // OUTSIDE_DIR, while "/" alone names nothing and is refused.
    for (const auto& c : sc)
      if (c != source.root_path() && c != "/") {
        rel /= c;
        named = true;
      }
    if (!named) return std::unexpected(NOTHING_TO_MIRROR);
  }
  const fs::path dest = dest_base / rel;
  std::error_code ec;
  // A copy made inside the folder it copies would copy itself again and again.
  if (fs::is_directory(source, ec) && lies_within(dest, source))
    return std::unexpected(BACKUP_INSIDE_SOURCE);
  // Only the parent is made here: copy_tree creates `dest` itself, and for a single file `dest` is
  // the file's own path.
  if (storage::create_dir_all(dest.parent_path()) != 0) return json(nullptr);
  if (fs::is_directory(source, ec)) {
    if (!copy_tree(source, dest)) return json(nullptr);
  } else if (!safecopy::copy_file(source, dest)) {
    // Through a part file: a copy that fails leaves the last backup as it was.
    return json(nullptr);
  }
  return json(storage::path_text(dest));
}

}  // namespace syncs
