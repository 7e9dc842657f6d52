#pragma once
// What the renderer's GPU tests share: the device, random bytes, textures made or filled for a
// test.

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <vector>

#include "src/render/core.h"

namespace gpu_helpers {

inline render::Gpu open_gpu() {
  auto gpu = render::Gpu::new_for_export();
  if (!gpu) ADD_FAILURE() << gpu.error();
  return gpu ? std::move(*gpu) : render::Gpu{};
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

inline render::Texture make_texture(render::Gpu& gpu, std::uint32_t w, std::uint32_t h,
                                    render::Format f, std::uint32_t usage,
                                    const char* label = "vorn-test") {
  auto t = gpu.device.create_texture(label, w, h, f, usage);
  EXPECT_TRUE(t) << (t ? "" : t.error());
  return t ? *t : nullptr;
}

// A texture a pass can read, holding these tightly packed rows.
template <typename T>
render::Texture filled_texture(render::Gpu& gpu, std::uint32_t w, std::uint32_t h, render::Format f,
                               std::span<const T> values) {
  namespace tu = render::texture_usage;
  auto t = make_texture(gpu, w, h, f, tu::TEXTURE_BINDING | tu::COPY_DST | tu::COPY_SRC);
  const auto bytes = std::as_bytes(values);
  EXPECT_TRUE(gpu.queue.write_texture(
      t, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      std::uint64_t(w) * render::bytes_per_pixel(f)));
  return t;
}

}  // namespace gpu_helpers
