#pragma once
// What the kit's tests share: a device with a kit holding the tests' kinds, one pass run and
// read back, the block of a pass from a raw input to a raw output, and half values.

#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "gpu_helpers.h"
#include "src/render/kit.h"
#include "src/render/probe.h"
#include "test_kinds.h"

namespace kit_env {

using namespace render;
namespace tu = render::texture_usage;

constexpr std::uint32_t kTarget = tu::TEXTURE_BINDING | tu::RENDER_ATTACHMENT | tu::COPY_SRC;

struct Env {
  Gpu gpu = gpu_helpers::open_gpu();
  fx::Kit kit = [this] {
    auto k = fx::Kit::create(gpu);
    EXPECT_TRUE(k) << (k ? "" : k.error());
    test_kinds::install(*k);
    return std::move(*k);
  }();
  Pool pool;

  Texture target(std::uint32_t w, std::uint32_t h, Format f) {
    return pool.texture(gpu, w, h, f, kTarget, "vorn-test-out").value();
  }

  // One pass, submitted and waited for; the target's bytes.
  std::vector<std::uint8_t> run(std::uint32_t kind, std::string_view entry, const Texture& src,
                                const fx::Block& block, const Texture& out,
                                const Texture& tab = nullptr, const Texture& aux = nullptr,
                                const Texture& img = nullptr) {
    fx::Res res(pool);
    auto enc = gpu.device.create_encoder().value();
    auto drawn =
        kit.pass(gpu, enc, {entry, out->format, kind}, src, block, tab, aux, img, out, false, res);
    EXPECT_TRUE(drawn) << (drawn ? "" : drawn.error());
    EXPECT_TRUE(gpu.queue.submit(std::move(enc)));
    res.finish();
    return fx::read_texture_blocking(gpu, out, bytes_per_pixel(out->format)).value();
  }
};

inline std::vector<float> as_floats(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// A block for a pass reading a raw input and writing a raw output in a full frame.
inline fx::Block raw_block(std::uint32_t w, std::uint32_t h, std::initializer_list<float> k0,
                           bool stage8 = false) {
  fx::Block b{};
  std::copy(k0.begin(), k0.end(), b.begin());
  b[40] = stage8 ? 1.0f : 0.0f;
  b[41] = 1.0f;
  b[43] = 1.0f;
  b[44] = float(w);
  b[45] = float(h);
  b[47] = 2.0f;
  return b;
}

// The half value nearest to x, as a float.
inline float q16_ref(float x) {
  if (!std::isfinite(x) || x == 0.0f) return x;
  const double a = std::fabs(double(x));
  const int e = a < std::ldexp(1.0, -14) ? -14 : std::ilogb(a);
  const double step = std::ldexp(1.0, e - 10);
  return static_cast<float>(std::copysign(std::nearbyint(a / step) * step, double(x)));
}

// One unit in the last place of the half value nearest to v.
inline double half_ulp(double v) {
  const double a = std::fabs(v);
  return std::ldexp(1.0, (a < std::ldexp(1.0, -14) ? -14 : std::ilogb(a)) - 10);
}

inline float half_to_float(std::uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  const float v = e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(m | 1024), e - 25);
  return (h & 0x8000) ? -v : v;
}

}  // namespace kit_env
