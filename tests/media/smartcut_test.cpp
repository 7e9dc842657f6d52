// Smart cut: the codec rule, the packet list and its keyframes, the plan, and against Debian's
// ffmpeg and ffprobe the keyframe probe, the cut itself, its joins, its checks and its faults.

#include "src/media/smartcut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>

#include "src/core/fileio.h"
#include "src/media/derived.h"
#include "src/media/export_driver.h"
#include "src/media/export_graph.h"
#include "src/media/progress.h"
#include "src/net/netlog.h"
#include "src/platform/process.h"
#include "tests/media/fakes.h"
#include "tests/media/frames.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using namespace exportrec;
using ffmpeg::Args;
using jsonx::json;
using smartcut::Mode;
using smartcut::Piece;

// Fixed paths keep the tests independent of the search path. Tests that need a misbehaving program
// replace one of the two fields with a script.
ffmpeg::FfmpegTools debian_tools() {
  ffmpeg::FfmpegTools t;
  t.ffmpeg = "/usr/bin/ffmpeg";
  t.ffprobe = "/usr/bin/ffprobe";
  return t;
}

// testsrc2 with a tone, libx264 with a key every 2 s and two B-frames, BT.709 limited range.
void make_source(const fs::path& out, const std::string& size, double seconds,
                 const Args& extra = {}) {
  // The same length goes to picture and tone. At 25 frames a second a key every 50 frames falls on
  // each even second, which the expected keys and piece starts below depend on.
  const std::string d = std::to_string(seconds);
  Args a = {"-v",   "error",
            "-f",   "lavfi",
            "-i",   "testsrc2=s=" + size + ":r=25:d=" + d,
            "-f",   "lavfi",
            "-i",   "sine=f=440:r=48000:d=" + d,
            "-c:v", "libx264",
            "-g",   "50",
            "-bf",  "2"};
  // ffmpeg applies output options to the next output file named, so the extra ones have to stand
  // before the path.
  a.insert(a.end(), extra.begin(), extra.end());
  a.insert(a.end(), {"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709",
                     "-color_trc", "bt709", "-color_range", "tv", "-c:a", "aac", "-shortest", "-y",
                     out.string()});
  media_test::make_media(a);
}

struct Sources {
  testing_support::TempDir dir;
  fs::path ten;    // 10 s, 320x240
  fs::path open;   // the same with open GOPs
  fs::path fast;   // the same with its index in front, so a cut-off copy still opens
  fs::path small;  // 4 s, 160x120
  fs::path noise;  // 10 s of stereo white noise
};

// Built on the first call and shared by the tests of this process, since encoding the files is
// slow. The files must therefore stay unchanged: a test that needs a damaged source copies one
// first.
Sources& sources() {
  static Sources* s = [] {
    auto* s = new Sources();
    s->ten = s->dir.path() / "ten.mp4";
    s->open = s->dir.path() / "open.mp4";
    make_source(s->ten, "320x240", 10);
    make_source(s->open, "320x240", 10, {"-x264-params", "open-gop=1"});
    s->fast = s->dir.path() / "fast.mp4";
    make_source(s->fast, "320x240", 10, {"-movflags", "+faststart"});
    s->small = s->dir.path() / "small.mp4";
    make_source(s->small, "160x120", 4);
    s->noise = s->dir.path() / "noise.wav";
    // Two channels that differ: a pure tone or a copied channel would need far fewer bits.
    auto r = platform::run_collect({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                    "anoisesrc=d=10:c=white:r=48000", "-filter_complex",
                                    "[0:a]asplit[a][b];[b]areverse[c];[a][c]amerge", "-y",
                                    s->noise.string()});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // a pointer.
    EXPECT_TRUE(r && r->exit.success());
    return s;
  }();
  return *s;
}

// Size, rate and length agree with the ten-second source, so a clip of it can be copied under this
// spec. Tests change single fields of their own copy to see which of them rule that out.
ExportSpec h264_spec() {
  ExportSpec s;
  s.w = 320;
  s.h = 240;
  s.fps = 25;
  s.total = 10;
  s.codec = "h264";
  s.quality = 20;
  s.name = "cut.mp4";
  return s;
}

// `in` and `out` are seconds in the source, `at` is the place on the timeline. Speed, scale and
// volume are set to neutral values, because a clip whose picture has to be altered cannot be
// copied.
ExportClip video_clip(std::string path, double in, double out, double at) {
  ExportClip c;
  c.path = std::move(path);
  c.kind = "video";
  c.in = in;
  c.out = out;
  c.at = at;
  c.speed = 1;
  c.scale = 1;
  c.volume = 1;
  return c;
}

// Agrees with h264_spec in all that the plan compares, so in the plan tests the keys alone decide
// where a copy can start and end.
ffmpeg::SrcInfo matching_info(std::vector<double> keys) {
  ffmpeg::SrcInfo s;
  s.codec = "h264";
  s.keys = std::move(keys);
  s.fps = 25;
  s.w = 320;
  s.h = 240;
  s.cfr = true;
  s.bt709 = true;
  return s;
}

// ---- The codec rule --------------------------------------------------------------------------

TEST(SmartCodec, OnlyQualityCodedEightBitH264WithoutAlpha) {
  struct Case {
    const char* what;
    std::function<void(ExportSpec&)> change;
    bool smart;
  };
  // The mode is compared without its blanks and the codec without regard to case. h264mov belongs
  // to the same family as h264, since it differs in the container and not in the coded picture.
  const Case cases[] = {
      {"plain h264", [](ExportSpec&) {}, true},
      {"quality with blanks", [](ExportSpec& s) { s.rate_mode = "  quality\t"; }, true},
      {"h264mov in capitals", [](ExportSpec& s) { s.codec = "H264MOV"; }, true},
      {"alpha", [](ExportSpec& s) { s.alpha = true; }, false},
      {"depth 10", [](ExportSpec& s) { s.depth = 10; }, false},
      {"a bitrate", [](ExportSpec& s) { s.bitrate = 8000; }, false},
      {"vbr", [](ExportSpec& s) { s.rate_mode = "vbr"; }, false},
      {"h265", [](ExportSpec& s) { s.codec = "h265"; }, false},
      {"no codec", [](ExportSpec& s) { s.codec.clear(); }, false},
  };
  for (const auto& c : cases) {
    // A fresh spec for each row, so that one change does not carry over into the next.
    ExportSpec s = h264_spec();
    c.change(s);
    auto family = ffmpeg::smart_codec_of(s);
    EXPECT_EQ(family.has_value(), c.smart) << c.what;
    if (family) {
      EXPECT_EQ(*family, "h264") << c.what;
    }
  }
}

// ---- Packets and keyframes -------------------------------------------------------------------

TEST(PtsTimes, ReadsStringTimesFromTheStartAndKeyFlagsAnywhere) {
  // Four of the eight entries survive. Dropped are the bare string, the entry without a time, the
  // time given as a number and the "N/A". An entry without flags stays, as a packet that is no
  // key.
  const json packets = json::parse(R"([
    {"pts_time": "1.500000", "flags": "K_"},
    {"pts_time": "1.540000", "flags": "__"},
    "not a packet",
    {"flags": "K_"},
    {"pts_time": 2.0, "flags": "K_"},
    {"pts_time": "N/A", "flags": "K_"},
    {"pts_time": "1.580000", "flags": "_K"},
    {"pts_time": "1.620000"}
  ])");
  auto p = smartcut::pts_times(packets, 0.5);
  // The second argument is the start of the stream and is taken off each time: 1.5 becomes 1.0 and
  // 1.58 becomes 1.08. The size is asserted first because the lines below index into the result.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_DOUBLE_EQ(p[0].time, 1.0);
  EXPECT_TRUE(p[0].key);
  EXPECT_FALSE(p[1].key);
  EXPECT_DOUBLE_EQ(p[2].time, 1.08);
  EXPECT_TRUE(p[2].key);
  EXPECT_FALSE(p[3].key);
  // Anything but an array gives an empty list instead of an exception.
  EXPECT_TRUE(smartcut::pts_times(json::object(), 0).empty());
}

TEST(CleanKeys, DropsKeysWithEarlierPicturesBehindThemAndSorts) {
  using P = smartcut::Packet;
  // 4.0 is followed by a packet shown 0.04 s before it: a leading picture of an open GOP.
  // 2.0's followers lie a hair (0.0000005 s) earlier only: rounding, kept.
  const std::vector<P> packets = {{2.0, true},   {2.0 - 0.0000005, false},
                                  {2.08, false}, {0.0, true},
                                  {0.04, false}, {4.0, true},
                                  {3.96, false}, {4.04, false},
                                  {6.0, true},   {6.0, true},
                                  {6.04, false}};
  // 2.0 stays although 0.0 and 0.04 come later in the list: the search for earlier pictures behind
  // a key ends at the next key. The key given twice at 6.0 is returned twice, so callers must cope
  // with equal neighbours.
  EXPECT_EQ(smartcut::clean_keys(packets), (std::vector<double>{0.0, 2.0, 6.0, 6.0}));
}

TEST(ProbeKeyframes, ReadsTheStreamAndItsUsableKeys) {
  auto info = ffmpeg::probe_keyframes(debian_tools(), sources().ten.string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->codec, "h264");
  EXPECT_EQ(info->w, 320u);
  EXPECT_EQ(info->h, 240u);
  EXPECT_DOUBLE_EQ(info->fps, 25);
  EXPECT_TRUE(info->cfr);
  EXPECT_TRUE(info->bt709);
  // Ten seconds with a key every 50 frames at 25 a second give five keys; there is none at 10,
  // where the stream ends.
  EXPECT_EQ(info->keys, (std::vector<double>{0, 2, 4, 6, 8}));

  // x264's open GOPs put pictures shown before a key after it: that key cannot start a copy.
  auto open = ffmpeg::probe_keyframes(debian_tools(), sources().open.string());
  ASSERT_TRUE(open);
  ASSERT_FALSE(open->keys.empty());
  // The first key has nothing shown before it, so it remains usable even with open GOPs.
  EXPECT_EQ(open->keys.front(), 0);
  EXPECT_LT(open->keys.size(), 5u);
  // Asks ffprobe directly whether the file has a key packet at 2 s. Without this the last check
  // would also pass on a source that simply has no key there.
  const std::string packets = media_test::run_text(
      "ffprobe -v error -select_streams v:0 -of csv=p=0 -show_entries packet=pts_time,flags '" +
      sources().open.string() + "'");
  EXPECT_NE(packets.find("2.000000,K"), std::string::npos) << "the source has no open GOP";
  EXPECT_EQ(std::count(open->keys.begin(), open->keys.end(), 2.0), 0);
}

// Four ways to get no answer: output that is no JSON, valid JSON with a failing exit code, a
// program that does not exist, and a file with sound only. Each must come back empty, so that the
// clip is encoded instead of copied.
TEST(ProbeKeyframes, NoneWithoutAnAnswerOrAVideoStream) {
  testing_support::TempDir dir;
  const fs::path fake = dir.path() / "ffprobe";
  // Later steps rewrite this same script, so the path in the tools stays valid.
  media_test::put_script(fake, "echo 'no json here'\n");
  ffmpeg::FfmpegTools t = debian_tools();
  t.ffprobe = fake;
  EXPECT_FALSE(ffmpeg::probe_keyframes(t, sources().ten.string()));

  media_test::put_script(fake, "echo '{}'; exit 1\n");
  EXPECT_FALSE(ffmpeg::probe_keyframes(t, sources().ten.string()));
  t.ffprobe = dir.path() / "missing";
  EXPECT_FALSE(ffmpeg::probe_keyframes(t, sources().ten.string()));

  const fs::path tone = dir.path() / "tone.wav";
  media_test::make_media({"-v", "error", "-f", "lavfi", "-i", "sine=d=1", tone.string()});
  EXPECT_FALSE(ffmpeg::probe_keyframes(debian_tools(), tone.string()));
}

// What the probe says of sources that may not be copied, from ffprobe's own answer changed.
TEST(KeyframeInfo, SourcesThatCannotBeCopiedBecomeEncodedClips) {
  auto r = platform::run_collect({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                  "-print_format", "json", "-show_streams", "-show_entries",
                                  "packet=pts_time,flags", sources().ten.string()});
  ASSERT_TRUE(r && r->exit.success());
  const json real = json::parse(r->out);
  // Each row edits a copy of the real answer. This keeps the other fields as ffprobe writes them
  // and makes the one change the sole reason for a different plan.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool copied;
  };
  // Missing colour tags do not prevent a copy, while tags that contradict BT.709 limited range do.
  // The variable rate shows as a nominal 30 against an average of 29.5. A constant 25.01 is
  // refused as well, since its frames would drift from the 25 of the export.
  const Case cases[] = {
      {"as it is", [](json&) {}, true},
      {"untagged",
       [](json& s) {
         s.erase("color_space");
         s.erase("color_range");
       },
       true},
      {"hevc", [](json& s) { s["codec_name"] = "hevc"; }, false},
      {"another size", [](json& s) { s["width"] = 640; }, false},
      {"ten bits", [](json& s) { s["pix_fmt"] = "yuv420p10le"; }, false},
      {"full range", [](json& s) { s["color_range"] = "pc"; }, false},
      {"bt601", [](json& s) { s["color_space"] = "smpte170m"; }, false},
      {"variable rate",
       [](json& s) {
         s["r_frame_rate"] = "30/1";
         s["avg_frame_rate"] = "59/2";
       },
       false},
      {"a rate 0.01 off",
       [](json& s) {
         s["r_frame_rate"] = "2501/100";
         s["avg_frame_rate"] = "2501/100";
       },
       false},
  };
  const ExportSpec spec = h264_spec();
  const std::vector<ExportClip> clips = {video_clip("/m/a.mp4", 1.3, 9.7, 0)};
  const std::vector<std::size_t> order = {0};
  for (const auto& c : cases) {
    json doc = real;
    for (json& s : doc["streams"]) c.change(s);
    auto info = ffmpeg::keyframe_info(doc);
    // The probe itself still succeeds for sources that cannot be copied: keyframe_info just
    // reports, and the plan decides.
    ASSERT_TRUE(info) << c.what;
    auto p = smartcut::plan(spec, clips, order, {{"/m/a.mp4", *info}}, "h264");
    EXPECT_EQ(p.copied, c.copied) << c.what;
    if (!c.copied) {
      // The clip then becomes one encoded piece of its full length: (9.7 - 1.3) * 25 = 210 frames.
      EXPECT_EQ(p.pieces.front(), (Piece{"/m/a.mp4", 1.3, 210, Mode::Encode})) << c.what;
    }
  }
  // An answer with no video stream, or one that is no object, gives no info at all.
  EXPECT_FALSE(ffmpeg::keyframe_info(json::parse(R"({"streams": [{"codec_type": "audio"}]})")));
  EXPECT_FALSE(ffmpeg::keyframe_info(json::parse("[]")));
}

// ---- The plan --------------------------------------------------------------------------------

TEST(SmartPlan, TheWorkedExample) {
  const ExportSpec spec = h264_spec();
  const std::vector<ExportClip> clips = {video_clip("/m/a.mp4", 1.3, 9.7, 0)};
  const std::vector<std::size_t> order = {0};
  auto p = smartcut::plan(spec, clips, order, {{"/m/a.mp4", matching_info({0, 2, 4, 6, 8, 10})}},
                          "h264");
  EXPECT_TRUE(p.copied);
  // The first source frame at or after 1.3 s is number 33, at 1.32 s, so 17 frames lead up to the
  // key at frame 50. The copy runs from 2 to 8 s, the last key before the out point, which makes
  // 150 frames. The remaining 43 bring the clip to 210, and a gap of 40 fills the ten seconds up
  // to 250.
  EXPECT_EQ(p.pieces, (std::vector<Piece>{{"/m/a.mp4", 1.3, 17, Mode::Encode},
                                          {"/m/a.mp4", 2, 150, Mode::Copy},
                                          {"/m/a.mp4", 8, 43, Mode::Encode},
                                          {"", 0, 40, Mode::Gap}}));
}

TEST(SmartPlan, EdgesGapsAndPlacement) {
  struct Case {
    const char* what;
    std::vector<ExportClip> clips;
    double total;
    std::vector<Piece> pieces;
    bool copied;
  };
  // These keys belong to a.mp4. k.mp4 has its two keys 0.9 s apart, too short a stretch to copy,
  // and none.mp4 has no entry in the map at all.
  const std::vector<double> keys = {0, 2, 4, 6, 8, 10};
  // Counts are in frames at 25 a second. An in point of 2.01 is 0.01 s from the key, less than the
  // half frame of 0.02, so the copy starts at 2. The overlapping clip is due at 1.5 but the one
  // before ends at 2: it keeps its 50 frames and starts later, so it is not trimmed. A clip of no
  // length still yields one frame, so no piece is empty.
  const Case cases[] = {
      {"keys closer than a second around the clip",
       {video_clip("/m/k.mp4", 1.9, 3.2, 0)},
       1.3,
       {{"/m/k.mp4", 1.9, 33, Mode::Encode}},
       false},
      {"in on a key (within half a frame): no head",
       {video_clip("/m/a.mp4", 2.01, 5, 0)},
       2.99,
       {{"/m/a.mp4", 2, 50, Mode::Copy}, {"/m/a.mp4", 4, 25, Mode::Encode}},
       true},
      {"a late first clip gets a leading gap; a short total no trailing one",
       {video_clip("/m/a.mp4", 2, 4, 2)},
       1,
       {{"", 0, 50, Mode::Gap}, {"/m/a.mp4", 2, 50, Mode::Copy}},
       true},
      {"a clip starting inside the one before follows it, whole",
       {video_clip("/m/a.mp4", 2, 4, 0), video_clip("/m/a.mp4", 4, 6, 1.5)},
       4,
       {{"/m/a.mp4", 2, 50, Mode::Copy}, {"/m/a.mp4", 4, 50, Mode::Copy}},
       true},
      {"an unprobed source is encoded whole",
       {video_clip("/m/none.mp4", 0, 4, 0)},
       4,
       {{"/m/none.mp4", 0, 100, Mode::Encode}},
       false},
      {"a clip shorter than a frame is one frame",
       {video_clip("/m/a.mp4", 0, 0, 0)},
       0,
       {{"/m/a.mp4", 0, 1, Mode::Encode}},
       false},
  };
  std::map<std::string, ffmpeg::SrcInfo> infos = {{"/m/a.mp4", matching_info(keys)},
                                                  {"/m/k.mp4", matching_info({2.0, 2.9})}};
  for (const auto& c : cases) {
    ExportSpec spec = h264_spec();
    spec.total = c.total;
    std::vector<std::size_t> order(c.clips.size());
    // The order holds indices into the clips; here it is simply the order in which they are
    // listed.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto p = smartcut::plan(spec, c.clips, order, infos, "h264");
    EXPECT_EQ(p.pieces, c.pieces) << c.what;
    EXPECT_EQ(p.copied, c.copied) << c.what;
  }
}

// ---- The concat list and the joins -----------------------------------------------------------

TEST(ConcatList, PathsAsTheirBytesWithOnlyQuotesEscaped) {
  // Inside single quotes the concat list has no escape, so a quote closes the string, stands
  // escaped and opens it again. A backslash needs nothing there, and bytes that are not UTF-8 pass
  // through unchanged. The durations come from the frame counts: 17 / 25 = 0.68 and 150 / 25 = 6.
  const std::vector<std::pair<fs::path, std::uint64_t>> parts = {
      {"/t/it's\\x/_smart-j1/p0000.ts", 17}, {"/t/\xff\xfe/p0001.ts", 150}};
  EXPECT_EQ(smartcut::concat_list(parts, 25),
            "file '/t/it'\\''s\\x/_smart-j1/p0000.ts'\nduration 0.680000\n"
            "file '/t/\xff\xfe/p0001.ts'\nduration 6.000000\n");
}

TEST(JoinPoints, AfterCopiesAndAtChangesOfKind) {
  const std::vector<Piece> pieces = {{"a", 0, 10, Mode::Encode}, {"a", 0, 15, Mode::Encode},
                                     {"a", 1, 50, Mode::Copy},   {"a", 3, 50, Mode::Copy},
                                     {"", 0, 25, Mode::Gap},     {"", 0, 25, Mode::Gap},
                                     {"b", 0, 25, Mode::Encode}};
  // Pieces start at frames 0, 10, 25, 75, 125, 150 and 175. Two encoded pieces in a row make no
  // join at 0.4 s, nor do two gaps at 6 s. Two copies do at 3 s, because each side comes from a
  // different place in a source. The end of the last piece is no join, so a single copy has none.
  EXPECT_EQ(smartcut::join_points(pieces, 25), (std::vector<double>{1, 3, 5, 7}));
  EXPECT_TRUE(smartcut::join_points(std::vector<Piece>{{"a", 0, 50, Mode::Copy}}, 25).empty());
}

// One blank between the arguments lets the tests search for several neighbours at once and so
// check their order too.
std::string joined(const Args& a) {
  std::string out;
  for (const auto& w : a) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(PieceArgs, TheCopyOfTheExampleAndTheEncodersOwnArguments) {
  ExportSpec spec = h264_spec();
  spec.w = 1920;
  spec.h = 1080;
  // -ss stands before -i, so ffmpeg seeks in the input to the key at 2 s, and the length is given
  // in frames, not in seconds. The h264_mp4toannexb filter puts the stream into the form MPEG-TS
  // carries. The "file:" prefix keeps a path with a colon in it from being read as a protocol.
  EXPECT_EQ(joined(smartcut::piece_args({"/m/a.mp4", 2, 150, Mode::Copy}, spec, "libx264",
                                        "/t/_smart-j1/p0001.ts")),
            "-hide_banner -v error -ss 2.000000 -protocol_whitelist file -format_whitelist " +
                std::string(ffmpeg::MEDIA_DEMUXERS) +
                " -i file:/m/a.mp4 -map 0:v:0 -an -c:v copy -frames:v 150 -bsf:v "
                "h264_mp4toannexb -f mpegts -y /t/_smart-j1/p0001.ts");

  struct Case {
    const char* what;
    std::function<void(ExportSpec&)> change;
    std::string encoder;
    Mode mode;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // `present` holds runs of arguments that must stand together and `absent` those that must not
  // appear. A gap has no source, hence no -ss. A colour that is no hex value turns black, and the
  // blanks around a hex value or a profile are dropped.
  const Case cases[] = {
      {"a black gap",
       [](ExportSpec& s) { s.bg = "#102030"; },
       "libx264",
       Mode::Gap,
       {"-f lavfi -i color=c=0x102030:s=1920x1080:r=25 -map 0:v:0 -an -frames:v 40 -vf"},
       {"-ss"}},
      {"a named colour is black",
       [](ExportSpec& s) { s.bg = "red"; },
       "libx264",
       Mode::Gap,
       {"color=c=black:s=1920x1080:r=25"},
       {}},
      {"lower-case hex in capitals",
       [](ExportSpec& s) { s.bg = " #a0b1c2 "; },
       "libx264",
       Mode::Gap,
       {"color=c=0xA0B1C2:"},
       {}},
      {"NVENC's fast preset after its quality",
       [](ExportSpec&) {},
       "h264_nvenc",
       Mode::Encode,
       {"-c:v h264_nvenc -rc vbr -cq 20 -b:v 0 -preset p2 -pix_fmt yuv420p"},
       {"-movflags"}},
      {"x264 keeps its own preset",
       [](ExportSpec&) {},
       "libx264",
       Mode::Encode,
       {"-crf 20 -preset medium -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 "
        "-color_trc bt709 -color_range tv -f mpegts"},
       {"p2", "-profile:v", "-g "}},
      {"profile trimmed and a GOP",
       [](ExportSpec& s) {
         s.profile = "  high ";
         s.gop = 48;
       },
       "libx264",
       Mode::Encode,
       {"-profile:v high -g 48 -pix_fmt"},
       {}},
  };
  for (const auto& c : cases) {
    ExportSpec s = spec;
    c.change(s);
    // A gap gets an empty path and start 0, the form in which the plan makes it.
    const std::string a = joined(smartcut::piece_args(
        {c.mode == Mode::Gap ? "" : "/m/a.mp4", c.mode == Mode::Gap ? 0 : 1.3, 40, c.mode}, s,
        c.encoder, "/t/p.ts"));
    for (const auto& p : c.present) EXPECT_NE(a.find(p), std::string::npos) << c.what << ": " << a;
    for (const auto& p : c.absent) EXPECT_EQ(a.find(p), std::string::npos) << c.what << ": " << a;
  }

  // Half a frame of length is raised to one: 1 / 25 = 0.04 s, so the join is not asked for an
  // empty file.
  spec.total = 0.02;
  EXPECT_NE(joined(smartcut::join_args("/t/list.txt", std::nullopt, spec, "/o/x.mp4"))
                .find("-t 0.0400 -movflags +faststart -y /o/x.mp4"),
            std::string::npos);
}

// ---- The cut against Debian's ffmpeg --------------------------------------------------------

std::vector<std::string> frame_hashes(const fs::path& file) {
  // framemd5 writes a line for each decoded frame with the hash in the last column. Hashing the
  // pictures in one fixed pixel format makes files comparable even if their containers and packets
  // differ.
  auto r = platform::run_collect({"/usr/bin/ffmpeg", "-v", "error", "-i", file.string(), "-map",
                                  "0:v:0", "-pix_fmt", "yuv420p", "-f", "framemd5", "-"});
  std::vector<std::string> out;
  if (!r) return out;
  std::istringstream lines(r->out);
  for (std::string l; std::getline(lines, l);) {
    // Lines starting with # are the header of the listing, not frames.
    if (l.empty() || l[0] == '#') continue;
    out.push_back(l.substr(l.rfind(',') + 1));
  }
  return out;
}

// ffprobe's value of one entry of the first stream of a kind ("v" or "a").
std::string stream_entry(const fs::path& file, const std::string& kind, const std::string& entry,
                         bool count = false) {
  // A file without a stream of the kind gives an empty string, which is how the sound test shows
  // that there is none. nb_read_packets has a value only when `count` is set, because ffprobe must
  // read the whole file for it.
  Args argv = {"/usr/bin/ffprobe", "-v", "error", "-select_streams", kind + ":0"};
  if (count) argv.push_back("-count_packets");
  argv.insert(argv.end(), {"-show_entries", "stream=" + entry, "-of", "csv=p=0", file.string()});
  auto r = platform::run_collect(argv);
  if (!r) return {};
  return std::string(media_test::trimmed(r->out.substr(0, r->out.find('\n'))));
}

// The mean PSNR of frames [from, to) of two files' pictures.
double psnr(const fs::path& a, const fs::path& b, int from, int to) {
  const std::string trim =
      "trim=start_frame=" + std::to_string(from) + ":end_frame=" + std::to_string(to);
  // No "-v error" here: the psnr filter reports its average as ordinary information on stderr, and
  // that would be silenced.
  auto r = platform::run_collect(
      {"/usr/bin/ffmpeg", "-hide_banner", "-i", a.string(), "-i", b.string(), "-lavfi",
       "[0:v]" + trim + "[x];[1:v]" + trim + "[y];[x][y]psnr", "-f", "null", "-"});
  // A failed run counts as 0 dB, so it fails the lower bound the callers check and cannot pass
  // unnoticed.
  if (!r) return 0;
  auto at = r->err.find("average:");
  if (at == std::string::npos) return 0;
  // Skips the eight characters of "average:". Identical pictures print "inf", which stod reads as
  // infinity, so they pass a lower bound.
  return std::stod(r->err.substr(at + 8));
}

// The answer as one text: the copied seconds, or the error.
std::string said(const std::expected<double, std::string>& r) {
  // Lets a single comparison cover both outcomes, and a failing test then prints the error text
  // instead of just "false".
  return r ? ffmpeg::shortest_text(*r) + " s" : r.error();
}

class SmartCut : public ::testing::Test {
 protected:
  // Comes first because the references below point into it and members are initialised in the
  // order of their declaration.
  media_test::RunnerApp run;
  fs::path root = run.home.with_root();  // where a failed run's log goes
  testing_support::TempDir& dir = run.dir;
  testing_support::TestApp& t = run.t;
  FfmpegState& state = run.state;
  // Tests swap in scripts here before they call cut(), which reads the paths at each call.
  ffmpeg::FfmpegTools tools = debian_tools();
  media_test::ProgressEvents events{t};
  std::vector<json> of(const std::string& job) { return events.of(job); }

  // The attempt as the driver makes it: the job held for its length.
  std::expected<double, std::string> cut(const ExportSpec& spec,
                                         const std::vector<ExportClip>& clips,
                                         const fs::path& output, const std::string& job = "j1",
                                         const std::vector<ExportAdjust>& adjust = {}) {
    // Held until the return, so that cancel_job() called from another thread finds the job while
    // smart_render runs.
    ffmpeg::HeldJob held(state, job);
    return ffmpeg::smart_render(t.app(), state, tools, spec, clips, adjust, "libx264", output, job);
  }

  // A stand-in for one of the programs: `body` first, then the real one with the arguments.
  fs::path wrap(const std::string& program, const std::string& body) {
    // One path per program: wrapping the same program again replaces the earlier script. A body
    // that ends in exit or exec keeps the real program from running.
    const fs::path p = dir.path() / ("fake-" + program);
    media_test::put_script(p, body + "\nexec /usr/bin/" + program + " \"$@\"\n");
    return p;
  }

  fs::path out_dir() {
    // Kept apart from scripts, logs and sources, so that a test can check for leftovers by looking
    // at this folder alone.
    const fs::path d = dir.path() / "out";
    fs::create_directories(d);
    return d;
  }
};

// The pieces and the join of the worked example, written out by hand as plain ffmpeg commands.
void hand_cut(const fs::path& src, const fs::path& folder, const fs::path& output) {
  fs::create_directories(folder);
  // Quality 18 and preset medium have to agree with the spec of the calling test, since the frames
  // are compared by hash and any other setting would change them.
  const Args encode = {"-map",
                       "0:v:0",
                       "-an",
                       "-vf",
                       "format=yuv420p,setparams=colorspace=bt709:color_primaries=bt709:color_"
                       "trc=bt709:range=tv",
                       "-fps_mode",
                       "passthrough",
                       "-c:v",
                       "libx264",
                       "-crf",
                       "18",
                       "-preset",
                       "medium",
                       "-pix_fmt",
                       "yuv420p",
                       "-colorspace",
                       "bt709",
                       "-color_primaries",
                       "bt709",
                       "-color_trc",
                       "bt709",
                       "-color_range",
                       "tv"};
  // `head` carries the input and its seek, which must come before the options of the output. A
  // copied piece gets the bitstream filter and no picture filter, because ffmpeg cannot filter
  // what it does not decode.
  auto piece = [&](Args head, const std::string& frames, bool copy, const std::string& name) {
    Args a = {"-v", "error"};
    a.insert(a.end(), head.begin(), head.end());
    if (copy) {
      a.insert(a.end(), {"-map", "0:v:0", "-an", "-c:v", "copy", "-frames:v", frames, "-bsf:v",
                         "h264_mp4toannexb"});
    } else {
      a.insert(a.end(), {"-frames:v", frames});
      a.insert(a.end(), encode.begin(), encode.end());
    }
    a.insert(a.end(), {"-f", "mpegts", "-y", (folder / name).string()});
    media_test::make_media(a);
  };
  // The four pieces of the plan test: 17 encoded frames from 1.3 s, 150 copied from 2 s, 43
  // encoded from 8 s and 40 black ones.
  piece({"-ss", "1.300000", "-i", src.string()}, "17", false, "p0000.ts");
  piece({"-ss", "2.000000", "-i", src.string()}, "150", true, "p0001.ts");
  piece({"-ss", "8.000000", "-i", src.string()}, "43", false, "p0002.ts");
  piece({"-f", "lavfi", "-i", "color=c=black:s=320x240:r=25"}, "40", false, "p0003.ts");
  std::ofstream list(folder / "list.txt");
  // The frame counts divided by 25; the four add up to the 10 s that -t asks for below.
  const char* durations[] = {"0.680000", "6.000000", "1.720000", "1.600000"};
  for (int k = 0; k < 4; ++k)
    list << "file '" << (folder / ("p000" + std::to_string(k) + ".ts")).string() << "'\nduration "
         << durations[k] << "\n";
  // Closed before ffmpeg starts, or the list might still be sitting in the stream's buffer.
  list.close();
  // "-safe 0" is needed because the list holds absolute paths, which the concat demuxer otherwise
  // rejects. The h264_metadata filter writes the same colour tags into copied and encoded pieces
  // alike. No sound is added, as just the pictures are compared.
  media_test::make_media(
      {"-v",
       "error",
       "-f",
       "concat",
       "-safe",
       "0",
       "-i",
       (folder / "list.txt").string(),
       "-map",
       "0:v:0",
       "-c",
       "copy",
       "-bsf:v",
       "h264_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1:video_"
       "full_range_flag=0",
       "-t",
       "10.0000",
       "-movflags",
       "+faststart",
       "-y",
       output.string()});
}

TEST_F(SmartCut, TheWorkedExampleCopiesTheMiddleAndMatchesTheHandCut) {
  ExportSpec spec = h264_spec();
  // The same value as the -crf of hand_cut.
  spec.quality = 18;
  const std::vector<ExportClip> clips = {video_clip(sources().ten.string(), 1.3, 9.7, 0)};
  const fs::path out = out_dir() / "cut.mp4";
  auto r = cut(spec, clips, out);
  ASSERT_TRUE(r) << r.error();
  // The answer is the copied length: 150 frames at 25 a second.
  EXPECT_DOUBLE_EQ(*r, 6);
  EXPECT_FALSE(fs::exists(out_dir() / "_smart-j1"));

  // 17 + 150 + 43 + 40 frames: nothing is lost or doubled at the three joins.
  EXPECT_EQ(stream_entry(out, "v", "nb_read_packets", true), "250");
  for (const char* entry : {"color_space", "color_primaries", "color_transfer"})
    EXPECT_EQ(stream_entry(out, "v", entry), "bt709") << entry;
  EXPECT_EQ(stream_entry(out, "v", "color_range"), "tv");
  EXPECT_EQ(stream_entry(out, "a", "codec_name"), "aac");

  // The copy is a copy: its frames are the source's frames 50 to 199, bit for bit decoded.
  const auto src = frame_hashes(sources().ten);
  const auto got = frame_hashes(out);
  ASSERT_EQ(src.size(), 250u);
  ASSERT_EQ(got.size(), 250u);
  // The copy begins after the 17 encoded frames of the head, so frames 17 to 166 of the result
  // face 50 to 199 of the source.
  EXPECT_TRUE(std::equal(got.begin() + 17, got.begin() + 167, src.begin() + 50));

  const fs::path hand = dir.path() / "hand.mp4";
  hand_cut(sources().ten, dir.path() / "hand", hand);
  // Compares the encoded edges and the gap too, which works because both sides give x264 the same
  // pictures and settings.
  EXPECT_EQ(frame_hashes(hand), got);

  // The encoded edges stand next to the full render of the same request.
  const fs::path full = dir.path() / "full.mp4";
  auto plain = ffmpeg::plain_cut(spec, clips, 0);
  ASSERT_TRUE(plain);
  auto args = ffmpeg::export_command(spec, clips, {}, "libx264", full, plain);
  ASSERT_TRUE(args) << args.error();
  media_test::make_media(*args);
  // Frames 0 to 16 are the head and 167 to 209 the tail. They are held to a likeness of 40 dB and
  // not to equality, because the full render encodes them in other surroundings.
  EXPECT_GE(psnr(out, full, 0, 17), 40);
  EXPECT_GE(psnr(out, full, 167, 210), 40);

  // One bar from the first piece to the one final event.
  const auto ev = of("j1");
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.back(), (json{{"job", "j1"}, {"ratio", 1.0}, {"done", true}, {"error", nullptr}}));
  // Stops one short of the end, as each event is compared with the next. The bar must not run
  // backwards where one piece hands over to the next.
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_FALSE(ev[i]["done"].get<bool>()) << i;
    EXPECT_LE(ev[i]["ratio"].get<double>(), ev[i + 1]["ratio"].get<double>()) << i;
  }
}

TEST_F(SmartCut, DeclinesWhatItCannotCopy) {
  // The request itself: declined before any source is probed.
  const fs::path marker = dir.path() / "probed";
  // The script leaves the marker as soon as ffprobe is started, so a missing marker proves that no
  // source was looked at.
  tools.ffprobe = wrap("ffprobe", "touch '" + marker.string() + "'");
  const std::string ten = sources().ten.string();
  struct Case {
    const char* what;
    std::function<void(ExportSpec&, std::vector<ExportClip>&, std::vector<ExportAdjust>&)> change;
  };
  // Each row makes one change to a request that could otherwise be copied. The first five concern
  // the target format, the others a picture that differs from the source's.
  const Case requests[] = {
      {"alpha", [](auto& s, auto&, auto&) { s.alpha = true; }},
      {"depth 10", [](auto& s, auto&, auto&) { s.depth = 10; }},
      {"a bitrate", [](auto& s, auto&, auto&) { s.bitrate = 4000; }},
      {"vbr", [](auto& s, auto&, auto&) { s.rate_mode = "vbr"; }},
      {"h265", [](auto& s, auto&, auto&) { s.codec = "h265"; }},
      {"an adjustment layer", [](auto&, auto&, auto& a) { a.push_back(ExportAdjust{}); }},
      {"speed 1.5", [](auto&, auto& c, auto&) { c[0].speed = 1.5; }},
      {"opacity 0.5", [](auto&, auto& c, auto&) { c[0].opacity = 0.5; }},
      {"an effect", [](auto&, auto& c, auto&) { c[0].fx = "hflip,"; }},
  };
  for (const auto& c : requests) {
    ExportSpec spec = h264_spec();
    std::vector<ExportClip> clips = {video_clip(ten, 1.3, 9.7, 0)};
    std::vector<ExportAdjust> adjust;
    c.change(spec, clips, adjust);
    auto r = cut(spec, clips, out_dir() / "cut.mp4", "j1", adjust);
    // "smart:skip" is the answer for a request that is declined, as distinct from an attempt that
    // was made and failed.
    EXPECT_EQ(said(r), "smart:skip") << c.what;
    EXPECT_FALSE(fs::exists(marker)) << c.what;
  }

  // The sources: nothing left to copy.
  tools = debian_tools();
  const ExportSpec spec = h264_spec();
  EXPECT_EQ(said(cut(spec, {video_clip(sources().small.string(), 0, 4, 0)}, out_dir() / "cut.mp4")),
            "smart:skip")
      << "another size";
  // The clip lies wholly between the keys at 2 and 4 s, so it holds none from which a copy could
  // start.
  EXPECT_EQ(said(cut(spec, {video_clip(ten, 2.1, 2.9, 0)}, out_dir() / "cut.mp4")), "smart:skip")
      << "keys closer than a second around the clip";
  // Exits before the real ffprobe is reached; with no usable answer the source counts as unprobed
  // and the clip is encoded.
  tools.ffprobe = wrap("ffprobe", "echo 'not json'; exit 0");
  EXPECT_EQ(said(cut(spec, {video_clip(ten, 1.3, 9.7, 0)}, out_dir() / "cut.mp4")), "smart:skip")
      << "a probe without JSON";

  // A path with a line feed cannot stand in the concat list.
  tools = debian_tools();
  const fs::path odd = dir.path() / "a\nb";
  fs::create_directories(odd);
  EXPECT_EQ(said(cut(spec, {video_clip(ten, 1.3, 9.7, 0)}, odd / "cut.mp4")), "smart:skip");
  // The refusal has to come before the folder for the pieces is made, or leave nothing of it
  // behind.
  EXPECT_TRUE(fs::is_empty(odd));
  EXPECT_TRUE(fs::is_empty(out_dir()));
  // Declining sends no final event: the full render that follows sends its own.
  EXPECT_TRUE(of("j1").empty());
}

TEST_F(SmartCut, EachSourceIsProbedOnceAndAFailedProbeAgain) {
  const fs::path log = dir.path() / "probes.log";
  const fs::path bad = dir.path() / "bad.mp4";
  fs::copy_file(sources().ten, bad);
  // The loop leaves the last argument, the source, in `last`, and each call adds it to the log.
  // For bad.mp4 the script then fails; otherwise it goes on to the real ffprobe.
  tools.ffprobe = wrap("ffprobe", "for a; do last=$a; done\necho \"$last\" >> '" + log.string() +
                                      "'\ncase \"$last\" in *bad.mp4) exit 1;; esac");
  const std::string ten = sources().ten.string();
  ExportSpec spec = h264_spec();
  spec.total = 8;
  // Three clips of the good source, each from key to key, alternate with two of the bad one. The
  // good ones are copied, 3 * 2 = 6 s, and the bad ones encoded, which fills the 8 s.
  const std::vector<ExportClip> clips = {
      video_clip(ten, 2, 4, 0), video_clip(bad.string(), 0, 1, 2), video_clip(ten, 4, 6, 3),
      video_clip(bad.string(), 1, 2, 5), video_clip(ten, 6, 8, 6)};
  auto r = cut(spec, clips, out_dir() / "cut.mp4");
  ASSERT_TRUE(r) << r.error();
  EXPECT_DOUBLE_EQ(*r, 6);
  std::map<std::string, int> probes;
  std::istringstream lines(testing_support::slurp(log));
  for (std::string l; std::getline(lines, l);) ++probes[l];
  EXPECT_EQ(probes["file:" + ten], 1);
  // Once for each of its two clips: a failed probe is not remembered, while a successful one
  // serves all clips of the source.
  EXPECT_EQ(probes["file:" + bad.string()], 2);
}

TEST_F(SmartCut, ACancelEndsTheAttemptAndLeavesTheEarlierExport) {
  const fs::path started = dir.path() / "started";
  const fs::path target = out_dir() / "cut.mp4";
  // Stands for the result of an earlier export. The attempt writes to the work file beside it, so
  // a cancel must leave these bytes alone.
  testing_support::put_file(target, "the earlier export");
  // The driver's work file beside the target.
  const fs::path work = out_dir() / ".cut.mp4.abc123.part.mp4";
  testing_support::put_file(work, "");
  const ExportSpec spec = h264_spec();
  const std::vector<ExportClip> clips = {video_clip(sources().ten.string(), 1.3, 9.7, 0)};

  struct Case {
    const char* what;
    std::string program;
    // A shell pattern matched against all arguments joined with blanks. Runs that do not match go
    // on to the real program, so the attempt gets as far as the stage under test.
    std::string when;  // the arguments of the run that hangs
  };
  const Case cases[] = {
      {"during the keyframe probe", "ffprobe", "*packet=pts_time*"},
      {"during a piece", "ffmpeg", "*mpegts*"},
      {"during a join check", "ffmpeg", "*\"-f null -\"*"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The mark of the previous round has to go, or the wait below would end before this round's
    // program has started.
    fs::remove(started, ec);
    tools = debian_tools();
    // exec puts sleep in the place of the script, so a cancel ends the hanging process itself and
    // not a shell with a child still running.
    const fs::path fake = wrap(c.program, "case \"$*\" in " + c.when + ") touch '" +
                                              started.string() + "'; exec sleep 600;; esac");
    (c.program == "ffprobe" ? tools.ffprobe : tools.ffmpeg) = fake;
    const std::string job = "cancel-" + std::to_string(&c - cases);
    // cut() blocks until the attempt ends, so it runs on another thread while this one cancels.
    auto f = std::async(std::launch::async, [&] { return cut(spec, clips, work, job); });
    // Cancelling earlier could hit the job before it is held, or in another stage than the one
    // named by the row.
    ASSERT_TRUE(media_test::eventually([&] { return fs::exists(started); })) << c.what;
    state.cancel_job(job);
    EXPECT_EQ(said(f.get()), "cancelled") << c.what;
    EXPECT_EQ(testing_support::slurp(target), "the earlier export") << c.what;
    EXPECT_FALSE(fs::exists(out_dir() / ("_smart-" + job))) << c.what;
    // Only during the join check has the joined file been written, and there it must be removed
    // again.
    if (c.program == "ffmpeg" && c.when != "*mpegts*") {
      EXPECT_FALSE(fs::exists(work)) << c.what;
    }
    const auto ev = of(job);
    ASSERT_FALSE(ev.empty()) << c.what;
    EXPECT_EQ(ev.back()["error"], "cancelled") << c.what;
    // Unlike a declined request, a cancelled one is over, so it sends its own final event, and
    // exactly one.
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const json& e) { return e["done"] == true; }),
              1)
        << c.what;
  }
}

TEST_F(SmartCut, TheFinishedFileIsCheckedAndDroppedWhenItFails) {
  const fs::path count = dir.path() / "count";
  const std::string ten = sources().ten.string();
  ExportSpec spec = h264_spec();
  spec.total = 2.48;
  // Copy 2..4 s, then 12 frames encoded: 62 frames, joins at 2 s.
  const std::vector<ExportClip> clips = {video_clip(ten, 2, 4.48, 0)};
  const fs::path out = out_dir() / "cut.mp4";
  // Answers just the packet count, from a file that each row rewrites; the keyframe probe still
  // reaches the real ffprobe.
  tools.ffprobe = wrap(
      "ffprobe", "case \"$*\" in *count_packets*) cat '" + count.string() + "'; exit 0;; esac");
  struct Case {
    std::string said;
    std::optional<std::string> failure;
  };
  // The plan holds 62 frames and one more or less is accepted, so 61 and 63 pass while 60 and 64
  // fail. A leading plus and a trailing line feed are tolerated, and text that is no number reads
  // as 0.
  const Case cases[] = {
      {"61\n", std::nullopt},
      {"62", std::nullopt},
      {"+63\n", std::nullopt},
      {"64\n", "проверка файла: кадров 64 вместо 62"},
      {"60\n", "проверка файла: кадров 60 вместо 62"},
      {"many\n", "проверка файла: кадров 0 вместо 62"},
  };
  for (const auto& c : cases) {
    testing_support::put_file(count, c.said);
    auto r = cut(spec, clips, out);
    EXPECT_EQ(said(r), c.failure.value_or("2 s")) << c.said;
    // The output is there just when the check passed. Each row cuts anew, so a file dropped in one
    // does not affect the next.
    EXPECT_EQ(fs::exists(out), !c.failure) << c.said;
  }

  // A decoder that warns fails the join it reads, even when it exits well.
  tools = debian_tools();
  // The check decodes to the null output; this script prints two lines there and exits with 0. The
  // error quotes the first line only, with the place of the join: 50 copied frames / 25 = 2.00 s.
  tools.ffmpeg = wrap("ffmpeg",
                      "case \"$*\" in *\"-f null -\"*) echo 'odd slice here' >&2; "
                      "echo 'second line' >&2; exit 0;; esac");
  EXPECT_EQ(said(cut(spec, clips, out)), "проверка файла: склейка на 2.00 с: odd slice here");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out_dir() / "_smart-j1"));
}

TEST_F(SmartCut, ASourceCutOffInsideTheCopyFailsTheCheck) {
  const fs::path cut_off = dir.path() / "cut-off.mp4";
  fs::copy_file(sources().fast, cut_off);
  // The index at the front survives the cut, so the probe still lists packets whose data is gone.
  // The plan then copies as usual, and the damage shows only in the finished file.
  fs::resize_file(cut_off, fs::file_size(cut_off) * 6 / 10);
  const fs::path out = out_dir() / "cut.mp4";
  auto r = cut(h264_spec(), {video_clip(cut_off.string(), 1.3, 9.7, 0)}, out);
  ASSERT_FALSE(r);
  // Just the start of the text is checked, because either the frame count or a join may be the
  // first to fail.
  EXPECT_TRUE(r.error().starts_with("проверка файла: ")) << r.error();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out_dir() / "_smart-j1"));
}

TEST_F(SmartCut, FolderNamesAreBytes) {
  ExportSpec spec = h264_spec();
  spec.total = 2.48;
  const std::vector<ExportClip> clips = {video_clip(sources().ten.string(), 2, 4.48, 0)};
  // A quote, a backslash and bytes that are not UTF-8, each in a folder of its own. The job id
  // carries a quote and a backslash as well, as it becomes part of the name of the working folder
  // and so of the paths in the concat list.
  const fs::path odd = dir.path() / "it's" / "back\\slash" / "\xff\xfe bytes";
  fs::create_directories(odd);
  auto r = cut(spec, clips, odd / "cut.mp4", "job's\\one");
  ASSERT_TRUE(r) << r.error();
  EXPECT_DOUBLE_EQ(*r, 2);
  EXPECT_EQ(stream_entry(odd / "cut.mp4", "v", "nb_read_packets", true), "62");
  // One entry is left, the export itself; the working folder with its odd name has been found and
  // removed too.
  EXPECT_EQ(std::distance(fs::directory_iterator(odd), fs::directory_iterator()), 1);
}

TEST_F(SmartCut, AFileWhereTheFolderGoesIsKept) {
  // The attempt names its working folder after the job, so a plain file here blocks it. The cut
  // must fail with the system's text and not replace a file it did not make.
  const fs::path in_the_way = out_dir() / "_smart-j1";
  testing_support::put_file(in_the_way, "mine");
  ExportSpec spec = h264_spec();
  spec.total = 2.48;
  auto r = cut(spec, {video_clip(sources().ten.string(), 2, 4.48, 0)}, out_dir() / "cut.mp4");
  EXPECT_EQ(said(r), storage::os_error(EEXIST));
  EXPECT_EQ(testing_support::slurp(in_the_way), "mine");

  // A link there goes; what it leads to stays.
  fs::remove(in_the_way);
  const fs::path elsewhere = dir.path() / "elsewhere";
  testing_support::put_file(elsewhere / "keep", "kept");
  fs::create_directory_symlink(elsewhere, in_the_way);
  r = cut(spec, {video_clip(sources().ten.string(), 2, 4.48, 0)}, out_dir() / "cut.mp4");
  ASSERT_TRUE(r) << r.error();
  // symlink_status looks at the link itself. A plain exists() follows it and would also say false
  // for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(in_the_way)));
  EXPECT_EQ(testing_support::slurp(elsewhere / "keep"), "kept");
}

// The top-level boxes of an MP4 or QuickTime file, in order.
std::string box_order(const fs::path& file) {
  // Each box starts with four bytes of length, big-endian and counting the header, and four of
  // type. A length of 1 means that the real one follows in eight more bytes, so 16 and not 8 have
  // been read before the skip. print ends the text with a line feed, which the check for the last
  // box includes.
  return media_test::run_text(
      "python3 -c \"import struct,sys\nf=open(sys.argv[1],'rb')\nout=[]\nwhile True:\n"
      " h=f.read(8)\n if len(h)<8: break\n n,t=struct.unpack('>I4s',h)\n"
      " if n==1: n=struct.unpack('>Q',f.read(8))[0]; f.seek(n-16,1)\n"
      " else: f.seek(n-8,1)\n out.append(t.decode())\nprint(' '.join(out))\" '" +
      file.string() + "'");
}

TEST_F(SmartCut, TheSoundOfTheExportJoinsTheCopy) {
  ExportSpec spec = h264_spec();
  spec.total = 4;
  spec.audio_kbps = 320;
  ExportClip picture = video_clip(sources().ten.string(), 2, 6, 0);
  // Muted, so the sound of the export comes from the noise clip alone, and leaving that clip out
  // later makes it silent.
  picture.muted = true;
  ExportClip noise;
  noise.path = sources().noise.string();
  noise.kind = "audio";
  noise.out = 4;
  noise.speed = 1;
  noise.volume = 1;
  // The join as it ran: every run of ffmpeg leaves its arguments in the log.
  const fs::path log = dir.path() / "runs.log";
  tools.ffmpeg = wrap("ffmpeg", "echo \"$*\" >> '" + log.string() + "'");
  // Returns the last logged run that read a concat list, then deletes the log so that the second
  // cut is not judged by the first one's join.
  auto join = [&] {
    std::istringstream lines(testing_support::slurp(log));
    std::string found;
    for (std::string l; std::getline(lines, l);)
      if (l.find("-f concat") != std::string::npos) found = l;
    fs::remove(log);
    return found;
  };
  const fs::path out = out_dir() / "cut.mp4";
  auto r = cut(spec, {picture, noise}, out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_DOUBLE_EQ(*r, 4);
  std::string ran = join();
  // The sound is made beforehand as a file of its own and enters the join as second input, so
  // picture and sound are both copied there without another encode.
  EXPECT_NE(ran.find("_smart-j1/a.mka -map 0:v:0 -map 1:a:0 -c copy"), std::string::npos) << ran;
  EXPECT_EQ(stream_entry(out, "a", "codec_name"), "aac");
  const double kbps = std::stod(stream_entry(out, "a", "bit_rate")) / 1000;
  // Within a tenth of the requested 320 kbit/s. Noise is needed for this, since an encoder spends
  // far less on simple sound whatever the target.
  EXPECT_NEAR(kbps, 320, 32);
  // moov directly after ftyp is the effect of +faststart.
  EXPECT_TRUE(box_order(out).starts_with("ftyp moov")) << box_order(out);

  // Without sound the join reads the list alone; QuickTime keeps its index at the end.
  spec.codec = "h264mov";
  const fs::path mov = out_dir() / "cut.mov";
  r = cut(spec, {picture}, mov);
  ASSERT_TRUE(r) << r.error();
  ran = join();
  EXPECT_EQ(ran.find("a.mka"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("1:a:0"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("faststart"), std::string::npos) << ran;
  EXPECT_EQ(stream_entry(mov, "a", "codec_name"), "");
  EXPECT_TRUE(box_order(mov).ends_with(" moov\n")) << box_order(mov);
}

// Through the export driver: the work file it hands over, the note and the full render after a
// failed attempt.
TEST_F(SmartCut, TheDriverFallsBackToTheFullRenderWithTheNote) {
  ExportSpec spec = h264_spec();
  const fs::path exports = dir.path() / "exports";
  // Names starting with a dot or an underscore are those of work files and working folders; what
  // the driver leaves under them is a leftover.
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(exports))
      if (e.path().filename().string()[0] == '.' || e.path().filename().string()[0] == '_')
        out.push_back(e.path().filename().string());
    return out;
  };

  auto r = ffmpeg::render_export(t.app(), state, "d1", spec,
                                 {video_clip(sources().ten.string(), 1.3, 9.7, 0)}, {}, exports);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, (exports / "cut.mp4").string());
  // The copied seconds of the attempt pass through the driver unchanged; 0 stands for an ordinary
  // render, as in the two exports below.
  EXPECT_DOUBLE_EQ(r->smart, 6);
  EXPECT_EQ(r->encoder, "libx264");
  EXPECT_EQ(r->smart_note, "");
  EXPECT_EQ(stream_entry(exports / "cut.mp4", "v", "nb_read_packets", true), "250");
  // front() on an empty list would be undefined, but the message is built only when the check
  // fails, and then there is at least one entry.
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();

  const fs::path cut_off = dir.path() / "cut-off.mp4";
  fs::copy_file(sources().fast, cut_off);
  fs::resize_file(cut_off, fs::file_size(cut_off) * 6 / 10);
  r = ffmpeg::render_export(t.app(), state, "d2", spec, {video_clip(cut_off.string(), 1.3, 9.7, 0)},
                            {}, exports);
  ASSERT_TRUE(r) << r.error();
  EXPECT_DOUBLE_EQ(r->smart, 0);
  // The export succeeds although the attempt failed, and the reason travels in the note rather
  // than as an error.
  EXPECT_TRUE(r->smart_note.starts_with("проверка файла: ")) << r->smart_note;
  EXPECT_TRUE(fs::exists(exports / "cut.mp4"));
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  const auto lines = net::tail(20);
  // The same reason has to be in the log, after the driver's own words. Searching the last lines
  // instead of taking the very last allows for entries written after it.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.ends_with("умный рендер не удался, рендер обычный: " + r->smart_note);
  }));

  // Blocks the working folder of job d3. The attempt fails before any piece is made, the full
  // render takes over, and the file in the way is untouched.
  testing_support::put_file(exports / "_smart-d3", "mine");
  r = ffmpeg::render_export(t.app(), state, "d3", spec,
                            {video_clip(sources().ten.string(), 1.3, 9.7, 0)}, {}, exports);
  ASSERT_TRUE(r) << r.error();
  EXPECT_DOUBLE_EQ(r->smart, 0);
  EXPECT_EQ(r->smart_note, storage::os_error(EEXIST));
  EXPECT_EQ(testing_support::slurp(exports / "_smart-d3"), "mine");
}

}  // namespace
