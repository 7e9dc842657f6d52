// The effect kit on Mesa's software device: the shader common parts, kind 20's arithmetic and
// the output conversion against references computed here on the host, the kit's caches and
// default textures, the frame resources' bookkeeping and the clear colours.

#include "src/render/kit.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "gpu_helpers.h"
#include "pass_env.h"
#include "src/render/comp.h"
#include "test_kinds.h"

namespace {

using namespace render;
namespace tu = render::texture_usage;
using gpu_helpers::filled_texture;
using gpu_helpers::open_gpu;
using pass_env::as_floats;
using pass_env::Env;
using pass_env::half_ulp;
using pass_env::kTarget;
using pass_env::q16_ref;

// A block for a pass reading a raw input and writing a raw output in a full frame.
fx::Block raw_block(std::uint32_t w, std::uint32_t h, std::initializer_list<float> k0,
                    bool stage8 = false) {
  // Value-initialised, so each word not written below stays 0. k0 goes in from word 0 on with no
  // check of its length, and a list reaching word 40 would have its values overwritten by the
  // assignments that follow.
  fx::Block b{};
  std::copy(k0.begin(), k0.end(), b.begin());
  // Word 40 switches a kind between its 8-bit and its float form: with it set, kind 20 writes 2.5
  // as 2, without it the fraction stays.
  b[40] = stage8 ? 1.0f : 0.0f;
  b[41] = 1.0f;
  b[43] = 1.0f;
  b[44] = float(w);
  b[45] = float(h);
  // The output conversion test puts its precision mode in this same word, 2 standing with the
  // 32-bit float format; the linear aux_ws case raises it to 2.25.
  b[47] = 2.0f;
  return b;
}

// ---- Host references ----

double srgb_decode(double c) {
  // Takes and gives values in 0..1, so callers divide codes by 255 first: 128 / 255 decodes to
  // about 0.21586. Near 0 the curve is a straight line.
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double srgb_encode(double l) {
  // Inverse of srgb_decode with the branch point carried over: 0.04045 / 12.92 is about 0.0031308.
  // A negative input stays on the line and never reaches pow.
  return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
}
double rec709_encode(double l) {
  // Same shape with other constants. At l = 0.018 the line gives 0.081 and the power branch about
  // 0.0812, so the two pieces meet closely.
  return l < 0.018 ? 4.5 * l : 1.099 * std::pow(l, 0.45) - 0.099;
}

float half_to_float(std::uint16_t h) {
  // Five exponent bits and ten mantissa bits, the sign handled last. Meant for finite halves:
  // exponent 31 is scaled like any other exponent.
  const int e = (h >> 10) & 31, m = h & 1023;
  // Exponent 0 has no hidden bit and a fixed scale of 2^-24. Otherwise 1024 is the hidden bit and
  // e − 25 is the bias 15 plus the ten mantissa bits taken off. 0x3555 has e = 13 and m = 341, so
  // 1365 · 2^-12 = 0.333251953125.
  const float v = e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(m | 1024), e - 25);
  return (h & 0x8000) ? -v : v;
}

// ---- The common parts ----

TEST(RenderShaders, CommonPartsMatchTheHostReference) {
  // One environment serves all the cases. The probe kind's first block word picks the function
  // under test, so a case is a block, some input pixels and a host function that gives the
  // expected four channels.
  Env env;
  // Two table rows: uneven nodes (where a + (b − a)·1 would miss b) and a parabola.
  std::vector<float> nodes(66);
  // The fixed seed gives the same nodes on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  for (int i = 0; i < 33; ++i) nodes[i] = std::uniform_real_distribution<float>(0, 1)(gen);
  // Row 1 holds (i / 32)², exact in a float, from 0 at node 0 to 1 at node 32.
  for (int i = 0; i < 33; ++i) nodes[33 + i] = float(i * i) / 1024.0f;
  auto tab = filled_texture<float>(env.gpu, 33, 2, Format::R32Float, nodes);

  // One case becomes one draw with a target one pixel high, one input per pixel. A tolerance of 0
  // asks for equality instead of nearness.
  struct Case {
    const char* what;
    // Refers to an array that lives as long as `cases`; a Case copied out of that scope would be
    // left pointing at nothing.
    std::initializer_list<float> k0;
    bool stage8;
    float tolerance;
    std::vector<std::array<float, 4>> inputs;
    std::function<std::array<float, 4>(const std::array<float, 4>&)> expect;
  };
  const float third = 1.0f / 3.0f;
  // Indexes both rows as one run of 66 values: 33 is node 0 of row 1, 65 its last node, and −1 or
  // 66 fall outside and give 0.
  auto node = [&](int i) { return i >= 0 && i < 66 ? nodes[i] : 0.0f; };
  // Host copy of the table lookup. The weights are applied in double and the result rounded once
  // to float, so the reference adds hardly any error of its own.
  auto at = [&](int row, float x) {
    if (row < 0 || row > 1) return 0.0f;
    const float q = std::clamp(x, 0.0f, 1.0f) * 32.0f;
    // The cap at 31 keeps node i + 1 inside the row. For x = 1, q = 32 gives i = 31 and t = 1, so
    // the weights 0 and 1 return node 32 exactly.
    const int i = std::min(int(std::floor(q)), 31);
    const float t = q - float(i);
    return static_cast<float>(double(nodes[33 * row + i]) * (1.0 - t) +
                              double(nodes[33 * row + i + 1]) * t);
  };
  // Ties in the first case: 1 + 2^-11 lies halfway and goes down to 1, while 1 + 3·2^-11 goes up
  // to 1 + 2^-9. Around 1000 the half step is 0.5, so 1000.25 becomes 1000 and 1000.75 becomes
  // 1001. Below 2^-14 the step is 2^-24, which sends 2.5 steps to 2 and 3.5 steps to 4.
  const Case cases[] = {
      {"q16: nearest half, ties to even, the fixed step below 2^-14",
       {0},
       false,
       0.0f,
       {{third, -third, 0.0f, -0.0f},
        {std::ldexp(1.0f, -20), std::ldexp(1.0f, -14), std::ldexp(1.0f, -15) * 3.0f, 65504.0f},
        {1.0f + std::ldexp(1.0f, -11), 1.0f + 3 * std::ldexp(1.0f, -11), 1000.25f, 1000.75f},
        {std::ldexp(2.5f, -24), std::ldexp(3.5f, -24), 0.99999994f, 2047.9f},
        {0.1f, 3.14159f, -123.456f, std::ldexp(1.0f, -14) * 0.99999f}},
       [](const std::array<float, 4>& x) {
         return std::array{q16_ref(x[0]), q16_ref(x[1]), q16_ref(x[2]), q16_ref(x[3])};
       }},
      {"tab_at of row 0: node 32 at 1, the mean of 31 and 32 at 31.5/32, clamped outside",
       {1, 0},
       false,
       0.0f,
       {{1.0f, 31.5f / 32.0f, 0.0f, 0.5f}, {-1.0f, 2.0f, 1.0f, 0.0f}},
       [&](const std::array<float, 4>& x) {
         // Equality can be asked because these x give t of 0, 0.5 or 1; −1 and 2 clamp to nodes 0
         // and 32.
         return std::array{at(0, x[0]), at(0, x[1]), at(0, x[2]), at(0, x[3])};
       }},
      {"tab_at between nodes, rows 0 and 1",
       {1, 0},
       false,
       1e-6f,
       {{0.123f, 0.9f, 0.3f, 0.77f}},
       [&](const std::array<float, 4>& x) {
         // Here t is not exact, hence the small tolerance: x = 0.3 gives q = 9.6, between nodes 9
         // and 10.
         return std::array{at(0, x[0]), at(0, x[1]), at(0, x[2]), at(0, x[3])};
       }},
      {"tab_at of row 1",
       {1, 1},
       false,
       1e-6f,
       {{1.0f, 31.5f / 32.0f, 0.3f, 0.77f}},
       [&](const std::array<float, 4>& x) {
         // On the parabola x = 0.3 must give the chord between 81/1024 and 100/1024, about 0.0902,
         // and not the curve's own 0.09.
         return std::array{at(1, x[0]), at(1, x[1]), at(1, x[2]), at(1, x[3])};
       }},
      {"tab_at of rows past the table reads 0",
       {1, 5},
       false,
       0.0f,
       {{1.0f, 0.5f, 0.0f, 0.2f}},
       [&](const std::array<float, 4>&) {
         return std::array{0.0f, 0.0f, 0.0f, 0.0f};
       }},
      {"spow, lut8, tabi (0 past the table and below it)",
       {2},
       false,
       1e-5f,
       {{0.0f, 2.0f, 255.9f, 0.0f},
        {-1.0f, 2.0f, -3.0f, 33.0f},
        {4.0f, 0.5f, 12.7f, 65.0f},
        {2.0f, 3.0f, 300.0f, 66.0f},
        {1.0f, 1.0f, 1.0f, -1.0f}},
       [&](const std::array<float, 4>& x) {
         // A base of 0 or less gives 0, where std::pow would return 1 for −1 squared; the second
         // input checks that.
         const float s = x[0] <= 0 ? 0.0f : std::pow(x[0], x[1]);
         // The lut8 index drops its fraction before the clamp: 255.9 gives 255, 12.7 gives 12, −3
         // gives 0 and 300 gives 255. The table index counts through both rows, so 33 reads 0 and
         // 65 reads 1, the two ends of the parabola.
         return std::array{s, std::clamp(std::trunc(x[2]), 0.0f, 255.0f), node(int(x[3])), 0.0f};
       }},
      {"q8n and q8t in 8-bit: round to even, truncate, clamp",
       {3},
       true,
       0.0f,
       {{2.5f, 3.9f, 3.5f, -2.0f}, {300.0f, 255.5f, -0.4f, 0.99f}},
       [](const std::array<float, 4>& x) {
         // nearbyint takes ties to even in the default rounding mode: 2.5 becomes 2 and 3.5
         // becomes 4.
         auto n = [](float v) { return std::clamp(std::nearbyint(v), 0.0f, 255.0f); };
         auto t = [](float v) { return std::clamp(std::trunc(v), 0.0f, 255.0f); };
         // Channels alternate between rounding and truncating, so one pixel covers both functions:
         // 3.9 is truncated to 3, 0.99 to 0.
         return std::array{n(x[0]), t(x[1]), n(x[2]), t(x[3])};
       }},
      {"q8n and q8t in float keep the fraction",
       {3},
       false,
       0.0f,
       {{2.5f, 3.9f, 300.0f, -2.0f}},
       [](const std::array<float, 4>& x) {
         // Without the 8-bit word just the clamp remains: 300 becomes 255 and −2 becomes 0, but
         // 2.5 and 3.9 pass unchanged.
         return std::array{x[0], x[1], 255.0f, 0.0f};
       }},
      {"pick by mask",
       {4},
       false,
       0.0f,
       {{0.6f, 0.4f, 1.0f, 0.0f}},
       [](const std::array<float, 4>&) {
         // Mask words of 0.6 and 1 take one candidate, 0.4 and 0 the other, so the result mixes 1
         // and 3 with 6 and 8.
         return std::array{1.0f, 6.0f, 3.0f, 8.0f};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto w = static_cast<std::uint32_t>(c.inputs.size());
    std::vector<float> flat;
    for (const auto& v : c.inputs) flat.insert(flat.end(), v.begin(), v.end());
    auto src = filled_texture<float>(env.gpu, w, 1, Format::Rgba32Float, flat);
    // The table is bound for each case, also for those that never read it. A 32-bit float target
    // adds no rounding to the comparison.
    const auto got =
        as_floats(env.run(test_kinds::kProbe, "fs", src, raw_block(w, 1, c.k0, c.stage8),
                          env.target(w, 1, Format::Rgba32Float), tab));
    for (std::uint32_t i = 0; i < w; ++i) {
      const auto want = c.expect(c.inputs[i]);
      for (int ch = 0; ch < 4; ++ch) {
        const float g = got[i * 4 + ch];
        // Equality of floats holds between 0 and −0, so the sign of a zero result is not tested.
        if (c.tolerance > 0)
          EXPECT_NEAR(g, want[ch], c.tolerance) << "input " << i << " channel " << ch;
        else
          EXPECT_EQ(g, want[ch]) << "input " << i << " channel " << ch;
      }
    }
  }
  // The Part's own figure: 1/3 goes to the nearer half value, above it.
  EXPECT_EQ(q16_ref(third), 0.333251953125f);
}

// The source is 3 × 2 and the second picture 2 × 2, so a read that uses the wrong picture's bounds
// shows up. Probe function 5 reads at the pixel's own position plus (dx, dy), through the accessor
// that `from` selects.
TEST(RenderShaders, InputsReadClampedOrZeroAndNeverOutside) {
  Env env;
  constexpr std::uint32_t W = 3, H = 2;
  std::vector<float> raw(W * H * 4);
  // Each component has its own value with a fraction, so a read of the wrong texel or channel, or
  // a rounded one, cannot match.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = float(i) + 0.25f;
  auto src = filled_texture<float>(env.gpu, W, H, Format::Rgba32Float, raw);
  const std::vector<std::uint8_t> codes = {10, 20, 30,  40,  200, 150, 100, 255,
                                           0,  64, 128, 192, 255, 1,   2,   3};
  auto aux = filled_texture<std::uint8_t>(env.gpu, 2, 2, Format::Rgba8Unorm, codes);
  // No bounds check here: the expectations clamp or test the position before they call it.
  auto raw_at = [&](int x, int y, int ch) { return raw[(y * W + x) * 4 + ch]; };
  // Clamped to the 2 × 2 picture and returned as a code of 0..255, so column 2 of the frame reads
  // column 1 again.
  auto code_at = [&](int x, int y, int ch) {
    return float(codes[(std::clamp(y, 0, 1) * 2 + std::clamp(x, 0, 1)) * 4 + ch]);
  };
  struct Case {
    const char* what;
    int from;
    int dx, dy;
    bool linear;
    std::function<float(int, int, int)> expect;
  };
  const Case cases[] = {
      {"src_at inside", 0, 0, 0, false, [&](int x, int y, int ch) { return raw_at(x, y, ch); }},
      {"src_at outside reads 0", 0, 2, 1, false,
       [&](int x, int y, int ch) {
         // With the offset (2, 1) just pixel (0, 0) still lands inside, on texel (2, 1); the other
         // five read 0.
         return x + 2 < int(W) && y + 1 < int(H) ? raw_at(x + 2, y + 1, ch) : 0.0f;
       }},
      {"src_clamp takes the edge", 1, 2, -1, false,
       [&](int x, int y, int ch) {
         // The offset leaves the picture to the right and above at once: x = 1 asks for column 3
         // and gets 2, y = 0 asks for row −1 and gets 0.
         return raw_at(std::min(x + 2, int(W) - 1), std::max(y - 1, 0), ch);
       }},
      {"src_zero outside is 0", 2, -1, 0, false,
       [&](int x, int y, int ch) { return x - 1 >= 0 ? raw_at(x - 1, y, ch) : 0.0f; }},
      {"aux_at: codes, clamped into the picture", 3, 1, 1, false,
       [&](int x, int y, int ch) { return code_at(x + 1, y + 1, ch); }},
      {"img_at: codes, clamped into the picture", 5, -2, 0, false,
       [&](int x, int y, int ch) { return code_at(x - 2, y, ch); }},
      {"aux_ws in sRGB space is the code", 4, 0, 0, false,
       [&](int x, int y, int ch) { return code_at(x, y, ch); }},
      {"aux_ws in linear space decodes the colour, not the alpha", 4, 0, 0, true,
       [&](int x, int y, int ch) {
         const float c = code_at(x, y, ch);
         // Decoded in 0..1 and scaled back to code units: 128 becomes about 55.04, while an alpha
         // of 192 stays 192.
         return ch == 3 ? c : float(255.0 * srgb_decode(c / 255.0));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto block = raw_block(W, H, {5, float(c.from)});
    block[4] = float(c.dx);
    block[5] = float(c.dy);
    // The fraction on top of the precision value 2 is what puts the pass in linear space.
    if (c.linear) block[47] = 2.25f;
    // The same picture is bound as second and third input, so code_at serves as reference for both
    // aux_at and img_at.
    const auto got = as_floats(env.run(test_kinds::kProbe, "fs", src, block,
                                       env.target(W, H, Format::Rgba32Float), nullptr, aux, aux));
    for (int y = 0; y < int(H); ++y)
      for (int x = 0; x < int(W); ++x)
        for (int ch = 0; ch < 4; ++ch)
          EXPECT_NEAR(got[(y * W + x) * 4 + ch], c.expect(x, y, ch), 1e-3)
              << x << "," << y << " channel " << ch;
  }
}

// ---- Kind 20 ----

TEST(RenderShaders, PixelTransferKeepsItsArithmeticInBothModes) {
  Env env;
  struct Case {
    const char* what;
    // As the cases use them: op 1 premultiplies, 2 divides by alpha, 3 and 5 spread alpha or red,
    // 4 makes opaque, 0 does nothing; write 1 rounds, 2 truncates, 0 leaves the value.
    float op, write;
    bool stage8;
    std::array<float, 4> in, out;
  };
  // Worked from the rows: 200 at alpha 128 is 100.39, kept in float and 100 in 8-bit.
  // Unpremultiplying 100 at alpha 128 gives 199.2, floored to 199; 200 at alpha 100 would be 510
  // and is capped at 255.
  const Case cases[] = {
      {"premultiply, 8-bit", 1, 0, true, {200, 100, 0, 128}, {100, 50, 0, 128}},
      {"premultiply, 8-bit, the second alpha bit nudges",
       1,
       0,
       true,
       {255, 128, 7, 3},
       {4, 2, 0, 3}},
      {"premultiply, 8-bit, opaque keeps the codes",
       1,
       0,
       true,
       {255, 1, 77, 255},
       {255, 1, 77, 255}},
      {"premultiply, float",
       1,
       0,
       false,
       {200, 100, 0, 128},
       {200 * 128 / 255.0f, 100 * 128 / 255.0f, 0, 128}},
      {"unpremultiply, 8-bit, floor", 2, 0, true, {100, 50, 3, 128}, {199, 99, 5, 128}},
      {"unpremultiply, 8-bit, capped at 255", 2, 0, true, {200, 10, 0, 100}, {255, 25, 0, 100}},
      {"unpremultiply leaves alpha 0", 2, 0, true, {10, 20, 30, 0}, {10, 20, 30, 0}},
      {"unpremultiply leaves alpha 255", 2, 0, false, {10.5f, 20, 30, 255}, {10.5f, 20, 30, 255}},
      {"unpremultiply, float",
       2,
       0,
       false,
       {100, 50, 3, 128},
       {100 * 255 / 128.0f, 50 * 255 / 128.0f, 3 * 255 / 128.0f, 128}},
      {"alpha into all four", 3, 0, false, {1, 2, 3, 4.5f}, {4.5f, 4.5f, 4.5f, 4.5f}},
      {"opaque", 4, 0, false, {1, 2, 3, 4}, {1, 2, 3, 255}},
      {"red into all four", 5, 0, false, {7.25f, 2, 3, 4}, {7.25f, 7.25f, 7.25f, 7.25f}},
      {"as is, rounded in 8-bit", 0, 1, true, {2.5f, 3.5f, 300, -1}, {2, 4, 255, 0}},
      {"as is, truncated in 8-bit", 0, 2, true, {2.7f, 3.5f, 300, -1}, {2, 3, 255, 0}},
      {"as is, rounded in float keeps the fraction",
       0,
       1,
       false,
       {2.5f, 3.5f, 300, -1},
       {2.5f, 3.5f, 255, 0}},
      // Selector words past their lists, or not numbers at all, leave the pixel as it is.
      {"an operation past the list", 7, 0, true, {2.5f, 3, 4, 5}, {2.5f, 3, 4, 5}},
      {"an operation that is not a number",
       std::nanf(""),
       0,
       true,
       {2.5f, 3, 4, 5},
       {2.5f, 3, 4, 5}},
      {"a write past the list", 0, 3, true, {2.5f, 3, 4, 5}, {2.5f, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto src = filled_texture<float>(env.gpu, 1, 1, Format::Rgba32Float, c.in);
    const auto got = as_floats(env.run(20, "fs", src, raw_block(1, 1, {c.op, c.write}, c.stage8),
                                       env.target(1, 1, Format::Rgba32Float)));
    // EXPECT_FLOAT_EQ allows four units in the last place, which quotients such as 100 · 255 / 128
    // may need on another device.
    for (int ch = 0; ch < 4; ++ch) EXPECT_FLOAT_EQ(got[ch], c.out[ch]) << "channel " << ch;
  }
}

// ---- The output conversion ----

TEST(RenderShaders, OutputConversionMatchesTheHostReference) {
  Env env;
  constexpr std::uint32_t W = 64, H = 8;
  std::mt19937 gen(11);
  // A working format with the mode word that tells the shader how to read it; the two must change
  // together.
  struct Working {
    const char* name;
    Format format;
    float mode;
  };
  const Working workings[] = {{"half", Format::Rgba16Float, 0.0f},
                              {"full", Format::Rgba32Float, 2.0f},
                              {"code8", Format::Rgba8Unorm, 1.0f}};
  for (const auto& wk : workings) {
    // The working pixels as the host sees them; half and full hold premultiplied light, some of
    // it above 1 and some transparent, code8 every code.
    std::vector<std::array<double, 4>> px(W * H);
    // `bytes` is what the texture gets and `px` what the host computes from. Both must describe
    // the same values, or the comparison would measure the upload.
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < W * H; ++i) {
      if (wk.format == Format::Rgba8Unorm) {
        std::array<std::uint8_t, 4> c;
        // The factors 3 and 5 share no divisor with 256, so over 512 pixels red and blue pass
        // through each code twice.
        for (int ch = 0; ch < 4; ++ch) c[ch] = static_cast<std::uint8_t>((i * (ch + 3) + ch) % 256);
        if (i % 7 == 0) c[3] = 255;
        bytes.insert(bytes.end(), c.begin(), c.end());
        for (int ch = 0; ch < 4; ++ch) px[i][ch] = c[ch] / 255.0;
        continue;
      }
      std::array<float, 4> v;
      // Alpha is either exactly 0 or at least 0.05, which keeps the reference's division by alpha
      // from magnifying rounding.
      v[3] = i % 9 == 0 ? 0.0f : std::uniform_real_distribution<float>(0.05f, 1.0f)(gen);
      // Colour is light times alpha, so transparent pixels hold 0. On each fifth pixel the light
      // may reach 2.5, which exercises the clip.
      for (int ch = 0; ch < 3; ++ch)
        v[ch] = v[3] * std::uniform_real_distribution<float>(0.0f, i % 5 == 0 ? 2.5f : 1.0f)(gen);
      if (wk.format == Format::Rgba16Float) {
        for (int ch = 0; ch < 4; ++ch) {
          // The half is cut out of the float's bits: the exponent is rebased by 127 − 15 = 112 and
          // the low 13 mantissa bits are dropped.
          const auto h = std::bit_cast<std::uint32_t>(v[ch]);
          // The half below the float: a value the texture holds exactly.
          const std::uint16_t bits = static_cast<std::uint16_t>(
              ((h >> 16) & 0x8000) | ((((h >> 23) & 0xFF) - 112) << 10) | ((h >> 13) & 0x3FF));
          // Below 2^-14 the rebased exponent would not be positive, so such values are stored as
          // 0. The others are read back from their bits, so the host works with what the texture
          // holds.
          v[ch] = v[ch] < std::ldexp(1.0f, -14) ? 0.0f : half_to_float(bits);
          const std::uint16_t stored = v[ch] == 0.0f ? 0 : bits;
          bytes.push_back(static_cast<std::uint8_t>(stored));
          bytes.push_back(static_cast<std::uint8_t>(stored >> 8));
        }
      } else {
        const auto* b = reinterpret_cast<const std::uint8_t*>(v.data());
        bytes.insert(bytes.end(), b, b + 16);
      }
      for (int ch = 0; ch < 4; ++ch) px[i][ch] = v[ch];
    }
    auto src = filled_texture<std::uint8_t>(env.gpu, W, H, wk.format, bytes);
    for (int kind = 0; kind < 3; ++kind)
      for (int transfer = 0; transfer < 3; ++transfer)
        for (int limited = 0; limited < 2; ++limited)
          for (int premul = 0; premul < 2; ++premul) {
            // Kind 0 writes light without a curve or range, so repeating it for them would prove
            // nothing. That leaves 2 + 2 · 12 = 26 draws per working format.
            if (kind == 0 && (transfer || limited)) continue;
            SCOPED_TRACE(std::string(wk.name) + " kind " + std::to_string(kind) + " transfer " +
                         std::to_string(transfer) + " limited " + std::to_string(limited) +
                         " premul " + std::to_string(premul));
            fx::Block b{};
            // Kinds 1 and 2 send the same word and differ just in the target's format, 8-bit or
            // float.
            b[0] = kind ? 1.0f : 0.0f;
            b[1] = float(transfer);
            b[2] = float(limited);
            b[3] = float(premul);
            b[44] = W;
            b[45] = H;
            b[47] = wk.mode;
            const Format out = kind == 1 ? Format::Rgba8Unorm : Format::Rgba32Float;
            const auto got = env.run(fx::kOutputKind, "fs_out", src, b, env.target(W, H, out));
            const auto floats = as_floats(got);
            int near_ties = 0;
            for (std::uint32_t i = 0; i < W * H; ++i) {
              const auto& w = px[i];
              const double a = w[3];
              for (int ch = 0; ch < 4; ++ch) {
                double want;
                if (ch == 3) {
                  // Alpha goes out as it is, without curve or limited range.
                  want = a;
                } else {
                  // The 8-bit format holds straight, encoded colour; the float formats hold
                  // premultiplied light, divided by alpha here, with 0 for a transparent pixel.
                  double lin = wk.format == Format::Rgba8Unorm ? srgb_decode(w[ch])
                               : a > 0                         ? w[ch] / a
                                                               : 0.0;
                  if (kind == 0) {
                    want = premul ? lin * a : lin;
                  } else {
                    double c = std::clamp(lin, 0.0, 1.0);
                    // The clamp comes before the curve, so light above 1 ends at full code:
                    // transfer 0 is sRGB, 1 is Rec. 709 and 2 applies no curve.
                    c = transfer == 0 ? srgb_encode(c) : transfer == 1 ? rec709_encode(c) : c;
                    if (limited) c = (219.0 * c + 16.0) / 255.0;
                    // Premultiplied last, after curve and range: limited black, code 16, becomes 8
                    // at alpha 0.5. Another order would change the codes.
                    want = premul ? c * a : c;
                  }
                }
                if (kind == 1) {
                  // Codes are exact, except where the device's pow may land either side of a
                  // rounding tie.
                  const double scaled = want * 255.0;
                  // A scaled value such as 127.4995 is within a thousandth of a tie and is skipped
                  // and counted instead of compared.
                  if (std::fabs(scaled - std::floor(scaled) - 0.5) < 1e-3) {
                    ++near_ties;
                    continue;
                  }
                  ASSERT_EQ(int(got[i * 4 + ch]), int(std::lround(scaled)))
                      << "pixel " << i << " ch " << ch;
                } else {
                  // One step of the half grid is allowed, also for the 32-bit target.
                  ASSERT_NEAR(floats[i * 4 + ch], want, half_ulp(want))
                      << "pixel " << i << " ch " << ch;
                }
              }
            }
            // The bound is 512 · 3 / 50 = 30, so at most 29 of the 2048 values may be skipped and
            // the exact comparison keeps its weight.
            EXPECT_LT(near_ties, int(W * H * 3 / 50));
          }
  }
}

// ---- The kit ----

TEST(RenderKit, BuildsOnceAndBindsItsZeroDefaults) {
  Env env;
  // Filled with 100, so zeros read later cannot have come from the source.
  auto src =
      filled_texture<float>(env.gpu, 2, 2, Format::Rgba32Float, std::vector<float>(16, 100.0f));
  auto out = env.target(2, 2, Format::Rgba32Float);
  // One kind into two formats: one module, two pipelines; again: nothing new.
  for (int round = 0; round < 2; ++round) {
    env.run(20, "fs", src, raw_block(2, 2, {0}), env.target(2, 2, Format::Rgba16Float));
    env.run(20, "fs", src, raw_block(2, 2, {0}), out);
  }
  EXPECT_EQ(env.kit.modules_built(), 1u);
  EXPECT_EQ(env.kit.pipelines_built(), 2u);

  // Without table, second or third input the pass reads the kit's zeros.
  for (float from : {3.0f, 5.0f}) {
    const auto got =
        as_floats(env.run(test_kinds::kProbe, "fs", src, raw_block(2, 2, {5, from}), out));
    EXPECT_EQ(got, std::vector<float>(16, 0.0f)) << "read " << from;
  }
  // Probe function 2 looks up the table at the index in the fourth channel and puts the result in
  // the third, hence the check of component 2 alone.
  const std::vector<float> indices(16, 5.0f);
  auto at = filled_texture<float>(env.gpu, 2, 2, Format::Rgba32Float, indices);
  const auto tab = as_floats(env.run(test_kinds::kProbe, "fs", at, raw_block(2, 2, {2}), out));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tab[i * 4 + 2], 0.0f);

  // What has no shader, or not with that entry or format, is refused before anything is made.
  fx::Res res(env.pool);
  auto enc = env.gpu.device.create_encoder().value();
  // A pipeline key is entry, format and kind. The texts are compared in full, and the last one
  // names the target by the label that Env gives it.
  struct Refused {
    fx::PipeKey key;
    Texture target;
    std::string text;
  };
  const Refused refused[] = {
      {{"fs", Format::Rgba32Float, 19}, out, "нет шейдера рода 19"},
      {{"fs_out", Format::Rgba32Float, 20}, out, "нет шейдера рода 20"},
      {{"fs", Format::R32Float, 20}, env.target(2, 2, Format::R32Float), "нет шейдера рода 20"},
      {{"fs", Format::Rgba16Float, 20}, out, "проход рода 20: цель vorn-test-out не Rgba16Float"},
  };
  for (const auto& r : refused) {
    auto got =
        env.kit.pass(env.gpu, enc, r.key, src, {}, nullptr, nullptr, nullptr, r.target, false, res);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), r.text);
  }
  // Kind 20 twice and the probe once.
  EXPECT_EQ(env.kit.pipelines_built(), 3u);
  // This encoder is dropped unsubmitted, but the frame's resources are still finished.
  res.finish();
}

TEST(RenderKit, FrameResourcesKeepTheirBooks) {
  Env env;
  fx::TexMap sources;
  auto source = env.target(1, 1, Format::Rgba32Float);
  // The same texture stands under a handle and under the plain number 5, so the result held for
  // that handle can be seen to hide the first entry but not the second.
  sources[fx::kHandleBase + 1] = source;
  sources[5] = source;
  fx::Res res(env.pool, sources);
  auto kept = res.tex(env.gpu, 4, 4, Format::Rgba32Float, kTarget, "vorn-comp-pop").value();
  res.held[fx::kHandleBase + 1] = kept;
  // A kept result comes before a source of the same number; a source is found by its own.
  EXPECT_EQ(res.handle(fx::kHandleBase + 1), kept);
  EXPECT_EQ(res.handle(5), source);
  EXPECT_EQ(res.handle(6), nullptr);
  // Only what the frame took goes back to the pool, and only once.
  res.put_back(source);
  res.put_back(kept);
  // Were the texture pooled twice, two later requests would both get it and overwrite each other;
  // the two requests for this size below check that.
  res.put_back(kept);
  EXPECT_TRUE(res.taken.textures.empty());
  // The pool matches by size, format and usage: the label differs from the first request, yet the
  // same texture comes back.
  EXPECT_EQ(env.pool.texture(env.gpu, 4, 4, Format::Rgba32Float, kTarget, "x").value(), kept);
  EXPECT_NE(env.pool.texture(env.gpu, 4, 4, Format::Rgba32Float, kTarget, "x").value(), kept);
  // The source was put back too, but this frame had not taken it, so a request of its size must
  // yield another texture.
  EXPECT_NE(env.pool.texture(env.gpu, 1, 1, Format::Rgba32Float, kTarget, "x").value(), source);
  res.finish();
  EXPECT_TRUE(res.held.empty());
}

TEST(RenderComp, ClearColoursFollowTheFramesPrecision) {
  // Colour comes in as straight codes and leaves in the working form of the given mode.
  struct Case {
    std::array<float, 4> color;
    std::uint8_t mode;
    std::array<double, 4> want;
  };
  const double c128 = 128.0 / 255.0;
  // For full and half precision the colour is decoded to light and multiplied by alpha: white at
  // alpha 128 gives 0.50196 throughout. Half precision also rounds to its grid: 0.50196 · 2048 is
  // nearest 1028, so 0.501953125, and 0.21586 · 8192 is nearest 1768, so 0.2158203125.
  const Case cases[] = {
      {{255, 128, 0, 255}, comp::kCode8, {1.0, c128, 0.0, 1.0}},
      // Codes are not clamped; the alpha is.
      {{300, 0, 0, 400}, comp::kCode8, {300.0 / 255.0, 0.0, 0.0, 1.0}},
      {{255, 255, 255, 128}, comp::kFull, {c128, c128, c128, c128}},
      {{255, 255, 255, 128}, comp::kHalf, {0.501953125, 0.501953125, 0.501953125, 0.501953125}},
      {{128, 0, 255, 255}, comp::kFull, {srgb_decode(c128), 0.0, 1.0, 1.0}},
      {{128, 0, 255, 255}, comp::kHalf, {0.2158203125, 0.0, 1.0, 1.0}},
      {{-5, 300, 64, 0}, comp::kFull, {0.0, 0.0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    const auto got = comp::clear_color(c.color.data(), c.mode);
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(got[i], c.want[i], 1e-12) << "mode " << int(c.mode) << " component " << i;
  }
}

}  // namespace
