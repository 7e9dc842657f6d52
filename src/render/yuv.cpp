/*
 * Converts one decoded YUV frame to RGB with a single compute dispatch. The frame is first
 * measured against its byte buffer and its target, then each plane is queued as an integer
 * texture, the matrix and range become a 48-byte uniform block, and a pipeline chosen by layout
 * and mode writes the target. Plane textures and the uniform block are borrowed from the kit's
 * pool and go back once the work has been submitted, while pipelines stay cached in the kit. The
 * work is submitted without waiting for it, so success means queued, not finished.
 */
#include "src/render/yuv.h"

#include <algorithm>
#include <cstring>

// Generated at build time from shaders/yuv.comp, once for each target format.
#include <render_yuv_shaders.h>

namespace render {
namespace {

namespace tu = texture_usage;

// The uniform block, the Y plane, the U (or UV) plane, the V (or UV) plane, the target.
const std::vector<Binding> kBindings = {Binding::UniformBuffer, Binding::SampledImage,
                                        Binding::SampledImage, Binding::SampledImage,
                                        Binding::StorageImage};

// The base coefficients of each matrix (libswscale's inverse tables) and its luma weights.
struct Matrix {
  // 16.16 fixed point: 104597 stands for about 1.596. The two green coefficients already carry
  // their minus sign.
  std::int64_t crv, cbu, cgu, cgv;
  float kr, kb;
};
constexpr Matrix kBt601{104597, 132201, -25675, -53279, 0.299f, 0.114f};
constexpr Matrix kBt709{117489, 138438, -13975, -34925, 0.2126f, 0.0722f};
constexpr Matrix kBt2020{110013, 140363, -12277, -42626, 0.2627f, 0.0593f};

const Matrix& matrix_of(std::uint32_t matrix) {
  return matrix == yuv::BT709 ? kBt709 : matrix == yuv::BT2020 ? kBt2020 : kBt601;
}

// A 16.16 coefficient as a 3.13 factor, rounded.
std::int32_t to_factor(std::int64_t c) {
  // In effect c / 8 rounded to nearest: 104597 gives 13075. The shift also rounds negative values
  // correctly, -25675 giving -3209.
  return static_cast<std::int32_t>((c * 8192 + 32768) >> 16);
}

bool ten_bit(std::uint32_t kind) {
  return kind == yuv::I420P10 || kind == yuv::P010;
}
bool interleaved(std::uint32_t kind) {
  return kind == yuv::NV12 || kind == yuv::P010;
}

std::uint32_t half_up(std::uint32_t v) {
  // Rounds up without the overflow that (v + 1) / 2 has at the largest value: 5 gives 3.
  return v - v / 2;
}

std::string num(std::uint64_t v) {
  return std::to_string(v);
}

void put_u32(std::array<std::uint8_t, 48>& b, std::size_t at, std::uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

}  // namespace

namespace yuv {

// Takes the furthest end among the planes. The last row counts only its pixels, not its whole
// stride, so a buffer without trailing padding passes. A tight 5 × 3 I420 frame has planes ending
// at 15, 21 and 27, so it needs 27 bytes. Height must not be zero, or height - 1 wraps; convert
// rejects that first.
std::uint64_t needed_bytes(const Planes& p) {
  const std::uint64_t s = ten_bit(p.kind) ? 2 : 1;
  const std::uint64_t cw = half_up(p.width), ch = half_up(p.height);
  const std::uint64_t y_end =
      (std::uint64_t(p.height) - 1) * p.y_stride + p.y_offset + std::uint64_t(p.width) * s;
  const std::uint64_t u_row = interleaved(p.kind) ? 2 * cw * s : cw * s;
  const std::uint64_t u_end = (ch - 1) * p.u_stride + p.u_offset + u_row;
  std::uint64_t need = std::max(y_end, u_end);
  if (!interleaved(p.kind)) need = std::max(need, (ch - 1) * p.v_stride + p.v_offset + cw * s);
  return need;
}

Factors factors(std::uint32_t matrix, bool full) {
  const Matrix& m = matrix_of(matrix);
  // Full range first narrows the chroma coefficients to the 224 codes video range spans.
  auto scaled = [full](std::int64_t c) { return full ? c * 224 / 255 : c; };
  Factors f;
  // Full range gives 8192, exactly 1.0 in 3.13. Video range stretches 219 luma codes over 255:
  // 76309 in 16.16, then 9539.
  f.yc = to_factor(full ? 65536 : 65536 * 255 / 219);
  f.yo = full ? 0 : 128;
  f.vr = to_factor(scaled(m.crv));
  f.ub = to_factor(scaled(m.cbu));
  f.ug = to_factor(scaled(m.cgu));
  f.vg = to_factor(scaled(m.cgv));
  f.kr = m.kr;
  f.kb = m.kb;
  return f;
}

// The byte offsets are a contract with the shader's uniform block: four words, six signed factors
// from 16, two floats from 40. A change here needs the same change there.
std::array<std::uint8_t, 48> block(std::uint32_t mode, const Planes& planes, std::uint32_t matrix,
                                   std::uint8_t full) {
  const Factors f = factors(matrix, full != 0);
  std::array<std::uint8_t, 48> b{};
  put_u32(b, 0, mode);
  put_u32(b, 4, planes.kind);
  put_u32(b, 8, ten_bit(planes.kind) ? 10 : 8);
  put_u32(b, 12, full);
  const std::int32_t ints[] = {f.yc, f.yo, f.vr, f.ub, f.ug, f.vg};
  std::memcpy(b.data() + 16, ints, sizeof ints);
  std::memcpy(b.data() + 40, &f.kr, 4);
  std::memcpy(b.data() + 44, &f.kb, 4);
  return b;
}

}  // namespace yuv

std::expected<YuvKit, std::string> YuvKit::create(Gpu&) {
  return YuvKit{};
}

std::expected<void, std::string> YuvKit::convert(Gpu& gpu, std::span<const std::uint8_t> bytes,
                                                 const yuv::Planes& planes, std::uint32_t matrix,
                                                 std::uint8_t full, std::uint32_t mode,
                                                 const Texture& target) {
  if (planes.width == 0 || planes.height == 0) return std::unexpected("yuv: пустой кадр");
  const std::uint64_t need = yuv::needed_bytes(planes);
  // Passing this check also puts every plane offset used below inside the buffer, which subspan
  // requires.
  if (bytes.size() < need)
    return std::unexpected("yuv: " + num(bytes.size()) + " байт, нужно " + num(need));
  const Format want = mode == 0 ? Format::Rgba8Unorm : Format::Rgba16Float;
  if (!target || target->format != want || target->width != planes.width ||
      target->height != planes.height || !(target->usage & tu::RENDER_ATTACHMENT)) {
    const std::string have = target ? std::string(format_name(target->format)) : "нет";
    return std::unexpected("yuv: цель " + have + " " + num(target ? target->width : 0) + "×" +
                           num(target ? target->height : 0) + ", нужна " +
                           std::string(format_name(want)) + " " + num(planes.width) + "×" +
                           num(planes.height));
  }
  // Must precede the pipeline lookup, since the kind indexes arrays of four entries.
  if (planes.kind > yuv::P010) return std::unexpected("yuv: раскладка " + num(planes.kind));

  const bool ten = ten_bit(planes.kind);
  const bool uv = interleaved(planes.kind);
  const std::uint32_t cw = half_up(planes.width), ch = half_up(planes.height);
  auto plane = [&](std::string_view label, std::uint32_t w, std::uint32_t h, Format format,
                   std::uint32_t offset,
                   std::uint32_t stride) -> std::expected<Texture, std::string> {
    auto t = pool.texture(gpu, w, h, format, tu::COPY_DST | tu::TEXTURE_BINDING, label);
    if (!t) return t;
    // The span runs on to the end of the buffer; the stride and the texture's size decide which
    // bytes belong to the plane.
    if (auto w_ = gpu.queue.write_texture(*t, bytes.subspan(offset), stride); !w_)
      return std::unexpected(w_.error());
    return t;
  };
  auto y = plane("vorn-yuv-y", planes.width, planes.height, ten ? Format::R16Uint : Format::R8Uint,
                 planes.y_offset, planes.y_stride);
  if (!y) return std::unexpected(y.error());
  // Both start as successes holding null textures. If U fails, V is not attempted, so U's error
  // has to be tested first.
  std::expected<Texture, std::string> u, v;
  if (uv) {
    u = plane("vorn-yuv-uv", cw, ch, ten ? Format::Rg16Uint : Format::Rg8Uint, planes.u_offset,
              planes.u_stride);
    // The pipeline has five bindings for every layout, so the interleaved texture fills the V slot
    // too.
    v = u;
  } else {
    const Format f = ten ? Format::R16Uint : Format::R8Uint;
    u = plane("vorn-yuv-u", cw, ch, f, planes.u_offset, planes.u_stride);
    if (u) v = plane("vorn-yuv-v", cw, ch, f, planes.v_offset, planes.v_stride);
  }
  if (!u) return std::unexpected(u.error());
  if (!v) return std::unexpected(v.error());
  const auto words = yuv::block(mode, planes, matrix, full);
  auto uniform = pool.uniform(gpu, words);
  if (!uniform) return std::unexpected(uniform.error());

  // The layout is a specialisation constant: the CPU device runs every side of a branch.
  ComputePipeline& pipeline = mode == 0 ? pipe8_[planes.kind] : pipe16f_[planes.kind];
  // The reference points into the cache, so the assignment below stores the pipeline for later
  // frames. A failed build leaves the entry null and the next call tries again. Cached pipelines
  // belong to the device that made them, so a kit must stay with one Gpu.
  if (!pipeline) {
    const auto spirv = mode == 0 ? render::shaders::yuv_rgba8() : render::shaders::yuv_rgba16f();
    const std::uint32_t constants[] = {planes.kind};
    auto made = gpu.device.create_compute_pipeline("vorn-yuv", spirv, kBindings, 0, constants);
    if (!made) return std::unexpected(made.error());
    pipeline = std::move(*made);
  }
  auto encoder = gpu.device.create_encoder();
  if (!encoder) return std::unexpected(encoder.error());
  const Resource bound[] = {*uniform, *y, *u, *v, target};
  // Rounds up to whole groups of 8 × 8 pixels: a width of 1366 takes 171 groups, covering 1368.
  if (auto d =
          encoder->dispatch(pipeline, bound, {}, (planes.width + 7) / 8, (planes.height + 7) / 8);
      !d)
    return std::unexpected(d.error());
  auto submitted = gpu.queue.submit(std::move(*encoder));
  // The submission holds what it reads until it has completed; a later frame's writes into
  // the same textures are copied only after it, so they can be handed out again now.
  pool.put(std::move(*y));
  // Here u and v share one texture. Returning both would put it in the pool twice, and two planes
  // could then receive the same texture.
  if (uv) {
    pool.put(std::move(*u));
  } else {
    pool.put(std::move(*u));
    pool.put(std::move(*v));
  }
  pool.put_uniform(std::move(*uniform));
  // Tested only after the returns above, so a failed submission still gives the textures and the
  // uniform block back to the pool.
  if (!submitted) return std::unexpected(submitted.error());
  return {};
}

}  // namespace render
