// The renderer's base on Mesa's software device (VK_DRIVER_FILES names lavapipe): the device
// and its report, read-back, queue order of the staging ring, device loss, the pool, and passes
// writing through the views the targets get.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "gpu_helpers.h"
#include "render_test_shaders.h"
#include "src/render/core.h"
#include "src/render/pool.h"
#include "src/render/probe.h"

namespace {

using namespace render;
namespace tu = render::texture_usage;
namespace bu = render::buffer_usage;

using gpu_helpers::make_texture;
using gpu_helpers::open_gpu;
using gpu_helpers::random_bytes;

// Copies the buffer into a mappable one on the queue, waits for that copy and returns the bytes in
// a vector, so nothing refers to the mapping once the temporary buffer is gone.
std::vector<std::uint8_t> read_buffer(Gpu& gpu, const Buffer& from) {
  auto out = gpu.device.create_buffer("vorn-test-out", from->size, bu::MAP_READ | bu::COPY_DST);
  EXPECT_TRUE(out);
  auto enc = gpu.device.create_encoder();
  enc->copy_buffer(from, *out, from->size);
  auto v = gpu.queue.submit(std::move(*enc));
  // The wait has to come before mapped_range: until the submission completes, the mapped memory
  // need not hold the copied bytes.
  EXPECT_TRUE(v && gpu.device.poll(*v));
  auto range = gpu.device.mapped_range(*out);
  return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(*range),
                                   reinterpret_cast<const std::uint8_t*>(*range) + from->size);
}

TEST(RenderDevice, OpensTheSoftwareDeviceAndDescribesIt) {
  std::shared_ptr<std::atomic<std::uint32_t>> lost;
  {
    Gpu gpu = open_gpu();
    ASSERT_TRUE(gpu.device);
    // A shared counter kept outside the scope, so it can still be read after the Gpu that reports
    // through it has gone.
    lost = gpu.lost;
    EXPECT_EQ(lost->load(), 0u);
    const auto info = core::adapter_info(gpu.adapter);
    EXPECT_EQ(info.device_type, DeviceType::Cpu);
    EXPECT_TRUE(core::is_software(info));
    const auto report = nlohmann::json::parse(core::adapter_report(gpu.adapter));
    EXPECT_EQ(report["backend"], "Vulkan");
    EXPECT_EQ(report["deviceType"], "Cpu");
    EXPECT_EQ(report["name"], info.name);
    EXPECT_EQ(report["software"], true);
    EXPECT_EQ(report["maxTexture2d"], gpu.device.limits().maxImageDimension2D);
    EXPECT_EQ(report["maxBufferSize"], gpu.device.max_allocation());
  }
  // Dropping the Gpu destroys its device: the notification says so.
  EXPECT_EQ(lost->load(), 1u);
}

TEST(RenderReport, TellsSoftwareFromHardware) {
  struct Case {
    const char* name;
    DeviceType type;
    bool software;
  };
  // Either sign is enough. The Cpu type marks a device as software even with an empty name, and a
  // known name does so under other types and in mixed case. The last row has a space inside the
  // word, which must not match.
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", DeviceType::Cpu, true},
      {"LLVMpipe (LLVM 15.0.6, 256 bits)", DeviceType::Other, true},
      {"LlVmPiPe", DeviceType::DiscreteGpu, true},
      {"Some Card", DeviceType::Cpu, true},
      {"", DeviceType::Cpu, true},
      {"SwiftShader Device (Subzero)", DeviceType::Other, true},
      {"Microsoft Basic Render Driver", DeviceType::IntegratedGpu, true},
      {"Lavapipe", DeviceType::VirtualGpu, true},
      {"AMD Radeon RX 7900 XTX (RADV NAVI31)", DeviceType::DiscreteGpu, false},
      {"NVIDIA GeForce RTX 4090", DeviceType::DiscreteGpu, false},
      {"Intel(R) Arc(tm) A770 (DG2)", DeviceType::IntegratedGpu, false},
      {"llvm pipe", DeviceType::DiscreteGpu, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::is_software({c.name, c.type, ""}), c.software) << c.name;
}

TEST(RenderDevice, ChoosesAdaptersInHighPerformanceOrder) {
  using T = DeviceType;
  // The flag beside each type says whether that candidate may be chosen, and the answer is an
  // index into the list as given, not a rank.
  struct Case {
    std::vector<core::Candidate> candidates;
    std::optional<std::size_t> chosen;
  };
  // The order is discrete, integrated, virtual, other, Cpu. An unusable candidate is passed over
  // however high it ranks, so an integrated one between two unusable discrete ones wins with index
  // 1. Of two equals the first is taken, and no usable candidate gives nullopt.
  const Case cases[] = {
      {{{T::Cpu, true},
        {T::Other, true},
        {T::VirtualGpu, true},
        {T::IntegratedGpu, true},
        {T::DiscreteGpu, true}},
       4},
      {{{T::Cpu, true}, {T::Other, true}, {T::VirtualGpu, true}, {T::IntegratedGpu, true}}, 3},
      {{{T::Cpu, true}, {T::Other, true}, {T::VirtualGpu, true}}, 2},
      {{{T::Cpu, true}, {T::Other, true}}, 1},
      {{{T::Cpu, true}}, 0},
      {{{T::DiscreteGpu, false}, {T::IntegratedGpu, true}, {T::DiscreteGpu, false}}, 1},
      {{{T::IntegratedGpu, true}, {T::IntegratedGpu, true}}, 0},
      {{{T::DiscreteGpu, false}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(core::choose_adapter(cases[i].candidates), cases[i].chosen) << "case " << i;
}

TEST(RenderReport, StaysValidJsonWithItsKeysInOrder) {
  struct Case {
    std::string name;
    std::string driver;
    bool features;
  };
  const Case cases[] = {
      {R"(Card \ "Pro")", R"(drv "x" \ y)", true},
      {R"(\\")", R"(\")", false},
      {"tab\there\x01", "line\nbreak", false},
      {"Видеокарта", "", true},
  };
  for (const auto& c : cases) {
    core::AdapterFacts f;
    f.info = {c.name, DeviceType::DiscreteGpu, c.driver};
    f.max_texture_2d = 16384;
    // 2 to the 40th does not fit 32 bits, and the storage limit below is the largest 32-bit
    // unsigned value, so a narrowed or signed conversion on the way into the text would show.
    f.max_buffer_size = std::uint64_t(1) << 40;
    f.max_storage_buffer = 4294967295u;
    f.rgba16f_renderable = f.rgba16f_blendable = f.float32_blendable = f.timestamp_query =
        f.shader_f16 = c.features;
    const std::string text = core::report_json(f);
    // The report adds no spaces of its own, so the text has one exactly when the name or the
    // driver does. The second case has neither, and the tab and line break of the third are
    // escaped and bring none.
    EXPECT_EQ(text.find(' ') == std::string::npos,
              c.name.find(' ') == std::string::npos && c.driver.find(' ') == std::string::npos);
    // The ordered variant keeps the keys as they stand in the text; plain nlohmann::json would
    // sort them and hide a changed order.
    nlohmann::ordered_json report;
    ASSERT_NO_THROW(report = nlohmann::ordered_json::parse(text)) << text;
    std::vector<std::string> keys;
    for (auto& [k, v] : report.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"backend", "name", "deviceType", "driver", "software",
                                              "maxTexture2d", "maxBufferSize", "rgba16fRenderable",
                                              "rgba16fBlendable", "float32Blendable",
                                              "timestampQuery", "shaderF16", "maxStorageBuffer"}));
    EXPECT_EQ(report["name"], c.name);
    EXPECT_EQ(report["driver"], c.driver);
    EXPECT_EQ(report["software"], false);
    EXPECT_EQ(report["maxBufferSize"], std::uint64_t(1) << 40);
    EXPECT_EQ(report["maxStorageBuffer"], 4294967295u);
    for (const char* k : {"rgba16fRenderable", "rgba16fBlendable", "float32Blendable",
                          "timestampQuery", "shaderF16"})
      EXPECT_EQ(report[k], c.features) << k;
  }
  // The two escapes in their order: the backslash doubled first, then the quote's own.
  core::AdapterFacts f;
  // The name is a, backslash, quote, b. Escaping the quote first and then doubling every backslash
  // would leave four backslashes before a bare quote, which would end the JSON string early.
  f.info.name = R"(a\"b)";
  EXPECT_NE(core::report_json(f).find(R"("name":"a\\\"b")"), std::string::npos);
}

TEST(RenderReadback, UploadedPatternsComeBackTightlyPacked) {
  Gpu gpu = open_gpu();
  struct Case {
    std::uint32_t w, h;
    Format format;
    // Bytes in a row, the same rounded up to a multiple of 256, and the padded row times the
    // height: 65 pixels of 4 bytes give 260 and 512, and 3 such rows give 1536.
    std::uint64_t unpadded, padded, buffer;
    std::uint64_t source_stride;  // 0: tight
  };
  const Case cases[] = {
      {64, 3, Format::Rgba8Unorm, 256, 256, 768, 0},
      {65, 3, Format::Rgba8Unorm, 260, 512, 1536, 0},
      {65, 2, Format::Rgba8Unorm, 260, 512, 1024, 300},
      {1, 1, Format::Rgba8Unorm, 4, 256, 256, 0},
      {3, 2, Format::Rgba32Float, 48, 256, 512, 0},
      {1000, 720, Format::Rgba8Unorm, 4000, 4096, 4096 * 720, 0},
      {1920, 1080, Format::Rgba32Float, 30720, 30720, 30720ull * 1080, 0},
  };
  // Each case gets its own seed, so bytes left over from another case cannot pass for its own, and
  // fixed seeds make a failure repeat.
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::uint32_t bpp = bytes_per_pixel(c.format);
    const auto l = fx::row_layout(c.w, c.h, bpp);
    EXPECT_EQ(l.unpadded, c.unpadded);
    EXPECT_EQ(l.padded, c.padded);
    EXPECT_EQ(l.size, c.buffer);
    const std::uint64_t stride = c.source_stride ? c.source_stride : l.unpadded;
    // The gaps between source rows are random too. With a stride of 300 and rows of 260, the 40
    // spare bytes of each row must not turn up in what is read back.
    auto source = random_bytes(stride * c.h, seed++);
    if (c.format == Format::Rgba32Float) {
      // Finite floats only: the comparison is of bytes, and NaN payloads may be canonicalised.
      for (std::size_t i = 0; i + 4 <= source.size(); i += 4) {
        // The values run from -50 to about 92.3 and repeat every 250 floats. A row of the widest
        // case has 7680 floats, not a multiple of 250, so neighbouring rows differ and a shifted
        // row is noticed.
        const float v = float(i % 1000) / 7.0f - 50.0f;
        std::memcpy(&source[i], &v, 4);
      }
    }
    auto tex = make_texture(gpu, c.w, c.h, c.format, tu::COPY_SRC | tu::COPY_DST);
    ASSERT_TRUE(tex);
    ASSERT_TRUE(gpu.queue.write_texture(tex, source, stride));
    auto got = fx::read_texture_blocking(gpu, tex, bpp);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), l.unpadded * c.h);
    // Rows are compared one at a time because the strides can differ: in the 300-byte case row 1
    // starts at 260 in the result and at 300 in the source.
    for (std::uint32_t r = 0; r < c.h; ++r)
      ASSERT_EQ(std::memcmp(got->data() + r * l.unpadded, source.data() + r * stride, l.unpadded),
                0)
          << "row " << r;
  }
}

TEST(RenderReadback, RefusesWhatTheDeviceCannotMakeAndCarriesOn) {
  Gpu gpu = open_gpu();
  const auto huge = gpu.device.create_texture("vorn-src", 16384, 16384, Format::Rgba32Float,
                                              tu::COPY_SRC | tu::COPY_DST);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(),
            "устройство: vorn-src 16384×16384 не создан: VK_ERROR_OUT_OF_DEVICE_MEMORY");
  const auto l = fx::row_layout(16384, 16384, 16);
  // 16384 pixels of 16 bytes make a row of 262144 bytes, already a multiple of 256, and 16384 such
  // rows make 2 to the 32nd. The size therefore has to be computed in 64 bits, as 32 would wrap to
  // 0.
  EXPECT_EQ(l.size, std::uint64_t(4) << 30);
  const auto read = gpu.device.create_buffer("vorn-read", l.size, bu::MAP_READ | bu::COPY_DST);
  ASSERT_FALSE(read);
  // A buffer shares the wording used for textures, with its byte size in place of the width and 1
  // as the height.
  EXPECT_EQ(read.error(),
            "устройство: vorn-read 4294967296×1 не создан: VK_ERROR_OUT_OF_DEVICE_MEMORY");
  // This texture is tiny in bytes but one pixel wider than the 16384 used above, so the refusal is
  // about its dimensions and carries a different Vulkan result.
  const auto wide =
      gpu.device.create_texture("vorn-work", 16385, 1, Format::Rgba8Unorm, tu::RENDER_ATTACHMENT);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), "устройство: vorn-work 16385×1 не создан: VK_ERROR_FORMAT_NOT_SUPPORTED");
  // The device is unharmed.
  auto tex = make_texture(gpu, 2, 2, Format::Rgba8Unorm, tu::COPY_SRC | tu::COPY_DST);
  const auto px = random_bytes(16, 9);
  ASSERT_TRUE(gpu.queue.write_texture(tex, px, 8));
  EXPECT_EQ(fx::read_texture_blocking(gpu, tex, 4).value(), px);
  // A pixel size other than the format's is refused rather than misread.
  EXPECT_EQ(fx::read_texture_blocking(gpu, tex, 16).error(),
            "чтение vorn-test: 16 Б на пиксель, у Rgba8Unorm 4");
}

TEST(RenderReadback, SplitFormReadsOneFrameLateAndKeepsItsBuffer) {
  Gpu gpu = open_gpu();
  auto tex = make_texture(gpu, 65, 4, Format::Rgba8Unorm, tu::COPY_SRC | tu::COPY_DST);
  std::vector<std::vector<std::uint8_t>> frames;
  std::optional<fx::PendingRead> in_flight;
  Buffer spare;
  // Kept only to compare addresses, never followed.
  const BufferObj* first_buffer = nullptr;
  // The bytes of the frame before come back to hold the next; a larger one is cut to size.
  std::vector<std::uint8_t> recycled(5000, 0xEE);
  for (std::uint32_t n = 0; n < 4; ++n) {
    frames.push_back(random_bytes(65 * 4 * 4, 100 + n));
    // The next frame's picture is written while the previous frame's copy may not have run.
    ASSERT_TRUE(gpu.queue.write_texture(tex, frames.back(), 65 * 4));
    auto enc = gpu.device.create_encoder();
    ASSERT_TRUE(enc);
    auto read = fx::record_read(gpu, *enc, tex, 4, spare, "vorn-export-read");
    ASSERT_TRUE(read) << read.error();
    // The buffer now belongs to the read just recorded. Offering it again before that read is
    // finished would let two copies write the same memory.
    spare = nullptr;
    auto v = gpu.queue.submit(std::move(*enc));
    ASSERT_TRUE(v);
    fx::request_map(gpu, *read, *v);
    // The frame before is finished only after the current one has been submitted, so from the
    // second turn on two reads overlap, and the result is one frame late.
    if (in_flight) {
      auto done = fx::finish_read(gpu, std::move(*in_flight), std::move(recycled));
      ASSERT_TRUE(done) << done.error();
      // A frame is 65 × 4 × 4 = 1040 bytes. Vector equality compares sizes as well, so any 0xEE
      // bytes left from the 5000 handed in would fail here.
      EXPECT_EQ(done->bytes, frames[n - 1]) << "frame " << n - 1;
      spare = std::move(done->buffer);
      recycled = std::move(done->bytes);
      // Two buffers take turns.
      if (n == 1) first_buffer = spare.get();
      if (n == 3) {
        // Frames 0 and 1 each need a buffer of their own, as no spare exists yet. Frame 2 takes
        // the one frame 0 gave back, so finishing frame 2 on the last turn must return that same
        // buffer.
        EXPECT_EQ(spare.get(), first_buffer);
      }
    }
    in_flight = std::move(*read);
  }
  // The loop leaves its last frame in flight. No old vector is passed here, so the read has to
  // provide its own storage.
  auto last = fx::finish_read(gpu, std::move(*in_flight));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bytes, frames.back());
}

TEST(RenderReadback, MappingFailuresGiveTheirTexts) {
  Gpu gpu = open_gpu();
  auto tex = make_texture(gpu, 4, 4, Format::Rgba8Unorm, tu::COPY_SRC | tu::COPY_DST);
  // A buffer that cannot be mapped.
  auto enc = gpu.device.create_encoder();
  // Filled in by hand instead of by record_read, so that the test can choose the usage of the
  // buffer.
  fx::PendingRead read;
  read.layout = fx::row_layout(4, 4, 4);
  read.height = 4;
  // COPY_DST alone keeps the copy valid while leaving out MAP_READ, so the mapping is the step
  // that fails.
  read.buffer = gpu.device.create_buffer("vorn-read", read.layout.size, bu::COPY_DST).value();
  enc->copy_texture_to_buffer(tex, read.buffer, 0, read.layout.padded);
  auto v = gpu.queue.submit(std::move(*enc));
  ASSERT_TRUE(v);
  // The failure is not reported at this call; it is kept and comes out of finish_read.
  fx::request_map(gpu, read, *v);
  EXPECT_EQ(fx::finish_read(gpu, std::move(read)).error(), "map: VK_ERROR_MEMORY_MAP_FAILED");
  // A mapping that was never requested: its channel has no sender.
  fx::PendingRead unasked;
  unasked.buffer = gpu.device.create_buffer("vorn-read", 256, bu::MAP_READ | bu::COPY_DST).value();
  EXPECT_EQ(fx::finish_read(gpu, std::move(unasked)).error(), "receiving on a closed channel");
}

TEST(RenderDevice, LostDeviceFailsEveryWaitAtOnce) {
  Gpu gpu = open_gpu();
  auto tex = make_texture(gpu, 8, 8, Format::Rgba8Unorm, tu::COPY_SRC | tu::COPY_DST);
  ASSERT_TRUE(gpu.queue.write_texture(tex, random_bytes(256, 3), 32));
  // A submission held back by a gate: a wait for it would never end by itself.
  auto gate = gpu.device.create_gate().value();
  auto enc = gpu.device.create_encoder().value();
  enc.wait_for(gate);
  auto read = fx::record_read(gpu, enc, tex, 4, nullptr, "vorn-export-read").value();
  const auto v = gpu.queue.submit(std::move(enc)).value();
  fx::request_map(gpu, read, v);
  // A default expected<void> holds success, so the error checked below can only come from the
  // waiting thread.
  std::expected<void, std::string> waited;
  // The thread may reach poll before or after the loss is reported. Both orders must end with the
  // same error, so the test needs no sleep to arrange them.
  std::thread waiter([&] { waited = gpu.device.poll(v); });
  // The driver's report of the loss, as every Vulkan result passes it on.
  gpu.device.check(VK_ERROR_DEVICE_LOST);
  // The gate is still shut, so the join returning at all shows that the loss ended the wait. It
  // also has to come before waited is read, since the thread writes it.
  waiter.join();
  EXPECT_EQ(waited.error(), "poll: VK_ERROR_DEVICE_LOST");
  // 2 stands for a loss the driver reported, against the 1 seen when a Gpu is simply dropped.
  EXPECT_EQ(gpu.lost->load(), 2u);
  EXPECT_EQ(fx::finish_read(gpu, std::move(read)).error(), "poll: VK_ERROR_DEVICE_LOST");
  EXPECT_EQ(fx::read_texture_blocking(gpu, tex, 4).error(), "encoder: VK_ERROR_DEVICE_LOST");
  EXPECT_EQ(gpu.device.create_texture("vorn-src", 4, 4, Format::Rgba8Unorm, tu::COPY_DST).error(),
            "устройство: vorn-src 4×4 не создан: VK_ERROR_DEVICE_LOST");
  EXPECT_EQ(gpu.device.poll(std::nullopt).error(), "poll: VK_ERROR_DEVICE_LOST");
  // Opened before the device is destroyed, so the submission held behind it is no longer blocked.
  gate->open();
  auto lost = gpu.lost;
  gpu.device.destroy();
  // The loss is told once: the later destruction does not overwrite it.
  EXPECT_EQ(lost->load(), 2u);
}

TEST(RenderStaging, LaterWritesNeverReachWhatAnEarlierSubmissionReads) {
  Gpu gpu = open_gpu();
  auto buffer = gpu.device.create_buffer("vorn-uni", 64, bu::UNIFORM | bu::COPY_DST).value();
  auto tex = make_texture(gpu, 16, 16, Format::Rgba8Unorm, tu::COPY_SRC | tu::COPY_DST);
  auto gate = gpu.device.create_gate().value();
  std::vector<std::vector<std::uint8_t>> uniforms, pictures;
  std::vector<Buffer> uniform_out;
  std::vector<fx::PendingRead> reads;
  // Every turn writes the same buffer and the same texture and records its own copies out of them.
  // If the writes went straight to the target, all three submissions would read the bytes of the
  // last turn.
  for (int n = 0; n < 3; ++n) {
    uniforms.push_back(random_bytes(64, 10 + n));
    pictures.push_back(random_bytes(16 * 16 * 4, 20 + n));
    ASSERT_TRUE(gpu.queue.write_buffer(buffer, 0, uniforms.back()));
    ASSERT_TRUE(gpu.queue.write_texture(tex, pictures.back(), 64));
    auto enc = gpu.device.create_encoder().value();
    // Nothing runs until the gate opens, so every write lands before any copy executes.
    if (n == 0) enc.wait_for(gate);
    uniform_out.push_back(
        gpu.device.create_buffer("vorn-test-out", 64, bu::MAP_READ | bu::COPY_DST).value());
    enc.copy_buffer(buffer, uniform_out.back(), 64);
    reads.push_back(fx::record_read(gpu, enc, tex, 4, nullptr, "vorn-export-read").value());
    const auto v = gpu.queue.submit(std::move(enc)).value();
    fx::request_map(gpu, reads.back(), v);
  }
  // Only the first submission waits for the gate, yet none has completed: the later two stay
  // behind it in queue order. This also proves that every write above was made before any copy
  // ran.
  EXPECT_EQ(gpu.device.completed(), 0u);
  gate->open();
  for (int n = 0; n < 3; ++n) {
    auto done = fx::finish_read(gpu, std::move(reads[n]));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->bytes, pictures[n]) << "picture of submission " << n;
    // finish_read has waited for this submission, and the uniform copy was recorded in the same
    // one, so its mapping can be read without another wait.
    auto range = gpu.device.mapped_range(uniform_out[n]).value();
    EXPECT_EQ(std::memcmp(range, uniforms[n].data(), 64), 0) << "uniforms of submission " << n;
  }
}

TEST(RenderShaders, PassesStoreCodesAndFloatsThroughTheTargetsViews) {
  Gpu gpu = open_gpu();
  Pool pool;
  // Neither side is a multiple of 8, so the last groups in both directions hang over the edge and
  // the passes have to cope with partly used groups.
  constexpr std::uint32_t W = 37, H = 23;
  auto offset = gpu.device.create_compute_pipeline(
      "vorn-test-offset", render_test_shaders::offset_codes(),
      {Binding::SampledImage, Binding::UniformBuffer, Binding::StorageImage}, 8);
  ASSERT_TRUE(offset) << offset.error();
  auto coords = gpu.device.create_compute_pipeline(
      "vorn-test-coords", render_test_shaders::coords(), {Binding::StorageImage}, 8);
  ASSERT_TRUE(coords) << coords.error();
  auto src =
      pool.texture(gpu, W, H, Format::Rgba8Unorm, tu::TEXTURE_BINDING | tu::COPY_DST, "vorn-src")
          .value();
  const auto codes = random_bytes(W * H * 4, 5);
  ASSERT_TRUE(gpu.queue.write_texture(src, codes, W * 4));
  // 250 on the fourth channel makes most sums pass 255, where they must wrap and not clamp: a code
  // of 10 becomes 260, stored as 4.
  const std::uint32_t add[4] = {1, 2, 3, 250};
  auto uni = pool.uniform(gpu, {reinterpret_cast<const std::uint8_t*>(add), 16}).value();
  // Asked for as a render attachment and not for storage, yet bound below as a storage image: a
  // compute pass must be able to write such a target too.
  auto out8 =
      pool.texture(gpu, W, H, Format::Rgba8Unorm, tu::RENDER_ATTACHMENT | tu::COPY_SRC, "vorn-work")
          .value();
  auto out32 = pool.texture(gpu, W, H, Format::Rgba32Float, tu::STORAGE_BINDING | tu::COPY_SRC,
                            "vorn-fx-slot")
                   .value();
  const std::uint32_t size[2] = {W, H};
  const auto push = std::as_bytes(std::span(size));
  auto enc = gpu.device.create_encoder().value();
  const Resource offset_in[] = {src, uni, out8};
  // The group counts round up: (37 + 7) / 8 = 5 and (23 + 7) / 8 = 3 cover 40 × 24 pixels. Plain
  // division would leave the right and bottom edges unwritten.
  ASSERT_TRUE(enc.dispatch(*offset, offset_in, push, (W + 7) / 8, (H + 7) / 8));
  const Resource coords_in[] = {out32};
  ASSERT_TRUE(enc.dispatch(*coords, coords_in, push, (W + 7) / 8, (H + 7) / 8));
  // A binding of the wrong kind is refused before anything is recorded.
  const Resource wrong[] = {uni};
  // A uniform buffer stands where a storage image is expected. The same encoder is submitted
  // afterwards and both earlier passes are checked, so the refusal must not spoil what was
  // recorded.
  EXPECT_FALSE(enc.dispatch(*coords, wrong, push, 1, 1));
  ASSERT_TRUE(gpu.queue.submit(std::move(enc)));
  const auto got8 = fx::read_texture_blocking(gpu, out8, 4).value();
  for (std::size_t i = 0; i < codes.size(); ++i)
    ASSERT_EQ(got8[i], std::uint8_t(codes[i] + add[i % 4])) << i;
  const auto got32 = fx::read_texture_blocking(gpu, out32, 16).value();
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      float px[4];
      // Rows come back tight, so pixel (2, 1) starts at (37 + 2) × 16 = 624 and holds 2, 1, 1.5
      // and -1. Halves of small integers are exact in a float, which allows the exact comparisons.
      std::memcpy(px, got32.data() + (y * W + x) * 16, 16);
      ASSERT_EQ(px[0], float(x));
      ASSERT_EQ(px[1], float(y));
      ASSERT_EQ(px[2], float(x + y) * 0.5f);
      ASSERT_EQ(px[3], -1.0f);
    }
}

TEST(RenderPool, KeepsItsRules) {
  Gpu gpu = open_gpu();
  const std::uint32_t use = tu::TEXTURE_BINDING | tu::RENDER_ATTACHMENT;
  struct Case {
    const char* what;
    std::function<void(Pool&)> run;
  };
  const Case cases[] = {
      {"0 × 0 gives 1 × 1 and goes back under 1 × 1",
       [&](Pool& pool) {
         auto t = pool.texture(gpu, 0, 0, Format::Rgba16Float, use, "vorn-work").value();
         EXPECT_EQ(t->width, 1u);
         EXPECT_EQ(t->height, 1u);
         pool.put(t);
         EXPECT_EQ(pool.texture(gpu, 1, 1, Format::Rgba16Float, use, "vorn-work").value(), t);
         EXPECT_EQ(pool.made(), 1u);
         EXPECT_EQ(pool.reused(), 1u);
         // One pixel of Rgba16Float is 8 bytes; the reuse above added nothing.
         EXPECT_EQ(pool.texture_bytes(), 8u);
       }},
      {"another label shares the texture, which keeps its own",
       [&](Pool& pool) {
         auto t = pool.texture(gpu, 20, 10, Format::Rgba8Unorm, use, "vorn-work").value();
         pool.put(t);
         auto again = pool.texture(gpu, 20, 10, Format::Rgba8Unorm, use, "vorn-fx-slot").value();
         EXPECT_EQ(again, t);
         EXPECT_EQ(again->label, "vorn-work");
       }},
      {"another usage or format is never handed out",
       [&](Pool& pool) {
         auto t = pool.texture(gpu, 20, 10, Format::Rgba8Unorm, use, "vorn-work").value();
         pool.put(t);
         auto other_use = pool.texture(gpu, 20, 10, Format::Rgba8Unorm, use | tu::COPY_SRC, "a");
         auto other_format = pool.texture(gpu, 20, 10, Format::Rgba32Float, use, "b");
         // The sides are swapped, so the pixel count and the bytes are the same as before; only a
         // key holding both width and height tells them apart.
         auto other_size = pool.texture(gpu, 10, 20, Format::Rgba8Unorm, use, "c");
         EXPECT_NE(other_use.value(), t);
         EXPECT_NE(other_format.value(), t);
         EXPECT_NE(other_size.value(), t);
         EXPECT_EQ(pool.made(), 4u);
         EXPECT_EQ(pool.reused(), 0u);
         // Four textures of 200 pixels, three with 4 bytes a pixel and one with 16, make 5600
         // bytes. The one lying in the pool still counts.
         EXPECT_EQ(pool.texture_bytes(), 20u * 10 * (4 + 4 + 16 + 4));
       }},
      {"last in, first out",
       [&](Pool& pool) {
         auto a = pool.texture(gpu, 5, 5, Format::Rgba8Unorm, use, "a").value();
         auto b = pool.texture(gpu, 5, 5, Format::Rgba8Unorm, use, "b").value();
         pool.put(a);
         pool.put(b);
         EXPECT_EQ(pool.texture(gpu, 5, 5, Format::Rgba8Unorm, use, "x").value(), b);
         EXPECT_EQ(pool.texture(gpu, 5, 5, Format::Rgba8Unorm, use, "x").value(), a);
       }},
      {"uniforms by size; a reused one gets the new bytes",
       [&](Pool& pool) {
         const auto first = random_bytes(176, 1), second = random_bytes(192, 2),
                    third = random_bytes(176, 3);
         auto u176 = pool.uniform(gpu, first).value();
         auto u192 = pool.uniform(gpu, second).value();
         EXPECT_NE(u176, u192);
         EXPECT_EQ(u176->label, "vorn-uni");
         EXPECT_EQ(pool.made(), 2u);
         Taken taken;
         taken.uniforms = {u176, u192};
         // give_back consumes the Taken, and the buffers can be handed out again from here on.
         std::move(taken).give_back(pool);
         auto again = pool.uniform(gpu, third).value();
         EXPECT_EQ(again, u176);
         EXPECT_EQ(pool.made(), 2u);
         EXPECT_EQ(read_buffer(gpu, again), third);
       }},
      {"storage by size, contents kept",
       [&](Pool& pool) {
         auto s = pool.storage(gpu, 4096).value();
         EXPECT_EQ(s->label, "vorn-fx-iir");
         Taken taken;
         taken.storages = {s};
         std::move(taken).give_back(pool);
         // The larger request must not receive the smaller buffer, and must leave it in the pool
         // for the matching request on the next line.
         EXPECT_NE(pool.storage(gpu, 8192).value(), s);
         EXPECT_EQ(pool.storage(gpu, 4096).value(), s);
       }},
      {"after a trim the next request creates and the bytes count from 0",
       [&](Pool& pool) {
         auto t = pool.texture(gpu, 100, 10, Format::Rgba32Float, use, "vorn-work").value();
         EXPECT_EQ(pool.texture_bytes(), 16000u);
         pool.put(t);
         pool.trim();
         EXPECT_EQ(pool.texture_bytes(), 0u);
         // The test still holds t, so its address cannot be given to a new object and the
         // inequality really means a new texture. The trim resets the bytes but not the count of
         // objects made, hence 2 below.
         EXPECT_NE(pool.texture(gpu, 100, 10, Format::Rgba32Float, use, "vorn-work").value(), t);
         EXPECT_EQ(pool.made(), 2u);
         EXPECT_EQ(pool.texture_bytes(), 16000u);
       }},
      {"a texture the device cannot make is an error, not a count",
       [&](Pool& pool) {
         auto t = pool.texture(gpu, 16384, 16384, Format::Rgba32Float, use, "vorn-src");
         EXPECT_EQ(t.error(),
                   "устройство: vorn-src 16384×16384 не создан: VK_ERROR_OUT_OF_DEVICE_MEMORY");
         // Both counters may move only after the device has made the object, or a failed request
         // would distort them for good.
         EXPECT_EQ(pool.made(), 0u);
         EXPECT_EQ(pool.texture_bytes(), 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new pool for each case lets the expected counts start from 0, while the device is shared
    // to save opening it again.
    Pool pool;
    c.run(pool);
  }
}

TEST(RenderPool, IdenticalFramesMakeNothingAfterTheFirst) {
  Gpu gpu = open_gpu();
  Pool pool;
  const std::uint32_t use = tu::TEXTURE_BINDING | tu::RENDER_ATTACHMENT | tu::COPY_SRC;
  std::optional<fx::PendingRead> in_flight;
  Buffer spare;
  std::uint64_t made_after_first = 0, objects_warm = 0;
  // The first frame is held back until the second is submitted, so the two-in-flight state that a
  // slow device reaches later is reached here first, whatever the machine's pace.
  auto gate = gpu.device.create_gate().value();
  for (int frame = 0; frame < 100; ++frame) {
    Taken taken;
    for (int i = 0; i < 3; ++i)
      taken.textures.push_back(
          pool.texture(gpu, 64, 36, i ? Format::Rgba16Float : Format::Rgba8Unorm, use, "vorn-work")
              .value());
    taken.uniforms.push_back(pool.uniform(gpu, random_bytes(176, frame)).value());
    taken.uniforms.push_back(pool.uniform(gpu, random_bytes(192, frame)).value());
    taken.storages.push_back(pool.storage(gpu, 4096).value());
    ASSERT_TRUE(gpu.queue.write_texture(taken.textures[0], random_bytes(64 * 36 * 4, frame), 256));
    auto enc = gpu.device.create_encoder().value();
    if (frame == 0) enc.wait_for(gate);
    auto read = fx::record_read(gpu, enc, taken.textures[0], 4, spare, "vorn-export-read").value();
    spare = nullptr;
    const auto v = gpu.queue.submit(std::move(enc)).value();
    fx::request_map(gpu, read, v);
    // Given back right after the submission, before the device has finished with them. The next
    // frame takes the same objects, and queue order keeps its writes behind the earlier reads.
    std::move(taken).give_back(pool);
    // This must come before the next line: on frame 1 that line waits for frame 0, which the gate
    // holds back, and with the gate shut the wait would not end.
    if (frame == 1) gate->open();
    if (in_flight) spare = fx::finish_read(gpu, std::move(*in_flight)).value().buffer;
    in_flight = std::move(read);
    if (frame == 0) made_after_first = pool.made();
    // The read-back buffers, command buffers and staging chunks of two frames in flight.
    if (frame == 2) objects_warm = gpu.device.objects_made();
  }
  // Three textures, two uniform buffers and one storage buffer; the 99 later frames take the same
  // 6 from the pool, 594 reuses in all.
  EXPECT_EQ(made_after_first, 6u);
  EXPECT_EQ(pool.made(), made_after_first);
  EXPECT_EQ(pool.reused(), 99u * 6);
  // The count taken at frame 2 must still stand after frame 99, so a single object created per
  // frame anywhere in the path would fail here.
  EXPECT_EQ(gpu.device.objects_made(), objects_warm);
}

}  // namespace
