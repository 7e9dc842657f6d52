// The export driver's own decisions (plain cuts, loudnorm's report, sequence names) and the
// source probe before an export, against Debian's ffprobe.

#include "src/media/export_driver.h"

#include <gtest/gtest.h>

#include <functional>

#include "src/media/probe.h"
#include "src/platform/process.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using exportrec::ExportClip;
using exportrec::ExportSpec;
using jsonx::json;

// Checks small decisions of the export driver against tables, then probes real media. The two
// builders below give a request that counts as a plain cut; the first test's cases each work on a
// fresh copy of it and compare the list of clip indexes that comes back. The last test writes its
// sources with ffmpeg into a temporary directory and compares the clips after probe_streams has
// rewritten them in place. It needs ffmpeg on the search path and ffprobe in /usr/bin.
ExportSpec cut_spec() {
  ExportSpec s;
  s.w = 1920;
  s.h = 1080;
  s.fps = 25;
  s.total = 10;
  s.codec = "h264";
  s.name = "cut.mp4";
  return s;
}

// Speed, scale and volume are set to 1 so that the clip is neutral and a refused case is refused
// for the thing it changes.
ExportClip video(double at, double length = 5) {
  ExportClip c;
  c.path = "/m/a.mp4";
  c.kind = "video";
  c.out = length;
  c.at = at;
  c.speed = 1;
  c.scale = 1;
  c.volume = 1;
  return c;
}

TEST(ExportDriver, PlainCutListsUnchangedVideoClipsInTimeOrder) {
  using List = std::optional<std::vector<std::size_t>>;
  // One speed for all clips is part of being a plain cut, so speed 3 here would spoil the result
  // if sound were looked at. The cases that use this clip capture it by reference.
  ExportClip audio = video(1);
  audio.kind = "audio";
  audio.speed = 3;  // sound is passed over whatever it does
  struct Case {
    const char* what;
    std::function<void(ExportSpec&, std::vector<ExportClip>&, std::size_t&)> change;
    List want;
  };
  // At 25 fps a frame is 0.04 s, so the tolerance is 0.02 s. The earlier clip ends at 5: a start
  // at 4.9 overlaps by 0.1 and is refused, 4.99 overlaps by 0.01 and passes. The result holds
  // indexes into the list as given, which is why an audio clip inserted at position 1 turns {1, 0}
  // into {2, 0}.
  const Case cases[] = {
      {"given in reverse order", [](auto&, auto&, auto&) {}, List({1, 0})},
      {"more than half a frame of overlap", [](auto&, auto& c, auto&) { c[0].at = 4.9; },
       std::nullopt},
      {"less than half a frame", [](auto&, auto& c, auto&) { c[0].at = 4.99; }, List({1, 0})},
      {"a gap", [](auto&, auto& c, auto&) { c[0].at = 7; }, List({1, 0})},
      {"an audio clip between", [&](auto&, auto& c, auto&) { c.insert(c.begin() + 1, audio); },
       List({2, 0})},
      {"one clip sped up", [](auto&, auto& c, auto&) { c[1].speed = 1.5; }, std::nullopt},
      {"a clip of another kind", [](auto&, auto& c, auto&) { c[1].kind = "Video"; }, std::nullopt},
      {"a fade", [](auto&, auto& c, auto&) { c[0].fade_in = 0.5; }, std::nullopt},
      {"an effect", [](auto&, auto& c, auto&) { c[0].fx = "hflip"; }, std::nullopt},
      {"an empty blend", [](auto&, auto& c, auto&) { c[0].blend = ""; }, List({1, 0})},
      {"a blend", [](auto&, auto& c, auto&) { c[0].blend = "screen"; }, std::nullopt},
      {"empty keyframe tracks", [](auto&, auto& c, auto&) { c[0].kf = exportrec::KeyTracks{}; },
       List({1, 0})},
      {"a keyframe",
       [](auto&, auto& c, auto&) {
         // One key is enough to refuse the cut, while a KeyTracks with no keys in it, as in the
         // case before, is not.
         c[0].kf = exportrec::KeyTracks{.x = {{0, 1}}};
       },
       std::nullopt},
      {"scale within a millionth", [](auto&, auto& c, auto&) { c[0].scale = 1 + 1e-7; },
       List({1, 0})},
      {"a sequence source",
       [](auto&, auto& c, auto&) {
         c[0].seq = exportrec::SeqSpec{"/s", "f_%04d.png", 1, 0};
       },
       std::nullopt},
      {"an adjustment layer", [](auto&, auto&, auto& n) { n = 1; }, std::nullopt},
      {"alpha", [](auto& s, auto&, auto&) { s.alpha = true; }, std::nullopt},
      {"an image sequence out", [](auto& s, auto&, auto&) { s.codec = "png"; }, std::nullopt},
      {"a nested render", [](auto& s, auto&, auto&) { s.codec = "NESTED"; }, std::nullopt},
      {"only sound", [&](auto&, auto& c, auto&) { c = {audio}; }, std::nullopt},
      {"before the start", [](auto&, auto& c, auto&) { c = {video(-0.1)}; }, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ExportSpec s = cut_spec();
    // Index 0 starts at 5 and index 1 at 0, so the unchanged request must give {1, 0}; a result in
    // list order would show that the sort is gone.
    std::vector<ExportClip> clips = {video(5), video(0)};
    std::size_t layers = 0;
    k.change(s, clips, layers);
    EXPECT_EQ(ffmpeg::plain_cut(s, clips, layers), k.want);
  }
  // No clips at all means no plain cut, not a cut with an empty list.
  EXPECT_EQ(ffmpeg::plain_cut(cut_spec(), {}, 0), std::nullopt);
}

TEST(ExportDriver, NumbersAsLoudnormPrintsThemAndItsReport) {
  // A string counts when the whole of it is a number after blanks are trimmed, so "1.5x" is
  // refused. A boolean, null or array gives no value rather than 0 or 1.
  const std::pair<json, std::optional<double>> numbers[] = {
      {json(" -1.5 "), -1.5}, {json(3), 3.0},      {json(-2.25), -2.25},
      {json(true), {}},       {json("abc"), {}},   {json(""), {}},
      {json("1.5x"), {}},     {json(nullptr), {}}, {json::array({1}), {}},
  };
  for (const auto& [v, want] : numbers) EXPECT_EQ(ffmpeg::json_number(v), want) << v.dump();

  const std::string block =
      "{\n\t\"input_i\" : \"-27.61\",\n\t\"input_tp\" : \"-4.47\",\n\t\"input_lra\" : \"18.06\",\n"
      "\t\"input_thresh\" : \"-39.20\",\n\t\"target_offset\" : \"0.58\"\n}\n";
  // The log text before the block has braces of its own, so the report can't be found by taking
  // the first brace.
  auto r = ffmpeg::loudness_report("[Parsed_x] {not json} more {braces}\n" + block);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (exportrec::LoudStats{-27.61, -4.47, 18.06, -39.20, 0.58}));
  // The -inf case has all five keys and is refused for that value alone, which is what loudnorm
  // prints for silence. The last case is valid JSON that lacks four of the keys.
  for (std::string bad : {std::string("no braces at all"), std::string("{\"input_i\": \"-1\""),
                          std::string("{ not json }"),
                          std::string("{\"input_i\": \"-inf\", \"input_tp\": \"0\", "
                                      "\"input_lra\": \"0\", \"input_thresh\": \"0\", "
                                      "\"target_offset\": \"0\"}"),
                          std::string("{\"input_i\": \"-1\"}")})
    EXPECT_EQ(ffmpeg::loudness_report(bad), std::nullopt) << bad;
}

TEST(ExportDriver, SequenceStemDropsOnlyAShortExtension) {
  // An extension of four letters is dropped and one of six is kept as part of the name. Just the
  // last extension goes, so "a.b.jpeg" keeps its ".b", and a name that is all extension leaves an
  // empty stem.
  const std::pair<const char*, const char*> cases[] = {
      {"clip.mp4", "clip"}, {"shot.png", "shot"}, {"take.backup", "take.backup"},
      {".png", ""},         {"a.b.jpeg", "a.b"},  {"noext", "noext"},
  };
  for (auto [name, stem] : cases) EXPECT_EQ(ffmpeg::sequence_stem(name), stem) << name;
}

TEST(ExportDriver, ResultKeysInOrderAndAnInfiniteSmartIsNull) {
  // JSON has no infinity, hence the null. Comparing the dumped text rather than parsed values
  // makes the order of the keys count, and that order is not alphabetical.
  json j = ffmpeg::to_json(ffmpeg::ExportResult{"/x", true, "libx264", INFINITY, "n"});
  EXPECT_EQ(j.dump(), R"({"path":"/x","fell_back":true,"encoder":"libx264","smart":null,)"
                      R"("smart_note":"n"})");
}

class ProbeStreams : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  // The caller's arguments go before the output path because ffmpeg applies options to the file
  // that follows them. A failed run is reported with its stderr through EXPECT, since ASSERT can't
  // be used in a function that returns a value.
  fs::path make(const std::string& name, std::vector<std::string> args) {
    fs::path out = dir.path() / name;
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    auto r = platform::run_collect(argv);
    EXPECT_TRUE(r && r->exit.success()) << (r ? r->err : "");
    return out;
  }
};

TEST_F(ProbeStreams, OneProbePerPathFactsOverwrittenAndSilentSourcesMuted) {
  const fs::path plain =
      make("plain.mp4", {"-f", "lavfi", "-i", "testsrc2=size=96x54:rate=10:duration=0.3", "-c:v",
                         "libx264", "-pix_fmt", "yuv420p"});
  const fs::path tagged =
      make("tagged.mp4", {"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10:duration=0.3", "-c:v",
                          "libx264", "-pix_fmt", "yuv444p", "-colorspace", "bt709"});
  // An mp3 with a tone and a single picture marked as cover art. The picture must not be taken for
  // video, so the expected size is 0 by 0, and the tone keeps the clip from being muted.
  const fs::path cover = make("cover.mp3", {"-f",
                                            "lavfi",
                                            "-i",
                                            "sine=duration=0.3",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "color=red:s=32x32:d=0.1",
                                            "-map",
                                            "0",
                                            "-map",
                                            "1",
                                            "-frames:v",
                                            "1",
                                            "-c:v",
                                            "png",
                                            "-disposition:v",
                                            "attached_pic",
                                            "-c:a",
                                            "libmp3lame"});
  auto clip = [](const fs::path& p, const char* kind = "video") {
    ExportClip c = video(0);
    c.path = p.string();
    c.kind = kind;
    // These two values are wrong on purpose: where a probe ran they must be replaced, and where
    // none ran they must survive as 7 and true.
    c.src_w = 7;  // what the page sent
    c.untagged = true;
    return c;
  };
  std::vector<ExportClip> clips = {
      clip(plain), clip(plain),          clip(plain),          clip(tagged),
      clip(cover), clip(cover, "audio"), clip(plain, "Video"), clip(dir.path() / "missing.mp4")};
  ExportClip still = clip(tagged);
  still.still = true;
  clips.push_back(still);
  const auto before = platform::spawn_count();
  ffmpeg::probe_streams("/usr/bin/ffprobe", clips);
  // Three clips share plain.mp4 and cost one run. The audio clip, the kind "Video" and the still
  // are not probed.
  EXPECT_EQ(platform::spawn_count() - before, 4u);  // plain, tagged, cover, missing

  struct Want {
    bool untagged, pass;
    std::uint32_t w, h;
    bool muted;
  };
  // Rows follow the order of clips: plain three times, tagged, cover, cover as audio, "Video",
  // missing, still. A failed probe clears the sent values and does not mute the clip.
  const Want want[] = {
      {true, true, 96, 54, true},   {true, true, 96, 54, true},  {true, true, 96, 54, true},
      {false, false, 64, 36, true}, {false, false, 0, 0, false}, {true, false, 7, 0, false},
      {true, false, 7, 0, false},   {false, false, 0, 0, false}, {true, false, 7, 0, false},
  };
  // Stops the test on a mismatch, because the loop below indexes want by the clip's position.
  ASSERT_EQ(clips.size(), std::size(want));
  for (std::size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(i);
    const ExportClip& c = clips[i];
    EXPECT_EQ(c.untagged, want[i].untagged);
    EXPECT_EQ(c.src_pass, want[i].pass);
    EXPECT_EQ(c.src_w, want[i].w);
    EXPECT_EQ(c.src_h, want[i].h);
    EXPECT_EQ(c.muted, want[i].muted);
  }
}

}  // namespace
