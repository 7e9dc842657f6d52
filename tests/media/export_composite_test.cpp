// The export's compositing stage rendered by Debian's ffmpeg on small solid-colour, square and
// testsrc2 clips, with pixels of chosen frames read back: placement, mattes, matte segments,
// keyed opacity, blend modes against ffmpeg's own blend, track mattes and adjustment layers;
// requests whose parts do not fit, each still showing every layer; and generated requests that
// ffmpeg must take.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>

#include "src/media/export_graph.h"
#include "tests/media/frames.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using namespace exportrec;
using ffmpeg::Args;
using media_test::make_media;

constexpr std::uint32_t W = 64;
constexpr std::uint32_t H = 48;
constexpr double FPS = 10;

// Sources made once for the whole suite, 2 s at 10 fps, lossless RGB with alpha.
class Media {
 public:
  // A full frame of one colour ("0xRRGGBB").
  std::string solid(const std::string& colour) {
    return made("solid" + colour, "color=c=" + colour + ":s=64x48:r=10:d=2,format=rgba");
  }
  // A clear frame with a 16 × 16 opaque square in the middle (columns 24–39, rows 16–31).
  std::string square(const std::string& colour) {
    return made("square" + colour, "color=c=" + colour +
                                       ":s=16x16:r=10:d=2,format=rgba,pad=64:48:24:16:"
                                       "color=black@0");
  }
  std::string pattern(const std::string& source) {
    return made(source, source + "=s=64x48:r=10:d=2,format=rgba");
  }
  // A still picture ("0xRRGGBBAA" for the whole frame, or a lavfi chain).
  std::string picture(const std::string& name, const std::string& graph) {
    auto [at, fresh] = files_.try_emplace(name, (dir_.path() / (name + ".png")).string());
    if (fresh)
      make_media({"-v", "error", "-f", "lavfi", "-i", graph, "-frames:v", "1", "-update", "1", "-y",
                  at->second});
    return at->second;
  }
  std::string alpha(int a) {
    char colour[16];
    std::snprintf(colour, sizeof colour, "0xFFFFFF%02X", a);
    return picture("alpha" + std::to_string(a),
                   std::string("color=c=") + colour + ":s=64x48,format=rgba");
  }
  // Opaque on the left half, clear on the right.
  std::string left_half() {
    return picture("left", "color=c=white:s=32x48,format=rgba,pad=64:48:0:0:color=black@0");
  }
  std::string sound() {
    auto [at, fresh] = files_.try_emplace("sine", (dir_.path() / "sine.wav").string());
    if (fresh) make_media({"-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=2", "-y", at->second});
    return at->second;
  }

 private:
  std::string made(const std::string& name, const std::string& graph) {
    auto [at, fresh] = files_.try_emplace(name, (dir_.path() / (name + ".mkv")).string());
    if (fresh)
      make_media({"-v", "error", "-f", "lavfi", "-i", graph, "-c:v", "ffv1", "-pix_fmt", "bgra",
                  "-y", at->second});
    return at->second;
  }
  testing_support::TempDir dir_;
  std::map<std::string, std::string> files_;
};

Media& media() {
  static Media* m = new Media();
  return *m;
}

ExportSpec spec() {
  ExportSpec s;
  s.w = W;
  s.h = H;
  s.fps = FPS;
  s.total = 2;
  s.codec = "h264";
  s.name = "t";
  s.bg = "#000000";
  return s;
}

ExportClip clip(const std::string& path) {
  ExportClip c;
  c.path = path;
  c.kind = "video";
  c.out = 2;
  c.speed = 1;
  c.scale = 1;
  return c;
}

ExportClip audio() {
  ExportClip c = clip(media().sound());
  c.kind = "audio";
  return c;
}

ExportAdjust layer(std::uint64_t after, std::string fx, std::vector<std::uint64_t> only = {},
                   std::uint64_t before = 0) {
  ExportAdjust a;
  a.after = after;
  a.at = 0;
  a.dur = 2;
  a.fx = std::move(fx);
  a.only = std::move(only);
  a.before = before;
  return a;
}

// The export's command for a request that passed the check of the page's texts.
Args command(const std::vector<ExportClip>& clips, const std::vector<ExportAdjust>& adjust = {},
             const ExportSpec& s = spec()) {
  auto ok = check_request(clips, adjust);
  EXPECT_TRUE(ok) << ok.error();
  auto a = media_test::staged_command(s, clips, adjust, "libx264", "/dev/null", std::nullopt, 1);
  EXPECT_TRUE(a) << a.error();
  return a ? *a : Args{};
}

// The composite's frames as rgba, one after another.
struct Frames {
  std::string bytes;
  std::size_t count() const { return bytes.size() / (W * H * 4); }
  std::array<int, 4> at(std::size_t frame, std::uint32_t x, std::uint32_t y) const {
    const std::size_t o = (frame * W * H + std::size_t{y} * W + x) * 4;
    if (o + 4 > bytes.size()) return {-1, -1, -1, -1};
    std::array<int, 4> p;
    for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(bytes[o + k]);
    return p;
  }
};

// Renders the export's own output: its mapped composite, as raw rgba.
Frames render(const Args& a) {
  Args run = {"-v", "error"};
  run.insert(run.end(), a.begin(), a.end());
  run.insert(run.end(), {"-pix_fmt", "rgba", "-f", "rawvideo", "-"});
  auto r = media_test::run_ffmpeg(run);
  EXPECT_TRUE(r.exit.success()) << r.err;
  return {r.out};
}

Frames render(const std::vector<ExportClip>& clips, const std::vector<ExportAdjust>& adjust = {}) {
  return render(command(clips, adjust));
}

// The colour without its alpha, within `tolerance` of the wanted one.
::testing::AssertionResult colour_near(std::array<int, 4> got, std::array<int, 3> want,
                                       int tolerance = 1) {
  for (int k = 0; k < 3; ++k)
    if (std::abs(got[k] - want[k]) > tolerance)
      return ::testing::AssertionFailure()
             << "(" << got[0] << "," << got[1] << "," << got[2] << ") is not (" << want[0] << ","
             << want[1] << "," << want[2] << ")";
  return ::testing::AssertionSuccess();
}

constexpr std::array<int, 3> BLACK = {0, 0, 0};
constexpr std::array<int, 3> RED = {255, 0, 0};
constexpr std::array<int, 3> GREEN = {0, 255, 0};
constexpr std::array<int, 3> BLUE = {0, 0, 255};
constexpr std::array<int, 3> WHITE = {255, 255, 255};
constexpr std::array<int, 3> MAGENTA = {255, 0, 255};

TEST(ExportComposite, PlacementCentresThenMoves) {
  ExportClip c = clip(media().square("red"));
  c.y = 12.5;
  c.kf = KeyTracks{};
  c.kf->x = {{0, 0}, {1, 20}};
  const Frames f = render({c});
  ASSERT_EQ(f.count(), 20u);
  // y 12.5: the square's rows 16–31 move down by 12 (ffmpeg takes whole pixels).
  EXPECT_TRUE(colour_near(f.at(0, 30, 27), BLACK));
  EXPECT_TRUE(colour_near(f.at(0, 30, 28), RED));
  EXPECT_TRUE(colour_near(f.at(0, 30, 43), RED));
  EXPECT_TRUE(colour_near(f.at(0, 30, 44), BLACK));
  // The keyed x: 0 at 0 s, 10 at 0.5 s, 20 from 1 s on.
  for (auto [frame, left] : {std::pair{0, 24}, {5, 34}, {10, 44}, {15, 44}}) {
    SCOPED_TRACE(frame);
    EXPECT_TRUE(colour_near(f.at(frame, left - 1, 30), BLACK));
    EXPECT_TRUE(colour_near(f.at(frame, left, 30), RED));
  }
}

TEST(ExportComposite, MattesMixByTheirAlpha) {
  ExportClip c = clip(media().solid("white"));
  c.matte = media().alpha(128);
  const Frames f = render({c});
  ASSERT_EQ(f.count(), 20u);
  for (std::size_t n : {0, 10, 19}) EXPECT_TRUE(colour_near(f.at(n, 32, 24), {128, 128, 128}, 2));
}

// A segment starts half a frame before its cut, so a frame during which a cut falls already
// shows the segment after it (ffmpeg rounds the trims to its input's frames).
TEST(ExportComposite, MatteSegmentsSwitchOnTheirCuts) {
  const std::string shown = media().alpha(255);
  const std::string hidden = media().alpha(0);
  struct Case {
    std::string name;
    std::vector<MatteSeg> segs;
    std::size_t hide_from, show_from;  // composite frames; the clip starts at frame 3
  };
  const std::vector<Case> cases = {
      {"cuts on frames, a blank segment skipped",
       {{0, 0.5, shown}, {0.5, 0.7, "  "}, {0.5, 1, hidden}, {1, 2, shown}},
       8,
       13},
      {"cuts past a frame's middle switch at that frame",
       {{0, 0.56, shown}, {0.56, 1.06, hidden}, {1.06, 2, shown}},
       8,
       13},
      {"cuts late in a frame still switch at it",
       {{0, 0.64, shown}, {0.64, 1.14, hidden}, {1.14, 2, shown}},
       9,
       14},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ExportClip c = clip(media().solid("white"));
    c.at = 0.3;
    c.matte_segs = k.segs;
    const Frames f = render({c});
    ASSERT_EQ(f.count(), 20u);
    for (std::size_t n = 0; n < 20; ++n) {
      const bool on = (n >= 3 && n < k.hide_from) || n >= k.show_from;
      EXPECT_TRUE(colour_near(f.at(n, 32, 24), on ? WHITE : BLACK)) << "frame " << n;
    }
  }
}

TEST(ExportComposite, KeyedOpacityFollowsItsKeys) {
  ExportClip c = clip(media().solid("white"));
  c.at = 0.5;
  c.kf = KeyTracks{};
  c.kf->opacity = {{0.5, 0}, {1.5, 1}};
  const Frames f = render({c});
  ASSERT_EQ(f.count(), 20u);
  for (auto [frame, level] : {std::pair{4, 0.0}, {5, 0.0}, {8, 76.5}, {10, 127.5}, {15, 255.0}}) {
    const int v = static_cast<int>(std::lround(level));
    EXPECT_TRUE(colour_near(f.at(frame, 32, 24), {v, v, v}, 2)) << "frame " << frame;
  }
}

// Two opaque full frames blended as the export does give what ffmpeg's blend gives them.
TEST(ExportComposite, BlendModesMatchFfmpegsBlend) {
  {
    ExportClip below = clip(media().solid("0x64C8FF"));
    ExportClip above = clip(media().solid("0xC86400"));
    for (auto [mode, want] : {std::pair{"multiply", std::array<int, 3>{78, 78, 0}},
                              {"addition", std::array<int, 3>{255, 255, 255}},
                              {"screen", std::array<int, 3>{221, 221, 255}}}) {
      above.blend = mode;
      const Frames f = render({below, above});
      ASSERT_EQ(f.count(), 20u);
      EXPECT_TRUE(colour_near(f.at(7, 10, 10), want)) << mode;
      EXPECT_EQ(f.at(7, 10, 10)[3], 255) << mode;
    }
  }
  ExportClip below = clip(media().pattern("testsrc2"));
  ExportClip above = clip(media().pattern("testsrc"));
  for (std::string mode : {"multiply", "addition", "screen", "difference"}) {
    above.blend = mode;
    const Args a = command({below, above});
    // Colours only: blend works the alpha plane by the mode too ("difference" clears it), while
    // the composite stays opaque.
    const auto got = media_test::hashes(media_test::without_output(a), "o1", "rgb24");
    const auto want = media_test::hashes(
        {"-i", below.path, "-i", above.path, "-filter_complex",
         "[0:v]format=rgba[b];[1:v]format=rgba[t];[t][b]blend=all_mode=" + mode + ":shortest=1[r]"},
        "r", "rgb24");
    ASSERT_EQ(got.size(), 20u) << mode;
    ASSERT_GE(want.size(), 20u) << mode;
    for (std::size_t n = 0; n < got.size(); ++n) EXPECT_EQ(got[n], want[n]) << mode << " " << n;
  }
}

TEST(ExportComposite, TrackMattesShowTheirUsersInsideTheSource) {
  ExportClip source = clip(media().square("white"));
  source.matte_only = true;
  ExportClip red = clip(media().solid("red"));
  red.trkmat = TrkMat{0, "alphaextract"};
  {
    const Frames f = render({source, red});
    ASSERT_EQ(f.count(), 20u);
    EXPECT_TRUE(colour_near(f.at(5, 30, 20), RED));
    EXPECT_TRUE(colour_near(f.at(5, 5, 5), BLACK));
    EXPECT_TRUE(colour_near(f.at(5, 23, 20), BLACK));
  }
  // A second user of the same source, inverted: outside the square.
  ExportClip blue = clip(media().solid("blue"));
  blue.trkmat = TrkMat{0, "alphaextract,negate"};
  const Args a = command({source, red, blue});
  const std::string& graph = *(std::find(a.begin(), a.end(), "-filter_complex") + 1);
  EXPECT_NE(graph.find("split=2[tmu0_0][tmu0_1]"), std::string::npos);
  const Frames f = render(a);
  ASSERT_EQ(f.count(), 20u);
  EXPECT_TRUE(colour_near(f.at(5, 30, 20), RED));
  EXPECT_TRUE(colour_near(f.at(5, 5, 5), BLUE));
}

TEST(ExportComposite, AdjustmentLayerActsInsideItsWindow) {
  ExportAdjust a = layer(1, "negate,");
  a.at = 0.5;
  a.dur = 0.5;
  const Frames f = render({clip(media().solid("0xC86400"))}, {a});
  ASSERT_EQ(f.count(), 20u);
  for (std::size_t n = 0; n < 20; ++n) {
    const bool on = n >= 5 && n <= 10;
    EXPECT_TRUE(colour_near(
        f.at(n, 32, 24), on ? std::array<int, 3>{55, 155, 255} : std::array<int, 3>{200, 100, 0}))
        << "frame " << n;
  }
}

// Listed mode: during the window the picture is the composite saved at `before` with the
// effected listed clips on it; a clip between `before` and `after` that is not listed is hidden.
TEST(ExportComposite, ListedLayerChangesOnlyItsClips) {
  ExportClip left = clip(media().square("blue"));
  left.x = -16;
  ExportClip right = clip(media().square("lime"));
  right.x = 16;
  ExportAdjust a = layer(3, "negate,", {2}, 1);
  a.at = 0.5;
  a.dur = 0.5;
  const Frames f = render({clip(media().solid("red")), left, right}, {a});
  ASSERT_EQ(f.count(), 20u);
  EXPECT_TRUE(colour_near(f.at(2, 15, 24), BLUE));
  EXPECT_TRUE(colour_near(f.at(2, 47, 24), GREEN));
  EXPECT_TRUE(colour_near(f.at(7, 15, 24), RED));
  EXPECT_TRUE(colour_near(f.at(7, 47, 24), MAGENTA));
  EXPECT_TRUE(colour_near(f.at(7, 32, 5), RED));
}

// Whole mode for a listed layer whose backdrop is never taken: the effect reaches only where
// both its matte and its track let it through.
TEST(ExportComposite, WholeLayerMultipliesMatteAndTrack) {
  ExportAdjust a = layer(2, "negate,", {1}, 5);
  a.matte = media().left_half();
  const Frames f = render({clip(media().solid("red")), clip(media().square("lime"))}, {a});
  ASSERT_EQ(f.count(), 20u);
  EXPECT_TRUE(colour_near(f.at(5, 28, 24), MAGENTA));
  EXPECT_TRUE(colour_near(f.at(5, 36, 24), GREEN));
  EXPECT_TRUE(colour_near(f.at(5, 10, 24), RED));
  EXPECT_TRUE(colour_near(f.at(5, 50, 5), RED));
}

// Requests whose parts do not fit: each renders, and every layer the user placed shows.
TEST(ExportComposite, MisfitRequestsShowEveryLayer) {
  // Two grey squares, left and right, on black; the effects set one channel each.
  auto left = [] {
    ExportClip c = clip(media().square("0x404040"));
    c.x = -16;
    return c;
  };
  auto right = [] {
    ExportClip c = clip(media().square("0x808080"));
    c.x = 16;
    return c;
  };
  struct Case {
    std::string name;
    std::vector<ExportClip> clips;
    std::vector<ExportAdjust> adjust;
    std::array<int, 3> left, right, bg;
  };
  std::vector<Case> cases = {
      {"a layer above an audio clip",
       {left(), audio(), right()},
       {layer(2, "lutrgb=r=255,")},
       {255, 64, 64},
       {128, 128, 128},
       {255, 0, 0}},
      {"after in descending order",
       {left(), right()},
       {layer(2, "lutrgb=g=255,"), layer(1, "lutrgb=r=255,")},
       {255, 255, 64},
       {128, 255, 128},
       {255, 255, 0}},
      {"after beyond the clip count",
       {left(), right()},
       {layer(9, "lutrgb=b=255,")},
       {64, 64, 255},
       {128, 128, 255},
       {0, 0, 255}},
      {"only naming a clip above the layer and an audio clip",
       {left(), right(), audio()},
       {layer(1, "lutrgb=r=255,", {1, 2})},
       {64, 64, 64},
       {128, 128, 128},
       BLACK},
      {"only naming those and a clip below",
       {left(), right(), audio()},
       {layer(1, "lutrgb=r=255,", {1, 2, 0})},
       {255, 64, 64},
       {128, 128, 128},
       BLACK},
      {"before past after",
       {left(), right()},
       {layer(1, "lutrgb=r=255,", {0}, 2)},
       {255, 64, 64},
       {128, 128, 128},
       BLACK},
  };
  {
    ExportClip m = left();
    m.room = 10;
    m.matte = media().alpha(128);
    m.kf = KeyTracks{};
    m.kf->opacity = {{0, 1}, {2, 1}};
    cases.push_back({"room 10 with a matte and opacity keys",
                     {m, right()},
                     {},
                     {32, 32, 32},
                     {128, 128, 128},
                     BLACK});
  }
  for (auto [name, source] : std::vector<std::pair<std::string, ExportClip>>{
           {"a track matte naming an audio clip", audio()},
           {"a track matte naming a clip without matte_only", right()},
       }) {
    ExportClip user = left();
    user.trkmat = TrkMat{0, "alphaextract"};
    if (source.kind == "audio") source.matte_only = true;
    cases.push_back({name,
                     {source, user},
                     {},
                     {64, 64, 64},
                     source.kind == "audio" ? BLACK : std::array<int, 3>{128, 128, 128},
                     BLACK});
  }
  {
    ExportClip user = left();
    user.trkmat = TrkMat{7, "alphaextract"};
    cases.push_back({"a track matte naming a number past the list",
                     {user, right()},
                     {},
                     {64, 64, 64},
                     {128, 128, 128},
                     BLACK});
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Frames f = render(k.clips, k.adjust);
    ASSERT_EQ(f.count(), 20u);
    EXPECT_TRUE(colour_near(f.at(5, 15, 24), k.left, 2));
    EXPECT_TRUE(colour_near(f.at(5, 47, 24), k.right, 2));
    EXPECT_TRUE(colour_near(f.at(5, 32, 5), k.bg, 2));
    // The room's margin moves nothing: the square's edges stay where they are.
    EXPECT_TRUE(colour_near(f.at(5, 7, 24), k.bg, 2));
    EXPECT_FALSE(colour_near(f.at(5, 8, 24), k.bg, 2));
  }
}

// Random mixes of the fields the stage reads: every graph passes the check and ffmpeg's own
// parse and set-up to its first frame.
TEST(ExportComposite, GeneratedRequestsAreGraphsFfmpegTakes) {
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto chance = [&](int percent) { return pick(100) < percent; };
  auto real = [&](double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(rng() % 1000) / 1000.0);
  };
  const std::vector<std::string> sources = {media().square("red"), media().solid("blue"),
                                            media().pattern("testsrc2")};
  const std::vector<std::string> blends = {"", "addition", "multiply", "screen", "overlay"};
  const std::vector<std::string> fx = {"", "negate,", "hue=s=0,", "lutrgb=g=0,"};
  const std::vector<std::string> filters = {"alphaextract", "", "format=gray", "alphaextract,"};
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const int n = 1 + pick(5);
    std::vector<ExportClip> clips;
    for (int i = 0; i < n; ++i) {
      if (chance(15)) {
        clips.push_back(audio());
        if (chance(50)) clips.back().matte_only = true;
        continue;
      }
      ExportClip c = clip(sources[static_cast<std::size_t>(pick(3))]);
      c.at = real(0, 1);
      c.out = real(0.3, 2);
      c.x = real(-20, 20);
      c.y = real(-10, 10);
      if (chance(30)) c.kf = KeyTracks{};
      if (c.kf && chance(60)) c.kf->x = {{0, 0}, {real(0.5, 2), real(-20, 20)}};
      if (c.kf && chance(60)) c.kf->opacity = {{0, 1}, {real(0.5, 2), 0}};
      if (chance(25)) c.matte = media().alpha(128);
      if (chance(20))
        c.matte_segs = {{0, 0.5, media().alpha(255)},
                        {0.5, 1, chance(50) ? "" : media().alpha(0)},
                        {1, 2, media().left_half()}};
      if (chance(30)) c.room = static_cast<std::uint32_t>(pick(3) * 4);
      if (chance(20)) c.src_room = static_cast<std::uint32_t>(pick(2) * 2);
      if (chance(30)) c.blend = blends[static_cast<std::size_t>(pick(5))];
      if (chance(20)) c.matte_only = true;
      if (chance(30))
        c.trkmat = TrkMat{static_cast<std::uint64_t>(pick(n + 2)),
                          filters[static_cast<std::size_t>(pick(4))]};
      clips.push_back(std::move(c));
    }
    std::vector<ExportAdjust> adjust;
    for (int j = pick(4); j > 0; --j) {
      ExportAdjust a =
          layer(static_cast<std::uint64_t>(pick(n + 3)), fx[static_cast<std::size_t>(pick(4))]);
      a.at = real(-0.5, 1.5);
      a.dur = real(-0.5, 2);
      a.before = static_cast<std::uint64_t>(pick(n + 3));
      if (chance(50))
        for (int k = pick(3) + 1; k > 0; --k)
          a.only.push_back(static_cast<std::uint64_t>(pick(n + 1)));
      if (chance(25)) a.matte = media().left_half();
      if (chance(15)) a.matte_segs = {{0, 1, media().alpha(255)}, {1, 2, media().alpha(64)}};
      adjust.push_back(std::move(a));
    }
    Args a = command(clips, adjust);
    a.insert(a.begin(), {"-v", "error"});
    a.insert(a.end(), {"-frames:v", "1", "-f", "null", "-"});
    auto r = media_test::run_ffmpeg(a);
    EXPECT_TRUE(r.exit.success()) << r.err << "\n"
                                  << *(std::find(a.begin(), a.end(), "-filter_complex") + 1);
  }
}

}  // namespace
