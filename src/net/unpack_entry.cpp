// The module libvorn-unpack.so: the flat unpackers over libzip and libarchive.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/net/unpack.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using Count = std::expected<std::uint64_t, std::string>;

constexpr std::size_t BUFFER = 1u << 20;

// The member path's last component when the path stays inside the archive's root: not absolute,
// no ".." component, and a plain last name. Both separators count.
std::optional<std::string> safe_last(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return std::nullopt;
  if (path.size() >= 2 && path[1] == ':') return std::nullopt;  // a drive letter
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      std::string_view part = path.substr(start, i - start);
      if (part == "..") return std::nullopt;
      last = part;
      start = i + 1;
    }
  }
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

bool taken(const std::string& last, const std::optional<std::string>& wanted) {
  return keep_member(text::to_lower(text::to_valid_utf8(last)), wanted);
}

// A fresh regular file at dest/name: whatever held the name goes first, and the open never
// follows a link, so nothing outside dest is written through an old entry.
std::expected<int, int> create_target(const fs::path& target) {
  if (::unlink(target.c_str()) != 0 && errno != ENOENT && errno != EISDIR)
    return std::unexpected(errno);
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The bytes written so far against the cap of the archive's size.
struct Budget {
  std::uint64_t cap;
  std::uint64_t used = 0;
  bool take(std::size_t n) {
    used += n;
    return used <= cap;
  }
};

Count unpack_zip(const fs::path& zip_path, const fs::path& dest,
                 const std::optional<std::string>& wanted) {
  auto file = storage::open_regular(zip_path);
  if (!file) return std::unexpected(storage::os_error(file.error()));
  Budget budget{unpack_cap(file->size())};
  const int fd = ::dup(file->fd());
  if (fd < 0) return std::unexpected(storage::os_error(errno));
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_fdopen(fd, ZIP_RDONLY, &code));
  if (!za) {
    ::close(fd);
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected("архив не читается (" + text + ")");
  }
  std::vector<char> buf(BUFFER);
  std::uint64_t count = 0;
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !st.name)
      return std::unexpected(std::string(zip_strerror(za.get())));
    std::string_view name = st.name;
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    auto last = safe_last(name);
    if (!last) continue;
    // A link stored in the zip is its target's text, not a program.
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za.get(), static_cast<zip_uint64_t>(i), 0, &opsys,
                                         &attr) == 0 &&
        opsys == ZIP_OPSYS_UNIX && S_ISLNK(attr >> 16))
      continue;
    if (!taken(*last, wanted)) continue;
    std::unique_ptr<zip_file_t, ZipFileCloser> member(
        zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0));
    if (!member) return std::unexpected(std::string(zip_strerror(za.get())));
    const fs::path target = dest / *last;
    auto out = create_target(target);
    if (!out) return std::unexpected(storage::os_error(out.error()));
    FdCloser closer{*out};
    for (;;) {
      const zip_int64_t got = zip_fread(member.get(), buf.data(), buf.size());
      if (got < 0) return std::unexpected(std::string(zip_file_strerror(member.get())));
      if (got == 0) break;
      if (!budget.take(static_cast<std::size_t>(got)))
        return std::unexpected(unpack_cap_text(budget.cap));
      if (int err = storage::write_all(*out, {buf.data(), static_cast<std::size_t>(got)}))
        return std::unexpected(storage::os_error(err));
    }
    (void)::fchmod(*out, 0755);
    closer.fd = -1;
    if (::close(*out) != 0) return std::unexpected(storage::os_error(errno));
    ++count;
  }
  return count;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string tar_error(archive* a) {
  const char* text = archive_error_string(a);
  return "архив не читается (tar: " + std::string(text ? text : "ошибка чтения") + ")";
}

Count unpack_tar(const fs::path& tgz, const fs::path& dest,
                 const std::optional<std::string>& wanted) {
  auto file = storage::open_regular(tgz);
  if (!file) return std::unexpected(storage::os_error(file.error()));
  Budget budget{unpack_cap(file->size())};
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return std::unexpected(std::string("архив не читается (tar: нет памяти)"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // Read from the file just checked, not opened again by name.
  if (archive_read_open_fd(a.get(), file->fd(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected(tar_error(a.get()));
  std::vector<char> buf(BUFFER);
  std::uint64_t count = 0;
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(tar_error(a.get()));
    const char* path = archive_entry_pathname(e);
    if (!path) continue;
    auto last = safe_last(path);
    if (!last) continue;  // absolute or climbing out
    const fs::path target = dest / *last;
    if (const char* hard = archive_entry_hardlink(e)) {
      // A second name of a file met earlier: only one that stayed inside, and only once that
      // file was taken.
      auto other = safe_last(hard);
      // Flattened onto the file it names, it is that file already.
      if (!other || *other == *last || !taken(*last, wanted)) continue;
      const fs::path source = dest / *other;
      struct stat st {};
      if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlink(target.c_str()) != 0 && errno != ENOENT) continue;
      if (::link(source.c_str(), target.c_str()) == 0) ++count;
      continue;
    }
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFLNK) {
      // Kept only when it points at a plain name beside it, which stays beside it here.
      const char* to = archive_entry_symlink(e);
      if (!to || !taken(*last, wanted)) continue;
      std::string_view t = to;
      if (t.empty() || t == "." || t == ".." || t.find('/') != std::string_view::npos ||
          t.find('\\') != std::string_view::npos)
        continue;
      if (::unlink(target.c_str()) != 0 && errno != ENOENT) continue;
      if (::symlink(to, target.c_str()) == 0) ++count;
      continue;
    }
    if (type != AE_IFREG || !taken(*last, wanted)) continue;
    auto out = create_target(target);
    if (!out) return std::unexpected(storage::os_error(out.error()));
    FdCloser closer{*out};
    for (;;) {
      const la_ssize_t got = archive_read_data(a.get(), buf.data(), buf.size());
      if (got < 0) return std::unexpected(tar_error(a.get()));
      if (got == 0) break;
      if (!budget.take(static_cast<std::size_t>(got)))
        return std::unexpected(unpack_cap_text(budget.cap));
      if (int err = storage::write_all(*out, {buf.data(), static_cast<std::size_t>(got)}))
        return std::unexpected(storage::os_error(err));
    }
    (void)::fchmod(*out, 0755);
    closer.fd = -1;
    if (::close(*out) != 0) return std::unexpected(storage::os_error(errno));
    ++count;
  }
  return count;
}

const UnpackApi kApi{&unpack_zip, &unpack_tar};

}  // namespace
}  // namespace tools

extern "C" __attribute__((visibility("default"))) const tools::UnpackApi* vorn_unpack_api() {
  return &tools::kApi;
}
