#pragma once
// Decoded YUV frames converted to RGB on the device. The planes travel as decoded (1.5 bytes a
// pixel for 8-bit 4:2:0 instead of 4) and one dispatch writes the whole target. The exact 8-bit
// mode repeats, in integers only, the arithmetic of ffmpeg's software scaler for yuv420p to
// rgba on x86 (its fixed-point inverse tables), so a converted frame equals the one ffmpeg
// itself would pipe; the float mode keeps every code of 10-bit sources.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "src/render/pool.h"

namespace render {
namespace yuv {

// Plane layouts.
inline constexpr std::uint32_t I420 = 0;     // 8-bit Y, U and V planes
inline constexpr std::uint32_t NV12 = 1;     // 8-bit Y plane and an interleaved UV plane
inline constexpr std::uint32_t I420P10 = 2;  // 10-bit codes in the low bits of 16-bit samples
inline constexpr std::uint32_t P010 = 3;     // 16-bit samples, the 10-bit code in the high bits

// Colour matrices; any other number reads as BT.601.
inline constexpr std::uint32_t BT601 = 0;
inline constexpr std::uint32_t BT709 = 1;
inline constexpr std::uint32_t BT2020 = 2;

// Where the planes of one frame lie in a byte buffer. Chroma is subsampled 2 × 2: its planes
// are ⌈width / 2⌉ × ⌈height / 2⌉. `v_offset` and `v_stride` are not read for the layouts with
// an interleaved UV plane, which lies at `u_offset`.
struct Planes {
  std::uint32_t kind = I420;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t y_offset = 0;
  std::uint32_t u_offset = 0;
  std::uint32_t v_offset = 0;
  std::uint32_t y_stride = 0;
  std::uint32_t u_stride = 0;
  std::uint32_t v_stride = 0;
};

// A tightly packed I420 frame, as ffmpeg pipes yuv420p: Y, then Cb, then Cr. Inline: the
// program, which holds no device code, fills these for the module.
inline Planes i420(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t cw = width - width / 2, ch = height - height / 2;
  return Planes{I420, width, height, 0, width * height, width * height + cw * ch, width, cw, cw};
}
// The bytes a frame of the planes needs, in 64-bit arithmetic.
std::uint64_t needed_bytes(const Planes& planes);

// The 8-bit mode's fixed-point factors and the float mode's luma weights of a matrix and range.
struct Factors {
  std::int32_t yc = 0;
  std::int32_t yo = 0;
  std::int32_t vr = 0;
  std::int32_t ub = 0;
  std::int32_t ug = 0;
  std::int32_t vg = 0;
  float kr = 0;
  float kb = 0;
};
Factors factors(std::uint32_t matrix, bool full);

// The conversion's 48-byte uniform block: mode, layout, bits, range, the six factors, kr, kb.
std::array<std::uint8_t, 48> block(std::uint32_t mode, const Planes& planes, std::uint32_t matrix,
                                   std::uint8_t full);

}  // namespace yuv

class YuvKit {
 public:
  // Builds nothing yet: each layout's pipeline is made on its first use.
  static std::expected<YuvKit, std::string> create(Gpu& gpu);

  // Converts the frame into the whole target and submits the work at once. Mode 0 (exact 8-bit)
  // writes an Rgba8Unorm target, any other mode (float) an Rgba16Float one; the target has the
  // planes' size. Errors, with nothing uploaded or drawn: "yuv: пустой кадр",
  // "yuv: {} байт, нужно {}", "yuv: цель {} {}×{}, нужна {} {}×{}"; the device's texts.
  std::expected<void, std::string> convert(Gpu& gpu, std::span<const std::uint8_t> bytes,
                                           const yuv::Planes& planes, std::uint32_t matrix,
                                           std::uint8_t full, std::uint32_t mode,
                                           const Texture& target);

  // The plane textures and uniform blocks of earlier frames, handed out again: a steady run of
  // frames of one size makes no GPU object.
  Pool pool;

 private:
  // One pipeline a layout, for each target format.
  std::array<ComputePipeline, 4> pipe8_;
  std::array<ComputePipeline, 4> pipe16f_;
};

}  // namespace render
