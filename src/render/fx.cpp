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

// ⌊max(v, 1)⌋ as an unsigned 32-bit number, saturated; NaN as 1.
std::uint64_t whole(float v) {
  if (!(v >= 1.0f)) return 1;
  return v >= 4294967295.0f ? 4294967295u : static_cast<std::uint64_t>(v);
}

// The blur buffer a chain needs: the largest padded frame of its row passes, 16 bytes a pixel
// (saturated, so that a size past 2^64 is still refused as too large).
std::uint64_t blur_bytes(std::span<const FxOp> passes) {
  std::uint64_t most = 0;
  for (const auto& op : passes) {
    if (op.kind != 40) continue;
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(whole(op.uni[0])) * whole(op.uni[1]) * 16;
    most = std::max<std::uint64_t>(
        most, bytes > ~std::uint64_t(0) ? ~std::uint64_t(0) : std::uint64_t(bytes));
  }
  return most;
}

// Storage buffers and storage images in the compute stage: what the blur binds.
bool can_compute(const Gpu& gpu) {
  const auto& limits = gpu.device.limits();
  return limits.maxPerStageDescriptorStorageBuffers > 0 &&
         limits.maxPerStageDescriptorStorageImages > 0;
}

std::expected<void, std::string> make_cs(Gpu& gpu, Kit& kit) {
  if (kit.cs) return {};
  if (!can_compute(gpu))
    return std::unexpected("вычислительные шейдеры недоступны на этом устройстве");
  auto store0 = gpu.device.create_texture("vorn-fx-store0", 1, 1, Format::Rgba32Float,
                                          tu::TEXTURE_BINDING | tu::STORAGE_BINDING);
  if (!store0) return std::unexpected(store0.error());
  Cs cs;
  cs.store0 = std::move(*store0);
  // One invocation owns a whole line: a CPU device runs a group on one thread's lanes, so
  // a group of 64 leaves most threads idle at 1080 lines.
  if (core::adapter_info(gpu.adapter).device_type == DeviceType::Cpu) cs.group = 8;
  cs.float64 = gpu.device.has_float64();
  kit.cs = std::move(cs);
  return {};
}

std::expected<ComputePipeline, std::string> cs_pipeline(Gpu& gpu, Kit& kit, std::uint32_t kind) {
  auto shader = kit.source(kind, kit.cs->float64);
  if (!shader) return std::unexpected("нет вычислительного шейдера");
  auto& pipelines = kit.cs->pipelines;
  if (auto it = pipelines.find(shader->entry); it != pipelines.end()) return it->second;
  static const std::vector<Binding> kCsLayout = {Binding::SampledImage, Binding::UniformBuffer,
                                                 Binding::StorageBuffer, Binding::StorageImage};
  const std::uint32_t constants[] = {kit.cs->group};
  auto made = gpu.device.create_compute_pipeline(
      shader->entry, shader->for_format(Format::Rgba32Float), kCsLayout, 0, constants);
  if (!made) return made;
  pipelines.emplace(shader->entry, *made);
  return made;
}

// Groups for `lines` invocations of `group` each, in rows of groups when one row would pass the
// device's count.
std::pair<std::uint32_t, std::uint32_t> line_groups(const Gpu& gpu, std::uint64_t lines,
                                                    std::uint32_t group) {
  const std::uint64_t groups = (lines + group - 1) / group;
  const std::uint64_t across =
      std::clamp<std::uint64_t>(groups, 1, gpu.device.limits().maxComputeWorkGroupCount[0]);
  return {static_cast<std::uint32_t>(across),
          static_cast<std::uint32_t>((groups + across - 1) / across)};
}

// Replaces an entry of a table; the texture it held goes back to the pool at once.
void route(TexMap& table, std::uint32_t number, Texture texture, Res& res) {
  auto [it, fresh] = table.try_emplace(number, texture);
  if (fresh) return;
  Texture old = std::move(it->second);
  it->second = std::move(texture);
  res.put_back(old);
}

// One pass of the compute blur: the rows or columns within the chain's buffer, or the output
// into a slot of the chain.
std::expected<void, std::string> compute_pass(Gpu& gpu, Kit& kit, Encoder& encoder, const FxOp& op,
                                              const Texture& input, const Block& block,
                                              const Buffer& blur, std::uint32_t out_w,
                                              std::uint32_t out_h, TexMap& slots, Res& res) {
  if (auto made = make_cs(gpu, kit); !made) return made;
  auto pipeline = cs_pipeline(gpu, kit, op.kind);
  if (!pipeline) return std::unexpected(pipeline.error());
  Texture out = kit.cs->store0;
  if (op.kind == 42) {
    // A result under a frame handle would stay among the chain's slots, where no lookup of that
    // number looks: as useless as no output at all.
    if (op.output == 0 || op.output >= kHandleBase)
      return std::unexpected("выход вычислительного прохода — только сырая промежуточная");
    auto t =
        res.tex(gpu, out_w, out_h, Format::Rgba32Float,
                tu::TEXTURE_BINDING | tu::STORAGE_BINDING | tu::RENDER_ATTACHMENT, "vorn-fx-slot");
    if (!t) return std::unexpected(t.error());
    out = std::move(*t);
  }
  auto uniform = res.pool->uniform(
      gpu, std::span(reinterpret_cast<const std::uint8_t*>(block.data()), sizeof(Block)));
  if (!uniform) return std::unexpected(uniform.error());
  res.taken.uniforms.push_back(*uniform);
  if (!blur) return std::unexpected("нет буфера размытия");
  // Lines past what the buffer holds return at once; they are not dispatched at all.
  const std::uint64_t cells = blur->size / 16;
  std::pair<std::uint32_t, std::uint32_t> groups{(out->width + 7) / 8, (out->height + 7) / 8};
  if (op.kind != 42)
    groups = line_groups(gpu, std::min(whole(block[op.kind == 40 ? 1 : 0]), cells), kit.cs->group);
  const Resource bound[] = {input, *uniform, blur, out};
  if (auto d = encoder.dispatch(*pipeline, bound, {}, groups.first, groups.second); !d) return d;
  encoder.barrier();
  if (op.kind == 42) route(slots, op.output, std::move(out), res);
  return {};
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
  // The blur's one buffer serves every compute pass of the chain; it is checked before any
  // pass is recorded.
  Buffer blur;
  if (const std::uint64_t bytes = blur_bytes(passes); bytes > 0) {
    if (!can_compute(gpu))
      return std::unexpected(
          "вычислительный вариант размытия на устройстве без вычислительных шейдеров");
    const std::uint64_t limit = gpu.device.limits().maxStorageBufferRange;
    if (bytes > limit)
      return std::unexpected("буфер размытия " + num(bytes) + " Б больше предела " + num(limit) +
                             " Б");
    auto made = res.pool->storage(gpu, bytes);
    if (!made) return std::unexpected(made.error());
    blur = std::move(*made);
    res.taken.storages.push_back(blur);
  }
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

    Block block{};
    std::copy(std::begin(op.uni), std::end(op.uni), block.begin());
    // A numbered input is raw, except a result kept as 8-bit codes, which is read as codes.
    const bool raw_picture = *picture && (*picture)->format == Format::Rgba32Float;
    auto raw = [&](std::uint32_t number, const Texture& t) {
      return number != 0 ? t->format != Format::Rgba8Unorm : raw_picture;
    };
    block[41] = op.input == 0 ? 0.0f : input->format == Format::Rgba8Unorm ? 2.0f : 1.0f;
    block[43] = op.output != 0 ? 1.0f : 0.0f;
    block[44] = static_cast<float>(out_w);
    block[45] = static_cast<float>(out_h);
    block[46] = static_cast<float>(frame_no);
    block[47] = word;
    if (compute_kind(op.kind)) {
      // The blur reads its input as code units: 8-bit codes, the working target of a code8
      // frame among them, are scaled; anything else is taken as it is.
      if (input->format == Format::Rgba8Unorm) block[41] = 2.0f;
      block[39] = raw_picture ? 1.0f : 0.0f;
      block[42] = block[39];
      if (auto done =
              compute_pass(gpu, kit, encoder, op, input, block, blur, out_w, out_h, slots, res);
          !done)
        return std::unexpected(done.error());
      continue;
    }
    auto table = table_of(gpu, op, res);
    if (!table) return std::unexpected(table.error());
    auto second = extra_input(slots, res, op, op.input2, *picture, "второй вход из пустого слота");
    if (!second) return std::unexpected(second.error());
    auto third = extra_input(slots, res, op, op.input3, *picture, "третий вход из пустого слота");
    if (!third) return std::unexpected(third.error());
    block[39] = raw(op.input3, *third) ? 1.0f : 0.0f;
    block[42] = raw(op.input2, *second) ? 1.0f : 0.0f;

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
