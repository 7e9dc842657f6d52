// The colour effects at 1080p in 8-bit projects, each next to the ffmpeg filters it reproduces
// in the same run: 50 frames through the kind's pass on the device (each frame uploaded, drawn,
// waited for) against ffmpeg's -benchmark real time for the same filters over the same 50
// frames. Levels, balance and vignette stand for no filter of their own; their peers are the
// lookup and overlay the graph would write for them.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "render_frames.h"
#include "src/render/kit.h"

namespace {

using namespace render;
namespace tu = render::texture_usage;

// For each kind, setup() writes one set of numbers twice: into the parameter block, tables and
// picture for the device pass, and into filter arguments for the peer. The benchmark uploads
// tables and picture once, then each round times all frames on the device and takes ffmpeg's own
// figure for the same filters. A number changed on one side must change on the other, or the two
// no longer do the same work. Device, kit and pool are made once and serve every kind.
constexpr std::uint32_t kW = kFramesW, kH = kFramesH;
constexpr std::uint32_t kBlock = 21504;

struct Bench {
  Gpu gpu = Gpu::new_for_export().value();
  fx::Kit kit = fx::Kit::create(gpu).value();
  Pool pool;
};

Bench& bench() {
  static Bench* b = new Bench;
  return *b;
}

// Nine significant digits are enough to restore any float exactly, so the filter text carries the
// block's values: 0.9f becomes 0.899999976.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

struct Setup {
  // Zeroed here, so a slot that a kind does not set reads as 0.
  fx::Block block{};
  std::vector<float> tables;          // 33 a row
  std::vector<std::uint8_t> picture;  // RGBA
  std::uint32_t pic_w = 0, pic_h = 0;
  std::vector<std::string> ffmpeg;  // the peer's arguments after the frames input
};

// A level-8 Hald picture of random codes, written once for the peer too.
const std::string& hald_path() {
  static const std::string path = [] {
    std::string p = "/tmp/vorn-colour-bench-hald-" + std::to_string(::getpid()) + ".rgba";
    std::mt19937 gen(3);
    // Level 8 means a side of 8³ = 512 pixels, which is 64 steps for each of the three channels:
    // 64³ = 512².
    std::vector<std::uint8_t> px(512 * 512 * 4);
    for (auto& b : px) b = static_cast<std::uint8_t>(gen());
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(px.data(), 1, px.size(), f);
    std::fclose(f);
    std::atexit([] { std::remove(hald_path().c_str()); });
    return p;
  }();
  return path;
}

// A file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::vector<std::uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  std::uint8_t buf[65536];
  for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
    out.insert(out.end(), buf, buf + n);
  if (f) std::fclose(f);
  return out;
}

// Raw video has no header, so format and size must stand before its -i. The picture becomes input
// 1, after the frames as input 0.
std::vector<std::string> with_picture(const std::string& path, std::uint32_t w, std::uint32_t h,
                                      const std::string& graph) {
  return {"-f",   "rawvideo", "-pix_fmt",
          "rgba", "-s",       std::to_string(w) + "x" + std::to_string(h),
          "-i",   path,       "-filter_complex",
          graph};
}

Setup setup(int kind) {
  Setup s;
  auto& k = s.block;
  k[40] = 1;  // 8-bit
  const std::string rgb = "rgb";
  switch (kind) {
    case 1: {
      // Gain, contrast, mixer and curves: the whole chain.
      const float gain[3] = {1.2f, 0.9f, 1.05f}, slope = 1.15f;
      const float rows[3][3] = {{0.8f, 0.15f, 0.05f}, {0.1f, 0.85f, 0.05f}, {0.05f, 0.2f, 0.75f}};
      for (int i = 0; i < 3; ++i) {
        k[i] = gain[i];
        // Row i starts at slot 4 * (1 + i), so the rows fill 4-6, 8-10 and 12-14 and leave every
        // fourth slot for other values. Each row sums to 1, so greys stay grey.
        for (int j = 0; j < 3; ++j) k[4 * (1 + i) + j] = rows[i][j];
      }
      k[3] = slope - 1;
      k[7] = 1, k[11] = 1, k[15] = 0, k[16] = 1, k[17] = slope;
      // Finds the place between the 33 curve nodes: register 0 is the position from 0 to 32, 1 the
      // lower node, 2 the fraction. The cap at 31 keeps the upper node inside the table: 255 gives
      // position 32, node 31 and fraction 1, which is node 32.
      std::string curve =
          "st(0,clip(val/255,0,1)*32);st(1,min(floor(ld(0)),31));"
          "st(2,ld(0)-ld(1));((";
      // One row a channel in the order red, green, blue, with powers 0.9, 1.0 and 1.1.
      for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 33; ++i) s.tables.push_back(std::pow(i / 32.0f, 0.9f + 0.1f * r));
      std::string g = "lutrgb=", c = "lutrgb=", m = "colorchannelmixer=", t = "lutrgb=";
      for (int i = 0; i < 3; ++i) {
        const std::string sep = i ? ":" : "";
        // lutrgb cuts its result to an integer, so the added 0.5 makes it round. The contrast
        // below pivots on 128, hence its 128.5.
        g += sep + rgb[i] + "=val*" + num(gain[i]) + "+0.5";
        c += sep + rgb[i] + "=(val-128)*" + num(slope) + "+128.5";
        for (int j = 0; j < 3; ++j)
          m += std::string(i || j ? ":" : "") + rgb[i] + rgb[j] + "=" + num(rows[i][j]);
        // The expression language has no arrays, so a lookup is a sum of 33 products in which eq()
        // leaves only the wanted node; off picks the lower or the upper one.
        auto node = [&](int off) {
          std::string e;
          for (int n = 0; n < 33; ++n)
            e += (n ? "+" : "") + std::string("eq(ld(1)+") + std::to_string(off) + "," +
                 std::to_string(n) + ")*" + num(s.tables[33 * i + n]);
          return e;
        };
        // The quotes keep the expression's commas from being read as the start of the next filter.
        t +=
            sep + rgb[i] + "='" + curve + node(0) + ")*(1-ld(2))+(" + node(1) + ")*ld(2))*255+0.5'";
      }
      s.ffmpeg = {"-vf", g + "," + c + "," + m + "," + t};
      break;
    }
    case 2:
    case 5:
      s.picture = read_file(hald_path());
      s.pic_w = s.pic_h = 512;
      s.ffmpeg = with_picture(hald_path(), 512, 512, "[0][1]haldclut=interp=tetrahedral");
      break;
    case 3:
    case 4: {
      // One lookup a channel: levels of the all set, or the balance's slope, offset and power.
      if (kind == 3) {
        // The peer's constants follow from these: 0.8 is 0.9 - 0.1, and its factor 0.9 is the 0.95
        // set below less 0.05. An input of 255 gives 0.95 * 255 + 0.5 = 242.75, so 242; 25 lies
        // under 0.1 and gives 13.
        const float set[4] = {0.1f, 0.9f, 1 / 1.2f, 0.05f};
        for (int i = 0; i < 4; ++i) k[i] = set[i];
        k[16] = 0.95f, k[20] = 1;
        s.ffmpeg = {"-vf",
                    "lutrgb=r='(0.05+0.9*pow(clip((val/255-0.1)/0.8,0,1),1/1.2))*255+0.5'"
                    ":g='(0.05+0.9*pow(clip((val/255-0.1)/0.8,0,1),1/1.2))*255+0.5'"
                    ":b='(0.05+0.9*pow(clip((val/255-0.1)/0.8,0,1),1/1.2))*255+0.5'"};
      } else {
        // The commas join three assignments into one loop body: slope, offset and power for each
        // channel. At 255 the peer has 1.1 - 0.02 = 1.08, clipped to 1 before the power.
        for (int i = 0; i < 3; ++i) k[i] = 1.1f, k[4 + i] = -0.02f, k[8 + i] = 0.9f;
        s.ffmpeg = {"-vf",
                    "lutrgb=r='pow(clip(val/255*1.1-0.02,0,1),0.9)*255+0.5'"
                    ":g='pow(clip(val/255*1.1-0.02,0,1),0.9)*255+0.5'"
                    ":b='pow(clip(val/255*1.1-0.02,0,1),0.9)*255+0.5'"};
      }
      break;
    }
    case 6: {
      const float stops[3][3] = {{0.1f, 0.05f, 0.0f}, {0.6f, 0.45f, 0.3f}, {1.0f, 0.95f, 0.85f}};
      const float w[3] = {0.2126f, 0.7152f, 0.0722f};
      k[0] = 3, k[1] = 0.6f, k[2] = 1, k[23] = 0.6f;
      std::string mix = "colorchannelmixer=", lut = "lutrgb=";
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) k[4 * (1 + j) + i] = stops[j][i];
        k[16 + i] = w[i];
        // Differences between neighbouring stops, used by the peer's text as well. Red runs 0.1 +
        // 0.5 * 2v up to the middle and 0.6 + 0.4 * (2v - 1) above it, so both halves meet at 0.6.
        k[20 + i] = stops[1][i] - stops[0][i];
        k[24 + i] = stops[2][i] - stops[1][i];
        // All three outputs get the same weights, so the lookup that follows sees the luminance in
        // every channel.
        for (int j = 0; j < 3; ++j)
          mix += std::string(i || j ? ":" : "") + rgb[i] + rgb[j] + "=" + num(w[j]);
        lut += std::string(i ? ":" : "") + rgb[i] + "='if(lt(val/255,0.5),(" + num(stops[0][i]) +
               "+" + num(k[20 + i]) + "*2*(val/255))*255+0.5,(" + num(stops[1][i]) + "+" +
               num(k[24 + i]) + "*(2*(val/255)-1))*255+0.5)'";
      }
      // The frame is split so the untouched copy can lie under the toned one, which is mixed in at
      // 0.6.
      s.ffmpeg = {"-filter_complex", "[0]split[a][b];[a]" + mix + "," + lut +
                                         "[t];[t][b]blend=all_mode=normal:all_opacity=0.6"};
      break;
    }
    case 7: {
      // A black vignette, stronger to the corners.
      s.pic_w = kW, s.pic_h = kH;
      s.picture.resize(std::size_t(kW) * kH * 4);
      for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
          // Offsets run from -0.5 at one edge to almost 0.5 at the other. The centre gets alpha 0,
          // the middle of an edge 600 * 0.25 = 150, and a corner 300, capped at 255. Only alpha is
          // written; resize already left the colour black.
          const double dx = (x - kW / 2.0) / kW, dy = (y - kH / 2.0) / kH;
          s.picture[(std::size_t(y) * kW + x) * 4 + 3] =
              static_cast<std::uint8_t>(std::min(255.0, 600 * (dx * dx + dy * dy)));
        }
      static const std::string path =
          "/tmp/vorn-colour-bench-vignette-" + std::to_string(::getpid()) + ".rgba";
      FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(s.picture.data(), 1, s.picture.size(), f);
      std::fclose(f);
      // Registered after path is built, so it runs before path is destroyed.
      std::atexit([] { std::remove(path.c_str()); });
      s.ffmpeg = with_picture(path, kW, kH, "[0]format=rgba[f];[f][1]overlay=format=rgb");
      break;
    }
    case 8: {
      // Averaged noise on every plane; the tables' values only need to be in range here.
      std::mt19937 gen(8);
      s.tables.resize(4 * kBlock);
      // Each of the four planes has its own block: 5120 values from -10 to 10, then values from 0
      // to 1023.
      for (std::uint32_t c = 0; c < 4; ++c)
        for (std::uint32_t i = 0; i < kBlock; ++i)
          s.tables[c * kBlock + i] = i < 5120 ? float(int(gen() % 21) - 10) : float(gen() & 1023);
      k[4] = k[5] = k[6] = k[7] = 1, k[8] = 1;
      s.ffmpeg = {"-vf", "noise=alls=30:allf=a"};
      break;
    }
  }
  // Set for every kind, after the switch, so no case may use these slots for itself.
  k[44] = kW, k[45] = kH, k[47] = 1;
  return s;
}

void BM_ColourKind1080pVsFfmpeg(benchmark::State& state) {
  auto& b = bench();
  const int kind = static_cast<int>(state.range(0));
  const Frames& f = frames();
  const Setup s = setup(kind);
  // One set of flags serves both textures: in is written from memory and sampled, out is drawn to.
  const std::uint32_t use = tu::TEXTURE_BINDING | tu::RENDER_ATTACHMENT | tu::COPY_DST;
  auto in = b.pool.texture(b.gpu, kW, kH, Format::Rgba8Unorm, use, "vorn-work").value();
  auto out = b.pool.texture(b.gpu, kW, kH, Format::Rgba8Unorm, use, "vorn-work").value();
  // Kinds without a table or picture pass these on empty.
  Texture tab, pic;
  if (!s.tables.empty()) {
    std::vector<float> t = s.tables;
    // The texture is 33 wide, so the values are padded with zeros to whole rows. Kind 8 has 4 *
    // 21504 = 86016 values, which become 2607 rows, or 86031 values.
    t.resize((t.size() + 32) / 33 * 33, 0.0f);
    tab = b.gpu.device
              .create_texture("vorn-fx-tab", 33, std::uint32_t(t.size() / 33), Format::R32Float,
                              tu::TEXTURE_BINDING | tu::COPY_DST)
              .value();
    (void)b.gpu.queue.write_texture(
        tab, std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size() * 4), 33 * 4);
  }
  if (!s.picture.empty()) {
    pic = b.gpu.device
              .create_texture("vorn-fx-img", s.pic_w, s.pic_h, Format::Rgba8Unorm,
                              tu::TEXTURE_BINDING | tu::COPY_DST)
              .value();
    (void)b.gpu.queue.write_texture(pic, s.picture, s.pic_w * 4);
  }
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      (void)b.gpu.queue.write_texture(in, f.rgba[i], kW * 4);
      // Made anew for each frame and finished only after the poll, when the submitted work has
      // been waited for.
      fx::Res res(b.pool);
      auto enc = b.gpu.device.create_encoder().value();
      auto drawn = b.kit.pass(b.gpu, enc, {"fs", Format::Rgba8Unorm, std::uint32_t(kind)}, in,
                              s.block, tab, pic, nullptr, out, false, res);
      if (!drawn) state.SkipWithError(drawn.error().c_str());
      auto v = b.gpu.queue.submit(std::move(enc)).value();
      (void)b.gpu.device.poll(v);
      res.finish();
    }
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double p = ffmpeg_rtime(s.ffmpeg);
    if (p <= 0) state.SkipWithError("ffmpeg failed");
    peer += p;
  }
  // Both totals cover all frames of all rounds, so the frame count cancels out in the ratio.
  const double n = static_cast<double>(state.iterations()) * kFrames;
  state.counters["ours_ms_per_frame"] = ours / n * 1000;
  state.counters["ffmpeg_ms_per_frame"] = peer / n * 1000;
  state.counters["ratio"] = ours / peer;
}
// The range value is the kind, so each of the eight is reported on a line of its own.
BENCHMARK(BM_ColourKind1080pVsFfmpeg)
    ->DenseRange(1, 8)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
