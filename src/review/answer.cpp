/*
 * Prepares received entries for the page, records finished version uploads and takes apart the
 * media of answer documents. The received view copies the registry under the engine lock and
 * builds its JSON from that copy, with file_json writing the file lists. sent_files turns an
 * upload job into a sent entry and moves staged files to their lasting place on the way. The media
 * readers work without the lock: parse_data_url yields a mime and bytes, ext_for_mime maps such a
 * mime to an extension, and unpack_media swaps a number array for a reference to a file.
 */
#include "src/review/answer.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "src/core/fileio.h"
#include "src/core/json_write.h"
#include "src/core/text.h"
#include "src/files/exportfs.h"
#include "src/files/upload.h"
#include "src/projects/copyjob.h"
#include "src/review/engine.h"
#include "src/review/folder.h"
#include "src/review/jobs.h"
#include "src/review/registry.h"
#include "src/review/rules.h"

namespace fb {

namespace fs = std::filesystem;

namespace {

json optional_text(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

// Moves the staged file to the first free name in the folder: a copy where the rename fails
// (another volume), the staged file then removed. None when neither worked.
std::optional<fs::path> move_out(const fs::path& from, const fs::path& folder,
                                 const std::string& name) {
  // The name is cleaned before the free path is looked up, so the check for a taken name is made
  // on the name that will really be used.
  const fs::path target = upload::free_path_in(folder, rules::safe_file_name(name));
  std::error_code ec;
  fs::rename(from, target, ec);
  if (!ec) return target;
  if (!copyjob::copy_file(from, target, std::nullopt, nullptr)) {
    // A copy that broke off may have left part of the file; removing it keeps the folder free of
    // half files, and the staged file is still there.
    fs::remove(target, ec);
    return std::nullopt;
  }
  // A failure here is ignored: the copy is complete and its path counts, even if the staged file
  // stays behind.
  fs::remove(from, ec);
  return target;
}

}  // namespace

// An existing "files" member is replaced, and an empty list gives an empty array, not a missing
// key.
void file_json(json& object, const std::vector<RegFile>& files) {
  json list = json::array();
  for (const RegFile& f : files)
    list.push_back(json{{"name", f.name},
                        {"path", f.path},
                        {"size", f.size},
                        {"sha256", f.sha256},
                        {"role", f.role},
                        {"item_id", optional_text(f.item_id)},
                        {"group_id", optional_text(f.group_id)}});
  object["files"] = std::move(list);
}

namespace engine {

json received_view_in(const FbDirs& dirs) {
  Registry registry;
  {
    // The lock covers the registry read alone; the view is built from the local copy after its
    // release.
    auto hold = lock();
    registry = store::load_registry_in(dirs);
  }
  json view = json::object();
  for (const auto& [key, e] : registry.items) {
    json item{{"kind", kind_text(e.kind)},
              {"id", e.id},
              {"thread_id", e.thread_id},
              {"n", e.n},
              {"dir", e.dir}};
    file_json(item, e.files);
    item["layout"] = e.layout;
    item["expires_at"] = e.expires_at ? json(*e.expires_at) : json(nullptr);
    item["server_expired"] = e.server_expired;
    item["local"] = local_text(e.local);
    item["downloaded_at"] = e.downloaded_at;
    view[key] = std::move(item);
  }
  return view;
}

json received_view() {
  const EngineEnv* env = ENV.get();
  if (!env) return json::object();
  return received_view_in(FbDirs{env->dir, store::default_files(env->dir)});
}

}  // namespace engine

namespace answer {

std::optional<SentEntry> sent_files(const FbDirs& dirs, const UpJob& job) {
  // These checks come before anything touches the disk, so a job that is refused leaves its staged
  // files where they were.
  if (job.kind != "version" || !job.thread_id || !job.declared_id) return std::nullopt;
  const std::int64_t n = job.n.value_or(0);
  const fs::path sent = engine::dir_of(dirs, false, *job.thread_id, n, 0) / "sent";
  const fs::path tmp = dirs.root / "tmp";
  SentEntry entry;
  entry.version_id = *job.declared_id;
  entry.thread_id = *job.thread_id;
  entry.n = n;
  for (const UpSrc& src : job.files) {
    std::string path = src.path;
    // Only files under tmp are moved. A path elsewhere is the user's own file and goes into the
    // entry unchanged.
    if (folder::is_inside(src.path, tmp)) {
      std::error_code ec;
      // Created inside the loop, so a job without staged files makes no "sent" folder. If it
      // cannot be created, this file is left out and the loop goes on with the next.
      fs::create_directories(sent, ec);
      if (ec) continue;
      auto moved = move_out(src.path, sent, src.name);
      if (!moved) continue;
      path = text::to_valid_utf8(moved->native());
    }
    // The entry keeps the name from the job even when the file on disk had to become "name
    // (2).ext"; the path is what leads to the file.
    entry.files.push_back(RegFile{src.name, std::move(path), src.size, src.sha256, src.role,
                                  src.item_id, src.group_id});
  }
  entry.session = job.session;
  entry.link_id = job.link_id;
  entry.thread_kind = job.thread_kind;
  entry.layout = job.layout;
  entry.source = job.source;
  entry.preset = job.preset;
  if (job.prep && job.prep->kind == "montage") entry.prep = job.prep;
  return entry;
}

std::optional<std::pair<std::string, std::string>> parse_data_url(std::string_view text) {
  constexpr std::string_view SCHEME = "data:", BASE64 = ";base64";
  if (!text.starts_with(SCHEME)) return std::nullopt;
  text.remove_prefix(SCHEME.size());
  // The first comma ends the header. "data:Image/PNG;base64,AAAA" gives the header
  // "Image/PNG;base64", then the mime "image/png" and three zero bytes. Parameters standing before
  // ";base64" stay part of the mime.
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = text.substr(0, comma);
  if (!header.ends_with(BASE64)) return std::nullopt;
  header.remove_suffix(BASE64.size());
  std::string mime(header);
  for (char& c : mime)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto bytes = exportfs::base64_decode(text::trim_unicode(text.substr(comma + 1)));
  if (!bytes) return std::nullopt;
  return std::pair{std::move(mime), std::string(bytes->begin(), bytes->end())};
}

// The match is exact and case-sensitive, so the type has to come in lower case, as parse_data_url
// gives it. The table is built once, on the first call.
std::string ext_for_mime(std::string_view mime) {
  static const auto TABLE = [] {
    std::vector<std::pair<std::string, std::string_view>> rows = {
        {"video/mp4", "mp4"},   {"video/webm", "webm"}, {"video/quicktime", "mov"},
        {"audio/mp4", "m4a"},   {"audio/mpeg", "mp3"},  {"image/png", "png"},
        {"image/jpeg", "jpg"},  {"image/gif", "gif"},   {"image/bmp", "bmp"},
        {"image/webp", "webp"}, {"image/avif", "avif"}, {"image/tiff", "tif"},
        {"image/heic", "heic"}, {"image/heif", "heif"}, {"image/svg+xml", "svg"},
    };
    // A recorded voice note comes as WebM audio.
    rows.emplace_back(std::string("audio/") + "webm", "webm");
    return rows;
  }();
  for (const auto& [type, ext] : TABLE)
    if (type == mime) return std::string(ext);
  return "bin";
}

// Dots and slashes are outside the set, so neither ".." nor a path with folders passes.
bool is_plain_name(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Meant for a record not yet unpacked: the {src, n} left by an earlier call is an object, not an
// array, and a second call would remove it. The key becomes part of the file name unchanged.
void unpack_media(json& record, std::string_view key, const fs::path& folder, std::size_t group) {
  const std::string name(key);
  auto it = record.find(name);
  if (it == record.end()) return;
  const json& value = *it;
  // group > 0 is tested before the remainder, which would otherwise divide by zero. With a group
  // of 3, 12 numbers pass and 10 do not; an empty array is refused too.
  const bool fits =
      value.is_array() && !value.empty() && group > 0 && value.size() % group == 0 &&
      std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_number(); });
  if (!fits) {
    record.erase(it);
    return;
  }
  const fs::path file = folder / (name + ".json");
  // lstat does not follow links, so a symbolic link at this path does not count as an existing
  // regular file and the write goes ahead.
  struct stat st {};
  // A failed write still leaves the reference: the page then finds no file, as with any loss.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    (void)storage::atomic_write(file, jsonx::write_compact(value));
  // Counted before the assignment below, because value refers to the very member that is
  // overwritten there. 12 numbers in groups of 3 give n = 4.
  const std::size_t groups = value.size() / group;
  *it = json{{"src", text::to_valid_utf8(file.native())}, {"n", groups}};
}

}  // namespace answer
}  // namespace fb
