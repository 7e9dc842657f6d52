#include "src/projects/package.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/projects/zipwrite.h"

namespace package {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kSinkBuffer = 1 << 20;
// A text entry bigger than this that inflates to more than kBombRatio times its compressed size
// is taken for a zip bomb rather than a document.
constexpr std::uint64_t kBombMin = std::uint64_t{32} << 20;
constexpr std::uint64_t kBombRatio = 200;
constexpr std::uint64_t kMemberCap = std::uint64_t{16} << 20;
constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
constexpr std::uint32_t kFileMode = 0100644u;

struct ZipDiscard {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using Zip = std::unique_ptr<zip_t, ZipDiscard>;

struct FileClose {
  void operator()(zip_file_t* f) const {
    if (f) zip_fclose(f);
  }
};
using ZipFile = std::unique_ptr<zip_file_t, FileClose>;

std::string named(std::string_view name) {
  return text::debug_quote(name);
}

// An archive opened from the file as it is now: later renames over the path do not change what
// it reads.
struct Opened {
  Zip zip;
  int fd = -1;             // the archive's file, open as long as zip is
  std::uint64_t size = 0;  // its size when it was opened
  bool unopened = false;   // the file itself could not be opened
  int open_error = 0;
  std::string error;
};

// Strict opening also holds every local header against the central directory and refuses a
// name given twice.
enum class Check { Strict, Lenient };

// The archive's file read through a 1 MiB window: libzip asks in 8 KiB pieces, and a media entry
// copied raw would otherwise cost a system call for each. (Not mapped: a file cut short by
// someone else would then stop the program instead of failing the read.)
struct FdSource {
  storage::OpenFile file;
  std::string window;
  std::uint64_t window_at = 0;
  std::uint64_t pos = 0;
  zip_error_t error{};
};

zip_int64_t source_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FdSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (!st) return -1;
      zip_stat_init(st);
      st->valid |= ZIP_STAT_SIZE;
      st->size = s->file.size();
      return sizeof(*st);
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->pos);
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t at =
          zip_source_seek_compute_offset(s->pos, s->file.size(), data, len, &s->error);
      if (at < 0) return -1;
      s->pos = static_cast<std::uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_READ: {
      const std::uint64_t size = s->file.size();
      if (s->pos >= size) return 0;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len, size - s->pos));
      if (s->pos < s->window_at || s->pos + want > s->window_at + s->window.size()) {
        const std::size_t fill = std::max<std::size_t>(want, kSinkBuffer);
        s->window.resize(fill);
        ssize_t n;
        do n = ::pread(s->file.fd(), s->window.data(), fill, static_cast<off_t>(s->pos));
        while (n < 0 && errno == EINTR);
        if (n < 0) {
          zip_error_set(&s->error, ZIP_ER_READ, errno);
          return -1;
        }
        s->window.resize(static_cast<std::size_t>(n));
        s->window_at = s->pos;
      }
      const std::size_t got = static_cast<std::size_t>(
          std::min<std::uint64_t>(want, s->window_at + s->window.size() - s->pos));
      std::memcpy(data, s->window.data() + (s->pos - s->window_at), got);
      s->pos += got;
      return static_cast<zip_int64_t>(got);
    }
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

Opened open_archive(const std::string& path, Check check = Check::Strict) {
  Opened out;
  auto file = storage::open_regular(path);
  if (!file) {
    out.unopened = true;
    out.open_error = file.error();
    out.error = storage::os_error(file.error());
    return out;
  }
  out.fd = file->fd();
  out.size = file->size();
  auto* state = new FdSource{std::move(*file), {}, 0, 0, {}};
  zip_error_init(&state->error);
  ::posix_fadvise(state->file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_function_create(&source_callback, state, &error);
  if (!src) {
    zip_error_fini(&state->error);
    delete state;
    out.error = zip_error_strerror(&error);
    zip_error_fini(&error);
    return out;
  }
  zip_t* z =
      zip_open_from_source(src, ZIP_RDONLY | (check == Check::Strict ? ZIP_CHECKCONS : 0), &error);
  if (!z) {
    zip_source_free(src);
    out.error = zip_error_code_zip(&error) == ZIP_ER_EXISTS ? "one name is given to two entries"
                                                            : zip_error_strerror(&error);
    zip_error_fini(&error);
    return out;
  }
  zip_error_fini(&error);
  out.zip.reset(z);
  return out;
}

struct Member {
  zip_uint64_t index = 0;
  std::string name;  // the raw bytes of the stored name
  zip_stat_t st{};
  bool folder = false;
};

// The archive's entries in central-directory order, refused as a whole for what a package never
// holds: encryption, methods other than stored and deflated, one name given twice.
std::expected<std::vector<Member>, std::string> members_of(zip_t* z) {
  const zip_int64_t n = zip_get_num_entries(z, 0);
  std::vector<Member> out;
  if (n < 0) return std::unexpected(std::string(zip_strerror(z)));
  if (static_cast<std::uint64_t>(n) > ENTRY_CAP)
    return std::unexpected("в архиве " + std::to_string(n) + " записей — больше " +
                           std::to_string(ENTRY_CAP) + ", столько в файле задачи не бывает");
  out.reserve(static_cast<std::size_t>(n));
  std::set<std::string_view> seen;
  for (zip_int64_t i = 0; i < n; ++i) {
    Member m;
    m.index = static_cast<zip_uint64_t>(i);
    if (zip_stat_index(z, m.index, ZIP_FL_ENC_RAW, &m.st) != 0)
      return std::unexpected("entry " + std::to_string(i) + ": " + zip_strerror(z));
    m.name = m.st.name ? m.st.name : "";
    m.folder = m.name.ends_with('/') || m.name.ends_with('\\');
    if ((m.st.valid & ZIP_STAT_ENCRYPTION_METHOD) && m.st.encryption_method != ZIP_EM_NONE)
      return std::unexpected("entry " + named(m.name) + " is encrypted");
    if ((m.st.valid & ZIP_STAT_COMP_METHOD) && m.st.comp_method != ZIP_CM_STORE &&
        m.st.comp_method != ZIP_CM_DEFLATE)
      return std::unexpected("entry " + named(m.name) + " uses compression method " +
                             std::to_string(m.st.comp_method));
    out.push_back(std::move(m));
  }
  for (const Member& m : out)
    if (!seen.insert(m.name).second)
      return std::unexpected("the name " + named(m.name) + " is given to two entries");
  return out;
}

// How many bytes a UTF-8 sequence starting with this byte takes (1 for a byte no sequence starts
// with, which the validator then refuses).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Where the complete sequences of s end: a sequence cut by the end of a chunk waits for the next.
std::size_t complete_prefix(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    return sequence_length(c) > back ? n - back : n;
  }
  return n;
}

// The buffer every entry of one read is inflated into, then copied out of: a text keeps only
// its own bytes, however many entries the archive holds.
struct Chunk {
  std::unique_ptr<char[]> bytes{new char[kChunk]};
};

// The entry's content when it is UTF-8 text; nothing for anything else (media), found out from
// its first bytes. Refuses what no sound package holds: data that does not inflate, a CRC that
// does not match, more data than the header says, a bomb.
std::expected<std::optional<std::string>, std::string> read_text(zip_t* z, const Member& m,
                                                                 std::uint64_t& budget,
                                                                 Chunk& chunk) {
  ZipFile f(zip_fopen_index(z, m.index, 0));
  if (!f) return std::unexpected("entry " + named(m.name) + " does not open: " + zip_strerror(z));
  const std::uint64_t stated = (m.st.valid & ZIP_STAT_SIZE) ? m.st.size : 0;
  const std::uint64_t packed = (m.st.valid & ZIP_STAT_COMP_SIZE) ? m.st.comp_size : 0;
  std::string out;
  // What the header states, within what a text may take before the bomb test has looked at it.
  out.reserve(static_cast<std::size_t>(std::min({stated, budget, kBombMin})));
  std::size_t checked = 0;
  bool judged = false;
  for (;;) {
    const zip_int64_t got = zip_fread(f.get(), chunk.bytes.get(), kChunk);
    if (got < 0) {
      zip_error_t* e = zip_file_get_error(f.get());
      if (zip_error_code_zip(e) == ZIP_ER_CRC)
        return std::unexpected("entry " + named(m.name) + " fails its CRC check");
      return std::unexpected("entry " + named(m.name) +
                             " does not inflate: " + zip_error_strerror(e));
    }
    if (got == 0) break;
    out.append(chunk.bytes.get(), static_cast<std::size_t>(got));
    if (out.size() > stated)
      return std::unexpected("entry " + named(m.name) + " holds more than its stated " +
                             std::to_string(stated) + " bytes");
    const std::size_t cut = complete_prefix(out);
    if (!text::is_valid_utf8(std::string_view(out).substr(checked, cut - checked)))
      return std::optional<std::string>();
    checked = cut;
    if (!judged) {
      judged = true;
      if (stated > kBombMin && stated / kBombRatio > packed)
        return std::unexpected("entry " + named(m.name) + " would inflate " +
                               std::to_string(packed) + " bytes into " + std::to_string(stated));
    }
    if (out.size() > budget)
      return std::unexpected("the text entries hold more than " + std::to_string(TEXT_CAP) +
                             " bytes");
  }
  if (!text::is_valid_utf8(std::string_view(out).substr(checked)))
    return std::optional<std::string>();
  budget -= out.size();
  return std::optional<std::string>(std::move(out));
}

// ---- Writing --------------------------------------------------------------------------------

std::uint64_t le(std::string_view s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::expected<std::string, int> pread_exact(int fd, std::uint64_t at, std::size_t n) {
  std::string out(n, '\0');
  auto got = storage::read_at(fd, out, at);
  if (!got) return std::unexpected(got.error());
  if (*got < n) return std::unexpected(0);
  return out;
}

// One record of the old archive's central directory, as it lies there.
struct Record {
  std::string raw;
  std::string name;
  std::uint16_t flags = 0, method = 0;
  std::uint32_t crc = 0;
  std::uint64_t csize = 0, usize = 0, offset = 0;
};

// The value of a ZIP64 field that stands in for a 32-bit header field, in the field's order.
struct Zip64Reader {
  std::string_view extra;
  std::optional<std::string_view> data() const {
    for (std::size_t at = 0; at + 4 <= extra.size();) {
      const std::size_t id = le(extra, at, 2), len = le(extra, at + 2, 2);
      if (at + 4 + len > extra.size()) return std::nullopt;
      if (id == 0x0001) return extra.substr(at + 4, len);
      at += 4 + len;
    }
    return std::nullopt;
  }
};

// The central directory read from the end records, each record held against what libzip read
// for the same position (libzip keeps the archive's rules; it just does not tell the offsets).
std::expected<std::vector<Record>, std::string> central_records(
    const Opened& old, const std::vector<Member>& members) {
  auto fault = [](std::string why) {
    return std::unexpected("the central directory does not read back: " + why);
  };
  const std::uint64_t size = old.size;
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, 65557));
  auto tail = pread_exact(old.fd, size - tail_len, tail_len);
  if (!tail) return fault(tail.error() ? storage::os_error(tail.error()) : "cut short");
  std::string last_fault = "no end record";
  for (std::size_t p = tail_len >= 22 ? tail_len - 22 + 1 : 0; p-- > 0;) {
    if (le(*tail, p, 4) != 0x06054b50) continue;
    std::uint64_t count = le(*tail, p + 10, 2), cd_size = le(*tail, p + 12, 4),
                  cd_offset = le(*tail, p + 16, 4);
    if (p >= 20 && le(*tail, p - 20, 4) == 0x07064b50) {
      auto z64 = pread_exact(old.fd, le(*tail, p - 12, 8), 56);
      if (!z64 || le(*z64, 0, 4) != 0x06064b50) {
        last_fault = "no ZIP64 end record";
        continue;
      }
      count = le(*z64, 32, 8);
      cd_size = le(*z64, 40, 8);
      cd_offset = le(*z64, 48, 8);
    }
    if (count != members.size() || cd_offset > size || cd_size > size - cd_offset) {
      last_fault = "end record does not fit";
      continue;
    }
    auto cd = pread_exact(old.fd, cd_offset, static_cast<std::size_t>(cd_size));
    if (!cd) return fault(cd.error() ? storage::os_error(cd.error()) : "cut short");
    std::vector<Record> out;
    out.reserve(members.size());
    bool fits = true;
    for (std::size_t at = 0, i = 0; i < count; ++i) {
      if (cd->size() - at < 46 || le(*cd, at, 4) != 0x02014b50) {
        fits = false;
        break;
      }
      const std::size_t n = le(*cd, at + 28, 2), m = le(*cd, at + 30, 2), k = le(*cd, at + 32, 2);
      if (cd->size() - at - 46 < n + m + k) {
        fits = false;
        break;
      }
      Record r;
      r.raw = cd->substr(at, 46 + n + m + k);
      r.name = r.raw.substr(46, n);
      r.flags = static_cast<std::uint16_t>(le(r.raw, 8, 2));
      r.method = static_cast<std::uint16_t>(le(r.raw, 10, 2));
      r.crc = static_cast<std::uint32_t>(le(r.raw, 16, 4));
      r.csize = le(r.raw, 20, 4);
      r.usize = le(r.raw, 24, 4);
      r.offset = le(r.raw, 42, 4);
      if (r.usize == zipwrite::BIG || r.csize == zipwrite::BIG || r.offset == zipwrite::BIG) {
        auto z = Zip64Reader{std::string_view(r.raw).substr(46 + n, m)}.data();
        std::size_t used = 0;
        auto next = [&](std::uint64_t& field) {
          if (field != zipwrite::BIG) return true;
          if (!z || z->size() < used + 8) return false;
          field = le(*z, used, 8);
          used += 8;
          return true;
        };
        if (!next(r.usize) || !next(r.csize) || !next(r.offset)) {
          fits = false;
          break;
        }
      }
      const Member& mem = members[i];
      if (r.name != mem.name || r.crc != mem.st.crc || r.csize != mem.st.comp_size ||
          r.usize != mem.st.size || r.method != mem.st.comp_method) {
        fits = false;
        break;
      }
      out.push_back(std::move(r));
      at += 46 + n + m + k;
    }
    if (fits) return out;
    last_fault = "records differ from the directory read";
  }
  return fault(last_fault);
}

// Where an old entry's bytes lie: its local record (header, data and data descriptor) when the
// header agrees with the central record, else only its data (the entry then gets a header of
// its own, as the central record says).
struct Span {
  std::uint64_t from = 0, len = 0;
  bool whole_record = true;
  std::uint64_t header = 0;  // the bytes of a whole record before its data
};

std::expected<Span, std::string> locate(const Opened& old, const Record& r) {
  auto fault = [&](std::string why) {
    return std::unexpected("entry " + named(r.name) + ": " + why);
  };
  auto head = pread_exact(old.fd, r.offset, 30);
  if (!head || le(*head, 0, 4) != 0x04034b50) return fault("its local header cannot be read");
  const std::size_t n = le(*head, 26, 2), m = le(*head, 28, 2);
  const std::uint64_t data = r.offset + 30 + n + m;
  if (data > old.size || r.csize > old.size - data) return fault("its data runs past the end");
  auto names = pread_exact(old.fd, r.offset + 30, n + m);
  if (!names) return fault("its local header cannot be read");
  const std::uint16_t flags = static_cast<std::uint16_t>(le(*head, 6, 2));
  bool agrees = names->substr(0, n) == r.name && le(*head, 8, 2) == r.method && flags == r.flags;
  std::uint64_t descriptor = 0;
  if (agrees && (flags & 0x0008)) {
    // A data descriptor follows the data: with or without its signature, sizes of 4 or 8 bytes.
    const std::uint64_t at = data + r.csize;
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(24, old.size - at));
    auto d = pread_exact(old.fd, at, have);
    agrees = false;
    if (d) {
      for (const std::size_t sig : {4u, 0u})
        for (const int width : {8, 4}) {
          const std::size_t len = sig + 4 + 2 * static_cast<std::size_t>(width);
          if (agrees || len > d->size()) continue;
          if (sig && le(*d, 0, 4) != 0x08074b50) continue;
          if (le(*d, sig, 4) == r.crc && le(*d, sig + 4, width) == r.csize &&
              le(*d, sig + 4 + width, width) == r.usize) {
            agrees = true;
            descriptor = len;
          }
        }
    }
  } else if (agrees) {
    std::uint64_t crc = le(*head, 14, 4), csize = le(*head, 18, 4), usize = le(*head, 22, 4);
    if (csize == zipwrite::BIG || usize == zipwrite::BIG) {
      auto z = Zip64Reader{std::string_view(*names).substr(n)}.data();
      std::size_t used = 0;
      for (std::uint64_t* field : {&usize, &csize})
        if (*field == zipwrite::BIG && z && z->size() >= used + 8) {
          *field = le(*z, used, 8);
          used += 8;
        }
    }
    agrees = crc == r.crc && csize == r.csize && usize == r.usize;
  }
  if (!agrees) return Span{data, r.csize, false, 0};
  return Span{r.offset, 30 + n + m + r.csize + descriptor, true, 30 + n + m};
}

// The entry made for a map entry: deflated at level 6 with zlib's largest memory level, dated
// 1980-01-01 00:00, mode 0644, the UTF-8 flag on names beyond ASCII.
std::expected<void, std::string> add_text(zipwrite::Writer& w, const std::string& name,
                                          const std::string& value) {
  auto packed = zipwrite::deflate_text(value, 6, 9);
  if (!packed) return std::unexpected(packed.error());
  zipwrite::Entry e;
  e.name = name;
  e.made_by = (3 << 8) | 63;
  e.needed = 20;
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  e.flags = ascii ? 0 : zipwrite::UTF8_NAMES;
  e.method = 8;
  e.crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(value.data()), static_cast<uInt>(value.size())));
  e.csize = packed->size();
  e.usize = value.size();
  e.external = kFileMode << 16;
  if (const int err = w.add(std::move(e), *packed)) return std::unexpected(storage::os_error(err));
  return {};
}

// The entry for an old one whose local header does not agree with its central record: a
// header made from the central record, then the data as it lies.
zipwrite::Entry entry_from(const Record& r) {
  zipwrite::Entry e;
  e.name = r.name;
  e.made_by = static_cast<std::uint16_t>(le(r.raw, 4, 2));
  e.needed = static_cast<std::uint16_t>(le(r.raw, 6, 2));
  e.flags = static_cast<std::uint16_t>(r.flags & ~0x0008);
  e.method = r.method;
  e.time = static_cast<std::uint16_t>(le(r.raw, 12, 2));
  e.date = static_cast<std::uint16_t>(le(r.raw, 14, 2));
  e.crc = r.crc;
  e.csize = r.csize;
  e.usize = r.usize;
  e.external = static_cast<std::uint32_t>(le(r.raw, 38, 4));
  e.sizes64 = r.csize >= zipwrite::BIG || r.usize >= zipwrite::BIG;
  if (e.sizes64) e.needed = std::max<std::uint16_t>(e.needed, 45);
  return e;
}

// Builds the archive into fd: the map's entries, then the carried ones, each old local record
// copied as it lies (the kernel copying, neighbours in one go) with its central record moved to
// the new offset. `data` gets where the carried entries' data lie in the new file.
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
std::expected<void, std::string> build(int fd, const ProjectEntries& entries, const Opened& old,
                                       const std::vector<Member>& carried,
                                       const std::vector<Record>& records, Ranges& data) {
  zipwrite::Writer w(fd);
  auto os_fault = [](int err) { return std::unexpected(storage::os_error(err)); };
  for (const auto& [name, value] : entries)
    if (auto added = add_text(w, name, value); !added) return added;
  // A run of whole records lying one after another in the old file, not yet copied.
  std::uint64_t run_from = 0, run_len = 0;
  auto copy_run = [&]() -> int {
    if (run_len == 0) return 0;
    const int err = w.copy_from(old.fd, run_from, run_len);
    run_len = 0;
    return err;
  };
  for (const Member& m : carried) {
    const Record& r = records[m.index];
    auto span = locate(old, r);
    if (!span) return std::unexpected(span.error());
    if (span->whole_record) {
      const std::uint64_t at = w.pos() + run_len;
      auto central = zipwrite::moved_central(r.raw, at);
      if (!central) return std::unexpected("entry " + named(r.name) + ": " + central.error());
      if (run_len > 0 && run_from + run_len != span->from)
        if (const int err = copy_run()) return os_fault(err);
      if (run_len == 0) run_from = span->from;
      run_len += span->len;
      data.emplace_back(at + span->header, at + span->header + r.csize);
      w.add_central(std::move(*central));
      continue;
    }
    if (const int err = copy_run()) return os_fault(err);
    zipwrite::Entry e = entry_from(r);
    if (const int err = w.begin_entry(e)) return os_fault(err);
    data.emplace_back(w.pos(), w.pos() + span->len);
    if (const int err = w.copy_from(old.fd, span->from, span->len)) return os_fault(err);
    if (const int err = w.end_entry(std::move(e))) return os_fault(err);
  }
  if (const int err = copy_run()) return os_fault(err);
  if (const int err = w.finish()) return os_fault(err);
  return {};
}

// The flushed temporary file must open as an archive of exactly the entries meant: the map's
// texts inflate back to themselves, the carried entries keep their sizes, CRCs and methods.
std::expected<void, std::string> verify(const std::string& tmp, const ProjectEntries& entries,
                                        const std::vector<Member>& carried) {
  auto fault = [](std::string why) {
    return std::unexpected("the written package reads back wrong: " + why);
  };
  Opened back = open_archive(tmp);
  if (!back.zip) return fault(back.error);
  auto got = members_of(back.zip.get());
  if (!got) return fault(got.error());
  if (got->size() != entries.size() + carried.size())
    return fault(std::to_string(got->size()) + " entries instead of " +
                 std::to_string(entries.size() + carried.size()));
  std::size_t i = 0;
  std::uint64_t budget = ~std::uint64_t{0};
  Chunk chunk;
  for (const auto& [name, value] : entries) {
    const Member& m = (*got)[i++];
    if (m.name != name)
      return fault("entry " + named(m.name) + " where " + named(name) + " belongs");
    auto content = read_text(back.zip.get(), m, budget, chunk);
    if (!content) return fault(content.error());
    if (!*content || **content != value) return fault("entry " + named(name) + " differs");
  }
  for (const Member& old : carried) {
    const Member& m = (*got)[i++];
    if (m.name != old.name || m.st.crc != old.st.crc || m.st.size != old.st.size ||
        m.st.comp_size != old.st.comp_size || m.st.comp_method != old.st.comp_method)
      return fault("entry " + named(old.name) + " was not carried over as it was");
  }
  return {};
}

}  // namespace

std::expected<ProjectEntries, std::string> read_zip(std::string path) {
  Opened archive = open_archive(path);
  if (!archive.zip)
    return std::unexpected((archive.unopened ? NOT_OPENED_TEXT : NOT_A_PACKAGE_TEXT) +
                           archive.error);
  auto members = members_of(archive.zip.get());
  if (!members) return std::unexpected(NOT_A_PACKAGE_TEXT + members.error());
  ProjectEntries out;
  std::uint64_t budget = TEXT_CAP;
  Chunk chunk;
  for (const Member& m : *members) {
    // A name that is no text cannot be a key of the map; such an entry is media to this reader.
    if (m.folder || !text::is_valid_utf8(m.name)) continue;
    auto content = read_text(archive.zip.get(), m, budget, chunk);
    if (!content) return std::unexpected(NOT_A_PACKAGE_TEXT + content.error());
    // Media are left out and carried over by the next write; one of the document's own parts
    // left out would be dropped by it.
    if (!*content && !project::is_extra_entry(m.name))
      return std::unexpected(std::string(NOT_A_PACKAGE_TEXT) + "entry " + named(m.name) +
                             " is not UTF-8 text");
    if (*content) out.emplace(m.name, std::move(**content));
  }
  return out;
}

std::expected<void, std::string> write_zip(std::string path, ProjectEntries entries) {
  for (const auto& [name, value] : entries)
    if (value.size() >= kFourGiB)
      return std::unexpected("entry " + named(name) + " is 4 GiB or larger");
  // A missing file or one that is no archive is replaced without carrying anything over; an archive
  // that this reader refuses is left alone rather than stripped of what it holds.
  Opened old = open_archive(path, Check::Lenient);
  // A file that is there but cannot be read may hold media that a replacement would lose.
  if (old.unopened && old.open_error != ENOENT && old.open_error != ENOTDIR)
    return std::unexpected(NOT_OPENED_TEXT + old.error);
  std::vector<Member> carried;
  std::vector<Record> records;
  if (old.zip) {
    auto members = members_of(old.zip.get());
    if (!members) return std::unexpected(NOT_A_PACKAGE_TEXT + members.error());
    for (const Member& m : *members)
      if (!m.folder && project::is_extra_entry(m.name) && !entries.contains(m.name))
        carried.push_back(m);
    if (!carried.empty()) {
      auto read = central_records(old, *members);
      if (!read) return std::unexpected(NOT_A_PACKAGE_TEXT + read.error());
      records = std::move(*read);
    }
  }
  // The check reads the headers, the directory and the texts back from the device, so their
  // pages are dropped once the file is on the disk; the carried data, which it does not read,
  // keep theirs (dropping a gigabyte of media pages costs more than the copy's tail).
  auto fill = [&](int fd, const std::filesystem::path& tmp) -> std::expected<void, std::string> {
    Ranges data;
    if (auto built = build(fd, entries, old, carried, records, data); !built) return built;
    if (int err = storage::sync_fd(fd); err != 0) return std::unexpected(storage::os_error(err));
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t from = 0;
    for (const auto& [begin, end] : data) {
      const std::uint64_t keep_from = (begin + page - 1) / page * page, keep_to = end / page * page;
      if (keep_to <= keep_from) continue;
      // (A length of 0 would mean "to the end".)
      if (keep_from > from)
        ::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(keep_from - from),
                        POSIX_FADV_DONTNEED);
      from = keep_to;
    }
    ::posix_fadvise(fd, static_cast<off_t>(from), 0, POSIX_FADV_DONTNEED);
    return verify(tmp, entries, carried);
  };
  return storage::atomic_write_with(path, fill, {}, storage::Rights::Shared, storage::Flush::Whole,
                                    storage::TempName::Owned);
}

std::optional<std::string> read_member(std::string path, std::string name) {
  Opened archive = open_archive(path);
  if (!archive.zip) return std::nullopt;
  auto members = members_of(archive.zip.get());
  if (!members) return std::nullopt;
  for (const Member& m : *members) {
    if (m.name != name || m.folder) continue;
    std::uint64_t budget = kMemberCap;
    Chunk chunk;
    auto content = read_text(archive.zip.get(), m, budget, chunk);
    if (!content || !*content) return std::nullopt;
    return std::move(**content);
  }
  return std::nullopt;
}

}  // namespace package
