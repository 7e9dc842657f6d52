// The YUV conversion on Mesa's software device: its factor tables, the edge codes of the exact
// 8-bit mode, the plane layouts, its refusals, and frames Debian's ffmpeg made in yuv420p
// converted here and compared with ffmpeg's own conversion to rgba.

#include "src/render/yuv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpu_helpers.h"
#include "src/render/comp.h"
#include "src/render/probe.h"

namespace {

using namespace render;
namespace tu = render::texture_usage;
using gpu_helpers::make_texture;
using gpu_helpers::open_gpu;

constexpr std::uint32_t kTarget = tu::TEXTURE_BINDING | tu::RENDER_ATTACHMENT | tu::COPY_SRC;

// ffmpeg's standard output for the arguments (no shell: they are the test's own words).
std::vector<std::uint8_t> ffmpeg_out(const std::string& args) {
  const std::string cmd = "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error " + args;
  std::vector<std::uint8_t> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::uint8_t buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    out.insert(out.end(), buf, buf + n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

// Converts and reads the target back: 4 bytes a pixel for mode 0, 8 (half floats) otherwise.
std::vector<std::uint8_t> convert(Gpu& gpu, YuvKit& kit, std::span<const std::uint8_t> bytes,
                                  const yuv::Planes& planes, std::uint32_t matrix,
                                  std::uint8_t full, std::uint32_t mode = 0) {
  const Format f = mode == 0 ? Format::Rgba8Unorm : Format::Rgba16Float;
  auto target = make_texture(gpu, planes.width, planes.height, f, kTarget);
  auto done = kit.convert(gpu, bytes, planes, matrix, full, mode, target);
  EXPECT_TRUE(done) << (done ? "" : done.error());
  auto got = fx::read_texture_blocking(gpu, target, bytes_per_pixel(f));
  EXPECT_TRUE(got) << (got ? "" : got.error());
  return got ? *got : std::vector<std::uint8_t>{};
}

float half_to_float(std::uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  const float v = e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(m | 1024), e - 25);
  return (h & 0x8000) ? -v : v;
}

TEST(RenderYuv, FactorsFollowFromTheBaseCoefficients) {
  // The inverse tables the factors come from, and the published factors themselves.
  struct Base {
    std::uint32_t matrix;
    std::int64_t crv, cbu, cgu, cgv;
  };
  const Base bases[] = {{yuv::BT601, 104597, 132201, -25675, -53279},
                        {yuv::BT709, 117489, 138438, -13975, -34925},
                        {yuv::BT2020, 110013, 140363, -12277, -42626}};
  struct Want {
    std::uint32_t matrix;
    bool full;
    std::int32_t vr, ub, ug, vg;
  };
  const Want table[] = {
      {yuv::BT601, false, 13075, 16525, -3209, -6660},
      {yuv::BT601, true, 11485, 14516, -2819, -5850},
      {yuv::BT709, false, 14686, 17305, -1747, -4366},
      {yuv::BT709, true, 12901, 15201, -1534, -3835},
      {yuv::BT2020, false, 13752, 17545, -1535, -5328},
      {yuv::BT2020, true, 12080, 15412, -1348, -4680},
  };
  for (const Want& w : table) {
    SCOPED_TRACE(std::to_string(w.matrix) + (w.full ? " full" : " limited"));
    const Base& b = bases[w.matrix];
    auto factor = [&](std::int64_t c) {
      const std::int64_t scaled = w.full ? c * 224 / 255 : c;
      return std::int32_t((scaled * 8192 + 32768) >> 16);
    };
    const yuv::Factors f = yuv::factors(w.matrix, w.full);
    EXPECT_EQ(f.vr, factor(b.crv));
    EXPECT_EQ(f.ub, factor(b.cbu));
    EXPECT_EQ(f.ug, factor(b.cgu));
    EXPECT_EQ(f.vg, factor(b.cgv));
    EXPECT_EQ((std::array{f.vr, f.ub, f.ug, f.vg}), (std::array{w.vr, w.ub, w.ug, w.vg}));
    EXPECT_EQ(f.yc, w.full ? 8192 : 9539);
    EXPECT_EQ(f.yo, w.full ? 0 : 128);
  }
  // Any other number reads as BT.601.
  EXPECT_EQ(yuv::factors(7, false).vr, 13075);
  // The block's layout: mode, layout, bits, range, the factors, then kr and kb as floats.
  const auto block = yuv::block(1, yuv::Planes{.kind = yuv::P010}, yuv::BT709, 1);
  std::uint32_t words[4];
  std::int32_t ints[6];
  float weights[2];
  std::memcpy(words, block.data(), 16);
  std::memcpy(ints, block.data() + 16, 24);
  std::memcpy(weights, block.data() + 40, 8);
  EXPECT_EQ((std::array{words[0], words[1], words[2], words[3]}), (std::array{1u, 3u, 10u, 1u}));
  EXPECT_EQ((std::array{ints[0], ints[1], ints[2], ints[3], ints[4], ints[5]}),
            (std::array{8192, 0, 12901, 15201, -1534, -3835}));
  EXPECT_EQ(weights[0], 0.2126f);
  EXPECT_EQ(weights[1], 0.0722f);
}

TEST(RenderYuv, EdgeCodesOfEveryLayout) {
  Gpu gpu = open_gpu();
  auto kit = YuvKit::create(gpu);
  ASSERT_TRUE(kit);
  struct Case {
    const char* name;
    yuv::Planes planes;
    std::vector<std::uint8_t> bytes;
    std::uint32_t matrix;
    std::uint8_t full;
    std::array<std::uint8_t, 3> rgb;
  };
  const yuv::Planes one = yuv::i420(1, 1);
  const yuv::Planes nv12{yuv::NV12, 1, 1, 0, 1, 0, 1, 2, 0};
  const yuv::Planes p10{yuv::I420P10, 1, 1, 0, 2, 4, 2, 2, 2};
  const yuv::Planes p010{yuv::P010, 1, 1, 0, 2, 0, 2, 4, 0};
  const Case cases[] = {
      {"limited black", one, {16, 128, 128}, yuv::BT601, 0, {0, 0, 0}},
      {"limited white", one, {235, 128, 128}, yuv::BT601, 0, {255, 255, 255}},
      {"limited red", one, {81, 90, 240}, yuv::BT601, 0, {253, 0, 0}},
      {"full black", one, {0, 128, 128}, yuv::BT601, 1, {0, 0, 0}},
      {"full white", one, {255, 128, 128}, yuv::BT601, 1, {255, 255, 255}},
      {"nv12 red", nv12, {81, 90, 240}, yuv::BT601, 0, {253, 0, 0}},
      // 10-bit codes 324, 360, 960 are 81, 90, 240 shifted by two.
      {"10-bit red", p10, {0x44, 0x01, 0x68, 0x01, 0xC0, 0x03}, yuv::BT601, 0, {253, 0, 0}},
      // 0xFFC0 holds the code 1023 in its high bits: 255 after the shift, white in full range.
      {"p010 top", p010, {0xC0, 0xFF, 0x00, 0x80, 0x00, 0x80}, yuv::BT601, 1, {255, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = convert(gpu, *kit, c.bytes, c.planes, c.matrix, c.full);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ((std::array{got[0], got[1], got[2], got[3]}),
              (std::array<std::uint8_t, 4>{c.rgb[0], c.rgb[1], c.rgb[2], 255}));
  }

  // The float mode keeps 10-bit codes: full-range grey 502 is 502 / 1023 (as a half float).
  const std::vector<std::uint8_t> grey = {0xF6, 0x01, 0x00, 0x80, 0x00, 0x80};
  const auto f = convert(gpu, *kit, grey, p010, yuv::BT709, 1, 1);
  ASSERT_EQ(f.size(), 8u);
  std::uint16_t h[4];
  std::memcpy(h, f.data(), 8);
  // 0x01F6 >> 6 is 7: P010 keeps its code in the high bits, so this is code 7 of 1023.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(half_to_float(h[i]), 7.0 / 1023, 1e-4) << i;
  EXPECT_EQ(half_to_float(h[3]), 1.0f);
  const std::vector<std::uint8_t> mid = {0xF6, 0x01, 0x00, 0x02, 0x00, 0x02};
  const auto m = convert(gpu, *kit, mid, p10, yuv::BT709, 1, 1);
  std::memcpy(h, m.data(), 8);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(half_to_float(h[i]), 502.0 / 1023, 5e-4) << i;
}

TEST(RenderYuv, RefusesShortBuffersAndWrongTargets) {
  Gpu gpu = open_gpu();
  auto kit = YuvKit::create(gpu);
  ASSERT_TRUE(kit);
  EXPECT_EQ(yuv::needed_bytes(yuv::i420(1, 1)), 3u);
  // 3 × 3 has 2 × 2 chroma planes: 9 + 4 + 4.
  const yuv::Planes three = yuv::i420(3, 3);
  EXPECT_EQ(three.u_offset, 9u);
  EXPECT_EQ(three.v_offset, 13u);
  EXPECT_EQ(three.u_stride, 2u);
  EXPECT_EQ(yuv::needed_bytes(three), 17u);
  // Interleaved chroma rows are twice as wide; strides past the row are counted.
  EXPECT_EQ(yuv::needed_bytes(yuv::Planes{yuv::P010, 3, 3, 0, 64, 0, 32, 16, 0}), 64u + 16 + 8);

  auto small = make_texture(gpu, 1, 1, Format::Rgba8Unorm, kTarget);
  auto halfs = make_texture(gpu, 1, 1, Format::Rgba16Float, kTarget);
  auto wide = make_texture(gpu, 2, 1, Format::Rgba8Unorm, kTarget);
  const std::vector<std::uint8_t> two = {16, 128};
  const std::vector<std::uint8_t> three_bytes = {16, 128, 128};
  struct Case {
    std::span<const std::uint8_t> bytes;
    yuv::Planes planes;
    std::uint32_t mode;
    Texture target;
    const char* want;
  };
  const Case cases[] = {
      {three_bytes, yuv::i420(0, 1), 0, small, "yuv: пустой кадр"},
      {two, yuv::i420(1, 1), 0, small, "yuv: 2 байт, нужно 3"},
      {three_bytes, yuv::i420(1, 1), 0, halfs, "yuv: цель Rgba16Float 1×1, нужна Rgba8Unorm 1×1"},
      {three_bytes, yuv::i420(1, 1), 1, small, "yuv: цель Rgba8Unorm 1×1, нужна Rgba16Float 1×1"},
      {three_bytes, yuv::i420(1, 1), 0, wide, "yuv: цель Rgba8Unorm 2×1, нужна Rgba8Unorm 1×1"},
  };
  for (const Case& c : cases) {
    auto r = kit->convert(gpu, c.bytes, c.planes, yuv::BT601, 0, c.mode, c.target);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
}

// Frames ffmpeg made in yuv420p, converted here and by ffmpeg's own format=rgba from the same
// planes: equal wherever both sides are even. ffmpeg converts odd sizes on another path whose
// codes differ; the export's first-frame test finds that and decodes such clips as RGBA.
TEST(RenderYuv, MatchesFfmpegsOwnConversion) {
  Gpu gpu = open_gpu();
  auto kit = YuvKit::create(gpu);
  ASSERT_TRUE(kit);
  struct Space {
    std::uint32_t matrix;
    const char* name;
  };
  const Space spaces[] = {
      {yuv::BT601, "smpte170m"}, {yuv::BT709, "bt709"}, {yuv::BT2020, "bt2020nc"}};
  struct Size {
    std::uint32_t w, h;
  };
  const Size sizes[] = {{64, 36}, {322, 180}, {130, 66}, {63, 35}, {97, 41}};
  for (const Space& s : spaces)
    for (const bool full : {false, true})
      for (const Size& z : sizes) {
        const std::string size = std::to_string(z.w) + "x" + std::to_string(z.h);
        SCOPED_TRACE(std::string(s.name) + (full ? " pc " : " tv ") + size);
        const std::string tags =
            std::string(" -colorspace ") + s.name + " -color_range " + (full ? "pc" : "tv");
        const auto planes = ffmpeg_out("-f lavfi -i testsrc2=s=640x360:r=1:d=1 -vf scale=" + size +
                                       " -frames:v 1 -f rawvideo -pix_fmt yuv420p -");
        const yuv::Planes p = yuv::i420(z.w, z.h);
        ASSERT_EQ(planes.size(), yuv::needed_bytes(p));
        char name[] = "/tmp/vorn-yuv-XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, planes.data(), planes.size()), ssize_t(planes.size()));
        ::close(fd);
        const auto want = ffmpeg_out("-f rawvideo -pix_fmt yuv420p -s " + size + tags + " -i " +
                                     name + " -vf format=rgba -f rawvideo -");
        ::unlink(name);
        const auto got = convert(gpu, *kit, planes, p, s.matrix, full ? 1 : 0);
        ASSERT_EQ(got.size(), want.size());
        if (z.h % 2 == 0 && z.w % 2 == 0) {
          EXPECT_TRUE(got == want);
        }
      }
}

}  // namespace
