// The image operations on Mesa's software device against references computed here on the host:
// halving and the stretch back, the compute blur's recursion as a chain runs it, and the float
// forms of 16- and 32-bit projects of every kind
// (raw input, raw output, within a float's rounding, and within half a half step when the
// target holds halves); the edge cases of the 8-bit forms; and bad words that must give a
// defined result, never a hang or a read outside a texture.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>

#include "kit_env.h"
#include "src/render/fx.h"

namespace {

using namespace render;
using gpu_helpers::filled_texture;
using kit_env::as_floats;
using kit_env::Env;
using kit_env::half_to_float;
using kit_env::half_ulp;
using kit_env::raw_block;

using Px = std::array<float, 4>;

// A raw picture on the host: code units with straight alpha, read clamped or as zero outside.
struct Pic {
  int w = 0, h = 0;
  // Rows one after another, four floats per pixel, so the length must be w · h · 4; both readers
  // rely on that.
  std::vector<float> v;
  // Positions outside take the nearest edge pixel. The picture must have at least one pixel, since
  // the clamp needs w − 1 and h − 1 to be 0 or more.
  Px at(int x, int y) const {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    const float* p = &v[(std::size_t(y) * w + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  // Outside the picture the four channels are 0, alpha included, so the margin is transparent.
  Px zero(int x, int y) const { return x < 0 || y < 0 || x >= w || y >= h ? Px{} : at(x, y); }
};

// The seed fixes the picture, so a failing pixel can be reproduced. With `whole` the values are
// cut to whole codes, which pictures bound for an 8-bit texture need to survive the upload
// unchanged.
Pic random_pic(int w, int h, std::uint32_t seed, bool whole = false) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(0.0f, 255.0f);
  Pic p{w, h, std::vector<float>(std::size_t(w) * h * 4)};
  for (auto& x : p.v) x = whole ? std::floor(d(gen)) : d(gen);
  return p;
}

Texture upload(Env& env, const Pic& p) {
  return filled_texture<float>(env.gpu, p.w, p.h, Format::Rgba32Float, p.v);
}

// Pads the values with zeros to full rows of 33: 8 values become one row, 1024 become 32 rows.
// Cases with huge counts depend on that padding, as a kind stops at the end of the padded table
// and not after the last given value. At least one value is needed, or there would be no row.
Texture table_texture(Env& env, std::vector<float> values) {
  values.resize((values.size() + 32) / 33 * 33, 0.0f);
  return filled_texture<float>(env.gpu, 33, std::uint32_t(values.size() / 33), Format::R32Float,
                               values);
}

// The words of a block by vec4 row.
void set(fx::Block& b, int row, std::initializer_list<float> values) {
  // Starts at word 4 · row and writes just the values given; the rest of the row keeps what it
  // had. Neither the row nor the length is checked.
  std::copy(values.begin(), values.end(), b.begin() + 4 * row);
}

// One pass of the kind into a float target of each precision, compared with the reference per
// pixel: a float target within `tolerance`, a half target within half a half step besides.
void expect_kind(Env& env, std::uint32_t kind, const Pic& src, int ow, int oh,
                 const fx::Block& block, const std::function<Px(int, int)>& ref,
                 const Texture& tab = nullptr, const Texture& aux = nullptr,
                 const Texture& img = nullptr, float tolerance = 2e-4f) {
  // The source is uploaded once as 32-bit floats for both targets, so a difference between the two
  // runs comes from the output format alone.
  auto in = upload(env, src);
  for (Format f : {Format::Rgba32Float, Format::Rgba16Float}) {
    SCOPED_TRACE(format_name(f));
    const auto bytes = env.run(kind, "fs", in, block, env.target(ow, oh, f), tab, aux, img);
    std::vector<float> got;
    if (f == Format::Rgba32Float) {
      got = as_floats(bytes);
    } else {
      // Halves arrive as two bytes, low byte first, and are widened so that both formats share one
      // comparison.
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        got.push_back(half_to_float(std::uint16_t(bytes[i] | bytes[i + 1] << 8)));
    }
    int bad = 0;
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x) {
        const Px want = ref(x, y);
        for (int c = 0; c < 4; ++c) {
          const float g = got[(std::size_t(y) * ow + x) * 4 + c];
          // Absolute up to 1 and relative above: at 200 the default 2e-4 allows 0.04.
          double room = tolerance * std::max(1.0f, std::fabs(want[c]));
          // A half target gets one step of its grid on top, 0.125 for a value of 200.
          if (f == Format::Rgba16Float) room += half_ulp(want[c]);
          // Written as a negated ≤ so that a result that is not a number fails too. After five
          // reports the rest are counted silently, which keeps a broken kind from flooding the
          // log.
          if (!(std::fabs(g - want[c]) <= room) && bad++ < 5)
            ADD_FAILURE() << "at " << x << "," << y << " channel " << c << ": " << g << ", want "
                          << want[c];
        }
      }
  }
}

// ---- Halving and stretching ----

TEST(RenderOps, HalvingAndStretchMatchTheHostReference) {
  Env env;
  const Pic src = random_pic(7, 5, 1);
  expect_kind(env, 22, src, 4, 3, raw_block(4, 3, {}), [&](int x, int y) {
    Px sum{};
    // Counts the pixels that exist under the 2 × 2 block. With 7 columns, output column 3 covers 6
    // and 7 but finds just 6, and the bottom right corner averages a single pixel. Dividing by 4
    // would darken those edges.
    float n = 0;
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx)
        if (2 * x + dx < src.w && 2 * y + dy < src.h) {
          const Px p = src.at(2 * x + dx, 2 * y + dy);
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
          n += 1;
        }
    for (auto& c : sum) c /= n;
    return sum;
  });
  // A one-pixel input checks that the right and lower neighbours are clamped: each output must
  // equal that pixel.
  const Pic one = random_pic(1, 1, 2);
  struct Case {
    const char* what;
    const Pic* in;
    int ow, oh;
  };
  for (const Case& c : {Case{"7x5 up to 8x5", &src, 8, 5}, Case{"7x5 down to 3x2", &src, 3, 2},
                        Case{"1x1 to 5x4 is the pixel everywhere", &one, 5, 4}}) {
    SCOPED_TRACE(c.what);
    const Pic& in = *c.in;
    expect_kind(env, 23, in, c.ow, c.oh, raw_block(c.ow, c.oh, {}), [&](int x, int y) {
      // Pixel centres are lined up between the two sizes. Going from 7 to 8 columns, x = 0 maps to
      // 0.5 · 7 / 8 − 0.5 = −0.0625; going down to 3, x = 1 lands exactly on column 3.
      const double fx = (x + 0.5) * in.w / c.ow - 0.5, fy = (y + 0.5) * in.h / c.oh - 0.5;
      // Floor and not a cast: −0.0625 must give column −1 with weight 0.9375 for its right
      // neighbour. Truncation would give column 0 and a negative weight. Pic::at then clamps −1 to
      // the edge.
      const int ix = int(std::floor(fx)), iy = int(std::floor(fy));
      const double tx = fx - ix, ty = fy - iy;
      Px out;
      for (int ch = 0; ch < 4; ++ch) {
        auto v = [&](int dx, int dy) { return double(in.at(ix + dx, iy + dy)[ch]); };
        const double top = v(0, 0) * (1 - tx) + v(1, 0) * tx;
        const double bottom = v(0, 1) * (1 - tx) + v(1, 1) * tx;
        out[ch] = float(top * (1 - ty) + bottom * ty);
      }
      return out;
    });
  }
}

// ---- The blur's one-sided convolutions ----

TEST(RenderOps, BlurPassesFollowTheirEdgeModes) {
  Env env;
  // Small enough that the taps overrun: with 7 of them on a line of 9 or 6 samples, many outputs
  // need values from past the edge, where the four modes differ.
  const int W = 9, H = 6, L = 7, m = 2;
  const float nu = 0.5f, post = 0.75f;
  // The kernel is the powers of nu, 1, 0.5, 0.25 and so on, L + 1 values in all because the tap at
  // distance 0 counts.
  std::vector<float> powers;
  for (int i = 0; i <= L; ++i) powers.push_back(std::pow(nu, float(i)));
  auto tab = table_texture(env, powers);
  // Two unrelated pictures, so that a value taken from the wrong input cannot match by chance.
  const Pic in = random_pic(W, H, 3), axis = random_pic(W, H, 4);
  auto axis_tex = upload(env, axis);
  for (int columns = 0; columns < 2; ++columns)
    for (int edge = 0; edge < 4; ++edge)
      for (int backward = 0; backward < 2; ++backward) {
        SCOPED_TRACE("axis " + std::to_string(columns) + " edge " + std::to_string(edge) +
                     (backward ? " backward" : " forward"));
        // Words 0 to 2 hold the axis, the last tap's distance and the direction. Row 1 is the
        // channel mask, green off; row 2 holds the edge mode, the cap m, nu and the final scale.
        auto block = raw_block(W, H, {float(columns), float(L), float(backward), 0});
        set(block, 1, {1, 0, 1, 1});
        set(block, 2, {float(edge), float(m), nu, post});
        block[42] = 1.0f;  // the axis input is raw
        const int n = columns ? H : W;
        expect_kind(
            env, 21, in, W, H, block,
            [&](int x, int y) {
              // Reads along the blurred axis and clamps, so the formulas below are the same for
              // rows and columns.
              auto read = [&](const Pic& p, int q) { return columns ? p.at(x, q) : p.at(q, y); };
              const int pos = columns ? y : x;
              Px sum{};
              for (int j = 0; j <= L; ++j) {
                Px v{};
                if (!backward) {
                  const int q = pos - j;
                  // Forward, modes 1 and 3 repeat the first sample before the start, modes 0 and 2
                  // add nothing there.
                  if (q >= 0 || edge == 1 || edge == 3) v = read(in, std::max(q, 0));
                } else {
                  const int q = pos + j;
                  const Px last = read(in, n - 1), c = read(axis, n - 1);
                  // The exponent is the distance past the last sample, held at m = 2, so farther
                  // taps keep the value reached there. For q inside the line the result is not
                  // used.
                  const float pk = std::pow(nu, float(std::min(q - (n - 1), m)));
                  for (int ch = 0; ch < 4; ++ch) {
                    // Mode 3 is the recursion v = c + nu · v carried on past the end in closed
                    // form: two steps out, with nu = 0.5, it is 1.5 · c + 0.25 · last. Mode 2 is
                    // the same without c, mode 1 repeats the last sample, and mode 0 leaves 0.
                    if (q < n)
                      v[ch] = read(in, q)[ch];
                    else if (edge == 2)
                      v[ch] = last[ch] * pk;
                    else if (edge == 3)
                      v[ch] = c[ch] * (1 - pk) / (1 - nu) + last[ch] * pk;
                    else if (edge == 1)
                      v[ch] = last[ch];
                  }
                }
                for (int ch = 0; ch < 4; ++ch) sum[ch] += v[ch] * powers[j];
              }
              if (backward) {
                // Green is not blurred: it comes from the axis input.
                for (auto& s : sum) s *= post;
                // Placed after the scaling by post, since the unblurred channel passes unscaled.
                sum[1] = axis.at(x, y)[1];
              }
              return sum;
            },
            tab, axis_tex);
      }
}

// ---- Lookup tables ----

TEST(RenderOps, FloatLookupInterpolatesStepsAndRamps) {
  Env env;
  // Four tables of 256 nodes in channel order, so channel c starts at 256 · c; the texture's rows
  // of 33 do not line up with them.
  std::vector<float> nodes(1024);
  std::mt19937 gen(5);
  for (auto& v : nodes) v = std::uniform_real_distribution<float>(0, 255)(gen);
  auto tab = table_texture(env, nodes);
  Pic in = random_pic(16, 3, 6);
  // The ends: 255 takes node 255 itself, values past the range are clamped.
  in.v[0] = 255.0f;
  in.v[1] = 300.0f;
  in.v[2] = -4.0f;
  in.v[4] = 254.5f;
  // Reference for the first two modes, one table per channel. The ramp needs no table and is
  // computed further down.
  auto lookup = [&](int c, float v, bool step) {
    const float x = std::clamp(v, 0.0f, 255.0f);
    // Nearest node with ties to even, so 254.5 takes node 254.
    if (step) return nodes[256 * c + int(std::nearbyint(x))];
    // The cap at 254 keeps node i + 1 within the channel's table. For 255 it gives i = 254 and t =
    // 1, which is node 255 and not the first node of the next channel.
    const int i = std::min(int(std::floor(x)), 254);
    const float t = x - float(i);
    return nodes[256 * c + i] * (1 - t) + nodes[256 * c + i + 1] * t;
  };
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode == 0 ? "interpolated" : mode == 1 ? "step" : "ramp");
    // The words 1, 1, 0, 1 leave blue out, and the reference copies it from the input.
    auto block = raw_block(16, 3, {1, 1, 0, 1});
    set(block, 1, {float(mode == 1), float(mode == 2)});
    set(block, 2, {10.0f, 1.5f, 3.0f});
    expect_kind(
        env, 24, in, 16, 3, block,
        [&](int x, int y) {
          Px p = in.at(x, y);
          // The ramp is (v − 10) · 1.5 + 3 with a clip: 100 gives 138, while 0 gives −12 and so 0.
          for (int c : {0, 1, 3})
            p[c] = mode == 2 ? std::clamp((p[c] - 10.0f) * 1.5f + 3.0f, 0.0f, 255.0f)
                             : lookup(c, p[c], mode == 1);
          return p;
        },
        tab);
  }
}

// ---- Blends ----

float blend_ref(int mode, float a, float b) {
  // `a` is the first input and `b` the second, both in code units. The result is at full opacity;
  // the caller mixes it with `a`. Modes that need a mask, other channels or the alpha are worked
  // out in the test itself.
  switch (mode) {
    case 1:
      return 255 - (255 - a) * (255 - b) / 255;
    case 2:
      return a * b / 255;
    case 3:
      return std::min(a, b);
    case 5:
      // The first input decides the branch here and the second one in case 12; otherwise the two
      // formulas are the same with a and b swapped.
      return a < 128 ? 2 * (a * b / 255) : 255 - 2 * ((255 - a) * (255 - b) / 255);
    case 9:
      return std::min(255.0f, a + b);
    case 10:
      return std::max(a, b);
    case 12:
      return b < 128 ? 2 * (b * a / 255) : 255 - 2 * ((255 - b) * (255 - a) / 255);
    case 13:
      return std::fabs(a - b);
    case 14:
      return a + b - 2 * a * b / 255;
    case 15:
      // The early return at 255 keeps the division from meeting 0. With a = 127 and b = 10 the
      // result is 2560 / 128 = 20.
      return a >= 255 ? a : std::min(255.0f, 256 * b / (255 - a));
    case 16:
      // Mirror of the case before: a = 0 returns before it would become the divisor, and results
      // below 0 are clipped.
      return a <= 0 ? a : std::max(0.0f, 255 - 256 * (255 - b) / a);
    default:
      // Modes not listed keep the first input, which makes mode 17 a check of a number past the
      // list.
      return a;
  }
}

TEST(RenderOps, FloatBlendsFollowEveryMode) {
  Env env;
  const int W = 12, H = 4;
  const Pic a = random_pic(W, H, 7), b = random_pic(W, H, 8), m = random_pic(W, H, 9, true);
  auto b_tex = upload(env, b);
  // The mask is a picture of whole codes, as the graph's mask is.
  std::vector<std::uint8_t> mask_codes(m.v.begin(), m.v.end());
  auto m_tex = filled_texture<std::uint8_t>(env.gpu, W, H, Format::Rgba8Unorm, mask_codes);
  const float o = 0.7f;
  // Both settings of the alpha flag run for each mode, because the flag overrides whatever the
  // mode did to alpha.
  for (int mode = 0; mode <= 17; ++mode)
    for (int alpha_a = 0; alpha_a < 2; ++alpha_a) {
      SCOPED_TRACE("mode " + std::to_string(mode) + (alpha_a ? ", alpha from A" : ""));
      // Word 1 is the opacity and word 2 the flag. Row 1 chooses red and blue for the per-channel
      // modes 7 and 8, and row 2 holds the two factors of mode 4.
      auto block = raw_block(W, H, {float(mode), o, float(alpha_a), 0});
      block[42] = 1.0f;  // the second input is raw
      set(block, 1, {1, 0, 1, 0});
      set(block, 2, {1.25f, 0.5f});
      expect_kind(
          env, 25, a, W, H, block,
          [&](int x, int y) {
            const Px pa = a.at(x, y), pb = b.at(x, y), pm = m.at(x, y);
            Px v;
            for (int c = 0; c < 4; ++c) {
              const float s = pa[c], d = pb[c];
              // Opacity enters mode 0 as the weight of the first input and the last branch as the
              // share of the blend. Modes 4, 6, 7, 8 and 11 do not use it. Mode 7 weighs by the
              // mask: 0 keeps the first input, 255 takes the second.
              if (mode == 0)
                v[c] = s * o + d * (1 - o);
              else if (mode == 4)
                v[c] = std::clamp(s * 1.25f - d * 0.5f, 0.0f, 255.0f);
              else if (mode == 6)
                v[c] = c == 3 ? pb[0] : s;
              else if (mode == 7)
                v[c] = c % 2 == 0 ? (s * (255 - pm[c]) + pm[c] * d) / 255 : s;
              else if (mode == 8)
                v[c] = c % 2 == 0 ? d : s;
              else if (mode == 11)
                v[c] = 0;  // below
              else
                v[c] = s + (blend_ref(mode, s, d) - s) * o;
            }
            if (mode == 11) {
              // Here the second input is the upper layer, laid over the first by its own alpha: sa
              // = 0.5 on da = 0.5 gives oa = 0.75. Colour is divided by oa because the output
              // holds straight alpha.
              const float sa = pb[3] / 255, da = pa[3] / 255, oa = sa + da * (1 - sa);
              for (int c = 0; c < 3; ++c) v[c] = (pb[c] * sa + pa[c] * da * (1 - sa)) / oa;
              v[3] = 255 * oa;
            }
            // Runs after the mode 11 block, so the flag wins there as well.
            if (alpha_a) v[3] = pa[3];
            return v;
          },
          nullptr, b_tex, m_tex, 1e-3f);
    }
}

// ---- Shifts, sampling, displacement, mosaic, directional blur ----

TEST(RenderOps, FloatResamplingKindsMatchTheHostReference) {
  Env env;
  const int W = 11, H = 7;
  const Pic in = random_pic(W, H, 10);
  {
    SCOPED_TRACE("shift, zero and edge");
    for (int smear = 0; smear < 2; ++smear) {
      // Two columns wider than the input, so reads past the right edge occur even for small
      // shifts. Each channel has its own pair of offsets.
      auto block = raw_block(W + 2, H, {2, -1, -3, 0});
      set(block, 1, {0, 4, 1e9f, -1e9f});
      set(block, 2, {float(smear)});
      // The same offsets as integers. A billion still fits a 32-bit int after a pixel position is
      // taken off or added, so the reference does not overflow.
      const int d[4][2] = {{2, -1}, {-3, 0}, {0, 4}, {1000000000, -1000000000}};
      expect_kind(env, 26, in, W + 2, H, block, [&](int x, int y) {
        Px v;
        for (int c = 0; c < 4; ++c) {
          // Taking the offset off moves the picture in its direction: with 2 for red, output
          // column 2 shows input column 0.
          const int qx = x - d[c][0], qy = y - d[c][1];
          v[c] = (smear ? in.at(qx, qy) : in.zero(qx, qy))[c];
        }
        return v;
      });
    }
  }
  // The filter's bilinear sample: clamped to the second-last column and row.
  auto sample = [&](double x, double y, int c) {
    // With 11 columns x stops at 9, so xi + 1 is at most 10. At that limit the fraction is 0, so
    // the last column gets no weight, and the same holds for the last row.
    x = std::clamp(x, 0.0, double(W - 2));
    y = std::clamp(y, 0.0, double(H - 2));
    // The cast equals a floor because the clamp has already removed negatives.
    const int xi = int(x), yi = int(y);
    const double fx = x - xi, fy = y - yi;
    auto v = [&](int dx, int dy) { return double(in.at(xi + dx, yi + dy)[c]); };
    return (1 - fy) * ((1 - fx) * v(0, 0) + fx * v(1, 0)) +
           fy * ((1 - fx) * v(0, 1) + fx * v(1, 1));
  };
  {
    SCOPED_TRACE("wave");
    // One table holds two lists: W entries by column, which move y, then H entries by row, which
    // move x. The reference therefore reads offsets[W + y] for x and offsets[x] for y.
    std::vector<float> offsets;
    for (int x = 0; x < W; ++x) offsets.push_back(2.5f * std::sin(x * 0.9f));
    for (int y = 0; y < H; ++y) offsets.push_back(-3.25f * std::cos(y * 0.7f));
    auto tab = table_texture(env, offsets);
    expect_kind(
        env, 27, in, W, H, raw_block(W, H, {0, 1, 1}),
        [&](int x, int y) {
          // Starts from the input pixel so that alpha stays; just the three colours are sampled.
          Px v = in.at(x, y);
          for (int c = 0; c < 3; ++c) v[c] = float(sample(x + offsets[W + y], y + offsets[x], c));
          return v;
        },
        tab, nullptr, nullptr, 1e-3f);
  }
  // Red and blue the means of their samples at the coordinates `where` gives sample i of a
  // channel, green and alpha the input's.
  auto aberrated = [&](int x, int y, int count, const auto& where) {
    Px v = in.at(x, y);
    for (int c : {0, 2}) {
      double sum = 0;
      for (int i = 0; i < count; ++i) {
        // `where` gives the position for one sample and channel, which lets the smeared and the
        // radial form share this averaging.
        const auto [sx, sy] = where(i, c);
        sum += sample(sx, sy, c);
      }
      v[c] = float(sum / count);
    }
    return v;
  };
  {
    SCOPED_TRACE("smeared aberration");
    auto block = raw_block(W, H, {1});
    // Each row is x and y for red, then x and y for blue. The last one jumps 20 pixels, past the
    // frame, and so tests the clamp of the bilinear sample.
    const float s[5][4] = {
        {0, 0, 0, 0}, {1.5f, 0, -1.5f, 0}, {3, 0.5f, -3, -0.5f}, {-1, 2, 1, -2}, {20, 0, -20, 0}};
    for (int i = 0; i < 5; ++i) set(block, 1 + i, {s[i][0], s[i][1], s[i][2], s[i][3]});
    expect_kind(
        env, 27, in, W, H, block,
        [&](int x, int y) {
          return aberrated(x, y, 5, [&](int i, int c) {
            const int at = c == 0 ? 0 : 2;
            return std::pair<double, double>(x + s[i][at], y + s[i][at + 1]);
          });
        },
        nullptr, nullptr, nullptr, 1e-3f);
  }
  {
    SCOPED_TRACE("radial aberration");
    auto block = raw_block(W, H, {2});
    set(block, 1, {5.5f, 3.0f, 3});
    // One factor for red and one for blue in each of three samples, the red ones above 1 and the
    // blue ones below, so the two channels spread in opposite directions.
    const float s[3][2] = {{1.02f, 0.98f}, {1.05f, 0.95f}, {1.1f, 0.9f}};
    for (int i = 0; i < 3; ++i) set(block, 2 + i, {s[i][0], s[i][1]});
    expect_kind(
        env, 27, in, W, H, block,
        [&](int x, int y) {
          return aberrated(x, y, 3, [&](int i, int c) {
            const float f = s[i][c == 0 ? 0 : 1];
            // Scales the distance from the centre (5.5, 3): column 0 with factor 1.02 goes to 5.5
            // − 5.61 = −0.11, which the sampler clamps to 0.
            return std::pair<double, double>(5.5 + (x - 5.5) * f, 3.0 + (y - 3.0) * f);
          });
        },
        nullptr, nullptr, nullptr, 1e-3f);
  }
  {
    SCOPED_TRACE("displacement");
    // Whole codes, so the 8-bit map texture holds the same numbers as the reference reads.
    const Pic map = random_pic(W, H, 11, true);
    std::vector<std::uint8_t> codes(map.v.begin(), map.v.end());
    auto map_tex = filled_texture<std::uint8_t>(env.gpu, W, H, Format::Rgba8Unorm, codes);
    expect_kind(
        env, 28, in, W, H, raw_block(W, H, {}),
        [&](int x, int y) {
          const Px mp = map.at(x, y);
          // Code 128 means no move: 130 in red reads two columns to the right, 126 in green two
          // rows up. Moves larger than this small frame end at its edge.
          Px v = in.at(x + int(mp[0]) - 128, y + int(mp[1]) - 128);
          // Alpha follows the map's alpha, used for both axes, and not the red and green that move
          // the colours.
          v[3] = in.at(x + int(mp[3]) - 128, y + int(mp[3]) - 128)[3];
          return v;
        },
        nullptr, map_tex);
  }
  {
    SCOPED_TRACE("mosaic");
    // Rounded up so that partial blocks count: 11 × 7 in blocks of 3 makes 4 × 3.
    const int n = 3, ow = (W + n - 1) / n, oh = (H + n - 1) / n;
    // Averages the pixels a block really has. The last column of blocks spans two pixels and the
    // last row one, so a fixed division by 9 would be wrong there.
    auto mean = [&](int bx, int by) {
      Px sum{};
      float count = 0;
      for (int y = by * n; y < std::min(by * n + n, H); ++y)
        for (int x = bx * n; x < std::min(bx * n + n, W); ++x) {
          for (int c = 0; c < 4; ++c) sum[c] += in.at(x, y)[c];
          count += 1;
        }
      for (auto& c : sum) c /= count;
      return sum;
    };
    expect_kind(env, 29, in, ow, oh, raw_block(ow, oh, {float(n)}), mean);
    // Kind 30 is fed the full picture and not the output of kind 29, so the check covers just its
    // own mapping: 3 × 3 output pixels repeat one input pixel.
    expect_kind(env, 30, in, W, H, raw_block(W, H, {float(n)}),
                [&](int x, int y) { return in.at(x / n, y / n); });
  }
  {
    SCOPED_TRACE("directional blur");
    // Four pairs of x and y, each with weight 0.25, so an area with no border nearby keeps its
    // level. Reads outside are transparent and pull the sum down.
    const std::vector<float> offsets = {0, 0, 2, 1, -1, 3, 4, 0};
    auto tab = table_texture(env, offsets);
    expect_kind(
        env, 31, in, W, H, raw_block(W, H, {4, 0.25f}),
        [&](int x, int y) {
          Px sum{};
          for (int i = 0; i < 4; ++i) {
            const Px p = in.zero(x - int(offsets[2 * i]), y - int(offsets[2 * i + 1]));
            for (int c = 0; c < 4; ++c) sum[c] += p[c] * 0.25f;
          }
          return sum;
        },
        tab);
  }
}

// ---- 8-bit edge cases and bad words ----

// A pass on one row of raw pixels with a raw second input, against the exact values.
struct RowCase {
  // Shown in the trace when the case fails, so it states the rule being tested.
  const char* what;
  std::uint32_t kind;
  std::vector<float> src;  // one row; empty for one transparent pixel
  std::vector<float> aux;  // one row, raw; empty for none
  std::vector<float> tab;
  // Row r goes to words 4r to 4r + 3. Ten rows or more would overwrite the words that raw_block
  // sets from 40 on. Vectors own their values, so a case can be stored and copied freely.
  std::vector<std::array<float, 4>> rows;  // k[0], k[1], …
  bool stage8;
  std::uint32_t ow;
  // Four values per output pixel, compared without tolerance, so they must be exact floats.
  std::vector<float> want;
};

void expect_rows(Env& env, const std::vector<RowCase>& cases) {
  // An empty list stands for one transparent pixel, since a texture cannot be 0 wide.
  auto pixels = [&](std::vector<float> v) {
    if (v.empty()) v.assign(4, 0.0f);
    return filled_texture<float>(env.gpu, std::uint32_t(v.size() / 4), 1, Format::Rgba32Float, v);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto block = raw_block(c.ow, 1, {}, c.stage8);
    for (std::size_t r = 0; r < c.rows.size(); ++r)
      set(block, int(r), {c.rows[r][0], c.rows[r][1], c.rows[r][2], c.rows[r][3]});
    // Stays null when the case has no second input, which is how the displacement case runs
    // without a map.
    Texture aux = nullptr;
    if (!c.aux.empty()) {
      aux = pixels(c.aux);
      // Marks the second input as raw and is set just when one is bound.
      block[42] = 1.0f;
    }
    const Texture tab = c.tab.empty() ? nullptr : table_texture(env, c.tab);
    const auto got = as_floats(env.run(c.kind, "fs", pixels(c.src), block,
                                       env.target(c.ow, 1, Format::Rgba32Float), tab, aux));
    // Stops the test on a length mismatch, so the loop below does not index past `want`.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << "value " << i;
  }
}

TEST(RenderOps, EdgeCasesAndBadWordsGiveDefinedResults) {
  Env env;
  // Ten ones, padded with zeros to a row of 33. With the first sample repeated, a million taps
  // over a flat 8 must therefore give 8 · 10 = 80.
  const std::vector<float> ten(10, 1.0f);
  const float nan = std::nanf("");
  // Node i of every channel's table is i / 2.
  std::vector<float> halves(1024);
  // Node 255 is 127.5, so a lookup at 255 that fell through to the next channel's node 0 would
  // show as 0.
  for (int i = 0; i < 1024; ++i) halves[i] = float(i % 256) * 0.5f;
  // clang-format off
  const std::vector<RowCase> cases = {
      {"normal at opacity 0.5 truncates 127.5", 25, {255, 255, 255, 255}, {0, 0, 0, 0}, {},
       {{0, 0.5f, 0, 0}}, true, 1, {127, 127, 127, 127}},
      {"dodge with a = 255 gives 255 without dividing", 25, {255, 0, 255, 0}, {17, 17, 0, 0}, {},
       {{15, 1, 0, 0}}, true, 1, {255, 17, 255, 0}},
      {"burn with a = 0 gives 0", 25, {0, 0, 0, 0}, {200, 3, 255, 0}, {}, {{16, 1, 0, 0}}, true, 1,
       {0, 0, 0, 0}},
      {"overlay with a layer of alpha 0 keeps the main frame and its alpha", 25, {10, 20, 30, 40},
       {200, 200, 200, 0}, {}, {{11, 1, 0, 0}}, true, 1, {10, 20, 30, 40}},
      {"overlay onto a transparent main frame takes the layer", 25, {10, 20, 30, 0},
       {200, 100, 50, 128}, {}, {{11, 1, 0, 0}}, true, 1, {200, 100, 50, 128}},
      {"an opacity that is not a number blends fully", 25, {10, 20, 30, 40}, {50, 60, 70, 80}, {},
       {{9, nan, 0, 0}}, true, 1, {60, 80, 100, 120}},
      {"a mode past the list keeps A", 25, {10, 20, 30, 40}, {50, 60, 70, 80}, {}, {{40, 1, 0, 0}},
       true, 1, {10, 20, 30, 40}},
      {"float lookup at 255 is node 255", 24, {255, 255, 255, 255}, {}, halves, {{1, 1, 1, 1}},
       false, 1, {127.5f, 127.5f, 127.5f, 127.5f}},
      {"mosaic of 5 columns by 2: the last column averages one", 29,
       {2, 2, 2, 2, 4, 4, 4, 4, 6, 6, 6, 6, 9, 9, 9, 9, 11, 11, 11, 11}, {}, {}, {{2}}, true, 3,
       {3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11}},
      {"mosaic with blocks of 0 takes each pixel", 29, {2, 2, 2, 2, 5, 5, 5, 5}, {}, {}, {{0}},
       true, 2, {2, 2, 2, 2, 5, 5, 5, 5}},
      {"directional blur of one branch at no offset rounds the input", 31,
       {2.5f, 3.5f, 7.4f, 200.6f}, {}, {0, 0}, {{1, 1}}, true, 1, {2, 4, 7, 201}},
      {"directional blur: a billion branches stop at the 16 pairs of one table row", 31,
       {8, 8, 8, 8}, {}, {0, 0}, {{1e9f, 1}}, true, 1, {128, 128, 128, 128}},
      {"directional blur: offsets of a billion read the transparent margin", 31, {8, 8, 8, 8}, {},
       {1e9f, -1e9f}, {{1, 1}}, true, 1, {0, 0, 0, 0}},
      {"blur: a million taps stop at the table", 21, {8, 8, 8, 8}, {}, ten,
       {{0, 1e6f, 0, 0}, {}, {1, 0, 0.5f, 1}}, false, 1, {80, 80, 80, 80}},
      {"backward blur with edge 0: nothing past the last sample", 21, {4, 4, 4, 4, 8, 8, 8, 8},
       {4, 4, 4, 4, 8, 8, 8, 8}, {1, 0.5f, 0.25f}, {{0, 2, 1, 0}, {1, 1, 1, 1}, {0, 0, 0.5f, 1}},
       false, 2, {8, 8, 8, 8, 8, 8, 8, 8}},
      {"backward blur with edge 1: the last sample repeated", 21, {4, 4, 4, 4, 8, 8, 8, 8},
       {4, 4, 4, 4, 8, 8, 8, 8}, {1, 0.5f, 0.25f}, {{0, 2, 1, 0}, {1, 1, 1, 1}, {1, 0, 0.5f, 1}},
       false, 2, {10, 10, 10, 10, 14, 14, 14, 14}},
      {"displacement without a map reads the clamped corner", 28, {1, 2, 3, 4, 5, 6, 7, 8}, {}, {},
       {}, true, 2, {1, 2, 3, 4, 1, 2, 3, 4}},
      {"shift by a billion with the edge reads the edge pixel", 26, {1, 2, 3, 4, 5, 6, 7, 8}, {},
       {}, {{1e9f, 0, -1e9f, 0}, {1e9f, 0, -1e9f, 0}, {1}}, true, 2, {1, 6, 3, 8, 1, 6, 3, 8}},
  };
  // clang-format on
  expect_rows(env, cases);
}

// ---- The compute blur ----

struct BlurCase {
  const char* what;
  // `nu` is the factor of the recursion, `ends` scales the first and last value of a line, and
  // `post` scales the result of both axes at once.
  float nu, ends, post;
  // Pixels added on each side before the recursion and cut off after it.
  int margin;
  // `edge` fills the margin with the nearest edge pixel instead of zeros; `round` asks for whole
  // codes at the end.
  bool edge, round;
  Px mask;
};

// The filter's recursion on the host over the padded frame, each step a + ν·b rounded once
// (`fused`) or twice; then the postscale, the clip and, when asked, lrintf. Channels outside
// the mask keep the input.
Pic host_blur(const Pic& in, const BlurCase& c, bool fused) {
  // Both axes run over the padded frame, because the columns need the margins that the row pass
  // has already blurred.
  const int m = c.margin, w = in.w + 2 * m, h = in.h + 2 * m;
  std::vector<float> b(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Px v = c.edge ? in.at(x - m, y - m) : in.zero(x - m, y - m);
      std::copy(v.begin(), v.end(), &b[(std::size_t(y) * w + x) * 4]);
    }
  // A recursion feeds each rounding error into the next value, so an exact match needs the same
  // roundings as the device.
  auto step = [&](float a, float prev) {
    if (fused) return std::fma(c.nu, prev, a);
    // The product is a float of its own and so rounded before the sum; in a single expression a
    // compiler could be free to fuse the two.
    const float product = c.nu * prev;
    return a + product;
  };
  // Runs in place on one row or column, channel by channel, with `first` and `stride` counted in
  // pixels. The line must hold at least one value.
  auto line = [&](std::size_t first, std::size_t stride, int n) {
    for (int ch = 0; ch < 4; ++ch) {
      auto at = [&](int i) -> float& { return b[(first + stride * i) * 4 + ch]; };
      // With ends = 1 / (1 − nu) a constant line stays constant: for nu = 0.5 and value a the
      // start becomes 2a, and a + 0.5 · 2a is 2a again. The last value is scaled the same way once
      // the forward run is done, since the backward run starts from its result.
      at(0) *= c.ends;
      for (int i = 1; i < n; ++i) at(i) = step(at(i), at(i - 1));
      at(n - 1) *= c.ends;
      for (int i = n - 1; i > 0; --i) at(i - 1) = step(at(i - 1), at(i));
    }
  };
  // Rows first, then columns. In exact arithmetic the order would not matter, but with rounding
  // another order would miss the bits compared later.
  for (int y = 0; y < h; ++y) line(std::size_t(y) * w, 1, w);
  for (int x = 0; x < w; ++x) line(x, w, h);
  Pic out{in.w, in.h, std::vector<float>(in.v.size())};
  for (int y = 0; y < in.h; ++y)
    for (int x = 0; x < in.w; ++x)
      for (int ch = 0; ch < 4; ++ch) {
        // Skips the margin, scales and clips. The clip comes before the rounding, so whole codes
        // stay in 0..255.
        float v = std::clamp(b[((std::size_t(y) + m) * w + x + m) * 4 + ch] * c.post, 0.0f, 255.0f);
        if (c.round) v = std::nearbyint(v);
        // A channel whose mask is at most 0.5 takes the input value, unclipped and unrounded.
        out.v[(std::size_t(y) * in.w + x) * 4 + ch] = c.mask[ch] > 0.5f ? v : in.at(x, y)[ch];
      }
  return out;
}

// The three dispatches of a chain from a raw frame handle, the output slot handed on to a kept
// raw result. Both forms of the steps: rounded once with the device's 64-bit floats, as the
// filter's fused multiply-add, and rounded twice without them; each equals the host's copy.
TEST(RenderOps, ComputeBlurFollowsTheFiltersRecursion) {
  Env env;
  const Pic src = random_pic(37, 23, 11);
  // Both are handles above the base, looked up among the textures held for the frame: one is put
  // there as input, the other is filled by the chain.
  const std::uint32_t in = fx::kHandleBase + 2, kept = fx::kHandleBase + 1;
  auto blur_words = [](double sigma) {
    // Derives the words from sigma. For sigma 2, lambda is 2, the root is 3 and nu is 2 / 4 = 0.5,
    // so ends is 2. These nu satisfy lambda · (1 − nu)² = nu, which makes nu / lambda the scale
    // that brings one axis back to level 1.
    const double lambda = sigma * sigma / 2;
    const double dnu = (1 + 2 * lambda - std::sqrt(1 + 4 * lambda)) / (2 * lambda);
    const float post = float(dnu / lambda);
    // Squared because one postscale serves both axes: for sigma 2 it is 0.25² = 0.0625, which
    // undoes the gain of 2 from each of the four runs.
    return std::array<float, 3>{float(dnu), float(1 / (1 - dnu)), post * post};
  };
  const auto s2 = blur_words(2), s8 = blur_words(8), s30 = blur_words(30);
  // clang-format off
  const std::vector<BlurCase> cases = {
      {"sigma 2, zero margin, unrounded", s2[0], s2[1], s2[2], 6, false, false, {1, 1, 1, 1}},
      {"sigma 8, edge margin, unrounded, two channels", s8[0], s8[1], s8[2], 5, true, false,
       {1, 0, 1, 0}},
      {"sigma 30 past the frame, no margin", s30[0], s30[1], s30[2], 0, true, true, {1, 1, 1, 1}},
      {"nu 0 scales the input and clips it", 0, 1, 2, 3, false, false, {1, 1, 1, 1}},
  };
  // clang-format on
  ASSERT_TRUE(env.gpu.device.has_float64()) << "lavapipe has 64-bit floats";
  for (bool float64 : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (float64 ? ", 64-bit floats" : ", 32-bit floats"));
      fx::FxOp blur;
      blur.input = in;
      // The order is the layout the three dispatches read: padded size, margin, recursion words,
      // the two flags, then the channel mask.
      const float words[] = {float(src.w + 2 * c.margin),
                             float(src.h + 2 * c.margin),
                             float(c.margin),
                             c.nu,
                             c.ends,
                             c.post,
                             c.edge ? 1.0f : 0.0f,
                             c.round ? 1.0f : 0.0f,
                             c.mask[0],
                             c.mask[1],
                             c.mask[2],
                             c.mask[3]};
      std::copy(std::begin(words), std::end(words), blur.uni);
      // Copies of one op, so the three dispatches get the same words and input; kind, output and
      // the fourth pass are set afterwards.
      std::vector<fx::FxOp> passes(4, blur);
      passes[0].kind = 40;
      passes[1].kind = 41;
      passes[2].kind = 42;
      passes[2].output = 3;
      // Replaced by a fresh op, because the fourth pass is a kind 20 draw that must not inherit
      // the blur's words. It takes output slot 3 and writes the kept handle.
      passes[3] = fx::FxOp{};
      passes[3].kind = 20;
      passes[3].input = 3;
      passes[3].output = kept;

      fx::Res res(env.pool);
      res.held[in] = upload(env, src);
      auto enc = env.gpu.device.create_encoder().value();
      auto done = fx::run_chain(env.gpu, env.kit, enc, passes, 1, 0, false,
                                env.target(src.w, src.h, Format::Rgba32Float), res);
      ASSERT_TRUE(done) << done.error();
      ASSERT_TRUE(env.gpu.queue.submit(std::move(enc)));
      // The kept texture is read before finish, which clears the held results. A pixel is 16
      // bytes: four 32-bit floats.
      const auto got = as_floats(fx::read_texture_blocking(env.gpu, res.held[kept], 16).value());
      res.finish();
      // The flag is the device's own choice in the first round and the forced one in the second;
      // the check shows that the chain left it alone.
      EXPECT_EQ(env.kit.cs->float64, float64);
      const Pic want = host_blur(src, c, float64);
      int bad = 0;
      // Equality to the last bit, reported for the first five values. i / 4 is the pixel and i % 4
      // its channel.
      for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != want.v[i] && bad++ < 5)
          ADD_FAILURE() << "at " << i / 4 % src.w << "," << i / 4 / src.w << " channel " << i % 4
                        << ": " << got[i] << ", want " << want.v[i];
    }
    // The same chains once more with the modules a device without 64-bit floats takes.
    env.kit.cs->float64 = false;
    // Pipelines built in the first round use the 64-bit form, and a cached one would be reused
    // despite the new flag.
    env.kit.cs->pipelines.clear();
  }
}

// ---- Keying, generators, placement, rotation and feathering ----

TEST(RenderOps, LayerKindsMatchTheHostReference) {
  Env env;
  // A layer rotated by 0.4 rad and scaled by 1.3 around a point, at half opacity, bilinear on
  // premultiplied colour over the input.
  const Pic base = random_pic(9, 7, 3), layer = random_pic(6, 5, 4);
  // The map runs from output to layer, so the scale divides: a layer enlarged 1.3 times moves by 1
  // / 1.3 of a pixel for each output pixel.
  const float ca = std::cos(0.4f) / 1.3f, sa = std::sin(0.4f) / 1.3f;
  const float a = ca, b = sa, c = -sa, d = ca, e = 1.0f, f = -0.5f;
  auto aux = upload(env, layer);
  fx::Block block = raw_block(9, 7, {1, 0, 0, 0});
  set(block, 1, {a, b, c, d});
  set(block, 2, {e, f, 0.5f, 1});
  block[42] = 1.0f;
  expect_kind(
      env, 37, base, 9, 7, block,
      [&](int x, int y) {
        // Mapped from pixel centre to pixel centre; the 0.5 taken off at the end turns the
        // position back into an index for the four neighbours.
        const float sx = a * (x + 0.5f) + b * (y + 0.5f) + e - 0.5f;
        const float sy = c * (x + 0.5f) + d * (y + 0.5f) + f - 0.5f;
        const int ix = int(std::floor(sx)), iy = int(std::floor(sy));
        const float fx = sx - ix, fy = sy - iy;
        Px m{};
        // Bit 0 of n selects the right neighbour and bit 1 the lower one; the weights follow the
        // same bits and add up to 1.
        for (int n = 0; n < 4; ++n) {
          const Px v = layer.zero(ix + (n & 1), iy + (n >> 1));
          const float w = ((n & 1) ? fx : 1 - fx) * ((n >> 1) ? fy : 1 - fy);
          // Colours are weighted by their alpha, so a nearly transparent neighbour hardly tints
          // the result. Neighbours outside the layer add nothing, which fades its border.
          for (int ch = 0; ch < 3; ++ch) m[ch] += w * v[ch] * v[3] / 255.0f;
          m[3] += w * v[3];
        }
        Px s{};
        // Back to straight colour. Where no neighbour has alpha the colour stays 0 and the
        // division is skipped.
        if (m[3] > 0)
          for (int ch = 0; ch < 3; ++ch) s[ch] = m[ch] / (m[3] / 255.0f);
        // Opacity scales alpha alone, after the division, since the colour is straight by then.
        s[3] = m[3] * 0.5f;
        const Px dd = base.at(x, y);
        const float sa1 = s[3] / 255, da = dd[3] / 255, oa = sa1 + da * (1 - sa1);
        // With both layers transparent the base colour is kept at alpha 0, instead of a division
        // by 0.
        if (oa <= 0) return Px{dd[0], dd[1], dd[2], 0};
        Px o;
        for (int ch = 0; ch < 3; ++ch) o[ch] = (s[ch] * sa1 + dd[ch] * da * (1 - sa1)) / oa;
        o[3] = 255 * oa;
        return o;
      },
      nullptr, aux, nullptr, 1e-3f);

  // Feathering down a column with transparent edges, five weights.
  const Pic mask = random_pic(4, 9, 5);
  // Weights by distance from the centre, the outer four used on both sides: 0.3 + 2 · 0.35 = 1, so
  // an area away from the edges keeps its level.
  const std::vector<float> wts = {0.3f, 0.2f, 0.1f, 0.04f, 0.01f};
  expect_kind(
      env, 39, mask, 4, 9, raw_block(4, 9, {1, 4, 0}),
      [&](int x, int y) {
        Px s{};
        for (int i = -4; i <= 4; ++i) {
          // Rows above and below the mask read as 0, so the result falls off near the top and
          // bottom.
          const Px v = mask.zero(x, y + i);
          for (int ch = 0; ch < 4; ++ch) s[ch] += wts[std::abs(i)] * v[ch];
        }
        for (auto& v : s) v = std::clamp(v, 0.0f, 255.0f);
        return s;
      },
      table_texture(env, wts));

  // A linear gradient of three stops, the middle one off centre.
  const std::vector<float> stops = {0, 0, 0, 255, 255, 0.3f, 255, 0, 0, 128, 1, 0, 40, 250, 0};
  // Word 0 is the linear form and word 1 the stop count. A stop takes five floats in the table:
  // its position, then four channel codes.
  fx::Block grad = raw_block(11, 3, {1, 3});
  set(grad, 1, {1, 0, 10, 2});
  expect_kind(
      env, 34, random_pic(11, 3, 6), 11, 3, grad,
      [&](int x, int y) {
        const float tx = x + 0.5f - 1, ty = y + 0.5f;
        // Projects the pixel centre onto the line from (1, 0) to (10, 2), whose direction is (9,
        // 2) and squared length 85. Pixel (0, 0) gives −3.5 / 85, clamped to 0.
        const float t = std::clamp((tx * 9 + ty * 2) / 85.0f, 0.0f, 1.0f);
        // Picks the last stop at or before t: t = 0.2 gives segment 0, t = 0.3 already segment 1,
        // and t = 1 the final stop without mixing.
        const int lo = t >= 1 ? 2 : t >= 0.3f ? 1 : 0;
        if (lo == 2) return Px{0, 40, 250, 0};
        // g is the share of the way through the segment, so the off-centre stop makes the first
        // segment steeper than the second.
        const float p0 = stops[5 * lo], p1 = stops[5 * lo + 5], g = (t - p0) / (p1 - p0);
        Px o;
        for (int ch = 0; ch < 4; ++ch)
          o[ch] = stops[5 * lo + 1 + ch] * (1 - g) + stops[5 * lo + 6 + ch] * g;
        return o;
      },
      table_texture(env, stops));
}

TEST(RenderOps, LayerKindsEdgeCasesGiveDefinedResults) {
  Env env;
  const float nan = std::nanf("");
  // From transparent black to an opaque colour. Halfway gives 100, 50, 20 and alpha 127.5, rounded
  // to 128; a quarter of the way gives 50, 25, 10 and 63.75, rounded to 64. The radial case
  // reaches that quarter because its distance 0.25 is divided by 1.
  const std::vector<float> two_stops = {0, 0, 0, 0, 0, 1, 200, 100, 40, 255};
  // clang-format off
  const std::vector<RowCase> cases = {
      {"conversion writes 0 first and passes alpha", 32, {255, 0, 0, 77}, {}, {},
       {{0}, {-4865, -9528, 14392}, {14392, -12061, -2332}, {18652, -37159968}}, true, 1,
       {0, 85, 255, 77}},
      {"float mixer: the sum of products, clamped, alpha kept", 32, {100, 50, 10, 9}, {}, {},
       {{1}, {1, 1, 1}, {-1, 0, 0}, {0.5f, 0.5f, 0}}, false, 1, {160, 0, 75, 9}},
      {"linear with equal ends: t = 0, the first stop", 34, {9, 9, 9, 9}, {}, two_stops,
       {{1, 2}, {3, 3, 3, 3}}, true, 1, {0, 0, 0, 0}},
      {"radial with equal ends divides by 1", 34, {9, 9, 9, 9}, {}, two_stops,
       {{2, 2}, {0.25f, 0.5f, 0.25f, 0.5f}}, true, 1, {50, 25, 10, 64}},
      {"conic at the end point's own angle: t = 0", 34, {9, 9, 9, 9}, {}, two_stops,
       {{3, 2}, {-9.5f, 0.5f, 20, 0.5f}}, true, 1, {0, 0, 0, 0}},
      {"two stops mix in straight alpha", 34, {9, 9, 9, 9}, {}, two_stops,
       {{1, 2}, {0, 0, 1, 0}}, true, 1, {100, 50, 20, 128}},
      {"a stop count past the table stops at its padded row: the zero stops there", 34,
       {9, 9, 9, 9}, {}, two_stops, {{1, 1e9f}, {0, 0, 1, 0}}, true, 1, {0, 0, 0, 0}},
      {"rotation keeps a one-pixel border and nothing farther", 38, {},
       {10, 20, 30, 40, 50, 60, 70, 80}, {}, {{65536, 0, 2, 1}, {-2, 0, 0, 0}}, true, 6,
       {0, 0, 0, 0, 10, 20, 30, 40, 10, 20, 30, 40, 50, 60, 70, 80, 50, 60, 70, 80, 0, 0, 0, 0}},
      {"rotation by an angle that is not a number draws nothing", 38, {},
       {10, 20, 30, 40, 50, 60, 70, 80}, {}, {{nan, nan, 2, 1}, {nan, 0, 0, 0}}, true, 2,
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"key with blend 0: a hard matte, 255 past the similarity", 33,
       {0, 100, 100, 0, 0, 200, 100, 0, 0, 100, 100, 0, 0, 100, 100, 0, 0, 100, 100, 0}, {}, {},
       {{100, 100, 0.02f, 0}, {1}}, true, 5,
       {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"feathering with L = 0 multiplies by w0", 39, {10, 20, 30, 40}, {}, {0.5f}, {{0, 0, 0}},
       true, 1, {5, 10, 15, 20}},
      {"feathering: a million taps stop at the table", 39, {8, 8, 8, 8}, {}, {0.5f, 0.25f},
       {{0, 1e6f, 1}}, true, 1, {8, 8, 8, 8}},
      {"placement with a map that is not a number leaves the base", 37, {1, 2, 3, 4},
       {200, 200, 200, 255}, {}, {{1, 0}, {nan, nan, nan, nan}, {nan, nan}}, true, 1,
       {1, 2, 3, 4}},
  };
  // clang-format on
  expect_rows(env, cases);
}

// The scaler's two halves on words a page would not send as well as on those it does: one tap
// and pairs of pixels give the scaler's integers; positions and tap counts stay within the
// input and the table; empty filters and an alpha past its byte give defined codes.
TEST(RenderOps, ScalingHalvesGiveTheScalersIntegers) {
  Env env;
  const float nan = std::nanf("");
  // Shared by the cases of kind 43, which place the rows after the row of filter counts, in the
  // order Y, U, V.
  const std::array<float, 4> y_row = {8414, 16519, 3208}, u_row = {-4865, -9528, 14392},
                             v_row = {14392, -12061, -2332};
  const std::array<float, 4> to_rgb = {9539, 8192, 13075, -6660}, to_rgb2 = {-3209, 16525};
  // Two pixels that differ in each channel, so a result drawn from the wrong one is visible.
  const std::vector<float> two = {10, 200, 30, 40, 250, 5, 128, 255};
  // One pixel in the scaler's 15-bit form, to which the second half must answer with black. Its
  // alpha of 32767 is the value that would run past one byte.
  const std::vector<float> black = {2048, 16384, 16384, 32767};
  // clang-format off
  const std::vector<RowCase> cases = {
      {"one tap: the 15-bit Y, U, V and A of each pixel", 43, two, {},
       {0, 16384, 1, 16384, 0, 16384, 1, 16384}, {{1, 1, 0, 4}, y_row, u_row, v_row}, true, 2,
       {15658, 10436, 7250, 5140, 12192, 18642, 29038, 32766}},
      {"a float project takes the same integers of the codes", 43, two, {},
       {0, 16384, 1, 16384, 0, 16384, 1, 16384}, {{1, 1, 0, 4}, y_row, u_row, v_row}, false, 2,
       {15658, 10436, 7250, 5140, 12192, 18642, 29038, 32766}},
      {"pairs: the chroma of the two pixels' sum", 43, two, {}, {0, 16384, 0, 16384},
       {{1, 1, 1, 2}, y_row, u_row, v_row}, true, 1, {15658, 14540, 18144, 5140}},
      {"positions before, far past and not a number clamp into the row", 43, two, {},
       {-5, 16384, 1e9f, 16384, nan, 16384}, {{1, 0, 0, 6}, y_row, u_row, v_row}, true, 3,
       {15658, 0, 0, 5140, 12192, 0, 0, 32766, 15658, 0, 0, 5140}},
      {"a 0-wide filter sums nothing", 43, two, {}, {}, {{0, 0, 0, 0}, y_row, u_row, v_row},
       true, 1, {0, 0, 0, 0}},
      {"a million taps stop at the table", 43, two, {}, {0, 16384},
       {{1e6f, 1e6f, 0, 0}, y_row, u_row, v_row}, true, 1, {15658, 10436, 7250, 5140}},
      {"alpha with bit 8 set is clamped to 255", 44, black, {}, {0, 4096},
       {{1, 1}, to_rgb, to_rgb2}, true, 1, {0, 0, 0, 255}},
      {"alpha below zero is clamped to 0", 44, {2048, 16384, 16384, -100}, {}, {0, 4096},
       {{1, 1}, to_rgb, to_rgb2}, true, 1, {0, 0, 0, 0}},
      {"a 0-wide filter gives the codes of empty sums", 44, black, {}, {},
       {{0, 1}, to_rgb, to_rgb2}, true, 1, {0, 136, 0, 0}},
      {"a million taps and rows stop at the table and the input", 44, black, {}, {0, 4096},
       {{1e6f, 1e6f}, to_rgb, to_rgb2}, true, 1, {0, 0, 0, 255}},
  };
  // clang-format on
  expect_rows(env, cases);
}

// The motion blur repeats the placement's sampling: one sample gives the placement's codes, a
// sample count far past the table takes the five maps one table row holds, and outside its
// rectangle the base stays.
TEST(RenderOps, MotionBlurOfOneSampleIsThePlacement) {
  Env env;
  const Pic base = random_pic(9, 7, 7, true), layer = random_pic(6, 5, 8, true);
  auto aux = upload(env, layer);
  // Six numbers in the order the placement reads them: four for the matrix, then the shift. The
  // blur finds them in its table in that order.
  struct Map {
    const char* what;
    std::array<float, 6> m;
  };
  const std::vector<Map> maps = {{"shift", {1, 0, 0, 1, -1.25f, 0.5f}},
                                 {"rotation and scale", {0.8f, 0.35f, -0.35f, 0.8f, 0.3f, -1}},
                                 {"mirror", {-1, 0, 0, 1, 6.5f, 0}}};
  for (const auto& m : maps) {
    SCOPED_TRACE(m.what);
    // Both values of the placement's last word run, so the two kinds must agree on how it is used.
    for (float alpha : {0.0f, 1.0f}) {
      auto placed = raw_block(9, 7, {1, 0, 0, 0}, true);
      set(placed, 1, {m.m[0], m.m[1], m.m[2], m.m[3]});
      set(placed, 2, {m.m[4], m.m[5], 0.6f, alpha});
      placed[42] = 1.0f;
      // The placement's own output serves as reference, so the test needs no host copy of the
      // sampling; compared as bytes, the two must match to the last bit.
      const auto want = env.run(37, "fs", upload(env, base), placed,
                                env.target(9, 7, Format::Rgba32Float), nullptr, aux);
      std::vector<std::uint8_t> five;
      // The order matters: the result for 5 is saved and then compared with the one for a million.
      // A table row of 33 floats holds five maps of six, so both counts must end at the same five.
      // Four of them are the zero padding.
      for (float n : {1.0f, 5.0f, 1e6f}) {
        auto blurred = raw_block(9, 7, {n, 0, 0, 0}, true);
        set(blurred, 1, {0.6f, alpha});
        set(blurred, 2, {-1e9f, -1e9f, 1e9f, 1e9f});
        blurred[42] = 1.0f;
        const auto got =
            env.run(45, "fs", upload(env, base), blurred, env.target(9, 7, Format::Rgba32Float),
                    table_texture(env, {m.m.begin(), m.m.end()}), aux);
        if (n == 5.0f) five = got;
        // For 5 samples the result is compared with itself, as that run just supplies the
        // reference for the next one.
        EXPECT_EQ(got, n == 1e6f   ? five
                       : n == 1.0f ? want
                                   : got)
            << "samples " << n << " alpha factor " << alpha;
      }
    }
  }
  // A rectangle of the left half: the right half is the input as is.
  auto half = raw_block(9, 7, {1, 0, 0, 0}, true);
  set(half, 2, {0, 0, 4, 7});
  half[42] = 1.0f;
  // The map is the identity; the rectangle alone decides what is compared below.
  const auto got =
      as_floats(env.run(45, "fs", upload(env, base), half, env.target(9, 7, Format::Rgba32Float),
                        table_texture(env, {1, 0, 0, 1, 0, 0}), aux));
  // Begins at column 5 and so leaves out column 4, which touches the rectangle's edge. From there
  // on the input must come through exactly.
  for (int y = 0; y < 7; ++y)
    for (int x = 5; x < 9; ++x)
      for (int c = 0; c < 4; ++c)
        EXPECT_EQ(got[(std::size_t(y) * 9 + x) * 4 + c], base.at(x, y)[c]) << x << "," << y;
}

}  // namespace
