#pragma once
// What the tests of single passes share: a device with a kit holding the tests' own kinds, one
// pass run and read back, and the host's half rounding.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gpu_helpers.h"
#include "src/render/kit.h"
#include "src/render/probe.h"
#include "test_kinds.h"

namespace pass_env {

using namespace render;
namespace tu = render::texture_usage;
using gpu_helpers::open_gpu;

inline constexpr std::uint32_t kTarget = tu::TEXTURE_BINDING | tu::RENDER_ATTACHMENT | tu::COPY_SRC;

struct Env {
  Gpu gpu = open_gpu();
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

}  // namespace pass_env
