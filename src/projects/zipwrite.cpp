/*
 * Builds a ZIP archive front to back in an open file: headers and data go out as they come, while
 * the central records wait in memory until finish writes them with the end records behind them.
 * Small pieces gather in buffer_, and pos_ counts the bytes accepted, buffered ones included, so
 * it gives each header's offset. Those offsets also serve as absolute file positions, so the
 * descriptor must start at position 0. An entry is added whole, or begun, filled and ended before
 * the next, since one start is remembered.
 */
#include "src/projects/zipwrite.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/core/fileio.h"

namespace zipwrite {
namespace {

constexpr std::size_t kWriteBuffer = 64 << 10;
constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::uint16_t kZip64Field = 0x0001;

// Shifting the bytes out one by one gives ZIP's little-endian order on any host: 0x1234 is
// appended as 34 12.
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
// Reads from the highest byte down: 34 12 gives 0x12, then 0x1234. The range is not checked here,
// and the unsigned cast stops bytes from 0x80 up from spreading their sign over v.
std::uint64_t get(std::string_view s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
void set16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void set32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The CRC lies at byte 14 and the name at byte 30, with the ZIP64 field right after it; end_entry
// patches by these offsets, so the layout must change in both places.
std::string local_header(const Entry& e) {
  std::string h;
  le32(h, 0x04034b50);
  le16(h, e.needed);
  le16(h, e.flags);
  le16(h, e.method);
  le16(h, e.time);
  le16(h, e.date);
  le32(h, e.crc);
  // Without sizes64 the sizes are cut to 32 bits, so the caller must set it for a size that
  // reaches BIG.
  le32(h, e.sizes64 ? BIG : static_cast<std::uint32_t>(e.csize));
  le32(h, e.sizes64 ? BIG : static_cast<std::uint32_t>(e.usize));
  le16(h, static_cast<std::uint16_t>(e.name.size()));
  le16(h, e.sizes64 ? 20 : 0);
  h += e.name;
  if (e.sizes64) {
    le16(h, kZip64Field);
    le16(h, 16);
    // ZIP64 puts the uncompressed size first, the reverse of the fixed fields.
    le64(h, e.usize);
    le64(h, e.csize);
  }
  return h;
}

std::string central_header(const Entry& e, std::uint64_t offset) {
  // BIG itself marks a value held in the ZIP64 field, so an offset equal to it has to move there
  // too.
  const bool off64 = offset >= BIG;
  std::string extra;
  if (e.sizes64 || off64) {
    std::string fields;
    if (e.sizes64) {
      le64(fields, e.usize);
      le64(fields, e.csize);
    }
    if (off64) le64(fields, offset);
    le16(extra, kZip64Field);
    le16(extra, static_cast<std::uint16_t>(fields.size()));
    extra += fields;
  }
  std::string h;
  le32(h, 0x02014b50);
  le16(h, e.made_by);
  le16(h, off64 ? std::max<std::uint16_t>(e.needed, 45) : e.needed);
  le16(h, e.flags);
  le16(h, e.method);
  le16(h, e.time);
  le16(h, e.date);
  le32(h, e.crc);
  le32(h, e.sizes64 ? BIG : static_cast<std::uint32_t>(e.csize));
  le32(h, e.sizes64 ? BIG : static_cast<std::uint32_t>(e.usize));
  le16(h, static_cast<std::uint16_t>(e.name.size()));
  le16(h, static_cast<std::uint16_t>(extra.size()));
  le16(h, 0);  // comment
  le16(h, 0);  // disk
  le16(h, 0);  // internal attributes
  le32(h, e.external);
  le32(h, off64 ? BIG : static_cast<std::uint32_t>(offset));
  h += e.name;
  h += extra;
  return h;
}

}  // namespace

std::expected<std::string, std::string> deflate_text(std::string_view text, int level,
                                                     int mem_level) {
  z_stream z{};
  // Negative window bits give raw deflate data without zlib's header and checksum, the form a ZIP
  // entry holds.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, mem_level, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(std::string("deflate: ") + (z.msg ? z.msg : "init failed"));
  // The bound depends on the settings made at init. Room for the worst case lets a single Z_FINISH
  // call complete the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  // Tested after deflateEnd, so zlib's state is freed on failure too.
  if (rc != Z_STREAM_END) return std::unexpected(std::string("deflate: stream not finished"));
  out.resize(n);
  return out;
}

std::expected<std::string, std::string> moved_central(std::string_view record,
                                                      std::uint64_t offset) {
  auto bad = [](const char* why) { return std::unexpected(std::string(why)); };
  if (record.size() < 46 || get(record, 0, 4) != 0x02014b50) return bad("no central record");
  // Lengths of the name, extra field and comment, which follow the 46 fixed bytes in that order;
  // the exact sum checked next keeps the later reads inside the record.
  const std::size_t n = get(record, 28, 2), m = get(record, 30, 2), k = get(record, 32, 2);
  if (record.size() != 46 + n + m + k) return bad("central record of the wrong length");
  const bool csize64 = get(record, 20, 4) == BIG, usize64 = get(record, 24, 4) == BIG;
  const bool off64_was = get(record, 42, 4) == BIG, disk64_was = get(record, 34, 2) == 0xFFFF;
  std::string others, sizes;
  bool seen64 = false;
  for (std::size_t at = 46 + n, end = 46 + n + m; at < end;) {
    if (end - at < 4) return bad("extra field cut short");
    const std::size_t id = get(record, at, 2), len = get(record, at + 2, 2);
    if (end - at - 4 < len) return bad("extra field cut short");
    // The first ZIP64 field is taken apart; a repeated one is carried along with the other extra
    // fields.
    if (id == kZip64Field && !seen64) {
      seen64 = true;
      // Its values stand in the order of the fields they replace, each only where that field
      // says so.
      const std::size_t want =
          8 * (usize64 + csize64 + off64_was) + 4 * static_cast<std::size_t>(disk64_was);
      if (len < 8 * static_cast<std::size_t>(usize64 + csize64) || len < want)
        return bad("ZIP64 field too short");
      // The sizes stand first and are kept as raw bytes; the old offset and disk number behind
      // them are dropped, as both are set anew.
      sizes = std::string(record.substr(at + 4, 8 * static_cast<std::size_t>(usize64 + csize64)));
    } else {
      others += record.substr(at, 4 + len);
    }
    at += 4 + len;
  }
  // A marked offset without the field is accepted, because the old offset is not used.
  if ((csize64 || usize64) && !seen64) return bad("ZIP64 sizes without their field");
  std::string fields = sizes;
  const bool off64 = offset >= BIG;
  if (off64) le64(fields, offset);
  std::string extra;
  if (!fields.empty()) {
    le16(extra, kZip64Field);
    le16(extra, static_cast<std::uint16_t>(fields.size()));
    extra += fields;
  }
  extra += others;
  // A record without a ZIP64 field can grow by 12 bytes here, 4 of id and length and 8 of offset,
  // which may overrun the 16-bit length.
  if (extra.size() > 0xFFFF) return bad("extra field too long");
  // The fixed sizes keep their BIG marks, which still match the sizes carried over in the ZIP64
  // field.
  std::string out(record.substr(0, 46));
  if (!fields.empty() && get(out, 6, 2) < 45) set16(out, 6, 45);
  set16(out, 30, static_cast<std::uint16_t>(extra.size()));
  set16(out, 34, 0);
  set32(out, 42, off64 ? BIG : static_cast<std::uint32_t>(offset));
  out += record.substr(46, n);
  out += extra;
  out += record.substr(46 + n + m, k);
  return out;
}

int Writer::put(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kWriteBuffer)
    if (const int err = flush()) return err;
  // The buffer is empty here: a piece this large does not fit beside even one buffered byte, so
  // the flush above has kept the order.
  if (bytes.size() >= kWriteBuffer) {
    if (const int err = storage::write_all(fd_, std::string_view(bytes.data(), bytes.size())))
      return err;
  } else {
    buffer_ += bytes;
  }
  pos_ += bytes.size();
  return 0;
}

int Writer::flush() {
  if (buffer_.empty()) return 0;
  const int err = storage::write_all(fd_, std::string_view(buffer_.data(), buffer_.size()));
  // Cleared even when the write failed, so those bytes are not offered again and the archive
  // cannot be continued.
  buffer_.clear();
  return err;
}

int Writer::patch(std::uint64_t at, std::string_view bytes) {
  // The bytes to overwrite may still be in the buffer; flushed later, they would cover the patch.
  if (const int err = flush()) return err;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite leaves the file position alone, so the next append still lands at the end.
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

int Writer::begin_entry(const Entry& entry) {
  begun_at_ = pos_;
  return put(local_header(entry));
}

int Writer::end_entry(Entry entry) {
  if (entry.sizes64) {
    std::string crc_field, sizes;
    le32(crc_field, entry.crc);
    le64(sizes, entry.usize);
    le64(sizes, entry.csize);
    // For an entry begun at 100 with a 5-byte name the CRC goes to 114 and the sizes to 139, past
    // the field's id and length. The name's length and sizes64 must be as they were in
    // begin_entry.
    int err = patch(begun_at_ + 14, crc_field);
    if (!err) err = patch(begun_at_ + 30 + entry.name.size() + 4, sizes);
    if (err) return err;
  }
  central_.push_back(central_header(entry, begun_at_));
  return 0;
}

// The data is stored as given, so the entry must already hold its CRC, both sizes and the method
// the data is packed with.
int Writer::add(Entry entry, std::string_view data) {
  if (const int err = begin_entry(entry)) return err;
  if (const int err = put(data)) return err;
  central_.push_back(central_header(entry, begun_at_));
  return 0;
}

int Writer::copy_from(int in, std::uint64_t from, std::uint64_t len) {
  if (const int err = flush()) return err;
  // The file position is where pos_ says from here on: copy_file_range and the holes move it.
  bool kernel = true;
  storage::PageBuffer buffer;
  std::uint64_t at = from;
  const std::uint64_t end = from + len;
  while (at < end) {
    // Holes (a sparse media file) are skipped rather than written out as zeros.
    std::uint64_t data_end = end;
    // ENXIO means no data from here on, so the rest counts as a hole; EINVAL means the file cannot
    // be asked, so the rest is copied as data.
    const off_t data = ::lseek(in, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno != ENXIO && errno != EINVAL) return errno;
    if (data >= 0 || errno == ENXIO) {
      const std::uint64_t next = data < 0 ? end : std::min<std::uint64_t>(end, data);
      if (next > at) {
        if (::lseek(fd_, static_cast<off_t>(next - at), SEEK_CUR) < 0) return errno;
        // A hole at the very end of the file is made real by the size.
        if (next == end && ::ftruncate(fd_, static_cast<off_t>(pos_ + (next - from))) != 0)
          return errno;
        at = next;
        if (at == end) break;
      }
      const off_t hole = ::lseek(in, static_cast<off_t>(at), SEEK_HOLE);
      if (hole > static_cast<off_t>(at)) data_end = std::min<std::uint64_t>(end, hole);
    }
    while (at < data_end) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(data_end - at, 1u << 30));
      ssize_t n;
      if (kernel) {
        // The source offset is passed separately and `at` advances by what was copied, so the
        // fallback to reads resumes exactly where the kernel stopped.
        loff_t in_at = static_cast<loff_t>(at);
        n = ::copy_file_range(in, &in_at, fd_, nullptr, want, 0);
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == EPERM)) {
          kernel = false;
          continue;
        }
      } else {
        if (!buffer) buffer = storage::PageBuffer(kCopyBuffer);
        n = ::pread(in, buffer.chars(), std::min(want, kCopyBuffer), static_cast<off_t>(at));
        if (n > 0)
          if (const int err = storage::write_all(
                  fd_, std::string_view(buffer.chars(), static_cast<std::size_t>(n))))
            return err;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return EIO;
      at += static_cast<std::uint64_t>(n);
    }
  }
  // Moved only after the whole range; after an error part way, the file position and pos_ may
  // disagree.
  pos_ += len;
  return 0;
}

std::string end_records(std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size) {
  std::string e;
  // The limits themselves are the marks for "see the ZIP64 record", hence >= and not >. One value
  // over its limit turns the marks on for all of them.
  const bool big = count >= 0xFFFF || cd_offset >= BIG || cd_size >= BIG;
  if (big) {
    // The ZIP64 record directly follows the directory: with the directory at 1000 and 200 bytes
    // long, the locator points to 1200.
    const std::uint64_t at = cd_offset + cd_size;
    le32(e, 0x06064b50);
    // The record's length without its signature and this field: 56 - 12.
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
  le32(e, big ? BIG : static_cast<std::uint32_t>(cd_size));
  le32(e, big ? BIG : static_cast<std::uint32_t>(cd_offset));
  le16(e, 0);
  return e;
}

int Writer::finish() {
  // Taken before the records are put, as pos_ then moves on; the difference afterwards is the
  // directory's size.
  const std::uint64_t cd_offset = pos_;
  for (const std::string& record : central_)
    if (const int err = put(record)) return err;
  if (const int err = put(end_records(central_.size(), cd_offset, pos_ - cd_offset))) return err;
  return flush();
}

}  // namespace zipwrite
