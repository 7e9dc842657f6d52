/*
 * Packs a project's files and documents into one zip, and unpacks such a zip into a new folder
 * beside it. For packing, plan_entries settles every entry name first, then the archive is written
 * to a part file and moved to its final name without replacing anything there. Progress and
 * cancelling go through hooks tied to the job id. For unpacking, the folder is created on demand,
 * then searched for the work file to open. The args readers at the end turn JSON arguments into
 * the item and document types used here.
 */
#include "src/projects/collect.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "src/core/abort.h"
#include "src/core/app.h"
#include "src/core/fileio.h"
#include "src/core/random.h"
#include "src/core/text.h"
#include "src/files/media.h"
#include "src/projects/copyjob.h"
#include "src/projects/package_module.h"
#include "src/projects/project.h"
#include "src/projects/projfs.h"
#include "src/store/storage.h"

namespace collect {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a dangling link still counts as taking the name.
bool exists_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Only the name's tail is lowered, so ext must be given in lower case.
bool ends_with_ascii_ci(std::string_view name, std::string_view ext) {
  if (name.size() < ext.size()) return false;
  const std::string_view tail = name.substr(name.size() - ext.size());
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ext[i]) return false;
  }
  return true;
}

using storage::names_in;

// path is null when no archive was put in place; the failures and the cancelled flag are then what
// tells the caller why.
json result_json(const std::optional<std::string>& path, const WriteResult& r) {
  json out = json::object();
  out["path"] = path ? json(*path) : json(nullptr);
  out["copied"] = r.copied;
  out["bytes"] = r.bytes;
  json failed = json::array();
  for (const Failure& f : r.failed) {
    json one = json::object();
    one["src"] = f.src;
    one["why"] = f.why;
    failed.push_back(std::move(one));
  }
  out["failed"] = std::move(failed);
  out["cancelled"] = r.cancelled;
  return out;
}

}  // namespace

// Makes a relative entry name with single forward slashes: "a\b//./c" becomes "a/b/c", and a
// leading slash disappears. A ".." part, a part with a colon such as "C:", or a name with nothing
// left gives no name at all.
std::optional<std::string> entry_name(std::string_view rel) {
  std::string out;
  std::size_t at = 0;
  bool any = false;
  // at moves to one past the separator, so after the last part it is size + 1 and the loop ends.
  // The <= lets an empty rel or a trailing slash through as an empty part, which is skipped.
  while (at <= rel.size()) {
    std::size_t end = rel.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find(':') != std::string_view::npos) return std::nullopt;
    if (any) out += '/';
    out += part;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

std::string numbered_name(std::string_view name, int n) {
  const std::size_t slash = name.rfind('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  const std::string mark = " (" + std::to_string(n) + ")";
  // The number goes before the extension: "a/b.png" with 2 gives "a/b (2).png". A dot in a folder
  // name or at the start of the file name is no extension, so "v1.2/notes" gives "v1.2/notes (2)"
  // and ".env" gives ".env (2)".
  if (dot == std::string_view::npos || dot <= start) return std::string(name) + mark;
  return std::string(name.substr(0, dot)) + mark + std::string(name.substr(dot));
}

std::vector<ZipItem> pool_items(const fs::path& pool, const std::vector<std::string>& names,
                                std::string_view prefix) {
  std::vector<ZipItem> out;
  for (const std::string& name : names) {
    // Only plain file names are taken, since the name is joined to the pool folder and a separator
    // or ".." could lead out of it.
    if (name.empty() || name == ".." || name.find_first_of("/\\") != std::string::npos) continue;
    const fs::path file = pool / name;
    struct stat st {};
    // Names that are missing or not regular files are left out without being reported as failures.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({storage::path_text(file), std::string(prefix) + "/.vorn/pool/" + name});
  }
  return out;
}

// Documents are named first, so an item that collides with one is the one renamed. Names are
// compared in lower case, which keeps entries apart when the zip is unpacked on a file system that
// ignores case.
std::expected<Plan, Failure> plan_entries(const std::vector<ZipItem>& items,
                                          const std::vector<ZipDoc>& docs) {
  Plan plan;
  // Lower-cased name -> the real path of the item written under it ("" for a document).
  std::unordered_map<std::string, std::string> taken;
  std::unordered_map<std::string, bool> doc_names;
  for (const ZipDoc& doc : docs) {
    auto name = entry_name(doc.rel);
    if (!name) continue;
    // Two documents under exactly the same name fail the whole plan, because neither can be
    // dropped or renamed without losing content.
    if (doc_names.contains(*name)) return std::unexpected(Failure{*name, DUPLICATE_DOC_TEXT});
    doc_names[*name] = true;
    std::string text;
    try {
      // dump throws on strings that are not valid UTF-8; that becomes a failure carrying the
      // document's name.
      text = nlohmann::json(doc.entries).dump();
    } catch (const std::exception& e) {
      return std::unexpected(Failure{*name, e.what()});
    }
    taken.emplace(text::to_lower(*name), std::string());
    plan.docs.push_back({*name, std::move(text)});
  }
  for (const ZipItem& item : items) {
    PlannedItem planned{item.src, entry_name(item.rel), false};
    if (planned.name) {
      // Resolved paths are compared, so the same file reached through two spellings or a link is
      // recognised.
      const std::string real = project::canonical_or_same(item.src).string();
      std::string key = text::to_lower(*planned.name);
      if (auto it = taken.find(key); it != taken.end()) {
        if (it->second == real) {
          // The same file under the same name needs writing only once.
          planned.drop = true;
        } else {
          // Another file whose name differs only in case: on this system both are kept.
          for (int n = 2;; ++n) {
            // The candidate is checked in lower case too: with "A.png" and "a (2).png" taken,
            // another file's "a.png" becomes "a (3).png".
            std::string other = numbered_name(*planned.name, n);
            std::string other_key = text::to_lower(other);
            if (!taken.contains(other_key)) {
              planned.name = std::move(other);
              key = std::move(other_key);
              break;
            }
          }
        }
      }
      if (!planned.drop) taken.emplace(std::move(key), real);
    }
    // Dropped and nameless items stay in the list, so positions match the request's items, which
    // the progress hook looks up by index.
    plan.items.push_back(std::move(planned));
  }
  return plan;
}

// Tries "Film.zip", then "Film (2).zip" up to "Film (999).zip", and last a name with the process
// id, which is not checked. Nothing is reserved, so the caller must still move the file in without
// replacing.
fs::path free_zip_name(const fs::path& folder, std::string_view name) {
  const std::string base = project::safe_file_name(name);
  auto free = [&](const std::string& file) {
    const fs::path p = folder / file;
    // A name with a ".part" file beside it counts as taken too.
    return !exists_at(p) && !exists_at(fs::path(p.string() + ".part"));
  };
  if (free(base + ".zip")) return folder / (base + ".zip");
  for (int i = 2; i <= 999; ++i) {
    const std::string file = base + " (" + std::to_string(i) + ").zip";
    if (free(file)) return folder / file;
  }
  return folder / (base + " (" + std::to_string(::getpid()) + ").zip");
}

std::optional<fs::path> work_file_in(const fs::path& dir) {
  std::optional<fs::path> package;
  for (const std::string& name : names_in(dir)) {
    const bool doc = ends_with_ascii_ci(name, ".vornd");
    if (!doc && !ends_with_ascii_ci(name, ".vornproject")) continue;
    struct stat st {};
    if (::stat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A ".vornd" file wins at once, even when a ".vornproject" came earlier; the first of the
    // latter is only the fallback.
    if (doc) return dir / name;
    if (!package) package = dir / name;
  }
  return package;
}

// A null app means no progress events. Failures come back inside the result, with path null, and
// not as exceptions or a separate error.
json collect_zip_in(lib::App* app, Aborts& aborts, const std::string& job, const std::string& out,
                    const std::vector<ZipItem>& items, const std::vector<ZipDoc>& docs) {
  WriteResult none;
  const fs::path target(out);
  if (target.has_parent_path()) {
    if (const int err = storage::create_dir_all(target.parent_path())) {
      none.failed.push_back({out, storage::os_error(err)});
      return result_json(std::nullopt, none);
    }
  }
  auto plan = plan_entries(items, docs);
  if (!plan) {
    none.failed.push_back(plan.error());
    return result_json(std::nullopt, none);
  }
  std::uint64_t total_bytes = 0;
  for (const ZipItem& item : items) {
    struct stat st {};
    // Serves only the progress total, so a source that cannot be read here adds nothing and does
    // not stop the job.
    if (::stat(item.src.c_str(), &st) == 0) total_bytes += static_cast<std::uint64_t>(st.st_size);
  }
  WriteHooks hooks;
  // The hooks hold references to this call's arguments and locals, so they must not be kept beyond
  // it.
  hooks.cancelled = [&aborts, &job] { return aborts.cancelled(job); };
  hooks.stored = [&](std::size_t index, std::uint64_t bytes) {
    if (!app) return;
    json event = json::object();
    event["job"] = job;
    event["file"] = copyjob::shown_name(items[index].src);
    event["done"] = index + 1;
    event["total"] = items.size();
    event["bytes"] = bytes;
    event["total_bytes"] = total_bytes;
    app->shell().emit("export:progress", event);
  };
  // A part of this run's own: two collects to one name at once must not write into one file.
  const fs::path part(out + "." + randomness::random_hex128().substr(0, 12) + ".part");
  // Writes to the part file while out is passed along as well; nothing appears under the target
  // name until the move below.
  auto written = package_module::write_archive(part, out, plan->docs, plan->items, hooks);
  if (!written) {
    none.failed.push_back({out, written.error()});
    return result_json(std::nullopt, none);
  }
  WriteResult& r = *written;
  if (!r.ok) return result_json(std::nullopt, r);
  // The check and the move are both needed: the first finds a name already in use, the second
  // refuses one taken in between.
  int err = exists_at(target) ? EEXIST : storage::move_no_replace(part, target);
  fs::path final_path = target;
  // Something already at the name (or put there meanwhile) is never replaced.
  for (int tries = 0; err == EEXIST && tries < 8; ++tries) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // Each round asks for a fresh name, because another process may take the last one before the
    // move: "Film.zip" goes on to "Film (2).zip". Errors other than EEXIST end the loop at once.
    final_path = free_zip_name(folder, target.stem().string());
    err = storage::move_no_replace(part, final_path);
  }
  if (err) {
    r.failed.push_back({out, storage::os_error(err)});
    return result_json(std::nullopt, r);
  }
  // Comes after the move, so that the folder being synced already holds the final name.
  storage::sync_folder(final_path.has_parent_path() ? final_path.parent_path() : fs::path("."));
  return result_json(storage::path_text(final_path), r);
}

json collect_zip(lib::App& app, Aborts& aborts, std::string job, std::string out,
                 std::vector<ZipItem> items, std::vector<ZipDoc> docs,
                 std::optional<std::vector<std::string>> pool, std::optional<std::string> prefix) {
  // Pool files are added only when both the names and the prefix are given; without a media folder
  // the job goes on with the listed items alone.
  if (pool && prefix) {
    if (auto dir = media::media_dir(app)) {
      auto more = pool_items(*dir, *pool, *prefix);
      items.insert(items.end(), more.begin(), more.end());
    }
  }
  // The job is registered before the work begins, since the cancelled hook asks aborts about this
  // same id. The number returned goes back to done_own at the end.
  const auto seq = aborts.start_id(job).first;
  json result = collect_zip_in(&app, aborts, job, out, items, docs);
  aborts.done_own(job, seq);
  return result;
}

std::expected<json, std::string> collect_unzip(std::string path) {
  const fs::path archive(path);
  const fs::path folder = archive.has_parent_path() ? archive.parent_path() : fs::path(".");
  std::string stem = archive.stem().string();
  if (stem.empty()) stem = "project";
  fs::path dir;
  // Handed to unzip_into, so the folder is made only when that calls it. It sets dir in this
  // function as well, which the search for the work file below relies on.
  auto make_dir = [&]() -> std::expected<fs::path, std::string> {
    dir = project::free_name(folder, stem);
    if (const int err = storage::create_dir_all(dir))
      return std::unexpected(storage::os_error(err));
    return dir;
  };
  auto count = package_module::unzip_into(archive, make_dir);
  if (!count) return std::unexpected(count.error());
  std::optional<fs::path> file = work_file_in(dir);
  // An archive may hold its project inside a single top folder, so when nothing is found at the
  // top the search goes one level down.
  if (!file) {
    std::optional<fs::path> only;
    int visible = 0;
    for (const std::string& name : names_in(dir)) {
      if (name.starts_with('.')) continue;
      struct stat st {};
      if (::stat((dir / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      ++visible;
      only = dir / name;
    }
    // With two or more visible folders there is no telling which is meant, so file stays null and
    // the caller still gets dir.
    if (visible == 1) file = work_file_in(*only);
  }
  json out = json::object();
  out["dir"] = storage::path_text(dir);
  out["file"] = file ? json(storage::path_text(*file)) : json(nullptr);
  out["files"] = count->files;
  out["skipped"] = count->skipped;
  return out;
}

// Answers a name that is free now; it creates nothing, so the name may be taken by the time it is
// used.
std::string collect_free_zip(std::string parent, std::string name) {
  return storage::path_text(free_zip_name(parent, name));
}

}  // namespace collect

namespace args {
namespace {

bool read_text(const json& x, std::string& into, std::string& cause) {
  auto got = read_value<std::string>(x, cause);
  if (!got) return false;
  // Assigned only after a successful read, so a failure leaves into as it was.
  into = std::move(*got);
  return true;
}

// {a, b} by key, or [a, b]: the two fields read by `take`.
template <class T, class Take>
std::optional<T> two_fields(const json& v, std::string& cause, std::string_view what,
                            const char* first, const char* second, Take take) {
  T out;
  if (v.is_object()) {
    // Fields are read in order and the first problem ends the read, so cause names only that one.
    // Other keys in the object are ignored.
    for (int i = 0; i < 2; ++i) {
      const char* key = i == 0 ? first : second;
      auto it = v.find(key);
      if (it == v.end()) {
        cause = args::missing_field(key);
        return std::nullopt;
      }
      if (!take(out, i, *it)) return std::nullopt;
    }
    return out;
  }
  if (v.is_array()) {
    // The array form has no names to go by, so the length must be exact: three elements give
    // "invalid length 3, expected ... with 2 elements".
    if (v.size() != 2) {
      cause = "invalid length " + std::to_string(v.size()) + ", expected " + std::string(what) +
              " with 2 elements";
      return std::nullopt;
    }
    if (!take(out, 0, v[0]) || !take(out, 1, v[1])) return std::nullopt;
    return out;
  }
  cause = invalid_type(v, what);
  return std::nullopt;
}

}  // namespace

// Accepts {"src": "/a.png", "rel": "media/a.png"} or ["/a.png", "media/a.png"]. The rel text is
// taken as it is here; plan_entries cleans it later through entry_name.
std::optional<collect::ZipItem> Reader<collect::ZipItem>::read(const json& v,
                                                                 std::string& cause) {
  return two_fields<collect::ZipItem>(v, cause, expected, "src", "rel",
                                       [&cause](collect::ZipItem& out, int i, const json& x) {
                                         return read_text(x, i == 0 ? out.src : out.rel, cause);
                                       });
}

std::optional<collect::ZipDoc> Reader<collect::ZipDoc>::read(const json& v, std::string& cause) {
  return two_fields<collect::ZipDoc>(
      v, cause, expected, "rel", "entries", [&cause](collect::ZipDoc& out, int i, const json& x) {
        if (i == 0) return read_text(x, out.rel, cause);
        // entries must be an object whose values are all strings; plan_entries later writes this
        // map out as the document's JSON text.
        auto got = read_value<std::map<std::string, std::string>>(x, cause);
        if (!got) return false;
        out.entries = std::move(*got);
        return true;
      });
}

}  // namespace args
