// What the readers of export requests hold beyond the tables read over the bridge (the clip's
// field numbers, the key no JSON reaches), and the check of the page's filter texts: a table of
// allowed and refused texts, checked against what Debian's ffmpeg itself makes of them, and every
// allowed filter's options read from ffmpeg's own help.

#include "src/media/export_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "src/shell/ipc.h"
#include "src/media/filtergraph.h"
#include "src/platform/process.h"

namespace {

using jsonx::json;
using namespace exportrec;

TEST(ExportClip, FieldNumbersAreTheDeclarationOrderAndNothingElseMatches) {
  const char* keys[] = {"path",    "kind",       "in",       "out",      "at",        "speed",
                        "ramp",    "volume",     "muted",    "fade_in",  "fade_out",  "lin_in",
                        "lin_out", "x",          "y",        "scale",    "scale_y",   "rot",
                        "flip_h",  "draft",      "flip_v",   "blend",    "opacity",   "fx",
                        "afx",     "fx_pre",     "room",     "src_room", "src_ss",    "matte",
                        "imgs",    "freeze",     "reverse",  "remap",    "remap_fps", "fblend",
                        "gen",     "still",      "seq",      "kf",       "fx_segs",   "matte_segs",
                        "trkmat",  "matte_only", "untagged", "src_pass", "src_w",     "src_h"};
  ASSERT_EQ(std::size(keys), CLIP_FIELDS);
  for (std::size_t i = 0; i < CLIP_FIELDS; ++i) EXPECT_EQ(clip_field_index(keys[i]), i) << keys[i];
  for (const char* other :
       {"", "scaleY", "Path", "path ", " path", "src_", "src_ww", "matte_segss"})
    EXPECT_EQ(clip_field_index(other), CLIP_FIELDS) << other;
  EXPECT_EQ(clip_field_index(std::string_view("in\0", 3)), CLIP_FIELDS);
}

TEST(ExportSpec, NoKeyReachesTheSoundOnlySwitch) {
  for (const char* text :
       {R"({"w":1,"h":1,"fps":1,"total":1,"codec":"h264","quality":1,"name":"a","no_video":true})",
        R"([1,1,1,1,"h264",false,1,null,null,"a"])"}) {
    auto spec = spec_from_value(*shell::parse_body(text));
    ASSERT_TRUE(spec) << spec.error();
    EXPECT_FALSE(spec->no_video);
    EXPECT_TRUE(spec->smart && spec->gif_loop);
  }
}

// Where a text of the table is put in a request.
enum class Place { Fx, FxPre, Afx, SegFx, SegFxPre, Trkmat, Blend, Label, AdjustFx, AdjustLabel };

struct CheckCase {
  Place place;
  std::string text;
  std::string refused;                   // the name in the refusal, empty when the text is taken
  std::vector<std::string> labels = {};  // the owner's effect images
};

std::expected<void, std::string> check_one(const CheckCase& c) {
  ExportClip clip;
  ExportAdjust layer;
  auto images = [&](std::vector<FxImage>& into) {
    for (const auto& l : c.labels) into.push_back(FxImage{l, "/img/" + l + ".png"});
  };
  const bool on_layer = c.place == Place::AdjustFx || c.place == Place::AdjustLabel;
  images(on_layer ? layer.imgs : clip.imgs);
  switch (c.place) {
    case Place::Fx:
      clip.fx = c.text;
      break;
    case Place::FxPre:
      clip.fx_pre = c.text;
      break;
    case Place::Afx:
      clip.afx = c.text;
      break;
    case Place::SegFx:
      clip.fx_segs = {FxSeg{0, 1, "", ""}, FxSeg{1, 2, "", c.text}};
      break;
    case Place::SegFxPre:
      clip.fx_segs = {FxSeg{0, 1, c.text, ""}, FxSeg{1, 2, "", ""}};
      break;
    case Place::Trkmat:
      clip.trkmat = TrkMat{1, c.text};
      break;
    case Place::Blend:
      clip.blend = c.text;
      break;
    case Place::Label:
      clip.imgs.push_back(FxImage{c.text, "/img/x.png"});
      break;
    case Place::AdjustFx:
      layer.fx = c.text;
      break;
    case Place::AdjustLabel:
      layer.imgs.push_back(FxImage{c.text, "/img/x.png"});
      break;
  }
  return check_request({ExportClip{}, clip}, {ExportAdjust{}, layer});
}

const std::vector<CheckCase>& check_cases() {
  static const std::vector<CheckCase> cases = {
      // Effects as the page writes them.
      {Place::Fx, "", ""},
      {Place::Fx, "eq=brightness=0.05:saturation=1.2,", ""},
      {Place::Fx, "hue=h=90 , gblur=sigma=2,  ", ""},
      {Place::Fx, "geq=lum='lum(X,Y)':a='alpha(X,Y)',", ""},  // quoted commas
      {Place::Fx, "[lut]haldclut,", "", {"lut"}},
      {Place::Fx, "null@mine,", ""},
      {Place::FxPre, "scale=w=iw/2:h=-1,pad=w=iw+10:h=ih+10:x=5:y=5:color=0x00000000,", ""},
      {Place::Afx, "volume=0.5,highpass=f=200", ""},
      {Place::SegFx, "colorchannelmixer=rr=0.5,", ""},
      {Place::Trkmat, "alphaextract,negate", ""},
      {Place::AdjustFx, "[grain]overlay=format=auto,", "", {"grain"}},
      {Place::Blend, "", ""},
      {Place::Blend, "multiply", ""},
      {Place::Blend, "addition", ""},
      {Place::Label, "lut_01", ""},
      {Place::Label, "  ", ""},  // a blank label leaves the image out of the graph
      // An escaped or quoted comma keeps the rest inside one filter's options: ffmpeg builds no
      // second filter from it (checked against ffmpeg below).
      {Place::Fx, "eq=gamma=1.1\\,sendcmd=f=cmds.txt,", ""},
      {Place::Fx, "eq='gamma=1.1,sendcmd=f=cmds.txt',", ""},
      // A second chain, links to the graph's own streams, filters that open files.
      {Place::Fx, "null;movie=/etc/passwd,", "movie"},
      {Place::Fx, "null;null,", "null"},
      {Place::Fx, ";movie=x", ";movie=x"},
      {Place::Fx, "eq=gamma='1;2',", "eq"},
      {Place::Fx, "[0:v]null,", "null"},
      {Place::Fx, "null,[0:v]overlay,", "overlay"},
      {Place::Fx, "null[out],", "null"},
      {Place::Fx, "[lut]haldclut,", "haldclut"},  // not this owner's image
      {Place::AdjustFx, "[lut]haldclut,", "haldclut", {"grain"}},
      {Place::Fx, "movie=/etc/passwd,", "movie"},
      {Place::Fx, "mo\\vie=/etc/passwd,", "movie"},
      {Place::Fx, "'movie'=/etc/passwd,", "movie"},
      {Place::Fx, "movie@x=/etc/passwd,", "movie"},
      // Two backslashes: an escaped backslash, then a real separator before sendcmd.
      {Place::Fx, "null@x\\\\,sendcmd=f=/nonexistent,", "sendcmd"},
      {Place::FxPre, "eq=gamma=1,Sendcmd=f=x,", "Sendcmd"},
      {Place::Afx, "amovie=/tmp/a.wav", "amovie"},
      {Place::Afx, "volume=2,asendcmd=f=/tmp/c", "asendcmd"},
      {Place::SegFxPre, "subtitles=/tmp/a.srt,", "subtitles"},
      {Place::SegFx, "drawtext=text=hi,", "drawtext"},
      {Place::Trkmat, "lut3d=/tmp/a.cube", "lut3d"},
      {Place::AdjustFx, "frei0r=filter_name=x,", "frei0r"},
      {Place::Fx, "sws_flags=bicubic;scale=10:10,", "sws_flags"},
      {Place::Fx, "scale=/w=cmds.txt,", "scale"},  // an option value read from a file
      {Place::Fx, "eq=gamma='1.1,", "eq"},         // an open quote would reach past the text
      {Place::Fx, "null\\", "null"},               // so would a last backslash
      {Place::Fx, "[lut", "[lut", {"lut"}},
      {Place::Fx, "null],", "null]"},  // ffmpeg reads "null]" as the name
      {Place::Fx, "scale=1:1],", "scale"},
      {Place::Fx, std::string("null\0,", 6), "null"},
      {Place::Fx, ",", ","},
      {Place::Fx, "eq=1,,", "eq=1,,"},
      {Place::Blend, "Addition", "Addition"},
      {Place::Blend, "multiply:shortest=0", "multiply:shortest=0"},
      {Place::Blend, "nosuchmode", "nosuchmode"},
      {Place::Label, "a b", "a b"},
      {Place::Label, "[x]", "[x]"},
      {Place::Label, "0:v", "0:v"},
      {Place::AdjustLabel, "ok;no", "ok;no"},
  };
  return cases;
}

TEST(CheckRequest, TakesEffectsAndRefusesWhatCouldLeaveTheirPlace) {
  for (const auto& c : check_cases()) {
    SCOPED_TRACE(c.text);
    auto got = check_one(c);
    if (c.refused.empty())
      EXPECT_TRUE(got) << got.error();
    else
      EXPECT_EQ(got ? std::string("taken") : got.error(), "эффект не принят: " + c.refused);
  }
  // The filters the brief names as unsafe are all refused by name.
  for (const char* name :
       {"movie",          "amovie",    "sendcmd",    "asendcmd",      "zmq",
        "azmq",           "metadata",  "ametadata",  "ladspa",        "lv2",
        "frei0r",         "subtitles", "ass",        "drawtext",      "lut3d",
        "psnr",           "ssim",      "vmaf",       "vidstabdetect", "vidstabtransform",
        "dnn_processing", "curves",    "paletteuse", "loudnorm",      "program_opencl",
        "hwupload",       "cellauto",  "nullsrc"}) {
    EXPECT_FALSE(std::binary_search(allowed_filters().begin(), allowed_filters().end(), name))
        << name;
  }
  EXPECT_TRUE(std::is_sorted(allowed_filters().begin(), allowed_filters().end()));
  EXPECT_TRUE(std::is_sorted(blend_modes().begin(), blend_modes().end()));
}

TEST(FilterText, SplitsAsFfmpegReadsQuotesAndEscapes) {
  auto filters = ffmpeg::split_filters(" [a] [b]over\\,lay@id = x='1,2' : y=\\'3 [c] , n'ul'l;x");
  ASSERT_TRUE(filters);
  ASSERT_EQ(filters->size(), 3u);
  const auto& f = (*filters)[0];
  EXPECT_EQ(f.inputs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.name, "over,lay");
  EXPECT_EQ(f.options, "x=1,2 : y='3");
  EXPECT_EQ(f.outputs, (std::vector<std::string>{"c"}));
  EXPECT_EQ(f.separator, ',');
  EXPECT_EQ((*filters)[1].name, "null");
  EXPECT_EQ((*filters)[1].separator, ';');
  EXPECT_EQ((*filters)[2].name, "x");
  EXPECT_EQ(ffmpeg::option_keys("w=1: h ='2:3':flags=x\\:y:bicubic:/in=x"),
            (std::vector<std::string>{"w", "h", "flags", "/in"}));
  EXPECT_EQ(ffmpeg::option_keys("100:200"), (std::vector<std::string>{}));
  for (auto [text, fault] : {std::pair{"a='b", ffmpeg::GraphFault::OpenQuote},
                             {"a\\", ffmpeg::GraphFault::TrailingEscape},
                             {"[]a", ffmpeg::GraphFault::BadLabel},
                             {"[a", ffmpeg::GraphFault::BadLabel},
                             {"a=1]", ffmpeg::GraphFault::Stray},
                             {"a[b]c", ffmpeg::GraphFault::Stray}}) {
    auto got = ffmpeg::split_filters(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().fault, fault) << text;
  }
}

// The filters Debian's ffmpeg creates for a text placed in a clip's chain: the class names of the
// "Parsed_<name>_<n>" instances it reports, and of the filter whose set-up fails.
std::set<std::string> ffmpeg_builds(const std::string& fx) {
  const std::vector<std::string> argv = {"ffmpeg",
                                         "-hide_banner",
                                         "-nostdin",
                                         "-v",
                                         "debug",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "nullsrc=s=16x16:d=0.04",
                                         "-filter_complex",
                                         "[0:v]format=rgba," + fx + "null[o]",
                                         "-map",
                                         "[o]",
                                         "-frames:v",
                                         "1",
                                         "-f",
                                         "null",
                                         "-"};
  auto run = platform::run_collect(argv);
  EXPECT_TRUE(run);
  std::set<std::string> names;
  if (!run) return names;
  static const std::regex made(
      R"(\[Parsed_([A-Za-z0-9_]+?)_\d+ @|Error initializing filter '(\w+)')");
  for (auto it = std::sregex_iterator(run->err.begin(), run->err.end(), made);
       it != std::sregex_iterator(); ++it)
    names.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  return names;
}

TEST(CheckRequest, RefusesExactlyTheFiltersFfmpegWouldBuild) {
  // Texts whose escapes and quotes decide whether a file-reading filter is built at all.
  struct Case {
    std::string fx;
    bool builds_sendcmd;
  } cases[] = {
      {"eq=gamma=1.1\\,sendcmd=f=/nonexistent,", false},
      {"eq='gamma=1.1,sendcmd=f=/nonexistent',", false},
      {"null@x\\\\,sendcmd=f=/nonexistent,", true},
      {"'sendcmd'=f=/nonexistent,", true},
      {"send\\cmd=f=/nonexistent,", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fx);
    EXPECT_EQ(ffmpeg_builds(c.fx).count("sendcmd") == 1, c.builds_sendcmd);
    auto checked = check_one({Place::Fx, c.fx, ""});
    EXPECT_EQ(!checked && checked.error() == "эффект не принят: sendcmd", c.builds_sendcmd);
  }
  // The taken texts of the table are ones ffmpeg runs.
  for (const auto& c : check_cases()) {
    if (c.place != Place::Fx || !c.refused.empty() || !c.labels.empty() || c.text.empty()) continue;
    if (c.text.find("sendcmd") != std::string::npos) continue;
    SCOPED_TRACE(c.text);
    auto run = platform::run_collect({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-f",
                                      "lavfi", "-i", "nullsrc=s=16x16:d=0.04", "-filter_complex",
                                      "[0:v]format=rgba," + c.text + "null[o]", "-map", "[o]",
                                      "-frames:v", "1", "-f", "null", "-"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit.status, 0) << run->err;
  }
}

// A word that names a file, a path or an address, or code to load, in an option's name or text.
bool names_a_file(std::string line) {
  std::transform(line.begin(), line.end(), line.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::size_t at = line.find("file"); at != std::string::npos; at = line.find("file", at + 1))
    if (at < 3 || line.compare(at - 3, 3, "pro") != 0) return true;  // "profile" is no file
  for (const char* word : {"path", "url", "library", "plugin", "shader", "socket", "address"})
    if (line.find(word) != std::string::npos) return true;
  static const std::regex uri(R"(\buri\b)");
  return std::regex_search(line, uri);
}

TEST(CheckRequest, NoAllowedFilterHasAnOptionNamingAFileOrAddress) {
  const auto names = allowed_filters();
  std::vector<std::optional<platform::Collected>> help(names.size());
  // A few ffmpeg runs at a time: there are some three hundred of them.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < names.size();)
        if (auto run = platform::run_collect(
                {"ffmpeg", "-hide_banner", "-h", "filter=" + std::string(names[i])}))
          help[i] = std::move(*run);
    });
  for (auto& t : workers) t.join();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name(names[i]);
    SCOPED_TRACE(name);
    ASSERT_TRUE(help[i]);
    const std::string& out = help[i]->out;
    ASSERT_EQ(out.rfind("Filter " + name + "\n", 0), 0u) << out;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = out.substr(start, end - start);
      EXPECT_FALSE(names_a_file(line)) << line;
    }
  }
}

TEST(CheckRequest, BlendModesAreTheBlendFiltersOwn) {
  auto run = platform::run_collect({"ffmpeg", "-hide_banner", "-h", "filter=blend"});
  ASSERT_TRUE(run);
  const std::string& help = run->out;
  const std::size_t from = help.find("   all_mode ");
  ASSERT_NE(from, std::string::npos);
  std::set<std::string> offered;
  static const std::regex mode(R"(^     ([a-z0-9]+) +\d+ )");
  std::size_t start = help.find('\n', from) + 1;
  for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    std::smatch m;
    const std::string line = help.substr(start, end - start);
    if (!std::regex_search(line, m, mode)) break;
    offered.insert(m[1]);
  }
  EXPECT_EQ(offered, std::set<std::string>(blend_modes().begin(), blend_modes().end()));
}

}  // namespace
