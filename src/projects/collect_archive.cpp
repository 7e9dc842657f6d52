/*
 * Packs planned documents and files into a ZIP at the part path, and unpacks a ZIP into a folder
 * obtained from a callback. Packing hands the entries to one zipwrite::Writer in plan order: a
 * document goes in whole, a file is begun, fed in chunks and ended once its checksum and size are
 * known. Finishing, syncing and closing come last, and only then is the result marked ok.
 * Unpacking reads through libzip and creates files relative to open folder descriptors, under a
 * limit on the total unpacked size.
 */
#include "src/projects/collect_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "src/core/fileio.h"
#include "src/net/unpack.h"
#include "src/projects/zipwrite.h"

namespace collect {
namespace {

namespace fs = std::filesystem;

// Cancellation is asked for before each chunk, so at most 1 MiB of a file passes between two
// checks.
constexpr std::size_t kReadBuffer = 1 << 20;

}  // namespace

// Documents are required: one failure ends the run. An item may lack a name or fail to open, which
// is noted in failed while the rest goes on; later errors in it are fatal, as its entry has been
// begun. ok can therefore come with failures listed, and a cancelled run may have an empty failed.
WriteResult write_archive(const fs::path& part, const std::string& out_text,
                          const std::vector<PlannedDoc>& docs,
                          const std::vector<PlannedItem>& items, const WriteHooks& hooks) {
  WriteResult r;
  // A part left by a run that died goes first; the new one is never opened through a link.
  ::unlink(part.c_str());
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    r.failed.push_back({out_text, storage::os_error(errno)});
    return r;
  }
  auto out = std::make_unique<zipwrite::Writer>(fd);
  bool fatal = false;
  auto fail = [&](const std::string& src, std::string why) {
    r.failed.push_back({src, std::move(why)});
  };

  for (const PlannedDoc& doc : docs) {
    auto packed = zipwrite::deflate_text(doc.text);
    if (!packed) {
      fail(doc.name, packed.error());
      fatal = true;
      break;
    }
    zipwrite::Entry c;
    c.name = doc.name;
    c.method = 8;
    // ZIP checksums cover the unpacked bytes, so this runs over the text and not over packed.
    c.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(doc.text.data()),
                                             static_cast<uInt>(doc.text.size())));
    c.csize = packed->size();
    c.usize = doc.text.size();
    if (const int err = out->add(std::move(c), *packed)) {
      fail(doc.name, storage::os_error(err));
      fatal = true;
      break;
    }
  }

  std::unique_ptr<char[]> buffer;
  for (std::size_t i = 0; !fatal && i < items.size(); ++i) {
    const PlannedItem& item = items[i];
    if (hooks.cancelled && hooks.cancelled()) {
      r.cancelled = true;
      break;
    }
    if (!item.name) {
      fail(item.src, "bad name");
      continue;
    }
    if (item.drop) continue;
    auto opened = storage::open_regular(item.src);
    if (!opened) {
      fail(item.src, storage::os_error(opened.error()));
      continue;
    }
    if (!buffer) buffer = std::make_unique<char[]>(kReadBuffer);
    ::posix_fadvise(opened->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    zipwrite::Entry c;
    c.name = *item.name;
    c.method = 0;
    c.needed = 45;
    // The size is unknown when the entry begins, so the 64-bit form and its version 45 are chosen
    // up front; a file over 4 GiB takes the same path as a small one.
    c.sizes64 = true;
    if (const int err = out->begin_entry(c)) {
      fail(item.src, storage::os_error(err));
      fatal = true;
      break;
    }
    if (const int err = out->flush()) {
      fail(item.src, storage::os_error(err));
      fatal = true;
      break;
    }
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t size = 0;
    for (;;) {
      if (hooks.cancelled && hooks.cancelled()) {
        r.cancelled = true;
        break;
      }
      ssize_t n;
      do n = ::read(opened->fd(), buffer.get(), kReadBuffer);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        fail(item.src, storage::os_error(errno));
        fatal = true;
        break;
      }
      if (n == 0) break;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.get()), static_cast<uInt>(n));
      if (const int err = out->put(std::string_view(buffer.get(), static_cast<std::size_t>(n)))) {
        fail(item.src, storage::os_error(err));
        fatal = true;
        break;
      }
      // Counts what was read instead of asking for the file's size, so the entry agrees with its
      // data if the file changes during the copy.
      size += static_cast<std::uint64_t>(n);
      r.bytes += static_cast<std::uint64_t>(n);
    }
    // The breaks above end only the chunk loop. Leaving here keeps end_entry from closing a
    // partial file as a whole one.
    if (fatal || r.cancelled) break;
    c.crc = static_cast<std::uint32_t>(crc);
    c.csize = c.usize = size;
    if (const int err = out->end_entry(std::move(c))) {
      fail(item.src, storage::os_error(err));
      fatal = true;
      break;
    }
    ++r.copied;
    if (hooks.stored) hooks.stored(i, r.bytes);
  }

  bool finished = false;
  if (!fatal && !r.cancelled) {
    int err = out->finish();
    // The sync comes after finish, so that it covers the end of the archive too.
    if (!err) err = storage::sync_fd(fd);
    if (err)
      fail(out_text, storage::os_error(err));
    else
      finished = true;
  }
  // The descriptor is closed on every path past the open, but a close error is noted only when no
  // earlier failure or cancellation explains the result.
  if (::close(fd) != 0 && finished) {
    fail(out_text, storage::os_error(errno));
    finished = false;
  }
  if (!finished) {
    ::unlink(part.c_str());
    return r;
  }
  r.ok = true;
  return r;
}

// ---- Unpacking ---------------------------------------------------------------------------------

namespace {

std::string zip_text(zip_error_t* err) {
  return zip_error_strerror(err);
}

// The parts of an entry name, or none when it must not be written: a NUL, a start at the root,
// or ".." climbing above the folder at any point. "." and empty parts are dropped; a ".." takes
// back the part before it.
std::optional<std::vector<std::string>> safe_parts(std::string_view name) {
  // "x/../y/z.json" gives y and z.json, "x/../../y" gives none, and "./" gives an empty list,
  // which unzip_into accepts for folders only.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t end = name.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return parts;
}

// Closes its descriptor when it goes out of scope or is assigned over; -1 means it holds none.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Walks down from the unpacking folder, making each folder and never passing through a link.
std::expected<Fd, int> open_folder_chain(int top, const std::vector<std::string>& parts,
                                         std::size_t count) {
  Fd cur(::dup(top));
  if (cur.fd < 0) return std::unexpected(errno);
  for (std::size_t i = 0; i < count; ++i) {
    if (::mkdirat(cur.fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(errno);
    // Opened by one part at a time, because O_NOFOLLOW checks only the last part of a path. A link
    // or file already there fails here, though mkdirat let it pass with EEXIST.
    Fd next(::openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return std::unexpected(errno);
    cur = std::move(next);
  }
  return cur;
}

}  // namespace

// The folder is asked for only after libzip has accepted the archive, so a wrong file does not
// leave an empty folder. An error stops the run and removes the file in progress, but not the ones
// finished before it.
std::expected<UnzipCount, std::string> unzip_into(
    const fs::path& archive,
    const std::function<std::expected<fs::path, std::string>()>& make_dir) {
  // A pipe or a device at the path would hold the open, or the read, for good.
  auto file = storage::open_regular(archive);
  if (!file) return std::unexpected("архив не открылся: " + storage::os_error(file.error()));
  const std::uint64_t cap = tools::unpack_cap(file->size());
  // zip_fdopen takes over its descriptor on success, so it gets a duplicate and file keeps its
  // own. When it fails, the duplicate is closed here.
  const int fd = ::dup(file->fd());
  if (fd < 0) return std::unexpected("архив не открылся: " + storage::os_error(errno));
  int code = 0;
  zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!za) {
    ::close(fd);
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = "это не архив: " + zip_text(&err);
    zip_error_fini(&err);
    return std::unexpected(text);
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> hold(za, [](zip_t* z) { zip_discard(z); });
  auto dir = make_dir();
  if (!dir) return std::unexpected(dir.error());
  Fd top(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.fd < 0) return std::unexpected(storage::os_error(errno));

  std::uint64_t unpacked = 0;
  UnzipCount count;
  std::unique_ptr<char[]> buffer(new char[1 << 20]);
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 || !st.name)
      return std::unexpected(std::string(zip_strerror(za)));
    const std::string_view name = st.name;
    auto parts = safe_parts(name);
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attrs);
    const std::uint32_t type = (attrs >> 16) & S_IFMT;
    const bool unix_mode = opsys == ZIP_OPSYS_UNIX && type != 0;
    const bool folder =
        name.ends_with('/') || name.ends_with('\\') || (unix_mode && type == S_IFDIR);
    // Links and devices are never made: only folders and regular files come out.
    const bool special = unix_mode && type != S_IFREG && type != S_IFDIR;
    // A file needs at least one part for its name; a folder with none stands for the top folder
    // and makes nothing new.
    if (!parts || special || (!folder && parts->empty())) {
      ++count.skipped;
      continue;
    }
    if (folder) {
      auto made = open_folder_chain(top.fd, *parts, parts->size());
      if (!made) return std::unexpected(storage::os_error(made.error()));
      continue;
    }
    // All parts but the last are folders, made here if the archive has not listed them before.
    auto parent = open_folder_chain(top.fd, *parts, parts->size() - 1);
    if (!parent) return std::unexpected(storage::os_error(parent.error()));
    const std::string& leaf = parts->back();
    Fd out(::openat(parent->fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666));
    if (out.fd < 0) {
      // A second entry of the same name never replaces the first one.
      if (errno == EEXIST) {
        ++count.skipped;
        continue;
      }
      return std::unexpected(storage::os_error(errno));
    }
    // Used once the output exists: closes it and unlinks it by the parent's descriptor, so a
    // broken entry leaves no partial file.
    auto drop = [&](std::string text) -> std::expected<UnzipCount, std::string> {
      out = Fd();
      ::unlinkat(parent->fd, leaf.c_str(), 0);
      return std::unexpected(std::move(text));
    };
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!zf) return drop(zip_strerror(za));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> zhold(zf, zip_fclose);
    for (;;) {
      const zip_int64_t got = zip_fread(zf, buffer.get(), 1 << 20);
      if (got < 0) return drop(zip_file_strerror(zf));
      if (got == 0) break;
      // The total runs across entries and is tested before the write, so the chunk that passes the
      // cap is not written.
      unpacked += static_cast<std::uint64_t>(got);
      if (unpacked > cap) return drop(tools::unpack_cap_text(cap));
      if (const int err = storage::write_all(
              out.fd, std::string_view(buffer.get(), static_cast<std::size_t>(got))))
        return drop(storage::os_error(err));
    }
    // An explicit close shows late write errors. The -1 afterwards matters on both paths: without
    // it drop or the destructor would close the same number twice.
    if (::close(out.fd) != 0) {
      out.fd = -1;
      return drop(storage::os_error(errno));
    }
    out.fd = -1;
    ++count.files;
  }
  return count;
}

}  // namespace collect
