/*
 * Exercises picture attachments: naming a format from its first bytes, the cache of encoded
 * pictures, the cache key and the shrinking of large pictures. The cache and the count of fits are
 * reached through free functions and keep their state between calls, so the steps of the cache
 * test build on one another and the count is compared with an earlier reading. For the shrinking,
 * png_of encodes known pixels, fit_image works on the bytes, and Collect gathers the decoded rows
 * so that single samples can be checked.
 */
#include "src/ai/attach.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "src/files/image_module.h"
#include "tests/support/test_app.h"

namespace {

using namespace std::string_literals;

// The `s` suffix keeps the zero bytes, where a plain C string would end at the first one. The
// "\x18" literals are split from "ftyp" because f is a hex digit and would be taken into the
// escape. The 508 and 511 spaces mark the edge of the searched part: after 508 the four bytes of
// "<svg" end exactly at byte 512, after 511 three of them lie outside.
TEST(AttachMime, FirstBytesDecideInTheirOrder) {
  const struct {
    std::string bytes;
    const char* mime;
    const char* refused;
  } cases[] = {
      {"\x89PNG\r\n\x1A\n"s, "image/png", ""},
      {"\x89PNG\r\n\x1A"s, "", "незнакомый формат"},  // one byte short of the signature
      {"\xFF\xD8\xFF"s, "image/jpeg", ""},
      {"GIF87a", "image/gif", ""},
      {"GIF89a...", "image/gif", ""},
      {"RIFF\0\0\0\0WEBP"s, "image/webp", ""},
      {"RIFF\0\0\0\0WEB"s, "", "незнакомый формат"},
      {"BM", "", "BMP"},
      {"II*\0"s, "", "TIFF"},
      {"MM\0*"s, "", "TIFF"},
      {"8BPS", "", "PSD"},
      {"\0\0\0\x18"
       "ftypheic"s,
       "", "HEIC"},
      {"\0\0\0\x18"
       "ftypmif1"s,
       "", "HEIC"},
      {"\0\0\0\x18"
       "ftypavif"s,
       "", "незнакомый формат"},
      // A bitmap's two letters come before the container brands.
      {"BM\0\0ftypheic"s, "", "BMP"},
      {"   <SVG width='1'>", "", "SVG"},
      {std::string(511, ' ') + "<svg", "", "незнакомый формат"},  // past the first 512 bytes
      {std::string(508, ' ') + "<svg", "", "SVG"},
      {"\xC3<svg"s, "", "SVG"},  // a broken character before the tag
      {"", "", "незнакомый формат"},
      {"\x01\x02\x03 random", "", "незнакомый формат"},
  };
  // One of the two fields is empty in each row: a known type has no refusal, and a refusal has no
  // type.
  for (const auto& c : cases) {
    const llm::MimeOf got = llm::mime_of(c.bytes);
    EXPECT_EQ(got.mime, c.mime) << c.bytes.substr(0, 16);
    EXPECT_EQ(got.refused, c.refused) << c.bytes.substr(0, 16);
  }
}

TEST(AttachCache, KeepsTheNewestWithinItsSizeAndNeverMovesAHit) {
  // Shifting by 20 turns mebibytes into bytes. The sums that follow are 60 MiB after b, 65 with c,
  // 35 once a has gone, 64 with d, and one byte more with e, which costs b its place.
  const auto b64 = [](char fill, std::uint64_t mib) { return std::string(mib << 20, fill); };
  llm::attach_cache_put("a", "image/png", b64('a', 30));
  llm::attach_cache_put("b", "image/jpeg", b64('b', 30));
  // A second entry under a key changes nothing.
  llm::attach_cache_put("a", "image/gif", "x");
  auto a = llm::attach_cache_get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->mime, "image/png");
  EXPECT_EQ(a->b64.size(), 30u << 20);
  // 30 + 30 + 5 passes 64 MiB: the oldest goes, although it was just looked up.
  llm::attach_cache_put("c", "image/png", b64('c', 5));
  EXPECT_FALSE(llm::attach_cache_get("a"));
  ASSERT_TRUE(llm::attach_cache_get("b"));
  ASSERT_TRUE(llm::attach_cache_get("c"));
  // Exactly 64 MiB stays.
  llm::attach_cache_put("d", "image/png", b64('d', 29));
  EXPECT_TRUE(llm::attach_cache_get("b"));
  EXPECT_TRUE(llm::attach_cache_get("d"));
  llm::attach_cache_put("e", "image/png", "y");
  EXPECT_FALSE(llm::attach_cache_get("b"));
  EXPECT_EQ(llm::attach_cache_get("e")->b64, "y");
  // One entry past the whole size takes every entry with it, itself included.
  llm::attach_cache_put("f", "image/png", b64('f', 65));
  for (const char* key : {"c", "d", "e", "f"}) EXPECT_FALSE(llm::attach_cache_get(key)) << key;
}

TEST(AttachCache, KeyIsPathSizeModificationTimeAndSide) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "a.png").string();
  std::ofstream(path) << "x";
  const auto set_mtime = [&](std::int64_t sec, long nsec) {
    // UTIME_OMIT leaves the access time alone, so just the modification time changes.
    const timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // The nanoseconds are cut to whole milliseconds, not rounded: 123,987,654 ns gives 123.
  set_mtime(1'700'000'000, 123'987'654);
  EXPECT_EQ(llm::attach_cache_key(path, 1, 1024), path + "|1|1700000000123|1024");
  // A time before 1970 is written as 0, the same as for the missing file below. The 7 also shows
  // that the size in the key is the one passed in, as the file holds one byte.
  set_mtime(-5, 0);
  EXPECT_EQ(llm::attach_cache_key(path, 7, 1536), path + "|7|0|1536");
  EXPECT_EQ(llm::attach_cache_key(path + ".gone", 0, 1024), path + ".gone|0|0|1024");
}

// What a picture decodes to, as 8-bit samples.
struct Collect : imagecodec::RowSink {
  imagecodec::Layout layout;
  std::vector<std::uint8_t> samples;
  bool begin(const imagecodec::Layout& l) override {
    layout = l;
    return true;
  }
  // A row comes as a bare pointer, so its length has to be worked out from the layout that begin()
  // stored; begin() must run first. One byte per sample is assumed.
  void row(const void* p) override {
    const auto* b = static_cast<const std::uint8_t*>(p);
    samples.insert(samples.end(), b, b + std::size_t{layout.width} * layout.channels);
  }
};

std::string png_of(std::uint32_t width, std::uint32_t height,
                   const std::vector<std::array<std::uint8_t, 4>>& pixels) {
  // Pixels are red, green, blue, alpha, row after row; the caller has to supply width × height of
  // them.
  imagecodec::Raster r;
  r.width = width;
  r.height = height;
  r.channels = 4;
  for (const auto& p : pixels) r.pixels.append(reinterpret_cast<const char*>(p.data()), 4);
  auto png = image_module::encode_png(r);
  // The message is built only when the check fails, so error() is not touched on a good result.
  // After a failure the empty string goes on to the caller.
  EXPECT_TRUE(png) << png.error();
  return png.value_or("");
}

TEST(AttachFit, AveragesExactAreasAndWeighsColourByAlpha) {
  // 1536 to 1024 across: each target point covers one and a half source points, so alternating
  // black and white give a third and two thirds in turn.
  std::vector<std::array<std::uint8_t, 4>> stripes;
  for (int x = 0; x < 1536; ++x) {
    const std::uint8_t v = x % 2 ? 255 : 0;
    stripes.push_back({v, v, v, 255});
  }
  const auto fitted = llm::fit_image("image/png", png_of(1536, 1, stripes), 1024);
  ASSERT_EQ(fitted.mime, "image/png");
  Collect got;
  ASSERT_EQ(image_module::decode(fitted.bytes, got), imagecodec::Decoded::Whole);
  ASSERT_EQ(got.layout.width, 1024u);
  ASSERT_EQ(got.layout.height, 1u);
  ASSERT_EQ(got.layout.channels, 4);
  // Point 0 takes all of source 0 (black) and half of source 1 (white): 127.5 / 1.5 = 85. Point 1
  // takes the other half of source 1 and all of source 2, again 85. Points 2 and 3 are the mirror
  // case, 170, and the pattern repeats every four points.
  for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(got.samples[x * 4], x % 4 < 2 ? 85 : 170) << x;

  // Transparent red beside opaque blue: what is seen is blue at half cover, never purple.
  std::vector<std::array<std::uint8_t, 4>> mixed;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2048; ++x)
      mixed.push_back(x % 2 ? std::array<std::uint8_t, 4>{0, 0, 255, 255}
                            : std::array<std::uint8_t, 4>{255, 0, 0, 0});
  // Each target point covers two transparent red and two opaque blue points. Alpha is 510 / 4 =
  // 127.5, rounded to 128. Colour is weighed by alpha, so red has no weight and blue stays 255.
  const auto half = llm::fit_image("image/png", png_of(2048, 2, mixed), 1024);
  Collect blue;
  ASSERT_EQ(image_module::decode(half.bytes, blue), imagecodec::Decoded::Whole);
  ASSERT_EQ(blue.layout.width, 1024u);
  ASSERT_EQ(blue.layout.height, 1u);
  for (std::uint32_t x = 0; x < 1024; x += 97) {
    const std::uint8_t* p = blue.samples.data() + x * 4;
    EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), (std::array<int, 4>{0, 0, 255, 128}))
        << x;
  }
}

TEST(AttachFit, WhatCannotBeFittedComesBackAsItWas) {
  const std::string small = png_of(2, 1, {{1, 2, 3, 4}, {5, 6, 7, 8}});
  const std::string cases[] = {
      small,                                   // small enough
      small.substr(0, small.size() / 2),       // cut short, yet small
      std::string("\xFF\xD8\xFF\xE0junk", 8),  // no JPEG behind the signature
      "not a picture at all",
  };
  const std::uint64_t before = llm::fits_run();
  for (const std::string& bytes : cases) {
    // The type passed in does not match the bytes on purpose: getting "image/gif" back shows that
    // neither the type nor the bytes were replaced.
    const auto got = llm::fit_image("image/gif", bytes, 1024);
    EXPECT_EQ(got.mime, "image/gif");
    EXPECT_EQ(got.bytes, bytes);
  }
  // A call counts as a fit even when it hands its input back.
  EXPECT_EQ(llm::fits_run(), before + std::size(cases));
}

}  // namespace
