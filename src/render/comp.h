#pragma once
// The compositor and frame submission. `Comp` holds an export's sources under 32-bit handles;
// `comp::encode_frame` draws one frame description into its working texture: the clear, the
// segments in order (pass chains, layers opened and closed on a stack, results kept under frame
// handles), textures handed back to the pool as soon as nothing needs them. The compositor never
// combines a closed layer with what lies below it: a closed layer becomes a result that later
// passes read by its handle. `comp::submit_frame` records a frame with its output conversion and
// the copy into a read-back buffer and submits it without waiting; `comp::finish_frame` takes
// the pixels one frame later, so one frame is in flight while the next is prepared.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "src/render/batch.h"
#include "src/render/kit.h"
#include "src/render/probe.h"

namespace render {

class Comp {
 public:
  // The source texture of the handle, made or remade (label "vorn-src") unless it already has
  // this size and format; its contents are the caller's to write. A replaced texture is let go:
  // a frame in flight that reads it keeps it alive until it completes.
  std::expected<Texture, std::string> source_fmt(Gpu& gpu, std::uint32_t handle,
                                                 std::uint32_t width, std::uint32_t height,
                                                 Format format);
  // An RGBA8 picture as the handle's source; bytes past width × height × 4 are ignored.
  // Error: "источник {}: {} байт на {}×{}", with nothing changed.
  std::expected<void, std::string> put_rgba(Gpu& gpu, std::uint32_t handle, std::uint32_t width,
                                            std::uint32_t height,
                                            std::span<const std::uint8_t> bytes);
  // Forgets a source; an unknown handle is ignored.
  void drop_source(std::uint32_t handle);

  Pool pool;
  fx::TexMap sources;
};

namespace comp {

// A clear colour in 8-bit code units with straight alpha, as the target of the frame's precision
// holds it: code8 as codes / 255; full as premultiplied linear light; half as full with every
// component rounded to half precision (halves away from zero).
std::array<double, 4> clear_color(const float color[4], std::uint8_t mode);

// Records every GPU command of the frame into the encoder and submits nothing. Errors:
// "отрезок {}: {}" (a chain's text), "отрезок {}: POP без PUSH", "кадр: {} незакрытых PUSH",
// the kit's texts unchanged.
std::expected<Texture, std::string> encode_frame(Gpu& gpu, fx::Kit& kit, const Frame& frame,
                                                 Encoder& encoder, fx::Res& res);

// The output format word: bit 0 limited range, bit 8 premultiplied alpha, bits 16-23 the
// transfer (0 sRGB, 1 Rec.709, 2 linear), bits 24-31 the kind (0 linear light in Rgba32Float,
// 1 8-bit codes, any other codes 0..1 in Rgba32Float).
struct OutputFormat {
  bool limited = false;
  bool premultiplied = false;
  std::uint32_t transfer = 0;
  std::uint8_t kind = 0;
};
OutputFormat output_format(std::uint32_t word);

struct InFlight {
  // The read-back buffer, its submission and the channel its mapping status comes through.
  fx::PendingRead read;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_bytes = 0;
  std::uint32_t row_bytes = 0;
  std::uint8_t kind = 0;
};

// RGBA, tightly packed rows, top row first: bytes for output kind 1, floats for every other.
using Pixels = std::variant<std::vector<std::uint8_t>, std::vector<float>>;

struct Finished {
  Pixels pixels;
  Buffer buffer;
};

// Never waits for the device. `spare` is reused when it has the size needed, else dropped.
// Errors: those of encode_frame and of the output pass, "выход: кривая {}" for a transfer other
// than 0, 1, 2; nothing is submitted then.
std::expected<InFlight, std::string> submit_frame(Gpu& gpu, fx::Kit& kit, Comp& comp,
                                                  const Frame& frame, std::uint32_t format,
                                                  Buffer spare);
// Waits for that frame's submission only. `reuse` (an earlier frame's pixels) holds the new ones
// when it has the same kind. Errors: "poll: {}", "receiving on a closed channel", "map: {}",
// "map range: {}".
std::expected<Finished, std::string> finish_frame(Gpu& gpu, InFlight&& frame, Pixels reuse = {});

}  // namespace comp
}  // namespace render
