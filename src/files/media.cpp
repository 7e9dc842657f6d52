/*
 * Keeps a folder of media files named by a digest of their content, so the same bytes with the
 * same extension are stored once. Content comes in whole, by path, or in pieces through
 * PoolWriter, whose calls go open, an optional expect, write, then keep; the last two ways fill a
 * temporary file that is synced and renamed once its digest is known. Names can be copied in from
 * or out to other folders, and gc_in moves old files that the caller does not list as live to
 * _trash. Picture formats are told by their first bytes, also for pictures fetched from the web.
 */
#include "src/files/media.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include "src/store/safecopy.h"
#include "src/files/files.h"
#include "src/core/text.h"
#include "src/core/timefmt.h"
#include "src/net/http.h"
#include "src/store/storage.h"
#include "src/files/upload.h"

namespace media {

// ---- The pool -------------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// Follows links, so a link to a regular file counts; a failed stat is simply false.
bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string now_rfc3339() {
  return timefmt::rfc3339_utc(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

json pool_result(const std::vector<std::string>& done, const std::vector<std::string>& missing) {
  json out = json::object();
  out["done"] = done;
  out["missing"] = missing;
  return out;
}

}  // namespace

// Such a name, joined to a folder, stays directly inside it. Two dots are refused anywhere, so
// "a..b" fails too.
bool valid_pool_name(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// ".JPG" gives "jpg" and "tar.gz" stays whole, while an empty extension or one with a slash gives
// "bin", so the result can always be put after a dot in a file name.
std::string extension_rule(std::string_view ext) {
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  std::string lower = text::to_lower(ext);
  if (lower.empty() || lower.find_first_of("/\\") != std::string::npos) return "bin";
  return lower;
}

// Creates the folder when it is absent, so callers that only look something up may create it too.
std::expected<fs::path, std::string> media_dir(lib::App& app) {
  auto root = storage::read_config(app).storage_root;
  if (!root) return std::unexpected(storage::NO_ROOT_TEXT);
  fs::path dir = fs::path(*root) / "files" / "_media";
  if (int err = storage::create_dir_all(dir); err != 0)
    return std::unexpected(storage::os_error(err));
  return dir;
}

// Digest "ab12" with ".PNG" gives "ab12.png".
std::string pool_name(std::string_view digest, std::string_view extension) {
  return std::string(digest) + "." + extension_rule(extension);
}

std::expected<std::string, std::string> save_media_in(const fs::path& folder,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::string_view extension) {
  const std::string name = pool_name(hash_name(bytes), extension);
  const fs::path target = folder / name;
  // The name already stands for the content, so a file accepted here spares the write.
  if (reuse_content(target, bytes.size())) return name;
  if (auto w = storage::atomic_write(target, bytes, {}, storage::Rights::Shared); !w)
    return std::unexpected(w.error());
  return name;
}

namespace {
// Small writes are gathered into pieces of 1 MiB.
constexpr std::size_t POOL_WRITE_PIECE = std::size_t{1} << 20;
// Writeback is started each time at least 8 MiB more have gone to the file.
constexpr std::uint64_t POOL_WRITEBACK_STEP = std::uint64_t{8} << 20;
}  // namespace

std::expected<PoolWriter, std::string> PoolWriter::open(const fs::path& folder,
                                                        std::string_view extension) {
  // Made in the target folder itself, so the rename in keep stays within one filesystem.
  auto made = storage::create_unique(folder, ".tmp", "", 0666);
  if (!made) return std::unexpected(storage::os_error(made.error()));
  PoolWriter w;
  w.folder_ = folder;
  w.temp_ = std::move(made->path);
  w.fd_ = made->fd;
  w.extension_ = std::string(extension);
  // write never lets the buffer grow past this size, so it is not reallocated.
  w.buffer_.reserve(POOL_WRITE_PIECE);
  return w;
}

PoolWriter::PoolWriter(PoolWriter&& o) noexcept
    : folder_(std::move(o.folder_)),
      temp_(std::move(o.temp_)),
      extension_(std::move(o.extension_)),
      fd_(o.fd_),
      buffer_(std::move(o.buffer_)),
      written_(o.written_),
      on_disk_(o.on_disk_),
      started_(o.started_),
      expected_(o.expected_),
      digest_(o.digest_) {
  // The moved-from writer must give up both the descriptor and the path, or its destructor would
  // close and delete what the new owner is using. A moved path need not be empty, hence the
  // explicit clear.
  o.fd_ = -1;
  o.temp_.clear();
}

PoolWriter::~PoolWriter() {
  drop();
}

// Can be called again without effect, since both members are reset. After a successful keep they
// are already empty, and the destructor leaves the stored file alone.
void PoolWriter::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

void PoolWriter::expect(std::uint64_t length) {
  // The digest takes the length before the bytes, so it can only be given ahead of the first
  // write, and only once. A wrong length costs a second read in keep, not a wrong name.
  if (written_ > 0 || expected_) return;
  expected_ = length;
  digest_.update_length(length);
}

std::expected<void, std::string> PoolWriter::flush_buffer() {
  if (buffer_.empty()) return {};
  const int err = storage::write_all(fd_, buffer_);
  on_disk_ += buffer_.size();
  buffer_.clear();
  if (err != 0) return std::unexpected(storage::os_error(err));
  start_writeback();
  return {};
}

// Only a head start, which is why its result is ignored; sync_fd in keep is what waits for the
// data. The range runs from the end of the last one to the end of what was written.
void PoolWriter::start_writeback() {
  // The disk works while the rest still arrives, so the flush at the end has little left.
  if (on_disk_ - started_ < POOL_WRITEBACK_STEP) return;
  (void)::sync_file_range(fd_, static_cast<off_t>(started_),
                          static_cast<off_t>(on_disk_ - started_), SYNC_FILE_RANGE_WRITE);
  started_ = on_disk_;
}

std::expected<void, std::string> PoolWriter::write(std::string_view bytes) {
  // The descriptor is gone after keep or drop, so a late write is an error.
  if (fd_ < 0) return std::unexpected(storage::os_error(EBADF));
  // Without a length given ahead no running digest is possible, and keep reads the file back
  // instead.
  if (expected_)
    digest_.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  // Counts all bytes taken in, including those still in the buffer; on_disk_ counts those passed
  // to the file.
  written_ += bytes.size();
  // The buffer goes out first to keep the bytes in order. With 700 KiB held, a 400 KiB piece
  // flushes the 700 and is then buffered itself; a piece of 1 MiB or more goes straight to the
  // file.
  if (buffer_.size() + bytes.size() > POOL_WRITE_PIECE) {
    if (auto f = flush_buffer(); !f) return f;
    if (bytes.size() >= POOL_WRITE_PIECE) {
      if (const int err = storage::write_all(fd_, bytes); err != 0)
        return std::unexpected(storage::os_error(err));
      on_disk_ += bytes.size();
      start_writeback();
      return {};
    }
  }
  buffer_.append(bytes);
  return {};
}

// Ends the writer either way: on success the file has its pool name, on failure drop has deleted
// it, and the descriptor is closed in both cases.
std::expected<std::string, std::string> PoolWriter::keep() {
  if (fd_ < 0) return std::unexpected(storage::os_error(EBADF));
  auto fail = [this](std::string why) -> std::expected<std::string, std::string> {
    drop();
    return std::unexpected(std::move(why));
  };
  if (auto f = flush_buffer(); !f) return fail(f.error());
  // The content has to be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (const int err = storage::sync_fd(fd_); err != 0) return fail(storage::os_error(err));
  std::string digest;
  // The running digest holds only if the length it began with is the number of bytes that came.
  if (expected_ && *expected_ == written_) {
    digest = digest_text(digest_.finish());
  } else {
    // The length was not known ahead (or was wrong): the digest from the file as written.
    auto file = storage::open_regular(temp_, storage::Links::Refuse);
    if (!file) return fail(storage::os_error(file.error()));
    auto read = stream_digest(file->fd());
    // An error code of zero stands for a file that changed during the read, so it gets its own
    // text.
    if (!read)
      return fail(read.error() == 0 ? std::string(CHANGED_WHILE_READ_TEXT)
                                    : storage::os_error(read.error()));
    digest = std::move(*read);
  }
  ::close(fd_);
  fd_ = -1;
  const std::string name = pool_name(digest, extension_);
  const fs::path target = folder_ / name;
  // The content is already in the pool, so the temporary copy is deleted and the existing name
  // returned.
  if (reuse_content(target, written_)) {
    drop();
    return name;
  }
  if (::rename(temp_.c_str(), target.c_str()) != 0) return fail(storage::os_error(errno));
  // The temporary name no longer exists; clearing it keeps the destructor from unlinking that
  // path.
  temp_.clear();
  (void)storage::sync_folder(folder_);
  return name;
}

bool image_signature(std::span<const std::uint8_t> b, ImageFormat format) {
  // Checks the length before comparing, so short or empty input matches nothing and is never read
  // past its end.
  auto at = [&](std::size_t off, std::string_view sig) {
    return b.size() >= off + sig.size() && std::memcmp(b.data() + off, sig.data(), sig.size()) == 0;
  };
  switch (format) {
    case ImageFormat::Jpeg:
      return at(0, "\xFF\xD8\xFF");
    case ImageFormat::Png:
      return at(0, "\x89PNG\r\n\x1A\n");
    case ImageFormat::Gif:
      return at(0, "GIF87a") || at(0, "GIF89a");
    case ImageFormat::Webp:
      // Bytes 4 to 7 hold the size of the RIFF data and differ from file to file, so they are
      // skipped.
      return at(0, "RIFF") && at(8, "WEBP");
    case ImageFormat::Heic:
      // The first four bytes are the box size; the brand after "ftyp" is what tells HEIC from
      // AVIF.
      return at(4, "ftyp") && (at(8, "mif1") || at(8, "heic") || at(8, "heix"));
    case ImageFormat::Avif:
      return at(4, "ftyp") && (at(8, "avif") || at(8, "avis"));
    case ImageFormat::Bmp:
      return at(0, "BM");
    case ImageFormat::Tiff:
      // The length is given because the signature contains a zero byte, at which a plain literal
      // would end.
      return at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4));
    case ImageFormat::Psd:
      return at(0, "8BPS");
    case ImageFormat::Svg: {
      // Invalid UTF-8 never forms "<svg", so a byte-wise ASCII fold is enough.
      std::string head(reinterpret_cast<const char*>(b.data()),
                       std::min<std::size_t>(b.size(), 512));
      for (char& c : head)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return head.find("<svg") != std::string::npos;
    }
  }
  return false;
}

// The first match in the table wins. TIFF and PSD are known to image_signature but not listed
// here, so they give nullopt.
std::optional<std::string> sniff_image(std::span<const std::uint8_t> b) {
  static constexpr std::pair<ImageFormat, const char*> kOrder[] = {
      {ImageFormat::Jpeg, "image/jpeg"}, {ImageFormat::Png, "image/png"},
      {ImageFormat::Gif, "image/gif"},   {ImageFormat::Webp, "image/webp"},
      {ImageFormat::Heic, "image/heic"}, {ImageFormat::Avif, "image/avif"},
      {ImageFormat::Bmp, "image/bmp"},   {ImageFormat::Svg, "image/svg+xml"},
  };
  for (const auto& [format, mime] : kOrder)
    if (image_signature(b, format)) return mime;
  return std::nullopt;
}

// Looks in the folder itself before going down, and returns the first match of a depth-first
// search. A depth of 0 means this folder only, and a folder that cannot be opened counts as not
// holding the file.
std::optional<fs::path> find_file_below(const fs::path& folder, const std::string& name,
                                        unsigned depth) {
  if (is_regular(folder / name)) return folder / name;
  if (depth == 0) return std::nullopt;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  // The names are collected and the folder closed before the descent, so only one directory is
  // open at a time however deep the search goes.
  std::vector<std::string> entries;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") entries.push_back(std::move(n));
  }
  ::closedir(d);
  for (const auto& n : entries) {
    struct stat st {};
    const fs::path sub = folder / n;
    // Links to folders are followed, so a link may lead back up; the falling depth is what ends
    // such a loop.
    if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto found = find_file_below(sub, name, depth - 1)) return found;
  }
  return std::nullopt;
}

std::expected<void, std::string> link_or_copy(const fs::path& source, const fs::path& target) {
  if (target.has_parent_path()) {
    if (int err = storage::create_dir_all(target.parent_path()); err != 0)
      return std::unexpected(storage::os_error(err));
  }
  // A hard link takes no extra space, but both names then share one content, so writing into
  // either file in place changes both. It fails across filesystems or when the target exists, and
  // then the copy is tried.
  if (::link(source.c_str(), target.c_str()) == 0) return {};
  return safecopy::copy_file(source, target);
}

void to_json(json& out, const GcReport& r) {
  out = json::object();
  out["media"] = r.media;
  out["proxies"] = r.proxies;
  out["bytes"] = r.bytes;
  out["too_new"] = r.too_new;
}

// Moves the regular files of one folder that are not live and at least a day old to _trash, adding
// to moved and the report. A missing folder is no error. The first failure ends the sweep, and
// files moved before it stay moved.
std::expected<void, std::string> sweep_dir(const fs::path& files, const fs::path& folder,
                                           const std::set<std::string>& live, std::uint32_t& moved,
                                           GcReport& report) {
  struct stat st {};
  // A link in place of the folder is left alone: its files lie outside the root, not ours to move.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::unexpected(storage::os_error(errno));
  // All names are read before the first move, so the renames do not disturb the directory listing.
  std::vector<std::string> entries;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") entries.push_back(std::move(n));
  }
  ::closedir(d);
  const fs::path trash = files / "_trash";
  for (const auto& name : entries) {
    const fs::path path = folder / name;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!text::is_valid_utf8(name)) continue;
    if (live.contains(name)) continue;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const long long mtime_ns =
        static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    // Spares files under 24 hours old, such as one saved just before the live list was made. A
    // time in the future counts as new as well, and testing it first keeps the difference from
    // going negative.
    if (mtime_ns > now_ns || now_ns - mtime_ns < 86'400LL * 1'000'000'000LL) {
      ++report.too_new;
      continue;
    }
    // Taken before the move, after which the path no longer exists.
    const std::uint64_t size =
        ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (int err = storage::create_dir_all(trash); err != 0)
      return std::unexpected(storage::os_error(err));
    const fs::path target = trash / name;
    struct stat tst {};
    // lstat also sees a dangling link as occupying the name. When the trash already has the name,
    // its entry stays and the swept file is deleted instead of replacing it.
    if (::lstat(target.c_str(), &tst) != 0) {
      if (::rename(path.c_str(), target.c_str()) != 0)
        return std::unexpected(storage::os_error(errno));
    } else if (::unlink(path.c_str()) != 0) {
      return std::unexpected(storage::os_error(errno));
    }
    // Noted only after the file is out of the folder, so a failed move leaves no note.
    if (auto w = files::note_trashed(files, name, now_rfc3339()); !w)
      return std::unexpected(w.error());
    report.bytes += size;
    ++moved;
  }
  return {};
}

std::expected<GcReport, std::string> gc_in(lib::App& app,
                                           const std::vector<std::string>& live_media,
                                           const std::vector<std::string>& live_proxies,
                                           bool force) {
  auto root = storage::read_config(app).storage_root;
  if (!root) return std::unexpected(storage::NO_ROOT_TEXT);
  const fs::path files = fs::path(*root) / "files";
  const fs::path pool = files / "_media";
  // An empty list would sweep out every old file in the pool, so it is refused while the pool
  // holds anything, unless forced. An empty live_proxies is taken as it stands.
  if (live_media.empty() && !force) {
    // A pool that cannot be opened passes this check and is left for sweep_dir to judge.
    if (DIR* d = ::opendir(pool.c_str())) {
      bool any = false;
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") {
          any = true;
          break;
        }
      }
      ::closedir(d);
      if (any) return std::unexpected(GC_REFUSED_TEXT);
    }
  }
  const std::set<std::string> media_set(live_media.begin(), live_media.end());
  const std::set<std::string> proxy_set(live_proxies.begin(), live_proxies.end());
  GcReport report;
  if (auto s = sweep_dir(files, pool, media_set, report.media, report); !s)
    return std::unexpected(s.error());
  // If this second sweep fails, the caller gets the error and no report, though pool files may
  // already have been moved.
  if (auto s = sweep_dir(files, files / "_proxies", proxy_set, report.proxies, report); !s)
    return std::unexpected(s.error());
  return report;
}

std::expected<std::string, std::string> save_media(lib::App& app, std::string base64_data,
                                                   std::string ext) {
  // Decoded first, so bad base64 returns before the pool folder is looked up or created.
  auto bytes = text::base64_decode(base64_data);
  if (!bytes) return std::unexpected(bytes.error());
  auto pool = media_dir(app);
  if (!pool) return std::unexpected(pool.error());
  return save_media_in(*pool,
                       std::span<const std::uint8_t>(
                           reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
                       ext);
}

std::expected<std::string, std::string> save_media_from_path(lib::App& app, std::string path) {
  if (!page_path_ok(path)) return std::unexpected(files::PATH_REFUSED_TEXT);
  auto pool = media_dir(app);
  if (!pool) return std::unexpected(pool.error());
  std::string ext;
  const std::string last = fs::path(path).filename().string();
  if (!last.empty() && last != "." && last != "..") {
    // The dot must not come first: ".png" has no extension and becomes "bin", while "photo.JPG"
    // gives "jpg" and "a.tar.gz" gives "gz".
    if (auto dot = last.rfind('.'); dot != std::string::npos && dot > 0) {
      std::string e = last.substr(dot + 1);
      if (text::is_valid_utf8(e)) ext = text::to_lower(e);
    }
  }
  if (ext.empty()) ext = "bin";
  // Digested on its way in: a digest taken in a read of its own named whatever the second read
  // copied, so a file written meanwhile went into the pool under another content's name.
  ContentDigest running;
  // The length enters the digest before any piece, in the same order as in PoolWriter, so both
  // ways give equal content the same name.
  const safecopy::PieceSink sink{[&](std::uint64_t n) { running.update_length(n); },
                                [&](std::span<const std::uint8_t> piece) { running.update(piece); }};
  auto part = safecopy::copy_to_part(path, *pool / ("import." + ext), sink);
  if (!part) return std::unexpected(part.error());
  const std::string part_path = part->path;
  auto drop = [&](std::string why) {
    ::unlink(part_path.c_str());
    return std::unexpected(std::move(why));
  };
  // The digest began with the announced size, so with another number of bytes copied it would
  // describe no real content.
  if (part->copied != part->size) return drop(CHANGED_WHILE_READ_TEXT);
  const std::string name = pool_name(digest_text(running.finish()), ext);
  const fs::path target = *pool / name;
  if (reuse_content(target, part->size)) {
    ::unlink(part_path.c_str());
    return name;
  }
  // On disk before its name is: the page refers to the pool name at once.
  if (int err = storage::sync_path(part->path); err != 0) return drop(storage::os_error(err));
  // The copy keeps the source's times; the pool's clean-up spares files by their age in the
  // pool, so a picture brought in today must not look days old.
  ::utimensat(AT_FDCWD, part_path.c_str(), nullptr, 0);
  if (::rename(part_path.c_str(), target.c_str()) != 0) return drop(storage::os_error(errno));
  (void)storage::sync_folder(*pool);
  return name;
}

std::expected<std::string, std::string> get_media_path(lib::App& app, std::string relpath) {
  // Tested before the name is joined to the pool, since a slash or ".." could lead out of it.
  if (!valid_pool_name(relpath)) return std::unexpected(BAD_REF_TEXT);
  auto pool = media_dir(app);
  if (!pool) return std::unexpected(pool.error());
  const fs::path p = *pool / relpath;
  if (!is_regular(p)) return std::unexpected(NOT_FOUND_TEXT);
  return storage::path_text(p);
}

std::expected<json, std::string> pool_adopt(lib::App& app, std::string root,
                                            std::vector<std::string> names) {
  if (!page_path_ok(root)) return std::unexpected(files::PATH_REFUSED_TEXT);
  auto pool = media_dir(app);
  if (!pool) return std::unexpected(pool.error());
  std::vector<std::string> done, missing;
  for (const auto& name : names) {
    // A bad name is reported as missing and does not fail the whole call.
    if (!valid_pool_name(name)) {
      missing.push_back(name);
      continue;
    }
    // A name already in the pool goes into neither list, unlike in pool_export, where a file
    // already present counts as done.
    if (is_regular(*pool / name)) continue;
    // Searches the root and up to six levels of folders below it.
    auto source = find_file_below(root, name, 6);
    if (!source) {
      missing.push_back(name);
      continue;
    }
    (link_or_copy(*source, *pool / name) ? done : missing).push_back(name);
  }
  return pool_result(done, missing);
}

std::expected<json, std::string> pool_export(lib::App& app, std::vector<std::string> names,
                                             std::string dir) {
  if (!page_path_ok(dir)) return std::unexpected(files::PATH_REFUSED_TEXT);
  auto pool = media_dir(app);
  if (!pool) return std::unexpected(pool.error());
  std::vector<std::string> done, missing;
  for (const auto& name : names) {
    if (!valid_pool_name(name) || !is_regular(*pool / name)) {
      missing.push_back(name);
      continue;
    }
    const fs::path target = fs::path(dir) / name;
    // Judged by name alone: a regular file already there is neither compared nor overwritten.
    if (is_regular(target)) {
      done.push_back(name);
      continue;
    }
    (link_or_copy(*pool / name, target) ? done : missing).push_back(name);
  }
  return pool_result(done, missing);
}

std::expected<GcReport, std::string> media_gc(lib::App& app, std::vector<std::string> live_media,
                                              std::vector<std::string> live_proxies,
                                              std::optional<bool> force) {
  // An absent force means no, so the check against an empty live list stays on.
  return gc_in(app, live_media, live_proxies, force.value_or(false));
}

namespace {

// The Content-Type value cut at ";", trimmed and lower-cased; empty unless it is visible ASCII.
std::string declared_type(const std::optional<std::string>& header) {
  if (!header || !text::is_visible_ascii(*header)) return {};
  std::string_view v = *header;
  // Without a ";" find gives npos, and substr then keeps the whole value. "Image/PNG;q=1" ends up
  // as "image/png".
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::expected<json, std::string> web_image_fetch(std::string url) {
  const std::string_view trimmed = text::trim_unicode(url);
  if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://"))
    return std::unexpected("web:scheme");
  llm::Request request;
  request.url = std::string(trimmed);
  request.headers = {"Accept: image/avif,image/webp,image/apng,image/*,*/*;q=0.8"};
  request.timeout = std::chrono::seconds(60);
  request.max_body = WEB_IMAGE_MAX;
  auto got = llm::guarded_get(llm::general_client_init(), std::move(request));
  if (!got) return std::unexpected("web:net:" + got.error());
  // The status is tested before the body, so a 404 reads as "http:404" even if its body was too
  // big or broke off.
  if (got->status < 200 || got->status > 299)
    return std::unexpected("http:" + std::to_string(got->status));
  if (got->too_big) return std::unexpected("web:too_big");
  if (got->body_error) return std::unexpected("web:net:" + *got->body_error);
  const std::string declared = declared_type(got->content_type);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(got->body.data());
  // The bytes outrank the header: a PNG served as text/html is still image/png. The declared type
  // decides only when no signature fits, and must then begin with "image/".
  std::optional<std::string> mime = sniff_image({bytes, got->body.size()});
  if (!mime) {
    if (!declared.starts_with("image/")) return std::unexpected("web:not_image");
    mime = declared;
  }
  json out = json::object();
  out["data"] = text::base64_encode(got->body);
  out["mime"] = std::move(*mime);
  return out;
}

}  // namespace media
