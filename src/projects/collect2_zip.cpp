/*
 * Writes a ZIP archive byte by byte, deflated texts first and stored files after them, and unpacks
 * one through libzip into a folder the caller makes. Going out, headers and data are appended
 * through one writer while a record per entry is kept, and the central directory is written last
 * from those records. A stored file's checksum and sizes are known only after reading it, so its
 * header gets placeholders that are patched in place. Coming in, names are split and checked, and
 * folders are opened one level at a time from a single top descriptor.
 */
#include "src/projects/collect2_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "src/core/fileio.h"

namespace collect2 {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWriteBuffer = 8 << 10;
constexpr std::size_t kReadBuffer = 1 << 20;
// In a 32-bit field this value says that the real one is in the ZIP64 extra field, so a number
// equal to it has to move there too; hence the >= tests below.
constexpr std::uint32_t k32 = 0xFFFFFFFFu;
// Years since 1980 start at bit 9, the month at bit 5, the day at bit 0: 0 << 9 | 1 << 5 | 1 is
// 0x21.
constexpr std::uint16_t kDosDate1980 = 0x21;  // 1980-01-01
constexpr std::uint16_t kUtf8Names = 0x0800;
constexpr std::uint32_t kFileAttrs = (0100644u) << 16;

void le16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void le64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Returns 0 or an errno value. A short write goes on with the rest; a write of 0 bytes becomes
// EIO, since repeating it could loop forever.
int write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// The archive file behind a small buffer for headers; item data goes past it in large writes.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  std::uint64_t pos() const { return pos_; }
  // Appends in order: what is buffered goes out first when the new bytes do not fit. With 8000
  // bytes held, a put of 300 flushes the 8000 and then buffers the 300. pos_ counts buffered bytes
  // too and moves only on success.
  int put(std::string_view bytes) {
    if (used_ + bytes.size() > kWriteBuffer)
      if (const int err = flush()) return err;
    if (bytes.size() >= kWriteBuffer) {
      if (const int err = write_all(fd_, bytes.data(), bytes.size())) return err;
    } else {
      std::memcpy(buffer_ + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
    }
    pos_ += bytes.size();
    return 0;
  }
  int flush() {
    if (used_ == 0) return 0;
    const int err = write_all(fd_, buffer_, used_);
    used_ = 0;
    return err;
  }
  // Fills in a header field written earlier.
  int patch(std::uint64_t at, std::string_view bytes) {
    // The field may still be in the buffer; flushed after the patch, its old bytes would overwrite
    // the new ones. pwrite then leaves the append position where it was.
    if (const int err = flush()) return err;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w =
          ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<std::size_t>(w);
    }
    return 0;
  }

 private:
  int fd_;
  std::uint64_t pos_ = 0;
  std::size_t used_ = 0;
  char buffer_[kWriteBuffer];
};

struct Central {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t needed = 20;
  std::uint32_t crc = 0;
  std::uint64_t csize = 0, usize = 0, offset = 0;
  bool sizes64 = false;  // items carry their sizes in the ZIP64 field
};

// The fixed part is 30 bytes, with the checksum at 14 and the name at 30. write_archive patches by
// these offsets, so a field added or moved here must be followed there.
std::string local_header(const Central& c) {
  std::string h;
  le32(h, 0x04034b50);
  le16(h, c.needed);
  le16(h, kUtf8Names);
  le16(h, c.method);
  le16(h, 0);  // time 00:00:00
  le16(h, kDosDate1980);
  le32(h, c.crc);
  le32(h, c.sizes64 ? k32 : static_cast<std::uint32_t>(c.csize));
  le32(h, c.sizes64 ? k32 : static_cast<std::uint32_t>(c.usize));
  le16(h, static_cast<std::uint16_t>(c.name.size()));
  // Tag 2, length 2 and two 8-byte sizes make 20 bytes. The ZIP64 field has the unpacked size
  // first, the reverse of the 32-bit pair above.
  le16(h, c.sizes64 ? 20 : 0);
  h += c.name;
  if (c.sizes64) {
    le16(h, 0x0001);
    le16(h, 16);
    le64(h, c.usize);
    le64(h, c.csize);
  }
  return h;
}

// Only values whose 32-bit field holds the marker go into the ZIP64 field, in the fixed order
// unpacked size, packed size, offset. An item starting past 4 GiB has 24 bytes of them and an
// extra of 28; a document there has the offset alone, 8 and 12.
std::string central_header(const Central& c) {
  const bool off64 = c.offset >= k32;
  std::string extra;
  if (c.sizes64 || off64) {
    std::string fields;
    if (c.sizes64) {
      le64(fields, c.usize);
      le64(fields, c.csize);
    }
    if (off64) le64(fields, c.offset);
    le16(extra, 0x0001);
    le16(extra, static_cast<std::uint16_t>(fields.size()));
    extra += fields;
  }
  const std::uint16_t needed = off64 ? 45 : c.needed;
  std::string h;
  le32(h, 0x02014b50);
  le16(h, static_cast<std::uint16_t>((3 << 8) | 45));  // made on Unix, format 4.5
  le16(h, needed);
  le16(h, kUtf8Names);
  le16(h, c.method);
  le16(h, 0);
  le16(h, kDosDate1980);
  le32(h, c.crc);
  le32(h, c.sizes64 ? k32 : static_cast<std::uint32_t>(c.csize));
  le32(h, c.sizes64 ? k32 : static_cast<std::uint32_t>(c.usize));
  le16(h, static_cast<std::uint16_t>(c.name.size()));
  le16(h, static_cast<std::uint16_t>(extra.size()));
  le16(h, 0);  // comment
  le16(h, 0);  // disk
  le16(h, 0);  // internal attributes
  le32(h, kFileAttrs);
  le32(h, off64 ? k32 : static_cast<std::uint32_t>(c.offset));
  h += c.name;
  h += extra;
  return h;
}

// When the count, offset or size does not fit, a ZIP64 end record and its locator precede the
// ordinary record, whose count, size and offset then all hold markers, even those that would fit.
// A count of 65535 already needs this, as 0xFFFF is the marker.
std::string end_records(std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size) {
  std::string e;
  const bool big = count >= 0xFFFF || cd_offset >= k32 || cd_size >= k32;
  if (big) {
    const std::uint64_t at = cd_offset + cd_size;
    le32(e, 0x06064b50);
    // Length of the rest of this record, without the signature and this field: 2 + 2 + 4 + 4 + 4 *
    // 8.
    le64(e, 44);
    le16(e, static_cast<std::uint16_t>((3 << 8) | 45));
    le16(e, 45);
    le32(e, 0);
    le32(e, 0);
    le64(e, count);
    le64(e, count);
    le64(e, cd_size);
    le64(e, cd_offset);
    le32(e, 0x07064b50);
    le32(e, 0);
    le64(e, at);
    le32(e, 1);
  }
  le32(e, 0x06054b50);
  le16(e, 0);
  le16(e, 0);
  le16(e, big ? 0xFFFF : static_cast<std::uint16_t>(count));
  le16(e, big ? 0xFFFF : static_cast<std::uint16_t>(count));
  le32(e, big ? k32 : static_cast<std::uint32_t>(cd_size));
  le32(e, big ? k32 : static_cast<std::uint32_t>(cd_offset));
  le16(e, 0);
  return e;
}

std::expected<std::string, std::string> deflate_text(std::string_view text) {
  z_stream z{};
  // Negative window bits give raw deflate without the zlib header and trailer, which is what ZIP
  // method 8 holds.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(std::string("deflate: ") + (z.msg ? z.msg : "init failed"));
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // deflateBound made room for the whole stream, so one call has to finish it; any result but
  // Z_STREAM_END is an error.
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected(std::string("deflate: stream not finished"));
  out.resize(n);
  return out;
}

int full_sync(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

}  // namespace

// Fills the part file and, on success, leaves it under that name for the caller. A document that
// fails ends the run, while an item with no name or one that does not open is noted in failed and
// passed over, so ok can be true with failures listed. Once an item's header is put, an error in
// it is fatal, as the begun entry is not taken back.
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
  auto out = std::make_unique<Out>(fd);
  std::vector<Central> central;
  bool fatal = false;
  auto fail = [&](const std::string& src, std::string why) {
    r.failed.push_back({src, std::move(why)});
  };

  for (const PlannedDoc& doc : docs) {
    auto packed = deflate_text(doc.text);
    if (!packed) {
      fail(doc.name, packed.error());
      fatal = true;
      break;
    }
    Central c;
    c.name = doc.name;
    c.method = 8;
    c.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(doc.text.data()),
                                             static_cast<uInt>(doc.text.size())));
    c.csize = packed->size();
    c.usize = doc.text.size();
    c.offset = out->pos();
    int err = out->put(local_header(c));
    if (!err) err = out->put(*packed);
    if (err) {
      fail(doc.name, storage::os_error(err));
      fatal = true;
      break;
    }
    central.push_back(std::move(c));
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
    Central c;
    c.name = *item.name;
    c.method = 0;
    c.needed = 45;
    // The size is not known yet, so room for 64-bit sizes is reserved at once; a file that turns
    // out larger than 4 GiB then needs no longer header.
    c.sizes64 = true;
    c.offset = out->pos();
    const std::string head = local_header(c);
    if (const int err = out->put(head)) {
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
      // The size is the count of bytes read up to here, so the entry matches its data even if the
      // file grew meanwhile.
      if (n == 0) break;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.get()), static_cast<uInt>(n));
      if (const int err = out->put(std::string_view(buffer.get(), static_cast<std::size_t>(n)))) {
        fail(item.src, storage::os_error(err));
        fatal = true;
        break;
      }
      size += static_cast<std::uint64_t>(n);
      r.bytes += static_cast<std::uint64_t>(n);
    }
    // The breaks above leave only the chunk loop; this one leaves the item loop before the
    // unfinished entry reaches the central list.
    if (fatal || r.cancelled) break;
    c.crc = static_cast<std::uint32_t>(crc);
    c.csize = c.usize = size;
    std::string crc_field, sizes;
    le32(crc_field, c.crc);
    le64(sizes, c.usize);
    le64(sizes, c.csize);
    // With an offset of 1000 and a 7-byte name the checksum goes to 1014 and the sizes to 1000 +
    // 30 + 7 + 4 = 1041, past the tag and length of the extra field.
    int err = out->patch(c.offset + 14, crc_field);
    if (!err) err = out->patch(c.offset + 30 + c.name.size() + 4, sizes);
    if (err) {
      fail(item.src, storage::os_error(err));
      fatal = true;
      break;
    }
    central.push_back(std::move(c));
    ++r.copied;
    // The index is the place in items, so it jumps over failed and dropped ones; the bytes are the
    // total of the items so far.
    if (hooks.stored) hooks.stored(i, r.bytes);
  }

  bool finished = false;
  if (!fatal && !r.cancelled) {
    const std::uint64_t cd_offset = out->pos();
    int err = 0;
    for (const Central& c : central)
      if (!err) err = out->put(central_header(c));
    if (!err) err = out->put(end_records(central.size(), cd_offset, out->pos() - cd_offset));
    if (!err) err = out->flush();
    if (!err) err = full_sync(fd);
    if (err)
      fail(out_text, storage::os_error(err));
    else
      finished = true;
  }
  // Close can report a late write error. It is noted only when all went well before; otherwise the
  // earlier cause stands.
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

std::uint64_t unpack_cap(std::uint64_t archive_size) {
  // Stored media unpack to their own size and JSON documents to a few times theirs; a hundred
  // times the archive is far past any collected project and far short of a bomb.
  constexpr std::uint64_t floor = std::uint64_t{64} << 20;
  // The floor rules up to about 671 KB of archive, while 10 MiB gives 1000 MiB. The division finds
  // an overflow before multiplying, and the result is then the largest value.
  const std::uint64_t scaled = archive_size > (UINT64_MAX / 100) ? UINT64_MAX : archive_size * 100;
  return std::max(floor, scaled);
}

namespace {

std::string zip_text(zip_error_t* err) {
  return zip_error_strerror(err);
}

// The parts of an entry name, or none when it must not be written: a NUL, a start at the root,
// or ".." climbing above the folder at any point. "." and empty parts are dropped; a ".." takes
// back the part before it.
std::optional<std::vector<std::string>> safe_parts(std::string_view name) {
  // "a/./b/../c.txt" gives a and c.txt, "a/../../b" gives none, and "a/.." gives an empty list,
  // which the caller has to handle.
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

// Owns a descriptor, -1 for none. Moving empties the source, so one descriptor has one closer;
// declaring the moves also rules out copies.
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
  // A duplicate, so that closing cur on the way down leaves the caller's top open; a count of 0
  // returns just this.
  Fd cur(::dup(top));
  if (cur.fd < 0) return std::unexpected(errno);
  for (std::size_t i = 0; i < count; ++i) {
    if (::mkdirat(cur.fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(errno);
    // O_NOFOLLOW covers only the last part of a path, which is why the walk takes one part per
    // call. A file or link that mkdirat found in place is refused here.
    Fd next(::openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return std::unexpected(errno);
    cur = std::move(next);
  }
  return cur;
}

}  // namespace

// make_dir is called after the archive has opened, so a file that is no archive leaves no folder.
// On an error only the file being written is removed; those finished earlier stay. Folder entries
// are not counted.
std::expected<UnzipCount, std::string> unzip_into(
    const fs::path& archive,
    const std::function<std::expected<fs::path, std::string>()>& make_dir) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("архив не открылся: " + storage::os_error(errno));
  struct stat ast {};
  ::fstat(fd, &ast);
  int code = 0;
  zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &code);
  // libzip takes over the descriptor only on success, so here it is still ours to close.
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

  const std::uint64_t cap = unpack_cap(static_cast<std::uint64_t>(ast.st_size));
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
    // A mode of 0120777 is a link and gets skipped below. Entries not marked as made on Unix are
    // judged by the name alone.
    const std::uint32_t type = (attrs >> 16) & S_IFMT;
    const bool unix_mode = opsys == ZIP_OPSYS_UNIX && type != 0;
    const bool folder =
        name.ends_with('/') || name.ends_with('\\') || (unix_mode && type == S_IFDIR);
    // Links and devices are never made: only folders and regular files come out.
    const bool special = unix_mode && type != S_IFREG && type != S_IFDIR;
    // A file name such as "a/.." leaves nothing to create. For a folder an empty list is fine, as
    // it means the top folder itself.
    if (!parts || special || (!folder && parts->empty())) {
      ++count.skipped;
      continue;
    }
    if (folder) {
      auto made = open_folder_chain(top.fd, *parts, parts->size());
      if (!made) return std::unexpected(storage::os_error(made.error()));
      continue;
    }
    // Parents are made as needed, so the archive need not list its folders. parts is not empty
    // here, so size() - 1 does not wrap.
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
    // For errors after the file was created: closes it, then removes it through the parent's
    // descriptor.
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
      // Counts bytes really unpacked over all entries, not the sizes the archive states, and
      // checks before writing, so the excess never reaches the file.
      unpacked += static_cast<std::uint64_t>(got);
      if (unpacked > cap)
        return drop("архив разворачивается больше чем в " + std::to_string(cap) +
                    " байт — распаковка остановлена");
      if (const int err = write_all(out.fd, buffer.get(), static_cast<std::size_t>(got)))
        return drop(storage::os_error(err));
    }
    // Closed by hand to see a late write error. fd becomes -1 even on failure, otherwise drop or
    // the destructor would close the number again.
    if (::close(out.fd) != 0) {
      out.fd = -1;
      return drop(storage::os_error(errno));
    }
    out.fd = -1;
    ++count.files;
  }
  return count;
}

}  // namespace collect2
