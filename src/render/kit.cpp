/*
 * Turns an effect kind, a target format and a block of 48 floats into one recorded compute
 * dispatch. `Kit::pass` boils the block down to two selector words, looks up a pipeline by kind,
 * entry, format and those words, and on a miss builds it from the shader that `source` finds. It
 * then uploads the block, binds six resources in layout order and records the dispatch. Pools and
 * per-frame lists stay outside the kit: `Res` notes what the frame took, so `finish` can hand it
 * back once the commands are submitted. `create` must come first, since passes rely on the layout
 * and the two default textures it makes.
 */
#include "src/render/kit.h"

#include <algorithm>
#include <cmath>
#include <functional>

// Generated at build time from shaders/ (the SPIR-V of every kind and target format).
#include <render_blur_shaders.h>
#include <render_shaders.h>

namespace render::fx {
namespace {

namespace tu = texture_usage;

// The pass's bindings: input, uniform block, table, second input, third input, target.
const std::vector<Binding> kLayout = {Binding::SampledImage, Binding::UniformBuffer,
                                      Binding::SampledImage, Binding::SampledImage,
                                      Binding::SampledImage, Binding::StorageImage};

// A row of the table below. The inner initialisers are positional and follow `Shader`: entry, then
// the rgba8, rgba16f and rgba32f words; swapping two would pair a pipeline with a module for
// another target format.
struct BuiltIn {
  std::uint32_t kind;
  Shader shader;
};

// `source` scans by kind, so the order of rows is free, but each kind may appear once: a second
// row would never be reached. Apart from `kOutputKind`, the kinds here are the ones `built_in`
// accepts, and both must change together.
const BuiltIn kBuiltIn[] = {
    {1,
     {"fs", render::shaders::kind1_rgba8(), render::shaders::kind1_rgba16f(),
      render::shaders::kind1_rgba32f()}},
    {2,
     {"fs", render::shaders::kind2_rgba8(), render::shaders::kind2_rgba16f(),
      render::shaders::kind2_rgba32f()}},
    {3,
     {"fs", render::shaders::kind3_rgba8(), render::shaders::kind3_rgba16f(),
      render::shaders::kind3_rgba32f()}},
    {4,
     {"fs", render::shaders::kind4_rgba8(), render::shaders::kind4_rgba16f(),
      render::shaders::kind4_rgba32f()}},
    {5,
     {"fs", render::shaders::kind5_rgba8(), render::shaders::kind5_rgba16f(),
      render::shaders::kind5_rgba32f()}},
    {6,
     {"fs", render::shaders::kind6_rgba8(), render::shaders::kind6_rgba16f(),
      render::shaders::kind6_rgba32f()}},
    {7,
     {"fs", render::shaders::kind7_rgba8(), render::shaders::kind7_rgba16f(),
      render::shaders::kind7_rgba32f()}},
    {8,
     {"fs", render::shaders::kind8_rgba8(), render::shaders::kind8_rgba16f(),
      render::shaders::kind8_rgba32f()}},
    {20,
     {"fs", render::shaders::kind20_rgba8(), render::shaders::kind20_rgba16f(),
      render::shaders::kind20_rgba32f()}},
    {kOutputKind,
     {"fs_out", render::shaders::kind1000_rgba8(), render::shaders::kind1000_rgba16f(),
      render::shaders::kind1000_rgba32f()}},
    {21,
     {"fs", render::shaders::kind21_rgba8(), render::shaders::kind21_rgba16f(),
      render::shaders::kind21_rgba32f()}},
    {22,
     {"fs", render::shaders::kind22_rgba8(), render::shaders::kind22_rgba16f(),
      render::shaders::kind22_rgba32f()}},
    {23,
     {"fs", render::shaders::kind23_rgba8(), render::shaders::kind23_rgba16f(),
      render::shaders::kind23_rgba32f()}},
    {24,
     {"fs", render::shaders::kind24_rgba8(), render::shaders::kind24_rgba16f(),
      render::shaders::kind24_rgba32f()}},
    {25,
     {"fs", render::shaders::kind25_rgba8(), render::shaders::kind25_rgba16f(),
      render::shaders::kind25_rgba32f()}},
    {26,
     {"fs", render::shaders::kind26_rgba8(), render::shaders::kind26_rgba16f(),
      render::shaders::kind26_rgba32f()}},
    {27,
     {"fs", render::shaders::kind27_rgba8(), render::shaders::kind27_rgba16f(),
      render::shaders::kind27_rgba32f()}},
    {28,
     {"fs", render::shaders::kind28_rgba8(), render::shaders::kind28_rgba16f(),
      render::shaders::kind28_rgba32f()}},
    {29,
     {"fs", render::shaders::kind29_rgba8(), render::shaders::kind29_rgba16f(),
      render::shaders::kind29_rgba32f()}},
    {30,
     {"fs", render::shaders::kind30_rgba8(), render::shaders::kind30_rgba16f(),
      render::shaders::kind30_rgba32f()}},
    {31,
     {"fs", render::shaders::kind31_rgba8(), render::shaders::kind31_rgba16f(),
      render::shaders::kind31_rgba32f()}},
    {32,
     {"fs", render::shaders::kind32_rgba8(), render::shaders::kind32_rgba16f(),
      render::shaders::kind32_rgba32f()}},
    {33,
     {"fs", render::shaders::kind33_rgba8(), render::shaders::kind33_rgba16f(),
      render::shaders::kind33_rgba32f()}},
    {34,
     {"fs", render::shaders::kind34_rgba8(), render::shaders::kind34_rgba16f(),
      render::shaders::kind34_rgba32f()}},
    {39,
     {"fs", render::shaders::kind39_rgba8(), render::shaders::kind39_rgba16f(),
      render::shaders::kind39_rgba32f()}},
    {36,
     {"fs", render::shaders::kind36_rgba8(), render::shaders::kind36_rgba16f(),
      render::shaders::kind36_rgba32f()}},
    {37,
     {"fs", render::shaders::kind37_rgba8(), render::shaders::kind37_rgba16f(),
      render::shaders::kind37_rgba32f()}},
    {38,
     {"fs", render::shaders::kind38_rgba8(), render::shaders::kind38_rgba16f(),
      render::shaders::kind38_rgba32f()}},
    {43,
     {"fs", render::shaders::kind43_rgba8(), render::shaders::kind43_rgba16f(),
      render::shaders::kind43_rgba32f()}},
    {44,
     {"fs", render::shaders::kind44_rgba8(), render::shaders::kind44_rgba16f(),
      render::shaders::kind44_rgba32f()}},
    {45,
     {"fs", render::shaders::kind45_rgba8(), render::shaders::kind45_rgba16f(),
      render::shaders::kind45_rgba32f()}},
};

// The compute blur's entries by kind: rows, columns, output; the same module for every format.
struct ComputeEntry {
  std::uint32_t kind;
  std::string_view entry;
  // Functions rather than spans, so a module is fetched only when `source` picks its row. The
  // output entry has the same function in both columns, so `float64` makes no difference to it.
  std::span<const std::uint32_t> (*plain)();
  std::span<const std::uint32_t> (*f64)();
};
const ComputeEntry kCompute[] = {
    {40, "cs_rows", render::shaders::cs_rows, render::shaders::cs_rows_f64},
    {41, "cs_cols", render::shaders::cs_cols, render::shaders::cs_cols_f64},
    {42, "cs_out", render::shaders::cs_out, render::shaders::cs_out},
};

// The mode words of a block as the shaders' VORN_FLAGS bits (common.glsl).
std::uint32_t pass_flags(const Block& k) {
  // Words are floats, so switches are tested against midpoints rather than for equality. Where a
  // word holds a choice, its bits exclude each other: k[41] = 1 gives 2, k[41] = 2 gives 4, and 0
  // gives neither.
  std::uint32_t f = 0;
  auto set = [&](bool on, std::uint32_t bit) { f |= on ? bit : 0; };
  set(k[40] > 0.5f, 1);
  set(k[41] > 0.5f && k[41] < 1.5f, 2);
  set(k[41] >= 1.5f, 4);
  set(k[42] > 0.5f, 8);
  set(k[39] > 0.5f, 16);
  set(k[43] > 0.5f && k[43] <= 1.5f, 32);
  set(k[43] > 1.5f, 64);
  // This is the value of `mode_word`, taken apart again. Linear half is 0.25: its fraction passes
  // 0.125 and it lies below 0.5, so it sets 256 and 512. Linear full, 2.25, sets 256 alone; code8,
  // 1, sets 128 alone; plain full, 2, sets none of the three.
  const float mode = k[47];
  set(mode > 0.5f && mode < 1.5f, 128);
  set(mode - std::floor(mode) > 0.125f, 256);
  set(mode < 0.5f, 512);
  return f;
}

// A whole number from 1 to `top`, else 0 (which every body reads as its plain form).
std::uint32_t choice(float v, std::uint32_t top) {
  // Written as a negated range so that a NaN, which fails both comparisons, also gives 0, and no
  // out-of-range float reaches the cast. Fractions are cut: with `top` 5, 5.9 gives 5 and 6.0
  // gives 0.
  if (!(v >= 1.0f && v < float(top) + 1.0f)) return 0;
  return static_cast<std::uint32_t>(v);
}

// The switches of the colour effects (kinds 1 to 8), in their shaders' VORN_BODY bits.
std::uint32_t colour_selector(std::uint32_t kind, const Block& k) {
  // The position in the list decides the bit: first 1, second 2, third 4. Inserting a condition in
  // the middle would shift all later ones away from what the shader tests.
  auto bits = [&](std::initializer_list<bool> on) {
    std::uint32_t f = 0, bit = 1;
    for (bool b : on) {
      f |= b ? bit : 0;
      bit <<= 1;
    }
    return f;
  };
  switch (kind) {
    case 1:
      // k[3] is compared exactly, unlike its neighbours, so a small or negative amount still sets
      // bit 2.
      return bits({k[16] > 0.5f, k[3] != 0.0f, k[7] > 0.5f, k[11] > 0.5f});
    case 3:
      return bits({k[20] > 0.5f, k[21] > 0.5f, k[22] > 0.5f, k[23] > 0.5f, k[24] > 0.5f,
                   k[25] > 0.5f, k[26] > 0.5f, k[27] > 0.5f});
    case 5:
      // A tolerance instead of an exact zero: 1e-7 of either sign counts as zero here.
      return bits({std::fabs(k[0]) < 1e-6f});
    case 6:
      return bits({k[0] > 2.5f});
    case 8:
      return bits({k[4] > 0.5f, k[5] > 0.5f, k[6] > 0.5f, k[7] > 0.5f, k[8] > 0.5f, k[9] > 0.5f});
    default:
      return 0;
  }
}

// The body's own selector words as its shader reads them from VORN_BODY.
std::uint32_t body_selector(std::uint32_t kind, const Block& k) {
  if (kind >= 1 && kind <= 8) return colour_selector(kind, k);
  // The first choice needs three bits (0 to 5), so the second starts at bit 3: k[0] = 5 and k[1] =
  // 2 give 5 | 16 = 21.
  if (kind == 20) return choice(k[0], 5) | choice(k[1], 2) << 3;
  if (kind == kOutputKind) {
    // Transfer takes two bits above the lowest one. With k[0] = 1, k[1] = 2, k[2] = 1 and k[3] = 0
    // the word is 1 | 4 | 8 = 13.
    const std::uint32_t transfer = k[1] < 0.5f ? 0 : k[1] < 1.5f ? 1 : 2;
    return (k[0] < 0.5f ? 0u : 1u) | transfer << 1 | (k[2] > 0.5f ? 8u : 0u) |
           (k[3] > 0.5f ? 16u : 0u);
  }
  auto bit = [&](std::size_t word, std::uint32_t value) { return k[word] > 0.5f ? value : 0u; };
  // The image operations' selectors, as their shaders' headers list them.
  if (kind == 21) return bit(0, 1) | bit(2, 2) | bit(3, 4) | choice(k[8], 3) << 3;
  if (kind == 23) return bit(3, 1);
  if (kind == 24) return bit(4, 1) | bit(5, 2);
  if (kind == 25) {
    // A mode past the list, or not a number, is the last value: the input as it is.
    const std::uint32_t mode = k[0] >= 0.0f && k[0] < 17.0f ? std::uint32_t(k[0]) : 17u;
    // Modes up to 17 need five bits, which is why the switches start at 32: mode 4 with k[2] = 1
    // gives 36.
    return mode | bit(2, 32) | bit(3, 64);
  }
  if (kind == 26) return bit(8, 1);
  // The choice fills the two lowest bits, leaving 4 and 8 for the switches.
  if (kind == 27) return choice(k[0], 3) | bit(1, 4) | bit(2, 8);
  // Chroma that shares the luma entries (same taps, from the table's start) is read once.
  if (kind == 43) return bit(2, 1) | (k[2] <= 0.5f && k[3] == 0.0f && k[0] == k[1] ? 2u : 0u);
  // Kinds without selector words share 0, so their pipelines differ by format and mode flags only.
  return 0;
}

std::string no_shader(std::uint32_t kind) {
  return "нет шейдера рода " + std::to_string(kind);
}

// A texture of zeros: new device memory holds whatever it held.
std::expected<Texture, std::string> zero_texture(Gpu& gpu, std::string_view label,
                                                 std::uint32_t width, Format format) {
  // COPY_DST is needed for the upload below. There is a single row, so its byte count is also the
  // total: 33 texels of R32Float take 132 bytes.
  auto t = gpu.device.create_texture(label, width, 1, format, tu::TEXTURE_BINDING | tu::COPY_DST);
  if (!t) return t;
  const std::vector<std::uint8_t> zeros(std::size_t(width) * bytes_per_pixel(format), 0);
  if (auto w = gpu.queue.write_texture(*t, zeros, zeros.size()); !w)
    return std::unexpected(w.error());
  return t;
}

}  // namespace

// A byte other than 1 or 2 falls back to half floats, and `mode_word` gives it the matching base
// 0.
Format working_format(std::uint8_t mode) {
  switch (mode) {
    case 1:
      return Format::Rgba32Float;
    case 2:
      return Format::Rgba8Unorm;
    default:
      return Format::Rgba16Float;
  }
}

// Code8 returns before `linear` is looked at, so its word stays exactly 1. The quarter is exact in
// binary and survives `pass_flags` taking the fraction.
float mode_word(std::uint8_t mode, bool linear) {
  if (mode == 2) return 1.0f;
  const float base = mode == 1 ? 2.0f : 0.0f;
  return linear ? base + 0.25f : base;
}

// The format fills the low byte and the kind sits above it, so the two cannot overlap. The entry
// is hashed by its characters, in step with the comparison of string views in `operator==`.
std::size_t PipeKeyHash::operator()(const PipeKey& key) const {
  const std::uint64_t packed =
      (std::uint64_t(key.kind) << 8) | static_cast<std::uint8_t>(key.format);
  return SizeHash{}(packed) ^ std::hash<std::string_view>{}(key.entry);
}

// Flags take the high half and the body word the low half, so variants of one key that differ in
// either word are hashed from different values.
std::size_t Kit::VariantHash::operator()(const Variant& v) const {
  return PipeKeyHash{}(v.key) ^ SizeHash {}((std::uint64_t(v.flags) << 32) | v.body);
}

// An unlisted format gives an empty span, which `Kit::pass` reports as a missing shader.
std::span<const std::uint32_t> Shader::for_format(Format format) const {
  switch (format) {
    case Format::Rgba8Unorm:
      return rgba8;
    case Format::Rgba16Float:
      return rgba16f;
    case Format::Rgba32Float:
      return rgba32f;
    default:
      return {};
  }
}

// Kind 35 falls in the gap between two ranges, and the output conversion is left out as well,
// though `source` has a shader for it.
bool built_in(std::uint32_t kind) {
  return (kind >= 1 && kind <= 8) || (kind >= 20 && kind <= 34) || (kind >= 36 && kind <= 39) ||
         (kind >= 43 && kind <= 45);
}

bool compute_kind(std::uint32_t kind) {
  return kind >= 40 && kind <= 42;
}

// ---- Res ----

std::expected<Texture, std::string> Res::tex(Gpu& gpu, std::uint32_t width, std::uint32_t height,
                                             Format format, std::uint32_t usage,
                                             std::string_view label) {
  // Only a texture really obtained is listed. The list holds a reference of its own next to the
  // caller's, and it is what `finish` and `put_back` work from.
  auto t = pool->texture(gpu, width, height, format, usage, label);
  if (t) taken.textures.push_back(*t);
  return t;
}

Texture Res::handle(std::uint32_t id) const {
  // A kept result hides a source with the same number.
  if (auto it = held.find(id); it != held.end()) return it->second;
  if (sources)
    if (auto it = sources->find(id); it != sources->end()) return it->second;
  return nullptr;
}

void Res::finish() {
  // `give_back` leaves the lists empty, so the object can serve another frame. Kept results must
  // go too: a pooled texture may be handed out and overwritten, and an old handle would then show
  // foreign pixels. `sources` is left alone.
  std::move(taken).give_back(*pool);
  held.clear();
}

void Res::put_back(const Texture& texture) {
  auto& list = taken.textures;
  // The entry must leave the list before the texture goes to the pool. If it stayed, `finish`
  // would put it a second time, and two later requests could receive the same texture.
  auto it = std::find(list.begin(), list.end(), texture);
  if (it == list.end()) return;
  // Moved out first, because the last element then fills the gap, which avoids shifting the rest
  // but changes the list's order.
  Texture t = std::move(*it);
  *it = std::move(list.back());
  list.pop_back();
  pool->put(std::move(t));
}

// ---- Kit ----

std::expected<Kit, std::string> Kit::create(Gpu& gpu) {
  Kit kit;
  kit.layout_ = kLayout;
  // Every pass fills all six bindings, so a pass without a table or pictures needs real textures
  // to bind. On failure the partly built kit is dropped and the device's error returned.
  auto tab0 = zero_texture(gpu, "vorn-fx-tab0", 33, Format::R32Float);
  if (!tab0) return std::unexpected(tab0.error());
  auto aux0 = zero_texture(gpu, "vorn-fx-aux0", 1, Format::Rgba8Unorm);
  if (!aux0) return std::unexpected(aux0.error());
  kit.tab0 = std::move(*tab0);
  kit.aux0 = std::move(*aux0);
  return kit;
}

std::optional<Shader> Kit::source(std::uint32_t kind, bool float64) const {
  // The output conversion skips the overrides, so an entry under its number has no effect.
  if (kind != kOutputKind)
    if (auto it = overrides.find(kind); it != overrides.end()) return it->second;
  for (const auto& c : kCompute)
    if (c.kind == kind) {
      // The same words go into all three format fields, so `for_format` yields the module for each
      // working format.
      const auto spirv = float64 ? c.f64() : c.plain();
      return Shader{c.entry, spirv, spirv, spirv};
    }
  for (const auto& b : kBuiltIn)
    if (b.kind == kind) return b.shader;
  return std::nullopt;
}

// The caches keep `key` with its string view, so the entry's characters must outlive the kit. On
// success the caller gets `target` back.
std::expected<Texture, std::string> Kit::pass(Gpu& gpu, Encoder& encoder, const PipeKey& key,
                                              const Texture& src, const Block& block,
                                              const Texture& tab, const Texture& aux,
                                              const Texture& img, Texture target, bool, Res& res) {
  // The pipeline writes its key's format through the target's storage view; anything else
  // would be a fault of the caller, not a pass to record.
  if (target->format != key.format || !(target->usage & tu::RENDER_ATTACHMENT))
    return std::unexpected("проход рода " + std::to_string(key.kind) + ": цель " + target->label +
                           " не " + std::string(format_name(key.format)));
  // Blocks that differ only in amounts give equal words and share a pipeline; flipping a switch
  // makes a new variant the first time it is seen.
  const Variant variant{key, pass_flags(block), body_selector(key.kind, block)};
  auto pipeline = pipelines_.find(variant);
  if (pipeline == pipelines_.end()) {
    // Shaders are cached by kind alone, so an override added after a kind's first pipeline lookup
    // is no longer noticed.
    auto module = modules_.find(key.kind);
    if (module == modules_.end()) {
      auto shader = source(key.kind);
      if (!shader) return std::unexpected(no_shader(key.kind));
      module = modules_.emplace(key.kind, *shader).first;
    }
    const auto spirv = module->second.for_format(key.format);
    // The entry named by the caller must be the one the module carries; a mismatch gives the same
    // error as absent code.
    if (module->second.entry != key.entry || spirv.empty())
      return std::unexpected(no_shader(key.kind));
    // Flags come first and the body word second; the order is part of the agreement with the
    // shaders.
    const std::uint32_t constants[] = {variant.flags, variant.body};
    auto made = gpu.device.create_compute_pipeline("vorn-fx", spirv, layout_, 0, constants);
    if (!made) return std::unexpected(made.error());
    // Only a finished pipeline is stored, so a failed build is tried again by the next pass that
    // wants it.
    pipeline = pipelines_.emplace(variant, std::move(*made)).first;
  }
  auto uniform = res.pool->uniform(
      gpu, std::span(reinterpret_cast<const std::uint8_t*>(block.data()), sizeof(Block)));
  if (!uniform) return std::unexpected(uniform.error());
  // Listing the buffer keeps it out of the pool until `finish`; returned now, it could go to the
  // next pass, whose words would replace these before the commands run.
  res.taken.uniforms.push_back(*uniform);
  // The order is that of `kLayout`. Both missing pictures fall back to the same `aux0`.
  const Resource bound[] = {src,   *uniform, tab ? tab : tab0, aux ? aux : aux0, img ? img : aux0,
                            target};
  // Groups cover 8 × 8 texels and the division rounds up: 1920 × 1080 takes 240 × 135 groups,
  // while a height of 1081 takes 136, the last row reaching past the edge.
  if (auto d = encoder.dispatch(pipeline->second, bound, {}, (target->width + 7) / 8,
                                (target->height + 7) / 8);
      !d)
    return std::unexpected(d.error());
  // Later dispatches in this encoder may read the target, so its writes have to be finished and
  // visible first.
  encoder.barrier();
  return target;
}

}  // namespace render::fx
