// The export command's text: one table of exact strings for the inputs, the plain cut, the clip
// chains and the timing and graph helpers; the refusals before building; and requests with
// values that are not numbers, blank paths and empty spans, which must still give sane text.

#include "src/media/export_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "src/media/derived.h"
#include "src/media/graph_helpers.h"
#include "src/media/graph_time.h"
#include "src/media/runner.h"
#include "tests/media/frames.h"
#include "tests/media/golden.h"

namespace {

using namespace exportrec;
using ffmpeg::Args;

// Turns export requests into ffmpeg's argument list and compares the text with expected strings. A
// Request starts from a working default, a case changes a few fields, command builds the arguments
// and passes their graph to check_graph, and args_text and graph_text cut out the part to compare.
// golden_cases collects such pairs for one table test. The remaining tests cover the graph check
// itself, requests that must be refused, and values that are not usable numbers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What stands before the path of an input read from a file. The demuxer list comes from the same
// constant the builder has, so a change there needs no edit here. Generated lavfi inputs carry
// none of this.
const std::string kIn =
    "-protocol_whitelist file -format_whitelist " + std::string(ffmpeg::MEDIA_DEMUXERS) + " -i ";

// The expected numbers rest on these values: a frame at 30 fps is 0.0333 s, half a frame 0.0167 s,
// and the base canvas lasts 10.0000 s. Changing one of them changes most strings in the table.
ExportSpec frame_spec() {
  ExportSpec s;
  s.w = 1920;
  s.h = 1080;
  s.fps = 30;
  s.total = 10;
  s.codec = "h264";
  s.quality = 20;
  s.name = "out";
  return s;
}

// Two seconds of source at speed 1, placed at the default start. Read lengths such as 2.0333 are
// these 2 seconds plus one frame, and a half-second fade out starts at 1.5.
ExportClip video(std::string path = "/m/a.mp4") {
  ExportClip c;
  c.path = std::move(path);
  c.kind = "video";
  c.in = 0;
  c.out = 2;
  c.speed = 1;
  c.scale = 1;
  return c;
}

// Each pair is time, then value. Times are on the export's clock, so a clip placed at 2 with a key
// at 3 sees that key one second into itself.
std::vector<Keyframe> keys(std::initializer_list<std::pair<double, double>> list) {
  std::vector<Keyframe> out;
  for (auto [t, v] : list) out.push_back({t, v});
  return out;
}

// An unset plain means the usual clip chains, while an empty list means a plain cut of nothing;
// the two give different graphs. Four processors give three threads, which is the count in the
// expected heads.
struct Request {
  ExportSpec spec = frame_spec();
  std::vector<ExportClip> clips;
  std::vector<ExportAdjust> adjust;
  std::optional<std::vector<std::size_t>> plain;
  std::optional<unsigned> processors = 4;
};

// Every graph built here must be one ffmpeg can take as it stands.
std::expected<Args, std::string> command(const Request& r) {
  auto a = media_test::staged_command(r.spec, r.clips, r.adjust, "libx264", "/out/x.mp4", r.plain,
                                      r.processors);
  // A refused request is handed back as it is, so tests can look at the message. The error is read
  // inside the failure message alone, which gtest evaluates when the check has failed; reading it
  // from a good result would not be allowed.
  if (a) {
    auto checked = ffmpeg::check_graph(*a);
    EXPECT_TRUE(checked) << checked.error() << "\n"
                         << [&] {
                              auto at = std::find(a->begin(), a->end(), "-filter_complex");
                              return at == a->end() ? std::string() : *(at + 1);
                            }();
  }
  return a;
}

// The arguments before the graph and the output, joined with blanks.
std::string args_text(const Request& r) {
  // A refusal turns into text, so a table row that did not expect it fails with the reason in
  // view.
  auto a = command(r);
  if (!a) return "error: " + a.error();
  std::string out;
  for (const auto& s : *a) {
    // Stopping at -map as well covers commands with no graph, where the mapping follows the inputs
    // directly.
    if (s == "-filter_complex" || s == "-map") break;
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// The graph, or "" when there is none.
std::string graph_text(const Request& r) {
  auto a = command(r);
  if (!a) return "error: " + a.error();
  auto at = std::find(a->begin(), a->end(), "-filter_complex");
  return at == a->end() ? "" : *(at + 1);
}

// The clip becomes index 0 and input 1, because input 0 is the base canvas. That is why its chain
// reads [1:v] and writes [v0].
Request one(ExportClip c) {
  Request r;
  r.clips.push_back(std::move(c));
  return r;
}

template <class F>
ExportClip with(F&& change) {
  ExportClip c = video();
  change(c);
  return c;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

// The whole argument list, joined with blanks.
std::string args_text_all(const Request& r) {
  auto a = command(r);
  if (!a) return "error: " + a.error();
  return joined(*a, " ");
}

// The range is half open: names(0, 3) gives a0+a1+a2.
std::string names(std::size_t from, std::size_t to) {
  std::vector<std::string> v;
  for (std::size_t i = from; i < to; ++i) v.push_back("a" + std::to_string(i));
  return joined(v, "+");
}

using media_test::Golden;
using media_test::Match;

// Builds the whole table before anything is compared. Many blocks change one request step by step
// between calls of add, and each call turns the request into text at once, so the order of
// statements within a block matters: a row sees every change made above it in that block.
std::vector<Golden> golden_cases() {
  std::vector<Golden> g;
  auto add = [&](std::string name, std::string got, std::string want, Match m = Match::Equal) {
    g.push_back({std::move(name), std::move(got), std::move(want), m});
  };
  const std::string fit = "format=rgba,scale=1920:1080:force_original_aspect_ratio=decrease,";
  const std::string delay0 = "setpts=PTS+round(0.000000/TB)[v0]";

  // ---- Inputs, threads, the base canvas.
  {
    // The span is 3 - 1 = 2 s of source. At speed 2 one output frame uses up 2/30 = 0.0667 s of
    // it, which gives 2.0667.
    Request r = one(with([](ExportClip& c) { c.in = 1, c.out = 3, c.speed = 2; }));
    add("read length: source span plus one output frame of source", args_text(r),
        "-ss 1.0000 -t 2.0667 " + kIn + "file:/m/a.mp4", Match::Contains);
  }
  // Blanks and leading hash signs are stripped and the digits upper-cased. Anything but six hex
  // digits becomes black, the three-digit short form included. The length is 2.0000, without the
  // extra frame that a file input gets.
  for (auto [colour, want] : {std::pair{"  ##a1B2c3 ", "0xA1B2C3"},
                              {"#abc", "0x000000"},
                              {"zz0000", "0x000000"},
                              {"000000", "0x000000"}}) {
    Request r = one(with([&](ExportClip& c) { c.gen = GenSpec{"solid", colour}; }));
    add(std::string("generated colour ") + colour, args_text(r),
        "-f lavfi -i color=c=" + std::string(want) + ":s=1920x1080:r=30:d=2.0000", Match::Contains);
  }
  {
    Request r = one(with([](ExportClip& c) { c.gen = GenSpec{"text", "#ffffff"}; }));
    add("a text clip is read like a file", args_text(r),
        "-ss 0.0000 -t 2.0333 " + kIn + "file:/m/a.mp4", Match::Contains);
  }
  struct Threads {
    std::optional<unsigned> n;
    bool background;
    std::string head;
  };
  // With four processors the export takes three threads, or two in the background. With one or two
  // it passes no option in the foreground and one thread in the background. An unknown count
  // behaves like four. The last two heads break off inside -hide_banner, which is fine because a
  // prefix is compared.
  for (const auto& t : std::vector<Threads>{
           {4, false, "-threads 3 -filter_complex_threads 3 -filter_threads 3 -hide_banner"},
           {4, true, "-threads 2 -filter_complex_threads 2 -filter_threads 2 -hide_banner"},
           {2, false, "-hide_banner"},
           {1, false, "-hide_banner"},
           {2, true, "-threads 1 -filter_complex_threads 1 -filter_threads 1 -hide_banner"},
           {1, true, "-threads 1 -filter_complex_threads 1 -filter_threads 1 -hide_banner"},
           {std::nullopt, false, "-threads 3 -filter_complex_threads 3 -filter_threads 3 -hide"},
           {std::nullopt, true, "-threads 2 -filter_complex_threads 2 -filter_threads 2 -hide"},
       }) {
    Request r;
    r.processors = t.n;
    r.spec.background = t.background;
    const std::string name = "threads at " + (t.n ? std::to_string(*t.n) : std::string("unknown")) +
                             (t.background ? " in the background" : "");
    add(name, args_text(r).substr(0, t.head.size()), t.head);
    // The encoder's own: the same count, or none.
    auto g = ffmpeg::begin_export(r.spec, r.clips, r.adjust, "libx264", "/o.mp4", r.plain, t.n);
    const Args enc = ffmpeg::encoder_threads(*g);
    // The expected value is cut from the head: "-threads 3 -filter_complex_threads ..." gives
    // "-threads 3", and a head that starts with -hide_banner gives an empty string.
    add(name + " for the encoder", enc.empty() ? "" : enc[0] + " " + enc[1],
        t.head.starts_with("-threads") ? t.head.substr(0, t.head.find(" -filter")) : "");
  }
  {
    Request r;
    add("no clips: threads, the fixed head and the base", args_text(r),
        "-threads 3 -filter_complex_threads 3 -filter_threads 3 -hide_banner -f lavfi -i "
        "color=c=black:s=1920x1080:r=30:d=10.0000");
    r.spec.bg = " #1a2B3c";
    // A total of 0.01 s is raised to 0.04 s.
    r.spec.total = 0.01;
    add("base colour, and at least 0.04 s", args_text(r),
        "-i color=c=0x1A2B3C:s=1920x1080:r=30:d=0.0400", Match::Contains);
    // The transparent base needs both the alpha flag and a codec that keeps alpha, and it then
    // replaces the background colour. The codec name matches whatever its case.
    r.spec.alpha = true;
    r.spec.codec = "ProRes";
    add("a transparent base for a codec that keeps alpha", args_text(r),
        "-i color=c=black@0.0:s=1920x1080:r=30:d=0.0400,format=rgba", Match::Contains);
    r.spec.codec = "h264";
    add("alpha without a codec that keeps it", args_text(r),
        "-i color=c=0x1A2B3C:s=", Match::Contains);
  }
  {
    Request r;
    r.clips = {video(), video()};
    add("one input per clip, also for one file", args_text(r),
        "-ss 0.0000 -t 2.0333 " + kIn + "file:/m/a.mp4 -ss 0.0000 -t 2.0333 " + kIn +
            "file:/m/a.mp4",
        Match::Contains);
    // Clip i reads input i + 1. One file used by two clips is still opened twice, since each clip
    // has its own seek and length.
    add("two chains from inputs 1 and 2", graph_text(r), "[1:v]setpts", Match::Contains);
    add("two chains from inputs 1 and 2 (second)", graph_text(r), ";[2:v]setpts", Match::Contains);
  }
  {
    // Compared as a whole, so the missing pictures are proven by equality. The read length is
    // exactly 2.0000: the extra frame is for pictures.
    Request r = one(with([](ExportClip& c) {
      c.kind = "audio";
      c.matte = "/m/matte.png";
      c.imgs = {{"lg", "/m/logo.png"}};
    }));
    add("an audio clip: no extra frame, no matte, no pictures", args_text(r),
        "-threads 3 -filter_complex_threads 3 -filter_threads 3 -hide_banner -f lavfi -i "
        "color=c=black:s=1920x1080:r=30:d=10.0000 -ss 0.0000 -t 2.0000 " +
            kIn + "file:/m/a.mp4");
  }
  {
    // The clip lasts 6 s, yet 2/30 = 0.0667 s is enough to read, because the chain loops its first
    // frame.
    Request r = one(with([](ExportClip& c) { c.freeze = true, c.in = 3, c.out = 9; }));
    add("freeze reads two frames", args_text(r), "-ss 3.0000 -t 0.0667 " + kIn, Match::Contains);
  }
  {
    Request r = one(with([](ExportClip& c) {
      c.still = true;
      c.path = "/m/p.png";
      c.out = 4;
    }));
    add("a still loops for its length", args_text(r),
        "-loop 1 -framerate 30 -t 4.0000 " + kIn + "file:/m/p.png", Match::Contains);
    // ffmpeg's image reader can take a percent sign as a frame pattern and then look for other
    // files. Names with a single number field, or with %*, get pattern_type none so that they are
    // opened literally. A lone percent, a doubled one, two number fields or an unknown field do
    // not expand, so those names get no extra option.
    for (auto [name, expands] : {std::pair{"50%d.png", true},
                                 {"a%*.png", true},
                                 {"5%03d%%.png", true},
                                 {"50%.png", false},
                                 {"100%%.png", false},
                                 {"%d%d.png", false},
                                 {"%x%d.png", false}}) {
      r.clips[0].path = std::string("/m/") + name;
      add(std::string("a still named ") + name, args_text(r),
          "-loop 1 -framerate 30 -t 4.0000 " +
              std::string(expands ? "-f image2 -pattern_type none " : "") + kIn + "file:/m/" + name,
          Match::Contains);
    }
  }
  {
    Request r = one(with([](ExportClip& c) {
      // A rate of 0 in the sequence means the export's own, here 30. The number 7 is where the
      // file names start counting, and the read length is 1.5 s plus one frame, 1.5333.
      c.seq = SeqSpec{"/m/shots", "f_%04d.png", 7, 0};
      c.in = 0.5;
    }));
    add("a sequence at the export's rate", args_text(r),
        "-framerate 30 -start_number 7 -ss 0.5000 -t 1.5333 " + kIn + "file:/m/shots/f_%04d.png",
        Match::Contains);
    r.clips[0].seq->fps = 12.5;
    add("a sequence at its own rate", args_text(r), "-framerate 12.5 -start_number 7 -ss",
        Match::Contains);
  }
  {
    Request r = one(with([](ExportClip& c) {
      c.matte_segs = {{0, 1, "/m/s1.png"}, {1, 2, "  "}, {2, 3, "/m/s2.png"}};
      c.matte = "/m/matte.png";
    }));
    // The pictures loop for the export's 10 s, not for the clip's 2 s.
    const std::string loop = "-loop 1 -framerate 30 -t 10.0000 " + kIn;
    add("two matte segments are inputs, the matte is not", args_text(r),
        "file:/m/a.mp4 " + loop + "file:/m/s1.png " + loop + "file:/m/s2.png", Match::Contains);
    add("...and the matte picture is left out", args_text(r), "matte.png", Match::Lacks);
    // Leaves s1 and the blank segment, so one usable segment remains. Segments replace the matte
    // picture from two usable ones upwards; with one, the picture is an input too.
    r.clips[0].matte_segs.pop_back();
    add("one segment and a matte: both are inputs", args_text(r),
        "file:/m/s1.png " + loop + "file:/m/matte.png", Match::Contains);
  }
  {
    Request r = one(with([](ExportClip& c) {
      // The blank labels take no input number, so the three usable pictures are inputs 2, 3 and 4.
      // The lookup table is not scaled, because its pixels are table entries and resizing would
      // mix them.
      c.imgs = {{"seq", "/m/fx_%04d.png", false, false, 12.5, 7},
                {"", "/m/none.png"},
                {"lut", "/m/lut.png", true},
                {"  ", "/m/blank.png"},
                {"lg", "/m/logo.png"}};
      c.fx = "[lg]overlay,[lut]haldclut,[seq]overlay,";
    }));
    add("effect pictures: a sequence has its rate and no loop", args_text(r),
        "file:/m/a.mp4 -framerate 12.5 -start_number 7 " + kIn + "file:/m/fx_%04d.png -loop 1",
        Match::Contains);
    add("effect pictures: blank labels are skipped", args_text(r), "none.png", Match::Lacks);
    add("effect pictures: their labels, scaled unless a lookup table", graph_text(r),
        "[2:v]format=rgba,scale=1920:1080[seq];[3:v]format=rgba[lut];[4:v]format=rgba,scale="
        "1920:1080[lg];[1:v]",
        Match::Contains);
  }
  {
    // The clip is input 1, the matte input 2 and the mask input 3. The mask starts as a 16 by 16
    // white source, so the per-pixel geq works on 256 pixels before the result is scaled to the
    // frame. Placed at 2 with keys at 3 and 4, the ramp begins at clip time 1.0000 and lasts
    // 1.0000.
    Request r = one(with([](ExportClip& c) {
      c.at = 2;
      c.kf = KeyTracks{};
      c.kf->opacity = keys({{3, 0}, {4, 1}});
      c.matte = "/m/m.png";
    }));
    add("an opacity mask follows the extra inputs", args_text(r),
        "file:/m/m.png -f lavfi -i color=c=white:s=16x16:r=30:d=10.0000", Match::Contains);
    add("an opacity mask's statement in clip time", graph_text(r),
        "[3:v]format=gray,geq=lum='255*(0.000000+clip((T-1.0000)/1.0000\\,0\\,1)*1.000000)',"
        "scale=1920:1080[opk0]",
        Match::Contains);
    r.clips[0].kf->opacity.pop_back();
    add("an opacity track of one key makes no mask", args_text(r), "16x16", Match::Lacks);
  }
  {
    Request r;
    r.clips = {video("/m/c0.mp4"), video("/m/c1.mp4"), video("/m/c2.mp4")};
    r.clips[0].at = 3;
    r.clips[2].at = 0;
    r.spec.total = 6;
    r.spec.bg = "#102030";
    // Clip 2 fills 0 to 2 and clip 0 fills 3 to 5, so a second is missing between them and another
    // before the total of 6. Clip 1 is not listed and does not appear. Picture labels count places
    // in the cut, not clips: pc0 is clip 2, read from input 3. All parts are brought to one size,
    // pixel format and aspect, which concat requires.
    r.plain = std::vector<std::size_t>{2, 0};
    const std::string cut =
        ":v]setpts=PTS-STARTPTS,fps=30,scale=1920:1080:force_original_aspect_ratio=decrease:"
        "out_color_matrix=bt709:out_range=tv,pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0x102030,"
        "format=yuv420p,setsar=1,trim=duration=2.0000,setpts=PTS-STARTPTS";
    const std::string gap = "color=c=0x102030:s=1920x1080:r=30:d=1.0000,format=yuv420p,setsar=1";
    add("plain cut [2, 0]: a gap between, a tail after", graph_text(r),
        "[3" + cut + "[pc0];" + gap + "[pg1];[1" + cut + "[pc1];" + gap +
            "[pg2];[pc0][pg1][pc1][pg2]concat=n=4:v=1:a=0[vcat]");
    // A passing source that already has the frame's size skips scaling, padding and the format
    // step. Its timing steps stay, since concat still needs the rate and the exact length.
    r.clips[0].src_pass = true;
    r.clips[0].src_w = 1920;
    r.clips[0].src_h = 1080;
    r.clips[2].untagged = true;
    add("plain cut: a passing source is only re-timed", graph_text(r),
        "[1:v]setpts=PTS-STARTPTS,fps=30,setsar=1,trim=duration=2.0000,setpts=PTS-STARTPTS[pc1]",
        Match::Contains);
    add("plain cut: an untagged source is read as BT.709", graph_text(r),
        "force_original_aspect_ratio=decrease:in_color_matrix=bt709:out_color_matrix",
        Match::Contains);
    r.spec.no_video = true;
    add("plain cut: nothing with no_video", graph_text(r), "");
    r.spec.no_video = false;
    // With no parts and no duration there would be nothing to join, so one frame of background,
    // 1/30 = 0.0333 s, stands in.
    r.plain = std::vector<std::size_t>{};
    r.spec.total = 0;
    add("plain cut of nothing: one filler, never a concat of none", graph_text(r),
        "color=c=0x102030:s=1920x1080:r=30:d=0.0333,format=yuv420p,setsar=1[pg0];[pg0]concat="
        "n=1:v=1:a=0[vcat]");
  }

  // ---- Nothing written that nothing reads.
  {
    // ffmpeg refuses a graph in which a labelled output has no reader. This request asks for
    // pictures, an opacity mask and a layer with its own track, and then turns off, one way after
    // another, the chains that would read them.
    Request r = one(with([](ExportClip& c) {
      c.imgs = {{"lg", "/m/logo.png"}};
      c.fx = "[lg]overlay,";
      c.kf = KeyTracks{};
      c.kf->opacity = keys({{0, 0}, {1, 1}});
    }));
    r.adjust = {ExportAdjust{}};
    r.adjust[0].after = 1;
    r.adjust[0].only = {0};
    r.adjust[0].imgs = {{"al", "/m/al.png"}};
    r.adjust[0].fx = "[al]overlay,";
    r.spec.no_video = true;
    add("no_video: no pictures, masks, track bases or chains", graph_text(r), "");
    r.spec.no_video = false;
    r.plain = std::vector<std::size_t>{0};
    add("a plain cut: only the cut", graph_text(r), "[1:v]setpts=PTS-STARTPTS,fps=30,scale",
        Match::Contains);
    add("a plain cut: no picture labels", graph_text(r), "[lg]", Match::Lacks);
    r.plain.reset();
    // An audio-only codec works like no_video here, and its name matches in any case.
    r.spec.codec = "MP3";
    add("an audio-only codec: nothing", graph_text(r), "");
    // Builds the expected text from a copy of the request with no layers and an empty cut.
    // Equality shows that the effect pictures and the mask are absent from the inputs too, not
    // just from the graph.
    add("an audio-only codec: the cut of nothing", args_text(r), [&] {
      Request same = r;
      same.adjust.clear();
      same.plain = std::vector<std::size_t>{};
      return args_text(same);
    }());
    r.spec.codec = "h264";
    add("with chains: the track base", graph_text(r),
        "color=c=black@0.0:s=1920x1080:r=30:d=10.0000,format=rgba[trkb0]", Match::Contains);
  }

  // ---- The clip's picture chain.
  {
    // In order: times are halved, the rate is fixed, the picture is fitted to the frame, scaled by
    // 0.5 and delayed by 3 s. The delay comes last, so the steps before it run on the clip's own
    // clock.
    Request r = one(with([](ExportClip& c) { c.speed = 2, c.scale = 0.5, c.at = 3; }));
    add("the worked example", graph_text(r),
        "[1:v]setpts=(PTS-STARTPTS)/2.000000,fps=30,format=rgba,scale=1920:1080:force_original_"
        "aspect_ratio=decrease,scale=iw*0.500000:ih*0.500000,setpts=PTS+round(3.000000/"
        "TB)[v0];[0:v]"
        "[v0]overlay=x=(1920-w)/2+0.00:y=(1080-h)/2+0.00:eof_action=pass:format=rgb[o0]");
  }
  {
    // Frame blending takes the place of the plain fps step, and fx_pre runs before fx. The 30
    // degrees become 0.523599 radians. lin_in writes one fade but fade_out writes the same fade
    // twice, which squares it: at 1.75 s each pass leaves 0.5 of the alpha and together they leave
    // 0.25.
    Request r = one(with([](ExportClip& c) {
      c.untagged = true, c.reverse = true, c.fblend = true;
      c.flip_h = true, c.flip_v = true, c.rot = 30, c.opacity = 0.5;
      c.lin_in = 0.25, c.fade_out = 0.5, c.at = 1.5;
      c.fx = "hue=s=0,", c.fx_pre = "eq=contrast=1.1,";
    }));
    add("every piece in stream order", graph_text(r),
        "[1:v]scale=in_color_matrix=bt709,format=rgba,reverse,setpts=(PTS-STARTPTS)/1.000000,"
        "minterpolate=fps=30:mi_mode=blend," +
            fit +
            "eq=contrast=1.1,hue=s=0,scale=iw*1.000000:ih*1.000000,hflip,vflip,rotate=0.523599:"
            "c=none:ow=rotw(0.523599):oh=roth(0.523599),colorchannelmixer=aa=0.5000,fade=t=in:st="
            "0:d=0.2500:alpha=1,fade=t=out:st=1.5000:d=0.5000:alpha=1,fade=t=out:st=1.5000:d=0."
            "5000:alpha=1,setpts=PTS+round(1.500000/TB)[v0];[0:v][v0]overlay=x=(1920-w)/2+0.00:y="
            "(1080-h)/2+0.00:eof_action=pass:format=rgb[o0]");
  }
  // The start is rounded to the nearest frame: 0.51 * 30 = 15.3 becomes 15 frames, 0.500000 s.
  // Half a frame rounds up to one, and a start before zero becomes zero.
  for (auto [at, shift] : {std::pair{0.51, "0.500000"},
                           {1.0 / 60, "0.033333"},
                           {-2.0, "0.000000"},
                           {1.2345, "1.233333"}}) {
    Request r = one(with([&](ExportClip& c) { c.at = at; }));
    add("the delay is whole frames: at " + std::to_string(at), graph_text(r),
        ",setpts=PTS+round(" + std::string(shift) + "/TB)[v0]", Match::Contains);
  }
  {
    // The first frame is looped, renumbered at 30 fps and cut to the clip's 3 s. Reversing a held
    // frame would change nothing, so that step is left out.
    Request r = one(with([](ExportClip& c) { c.freeze = c.reverse = true, c.out = 3; }));
    add("freeze wins over reverse", graph_text(r),
        "[1:v]select=eq(n\\,0),loop=loop=-1:size=1,setpts=N/30/TB,trim=duration=3.0000,setpts="
        "PTS-STARTPTS,setpts=(PTS-STARTPTS)/1.000000,fps=30,",
        Match::Contains);
    add("freeze wins over reverse (no reverse)", graph_text(r), "reverse", Match::Lacks);
  }
  for (double speed : {0.0, -1.0, kNaN}) {
    Request r = one(with([&](ExportClip& c) { c.speed = speed; }));
    add("speed " + std::to_string(speed) + " counts as 1", graph_text(r),
        "setpts=(PTS-STARTPTS)/1.000000,fps=30,", Match::Contains);
  }
  {
    Request r = one(with([](ExportClip& c) {
      // A remap entry is output from, output to, source from, source to: one source second
      // stretched over four. The half-second fade out therefore starts at 3.5.
      c.remap = {{0, 4, 0, 1}};
      c.ramp = {{0, 0}, {1, 2}};
      c.lin_out = 0.5;
    }));
    add("remap wins over ramp, and sets the length", graph_text(r),
        "[rs0_0]null[rmc0];[rmc0]setpts=PTS-STARTPTS,fps=30,", Match::Contains);
    add("remap's length", graph_text(r), "fade=t=out:st=3.5000:d=0.5000", Match::Contains);
  }
  {
    Request r = one(with([](ExportClip& c) {
      // Points are source time, then output time. The slope is 2 up to source second 1 and 1 after
      // it, written as a change of -1. At source 1.5 this gives 2 * 1.5 - 0.5 = 2.5, the clip's
      // length, so the fade starts at 2.0.
      c.ramp = {{0, 0}, {1, 2}, {1.5, 2.5}};
      c.lin_out = 0.5;
    }));
    add("a ramp times the clip", graph_text(r),
        "[1:v]setpts=(2.000000*max(0\\,(T-STARTT)-0.000000)+-1.000000*max(0\\,(T-STARTT)-1."
        "000000))/TB,fps=30,",
        Match::Contains);
    add("a ramp's length is its last output time", graph_text(r), "fade=t=out:st=2.0000",
        Match::Contains);
    // One point has no slope, so the timing falls back to speed: 2 s at speed 4 last 0.5 s and the
    // fade starts at 0.
    r.clips[0].ramp = {{0, 0}};
    r.clips[0].speed = 4;
    add("a ramp of one point: speed", graph_text(r), "setpts=(PTS-STARTPTS)/4.000000,fps=30",
        Match::Contains);
    add("a ramp of one point: length by speed", graph_text(r), "fade=t=out:st=0.0000:d=0.5000",
        Match::Contains);
    // Two points at the same source time would divide by zero, so this counts as no ramp.
    r.clips[0].ramp = {{1, 0}, {1, 3}};
    add("a ramp without a slope: speed", graph_text(r), "setpts=(PTS-STARTPTS)/4.000000",
        Match::Contains);
  }
  {
    Request r = one(with([](ExportClip& c) { c.rot = 0.0000005; }));
    add("a rotation below a millionth", graph_text(r), "rotate", Match::Lacks);
    r.clips[0].rot = 90;
    // Draft switches to nearest-neighbour scaling and turns off smoothing in the rotation.
    r.clips[0].draft = true;
    add("rotation 90 in draft", graph_text(r),
        "scale=iw*1.000000:ih*1.000000:flags=neighbor,rotate=1.570796:c=none:ow=rotw(1.570796):"
        "oh=roth(1.570796):bilinear=0,setpts=PTS+round(",
        Match::Contains);
    add("draft leaves the fit scale alone", graph_text(r), fit + "scale=iw", Match::Contains);
  }
  {
    Request r = one(with([](ExportClip& c) {
      c.kf = KeyTracks{};
      // Unlike the tracks for scale, position and opacity, where one key leaves the static value
      // in force, a single rotation key is used.
      c.kf->rot = keys({{0, 45}});
    }));
    add("a rot track of one key turns by it", graph_text(r),
        "rotate=0.785398:c=none:ow=rotw(0.785398):oh=roth(0.785398),", Match::Contains);
    r.clips[0].at = 1;
    // The output size of rotate is worked out once for the whole stream, so it takes the largest
    // angle by absolute value: -90 degrees gives 1.570796. The angle itself still runs from 0 to
    // -1.570796.
    r.clips[0].kf->rot = keys({{1, 0}, {2, -90}});
    add("a rot track sizes the frame for its widest angle", graph_text(r),
        "rotate=0.000000+clip((t-0.0000)/1.0000\\,0\\,1)*-1.570796:c=none:ow=rotw(1.570796):oh="
        "roth(1.570796),",
        Match::Contains);
  }
  // An opacity of 0.9995 counts as full and writes no filter; one below zero is raised to 0.
  for (auto [opacity, want, m] :
       {std::tuple{0.9995, std::string("colorchannelmixer"), Match::Lacks},
        {-0.2, std::string("colorchannelmixer=aa=0.0000,setpts=PTS+round("), Match::Contains},
        {0.5, std::string("colorchannelmixer=aa=0.5000,setpts=PTS+round("), Match::Contains}}) {
    Request r = one(with([&](ExportClip& c) { c.opacity = opacity; }));
    add("opacity " + std::to_string(opacity), graph_text(r), want, m);
  }
  {
    Request r = one(with([](ExportClip& c) {
      c.opacity = 0.5;
      c.kf = KeyTracks{};
      c.kf->opacity = keys({{0, 0.2}});
    }));
    add("an opacity track of one key leaves the static opacity", graph_text(r),
        "colorchannelmixer=aa=0.5000,", Match::Contains);
    // With two keys the mask carries the opacity, and the static 0.5 is dropped rather than
    // multiplied in.
    r.clips[0].kf->opacity = keys({{0, 0.2}, {1, 1}});
    add("two opacity keys: the mask does it", graph_text(r), "colorchannelmixer", Match::Lacks);
  }
  {
    // The start is held at 0 but the length stays 5, so the clip ends before the fade does: at 2 s
    // each of the two passes leaves 0.6 of the alpha, together 0.36.
    Request r = one(with([](ExportClip& c) { c.fade_out = 5; }));
    add("a fade longer than the clip starts at 0", graph_text(r),
        "fade=t=out:st=0.0000:d=5.0000:alpha=1,fade=t=out:st=0.0000:d=5.0000:alpha=1,setpts=PTS+"
        "round(",
        Match::Contains);
  }
  {
    // The source's own 4 pixels a side widen the fit box to 1928 by 1088. The remaining 10 - 4 = 6
    // are added as clear padding on each side.
    Request r = one(with([](ExportClip& c) { c.room = 10, c.src_room = 4; }));
    add("room beyond the source's: fit box and margin", graph_text(r),
        "format=rgba,scale=1928:1088:force_original_aspect_ratio=decrease,pad=iw+12:ih+12:6:6:"
        "color=0x00000000,scale=iw",
        Match::Contains);
  }
  {
    // The fit box doubles and the scale halves to 0.5 / 2 = 0.25, so the size on screen is
    // unchanged. Effects turn this off and see the picture at the normal size.
    Request r = one(with([](ExportClip& c) { c.src_ss = 2, c.scale = 0.5; }));
    add("supersampling 2", graph_text(r),
        "format=rgba,scale=3840:2160:force_original_aspect_ratio=decrease,scale=iw*0.250000:ih*"
        "0.250000,",
        Match::Contains);
    r.clips[0].fx = "hflip,";
    add("supersampling off with effects", graph_text(r),
        fit + "hflip,scale=iw*0.500000:ih*0.500000,", Match::Contains);
  }
  {
    // Segments count from two upwards. With one, the clip's own fx is used and the segment's is
    // not.
    Request r = one(with([](ExportClip& c) {
      c.fx = "hflip,";
      c.fx_segs = {{0, 1, "", "vflip,"}};
    }));
    add("one effect segment is ignored", graph_text(r),
        fit + "hflip,scale=iw*1.000000:ih*1.000000,", Match::Contains);
    add("one effect segment: no split", graph_text(r), "split", Match::Lacks);
  }
  {
    Request r = one(with([](ExportClip& c) {
      c.scale = 0.5;
      c.kf = KeyTracks{};
      c.kf->scale = keys({{0, 2}});
    }));
    add("a scale track of one key: the static scale", graph_text(r),
        "scale=iw*0.500000:ih*0.500000,", Match::Contains);
    // Keys at 1 and 3 on a clip placed at 0.5 become clip times 0.5 and 2.5, a ramp of 2 s. The
    // scale track drives both axes until the height has a value of its own; a track for the height
    // then wins over the static 0.7.
    r.clips[0].at = 0.5;
    r.clips[0].kf->scale = keys({{1, 1}, {3, 2}});
    add("a scale track: per-frame expression in clip time, for both axes", graph_text(r),
        "scale=w=iw*(1.000000+clip((t-0.5000)/2.0000\\,0\\,1)*1.000000):h=ih*(1.000000+clip(("
        "t-0.5000)/2.0000\\,0\\,1)*1.000000):eval=frame,",
        Match::Contains);
    r.clips[0].scale_y = 0.7;
    add("a scale track with a height of its own", graph_text(r),
        "*1.000000):h=ih*(0.700000):eval=frame,", Match::Contains);
    r.clips[0].kf->scaleY = keys({{1, 1}, {2, 3}});
    add("both tracks", graph_text(r),
        "*1.000000):h=ih*(1.000000+clip((t-0.5000)/1.0000\\,0\\,1)*2.000000):eval=frame,",
        Match::Contains);
  }
  {
    // An effect that reads pictures needs a frame of known size, so the head is padded to the
    // exact box, 1920 + 2 * 2 = 1924 wide. The picture's statement comes before the clip's chain.
    Request r = one(with([](ExportClip& c) {
      c.imgs = {{"lg", "/m/logo.png"}};
      c.fx = "[lg]overlay,";
      c.room = 2;
      c.src_room = 2;
    }));
    add("padded form: the head ends on the fit box", graph_text(r),
        "[lg];[1:v]setpts=(PTS-STARTPTS)/1.000000,fps=30,format=rgba,scale=1924:1084:force_"
        "original_aspect_ratio=decrease,pad=1924:1084:(ow-iw)/2:(oh-ih)/2:color=0x00000000,[lg]"
        "overlay,scale=iw*1.000000:ih*1.000000,setpts=PTS+round(",
        Match::Contains);
  }
  {
    Request r = one(with([](ExportClip& c) {
      c.room = 1;
      c.src_room = 1;
      // The third field of a segment belongs to the fx_pre chain and the fourth to the fx chain. A
      // segment with an empty effect still gets its branch, so that the parts keep their lengths.
      // The cut at 1 s is made half a frame early, 1 - 1/60 = 0.9833, which keeps the frame at 1.0
      // clear of the edge. The first part starts at 0 and the last has no end. Each branch closes
      // on the same size, format, rate and time base, so concat can join them.
      c.fx_segs = {{0, 1, "", "hflip,"}, {1, 2, "eq=gamma=2,", ""}};
    }));
    const std::string frame =
        "pad=w=max(iw\\,1922):h=max(ih\\,1082):x=(ow-iw)/2:y=(oh-ih)/2:color=0x00000000,crop="
        "1922:1082,setsar=1,format=rgba,fps=30,settb=1/90000";
    add("two effect segments: both chains split by time on the effect frame", graph_text(r),
        "pad=1922:1082:(ow-iw)/2:(oh-ih)/2:color=0x00000000,split=2[fxb0s0i][fxb0s1i];[fxb0s0i]"
        "trim=start=0.0000:end=0.9833,setpts=PTS-STARTPTS," +
            frame + "[fxb0s0];[fxb0s1i]trim=start=0.9833,setpts=PTS-STARTPTS,eq=gamma=2," + frame +
            "[fxb0s1];[fxb0s0][fxb0s1]concat=n=2:v=1:a=0,split=2[fxa0s0i][fxa0s1i];[fxa0s0i]trim="
            "start=0.0000:end=0.9833,setpts=PTS-STARTPTS,hflip," +
            frame + "[fxa0s0];[fxa0s1i]trim=start=0.9833,setpts=PTS-STARTPTS," + frame +
            "[fxa0s1];[fxa0s0][fxa0s1]concat=n=2:v=1:a=0,scale=iw*1.000000:ih*1.000000," + delay0,
        Match::Contains);
  }

  // ---- Timing chains.
  {
    ExportClip c = video();
    // The input has already been sought to second 10, so source 10 is time 0 in the stream. The
    // trim window runs from a quarter of a source frame before the span, here held at 0, to three
    // quarters after it: 2 + 0.03 at 25 fps. The last frame is cloned and then trimmed, so the
    // part lasts exactly 2 s.
    c.remap = {{0, 2, 10, 12}};
    c.in = 10;
    add("remap forward", joined(ffmpeg::remap_chain(c, 3, 4, 25), ";"),
        "[4:v]split=1[rm3_0];[rm3_0]trim=start=0.000000:end=2.030000,settb=1/1000000,setpts="
        "max(0\\,(round((PTS-STARTPTS)*TB*25)/25+(0.000000))*1.000000-0.0001)/"
        "TB,fps=25:round=up,tpad=stop_"
        "mode=clone:stop_duration=2.000000,trim=duration=2.000000,setpts=PTS-STARTPTS[rs3_0];"
        "[rs3_0]null[rmc3]");
    c.in = 0;
    // The source does not move, so one frame near second 5 is picked and cloned for the whole
    // span.
    c.remap = {{0, 1, 5, 5}};
    add("remap held", joined(ffmpeg::remap_chain(c, 0, 1, 25), ";"),
        "[1:v]split=1[rm0_0];[rm0_0]trim=start=4.990000:end=5.030000,select=eq(n\\,0),setpts=PTS-"
        "STARTPTS,fps="
        "25:round=up,tpad=stop_mode=clone:stop_duration=1.000000,trim=duration=1.000000,setpts="
        "PTS-STARTPTS[rs0_0];[rs0_0]null[rmc0]");
    // At the source's 50 fps the same margins are 0.005 and 0.015, which gives 0.995 to 2.015. The
    // second span lasts 0.01 s, less than a frame at 25 fps, so it is raised to 0.04 s and its
    // source second is squeezed by 0.040000.
    c.remap = {{0, 1, 2, 1}, {1, 1.01, 3, 4}};
    c.untagged = true;
    c.remap_fps = 50;
    add("remap backward, then a span shorter than a frame",
        joined(ffmpeg::remap_chain(c, 0, 1, 25), ";"),
        "[1:v]scale=in_color_matrix=bt709,format=rgba,split=2[rm0_0][rm0_1];[rm0_0]trim=start=0."
        "995000:end=2.015000,setpts=PTS-STARTPTS,reverse,settb=1/"
        "1000000,setpts=max(0\\,(round((PTS-"
        "STARTPTS)*TB*50)/50+(-0.020000))*1.000000+0.0001)/"
        "TB,fps=25:round=up,tpad=stop_mode=clone:stop_"
        "duration=1.000000,trim=duration=1.000000,setpts=PTS-STARTPTS[rs0_0];[rm0_1]trim=start=2."
        "995000:end=4.015000,settb=1/1000000,setpts=max(0\\,(round((PTS-STARTPTS)*TB*50)/"
        "50+(0.000000))*0."
        "040000-0.0001)/TB,fps=25:round=up,tpad=stop_mode=clone:stop_duration=0.040000,trim="
        "duration=0.040000,setpts=PTS-STARTPTS[rs0_1];[rs0_0][rs0_1]concat=n=2:v=1:a=0[rmc0]");
  }
  using P = std::array<double, 2>;
  // The helper returns nothing when there are too few points to make a slope; "none" stands for
  // that in the table.
  auto ramp = [](std::vector<P> p) { return ffmpeg::remap_expr(p).value_or("none"); };
  add("ramp: one slope", ramp({P{0, 0}, P{2, 4}}), "2.000000*max(0\\,(T-STARTT)-0.000000)");
  add("ramp: an unchanged slope adds nothing", ramp({P{0, 0}, P{1, 1}, P{2, 2}}),
      "1.000000*max(0\\,(T-STARTT)-0.000000)");
  add("ramp: a change of slope", ramp({P{0, 0}, P{1, 1}, P{2, 3}}),
      "1.000000*max(0\\,(T-STARTT)-0.000000)+1.000000*max(0\\,(T-STARTT)-1.000000)");
  add("ramp: one point", ramp({P{0, 0}}), "none");
  // The offset is taken from each key's time and the factor multiplies each value. Tracks whose
  // values don't change collapse to a plain number. An offset past the first key gives a negative
  // time, written as t--0.5000.
  auto kf = [](std::vector<Keyframe> k, double offset = 0, double factor = 1) {
    return ffmpeg::keyframe_expr(k, offset, factor, "t").value_or("none");
  };
  add("keys: two", kf(keys({{1, 0}, {3, 10}})),
      "0.000000+clip((t-1.0000)/2.0000\\,0\\,1)*10.000000");
  add("keys: one", kf(keys({{0, 5}})), "5.000000");
  add("keys: no change", kf(keys({{0, 5}, {2, 5}})), "5.000000");
  add("keys: none", kf({}), "none");
  add("keys: shifted past zero, scaled", kf(keys({{0, 1}, {1, 2}}), 0.5, 2),
      "2.000000+clip((t--0.5000)/1.0000\\,0\\,1)*2.000000");
  // Up to 60 terms stay flat; beyond that they go into brackets of 50, and the brackets are
  // grouped again by the same rule.
  auto sum = [](std::size_t n) {
    std::vector<std::string> t;
    for (std::size_t i = 0; i < n; ++i) t.push_back("a" + std::to_string(i));
    return ffmpeg::sum_expr(t);
  };
  add("sum of 60: flat", sum(60), names(0, 60));
  add("sum of 61: 50 and 11", sum(61), "(" + names(0, 50) + ")+(" + names(50, 61) + ")");
  {
    std::vector<std::string> groups;
    // 3001 terms make 60 full groups and one holding just a3000. That is 61 groups, one over the
    // limit, so they are split once more into 50 and 11.
    for (std::size_t i = 0; i < 3001; i += 50)
      groups.push_back("(" + names(i, std::min<std::size_t>(i + 50, 3001)) + ")");
    std::vector<std::string> first(groups.begin(), groups.begin() + 50);
    std::vector<std::string> rest(groups.begin() + 50, groups.end());
    add("sum of 3001: 61 groups grouped again", sum(3001),
        "(" + joined(first, "+") + ")+(" + joined(rest, "+") + ")");
  }

  // ---- Masks, placement and stacking.
  const std::string place =
      "overlay=x=(1920-w)/2+0.00:y=(1080-h)/2+0.00:eof_action=pass:format=rgb";
  // Pieces shared by the rows below: the clear canvas, the start of clip 0's chain, its end, and
  // the fit that pads to the full frame. They hold for a clip with no room, no scaling and no
  // movement.
  const std::string clear = "color=c=black@0.0:s=1920x1080:r=30:d=10.0000,format=rgba";
  const std::string head0 = "[1:v]setpts=(PTS-STARTPTS)/1.000000,fps=30,";
  const std::string tail0 = "scale=iw*1.000000:ih*1.000000," + delay0;
  const std::string padded_fit =
      "format=rgba,scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:"
      "(oh-ih)/2:color=0x00000000,";
  {
    Request r = one(with([](ExportClip& c) { c.y = 12.5; }));
    add("placement: centred, then moved", graph_text(r),
        "[0:v][v0]overlay=x=(1920-w)/2+0.00:y=(1080-h)/2+12.50:eof_action=pass:format=rgb[o0]",
        Match::Contains);
    add("the composite is mapped", args_text_all(r), "-map [o0]", Match::Contains);
    // The sign follows the fixed plus, so -3.256 is written as +-3.26.
    r.clips[0].x = -3.256;
    r.clips[0].kf = KeyTracks{};
    r.clips[0].kf->x = keys({{0, 100}});
    add("an x track of one key: the static x", graph_text(r),
        "overlay=x=(1920-w)/2+-3.26:y=(1080-h)/2+12.50:", Match::Contains);
    r.clips[0].kf->x = keys({{1, 0}, {2, 100}});
    // Equal values collapse to the constant 5.000000, and because the track has two keys it
    // replaces the static 12.50.
    r.clips[0].kf->y = keys({{0, 5}, {1, 5}});
    add("an x track of two keys: its expression in export time", graph_text(r),
        "overlay=x=(1920-w)/2+0.000000+clip((t-1.0000)/1.0000\\,0\\,1)*100.000000:y=(1080-h)/2+"
        "5.000000:eof_action",
        Match::Contains);
  }
  {
    // The padded picture is split into a colour copy, mkA0, and a copy for the mask. The clip's
    // own alpha, mkS0, is multiplied by the matte and then by the opacity mask, so areas that were
    // clear stay clear, and alphamerge puts the result back on the colour copy. With one mask a
    // single multiply is left, and it writes mkK0 rather than mkO0.
    Request r = one(with([](ExportClip& c) {
      c.matte = "/m/m.png";
      c.kf = KeyTracks{};
      c.kf->opacity = keys({{0, 0}, {1, 1}});
    }));
    add("matte and opacity mask: two multiplies, the second reading the first", graph_text(r),
        head0 + padded_fit +
            "split[mkA0][mkB0];[mkB0]format=rgba,alphaextract,format=gray[mkS0];[2:v]scale=1920:"
            "1080,format=rgba,alphaextract,format=gray[mkM0];[mkS0][mkM0]blend=all_mode=multiply:"
            "shortest=1,format=gray[mkK0];[mkK0][opk0]blend=all_mode=multiply:shortest=1,format="
            "gray[mkO0];[mkA0][mkO0]alphamerge=shortest=1," +
            tail0 + ";[0:v][v0]" + place + "[o0]",
        Match::Contains);
    r.clips[0].matte.reset();
    add("an opacity mask alone: one multiply into mkK", graph_text(r),
        "[mkS0][opk0]blend=all_mode=multiply:shortest=1,format=gray[mkK0];[mkA0][mkK0]"
        "alphamerge=shortest=1," +
            tail0,
        Match::Contains);
    // Without masks there is no split, and the head and tail join with a comma into a single
    // statement. The effect picture is there to keep the padded fit in use.
    r.clips[0].kf.reset();
    r.clips[0].imgs = {{"lg", "/m/lg.png"}};
    r.clips[0].fx = "[lg]overlay,";
    add("no masks: head and tail as one statement", graph_text(r),
        "[2:v]format=rgba,scale=1920:1080[lg];" + head0 + padded_fit + "[lg]overlay," + tail0 +
            ";[0:v][v0]" + place + "[o0]");
  }
  {
    Request r = one(with([](ExportClip& c) {
      c.room = 10;
      c.src_room = 10;
      c.matte_segs = {{0, 1, "/m/a.png"}, {1, 2, " "}, {2, 3, "/m/b.png"}};
      c.kf = KeyTracks{};
      c.kf->opacity = keys({{0, 0}, {1, 1}});
    }));
    // The head is 1920 + 2 * 10 = 1940 wide and 1100 high. blend needs both inputs at one size, so
    // the mattes are scaled to the frame and then padded by the same 10 pixels. The opacity mask,
    // which has no content to line up, is simply scaled to 1940 by 1100.
    const std::string margin = "format=rgba,pad=1940:1100:10:10:color=0x00000000,";
    add("room: matte segments get a clear margin as wide", graph_text(r),
        "[2:v]scale=1920:1080," + margin +
            "trim=start=0.0000:end=0.9833,setpts=PTS-STARTPTS[mkM0P0];[3:v]scale=1920:1080," +
            margin +
            "trim=start=1.9833,setpts=PTS-STARTPTS[mkM0P1];[mkM0P0][mkM0P1]concat=n=2:v=1:a=0,"
            "alphaextract,format=gray[mkM0]",
        Match::Contains);
    add("room: the opacity mask at the head's size", graph_text(r), ",scale=1940:1100[opk0]",
        Match::Contains);
    r.clips[0].matte_segs.clear();
    r.clips[0].matte = "/m/m.png";
    add("room: a matte picture gets the margin too", graph_text(r),
        "[2:v]scale=1920:1080," + margin + "alphaextract,format=gray[mkM0]", Match::Contains);
  }
  {
    Request r;
    // The source clip has no reader, so its output ends in a sink. Composite labels carry the
    // clip's index, which is why the next clip reads the bare base and still writes o1.
    r.clips = {with([](ExportClip& c) { c.matte_only = true; }), video()};
    add("an unused matte source: a sink, and the next clip on the base", graph_text(r),
        delay0 + ";[v0]nullsink;[2:v]", Match::Contains);
    add("an unused matte source: no o0", graph_text(r), "[o0]", Match::Lacks);
    add("an unused matte source: the next clip writes o1", graph_text(r),
        "[0:v][v1]" + place + "[o1]", Match::Contains);
    r.adjust = {ExportAdjust{}};
    r.adjust[0].after = 1;
    r.adjust[0].only = {0};
    add("an unused matte source after its copy for a layer", graph_text(r),
        "[v0]split[vm0_0][vs0_0];[trkb0][vs0_0]" + place + "[trk0_0];[vm0_0]nullsink",
        Match::Contains);
  }
  {
    Request r;
    // The source is placed once on a clear canvas, with its own x of 4, and split per user, since
    // a label can be read one time. Each user is placed on a canvas of its own, its alpha is
    // multiplied by the matte, and the result goes on at 0:0 because the layer already has the
    // frame's size.
    r.clips = {with([](ExportClip& c) { c.matte_only = true, c.x = 4; }), with([](ExportClip& c) {
                 c.trkmat = TrkMat{0, "alphaextract"};
               }),
               with([](ExportClip& c) {
                 c.trkmat = TrkMat{0, "format=gray"};
               })};
    const std::string place0 =
        "overlay=x=(1920-w)/2+4.00:y=(1080-h)/2+0.00:eof_action=pass:format=rgb";
    add("a source with two users: placed once, split in two", graph_text(r),
        clear + "[tmbg0];[tmbg0][v0]" + place0 + "[tmp0];[tmp0]split=2[tmu0_0][tmu0_1]",
        Match::Contains);
    add("the first user: matted by its copy of the source", graph_text(r),
        clear + "[tmcbg1];[tmcbg1][v1]" + place +
            "[tmpl1];[tmpl1]split[tmc1][tma1];[tma1]format=rgba,alphaextract,format=gray[tms1];["
            "tmu0_0]alphaextract[tmm1];[tms1][tmm1]blend=all_mode=multiply:shortest=1,format="
            "gray[tmk1];[tmc1][tmk1]alphamerge[tmv1];[0:v][tmv1]overlay=0:0:eof_action=pass:"
            "format=rgb[o1]",
        Match::Contains);
    add("the second user reads the second copy", graph_text(r), "[tmu0_1]format=gray[tmm2];",
        Match::Contains);
    r.clips.pop_back();
    add("one user: a null, no split", graph_text(r), "[tmp0]null[tmu0_0]", Match::Contains);
    // A statement must hold at least one filter, so an empty one is written as null. A filter that
    // ends in a comma gets a null after it for the same reason.
    r.clips[1].trkmat->filter = "";
    add("an empty matte filter is a null", graph_text(r), "[tmu0_0]null[tmm1]", Match::Contains);
    r.clips[1].trkmat->filter = "alphaextract,";
    add("a matte filter ending in a comma", graph_text(r), "[tmu0_0]alphaextract,null[tmm1]",
        Match::Contains);
    r.clips[1].trkmat->filter = "alphaextract";
    // The matted layer is already a full frame, so the blend reads tmv1 directly instead of
    // placing the clip on another canvas.
    r.clips[1].blend = "screen";
    add("a blended user: no canvas of its own, the blend reads the matted layer", graph_text(r),
        "[tmc1][tmk1]alphamerge[tmv1];[tmv1]split[bplc1][bpla1];", Match::Contains);
    add("a blended user: no bbg", graph_text(r), "bbg", Match::Lacks);
  }
  // A track matte needs a video source inside the list that is marked matte_only, and a user that
  // is not a source itself. Each case breaks one of these conditions.
  for (auto [name, change] : std::vector<std::pair<std::string, std::function<void(Request&)>>>{
           {"a source without matte_only", [](Request& r) { r.clips[0].matte_only = false; }},
           {"a source past the list", [](Request& r) { r.clips[1].trkmat->src = 2; }},
           {"a source that is audio", [](Request& r) { r.clips[0].kind = "audio"; }},
           {"a user that is itself a source", [](Request& r) { r.clips[1].matte_only = true; }},
       }) {
    Request r;
    r.clips = {with([](ExportClip& c) { c.matte_only = true; }), with([](ExportClip& c) {
                 c.trkmat = TrkMat{0, "alphaextract"};
               })};
    change(r);
    add("no track matte: " + name, graph_text(r), "tmu", Match::Lacks);
  }
  {
    Request r;
    // The named clip stays visible because it is not marked, and its user is drawn as if it named
    // no matte.
    r.clips = {video(), with([](ExportClip& c) { c.trkmat = TrkMat{0, "alphaextract"}; })};
    add("a named clip without matte_only is stacked, and so is its user", graph_text(r),
        "[0:v][v0]" + place + "[o0];[2:v]", Match::Contains);
    add("...the user plainly", graph_text(r), "[o0][v1]" + place + "[o1]", Match::Contains);
  }
  {
    // Once premultiplied, clear areas of the layer are zero and add nothing, so one blend is
    // enough and no mask is needed afterwards.
    Request r = one(with([](ExportClip& c) { c.blend = "addition"; }));
    add("blend addition: premultiplied, the layer first", graph_text(r),
        delay0 + ";" + clear + "[bbg0];[bbg0][v0]" + place +
            "[bpl0];[bpl0]premultiply=inplace=1[bplp0];[bplp0][0:v]blend=all_mode=addition:"
            "shortest=1[o0]",
        Match::Contains);
    add("blend addition: no split", graph_text(r), "split", Match::Lacks);
    add("blend addition: no alphamerge", graph_text(r), "alphamerge", Match::Lacks);
    // The short path compares the name exactly, so a capital letter leads to the general one.
    // There the layer is blended with one copy of the composite, the layer's alpha is put on the
    // mix, and the mix is laid over the second, untouched copy. Outside the layer the composite
    // therefore stays as it was.
    r.clips[0].blend = "Addition";
    add("blend Addition: the general path, the name as sent", graph_text(r),
        "[bpl0]split[bplc0][bpla0];[bpla0]alphaextract,format=gray[bplm0];[0:v]split[bacc0]["
        "bund0];[bplc0][bacc0]blend=all_mode=Addition:shortest=1[bmix0];[bmix0][bplm0]"
        "alphamerge[bmixa0];[bund0][bmixa0]overlay=0:0:eof_action=pass:format=rgb[o0]",
        Match::Contains);
    r.clips[0].blend = "";
    add("an empty blend: plain overlay", graph_text(r), "[0:v][v0]" + place + "[o0]",
        Match::Contains);
    add("an empty blend: no canvas", graph_text(r), "bbg", Match::Lacks);
  }

  // ---- Adjustment layers.
  auto layer = [](std::uint64_t after, std::vector<std::uint64_t> only = {},
                  std::uint64_t before = 0) {
    // The value after says how many clips lie below the layer, only lists the clips it acts on,
    // and before says at which count the composite is saved. The window is 0 to 1 s.
    ExportAdjust a;
    a.after = after;
    a.at = 0;
    a.dur = 1;
    a.fx = "hue=s=0,";
    a.only = std::move(only);
    a.before = before;
    return a;
  };
  // An effect may change the picture's size, so its output is cropped and then padded back to the
  // frame.
  auto effect = [](std::string j, std::string from) {
    return "[" + from +
           "]format=rgba,hue=s=0,crop=min(iw\\,1920):min(ih\\,1080),pad=1920:1080:(ow-"
           "iw)/2:(oh-ih)/2:color=0x00000000[adjf" +
           j + "]";
  };
  const std::string window = "enable='between(t,0.0000,1.0000)'";
  // The expected text of a layer over everything below it: one copy stays untouched, the other
  // gets the effect and is laid on top within the time window.
  auto whole = [&](std::string j, std::string under) {
    return "[" + under + "]split[adjo" + j + "][adjp" + j + "];" + effect(j, "adjp" + j) +
           ";[adjo" + j + "][adjf" + j + "]overlay=0:0:format=rgb:" + window + "[adj" + j + "]";
  };
  {
    Request r;
    r.clips = {video(), video()};
    r.adjust = {layer(0), layer(1)};
    add("layers at 0 and 1: the base, then the first clip", graph_text(r),
        whole("0", "0:v") + ";[1:v]", Match::Contains);
    add("layers at 0 and 1: clip 0 onto adj0, clip 1 onto adj1", graph_text(r),
        "[adj0][v0]" + place + "[o0];" + whole("1", "o0") + ";[2:v]", Match::Contains);
    add("layers at 0 and 1: clip 1 onto adj1", graph_text(r), "[adj1][v1]" + place + "[o1]",
        Match::Contains);
    // Labels follow a layer's position in the list, while the place in the graph follows its after
    // value. So adj1 is written before adj0 here.
    r.adjust = {layer(2), layer(1)};
    add("after 2 then 1: each at its own place", graph_text(r),
        "[0:v][v0]" + place + "[o0];" + whole("1", "o0"), Match::Contains);
    add("after 2 then 1: the first after clip 1", graph_text(r),
        "[adj1][v1]" + place + "[o1];" + whole("0", "o1"), Match::Contains);
    // Layer 1 acts on the base; layers 0 and 2 both follow clip 0, and the later one in the list
    // reads the earlier one's output.
    r.adjust = {layer(1), layer(0), layer(1)};
    add("equal afters keep their order", graph_text(r), whole("0", "o0") + ";" + whole("2", "adj0"),
        Match::Contains);
    // Two clips exist, so an after of 7 can't be reached while stacking. Such a layer is applied
    // at the end, and its output is what gets mapped.
    r.adjust = {layer(2), layer(7)};
    add("after beyond the clips: applied after the last", graph_text(r),
        whole("0", "o1") + ";" + whole("1", "adj0"), Match::Contains);
    add("after beyond the clips: the last layer's output is mapped", args_text_all(r),
        "-map [adj1]", Match::Contains);
  }
  {
    Request r;
    r.clips = {video(), with([](ExportClip& c) { c.kind = "audio"; }), video()};
    // The audio clip counts towards after but draws nothing, so the layer at 2 sits directly on
    // o0.
    r.adjust = {layer(2)};
    add("a layer above an audio clip", graph_text(r),
        "[0:v][v0]" + place + "[o0];" + whole("0", "o0") + ";[3:v]", Match::Contains);
    add("a layer above an audio clip: the next clip onto it", graph_text(r),
        "[adj0][v2]" + place + "[o2]", Match::Contains);
  }
  {
    Request r;
    r.clips = {video(), video(), video()};
    // The composite is saved at before, here the bare base. Clips 0 and 2 are drawn twice, once on
    // the composite and once on the layer's clear track. The effect runs on the track alone, the
    // result is laid over the saved composite, and that picture covers the full one during the
    // window. Clip 1 has no copy on the track.
    r.adjust = {layer(3, {0, 2}, 0)};
    add("listed mode: saved at 0, clips 0 and 2 on the track, applied at 3", graph_text(r),
        "[0:v]split=2[pre0][prec0];" + head0, Match::Contains);
    add("listed mode: clip 0 copied", graph_text(r),
        delay0 + ";[v0]split[vm0_0][vs0_0];[trkb0][vs0_0]" + place + "[trk0_0];[prec0][vm0_0]" +
            place + "[o0]",
        Match::Contains);
    add("listed mode: clip 1 not", graph_text(r), "[o0][v1]" + place + "[o1]", Match::Contains);
    add("listed mode: clip 2 onto the track", graph_text(r),
        "[v2]split[vm0_2][vs0_2];[trk0_0][vs0_2]" + place + "[trk0_2];[o1][vm0_2]" + place + "[o2]",
        Match::Contains);
    add("listed mode: the effect over the saved composite", graph_text(r),
        effect("0", "trk0_2") +
            ";[pre0][adjf0]overlay=0:0:format=rgb[adju0];[o2][adju0]overlay=0:"
            "0:format=rgb:" +
            window + "[adj0]",
        Match::Contains);
    // The layer is applied at 3, so a save at 5 would come too late. The effect then runs on the
    // whole composite, and the track's alpha limits it to where the listed clips are.
    r.adjust[0].before = 5;
    add("before never reached: whole mode masked by the track", graph_text(r),
        "[o2]split[adjo0][adjp0];" + effect("0", "adjp0") +
            ";[trk0_2]alphaextract,format=gray[trka0];[adjf0][trka0]alphamerge[adjk0];[adjo0]["
            "adjk0]overlay=0:0:format=rgb:" +
            window + "[adj0]",
        Match::Contains);
    add("before never reached: no save", graph_text(r), "pre0", Match::Lacks);
    r.adjust[0].matte = "/m/am.png";
    add("a matte and a track in whole mode: the masks multiplied", graph_text(r),
        "[trk0_2]alphaextract,format=gray[trka0];[adjm0][trka0]blend=all_mode=multiply:shortest="
        "1,format=gray[adjmm0];[adjf0][adjmm0]alphamerge[adjk0];",
        Match::Contains);
    add("a layer's matte picture: its alpha over the frame", graph_text(r),
        "[4:v]scale=1920:1080,format=rgba,alphaextract,format=gray[adjm0]", Match::Contains);
    // Saving at 2 means after clips 0 and 1, so o1 is split: pre0 is kept and prec2 carries on as
    // the composite. The matte is input 4, after the base and three clips.
    r.adjust[0].before = 2;
    add("a matte in listed mode", graph_text(r),
        "[pre0][adjf0]overlay=0:0:format=rgb[adju0];[4:v]scale=1920:1080,format=rgba,"
        "alphaextract,format=gray[adjm0];[adju0][adjm0]alphamerge[adjk0];[o2][adjk0]overlay=0:0:"
        "format=rgb:" +
            window + "[adj0]",
        Match::Contains);
    add("saved after clip 1", graph_text(r), "[o1]split=2[pre0][prec2];[3:v]", Match::Contains);
    add("saved after clip 1: the next clip on the passed-on composite", graph_text(r),
        "[prec2][vm0_2]", Match::Contains);
    // Layers 0 and 1 both save at 1, and one split serves them: two saved copies plus the one that
    // carries on.
    r.adjust = {layer(3, {0}, 1), layer(3, {1}, 1), layer(3, {2}, 2)};
    add("two layers saved at one place: one split", graph_text(r), "[o0]split=3[pre0][pre1][prec1]",
        Match::Contains);
  }
  {
    Request r;
    r.clips = {video(), video()};
    r.adjust = {layer(1, {0}, 2)};
    add("before past after: no save, whole mode by the track", graph_text(r),
        "[trk0_0]alphaextract,format=gray[trka0];", Match::Contains);
    add("before past after: no save", graph_text(r), "pre0", Match::Lacks);
  }
  // With after at 1, clip 0 is the one clip below the layer, so none of these indexes leaves it
  // anything to act on. The layer is then dropped with its picture and matte, which would
  // otherwise be inputs or labels that nothing reads.
  for (auto [name, only] : std::vector<std::pair<std::string, std::vector<std::uint64_t>>>{
           {"above the layer", {2}},
           {"at the layer", {1}},
           {"an audio clip", {3}},
           {"past the list", {9}},
       }) {
    Request r;
    r.clips = {video(), video(), video(), with([](ExportClip& c) { c.kind = "audio"; })};
    r.adjust = {layer(1, only), layer(2)};
    r.adjust[0].imgs = {{"al", "/m/al.png"}};
    r.adjust[0].matte = "/m/am.png";
    r.adjust[0].fx = "[al]overlay,";
    add("only naming a clip " + name + ": the layer is dropped", graph_text(r), "adj0",
        Match::Lacks);
    add("only naming a clip " + name + ": no track", graph_text(r), "trkb0", Match::Lacks);
    add("only naming a clip " + name + ": no effect picture", args_text(r), "al.png", Match::Lacks);
    add("only naming a clip " + name + ": no matte", args_text(r), "am.png", Match::Lacks);
    // The surviving layer keeps its number 1 even though layer 0 is gone.
    add("only naming a clip " + name + ": the next layer stands", graph_text(r), "[adj1][v2]",
        Match::Contains);
    // The index that can't be used stays in the list and is passed over; clip 0 now gives the
    // layer its track.
    r.adjust[0].only.push_back(0);
    add("only naming a clip " + name + " and clip 0: clip 0 alone on the track", graph_text(r),
        "[trk0_0]", Match::Contains);
    add("only naming a clip " + name + " and clip 0: nothing else", graph_text(r), "vs0_1",
        Match::Lacks);
  }
  // A negative length counts as 0. The end is taken from the start as sent, -1 + 3 = 2, and the
  // start is raised to 0 separately, so the part before zero is lost and not moved.
  for (auto [at, dur, want] : {std::tuple{0.0, -2.0, "between(t,0.0000,0.0000)"},
                               {-1.0, 3.0, "between(t,0.0000,2.0000)"},
                               {1.25, 0.5, "between(t,1.2500,1.7500)"}}) {
    Request r;
    r.adjust = {layer(0)};
    r.adjust[0].at = at;
    r.adjust[0].dur = dur;
    add(std::string("the window ") + want, graph_text(r), want, Match::Contains);
  }
  {
    Request r;
    r.adjust = {layer(0)};
    // There are no clips, so the two usable pictures are inputs 1 and 2. The cuts at 1 and 2 are
    // again made half a frame early.
    r.adjust[0].matte_segs = {{0, 1, "/m/s1.png"}, {1, 2, ""}, {2, 3, "/m/s2.png"}};
    add("a layer's segmented matte in export time", graph_text(r),
        "[1:v]scale=1920:1080,format=rgba,trim=start=0.0000:end=0.9833,setpts=PTS-STARTPTS["
        "adjm0P0];[2:v]scale=1920:1080,format=rgba,trim=start=1.9833,setpts=PTS-STARTPTS[adjm0P1]"
        ";[adjm0P0][adjm0P1]concat=n=2:v=1:a=0,alphaextract,format=gray[adjm0];[adjf0][adjm0]"
        "alphamerge[adjk0]",
        Match::Contains);
  }
  {
    // The helpers by themselves.
    std::vector<ExportAdjust> layers = {layer(3, {1}, 3), layer(3), layer(3, {0}, 3)};
    ffmpeg::AdjustLayers a;
    a.layers = layers;
    // The layer at index 1 has no track, so it has nothing to save for and gets no copy.
    a.track = {"t0", std::nullopt, "t2"};
    a.saved.resize(3);
    a.applied.resize(3);
    std::vector<std::string> statements;
    std::string current = "base";
    ffmpeg::adjust_chain(a, 3, statements, current);
    add("save at 3: one split for layers 0 and 2",
        joined(statements, ";") + " " + current + " " + a.saved[0].value_or("-") + " " +
            a.saved[1].value_or("-") + " " + a.saved[2].value_or("-"),
        "[base]split=3[pre0][pre2][prec3] prec3 pre0 - pre2");
    // The labels stored in saved mark the work as done, so a second call at the same place must
    // not split again.
    ffmpeg::adjust_chain(a, 3, statements, current);
    add("save at 3 again: nothing", std::to_string(statements.size()), "1");

    std::vector<ffmpeg::MatteInput> one = {{0.5, 1, 7}};
    statements.clear();
    // At rate 0 there is no half frame to take off, so the start stays at exactly 0.5000. A single
    // segment is also the last one, so it has no end, and it still goes through concat.
    ffmpeg::matte_chain(statements, one, 64, 36, "L", 0);
    add("matte chain of one segment at rate 0", joined(statements, ";"),
        "[7:v]scale=64:36,format=rgba,trim=start=0.5000,setpts=PTS-STARTPTS[LP0];[LP0]concat=n=1:"
        "v=1:a=0,alphaextract,format=gray[L]");
  }

  // ---- Graph helpers.
  {
    std::vector<std::string> inputs = {"/m/already.png"}, statements;
    // The list already holds one input and the offset is 5, so the new pictures are read as 6, 7
    // and 8. The sequence is recorded under 3, its position in the list without the offset. Blank
    // labels and empty paths add neither an input nor a statement.
    ffmpeg::SequenceTable table;
    std::vector<FxImage> imgs = {{" ", "/m/x.png"},
                                 {"lut", "/m/lut.cube.png", true},
                                 {"at", "/m/atlas.png", false, true},
                                 {"s", "/m/s_%03d.png", false, false, 24, 1},
                                 {"n", ""}};
    ffmpeg::fx_image_inputs(imgs, inputs, statements, table, 5, 64, 36);
    add("pictures: inputs", joined(inputs, " "),
        "/m/already.png /m/lut.cube.png /m/atlas.png /m/s_%03d.png");
    add("pictures: labels", joined(statements, ";"),
        "[6:v]format=rgba[lut];[7:v]format=rgba[at];[8:v]format=rgba,scale=64:36[s]");
    add("pictures: sequences",
        std::to_string(table.size()) + " " + std::to_string(table.begin()->first) + " " +
            ffmpeg::shortest_text(table.begin()->second.fps) + " " +
            std::to_string(table.begin()->second.start),
        "1 3 24 1");
  }
  add("scale: static, divided", ffmpeg::scale_expr({}, {}, 0.5, 0.5, ":flags=neighbor", 2),
      "scale=iw*0.250000:ih*0.250000:flags=neighbor");
  // When one axis has an expression the other is written in the same form with its static number,
  // and the divisor applies to both.
  add("scale: one expression, divided", ffmpeg::scale_expr("X", {}, 1, 0.5, "", 3),
      "scale=w=iw*(X)/3:h=ih*(0.500000)/3:eval=frame");
  add("scale: two expressions", ffmpeg::scale_expr("X", "Y", 1, 1, "", 1),
      "scale=w=iw*(X):h=ih*(Y):eval=frame");
  // 2.00005 is stored as a double slightly below that value and so rounds down to 2.0000, while
  // 2.00015 rounds up.
  for (auto [seconds, want] :
       {std::pair{1.25, "1.2500"}, {2.00005, "2.0000"}, {2.00015, "2.0002"}}) {
    std::vector<std::string> statements, labels = {"[pc0]"};
    ffmpeg::gap_segment("0xFF0000", 64, 36, 29.97, seconds, 1, statements, labels);
    add("gap of " + std::to_string(seconds), joined(statements, ";") + " " + joined(labels, ""),
        "color=c=0xFF0000:s=64x36:r=29.97:d=" + std::string(want) +
            ",format=yuv420p,setsar=1[pg1] [pc0][pg1]");
  }
  {
    // The middle segment has no effect but keeps its branch, running from 0.9833 to 1.9833. At
    // rate 0 the cuts fall exactly on 1 and 2, with no division by zero.
    std::vector<ffmpeg::TimedFx> spans = {{0, 1, "hflip,"}, {1, 2, ""}, {2, 3, "vflip,"}};
    const std::string frame =
        "pad=w=max(iw\\,64):h=max(ih\\,36):x=(ow-iw)/2:y=(oh-ih)/2:color=0x00000000,crop=64:36,"
        "setsar=1,format=rgba,fps=30,settb=1/90000";
    add("three effect segments", ffmpeg::fx_seg_chain("fxa0", spans, 64, 36, 30),
        "split=3[fxa0s0i][fxa0s1i][fxa0s2i];[fxa0s0i]trim=start=0.0000:end=0.9833,setpts=PTS-"
        "STARTPTS,hflip," +
            frame + "[fxa0s0];[fxa0s1i]trim=start=0.9833:end=1.9833,setpts=PTS-STARTPTS," + frame +
            "[fxa0s1];[fxa0s2i]trim=start=1.9833,setpts=PTS-STARTPTS,vflip," + frame +
            "[fxa0s2];[fxa0s0][fxa0s1][fxa0s2]concat=n=3:v=1:a=0,");
    add("effect segments at rate 0: no half frame", ffmpeg::fx_seg_chain("L", spans, 64, 36, 0),
        "[Ls1i]trim=start=1.0000:end=2.0000,", Match::Contains);
  }
  add("fixed decimals round the exact double", ffmpeg::fixed_text(2.00005, 4), "2.0000");
  return g;
}

TEST(ExportGraphText, GoldenTable) {
  media_test::expect_golden(golden_cases());
}

// The check names the first label or filter that ffmpeg would refuse.
TEST(ExportGraphText, CheckGraphNamesTheFault) {
  struct Case {
    std::string graph;
    std::vector<std::string> maps;
    std::string fault;  // empty: the graph is sound
  };
  // A sound graph reads each label exactly once, counting -map as a reader, and gives each filter
  // the number of inputs and outputs it needs. In the third case the split's last output has no
  // label because it runs straight on into null. A stream of an input, such as 1:a, may be mapped
  // without a label in the graph.
  const std::vector<Case> cases = {
      {"[0:v]null[a];[a][1:v]overlay[b]", {"[b]"}, ""},
      {"color=c=red[a];[a]split[b][c];[b][c]blend=all_mode=multiply,format=gray[d]", {"[d]"}, ""},
      {"[0:v]split=3[a][b],null[c];[a]nullsink;[b][c]overlay[d]", {"[d]", "1:a"}, ""},
      {"[0:v]null[a];[1:v]null[a];[a]null[b]", {"[b]"}, "a"},
      {"[0:v]null[a];[a]null[b];[a]null[c]", {"[b]", "[c]"}, "a"},
      {"[0:v]null[a];[a]null[b]", {"[a]", "[b]"}, "a"},
      {"[x]null[b]", {"[b]"}, "x"},
      {"[0:v]null[a];[0:v]null[b]", {"[b]"}, "a"},
      {"[0:v]null[a]", {"[a]", "[z]"}, "z"},
      {"[2:v]null[a]", {"[a]"}, "2:v"},
      {"[0:v]split=3[a][b];[a][b]overlay[c]", {"[c]"}, "split"},
      {"[0:v]split[a][b][c];[a][b]overlay[d];[c]nullsink", {"[d]"}, "split"},
      {"[0:v]overlay[a]", {"[a]"}, "overlay"},
      {"[0:v][1:v][0:v]concat=n=2:v=1:a=0[a]", {"[a]"}, "concat"},
      {"[0:v]null", {}, "null"},
      {"[0:v]null,", {}, "null"},
      {"scale=2:2[a]", {"[a]"}, "scale"},
      {"[0:v][a]", {}, "a"},
      {"[0:v]null[a", {"[a]"}, "null"},
  };
  for (const auto& c : cases) {
    // Two inputs are given, numbered 0 and 1, so [2:v] names one that does not exist.
    Args a = {"-i", "x", "-i", "y", "-filter_complex", c.graph};
    for (const auto& m : c.maps) a.insert(a.end(), {"-map", m});
    auto got = ffmpeg::check_graph(a);
    if (c.fault.empty()) {
      EXPECT_TRUE(got) << c.graph << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.graph;
      EXPECT_EQ(got.error(), "граф экспорта собран неверно: " + c.fault) << c.graph;
    }
  }
}

TEST(ExportGraphText, RefusedBeforeBuilding) {
  Request r;
  r.clips = {video(), video(), video()};
  // Three clips have the indexes 0 to 2, so 3 is the first that names nothing.
  r.plain = std::vector<std::size_t>{0, 3};
  EXPECT_EQ(command(r).error(), "склейка называет клип 3, которого нет");
  r.plain.reset();

  // Tracks at the limit build; one term more is refused with the clip's number.
  auto track = [](std::size_t terms, double step) {
    std::vector<Keyframe> k;
    // Values alternate between 0 and step, so terms + 1 keys give one term for each neighbouring
    // pair. With step 0 no pair differs and the track collapses to a constant however many keys it
    // has.
    for (std::size_t i = 0; i <= terms; ++i) k.push_back({i * 0.01, (i % 2) * step});
    return k;
  };
  using Tracks = std::vector<Keyframe> KeyTracks::*;
  // Goes through the tracks by member pointer, so each is held to the same limit on its own. kf is
  // made anew each time, which keeps the previous track from causing the refusal.
  for (Tracks t : {&KeyTracks::x, &KeyTracks::y, &KeyTracks::scale, &KeyTracks::scaleY,
                   &KeyTracks::rot, &KeyTracks::opacity, &KeyTracks::volume}) {
    r.clips[2].kf = KeyTracks{};
    (*r.clips[2].kf).*t = track(ffmpeg::KEYFRAME_TERMS_MAX, 1);
    EXPECT_TRUE(command(r).has_value());
    (*r.clips[2].kf).*t = track(ffmpeg::KEYFRAME_TERMS_MAX + 1, 1);
    EXPECT_EQ(command(r).error(), "у клипа 3 слишком много ключевых кадров");
    // Keys that change nothing make no terms.
    (*r.clips[2].kf).*t = track(ffmpeg::KEYFRAME_TERMS_MAX * 4, 0);
    EXPECT_TRUE(command(r).has_value());
  }
}

// Values a request should never hold still give text ffmpeg can read as numbers, and no crash.
TEST(ExportGraphText, OddValuesGiveNumbers) {
  struct Odd {
    std::string name;
    std::function<void(Request&)> change;
  };
  // Each entry changes the request that the loop below has filled in, so it can replace those
  // values and meets clips that already use remap, masks, tracks, segments and ramps.
  const std::vector<Odd> odd = {
      {"fps 0", [](Request& r) { r.spec.fps = 0; }},
      {"fps 1e-9", [](Request& r) { r.spec.fps = 1e-9; }},
      {"fps not a number", [](Request& r) { r.spec.fps = kNaN; }},
      {"total not a number", [](Request& r) { r.spec.total = kNaN; }},
      {"total infinite", [](Request& r) { r.spec.total = kInf; }},
      {"clip times not numbers",
       [](Request& r) {
         for (auto& c : r.clips) c.in = c.out = c.at = c.speed = c.scale = c.opacity = kNaN;
       }},
      {"speeds below zero",
       [](Request& r) {
         for (auto& c : r.clips) c.speed = -3;
       }},
      {"infinite effect numbers",
       [](Request& r) {
         for (auto& c : r.clips) c.lin_in = c.fade_out = c.rot = kInf, c.scale_y = kInf;
       }},
      {"empty and backward remap spans",
       [](Request& r) {
         r.clips[0].remap = {{1, 1, 2, 2}, {3, 3, 5, 4}, {0, 0, kNaN, kNaN}};
       }},
      {"blank paths",
       [](Request& r) {
         for (auto& c : r.clips) c.path = "";
         r.clips[1].still = true;
       }},
  };
  for (const auto& o : odd) {
    for (bool plain : {false, true}) {
      Request r;
      r.clips = {video(), video(), video()};
      // The three clips are given different features so that one request passes through most of
      // the number formatting. Some values here are already not numbers, whichever entry is
      // applied.
      r.clips[0].remap = {{0, 1, 0, 1}};
      r.clips[1].kf = KeyTracks{};
      r.clips[1].kf->opacity = keys({{0, 0}, {1, 1}});
      r.clips[1].kf->rot = keys({{0, 0}, {1, kNaN}});
      r.clips[2].fx_segs = {{0, 1, "", ""}, {1, kNaN, "", ""}};
      r.clips[2].ramp = {{0, 0}, {1, 3}};
      // The same clips also go through the cut, which writes its own lengths and gaps.
      if (plain) r.plain = std::vector<std::size_t>{0, 1, 2};
      o.change(r);
      auto a = command(r);
      ASSERT_TRUE(a) << o.name;
      for (const auto& s : *a) {
        std::string lower = s;
        // The cast matters because tolower is undefined for a negative char, which a byte outside
        // ASCII can be.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The search covers all arguments, paths included, so names used in these requests must
        // not contain these letters. The exponent check below keeps values such as 1e-9 from being
        // printed in that form.
        EXPECT_EQ(lower.find("inf"), std::string::npos) << o.name << ": " << s;
        EXPECT_EQ(lower.find("nan"), std::string::npos) << o.name << ": " << s;
        EXPECT_EQ(s.find("e+"), std::string::npos) << o.name << ": " << s;
        EXPECT_EQ(s.find("e-"), std::string::npos) << o.name << ": " << s;
      }
      // With chains, all three clips must still have their output label, even when the path is
      // blank or the timing unusable. The cut uses other labels, so it is left out.
      if (!plain) {
        for (std::size_t i = 0; i < 3; ++i)
          EXPECT_NE(graph_text(r).find("[v" + std::to_string(i) + "]"), std::string::npos)
              << o.name;
      }
    }
  }
}

}  // namespace
