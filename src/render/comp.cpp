/*
 * Records one frame's GPU commands, submits them, and later copies the finished pixels back to the
 * caller. encode_frame carries one current texture through the segments and sets it aside on a
 * stack while a layer is open. submit_frame wraps that with the output conversion and the
 * read-back copy, and the InFlight it returns must then go to finish_frame. A frame's textures are
 * taken and returned through one fx::Res, which submit_frame finishes on success and on error
 * alike, while the sources stay in Comp between frames.
 */
#include "src/render/comp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "src/render/fx.h"

namespace render {
namespace {

namespace tu = texture_usage;

// Enough for a texture that is drawn and then read by a later pass. It has no copy use, so
// submit_frame asks for COPY_SRC itself on the texture it reads back.
constexpr std::uint32_t kTargetUse = tu::TEXTURE_BINDING | tu::RENDER_ATTACHMENT;
// COPY_DST is what lets put_rgba write the picture through the queue.
constexpr std::uint32_t kSourceUse =
    tu::COPY_SRC | tu::COPY_DST | tu::TEXTURE_BINDING | tu::RENDER_ATTACHMENT;

std::string num(std::uint64_t v) {
  return std::to_string(v);
}

// The sRGB curve to linear light for values in 0..1: 0.5 gives about 0.214. It doesn't clamp, so
// clear_color does that before calling.
double srgb_decode(double x) {
  return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}

// Rounding to half precision, halves away from zero; 0 stays 0.
double half_round(double x) {
  // Zero and non-finite values have no usable binary exponent, so they leave before ilogb.
  if (x == 0.0 || !std::isfinite(x)) return x;
  const double a = std::fabs(x);
  // -14 is the smallest normal exponent of half precision. Holding it there keeps the step at
  // 2^-24 for smaller values, which is the subnormal spacing.
  int e = std::max(std::ilogb(a), -14);
  if (a < std::ldexp(1.0, e) && e > -14) --e;
  // Half precision has 10 fraction bits, so neighbours lie 2^(e-10) apart. For 0.1, e is -4 and
  // the step 2^-14; 0.1 is 1638.4 steps, rounds to 1638, and gives 0.0999755859375.
  const double step = std::ldexp(1.0, e - 10);
  return std::copysign(std::round(a / step) * step, x);
}

// The layer closed or kept as a result texture: kind 20 copying the target as is, rounded to
// codes when the frame keeps its results as 8-bit codes.
std::expected<Texture, std::string> pop_pass(Gpu& gpu, fx::Kit& kit, Encoder& encoder,
                                             const comp::Frame& frame, const Texture& current,
                                             fx::Res& res) {
  const Format format = frame.code8_results ? Format::Rgba8Unorm : Format::Rgba32Float;
  auto pop = res.tex(gpu, current->width, current->height, format, kTargetUse, "vorn-comp-pop");
  if (!pop) return pop;
  fx::Block block{};
  block[1] = frame.code8_results ? 1.0f : 0.0f;
  block[40] = frame.code8_results ? 1.0f : 0.0f;
  block[43] = frame.code8_results ? 2.0f : 1.0f;
  block[44] = static_cast<float>(current->width);
  block[45] = static_cast<float>(current->height);
  block[46] = static_cast<float>(frame.frame_no);
  block[47] = fx::mode_word(frame.mode, frame.linear);
  return kit.pass(gpu, encoder, {"fs", format, 20}, current, block, nullptr, nullptr, nullptr, *pop,
                  false, res);
}

// Keeps a result under a frame handle; what the handle held goes back to the pool at once.
void keep(fx::Res& res, std::uint32_t handle, Texture texture) {
  // try_emplace leaves an existing entry as it is, so the old texture can still be moved out below
  // before the new one takes its place.
  auto [it, fresh] = res.held.try_emplace(handle, texture);
  if (fresh) return;
  Texture old = std::move(it->second);
  it->second = std::move(texture);
  res.put_back(old);
}

}  // namespace

std::expected<Texture, std::string> Comp::source_fmt(Gpu& gpu, std::uint32_t handle,
                                                     std::uint32_t width, std::uint32_t height,
                                                     Format format) {
  // A side of 0 becomes 1 before the lookup, so asking again for 0×5 finds the 1×5 texture made
  // the first time.
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  if (auto it = sources.find(handle); it != sources.end()) {
    const Texture& t = it->second;
    if (t->width == width && t->height == height && t->format == format) return t;
  }
  auto made = gpu.device.create_texture("vorn-src", width, height, format, kSourceUse);
  if (!made) return made;
  // The map changes after creation has succeeded; on an error the handle keeps its former texture.
  sources.insert_or_assign(handle, *made);
  return made;
}

std::expected<void, std::string> Comp::put_rgba(Gpu& gpu, std::uint32_t handle, std::uint32_t width,
                                                std::uint32_t height,
                                                std::span<const std::uint8_t> bytes) {
  // Widened before multiplying: in 32 bits 65536×65536 is already 0, and the size check would pass
  // without a single byte.
  const std::uint64_t need = std::uint64_t(width) * height * 4;
  if (bytes.size() < need)
    return std::unexpected("источник " + num(handle) + ": " + num(bytes.size()) + " байт на " +
                           num(width) + "×" + num(height));
  auto t = source_fmt(gpu, handle, width, height, Format::Rgba8Unorm);
  if (!t) return std::unexpected(t.error());
  // A picture without pixels has a stand-in whose sides are 1 at least; new device memory holds
  // whatever it held, so the stand-in is cleared.
  std::vector<std::uint8_t> zeros;
  // For a 0×5 picture the texture is 1×5, so 20 zero bytes are written.
  if (need == 0) zeros.assign(std::size_t((*t)->width) * (*t)->height * 4, 0);
  const auto data = need ? bytes.first(need) : std::span<const std::uint8_t>(zeros);
  if (auto w = gpu.queue.write_texture(*t, data, std::uint64_t((*t)->width) * 4); !w)
    return std::unexpected(w.error());
  return {};
}

void Comp::drop_source(std::uint32_t handle) {
  sources.erase(handle);
}

namespace comp {

// For {255, 0, 0, 51} code8 gives {1, 0, 0, 0.2}, with red left unmultiplied; full gives {0.2, 0,
// 0, 0.2}; half rounds both 0.2 values to its own grid.
std::array<double, 4> clear_color(const float color[4], std::uint8_t mode) {
  const double alpha = std::clamp(double(color[3]) / 255.0, 0.0, 1.0);
  if (mode == kCode8) return {color[0] / 255.0, color[1] / 255.0, color[2] / 255.0, alpha};
  const bool half = mode == kHalf;
  // Alpha is rounded before the colours are multiplied by it, so they are premultiplied with the
  // alpha that is really stored.
  const double a = half ? half_round(alpha) : alpha;
  std::array<double, 4> out{};
  for (int i = 0; i < 3; ++i) {
    const double c = srgb_decode(std::clamp(double(color[i]) / 255.0, 0.0, 1.0)) * a;
    out[i] = half ? half_round(c) : c;
  }
  out[3] = a;
  return out;
}

// The returned texture is still on loan from res. On an error the textures in hand are not put
// back here; the caller has to finish res, as submit_frame does.
std::expected<Texture, std::string> encode_frame(Gpu& gpu, fx::Kit& kit, const Frame& frame,
                                                 Encoder& encoder, fx::Res& res) {
  const Format work = fx::working_format(frame.mode);
  auto acc = res.tex(gpu, frame.width, frame.height, work, kTargetUse, "vorn-comp-acc");
  if (!acc) return acc;
  encoder.clear(*acc, clear_color(frame.clear, frame.mode));
  Texture current = std::move(*acc);
  // Holds the targets below the open layers, innermost last; current is always the one being drawn
  // and is never on the stack.
  std::vector<Texture> stack;
  for (std::size_t i = 0; i < frame.segs.size(); ++i) {
    const Seg& seg = frame.segs[i];
    auto at = [i] { return "отрезок " + num(i) + ": "; };
    switch (seg.kind) {
      case 0: {
        auto out = fx::run_chain(gpu, kit, encoder, seg.passes, frame.mode, frame.frame_no,
                                 frame.linear, current, res);
        if (!out) return std::unexpected(at() + out.error());
        // A chain can return the very texture it was given. Putting that one back would offer the
        // picture still in use to the next request.
        if (*out != current) res.put_back(current);
        current = std::move(*out);
        break;
      }
      case 1: {
        auto layer = res.tex(gpu, seg.width, seg.height, work, kTargetUse, "vorn-comp-layer");
        if (!layer) return layer;
        encoder.clear(*layer, clear_color(seg.color, frame.mode));
        // The target below is set aside untouched until the matching close; the new layer may have
        // another size than the frame.
        stack.push_back(std::move(current));
        current = std::move(*layer);
        break;
      }
      case 2: {
        auto pop = pop_pass(gpu, kit, encoder, frame, current, res);
        if (!pop) return pop;
        // Handle 0 means nobody reads the result, so its texture returns to the pool at once.
        if (seg.handle)
          keep(res, seg.handle, std::move(*pop));
        else
          res.put_back(*pop);
        // In PUSH, POP, POP the second POP would close the frame's base target, leaving nothing to
        // draw on.
        if (stack.empty()) return std::unexpected(at() + "POP без PUSH");
        // The layer's pixels were copied into the result by the pass above, so the layer itself is
        // free now.
        res.put_back(current);
        current = std::move(stack.back());
        stack.pop_back();
        break;
      }
      case 3: {
        // A snapshot: current is copied under the handle and stays the target, so later segments
        // draw on without changing what was kept.
        auto pop = pop_pass(gpu, kit, encoder, frame, current, res);
        if (!pop) return pop;
        keep(res, seg.handle, std::move(*pop));
        break;
      }
      case 4:
        // Releasing a handle that holds nothing is not an error.
        if (auto it = res.held.find(seg.handle); it != res.held.end()) {
          Texture released = std::move(it->second);
          res.held.erase(it);
          res.put_back(released);
        }
        break;
      default:
        // The parser lets no other kind through.
        return std::unexpected("отрезок: род " + num(seg.kind));
    }
  }
  // With a layer still open, current would be that layer and not the frame.
  if (!stack.empty()) return std::unexpected("кадр: " + num(stack.size()) + " незакрытых PUSH");
  return current;
}

// For example 0x01010001 reads as limited range, straight alpha, transfer 1 and kind 1. Bits 1-7
// and 9-15 are ignored.
OutputFormat output_format(std::uint32_t word) {
  OutputFormat f;
  f.limited = (word & 1) != 0;
  f.premultiplied = ((word >> 8) & 1) != 0;
  f.transfer = (word >> 16) & 0xFF;
  f.kind = static_cast<std::uint8_t>(word >> 24);
  return f;
}

std::expected<InFlight, std::string> submit_frame(Gpu& gpu, fx::Kit& kit, Comp& comp,
                                                  const Frame& frame, std::uint32_t format,
                                                  Buffer spare) {
  const OutputFormat of = output_format(format);
  // The transfer indexes a table of three; any other value has no curve to apply.
  if (of.transfer > 2) return std::unexpected("выход: кривая " + num(of.transfer));
  // The sources as they are now: a source dropped or replaced later stays alive for this frame.
  fx::Res res(comp.pool, comp.sources);
  // Every error exit between here and the submission goes through this, so the frame's textures
  // are handed back; the encoder is dropped unsubmitted.
  auto fail = [&](std::string text) {
    res.finish();
    return std::unexpected(std::move(text));
  };
  auto encoder = gpu.device.create_encoder();
  if (!encoder) return fail(encoder.error());
  auto work = encode_frame(gpu, kit, frame, *encoder, res);
  if (!work) return fail(work.error());

  const Format out_format = of.kind == 1 ? Format::Rgba8Unorm : Format::Rgba32Float;
  auto out = res.tex(gpu, frame.width, frame.height, out_format,
                     tu::COPY_SRC | tu::RENDER_ATTACHMENT, "vorn-comp-out");
  if (!out) return fail(out.error());
  fx::Block block{};
  block[0] = of.kind != 0 ? 1.0f : 0.0f;
  block[1] = static_cast<float>(of.transfer);
  block[2] = of.limited ? 1.0f : 0.0f;
  block[3] = of.premultiplied ? 1.0f : 0.0f;
  block[44] = static_cast<float>(frame.width);
  block[45] = static_cast<float>(frame.height);
  block[47] = fx::mode_word(frame.mode, false);
  auto drawn = kit.pass(gpu, *encoder, {"fs_out", out_format, fx::kOutputKind}, *work, block,
                        nullptr, nullptr, nullptr, *out, false, res);
  if (!drawn) return fail(drawn.error());

  // Must agree with out_format: four 8-bit channels make 4 bytes, four 32-bit floats make 16.
  const std::uint32_t pixel_bytes = of.kind == 1 ? 4 : 16;
  auto read =
      fx::record_read(gpu, *encoder, *out, pixel_bytes, std::move(spare), "vorn-export-read");
  if (!read) return fail(read.error());
  auto submission = gpu.queue.submit(std::move(*encoder));
  // Later uses of what the frame took are recorded in later submissions, which run after it.
  res.finish();
  // Checked after res.finish, so a failed submission hands its textures back too.
  if (!submission) return std::unexpected(submission.error());
  fx::request_map(gpu, *read, *submission);
  InFlight f;
  f.width = frame.width;
  f.height = frame.height;
  f.pixel_bytes = pixel_bytes;
  f.row_bytes = static_cast<std::uint32_t>(read->layout.padded);
  f.kind = of.kind;
  f.read = std::move(*read);
  return f;
}

// A 1920×1080 frame takes 8,294,400 bytes as kind 1 and 33,177,600 as floats. Since resize keeps a
// vector's capacity, passing the previous frame's pixels avoids a new allocation when the size
// stays the same.
std::expected<Finished, std::string> finish_frame(Gpu& gpu, InFlight&& frame, Pixels reuse) {
  const std::size_t bytes = std::size_t(frame.width) * frame.height * frame.pixel_bytes;
  Finished out;
  std::expected<Buffer, std::string> buffer;
  if (frame.kind == 1) {
    // Null when reuse holds the other kind; a new vector is then made and the old one is dropped.
    auto* list = std::get_if<std::vector<std::uint8_t>>(&reuse);
    std::vector<std::uint8_t> values = list ? std::move(*list) : std::vector<std::uint8_t>{};
    values.resize(bytes);
    buffer = fx::finish_read_into(gpu, std::move(frame.read), values);
    out.pixels = std::move(values);
  } else {
    // Little-endian floats, as the device wrote them.
    auto* list = std::get_if<std::vector<float>>(&reuse);
    std::vector<float> values = list ? std::move(*list) : std::vector<float>{};
    values.resize(bytes / 4);
    // The bytes land directly in the float vector's storage, so no second copy or conversion
    // follows.
    buffer = fx::finish_read_into(
        gpu, std::move(frame.read),
        std::span(reinterpret_cast<std::uint8_t*>(values.data()), values.size() * 4));
    out.pixels = std::move(values);
  }
  // On an error the reused vector is lost along with out, and the caller gets neither pixels nor
  // buffer.
  if (!buffer) return std::unexpected(buffer.error());
  // Handed out so that the caller can pass it as spare to a later submit_frame.
  out.buffer = std::move(*buffer);
  return out;
}

}  // namespace comp
}  // namespace render
