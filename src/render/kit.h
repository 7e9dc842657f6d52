#pragma once
// The effect kit and a frame's resources. The kit owns what every pass of an export shares: the
// binding layout, the default table and picture, each effect kind's shader and the pipelines
// built from it, and it records one pass. A pass is one compute dispatch of 8 × 8 groups that
// reads up to four textures and a block of 48 floats and writes its whole target as a storage
// image, so it equals a full-frame draw without blending. The frame's resources hold what the
// frame took from the pool, its kept results under frame handles and its view of the
// compositor's sources; textures are shared by reference count, so a source dropped while a
// frame is in flight stays alive for that frame.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/render/core.h"
#include "src/render/pool.h"

namespace render::fx {

// Texture numbers in a frame: slots below, frame handles from here up.
inline constexpr std::uint32_t kHandleBase = std::uint32_t(1) << 30;
// The output conversion of frame submission; never a kind inside a chain.
inline constexpr std::uint32_t kOutputKind = 1000;

// The working format of a frame's precision byte (half, full, code8) and the mode word k[11].w
// the passes see: 0 half, 2 full, 1 code8, plus 0.25 for the linear working space of half and
// full.
Format working_format(std::uint8_t mode);
float mode_word(std::uint8_t mode, bool linear);

using TexMap = std::unordered_map<std::uint32_t, Texture, SizeHash>;
using Block = std::array<float, 48>;

struct PipeKey {
  std::string_view entry;
  Format format = Format::Rgba32Float;
  std::uint32_t kind = 0;
  bool operator==(const PipeKey&) const = default;
};
struct PipeKeyHash {
  std::size_t operator()(const PipeKey& key) const;
};

// A kind's shader: its entry and its SPIR-V for each target format a pass may write.
struct Shader {
  std::string_view entry;
  std::span<const std::uint32_t> rgba8;
  std::span<const std::uint32_t> rgba16f;
  std::span<const std::uint32_t> rgba32f;
  std::span<const std::uint32_t> for_format(Format format) const;
};

// Whether a chain may run the kind with the kit's own shaders (compute kinds aside).
bool built_in(std::uint32_t kind);
bool compute_kind(std::uint32_t kind);

class Res {
 public:
  Res(Pool& pool, std::optional<TexMap> sources = std::nullopt)
      : pool(&pool), sources(std::move(sources)) {}

  // A texture from the pool, recorded as taken by the frame.
  std::expected<Texture, std::string> tex(Gpu& gpu, std::uint32_t width, std::uint32_t height,
                                          Format format, std::uint32_t usage,
                                          std::string_view label);
  // A kept result of the frame first, then a source; null when neither has the number.
  Texture handle(std::uint32_t id) const;
  // Everything taken goes back to the pool and the kept results are forgotten; once the frame's
  // commands are submitted, or when they never will be.
  void finish();
  // A texture the frame took goes back to the pool at once, for later passes of the same frame
  // to take again; any other is only let go.
  void put_back(const Texture& texture);

  Taken taken;
  Pool* pool;
  TexMap held;
  std::optional<TexMap> sources;
};

// The compute set of the large blur, made by the first compute pass of an export: a pipeline
// for each entry, built on first use, the workgroup size of the row and column passes, whether
// they take the modules with 64-bit floats, and `store0`, the 1 × 1 target those passes bind
// but never write.
struct Cs {
  std::unordered_map<std::string_view, ComputePipeline> pipelines;
  std::uint32_t group = 64;
  bool float64 = false;
  Texture store0;
};

class Kit {
 public:
  // The layout and the default textures; no pipeline is built yet. Errors as the device's.
  static std::expected<Kit, std::string> create(Gpu& gpu);

  // The kind's shader: an override first, then the kit's own; none for a kind without one. A
  // compute kind's is its entry's module, the same for every format; with `float64` the one
  // whose blur steps round once (it needs the device's 64-bit floats).
  std::optional<Shader> source(std::uint32_t kind, bool float64 = false) const;

  // Records one pass into the encoder: `src` read as the input, `tab`, `aux` and `img` (or the
  // defaults), the block copied into a uniform buffer of the frame at once, `target` written
  // whole. The dispatch writes every texel, so whether the target's old contents were kept
  // (`keep`) changes nothing. Errors: "нет шейдера рода {}", the device's texts.
  std::expected<Texture, std::string> pass(Gpu& gpu, Encoder& encoder, const PipeKey& key,
                                           const Texture& src, const Block& block,
                                           const Texture& tab, const Texture& aux,
                                           const Texture& img, Texture target, bool keep, Res& res);

  // Shaders by kind that chains may run besides the kit's own; nothing in the program adds to
  // it, tests give it kinds of their own.
  std::unordered_map<std::uint32_t, Shader, SizeHash> overrides;
  // The default table (33 × 1, R32Float) and picture (1 × 1, Rgba8Unorm), both zeros.
  Texture tab0;
  Texture aux0;
  // Empty until the first compute pass of the export.
  std::optional<Cs> cs;

  std::size_t modules_built() const { return modules_.size(); }
  std::size_t pipelines_built() const { return pipelines_.size(); }

 private:
  // A pipeline is specialised on the pass's mode words and its body's selector words: the CPU
  // device runs both sides of every branch, and so a pass pays only for the path it takes.
  struct Variant {
    PipeKey key;
    std::uint32_t flags = 0;
    std::uint32_t body = 0;
    bool operator==(const Variant&) const = default;
  };
  struct VariantHash {
    std::size_t operator()(const Variant& v) const;
  };
  std::unordered_map<std::uint32_t, Shader, SizeHash> modules_;
  std::unordered_map<Variant, ComputePipeline, VariantHash> pipelines_;
  std::vector<Binding> layout_;
};

}  // namespace render::fx
