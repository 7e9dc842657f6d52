// The renderer's base, each figure next to its peer in the same run: read-back of a 1080p
// Rgba32Float texture (blocking, and the per-frame split form with its buffer kept) against a
// memcpy of the same bytes; the parse of a 16 MB frame batch against a memcpy of its sections;
// the time to open the device. The GPU is Mesa's lavapipe unless VK_DRIVER_FILES names another.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include "src/render/batch.h"
#include "src/render/core.h"
#include "src/render/probe.h"

namespace {

using namespace render;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr std::size_t kFrameBytes = std::size_t(kW) * kH * 16;

const bool kDriverChosen = [] {
  setenv("VK_DRIVER_FILES", VORN_LVP_ICD, 0);
  return true;
}();

struct Scene {
  Gpu gpu;
  Texture texture;
  std::vector<std::uint8_t> pixels;
};

Scene& scene() {
  static Scene* s = [] {
    auto* out = new Scene{Gpu::new_for_export().value(), nullptr, {}};
    out->texture = out->gpu.device
                       .create_texture("vorn-comp-out", kW, kH, Format::Rgba32Float,
                                       texture_usage::COPY_SRC | texture_usage::COPY_DST)
                       .value();
    out->pixels.resize(kFrameBytes);
    for (std::size_t i = 0; i < kFrameBytes; i += 4) {
      const float v = float(i % 4099) / 4099.0f;
      std::memcpy(&out->pixels[i], &v, 4);
    }
    (void)out->gpu.queue.write_texture(out->texture, out->pixels, kW * 16);
    (void)out->gpu.device.poll(std::nullopt);
    return out;
  }();
  return *s;
}

void BM_ReadbackBlocking1080pRgba32F(benchmark::State& state) {
  auto& s = scene();
  for (auto _ : state) {
    auto got = fx::read_texture_blocking(s.gpu, s.texture, 16);
    if (!got) state.SkipWithError(got.error().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_ReadbackBlocking1080pRgba32F)->Unit(benchmark::kMillisecond)->UseRealTime();

// The export frame's path: copy recorded into the frame's encoder, buffer and bytes kept for the
// next frame.
void BM_ReadbackSplit1080pRgba32F(benchmark::State& state) {
  auto& s = scene();
  Buffer spare;
  std::vector<std::uint8_t> bytes;
  for (auto _ : state) {
    auto enc = s.gpu.device.create_encoder().value();
    auto read = fx::record_read(s.gpu, enc, s.texture, 16, spare, "vorn-export-read").value();
    auto v = s.gpu.queue.submit(std::move(enc)).value();
    fx::request_map(s.gpu, read, v);
    auto done = fx::finish_read(s.gpu, std::move(read), std::move(bytes));
    if (!done) state.SkipWithError(done.error().c_str());
    spare = std::move(done->buffer);
    benchmark::DoNotOptimize(done->bytes.data());
    // The frame's bytes come back for the next one, as the encoder hands back what it sent.
    bytes = std::move(done->bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_ReadbackSplit1080pRgba32F)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: the same bytes copied into a new vector, as the read-back returns one.
void BM_MemcpyFrameBytes(benchmark::State& state) {
  auto& s = scene();
  for (auto _ : state) {
    std::vector<std::uint8_t> out(kFrameBytes);
    std::memcpy(out.data(), s.pixels.data(), kFrameBytes);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_MemcpyFrameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stricter peer: into a buffer already in memory.
void BM_MemcpyFrameBytesWarm(benchmark::State& state) {
  auto& s = scene();
  std::vector<std::uint8_t> out(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(out.data(), s.pixels.data(), kFrameBytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_MemcpyFrameBytesWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 16 MB batch: 64 passes in 8 chains, each with a 256 × 256 picture and two table rows.
struct Batch {
  std::vector<std::uint8_t> body;
  std::size_t sections[4] = {};
};

const Batch& batch() {
  static Batch* b = [] {
    auto* out = new Batch;
    std::vector<std::uint32_t> words = {4, 1920, 1080, 0, 0, 0, 0, 0, 0, 255, 8};
    std::vector<float> unis, tables;
    std::vector<std::uint8_t> images;
    for (int s = 0; s < 8; ++s) {
      words.insert(words.end(), {0, 0, 0, 0, 0, 0, 0, 0, 8});
      for (int p = 0; p < 8; ++p) {
        words.insert(words.end(), {25, 2, 256, 256, 0, 0, 0, 0, 0, 0, 0});
        for (int k = 0; k < 44; ++k) unis.push_back(float(k));
        for (int k = 0; k < 66; ++k) tables.push_back(float(k) / 66.0f);
        for (int k = 0; k < 256 * 256 * 4; ++k) images.push_back(std::uint8_t(k * 31 + p));
      }
    }
    auto put = [&](const void* data, std::size_t n, int index) {
      const std::uint32_t len = static_cast<std::uint32_t>(n);
      const auto* l = reinterpret_cast<const std::uint8_t*>(&len);
      out->body.insert(out->body.end(), l, l + 4);
      const auto* d = static_cast<const std::uint8_t*>(data);
      out->body.insert(out->body.end(), d, d + n);
      out->sections[index] = n;
    };
    out->body = {'V', 'N', 'C', 'F', '1'};
    put(words.data(), words.size() * 4, 0);
    put(unis.data(), unis.size() * 4, 1);
    put(tables.data(), tables.size() * 4, 2);
    put(images.data(), images.size(), 3);
    return out;
  }();
  return *b;
}

void BM_Vncf1Parse16MB(benchmark::State& state) {
  const auto& b = batch();
  for (auto _ : state) {
    auto parts = comp::split_batch(b.body);
    auto frame =
        comp::frame_from_parts(parts->words, parts->uniforms, parts->tables, parts->images);
    if (!frame) state.SkipWithError(frame.error().c_str());
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.body.size()));
}
BENCHMARK(BM_Vncf1Parse16MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: each of the four sections copied into a vector of its own.
void BM_MemcpyBatchSections(benchmark::State& state) {
  const auto& b = batch();
  for (auto _ : state) {
    std::size_t at = 5;
    for (std::size_t n : b.sections) {
      at += 4;
      std::vector<std::uint8_t> copy(n);
      std::memcpy(copy.data(), b.body.data() + at, n);
      benchmark::DoNotOptimize(copy);
      at += n;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.body.size()));
}
BENCHMARK(BM_MemcpyBatchSections)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyBatchSectionsWarm(benchmark::State& state) {
  const auto& b = batch();
  std::vector<std::uint8_t> copies[4];
  for (int i = 0; i < 4; ++i) copies[i].resize(b.sections[i]);
  for (auto _ : state) {
    std::size_t at = 5;
    for (int i = 0; i < 4; ++i) {
      at += 4;
      std::memcpy(copies[i].data(), b.body.data() + at, b.sections[i]);
      benchmark::DoNotOptimize(copies[i].data());
      at += b.sections[i];
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.body.size()));
}
BENCHMARK(BM_MemcpyBatchSectionsWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Once per export: instance, adapter choice, device, and its destruction.
void BM_DeviceOpen(benchmark::State& state) {
  for (auto _ : state) {
    auto gpu = Gpu::new_for_export();
    if (!gpu) state.SkipWithError(gpu.error().c_str());
    benchmark::DoNotOptimize(gpu);
  }
}
BENCHMARK(BM_DeviceOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
