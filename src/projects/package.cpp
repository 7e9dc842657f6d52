#include "src/projects/package.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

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
  bool unopened = false;  // the file itself could not be opened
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

// The entry's content when it is UTF-8 text; nothing for anything else (media), found out from
// its first bytes. Refuses what no sound package holds: data that does not inflate, a CRC that
// does not match, more data than the header says, a bomb.
std::expected<std::optional<std::string>, std::string> read_text(zip_t* z, const Member& m,
                                                                 std::uint64_t& budget) {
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
    const std::size_t at = out.size();
    out.resize(at + kChunk);
    const zip_int64_t got = zip_fread(f.get(), out.data() + at, kChunk);
    if (got < 0) {
      zip_error_t* e = zip_file_get_error(f.get());
      if (zip_error_code_zip(e) == ZIP_ER_CRC)
        return std::unexpected("entry " + named(m.name) + " fails its CRC check");
      return std::unexpected("entry " + named(m.name) +
                             " does not inflate: " + zip_error_strerror(e));
    }
    out.resize(at + static_cast<std::size_t>(got));
    if (got == 0) break;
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

// The archive's bytes go straight into the atomic writer's temporary file, in 1 MiB writes.
struct FdSink {
  int fd = -1;
  std::string buf;
  zip_int64_t pos = 0;  // the file offset buf starts at
  zip_error_t error{};

  bool flush() {
    if (buf.empty()) return true;
    if (int err = storage::write_all(fd, buf)) {
      zip_error_set(&error, ZIP_ER_WRITE, err);
      return false;
    }
    pos += static_cast<zip_int64_t>(buf.size());
    buf.clear();
    return true;
  }
};

zip_int64_t sink_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FdSink*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
          ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE,
          ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (!st) return -1;
      zip_stat_init(st);
      st->valid |= ZIP_STAT_SIZE;
      st->size = 0;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_REMOVE:
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
      s->buf.clear();
      return 0;
    case ZIP_SOURCE_COMMIT_WRITE:
      return s->flush() ? 0 : -1;
    case ZIP_SOURCE_WRITE:
      s->buf.append(static_cast<const char*>(data), static_cast<std::size_t>(len));
      if (s->buf.size() >= kSinkBuffer && !s->flush()) return -1;
      return static_cast<zip_int64_t>(len);
    case ZIP_SOURCE_TELL_WRITE:
      return s->pos + static_cast<zip_int64_t>(s->buf.size());
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &s->error);
      if (!args || !s->flush()) return -1;
      const off_t at = ::lseek(s->fd, static_cast<off_t>(args->offset), args->whence);
      if (at < 0) {
        zip_error_set(&s->error, ZIP_ER_SEEK, errno);
        return -1;
      }
      s->pos = at;
      return 0;
    }
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// 1980-01-01 00:00:00 local time, which libzip writes as MS-DOS date 0x0021, time 0.
std::time_t dos_epoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// An archive with no entries: the end record alone (libzip removes the file instead).
constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};

// Builds the archive into fd: the map's entries, then the carried ones raw.
std::expected<void, std::string> build(int fd, const ProjectEntries& entries, zip_t* old,
                                       const std::vector<Member>& carried) {
  if (entries.empty() && carried.empty()) {
    if (int err = storage::write_all(fd, std::string_view(kEmptyArchive, sizeof kEmptyArchive)))
      return std::unexpected(storage::os_error(err));
    return {};
  }
  FdSink sink;
  sink.fd = fd;
  zip_error_init(&sink.error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_function_create(&sink_callback, &sink, &error);
  if (!target) return std::unexpected(std::string(zip_error_strerror(&error)));
  Zip z(zip_open_from_source(target, ZIP_TRUNCATE, &error));
  if (!z) {
    zip_source_free(target);
    return std::unexpected(std::string(zip_error_strerror(&error)));
  }
  auto fault = [&]() { return std::unexpected(std::string(zip_strerror(z.get()))); };
  const std::time_t stamp = dos_epoch();
  for (const auto& [name, value] : entries) {
    zip_source_t* src = zip_source_buffer(z.get(), value.data(), value.size(), 0);
    if (!src) return fault();
    const zip_int64_t at = zip_file_add(z.get(), name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (at < 0) {
      zip_source_free(src);
      return fault();
    }
    const auto idx = static_cast<zip_uint64_t>(at);
    if (zip_set_file_compression(z.get(), idx, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_mtime(z.get(), idx, stamp, 0) != 0 ||
        zip_file_set_external_attributes(z.get(), idx, 0, ZIP_OPSYS_UNIX, kFileMode << 16) != 0)
      return fault();
  }
  for (const Member& m : carried) {
    // Compressed bytes as they are: nothing is inflated or deflated again.
    zip_source_t* src = zip_source_zip(z.get(), old, m.index, ZIP_FL_COMPRESSED, 0, 0);
    if (!src) return fault();
    const zip_int64_t at = zip_file_add(z.get(), m.name.c_str(), src, ZIP_FL_ENC_RAW);
    if (at < 0) {
      zip_source_free(src);
      return fault();
    }
    const auto idx = static_cast<zip_uint64_t>(at);
    zip_uint8_t system = ZIP_OPSYS_UNIX;
    zip_uint32_t attributes = kFileMode << 16;
    zip_file_get_external_attributes(old, m.index, 0, &system, &attributes);
    if (zip_set_file_compression(z.get(), idx, m.st.comp_method, 0) != 0 ||
        zip_file_set_mtime(z.get(), idx, m.st.mtime, 0) != 0 ||
        zip_file_set_external_attributes(z.get(), idx, 0, system, attributes) != 0)
      return fault();
  }
  if (zip_close(z.get()) != 0) return fault();
  z.release();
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
  for (const auto& [name, value] : entries) {
    const Member& m = (*got)[i++];
    if (m.name != name)
      return fault("entry " + named(m.name) + " where " + named(name) + " belongs");
    auto content = read_text(back.zip.get(), m, budget);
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
  for (const Member& m : *members) {
    // A name that is no text cannot be a key of the map; such an entry is media to this reader.
    if (m.folder || !text::is_valid_utf8(m.name)) continue;
    auto content = read_text(archive.zip.get(), m, budget);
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
  if (old.zip) {
    auto members = members_of(old.zip.get());
    if (!members) return std::unexpected(NOT_A_PACKAGE_TEXT + members.error());
    for (Member& m : *members)
      if (!m.folder && project::is_extra_entry(m.name) && !entries.contains(m.name))
        carried.push_back(std::move(m));
  }
  auto fill = [&](int fd, const std::filesystem::path&) {
    return build(fd, entries, old.zip.get(), carried);
  };
  auto check = [&](const std::filesystem::path& tmp) { return verify(tmp, entries, carried); };
  return storage::atomic_write_with(path, fill, check, storage::Rights::Shared);
}

std::optional<std::string> read_member(std::string path, std::string name) {
  Opened archive = open_archive(path);
  if (!archive.zip) return std::nullopt;
  auto members = members_of(archive.zip.get());
  if (!members) return std::nullopt;
  for (const Member& m : *members) {
    if (m.name != name || m.folder) continue;
    std::uint64_t budget = kMemberCap;
    auto content = read_text(archive.zip.get(), m, budget);
    if (!content || !*content) return std::nullopt;
    return std::move(**content);
  }
  return std::nullopt;
}

}  // namespace package
