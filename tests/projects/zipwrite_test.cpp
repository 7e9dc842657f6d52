/*
 * Builds ZIP central directory records byte by byte and checks how zipwrite::moved_central
 * rewrites them for a new offset. The small writers append little-endian numbers, record and field
 * assemble them into input and expected extra data, and get reads the result back at fixed
 * positions. One test moves records across the 4 GiB border in both directions and compares what
 * may change and what must not; the other expects damaged records to be refused.
 */
#include "src/projects/zipwrite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

// Least significant byte first, so 0x031e becomes 1e 03; bits above the width are dropped.
void le16(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 2; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void le32(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void le64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint64_t get(const std::string& s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  // Runs from the last byte down because the highest one is stored last. The unsigned cast keeps
  // bytes from 0x80 up from being sign-extended.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// In a 32-bit field this value says that the real number is in the ZIP64 extra field, id 1.
constexpr std::uint32_t BIG = 0xFFFFFFFFu;

// A central record with the given 32-bit fields, extra field and comment.
std::string record(std::uint32_t csize, std::uint32_t usize, std::uint32_t offset,
                   std::uint16_t disk, const std::string& extra, std::uint16_t needed = 20) {
  const std::string name = "media/clip.mp4", comment = "note";
  std::string r;
  le32(r, 0x02014b50);
  le16(r, 0x031e);
  le16(r, needed);
  le16(r, 0x0008);
  le16(r, 0);
  le16(r, 0x6000);
  le16(r, 0x5821);
  le32(r, 0x12345678);
  le32(r, csize);
  le32(r, usize);
  le16(r, name.size());
  le16(r, extra.size());
  le16(r, comment.size());
  le16(r, disk);
  le16(r, 1);
  le32(r, 0x81a40000);
  le32(r, offset);
  // The fixed part is 46 bytes, followed by a 14-byte name, the extra field and a 4-byte comment.
  return r + name + extra + comment;
}

std::string field(std::uint16_t id, const std::string& data) {
  std::string f;
  le16(f, id);
  le16(f, data.size());
  return f + data;
}
std::string u64s(std::initializer_list<std::uint64_t> values) {
  std::string s;
  for (std::uint64_t v : values) le64(s, v);
  return s;
}

TEST(ZipWrite, CentralRecordsMovedToANewOffset) {
  // A field with another id, which has to survive each rewrite unchanged.
  const std::string ut = field(0x5455, std::string("\x03\x82\x06\x22\x6b", 5));
  const std::uint64_t big_size = (std::uint64_t{5} << 30) + 7, far = (std::uint64_t{6} << 30) + 3;
  struct Case {
    const char* what;
    std::string in;
    std::uint64_t offset;
    std::string extra;     // the extra field expected
    std::uint32_t off32;   // the offset field expected
    std::uint16_t needed;  // the version needed expected
  };
  // ZIP64 values stand in a fixed order, sizes, offset, disk number, and a value is present only
  // if its short field is filled with ones.
  std::string disk_extra = u64s({big_size, big_size, far});
  le32(disk_extra, 0);
  // An offset of 4000 fits and needs no ZIP64 field; 6 GiB + 3 puts a new one in front of the
  // other fields. If the offset was its sole value and is now near, the field disappears and
  // version 20 stays.
  const Case cases[] = {
      {"plain, near", record(10, 20, 100, 0, ut), 4000, ut, 4000, 20},
      {"plain, past 4 GiB", record(10, 20, 100, 0, ut), far, field(1, u64s({far})) + ut, BIG, 45},
      {"ZIP64 sizes and offset, now near",
       record(BIG, BIG, BIG, 0, field(1, u64s({big_size, big_size, far})) + ut), 64,
       field(1, u64s({big_size, big_size})) + ut, 64, 45},
      {"ZIP64 sizes, offset moved far",
       record(BIG, BIG, 52, 0, field(1, u64s({big_size, big_size})), 45), far + 1,
       field(1, u64s({big_size, big_size, far + 1})), BIG, 45},
      {"ZIP64 disk number dropped", record(BIG, BIG, BIG, 0xFFFF, field(1, disk_extra)), 8,
       field(1, u64s({big_size, big_size})), 8, 45},
      {"only the offset in ZIP64, now near", record(10, 20, BIG, 0, ut + field(1, u64s({far}))), 9,
       ut, 9, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = zipwrite::moved_central(c.in, c.offset);
    ASSERT_TRUE(out) << out.error();
    const std::size_t n = get(*out, 28, 2), m = get(*out, 30, 2), k = get(*out, 32, 2);
    ASSERT_EQ(out->size(), 46 + n + m + k);
    EXPECT_EQ(out->substr(46 + n, m), c.extra);
    EXPECT_EQ(get(*out, 42, 4), c.off32);
    // The disk number becomes 0, even where the input had 0xFFFF.
    EXPECT_EQ(get(*out, 34, 2), 0u);
    // A record that keeps or gets a ZIP64 field needs version 4.5.
    EXPECT_EQ(get(*out, 6, 2), c.needed);
    // Everything else as it was: made by, flags, method, time, date, CRC, sizes, name, comment,
    // internal and external attributes.
    EXPECT_EQ(out->substr(4, 2), c.in.substr(4, 2));
    // Bytes 8 to 27, flags up to the uncompressed size. The extra length at 30, the disk at 34 and
    // the offset at 42 are left out of these comparisons because they may change.
    EXPECT_EQ(out->substr(8, 20), c.in.substr(8, 20));
    EXPECT_EQ(out->substr(32, 2), c.in.substr(32, 2));
    EXPECT_EQ(out->substr(36, 6), c.in.substr(36, 6));
    EXPECT_EQ(out->substr(46, n), "media/clip.mp4");
    EXPECT_EQ(out->substr(46 + n + m), "note");
  }
}

TEST(ZipWrite, CentralRecordsThatDoNotHoldTogetherAreRefused) {
  // The short field holds 8 bytes where two sizes need 16; the cut one announces 9 bytes and has
  // 1. The truncated record has 50 of its 64 bytes.
  const std::string cases[] = {
      record(BIG, 20, 100, 0, ""),                                     // ZIP64 size, no field
      record(BIG, BIG, 100, 0, field(1, u64s({1}))),                   // field too short
      record(10, 20, 100, 0, std::string("\x55\x54\x09\x00\x01", 5)),  // extra cut short
      record(10, 20, 100, 0, "").substr(0, 50),                        // shorter than it says
      "PK\x03\x04" + record(10, 20, 100, 0, "").substr(4),             // not a central record
  };
  for (const std::string& in : cases) EXPECT_FALSE(zipwrite::moved_central(in, 0)) << in.size();
}

}  // namespace
