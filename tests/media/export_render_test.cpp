// The export command's clip chains rendered by Debian's ffmpeg on small testsrc2 sources and
// compared frame by frame with what ffmpeg's own filters make of the same input: timing, flips,
// rotation, opacity and fades, remapped time, keyframed scale, effect segments, supersampling and
// the plain cut; keyframe expressions up to the parser's limit; and hostile file names.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <regex>

#include "src/media/derived.h"
#include "src/media/export_graph.h"
#include "src/media/graph_time.h"
#include "src/media/runner.h"
#include "src/platform/process.h"
#include "tests/media/fakes.h"
#include "tests/media/frames.h"

namespace {

namespace fs = std::filesystem;
using namespace exportrec;
using ffmpeg::Args;

constexpr std::uint32_t W = 96;
constexpr std::uint32_t H = 54;

// Sources made once for the whole suite.
struct Sources {
  testing_support::TempDir dir;
  fs::path tagged;    // testsrc2, 4 s at 30 fps, BT.709 tags, lossless
  fs::path untagged;  // the same without colour tags
};

using media_test::hashes;
using media_test::raw;
using media_test::without_output;

platform::Collected run(const Args& args) {
  return media_test::run_ffmpeg(args);
}

void make(const Args& args) {
  media_test::make_media(args);
}

Sources& sources() {
  static Sources* s = [] {
    auto* s = new Sources();
    s->tagged = s->dir.path() / "tagged.mkv";
    s->untagged = s->dir.path() / "untagged.mkv";
    make({"-v", "error", "-f", "lavfi", "-i", "testsrc2=s=96x54:r=30:d=4", "-c:v", "ffv1",
          "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
          "-color_range", "tv", s->tagged.string()});
    make({"-v", "error", "-f", "lavfi", "-i", "testsrc2=s=96x54:r=30:d=4", "-c:v", "ffv1",
          s->untagged.string()});
    return s;
  }();
  return *s;
}

ExportSpec small_spec(double fps = 30) {
  ExportSpec s;
  s.w = W;
  s.h = H;
  s.fps = fps;
  s.total = 4;
  s.codec = "h264";
  s.name = "t";
  return s;
}

ExportClip clip_of(const fs::path& path, double in = 0, double out = 2) {
  ExportClip c;
  c.path = path.string();
  c.kind = "video";
  c.in = in;
  c.out = out;
  c.speed = 1;
  c.scale = 1;
  return c;
}

// The export's whole arguments, checked, without its own output: the caller maps what it reads.
Args exported(const ExportSpec& spec, const std::vector<ExportClip>& clips,
              std::optional<std::vector<std::size_t>> plain = std::nullopt) {
  auto a = media_test::staged_command(spec, clips, {}, "libx264", "/dev/null", std::move(plain), 1);
  EXPECT_TRUE(a) << a.error();
  if (!a) return {};
  auto checked = ffmpeg::check_graph(*a);
  EXPECT_TRUE(checked) << checked.error();
  return without_output(std::move(*a));
}

// The inputs and the clips' picture chains alone, each clip's picture left under "v{i}", with
// the graph extended by `more` statements.
Args command(const ExportSpec& spec, const std::vector<ExportClip>& clips,
             std::string_view more = {}) {
  auto g = ffmpeg::begin_export(spec, clips, {}, "libx264", "/dev/null", std::nullopt, 1);
  EXPECT_TRUE(g) << g.error();
  if (!g) return {};
  for (std::size_t i = 0; i < clips.size(); ++i) {
    ffmpeg::ClipVideo v = ffmpeg::clip_video(*g, i);
    g->statements.push_back(v.head + v.tail);
  }
  Args a = g->args;
  std::string graph = ffmpeg::graph_text(*g);
  if (!more.empty()) graph += ";" + std::string(more);
  a.insert(a.end(), {"-filter_complex", graph});
  return a;
}

// The same inputs with another graph in place of the export's.
Args with_graph(Args a, const std::string& graph) {
  auto at = std::find(a.begin(), a.end(), "-filter_complex");
  if (at != a.end()) *(at + 1) = graph;
  return a;
}

// The byte size of every rgba frame of a label: four bytes a pixel. (showinfo cannot follow a
// size that changes from frame to frame and crashes on it.)
std::vector<std::size_t> frame_bytes(Args a, const std::string& label) {
  std::vector<std::size_t> out;
  for (auto& [size, hash] : media_test::frame_rows(std::move(a), label, "rgba"))
    out.push_back(size);
  return out;
}

std::size_t area(std::size_t w, std::size_t h) {
  return w * h * 4;
}

// Every decoded frame of a file, in order; a picture is read as named.
std::vector<std::string> source_frames(const fs::path& path, const std::string& pix_fmt = "rgba") {
  Args a;
  if (path.extension() == ".png" && path.string().find('%') != std::string::npos)
    a = {"-f", "image2", "-pattern_type", "none"};
  a.insert(a.end(), {"-i", "file:" + path.string(), "-filter_complex", "[0:v]null[s]"});
  return hashes(a, "s", pix_fmt);
}

TEST(ExportRender, TimingAndGeometryMatchFfmpegsOwnFilters) {
  const auto& src = sources();
  struct Case {
    std::string name;
    std::function<void(ExportClip&)> change;
    std::string reference;  // the filters on [1:v] that should give the same frames
  };
  const std::vector<Case> cases = {
      {"speed 2", [](ExportClip& c) { c.speed = 2; }, "setpts=0.5*PTS,fps=30,format=rgba"},
      {"speed 0.5", [](ExportClip& c) { c.speed = 0.5; }, "setpts=2*PTS,fps=30,format=rgba"},
      {"reverse", [](ExportClip& c) { c.reverse = true, c.in = 0.5, c.out = 1.5; },
       "reverse,setpts=PTS-STARTPTS,fps=30,format=rgba"},
      {"flip_h", [](ExportClip& c) { c.flip_h = true; }, "fps=30,format=rgba,hflip"},
      {"flip_v", [](ExportClip& c) { c.flip_v = true; }, "fps=30,format=rgba,vflip"},
      {"both flips", [](ExportClip& c) { c.flip_h = c.flip_v = true; },
       "fps=30,format=rgba,hflip,vflip"},
      {"supersampling 2", [](ExportClip& c) { c.src_ss = 2; },
       "fps=30,format=rgba,scale=192:108,scale=96:54"},
      {"an untagged source read as BT.709",
       [&](ExportClip& c) { c.path = src.untagged.string(), c.untagged = true; },
       "scale=in_color_matrix=bt709,format=rgba,fps=30,format=rgba"},
  };
  for (const auto& k : cases) {
    ExportClip c = clip_of(src.tagged);
    k.change(c);
    const Args a = command(small_spec(), {c});
    const auto got = hashes(a, "v0");
    const auto want = hashes(with_graph(a, "[1:v]" + k.reference + "[r]"), "r");
    EXPECT_GE(got.size(), 29u) << k.name;
    EXPECT_EQ(got, want) << k.name;
  }
}

// The delayed picture laid on the base as the stacking does gives what transparent padding up
// to the clip's place would give, on and off the frame grid.
TEST(ExportRender, DelayedClipsCompositeAsPaddedOnes) {
  const auto& src = sources();
  ExportSpec spec = small_spec();
  spec.bg = "#336699";
  for (double at : {0.5, 0.51, 0.49, 1.0 / 60, 1.2345}) {
    ExportClip c = clip_of(src.tagged, 0, 1);
    c.at = at;
    c.opacity = 0.7;
    const Args a = exported(spec, {c});
    std::string graph = *(std::find(a.begin(), a.end(), "-filter_complex") + 1);
    const auto from = graph.find(",setpts=PTS+");
    const auto to = graph.find("[v0]", from);
    ASSERT_NE(from, std::string::npos);
    graph.replace(
        from, to - from,
        ",tpad=start_duration=" + ffmpeg::fixed_text(at, 4) + ":start_mode=add:color=0x00000000");
    const auto got = hashes(a, "o0");
    EXPECT_GE(got.size(), 89u) << at;
    EXPECT_EQ(got, hashes(with_graph(a, graph), "o0")) << at;
  }
}

TEST(ExportRender, FreezeRepeatsTheFirstFrame) {
  const auto& src = sources();
  ExportClip c = clip_of(src.tagged, 1, 2);
  c.freeze = true;
  const auto got = hashes(command(small_spec(), {c}), "v0");
  const auto all = source_frames(src.tagged);
  ASSERT_EQ(got.size(), 30u);
  for (const auto& h : got) EXPECT_EQ(h, all[30]);
}

TEST(ExportRender, RotationMatchesTranspose) {
  const auto& src = sources();
  ExportClip c = clip_of(src.tagged);
  c.rot = 90;
  Args a = command(small_spec(), {c}, "[1:v]fps=30,format=rgba,transpose=clock[r];[v0][r]psnr[p]");
  a.insert(a.end(), {"-map", "[p]", "-f", "null", "-"});
  auto r = run(a);
  ASSERT_TRUE(r.exit.success()) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(average:([0-9.]+|inf))"))) << r.err;
  if (m[1] != "inf") {
    EXPECT_GE(std::stod(m[1]), 40.0);
  }
}

TEST(ExportRender, OpacityAndFadesInTheAlpha) {
  const auto& src = sources();
  struct Case {
    std::string name;
    std::function<void(ExportClip&)> change;
    std::size_t frame;
    double alpha;  // of 255
  };
  const std::vector<Case> cases = {
      {"opaque", [](ExportClip&) {}, 10, 255},
      {"opacity 0.5", [](ExportClip& c) { c.opacity = 0.5; }, 10, 127.5},
      {"opacity below 0", [](ExportClip& c) { c.opacity = -1; }, 10, 0},
      {"linear fade in, start", [](ExportClip& c) { c.lin_in = 1; }, 0, 0},
      {"linear fade in, half way", [](ExportClip& c) { c.lin_in = 1; }, 15, 127.5},
      {"linear fade in, after", [](ExportClip& c) { c.lin_in = 1; }, 40, 255},
      {"fade in, half way: a quarter", [](ExportClip& c) { c.fade_in = 1; }, 15, 63.75},
      {"linear fade out, half way", [](ExportClip& c) { c.lin_out = 1; }, 45, 127.5},
      {"fade out, half way: a quarter", [](ExportClip& c) { c.fade_out = 1; }, 45, 63.75},
      {"fade out, before", [](ExportClip& c) { c.fade_out = 1; }, 20, 255},
  };
  for (const auto& k : cases) {
    ExportClip c = clip_of(src.tagged);
    k.change(c);
    const std::string frames = raw(command(small_spec(), {c}), "v0");
    const std::size_t size = std::size_t{W} * H * 4;
    ASSERT_GE(frames.size(), (k.frame + 1) * size) << k.name;
    // The alpha of the middle pixel.
    const std::size_t at = k.frame * size + ((H / 2) * W + W / 2) * 4 + 3;
    EXPECT_NEAR(static_cast<unsigned char>(frames[at]), k.alpha, 2.0) << k.name;
  }
}

TEST(ExportRender, RemapShowsTheChosenSourceFrames) {
  const auto& src = sources();
  const auto all = source_frames(src.tagged);
  auto span = [](int from, int to) {
    std::vector<int> v;
    for (int i = from; from <= to ? i <= to : i >= to; from <= to ? ++i : --i) v.push_back(i);
    return v;
  };
  struct Case {
    std::string name;
    double in;
    std::vector<std::array<double, 4>> remap;
    std::vector<int> frames;  // source frame numbers, one per output frame
  };
  std::vector<Case> cases = {
      {"hold", 0, {{0, 1, 1.5, 1.5}}, std::vector<int>(30, 45)},
      {"forward", 0, {{0, 1, 0.5, 1.5}}, span(15, 44)},
      {"backward", 0, {{0, 1, 1.5, 0.5}}, span(45, 16)},
      {"forward from a later in", 0.5, {{0, 1, 1, 2}}, span(30, 59)},
      {"double speed", 0, {{0, 0.5, 0, 1}}, {}},
      {"forward, held, backward", 0, {{0, 0.5, 1, 1.5}, {0.5, 1, 2, 2}, {1, 1.5, 3, 2.5}}, {}},
  };
  for (int i = 0; i < 30; i += 2) cases[4].frames.push_back(i);
  for (int f : span(30, 44)) cases[5].frames.push_back(f);
  for (int i = 0; i < 15; ++i) cases[5].frames.push_back(60);
  for (int f : span(90, 76)) cases[5].frames.push_back(f);

  for (const auto& k : cases) {
    ExportClip c = clip_of(src.tagged, k.in, 4);
    c.remap = k.remap;
    const auto got = hashes(command(small_spec(), {c}), "v0");
    ASSERT_EQ(got.size(), k.frames.size()) << k.name;
    for (std::size_t n = 0; n < got.size(); ++n)
      EXPECT_EQ(got[n], all.at(static_cast<std::size_t>(k.frames[n])))
          << k.name << ": output frame " << n << " should be source frame " << k.frames[n]
          << ", is " << (std::find(all.begin(), all.end(), got[n]) - all.begin());
  }
}

// Keys on frame times with values whose sizes lie well inside a pixel, so rounding cannot move
// them: 0.8 gives 76 × 43, 0.3 gives 28 × 16 (ffmpeg truncates).
std::vector<Keyframe> alternating(std::size_t frames, std::size_t keys_per_frame, double fps) {
  std::vector<Keyframe> k;
  for (std::size_t i = 0; i < frames * keys_per_frame; ++i) {
    const bool on_frame = i % keys_per_frame == 0;
    const double v = on_frame ? ((i / keys_per_frame) % 2 ? 0.3 : 0.8) : 0.55;
    k.push_back({static_cast<double>(i) / keys_per_frame / fps, v});
  }
  return k;
}

TEST(ExportRender, KeyframedScaleSizesFollowTheKeys) {
  const auto& src = sources();
  {
    ExportClip c = clip_of(src.tagged);
    c.kf = KeyTracks{};
    c.kf->scale = {{0, 1}, {1, 0.5}};
    const auto s = frame_bytes(command(small_spec(), {c}), "v0");
    ASSERT_GE(s.size(), 60u);
    EXPECT_EQ(s[0], area(96, 54));
    EXPECT_EQ(s[15], area(72, 40));
    for (std::size_t n = 30; n < 60; ++n) EXPECT_EQ(s[n], area(48, 27)) << n;
    for (std::size_t n = 1; n < 30; ++n) EXPECT_LT(s[n], s[n - 1]) << n;
  }
  // 70 keys: grouped sums; the scaleY track follows its own keys.
  {
    ExportClip c = clip_of(src.tagged, 0, 2.5);
    c.at = 0.5;
    c.kf = KeyTracks{};
    c.kf->scale = alternating(70, 1, 30);
    for (auto& k : c.kf->scale) k.time += 0.5;  // timeline seconds
    c.kf->scaleY = {{0.5, 0.5}, {1.5, 0.5}};
    ASSERT_GE(ffmpeg::keyframe_terms(c.kf->scale, 1), 61u);
    const auto s = frame_bytes(command(small_spec(), {c}), "v0");
    ASSERT_GE(s.size(), 70u);
    for (std::size_t n = 0; n < 70; ++n) EXPECT_EQ(s[n], n % 2 ? area(28, 27) : area(76, 27)) << n;
  }
}

TEST(ExportRender, EffectSegmentsSwitchOnTheirCuts) {
  const auto& src = sources();
  ExportClip c = clip_of(src.tagged);
  c.fx_segs = {{0, 0.5, "", "hflip,"}, {0.5, 1, "", ""}, {1, 2, "", "vflip,"}};
  const Args a = command(small_spec(), {c});
  const auto got = hashes(a, "v0");
  auto table = [&](std::string fx) {
    return hashes(with_graph(a, "[1:v]fps=30,format=rgba" + fx + "[r]"), "r");
  };
  const auto h = table(",hflip"), plain = table(""), v = table(",vflip");
  ASSERT_EQ(got.size(), plain.size());
  ASSERT_GE(got.size(), 60u);
  for (std::size_t n = 0; n < got.size(); ++n)
    EXPECT_EQ(got[n], n < 15 ? h[n] : n < 30 ? plain[n] : v[n]) << "frame " << n;
}

TEST(ExportRender, PlainCutJoinsClipsAndFillsGapsWithTheBackground) {
  const auto& src = sources();
  ExportSpec spec = small_spec();
  spec.total = 3;
  spec.bg = "#FF8000";
  ExportClip a = clip_of(src.tagged, 0, 1);
  ExportClip b = clip_of(src.untagged, 0.5, 1.5);
  b.untagged = true;
  b.at = 1.5;
  const auto got =
      hashes(exported(spec, {a, b}, std::vector<std::size_t>{0, 1}), "vcat", "yuv420p");
  const auto gap = hashes({"-f", "lavfi", "-i", "color=c=0xFF8000:s=96x54:r=30:d=0.1",
                           "-filter_complex", "[0:v]format=yuv420p[g]"},
                          "g", "yuv420p");
  const auto ta = source_frames(src.tagged, "yuv420p");
  const auto tb = source_frames(src.untagged, "yuv420p");
  ASSERT_EQ(got.size(), 90u);
  for (std::size_t n = 0; n < 90; ++n) {
    const std::string& want = n < 30 ? ta[n] : n < 45 ? gap[0] : n < 75 ? tb[n - 45 + 15] : gap[0];
    EXPECT_EQ(got[n], want) << "frame " << n;
  }
}

// Long graphs through the runner, which hands them to ffmpeg in a file.
class ExportRunner : public ::testing::Test, protected media_test::RunnerApp {
 protected:
  // Maps [v0] and, when given, a second label into files; the raw bytes of the second.
  std::expected<std::string, std::string> render(Args a, const std::string& second = {},
                                                 const std::string& pix_fmt = "gray") {
    const fs::path out = dir.path() / "second.raw";
    a.insert(a.end(), {"-map", "[v0]", "-f", "null", "-"});
    if (!second.empty())
      a.insert(a.end(), {"-map", "[" + second + "]", "-pix_fmt", pix_fmt, "-f", "rawvideo", "-y",
                         out.string()});
    auto checked = ffmpeg::check_graph(a);
    EXPECT_TRUE(checked) << checked.error();
    auto r = ffmpeg::run_with_progress(t.app(), state, "/usr/bin/ffmpeg", a, 4, "graph", {});
    if (!r) return std::unexpected(r.error());
    return testing_support::slurp(out);
  }
};

TEST_F(ExportRunner, ThousandKeysRenderWithTheirValues) {
  const auto& src = sources();
  ExportClip c = clip_of(src.tagged, 0, 4);
  c.kf = KeyTracks{};
  c.kf->opacity = alternating(100, 10, 25);  // 1 000 keys, a value on every frame
  c.kf->scale = alternating(100, 10, 25);
  c.kf->rot = alternating(100, 10, 25);
  for (auto& k : c.kf->rot) k.value *= 100;  // degrees
  const Args a = command(small_spec(25), {c});
  auto graph = std::find(a.begin(), a.end(), "-filter_complex");
  ASSERT_GT((graph + 1)->size(), ffmpeg::INLINE_GRAPH_MAX);
  auto mask = render(a, "opk0");
  ASSERT_TRUE(mask) << mask.error();
  const std::size_t size = std::size_t{W} * H;
  ASSERT_GE(mask->size(), 100 * size);
  for (std::size_t n = 0; n < 100; ++n)
    EXPECT_NEAR(static_cast<unsigned char>((*mask)[n * size + size / 2]), n % 2 ? 76.5 : 204, 1.5)
        << "mask frame " << n;
}

TEST_F(ExportRunner, TracksAtTheLimitRenderAndFfmpegRefusesWhatLiesBeyond) {
  const auto& src = sources();
  // Keys that change on every key: one term each.
  std::vector<Keyframe> track;
  for (std::size_t i = 0; i <= ffmpeg::KEYFRAME_TERMS_MAX; ++i)
    track.push_back({i * 0.0004, i % 2 ? 0.5 : 0.9});
  ExportClip c = clip_of(src.tagged, 0, 1);
  c.kf = KeyTracks{};
  c.kf->opacity = track;
  c.kf->scale = track;
  c.kf->rot = track;
  ASSERT_EQ(ffmpeg::keyframe_terms(track, 1), ffmpeg::KEYFRAME_TERMS_MAX);
  auto mask = render(command(small_spec(), {c}), "opk0");
  EXPECT_TRUE(mask) << mask.error();

  // ffmpeg's own limit, with no parentheses around the expression: 47 groups of 50 go, 48 not.
  // The limit above leaves two levels for the filters that wrap it.
  for (auto [terms, takes] : {std::pair{ffmpeg::KEYFRAME_TERMS_MAX + 100, true},
                              {ffmpeg::KEYFRAME_TERMS_MAX + 101, false}}) {
    std::vector<Keyframe> k;
    for (std::size_t i = 0; i <= terms; ++i) k.push_back({i * 0.0004, i % 2 ? 0.5 : 0.9});
    const std::string e = *ffmpeg::keyframe_expr(k, 0, 1, "t");
    Args bare = {"-f",
                 "lavfi",
                 "-i",
                 "color=c=white:s=16x16:r=5:d=0.4",
                 "-filter_complex",
                 "[0:v]rotate=" + e + ":c=none[v0]"};
    EXPECT_EQ(render(bare).has_value(), takes) << terms << " terms";
  }
}

// A file name that is an option, a protocol, holds a newline or bytes that are not UTF-8, or a
// "%": each file is read as the file it is, and a playlist named like a video is refused without
// anything fetched.
TEST(ExportRender, HostileNamesReadTheirOwnBytes) {
  testing_support::TempDir dir;
  const fs::path d = dir.path();
  // A listener for anything a playlist would fetch.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  const std::vector<std::string> names = {"-x.mp4", "http:x", "a\nb.mp4", "\xff\xfe.mp4",
                                          "100%d.mp4"};
  const char* colours[] = {"red", "green", "blue", "yellow", "purple"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path file = d / names[i];
    make({"-v", "error", "-f", "lavfi", "-i",
          std::string("color=c=") + colours[i] + ":s=96x54:r=30:d=1", "-c:v", "ffv1", "-f",
          "matroska", "file:" + file.string()});
    const fs::path picture = d / ("p" + names[i] + ".png");
    make({"-v", "error", "-f", "lavfi", "-i",
          std::string("color=c=") + colours[(i + 1) % 5] + ":s=96x54", "-frames:v", "1", "-update",
          "1", "file:" + picture.string()});
    const auto own = source_frames(file).at(0);
    const auto own_picture = source_frames(picture).at(0);

    ExportClip video = clip_of(file, 0, 0.5);
    EXPECT_EQ(hashes(command(small_spec(), {video}), "v0").at(0), own) << "as a clip";

    ExportClip still = clip_of(picture, 0, 0.5);
    still.still = true;
    EXPECT_EQ(hashes(command(small_spec(), {still}), "v0").at(0), own_picture) << "as a still";

    ExportClip effect = clip_of(file, 0, 0.5);
    effect.imgs = {{"pic", picture.string()}};
    // The picture is the overlay's first input; the clip, made clear, goes on top.
    effect.fx = "colorchannelmixer=aa=0,[pic]overlay=format=rgb,";
    EXPECT_EQ(hashes(command(small_spec(), {effect}), "v0").at(0), own_picture)
        << "as an effect picture";

    const fs::path folder = d / ("seq" + names[i]);
    fs::create_directories(folder);
    fs::copy_file(picture, folder / "f_0001.png");
    ExportClip seq = clip_of("", 0, 0.1);
    seq.seq = SeqSpec{folder.string(), "f_%04d.png", 1, 0};
    EXPECT_EQ(hashes(command(small_spec(), {seq}), "v0").at(0), own_picture) << "as a sequence";
  }

  const fs::path segment = d / "seg.ts";
  make({"-v", "error", "-f", "lavfi", "-i", "color=c=white:s=96x54:r=30:d=1", "-c:v", "mpeg2video",
        "-f", "mpegts", segment.string()});
  testing_support::put_file(
      d / "list.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nhttp://127.0.0.1:" + port +
                          "/x.ts\n#EXTINF:1,\n" + segment.string() + "\n#EXT-X-ENDLIST\n");
  Args a = command(small_spec(), {clip_of(d / "list.mp4", 0, 0.5)});
  a.insert(a.end(), {"-map", "[v0]", "-f", "null", "-"});
  auto r = run(a);
  EXPECT_FALSE(r.exit.success());
  EXPECT_NE(r.err.find("not on whitelist"), std::string::npos) << r.err;
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
}

}  // namespace
