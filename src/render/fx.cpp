#include "src/render/fx.h"

#include <algorithm>

namespace render::fx {
namespace {

namespace tu = texture_usage;

constexpr std::uint32_t kTableRow = 33;

std::string num(std::uint64_t v) {
  return std::to_string(v);
}

std::string of_kind(std::uint32_t kind, const char* what, std::uint32_t number) {
  return "род " + num(kind) + ": " + what + " " + num(number);
}

// The pass's own picture: by handle when it names one (its bytes are then not uploaded), else
// its image uploaded into a texture of the frame, else none.
std::expected<Texture, std::string> picture_of(Gpu& gpu, const FxOp& op, Res& res) {
  if (op.handle) {
    Texture t = res.handle(op.handle);
    if (!t) return std::unexpected(of_kind(op.kind, "нет текстуры по ручке", op.handle));
    return t;
  }
  if (!op.image || op.image_w == 0 || op.image_h == 0) return Texture{};
  auto t = res.tex(gpu, op.image_w, op.image_h, Format::Rgba8Unorm,
                   tu::TEXTURE_BINDING | tu::COPY_DST, "vorn-fx-img");
  if (!t) return t;
  if (auto w = gpu.queue.write_texture(*t, *op.image, std::uint64_t(op.image_w) * 4); !w)
    return std::unexpected(w.error());
  return t;
}

// The table rows of a pass, 33 nodes a row, a short last row padded with zeros.
std::expected<Texture, std::string> table_of(Gpu& gpu, const FxOp& op, Res& res) {
  if (op.tables.empty()) return Texture{};
  const std::uint64_t rows = (op.tables.size() + kTableRow - 1) / kTableRow;
  auto t = res.tex(gpu, kTableRow, static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, ~0u)),
                   Format::R32Float, tu::TEXTURE_BINDING | tu::COPY_DST, "vorn-fx-tab");
  if (!t) return t;
  std::span<const float> values = op.tables;
  std::vector<float> padded;
  if (values.size() % kTableRow) {
    padded.assign(values.begin(), values.end());
    padded.resize(rows * kTableRow, 0.0f);
    values = padded;
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(values.data()),
                               values.size() * sizeof(float));
  if (auto w = gpu.queue.write_texture(*t, bytes, kTableRow * sizeof(float)); !w)
    return std::unexpected(w.error());
  return t;
}

// The second or third input: a slot or handle when numbered, else the picture (or none).
std::expected<Texture, std::string> extra_input(const TexMap& slots, const Res& res, const FxOp& op,
                                                std::uint32_t number, const Texture& picture,
                                                const char* what) {
  if (number == 0) return picture;
  Texture t = find_input(slots, res, number);
  if (!t) return std::unexpected(of_kind(op.kind, what, number));
  return t;
}

// Replaces an entry of a table; the texture it held goes back to the pool at once.
void route(TexMap& table, std::uint32_t number, Texture texture, Res& res) {
  auto [it, fresh] = table.try_emplace(number, texture);
  if (fresh) return;
  Texture old = std::move(it->second);
  it->second = std::move(texture);
  res.put_back(old);
}

}  // namespace

Texture find_input(const TexMap& slots, const Res& res, std::uint32_t number) {
  const TexMap& table = number < kHandleBase ? slots : res.held;
  auto it = table.find(number);
  return it == table.end() ? nullptr : it->second;
}

std::expected<Texture, std::string> run_chain(Gpu& gpu, Kit& kit, Encoder& encoder,
                                              std::span<const FxOp> passes, std::uint8_t mode,
                                              std::uint32_t frame_no, bool linear, Texture target,
                                              Res& res) {
  // Slots that a compute output pass writes need storage besides their render use.
  std::vector<std::uint32_t> compute_outputs;
  for (const auto& op : passes)
    if (op.kind == 42) compute_outputs.push_back(op.output);
  const Format work = working_format(mode);
  const float word = mode_word(mode, linear);
  TexMap slots;
  bool made_target = false;
  for (const auto& op : passes) {
    if (!built_in(op.kind) && !compute_kind(op.kind) && !kit.overrides.contains(op.kind))
      return std::unexpected("неизвестный род эффекта " + num(op.kind));
    Texture input = op.input == 0 ? target : find_input(slots, res, op.input);
    if (!input) return std::unexpected(of_kind(op.kind, "вход из пустого слота", op.input));
    std::uint32_t out_w = op.out_w, out_h = op.out_h;
    if (out_w == 0 || out_h == 0) {
      out_w = input->width;
      out_h = input->height;
    }
    auto picture = picture_of(gpu, op, res);
    if (!picture) return std::unexpected(picture.error());
    // FIXME: the compute route (blur buffer, compute set) is not built yet.
    if (compute_kind(op.kind)) return std::unexpected("нет вычислительного шейдера");
    auto table = table_of(gpu, op, res);
    if (!table) return std::unexpected(table.error());
    auto second = extra_input(slots, res, op, op.input2, *picture, "второй вход из пустого слота");
    if (!second) return std::unexpected(second.error());
    auto third = extra_input(slots, res, op, op.input3, *picture, "третий вход из пустого слота");
    if (!third) return std::unexpected(third.error());

    Block block{};
    std::copy(std::begin(op.uni), std::end(op.uni), block.begin());
    // A numbered input is raw, except a result kept as 8-bit codes, which is read as codes.
    const bool raw_picture = *picture && (*picture)->format == Format::Rgba32Float;
    auto raw = [&](std::uint32_t number, const Texture& t) {
      return number != 0 ? t->format != Format::Rgba8Unorm : raw_picture;
    };
    block[39] = raw(op.input3, *third) ? 1.0f : 0.0f;
    block[41] = op.input == 0 ? 0.0f : input->format == Format::Rgba8Unorm ? 2.0f : 1.0f;
    block[42] = raw(op.input2, *second) ? 1.0f : 0.0f;
    block[43] = op.output != 0 ? 1.0f : 0.0f;
    block[44] = static_cast<float>(out_w);
    block[45] = static_cast<float>(out_h);
    block[46] = static_cast<float>(frame_no);
    block[47] = word;

    std::expected<Texture, std::string> out;
    if (op.output == 0) {
      out = res.tex(gpu, out_w, out_h, work, tu::TEXTURE_BINDING | tu::RENDER_ATTACHMENT,
                    "vorn-work");
    } else {
      std::uint32_t usage = tu::TEXTURE_BINDING | tu::RENDER_ATTACHMENT;
      if (std::find(compute_outputs.begin(), compute_outputs.end(), op.output) !=
          compute_outputs.end())
        usage |= tu::STORAGE_BINDING;
      out = res.tex(gpu, out_w, out_h, Format::Rgba32Float, usage, "vorn-fx-slot");
    }
    if (!out) return out;
    const PipeKey key{"fs", (*out)->format, op.kind};
    auto drawn =
        kit.pass(gpu, encoder, key, input, block, *table, *second, *third, *out, false, res);
    if (!drawn) return drawn;

    if (op.output == 0) {
      if (made_target) res.put_back(target);
      target = std::move(*drawn);
      made_target = true;
    } else if (op.output < kHandleBase) {
      route(slots, op.output, std::move(*drawn), res);
    } else {
      route(res.held, op.output, std::move(*drawn), res);
    }
  }
  for (auto& [number, texture] : slots) res.put_back(texture);
  return target;
}

}  // namespace render::fx
