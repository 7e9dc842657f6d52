#pragma once
// A C++ writer of the VNCF1 frame batch for tests and benchmarks, written from the format: the
// four sections, each its 32-bit length and its bytes, and a frame of one chain of passes.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vncf1 {

inline std::vector<std::uint8_t> sections(std::span<const std::uint32_t> words,
                                          std::span<const float> uniforms,
                                          std::span<const float> tables = {},
                                          std::span<const std::uint8_t> images = {}) {
  std::vector<std::uint8_t> out = {'V', 'N', 'C', 'F', '1'};
  auto put = [&](const void* data, std::size_t n) {
    const std::uint32_t len = static_cast<std::uint32_t>(n);
    const auto* l = reinterpret_cast<const std::uint8_t*>(&len);
    out.insert(out.end(), l, l + 4);
    const auto* d = static_cast<const std::uint8_t*>(data);
    if (n) out.insert(out.end(), d, d + n);
  };
  put(words.data(), words.size() * 4);
  put(uniforms.data(), uniforms.size() * 4);
  put(tables.data(), tables.size() * 4);
  put(images.data(), images.size());
  return out;
}

struct Pass {
  std::uint32_t kind = 0;
  std::uint32_t handle = 0;
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  std::array<float, 44> uni{};
};

// A w × h frame in the working mode: the clear colour in code units, then one segment with the
// passes in order (none without passes).
inline std::vector<std::uint8_t> chain_frame(std::uint32_t w, std::uint32_t h, std::uint32_t mode,
                                             const std::vector<Pass>& passes,
                                             std::array<std::uint32_t, 4> clear = {}) {
  std::vector<std::uint32_t> words = {4, w, h, mode, 0, 0, clear[0], clear[1], clear[2], clear[3]};
  std::vector<float> uniforms;
  words.push_back(passes.empty() ? 0 : 1);
  if (!passes.empty()) {
    words.insert(words.end(), {0, 0, 0, 0, 0, 0, 0, 0, std::uint32_t(passes.size())});
    for (const Pass& p : passes) {
      words.insert(words.end(), {p.kind, 0, 0, 0, p.input, 0, p.output, 0, 0, 0, p.handle});
      uniforms.insert(uniforms.end(), p.uni.begin(), p.uni.end());
    }
  }
  return sections(words, uniforms);
}

}  // namespace vncf1
