// The renderer's base, each figure next to its peer in the same run: read-back of a 1080p
// Rgba32Float texture (blocking, and the per-frame split form with its buffer kept) against a
// memcpy of the same bytes; the parse of a 16 MB frame batch against a memcpy of its sections;
// the time to open the device; whole 8-bit frames of pixel transfers, blurs (sigma 2, 8 and 32),
// the compute blur (sigma 8 and 30; whole frames and its dispatches alone), a blend, a mosaic
// and scaling down and up against the ffmpeg filters they reproduce on the same 50 frames, and
// single passes by their taps. The GPU is Mesa's lavapipe unless VK_DRIVER_FILES names another.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "render_frames.h"
#include "render_test_kinds.h"
#include "src/platform/process.h"
#include "src/render/batch.h"
#include "src/render/comp.h"
#include "src/render/core.h"
#include "src/render/fx.h"
#include "src/render/probe.h"

namespace {

using namespace render;

constexpr std::uint32_t kW = 1920, kH = 1080;
static_assert(kW == kFramesW && kH == kFramesH);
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

// ---- Whole frames against ffmpeg ----

// 50 random 1080p frames, each uploaded as a source and drawn as an 8-bit frame: PUSH, the
// picture and ten pixel transfers (premultiply and unpremultiply in turn), POP, one pass bringing
// the closed layer into the frame, and the output pass, with one frame in flight as the export
// runs. The chain runs on the 8-bit working target (argument 0) or through raw Rgba32Float slots
// (argument 1). The peer: ffmpeg applying the same ten steps to the same frames, given to it as
// planar gbrap, in one run (its -benchmark real time over the frames).
constexpr std::uint32_t kLayer = fx::kHandleBase + 1;

const Frames& frames() {
  static Frames* f = [] {
    auto* out = new Frames;
    std::uint32_t x = 12345;
    out->gbrap_path = "/tmp/vorn-render-bench-" + std::to_string(getpid()) + ".gbrap";
    FILE* file = std::fopen(out->gbrap_path.c_str(), "wb");
    const std::size_t n = std::size_t(kW) * kH;
    std::vector<std::uint8_t> planes(n * 4);
    for (int i = 0; i < kFrames; ++i) {
      std::vector<std::uint8_t> px(n * 4);
      for (auto& b : px) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
      }
      // gbrap: the G, B, R and A planes.
      for (std::size_t p = 0; p < n; ++p) {
        planes[p] = px[p * 4 + 1];
        planes[n + p] = px[p * 4 + 2];
        planes[2 * n + p] = px[p * 4];
        planes[3 * n + p] = px[p * 4 + 3];
      }
      std::fwrite(planes.data(), 1, planes.size(), file);
      out->rgba.push_back(std::move(px));
    }
    std::fclose(file);
    // 400 MB of frames: gone with the program.
    std::atexit([] { std::remove(frames().gbrap_path.c_str()); });
    return out;
  }();
  return *f;
}

fx::FxOp transfer(float op, std::uint32_t input, std::uint32_t output) {
  fx::FxOp p;
  p.kind = 20;
  p.uni[0] = op;
  p.uni[1] = 1;   // written rounded
  p.uni[40] = 1;  // 8-bit arithmetic
  p.input = input;
  p.output = output;
  return p;
}

comp::Frame ten_transfers(bool slots) {
  comp::Frame fr;
  fr.width = kW;
  fr.height = kH;
  fr.mode = comp::kCode8;
  fr.code8_results = !slots;
  comp::Seg push;
  push.kind = 1;
  push.width = kW;
  push.height = kH;
  comp::Seg layer;
  fx::FxOp picture;
  picture.kind = 9;
  picture.handle = 1;
  picture.output = slots ? 1 : 0;
  layer.passes.push_back(picture);
  for (int s = 0; s < 10; ++s) {
    const float op = s % 2 ? 2.0f : 1.0f;
    if (slots)
      layer.passes.push_back(transfer(op, 1 + s % 2, s == 9 ? 0 : 1 + (s + 1) % 2));
    else
      layer.passes.push_back(transfer(op, 0, 0));
  }
  comp::Seg pop;
  pop.kind = 2;
  pop.handle = kLayer;
  comp::Seg back;
  back.passes.push_back(transfer(0, kLayer, 0));
  fr.segs = {push, layer, pop, back};
  return fr;
}

// ffmpeg's own real time for the run, from its -benchmark line: the frames read `inputs` times
// over (for a graph that takes more than one), then `args`, into the null muxer.
double ffmpeg_rtime(const std::vector<std::string>& args, int inputs) {
  const std::string size = std::to_string(kW) + "x" + std::to_string(kH);
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-benchmark"};
  for (int i = 0; i < inputs; ++i) {
    argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", "gbrap", "-s", size, "-i"});
    argv.push_back(frames().gbrap_path);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-f", "null", "-"});
  auto r = platform::run_collect(argv);
  if (!r || !r->exit.success()) return -1;
  const auto at = r->err.rfind("rtime=");
  return at == std::string::npos ? -1 : std::atof(r->err.c_str() + at + 6);
}

double ffmpeg_seconds(const Frames&, const std::string& graph, int inputs = 1) {
  return ffmpeg_rtime({"-filter_complex", graph}, inputs);
}

std::string ten_transfer_graph() {
  std::string vf;
  for (int s = 0; s < 10; ++s)
    vf += std::string(s ? "," : "") + (s % 2 ? "unpremultiply" : "premultiply") + "=inplace=1";
  return vf;
}

// The frames drawn by the compositor one after the other, one in flight, each frame's source
// uploaded first, against the peer's run over the same frames (its seconds, or 0 or less when
// it failed); per-frame figures and their ratio.
void frames_vs_peer(benchmark::State& state, const comp::Frame& frame,
                    const std::function<double()>& peer_seconds) {
  auto& s = scene();
  const Frames& f = frames();
  auto kit = fx::Kit::create(s.gpu).value();
  kit.overrides[9] = {"fs", render_test_kinds::picture_rgba8(),
                      render_test_kinds::picture_rgba16f(), render_test_kinds::picture_rgba32f()};
  Comp comp;
  std::optional<comp::InFlight> in_flight;
  Buffer spare;
  comp::Pixels pixels;
  double ours = 0, peer = 0;
  std::uint64_t objects_warm = 0, made_warm = 0, warm_frames = 0;
  auto fail = [&](const std::string& why) {
    state.SkipWithError(why.c_str());
    return false;
  };
  auto finish = [&]() {
    auto done = comp::finish_frame(s.gpu, std::move(*in_flight), std::move(pixels));
    in_flight.reset();
    if (!done) return fail(done.error());
    spare = std::move(done->buffer);
    pixels = std::move(done->pixels);
    return true;
  };
  bool ok = true;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames && ok; ++i) {
      if (auto put = comp.put_rgba(s.gpu, 1, kW, kH, f.rgba[i]); !put) ok = fail(put.error());
      auto next = comp::submit_frame(s.gpu, kit, comp, frame, 1u << 24, std::move(spare));
      spare = nullptr;
      if (!next) ok = fail(next.error());
      if (ok && in_flight) ok = finish();
      if (ok) in_flight = std::move(*next);
      // Warm from the fourth frame of the first round: both read-back buffers exist.
      if (objects_warm == 0 && i == 3) {
        objects_warm = s.gpu.device.objects_made();
        made_warm = comp.pool.made();
      }
      if (objects_warm) ++warm_frames;
    }
    // The last frame stays in flight into the next round, as in a longer export.
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double p = peer_seconds();
    if (p <= 0) ok = fail("ffmpeg failed");
    peer += p;
  }
  if (ok && in_flight) ok = finish();
  const double n = static_cast<double>(state.iterations()) * kFrames;
  state.counters["ours_ms_per_frame"] = ours / n * 1000;
  state.counters["ffmpeg_ms_per_frame"] = peer / n * 1000;
  state.counters["ratio"] = ours / peer;
  state.counters["objects_per_warm_frame"] =
      warm_frames ? double(s.gpu.device.objects_made() - objects_warm) / double(warm_frames) : -1;
  state.counters["pool_made_warm"] = double(comp.pool.made() - made_warm);
}

void frames_vs_ffmpeg(benchmark::State& state, const comp::Frame& frame, const std::string& graph,
                      int inputs = 1) {
  frames_vs_peer(state, frame, [&] { return ffmpeg_seconds(frames(), graph, inputs); });
}

void BM_TenTransferFrames1080pVsFfmpeg(benchmark::State& state) {
  frames_vs_ffmpeg(state, ten_transfers(state.range(0) != 0), ten_transfer_graph());
}
BENCHMARK(BM_TenTransferFrames1080pVsFfmpeg)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Ten pixel transfers at 1080p (as is, premultiply, unpremultiply), 8-bit target to 8-bit target
// and raw slot to raw slot, in one submission: what a pass costs the frame above. "As is" is a
// plain copy, the floor of any pass on the device.
// Ten passes of one kind between two 1080p textures of the format, in one submission.
void ten_passes(benchmark::State& state, std::uint32_t kind, Format format, const fx::Block& b,
                const Texture& tab = nullptr) {
  auto& s = scene();
  auto kit = fx::Kit::create(s.gpu).value();
  Pool pool;
  const std::uint32_t use = texture_usage::TEXTURE_BINDING | texture_usage::RENDER_ATTACHMENT;
  auto in = pool.texture(s.gpu, kW, kH, format, use, "vorn-work").value();
  auto out = pool.texture(s.gpu, kW, kH, format, use, "vorn-work").value();
  constexpr int kPasses = 10;
  for (auto _ : state) {
    fx::Res res(pool);
    auto enc = s.gpu.device.create_encoder().value();
    for (int i = 0; i < kPasses; ++i)
      (void)kit.pass(s.gpu, enc, {"fs", format, kind}, i % 2 ? out : in, b, tab, nullptr, nullptr,
                     i % 2 ? in : out, false, res);
    auto v = s.gpu.queue.submit(std::move(enc)).value();
    (void)s.gpu.device.poll(v);
    res.finish();
  }
  state.counters["passes"] = kPasses;
}

// The block of a pass at 1080p in an 8-bit frame, between raw slots or 8-bit targets.
fx::Block block_1080p(bool raw) {
  fx::Block b{};
  b[40] = 1;
  b[41] = raw ? 1 : 0;
  b[43] = raw ? 1 : 0;
  b[44] = kW;
  b[45] = kH;
  b[47] = 1;
  return b;
}

void BM_Transfer1080p(benchmark::State& state) {
  const bool raw = state.range(1) != 0;
  fx::Block b = block_1080p(raw);
  b[0] = float(state.range(0));
  b[1] = 1;
  ten_passes(state, 20, raw ? Format::Rgba32Float : Format::Rgba8Unorm, b);
}
BENCHMARK(BM_Transfer1080p)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Image operations against the filters they reproduce ----

// A frame of the picture brought into a slot and the operation's passes after it.
comp::Frame op_frame(std::vector<fx::FxOp> passes) {
  comp::Frame fr;
  fr.width = kW;
  fr.height = kH;
  fr.mode = comp::kCode8;
  comp::Seg chain;
  fx::FxOp picture;
  picture.kind = 9;
  picture.handle = 1;
  picture.output = 1;
  chain.passes.push_back(picture);
  for (auto& p : passes) {
    p.uni[40] = 1;
    chain.passes.push_back(std::move(p));
  }
  fr.segs = {chain};
  return fr;
}

fx::FxOp op(std::uint32_t kind, std::uint32_t input, std::uint32_t output,
            std::initializer_list<float> words) {
  fx::FxOp p;
  p.kind = kind;
  p.input = input;
  p.output = output;
  std::copy(words.begin(), words.end(), p.uni);
  return p;
}

// The blur's four passes for sigma, with the taps past which less than 1e-5 of the weight lies.
comp::Frame gblur_frame(double sigma) {
  const double lambda = sigma * sigma / 2;
  const double dnu = (1 + 2 * lambda - std::sqrt(1 + 4 * lambda)) / (2 * lambda);
  const float nu = float(dnu), post = float(dnu / lambda);
  int taps = 0;
  while (std::pow(double(nu), taps + 1) >= 1e-5) ++taps;
  std::vector<float> table;
  for (int i = 0; i <= taps; ++i) table.push_back(float(std::pow(double(nu), i)));
  table.resize((table.size() + 32) / 33 * 33, 0.0f);
  std::vector<fx::FxOp> passes;
  const std::uint32_t route[4][3] = {{1, 0, 2}, {2, 1, 3}, {3, 0, 4}, {4, 3, 0}};
  for (int i = 0; i < 4; ++i) {
    auto p = op(21, route[i][0], route[i][2],
                {float(i / 2), float(taps), float(i % 2), i == 3 ? 1.0f : 0.0f, 1, 1, 1, 1, 1, 0,
                 nu, post});
    p.input2 = route[i][1];
    p.tables = table;
    passes.push_back(std::move(p));
  }
  return op_frame(std::move(passes));
}

std::string gblur_graph(double sigma) {
  return "gblur=sigma=" + std::to_string(int(sigma)) + ":steps=1";
}

// Argument: sigma. The page switches to the large blur where this grows past its figure.
void BM_GblurFrames1080pVsFfmpeg(benchmark::State& state) {
  const double sigma = double(state.range(0));
  frames_vs_ffmpeg(state, gblur_frame(sigma), gblur_graph(sigma));
  state.counters["sigma"] = sigma;
}
BENCHMARK(BM_GblurFrames1080pVsFfmpeg)
    ->Arg(2)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The large blur's three compute dispatches for sigma over the frame without a margin, out of
// its slot into the working target. Its cost must not grow with sigma.
comp::Frame compute_blur_frame(double sigma) {
  const double lambda = sigma * sigma / 2;
  const double dnu = (1 + 2 * lambda - std::sqrt(1 + 4 * lambda)) / (2 * lambda);
  const float post = float(dnu / lambda);
  const std::initializer_list<float> words = {
      float(kW), float(kH), 0, float(dnu), float(1 / (1 - dnu)), post * post, 1, 1, 1, 1, 1, 1};
  return op_frame(
      {op(40, 1, 0, words), op(41, 1, 0, words), op(42, 1, 2, words), op(20, 2, 0, {0, 0})});
}

void BM_ComputeBlurFrames1080pVsFfmpeg(benchmark::State& state) {
  const double sigma = double(state.range(0));
  frames_vs_ffmpeg(state, compute_blur_frame(sigma), gblur_graph(sigma));
  state.counters["sigma"] = sigma;
}
BENCHMARK(BM_ComputeBlurFrames1080pVsFfmpeg)
    ->Arg(8)
    ->Arg(30)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The compute blur's three dispatches alone over a raw 1080p frame handle, as many chains as
// ffmpeg gets frames, ten a submission, against ffmpeg's gblur on its 50 frames in the same
// run: the blur's own cost, without the frame's upload, output pass and read-back.
void BM_ComputeBlurChain1080pVsFfmpeg(benchmark::State& state) {
  auto& s = scene();
  auto kit = fx::Kit::create(s.gpu).value();
  Pool pool;
  const double sigma = double(state.range(0));
  const std::uint32_t handle = fx::kHandleBase + 1;
  auto passes = compute_blur_frame(sigma).segs[0].passes;
  passes = {passes.begin() + 1, passes.begin() + 4};
  for (auto& p : passes) p.input = handle;
  auto src = s.gpu.device
                 .create_texture("vorn-bench-in", kW, kH, Format::Rgba32Float,
                                 texture_usage::TEXTURE_BINDING | texture_usage::COPY_DST)
                 .value();
  (void)s.gpu.queue.write_texture(src, s.pixels, kW * 16);
  double ours = 0, peer = 0;
  bool ok = true;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round < kFrames / 10 && ok; ++round) {
      fx::Res res(pool);
      res.held[handle] = src;
      auto enc = s.gpu.device.create_encoder().value();
      for (int i = 0; i < 10 && ok; ++i)
        if (auto r = fx::run_chain(s.gpu, kit, enc, passes, comp::kCode8, 0, false, src, res); !r)
          ok = false, state.SkipWithError(r.error().c_str());
      auto v = s.gpu.queue.submit(std::move(enc)).value();
      (void)s.gpu.device.poll(v);
      res.finish();
    }
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double p = ffmpeg_seconds(frames(), gblur_graph(sigma));
    if (p <= 0) ok = false, state.SkipWithError("ffmpeg failed");
    peer += p;
  }
  const double n = static_cast<double>(state.iterations()) * kFrames;
  state.counters["ours_ms_per_blur"] = ours / n * 1000;
  state.counters["ffmpeg_ms_per_frame"] = peer / n * 1000;
  state.counters["ratio"] = ours / peer;
  state.counters["sigma"] = sigma;
}
BENCHMARK(BM_ComputeBlurChain1080pVsFfmpeg)
    ->Arg(8)
    ->Arg(30)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The frame blended with itself in multiply mode at half opacity.
void BM_BlendFrames1080pVsFfmpeg(benchmark::State& state) {
  auto p = op(25, 1, 0, {2, 0.5f});
  p.input2 = 1;
  frames_vs_ffmpeg(state, op_frame({p}), "[0][1]blend=all_mode=multiply:all_opacity=0.5", 2);
}
BENCHMARK(BM_BlendFrames1080pVsFfmpeg)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The mosaic of 16-pixel blocks: block means, then the fill.
void BM_MosaicFrames1080pVsFfmpeg(benchmark::State& state) {
  auto means = op(29, 1, 2, {16});
  means.out_w = (kW + 15) / 16;
  means.out_h = (kH + 15) / 16;
  auto fill = op(30, 2, 0, {16});
  fill.out_w = kW;
  fill.out_h = kH;
  frames_vs_ffmpeg(state, op_frame({means, fill}), "pixelize=w=16:h=16:mode=avg");
}
BENCHMARK(BM_MosaicFrames1080pVsFfmpeg)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Scaling of the 1080p frames to the output size (arguments: width, height) by the scaler's two
// halves, the words from the tests' generator of its filters, against ffmpeg's scale=W:H on the
// same frames as packed RGBA, RGBA out.
const std::string& rgba_path() {
  static const std::string path = [] {
    std::string p = "/tmp/vorn-render-bench-" + std::to_string(getpid()) + ".rgba";
    FILE* file = std::fopen(p.c_str(), "wb");
    for (const auto& px : frames().rgba) std::fwrite(px.data(), 1, px.size(), file);
    std::fclose(file);
    std::atexit([] { std::remove(rgba_path().c_str()); });
    return p;
  }();
  return path;
}

// The generator's lines: rows and table of the horizontal half, then of the vertical half.
std::optional<comp::Frame> scale_frame(std::uint32_t w, std::uint32_t h) {
  auto words = platform::run_collect({"/usr/bin/python3", VORN_SCALER_PY, std::to_string(kW),
                                      std::to_string(kH), std::to_string(w), std::to_string(h)});
  if (!words || !words->exit.success()) return std::nullopt;
  std::vector<std::vector<float>> lines(1);
  for (const char* c = words->out.c_str(); *c;) {
    if (*c == '\n') {
      lines.emplace_back();
      ++c;
      continue;
    }
    char* end = nullptr;
    const float v = std::strtof(c, &end);
    if (end == c) {
      ++c;
      continue;
    }
    lines.back().push_back(v);
    c = end;
  }
  if (lines.size() < 4) return std::nullopt;
  std::vector<fx::FxOp> passes;
  for (int half = 0; half < 2; ++half) {
    fx::FxOp p;
    p.kind = 43 + half;
    p.input = 1 + half;
    p.output = half ? 0 : 2;
    p.out_w = w;
    p.out_h = half ? h : kH;
    std::copy_n(lines[2 * half].begin(), std::min<std::size_t>(lines[2 * half].size(), 16), p.uni);
    p.tables = lines[2 * half + 1];
    p.tables.resize((p.tables.size() + 32) / 33 * 33, 0.0f);
    passes.push_back(std::move(p));
  }
  comp::Frame fr = op_frame(std::move(passes));
  fr.segs[0].passes[0].out_w = kW;
  fr.segs[0].passes[0].out_h = kH;
  fr.width = w;
  fr.height = h;
  return fr;
}

void BM_ScaleFrames1080pVsFfmpeg(benchmark::State& state) {
  const auto w = std::uint32_t(state.range(0)), h = std::uint32_t(state.range(1));
  auto frame = scale_frame(w, h);
  if (!frame) {
    state.SkipWithError("no words from the scaler's generator");
    return;
  }
  const std::string size = std::to_string(kW) + "x" + std::to_string(kH);
  const std::string out = "scale=" + std::to_string(w) + ":" + std::to_string(h);
  frames_vs_peer(state, *frame, [&] {
    return ffmpeg_rtime({"-f", "rawvideo", "-pix_fmt", "rgba", "-s", size, "-i", rgba_path(), "-vf",
                         out, "-pix_fmt", "rgba"},
                        0);
  });
}
BENCHMARK(BM_ScaleFrames1080pVsFfmpeg)
    ->Args({1280, 720})
    ->Args({2560, 1440})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One forward blur pass over a raw 1080p slot with `taps` taps (argument), in one submission of
// ten: what each tap costs a pass, against the copy above.
void BM_BlurPass1080p(benchmark::State& state) {
  auto& s = scene();
  const int taps = int(state.range(0));
  std::vector<float> table(std::size_t(taps + 33) / 33 * 33, 0.5f);
  auto tab =
      s.gpu.device
          .create_texture("vorn-fx-tab", 33, std::uint32_t(table.size() / 33), Format::R32Float,
                          texture_usage::TEXTURE_BINDING | texture_usage::COPY_DST)
          .value();
  (void)s.gpu.queue.write_texture(
      tab, std::span(reinterpret_cast<const std::uint8_t*>(table.data()), table.size() * 4),
      33 * 4);
  fx::Block b = block_1080p(true);
  b[1] = float(taps);
  b[8] = 1;
  ten_passes(state, 21, Format::Rgba32Float, b, tab);
  state.counters["taps"] = taps;
}
BENCHMARK(BM_BlurPass1080p)->Arg(0)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
