#pragma once
// The page's frame batch (VNCF1) and the frame description it carries: the split into its four
// sections and the parse into a frame with its segments and passes. Plain C++, no GPU: every
// length is added in 64-bit arithmetic and every index checked before it is read, so no batch
// makes the parser read past what it was given.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace render {

namespace fx {

struct FxOp {
  std::vector<float> tables;  // 33 floats a row
  std::optional<std::vector<std::uint8_t>> image;
  std::uint32_t image_w = 0;
  std::uint32_t image_h = 0;
  float uni[44] = {};
  std::uint32_t kind = 0;
  std::uint32_t input = 0;
  std::uint32_t input2 = 0;
  std::uint32_t output = 0;
  std::uint32_t input3 = 0;
  std::uint32_t out_w = 0;
  std::uint32_t out_h = 0;
  std::uint32_t handle = 0;
};

// Positions in the side sections, shared by every segment of a frame: uniforms and tables in
// floats, images in bytes.
struct Cursors {
  std::uint64_t uni = 0;
  std::uint64_t tab = 0;
  std::uint64_t img = 0;
};

std::expected<std::vector<FxOp>, std::string> parse_passes(std::span<const std::uint32_t> words,
                                                           std::uint64_t start, std::uint32_t count,
                                                           std::span<const float> uniforms,
                                                           std::span<const float> tables,
                                                           std::span<const std::uint8_t> images,
                                                           Cursors& cursors);

}  // namespace fx

namespace comp {

// Working precision of a frame.
inline constexpr std::uint8_t kHalf = 0;
inline constexpr std::uint8_t kFull = 1;
inline constexpr std::uint8_t kCode8 = 2;

struct Seg {
  std::vector<fx::FxOp> passes;
  float color[4] = {};
  std::uint32_t kind = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t handle = 0;
};

struct Frame {
  std::vector<Seg> segs;
  float clear[4] = {};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_no = 0;
  bool code8_results = false;
  bool linear = false;
  std::uint8_t mode = kHalf;
};

// The four sections of a batch. Words, uniforms and tables are copied into aligned arrays; the
// image bytes stay a view into the body, which must outlive it.
struct BatchParts {
  std::vector<std::uint32_t> words;
  std::vector<float> uniforms;
  std::vector<float> tables;
  std::span<const std::uint8_t> images;
};

// Errors: "не пачка VNCF1", "пачка: обрыв".
std::expected<BatchParts, std::string> split_batch(std::span<const std::uint8_t> body);

std::expected<Frame, std::string> frame_from_parts(std::span<const std::uint32_t> words,
                                                   std::span<const float> uniforms,
                                                   std::span<const float> tables,
                                                   std::span<const std::uint8_t> images);

}  // namespace comp
}  // namespace render
