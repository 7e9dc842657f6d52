// The colour effects' float formulas, and the 8-bit forms of the kinds that have one formula in
// every mode (levels, balance, vignette), against references computed here on the host; then
// the edge cases and bad input as one table. The 8-bit forms that stand for ffmpeg filters are
// checked against ffmpeg itself (colour_test.py).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "gpu_helpers.h"
#include "pass_env.h"

namespace {

using namespace render;
using gpu_helpers::filled_texture;
using pass_env::as_floats;
using pass_env::Env;
using pass_env::half_ulp;

using Px = std::array<double, 4>;
using K = std::vector<std::array<float, 4>>;

double clamp01(double v) {
  return std::clamp(v, 0.0, 1.0);
}
// A base of zero or less gives 0. std::pow would give NaN for a negative base with a fractional
// exponent, and 1 for 0 to the power 0.
double spow(double x, double e) {
  return x <= 0 ? 0.0 : std::pow(x, e);
}

// The block of a core pass: k rows, the 8-bit flag and the mode word.
fx::Block block_of(const K& k, std::uint32_t w, std::uint32_t h, float mode, bool stage8) {
  // Row i fills floats 4i to 4i + 3, and slots not written here stay zero. Ten rows end at float
  // 39; an eleventh would have its first value overwritten by the 8-bit flag at 40.
  fx::Block b{};
  for (std::size_t i = 0; i < k.size(); ++i)
    for (int c = 0; c < 4; ++c) b[4 * i + c] = k[i][c];
  b[40] = stage8 ? 1.0f : 0.0f;
  b[44] = float(w);
  b[45] = float(h);
  b[47] = mode;
  return b;
}

// ---- Host references of the float formulas ----

struct Tables {
  // A row samples one curve at 33 evenly spaced points from 0 to 1, and rows follow one another
  // without gaps.
  std::vector<float> nodes;  // 33 a row
  // Reads a curve with linear interpolation between neighbouring nodes. For x = 0.51, q is 16.32,
  // so the result is 0.68 of node 16 plus 0.32 of node 17. The index stops at 31 so that x = 1
  // gives node 32 its full weight and does not read into the next row. A negative row, or a node
  // past the table's end, counts as zero.
  double at(int row, double x) const {
    const double q = clamp01(x) * 32.0;
    const int i = std::min(int(std::floor(q)), 31);
    auto n = [&](int j) {
      const std::size_t at = std::size_t(row) * 33 + j;
      return row >= 0 && at < nodes.size() ? double(nodes[at]) : 0.0;
    };
    return n(i) * (1.0 - (q - i)) + n(i + 1) * (q - i);
  }
};

// Returns hue in sixths of a turn, then saturation and value. When red is the largest channel and
// blue exceeds green the hue comes out negative, so callers add a whole turn: (1, 0, 0.5) gives
// -0.5, which kind 5 turns into -30 and then 330 degrees.
std::array<double, 3> hsv_sector(const Px& c) {
  const double mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
  const double d = mx - mn;
  double h = 0;
  // A grey has no spread to divide by; its hue stays 0.
  if (d > 1e-9) {
    if (mx == c[0])
      h = std::fmod((c[1] - c[2]) / d, 6.0);
    else if (mx == c[1])
      h = (c[2] - c[0]) / d + 2.0;
    else
      h = (c[0] - c[1]) / d + 4.0;
  }
  return {h, mx > 1e-9 ? d / mx : 0.0, mx};
}

// Takes hue in turns, not in the sixths that hsv_sector returns. At h = 1/3, i is 2 and f is 0, so
// P and T are equal and the result is (P, v, P), a green.
std::array<double, 3> hsv_to_rgb(double h, double s, double v) {
  const double i = std::floor(6 * h), f = 6 * h - i;
  const double P = v * (1 - s), Q = v * (1 - f * s), T = v * (1 - (1 - f) * s);
  // The double modulo brings a negative sector, or sector 6 from h = 1, back into 0 to 5.
  switch (((int(i) % 6) + 6) % 6) {
    case 0:
      return {v, T, P};
    case 1:
      return {Q, v, P};
    case 2:
      return {P, v, T};
    case 3:
      return {P, Q, v};
    case 4:
      return {T, P, v};
    default:
      return {v, P, Q};
  }
}

// Computes one pixel in double precision, with colour not multiplied by alpha. Rows of k are
// indexed without a check, so a case must supply the rows its kind reads. Alpha passes through
// from c except in kind 7, and a kind with no branch returns c unchanged.
Px reference(int kind, const K& k, const Tables& t, const Px& c, const Px& over) {
  Px o = c;
  switch (kind) {
    case 1: {
      // Kind 1 runs gain, contrast, matrix and curves in this order. Clamping after each step is
      // part of the formula: what a gain pushes above 1 is lost and a lower contrast cannot bring
      // it back.
      for (int i = 0; i < 3; ++i) o[i] = clamp01(c[i] * k[0][i]);
      // Contrast turns about 0.5: with k[0][3] = 0.25, an input of 0.7 becomes 0.5 + 0.2 × 1.25 =
      // 0.75.
      if (k[0][3] != 0)
        for (int i = 0; i < 3; ++i) o[i] = clamp01((o[i] - 0.5) * (1.0 + k[0][3]) + 0.5);
      if (k[1][3] > 0.5) {
        // The matrix needs the old values of all three channels, and o is overwritten as the loop
        // runs.
        const Px v = o;
        for (int i = 0; i < 3; ++i)
          o[i] = clamp01(k[1 + i][0] * v[0] + k[1 + i][1] * v[1] + k[1 + i][2] * v[2]);
      }
      // k[3][3] is the table row for red; green and blue take the two rows after it.
      if (k[2][3] > 0.5)
        for (int i = 0; i < 3; ++i) o[i] = clamp01(t.at(int(k[3][3]) + i, o[i]));
      break;
    }
    case 2: {
      auto [h6, s, v] = hsv_sector(c);
      double h = h6 / 6.0;
      if (h < 0) h += 1.0;
      // Three rows starting at k[0][0] hold the hue, saturation and value curves, all read at the
      // pixel's original hue. A node of 0.5 changes nothing.
      const int r = int(k[0][0]);
      // A smooth ramp from 0 at grey to 1 at saturation k[0][1] holds the effect back where hue is
      // ill-defined. With k[0][1] = 0.1 and s = 0.05, e is 0.5 and hw is 0.25 × 2 = 0.5.
      const double e = std::clamp(s / k[0][1], 0.0, 1.0), hw = e * e * (3 - 2 * e);
      const double dh = (t.at(r, h) - 0.5) * 2 * hw;
      // At full weight a node of 1 doubles the saturation or value, and a node of 0 takes it to
      // zero.
      const double S = 1 + (2 * t.at(r + 1, h) - 1) * hw, V = 1 + (2 * t.at(r + 2, h) - 1) * hw;
      // dh runs from -1 to 1 for nodes within 0 to 1, so the hue moves by at most half a turn; the
      // floor below wraps it into one turn.
      double nh = h + dh / 2;
      nh -= std::floor(nh);
      auto rgb = hsv_to_rgb(nh, clamp01(s * S), clamp01(v * V));
      for (int i = 0; i < 3; ++i) o[i] = clamp01(rgb[i]);
      break;
    }
    case 3:
      // The set shared by all channels (0) comes first and the channel's own (ch + 1) works on its
      // result, so swapping them changes the output. Row k[set] holds input low, input high,
      // exponent and output low; k[4][set] is output high.
      for (int ch = 0; ch < 3; ++ch)
        for (int set : {0, ch + 1}) {
          // k[5] switches sets on. In the levels case k[5][3] is 0, so blue gets the shared set
          // alone.
          if (!(k[5][set] > 0.5)) continue;
          const auto& s = k[set];
          // With the levels case's shared set, 0.5 gives tt = 0.4 / 0.8 = 0.5, the power 1/1.4
          // makes that about 0.61, and the output is 0.05 + 0.9 × 0.61, about 0.60. The two input
          // limits must differ, since their difference is the divisor.
          const double tt = clamp01((o[ch] - s[0]) / (s[1] - s[0]));
          // A set flag in k[6] skips the power and leaves a straight line.
          const double g = k[6][set] > 0.5 ? tt : spow(tt, s[2]);
          o[ch] = s[3] + (k[4][set] - s[3]) * g;
        }
      for (int i = 0; i < 3; ++i) o[i] = clamp01(o[i]);
      break;
    case 4:
      // Multiply, add, then raise to a power, with a clamp before the power. For red in the
      // balance case, 0.5 becomes 0.5 × 1.2 - 0.05 = 0.55, and 0.55 to the power 0.8 is about
      // 0.62.
      for (int i = 0; i < 3; ++i) o[i] = clamp01(spow(clamp01(c[i] * k[0][i] + k[1][i]), k[2][i]));
      break;
    case 5: {
      auto [h6, s, v] = hsv_sector(c);
      double h = h6 * 60;
      if (h < 0) h += 360;
      double dh = std::fabs(h - k[0][1]);
      // Takes the shorter way round the hue circle: hue 350 against a centre of 25 differs by 325,
      // which becomes 35.
      if (dh > 180) dh = 360 - dh;
      const double z = dh / k[0][2], skin = std::exp(-z * z);
      // Weaker colours get more of the effect. k[0][3] sets how far hues near k[0][1] are spared:
      // at 1, a hue exactly there gets none of it.
      const double w = (1 - s) * (1 - k[0][3] * skin);
      const double lum = k[1][0] * c[0] + k[1][1] * c[1] + k[1][2] * c[2];
      // The floor at 0 stops a strong negative amount at grey; below it, colours would turn into
      // their opposites.
      const double m = std::max(0.0, 1 + k[0][0] * w);
      for (int i = 0; i < 3; ++i) o[i] = clamp01(lum + (c[i] - lum) * m);
      break;
    }
    case 6: {
      const double a = k[0][1];
      const double lum = clamp01(k[4][0] * c[0] + k[4][1] * c[1] + k[4][2] * c[2]);
      for (int i = 0; i < 3; ++i) {
        double tt;
        // k[0][0] is the number of stops, 2 or 3, sent as a float and so compared with 2.5. With
        // three stops, lum 0.75 lies halfway from the second to the third: the tritone's red is
        // 0.6 + 0.4 × 0.5 = 0.8.
        if (k[0][0] < 2.5)
          tt = k[1][i] + (k[2][i] - k[1][i]) * lum;
        else if (lum < 0.5)
          tt = k[1][i] + (k[2][i] - k[1][i]) * 2 * lum;
        else
          tt = k[2][i] + (k[3][i] - k[2][i]) * (2 * lum - 1);
        // The tint is clamped before it is mixed with the input by strength a, and the mix is
        // clamped again.
        o[i] = clamp01(clamp01(tt) * a + c[i] * (1 - a));
      }
      break;
    }
    case 7: {
      // Lays the second picture over the pixel. Both carry straight alpha, so the weighted sum is
      // divided by the combined alpha, and the early return keeps a fully transparent pair from
      // dividing by zero. This kind reads no rows of k.
      const double A = over[3] + c[3] * (1 - over[3]);
      if (A <= 0) return {0, 0, 0, 0};
      for (int i = 0; i < 3; ++i)
        o[i] = clamp01((over[i] * over[3] + c[i] * c[3] * (1 - over[3])) / A);
      o[3] = A;
      break;
    }
  }
  return o;
}

// One effect setting. The rows in k go unchanged to both block_of and reference, so the shader and
// the host work from the same numbers.
struct Case {
  const char* what;
  int kind;
  K k;
};

std::vector<Case> cases() {
  const float skin = 25.0f;
  return {
      {"colour: gain, contrast, matrix, curves",
       1,
       {{1.3f, 0.7f, 1.1f, 0.25f},
        {0.8f, 0.15f, 0.05f, 1},
        {0.1f, 0.85f, 0.05f, 1},
        {0.05f, 0.2f, 0.75f, 0},
        {1, 1.25f}}},
      {"colour: curves only, from row 1", 1, {{1, 1, 1, 0}, {}, {0, 0, 0, 1}, {0, 0, 0, 1}}},
      {"hue curves", 2, {{0, 0.1f}}},
      {"levels: all and per channel, a gamma",
       3,
       {{0.1f, 0.9f, 1 / 1.4f, 0.05f},
        {0.0f, 0.83f, 1.0f, 0.0f},
        {0.2f, 1.0f, 1 / 0.7f, 0.11f},
        {0.05f, 0.95f, 1.0f, 0.0f},
        {0.95f, 1.0f, 0.91f, 1.0f},
        {1, 1, 1, 0},
        {0, 1, 0, 1}}},
      {"balance", 4, {{1.2f, 0.9f, 1.05f}, {-0.05f, 0.03f, 0.0f}, {0.8f, 1.0f, 1.3f}}},
      {"vibrance", 5, {{0.6f, skin, 30.0f, 0.7f}, {0.2126f, 0.7152f, 0.0722f}}},
      {"vibrance, negative", 5, {{-0.8f, skin, 30.0f, 0.0f}, {0.2126f, 0.7152f, 0.0722f}}},
      {"tint, two stops",
       6,
       {{2, 0.6f}, {0.1f, 0.0f, 0.2f}, {1.0f, 0.9f, 0.6f}, {}, {0.2126f, 0.7152f, 0.0722f}}},
      {"tritone",
       6,
       {{3, 0.8f},
        {0.1f, 0.0f, 0.2f},
        {0.6f, 0.5f, 0.3f},
        {1.0f, 0.95f, 0.9f},
        {0.2126f, 0.7152f, 0.0722f}}},
      {"vignette", 7, {}},
  };
}

// Env is declared first because the textures are made from its gpu, and members are destroyed in
// reverse order, so the textures go before it. The generators have fixed seeds, so each run checks
// the same values.
struct Fixture {
  Env env;
  static constexpr std::uint32_t W = 37, H = 23;
  Tables tables;
  Texture tab, aux;
  std::vector<std::uint8_t> over;
  Fixture() {
    std::mt19937 gen(17);
    std::uniform_real_distribution<float> u(0, 1);
    // Curves near the identity, as a grade has them: steep random ones would multiply the
    // float rounding of their input past what the test can tell from a fault.
    tables.nodes.resize(33 * 4);
    for (std::size_t i = 0; i < tables.nodes.size(); ++i)
      tables.nodes[i] = float(i % 33) / 32.0f + 0.05f * (u(gen) - 0.5f);
    tab = filled_texture<float>(env.gpu, 33, 4, Format::R32Float, tables.nodes);
    // The bytes stay on the host as well, so that over_at gives the reference the same pixels the
    // shader reads from aux.
    over = gpu_helpers::random_bytes(W * H * 4, 23);
    aux = filled_texture<std::uint8_t>(env.gpu, W, H, Format::Rgba8Unorm, over);
  }
  Px over_at(std::uint32_t i) const {
    return {over[i * 4] / 255.0, over[i * 4 + 1] / 255.0, over[i * 4 + 2] / 255.0,
            over[i * 4 + 3] / 255.0};
  }
};

// Exactly representable as halves: n/1024.
std::uint16_t half_bits(float v) {
  // Zero needs its own path: frexp gives it exponent 0, which the formula below would encode as
  // 0.5.
  if (v == 0) return 0;
  int e;
  const float m = std::frexp(v, &e);  // v = m·2^e, m in [0.5, 1)
  // 0.75 has m = 0.75 and e = 0, so the exponent field is 14 and the fraction is 1536 & 1023 =
  // 512, giving 0x3A00. The smallest nonzero input, 1/1024, still gets exponent 5, so subnormals
  // are not needed; negative values are not handled.
  return static_cast<std::uint16_t>(((e + 14) << 10) | (int(std::ldexp(m, 11)) & 1023));
}

TEST(RenderColour, FloatFormulasMatchTheHostReference) {
  Fixture f;
  constexpr auto W = Fixture::W, H = Fixture::H;
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> n(0, 1024);
  // Opaque pixels on n/1024, which a half target holds exactly; in the linear working space
  // the code domain is the pixel itself.
  std::vector<Px> px(W * H);
  std::vector<float> full;
  std::vector<std::uint16_t> half;
  // Both sources hold the same pixels, so one reference serves the full and the half target.
  for (auto& p : px) {
    for (int c = 0; c < 3; ++c) p[c] = n(gen) / 1024.0;
    p[3] = 1.0;
    for (int c = 0; c < 4; ++c) {
      full.push_back(float(p[c]));
      half.push_back(half_bits(float(p[c])));
    }
  }
  auto src_full = filled_texture<float>(f.env.gpu, W, H, Format::Rgba32Float, full);
  auto src_half = filled_texture<std::uint16_t>(f.env.gpu, W, H, Format::Rgba16Float, half);
  for (const auto& c : cases()) {
    for (bool half_target : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (half_target ? ", half" : ", full"));
      const auto block = block_of(c.k, W, H, half_target ? 0.25f : 2.25f, false);
      const auto out = f.env.target(W, H, half_target ? Format::Rgba16Float : Format::Rgba32Float);
      const auto bytes =
          f.env.run(c.kind, "fs", half_target ? src_half : src_full, block, out, f.tab, f.aux);
      std::vector<float> got;
      if (half_target) {
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
          const std::uint16_t h = std::uint16_t(bytes[i] | bytes[i + 1] << 8);
          const int e = (h >> 10) & 31, m = h & 1023;
          // The inverse of half_bits, with subnormals added. For 0x3A00, e is 14 and m is 512, so
          // the value is 1536 × 2^-11 = 0.75.
          got.push_back(e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(m | 1024), e - 25));
        }
      } else {
        got = as_floats(bytes);
      }
      int bad = 0;
      // Stops after the pixel that brings the fifth mismatch, so a broken formula does not flood
      // the log. The failures are not fatal, so later cases still run.
      for (std::uint32_t i = 0; i < W * H && bad < 5; ++i) {
        const Px want = reference(c.kind, c.k, f.tables, px[i], f.over_at(i));
        for (int ch = 0; ch < 4; ++ch) {
          // The written value is premultiplied; the references' alpha is 1 except for vignette.
          const double w = ch == 3 ? want[3] : want[ch] * want[3];
          // Full targets: the float formula's own rounding, which the hue's division by the
          // channel spread lifts a little past 1e-6.
          const double tol = half_target ? half_ulp(w) : 1.5e-6;
          if (std::fabs(got[i * 4 + ch] - w) > tol) {
            ++bad;
            ADD_FAILURE() << "pixel " << i << " channel " << ch << ": " << got[i * 4 + ch]
                          << " against " << w;
          }
        }
      }
    }
  }
}

TEST(RenderColour, OneFormulaKindsGiveTheReferencesCodesIn8Bit) {
  Fixture f;
  constexpr auto W = Fixture::W, H = Fixture::H;
  // Alpha is random here too, unlike in the float test, so passing it through and the vignette's
  // mix of two alphas are both exercised.
  const auto codes = gpu_helpers::random_bytes(W * H * 4, 31);
  auto src = filled_texture<std::uint8_t>(f.env.gpu, W, H, Format::Rgba8Unorm, codes);
  for (const auto& c : cases()) {
    if (c.kind != 3 && c.kind != 4 && c.kind != 7) continue;
    SCOPED_TRACE(c.what);
    const auto got = f.env.run(c.kind, "fs", src, block_of(c.k, W, H, 1.0f, true),
                               f.env.target(W, H, Format::Rgba8Unorm), f.tab, f.aux);
    int near_ties = 0;
    for (std::uint32_t i = 0; i < W * H; ++i) {
      const Px in = {codes[i * 4] / 255.0, codes[i * 4 + 1] / 255.0, codes[i * 4 + 2] / 255.0,
                     codes[i * 4 + 3] / 255.0};
      const Px want = reference(c.kind, c.k, f.tables, in, f.over_at(i));
      for (int ch = 0; ch < 4; ++ch) {
        // 8-bit targets hold straight colour, so there is no multiplication by alpha as in the
        // float test.
        const double scaled = want[ch] * 255.0;
        // Float arithmetic may land either side of a rounding tie.
        if (std::fabs(scaled - std::floor(scaled) - 0.5) < 1e-3) {
          ++near_ties;
          continue;
        }
        ASSERT_EQ(int(got[i * 4 + ch]), int(std::lround(scaled))) << "pixel " << i << " ch " << ch;
      }
    }
    // Skipped ties must stay rare, or the comparison would prove little: 851 / 50 is 17, so at
    // most 16 of the 3404 channel values may be left out.
    EXPECT_LT(near_ties, int(W * H / 50));
  }
}

TEST(RenderColour, EdgeCasesAndBadInput) {
  Env env;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A Hald picture whose node (0, 0, 0) alone is (10, 20, 30).
  std::vector<std::uint8_t> hald(512 * 512 * 4, 255);
  hald[0] = 10, hald[1] = 20, hald[2] = 30;
  auto hald_tex = filled_texture<std::uint8_t>(env.gpu, 512, 512, Format::Rgba8Unorm, hald);
  // A null aux or an empty tables list means that input is passed to the pass as a null texture,
  // which is what the cases about missing pictures and tables rely on.
  struct Edge {
    const char* what;
    int kind;
    K k;
    bool code8;  // an 8-bit project and code target; else a full target
    float mode;
    std::array<float, 4> in;  // codes, or the full target's premultiplied light
    std::array<float, 4> want;
    Texture aux = nullptr;
    std::vector<float> tables = {};
  };
  // Expected values follow from the rows. In the transparent case the offset of 0.3 would show if
  // alpha 0 did not force zeros. In the clamping case (100, 20, 30) times (0, 10, 10) is (0, 200,
  // 300), and 300 stops at 255.
  const Edge edges[] = {
      {"a transparent pixel reads and writes zeros",
       4,
       {{0.5f, 0.5f, 0.5f}, {0.3f, 0.3f, 0.3f}, {1, 1, 1}},
       false,
       2.0f,
       {0.4f, 0.2f, 0.1f, 0},
       {0, 0, 0, 0}},
      {"2.0 in the linear working space enters as 1.0",
       4,
       {{1, 1, 1}, {0, 0, 0}, {1, 1, 1}},
       false,
       2.25f,
       {2.0f, 0.5f, 0, 1},
       {1.0f, 0.5f, 0, 1}},
      {"hald8 of (0, 0, 0) reads node (0, 0, 0) only",
       2,
       {},
       true,
       1.0f,
       {0, 0, 0, 200},
       {10, 20, 30, 200},
       hald_tex},
      {"a missing Hald picture reads zeros", 5, {}, true, 1.0f, {100, 150, 200, 77}, {0, 0, 0, 77}},
      {"gains 0 and 10, clamped",
       1,
       {{0, 10, 10, 0}, {}, {}, {}, {1}},
       true,
       1.0f,
       {100, 20, 30, 255},
       {0, 200, 255, 255}},
      {"no table rows: the curves read zeros",
       1,
       {{1, 1, 1, 0}, {}, {0, 0, 0, 1}},
       true,
       1.0f,
       {100, 20, 30, 9},
       {0, 0, 0, 9}},
      {"no grain table: averaged noise of zeros keeps code 200",
       8,
       {{}, {1, 1, 1, 1}, {1, 0}},
       true,
       1.0f,
       {200, 0, 255, 128},
       {200, 0, 255, 128}},
      // Green's noise value 0 is the table's first; every other read lies past its end.
      {"a short grain table reads zeros past its end",
       8,
       {{}, {1, 1, 1, 1}},
       true,
       1.0f,
       {100, 100, 100, 100},
       {100, 105, 100, 100},
       nullptr,
       std::vector<float>(40, 5.0f)},
      {"infinite and NaN gains in 8-bit give codes",
       1,
       {{inf, -inf, nan, 0}, {}, {}, {}, {1}},
       true,
       1.0f,
       {100, 20, 30, 255},
       {255, 0, 255, 255}},
      {"a NaN slope in float gives 0, not NaN",
       4,
       {{nan, 1, 1}, {0, 0, 0}, {1, 1, 1}},
       false,
       2.25f,
       {0.5f, 0.5f, 0.5f, 1},
       {0, 0.5f, 0.5f, 1}},
      {"a NaN strength in float gives 0, not NaN",
       6,
       {{2, nan}, {}, {}, {}, {1, 0, 0}},
       false,
       2.25f,
       {0.5f, 0.5f, 0.5f, 1},
       {0, 0, 0, 1}},
  };
  for (const auto& e : edges) {
    SCOPED_TRACE(e.what);
    Texture src;
    std::vector<float> got;
    const auto block = block_of(e.k, 1, 1, e.mode, e.code8);
    Texture tab;
    if (!e.tables.empty()) {
      std::vector<float> rows = e.tables;
      // The texture is 33 wide, so the list is padded with zeros to whole rows: 40 values become
      // (72 / 33) × 33 = 66, two rows of which the last 26 are zeros. A list that already fills
      // its rows does not grow.
      rows.resize((rows.size() + 32) / 33 * 33, 0.0f);
      tab = filled_texture<float>(env.gpu, 33, std::uint32_t(rows.size() / 33), Format::R32Float,
                                  rows);
    }
    if (e.code8) {
      const std::vector<std::uint8_t> in(e.in.begin(), e.in.end());
      src = filled_texture<std::uint8_t>(env.gpu, 1, 1, Format::Rgba8Unorm, in);
      const auto bytes =
          env.run(e.kind, "fs", src, block, env.target(1, 1, Format::Rgba8Unorm), tab, e.aux);
      // Codes are widened to floats so that both targets share one comparison; for whole numbers a
      // tolerance of 1e-6 means equality.
      got.assign(bytes.begin(), bytes.end());
    } else {
      src = filled_texture<float>(env.gpu, 1, 1, Format::Rgba32Float, e.in);
      got = as_floats(
          env.run(e.kind, "fs", src, block, env.target(1, 1, Format::Rgba32Float), tab, e.aux));
    }
    for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(got[ch], e.want[ch], 1e-6) << "channel " << ch;
  }
  // Every kind on a 1 × 1 frame with every uniform NaN, then infinite: no NaN is written.
  for (float bad : {nan, inf, -inf})
    for (int kind = 1; kind <= 8; ++kind) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " with every uniform " + std::to_string(bad));
      // Ten rows fill floats 0 to 39 exactly, so the 8-bit flag, the size and the mode word keep
      // valid values and the bad numbers reach the effect's own parameters.
      K k(10, {bad, bad, bad, bad});
      const std::vector<float> in = {0.25f, 0.5f, 0.75f, 1.0f};
      auto src = filled_texture<float>(env.gpu, 1, 1, Format::Rgba32Float, in);
      const auto got = as_floats(env.run(kind, "fs", src, block_of(k, 1, 1, 2.25f, false),
                                         env.target(1, 1, Format::Rgba32Float)));
      for (int ch = 0; ch < 4; ++ch) {
        EXPECT_FALSE(std::isnan(got[ch])) << "channel " << ch;
        // NaN fails this range check as well; the separate check above makes the message clear.
        EXPECT_TRUE(got[ch] >= 0.0f && got[ch] <= 1.0f) << "channel " << ch << ": " << got[ch];
      }
    }
}

}  // namespace
