#pragma once
// The one zip writer (in libvorn-package.so): local headers, data and the central directory
// streamed into an open file, with ZIP64 records where sizes or offsets need them. Collect
// archives and project packages are both written through it; a package's carried entries are
// copied as they lie in the old archive (the kernel copying where it can).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zipwrite {

inline constexpr std::uint32_t BIG = 0xFFFFFFFFu;
inline constexpr std::uint16_t DOS_DATE_1980 = 0x21;  // 1980-01-01
inline constexpr std::uint16_t UTF8_NAMES = 0x0800;
inline constexpr std::uint32_t FILE_ATTRS = (0100644u) << 16;

// The facts of one entry both its headers hold.
struct Entry {
  std::string name;
  std::uint16_t made_by = (3 << 8) | 45;  // made on Unix, format 4.5
  std::uint16_t needed = 20;
  std::uint16_t flags = UTF8_NAMES;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = DOS_DATE_1980;
  std::uint32_t crc = 0;
  std::uint64_t csize = 0, usize = 0;
  std::uint32_t external = FILE_ATTRS;
  bool sizes64 = false;  // the sizes go in the ZIP64 field of both headers
};

// The raw deflate stream of the text at the given memory level; the zlib text on failure.
std::expected<std::string, std::string> deflate_text(std::string_view text, int level = 6,
                                                     int mem_level = 8);

// A central-directory record as it stood in another archive (fixed part, name, extra field and
// comment), placed at a new offset: the ZIP64 field is written again with the sizes it held and
// the offset only where the new one needs it; the disk number becomes 0. Nothing when the
// record's fields do not fit together.
std::expected<std::string, std::string> moved_central(std::string_view record,
                                                      std::uint64_t offset);

class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  std::uint64_t pos() const { return pos_; }
  // Header bytes and small data, gathered into large writes; errno, 0 on success.
  int put(std::string_view bytes);
  int flush();
  // Overwrites bytes written earlier (a header field filled in later).
  int patch(std::uint64_t at, std::string_view bytes);

  // Starts an entry at the current position: its local header. The central record follows
  // from `entry` as it stands when end_entry is called.
  int begin_entry(const Entry& entry);
  // The entry begun last is whole: its CRC and sizes (sizes64 entries get them patched into the
  // local header) and its central record.
  int end_entry(Entry entry);
  // A whole entry with its data.
  int add(Entry entry, std::string_view data);

  // Bytes of another open file appended as they are: copy_file_range where the two files allow
  // it, else reads and writes; holes in the source stay holes. errno, 0 on success; EIO when the
  // source ends early.
  int copy_from(int in, std::uint64_t from, std::uint64_t len);
  // A central record made elsewhere (moved_central) joins the directory.
  void add_central(std::string record) { central_.push_back(std::move(record)); }

  // The central directory and the end records, all written out. errno, 0 on success.
  int finish();
  std::size_t entries() const { return central_.size(); }

 private:
  int fd_;
  std::uint64_t pos_ = 0;
  std::uint64_t begun_at_ = 0;
  std::string buffer_;
  std::vector<std::string> central_;
};

// The end records for a directory of `count` records at cd_offset, cd_size long.
std::string end_records(std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size);

}  // namespace zipwrite
