// The export command's sound stage, its output stage and the GPU export's output arguments as
// text: one table of golden strings, each a whole list, a piece it must hold or one it must lack.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "src/media/export_graph.h"
#include "src/media/gpu_outargs.h"
#include "src/media/graph_helpers.h"
#include "src/media/graph_time.h"
#include "tests/media/golden.h"

namespace {

using namespace exportrec;
using ffmpeg::Args;

// A loudness target that is not a number. The rows expect it to switch normalisation off, as 0 and
// positive targets do.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A ten-second Full HD project. The rows depend on these values: total gives "-t 10.0000", quality
// "-crf 20", and the size appears in the scale and overlay filters.
ExportSpec frame_spec(std::string codec = "h264") {
  ExportSpec s;
  s.w = 1920;
  s.h = 1080;
  s.fps = 30;
  s.total = 10;
  s.codec = std::move(codec);
  s.quality = 20;
  s.name = "out";
  return s;
}

// A sounding video clip of two seconds at the start.
ExportClip heard() {
  // The fade rows are worked out from these two seconds at speed 1, so changing out or speed
  // shifts their expected start times.
  ExportClip c;
  c.path = "/m/a.mp4";
  c.kind = "video";
  c.out = 2;
  c.speed = 1;
  c.scale = 1;
  c.volume = 1;
  return c;
}

struct Request {
  ExportSpec spec = frame_spec();
  std::vector<ExportClip> clips = {heard()};
  std::string encoder = "libx264";
  // Left unset in all rows but the one for a plain cut on NVENC.
  std::optional<std::vector<std::size_t>> plain;
  // Must come out as the last argument of the list, which full() checks.
  std::string output = "/out/x.mp4";
};

// Joins without quoting, so an argument with a blank inside looks like two. That is enough for
// comparing text, but the result is not a shell command.
std::string joined(const Args& a) {
  std::string out;
  for (const auto& s : a) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The whole list joined with blanks. Every list is one ffmpeg can link and ends with "-y" and
// the path.
std::string full(const Request& r) {
  // An error is returned as text, so the row fails with the message in view. An empty list returns
  // "" before the other checks, because having nothing to export is a valid answer that two MP3
  // rows expect.
  auto a = ffmpeg::export_command(r.spec, r.clips, {}, r.encoder, r.output, r.plain, 4);
  if (!a) return "error: " + a.error();
  if (a->empty()) return "";
  // Each non-empty list goes through check_graph(), so a row that compares only one piece still
  // has its whole filter graph checked.
  auto checked = ffmpeg::check_graph(*a);
  EXPECT_TRUE(checked) << checked.error() << "\n" << joined(*a);
  EXPECT_GE(a->size(), 2u);
  EXPECT_EQ((*a)[a->size() - 2], "-y") << joined(*a);
  EXPECT_EQ(a->back(), r.output);
  return joined(*a);
}

// The list from the graph on: the inputs left out.
std::string tail(const Request& r) {
  // Cutting the inputs off keeps a wanted piece from matching something in front of the graph.
  // Without a graph the text is returned whole, errors included.
  const std::string a = full(r);
  const auto at = a.find("-filter_complex ");
  return at == std::string::npos ? a : a.substr(at);
}

// Applies the change to a fresh default Request, so no row sees another row's edits.
template <class F>
Request req(F&& change) {
  Request r;
  change(r);
  return r;
}

// Calls the GPU export's output arguments with a fixed path and checks the ending that all lists
// share. A label of nullopt means no sound, and audio, when given, stands in for the default audio
// codec arguments.
Args gpu(const ExportSpec& spec, std::optional<std::string> label = "1:a",
         std::optional<Args> audio = std::nullopt, std::uint32_t bits = 8,
         std::string encoder = "libx264") {
  Args a = gpuexport::output_args(spec, encoder, label, std::move(audio), bits, "/out/g");
  EXPECT_GE(a.size(), 2u);
  EXPECT_EQ(a[a.size() - 2], "-y");
  EXPECT_EQ(a.back(), "/out/g");
  return a;
}

using media_test::Golden;
using media_test::Match;

// Builds the rows in memory. The commands are produced while a row is being added, so a failed
// check inside full() or gpu() is reported before the table itself is compared.
std::vector<Golden> golden_cases() {
  std::vector<Golden> g;
  // A row looks for a piece of the text unless it says otherwise; Match::Equal and Match::Lacks
  // are given explicitly.
  auto add = [&](std::string name, std::string got, std::string want, Match m = Match::Contains) {
    g.push_back({std::move(name), std::move(got), std::move(want), m});
  };
  // Changes the first and only clip of a default Request and leaves the spec alone.
  auto clip = [](std::function<void(ExportClip&)> f) {
    return req([&](Request& r) { f(r.clips[0]); });
  };
  // The start of the first clip's sound chain at speed 1. Input 0 is the base picture, so clip 0
  // is input 1; its labels still count from 0, as in [a0].
  const std::string chain0 = "[1:a]asetpts=PTS-STARTPTS,atempo=1.000000,";

  // Sound chains.
  add("a clip at 2.5 s", tail(clip([](ExportClip& c) { c.at = 2.5; })),
      "[1:a]asetpts=PTS-STARTPTS,atempo=1.000000,adelay=2500:all=1,asetpts=N/SR/TB[a0]");
  // The resampler stands in front of asetpts, so it sees the source's own timestamps before they
  // are shifted to start at 0.
  add("fix resamples the source first", tail(req([](Request& r) {
        r.spec.fix = true;
        r.clips[0].at = 2.5;
      })),
      "[1:a]aresample=async=0:first_pts=0,asetpts=PTS-STARTPTS,atempo=1.000000,adelay=2500");
  // Each atempo stage stays between 0.5 and 2, and larger changes are split into factors: 5 is 2 ×
  // 2 × 1.25 and 0.3 is 0.5 × 0.6. A speed of 0 or below has no meaningful factor and counts as 1.
  for (auto [speed, want] : std::initializer_list<std::pair<double, const char*>>{
           {4, "atempo=2,atempo=2.000000,adelay"},
           {5, "atempo=2,atempo=2,atempo=1.250000,adelay"},
           {0.3, "atempo=0.5,atempo=0.600000,adelay"},
           {0, "atempo=1.000000,adelay"},
           {-2, "atempo=1.000000,adelay"}})
    add("speed " + std::to_string(speed), tail(clip([s = speed](ExportClip& c) { c.speed = s; })),
        "[1:a]asetpts=PTS-STARTPTS," + std::string(want));
  add("volume 0.5", tail(clip([](ExportClip& c) { c.volume = 0.5; })),
      chain0 + "volume=0.5000,adelay=0:all=1");
  // The volume is compared with a tolerance, so rounding noise around 1 does not add a filter.
  add("volume a hair above 1: no filter", tail(clip([](ExportClip& c) { c.volume = 1.0000001; })),
      chain0 + "adelay=0:all=1");
  // A static volume of 0 removes the whole chain, even though the keys would make the clip
  // audible.
  add("volume 0: silent whatever its keys", tail(clip([](ExportClip& c) {
        c.volume = 0;
        c.kf.emplace().volume = {{0, 1}, {1, 0.5}};
      })),
      "[a0]", Match::Lacks);
  // The volume filter comes before adelay, so t counts from the clip's start and not from the
  // project's. eval=frame is needed because the filter otherwise works out its expression only
  // once. The expected expression comes from keyframe_expr() itself, so this row checks its place
  // in the chain, not its wording.
  add("keyed volume: an expression of the clip's time", tail(clip([](ExportClip& c) {
        c.at = 1;
        c.kf.emplace().volume = {{1, 1}, {2, 0.5}};
      })),
      chain0 + "volume=volume=" +
          *ffmpeg::keyframe_expr(std::vector<Keyframe>{{1, 1}, {2, 0.5}}, 1, 1, "t") +
          ":eval=frame,adelay=1000:all=1");
  // A single key gives no course to follow, so the static 0.5 is used and the key's 0.1 is
  // ignored.
  add("one volume key counts as none", tail(clip([](ExportClip& c) {
        c.volume = 0.5;
        c.kf.emplace().volume = {{0, 0.1}};
      })),
      chain0 + "volume=0.5000,adelay");
  // The fades come before the delay, so their times count from the clip's start: the fade out
  // begins at 2 - 0.5 = 1.5 s.
  add("effects, then both fades", tail(clip([](ExportClip& c) {
        c.afx = "highpass=f=200";
        c.fade_in = 0.25;
        c.fade_out = 0.5;
      })),
      chain0 +
          "highpass=f=200,afade=t=in:st=0:d=0.2500:curve=qua,afade=t=out:st=1.5000:d=0.5000:"
          "curve=qua,adelay=0:all=1,asetpts=N/SR/TB[a0]");
  // 0.6 - 1 would be -0.4 s, so the start is held at 0 while the length stays 1 s.
  add("a fade longer than its clip starts at 0", tail(clip([](ExportClip& c) {
        c.out = 0.6;
        c.fade_out = 1;
      })),
      "afade=t=out:st=0.0000:d=1.0000:curve=qua");
  // Fade times follow the played length: two seconds at speed 2 last one second, and 1 - 0.5 gives
  // a start of 0.5 s.
  add("a fade out of a sped-up clip ends with it", tail(clip([](ExportClip& c) {
        c.speed = 2;
        c.fade_out = 0.5;
      })),
      "afade=t=out:st=0.5000:d=0.5000");
  // The delay is in whole milliseconds and is rounded: 0.5 ms becomes 1. A negative position, in
  // the next row, gives no delay.
  add("at 0.0005 s", tail(clip([](ExportClip& c) { c.at = 0.0005; })), "adelay=1:all=1");
  add("at -3 s", tail(clip([](ExportClip& c) { c.at = -3; })), "adelay=0:all=1");
  {
    // The two muted clips stay in the input list, so the third clip keeps input 3 and the labels
    // with a 2.
    Request r;
    r.clips = {heard(), heard(), heard()};
    r.clips[0].muted = r.clips[1].muted = true;
    // The tempo of a piece is the step in the first number divided by the step in the second: (1 -
    // 0) / (2 - 0) = 0.5, then (3 - 1) / (3 - 2) = 2. The first numbers are also the atrim bounds.
    r.clips[2].ramp = {{0, 0}, {1, 2}, {3, 3}};
    const std::string t = tail(r);
    add("ramp: the pieces", t,
        "[3:a]asetpts=PTS-STARTPTS,asplit=2[ar2i0][ar2i1];"
        "[ar2i0]atrim=start=0.000000:end=1.000000,asetpts=PTS-STARTPTS,atempo=0.500000[ar2s0];"
        "[ar2i1]atrim=start=1.000000:end=3.000000,asetpts=PTS-STARTPTS,atempo=2.000000[ar2s1];"
        "[ar2s0][ar2s1]concat=n=2:v=0:a=1[ar2rmp]");
    // The pieces already carry the tempo, so anull takes the place of atempo and the speed is not
    // applied twice.
    add("ramp: the chain goes on from the joined pieces", t,
        "[ar2rmp]anull,adelay=0:all=1,asetpts=N/SR/TB[a2];[a2]anull[aout]");
    // One resampler in front of asplit serves all pieces, and it must run there, before the
    // timestamps are reset.
    r.spec.fix = true;
    add("ramp with fix: only the split resamples", tail(r),
        "[3:a]aresample=async=0:first_pts=0,asetpts=PTS-STARTPTS,asplit=2[ar2i0][ar2i1];[ar2i0]");
  }
  // The second number does not grow from 1 to 1, so no piece can be made, and the clip's own speed
  // of 2 applies to the whole.
  add("ramp without a piece: the speed holds", tail(clip([](ExportClip& c) {
        c.ramp = {{0, 1}, {2, 1}};
        c.speed = 2;
      })),
      "[1:a]asetpts=PTS-STARTPTS,atempo=2.000000,adelay");
  // Three clip properties and three export kinds that each rule out sound. The two checks together
  // show that neither a chain nor an audio codec is left behind.
  for (auto [name, change] : std::initializer_list<std::pair<const char*, void (*)(Request&)>>{
           {"muted", [](Request& r) { r.clips[0].muted = true; }},
           {"still", [](Request& r) { r.clips[0].still = true; }},
           {"generated", [](Request& r) { r.clips[0].gen.emplace().type = "solid"; }},
           {"a GIF export", [](Request& r) { r.spec.codec = "gif"; }},
           {"an animated WebP export", [](Request& r) { r.spec.codec = "webpanim"; }},
           {"a PNG sequence", [](Request& r) { r.spec.codec = "png"; }}}) {
    const std::string t = tail(req(change));
    add(std::string(name) + ": no sound", t, "[a0]", Match::Lacks);
    add(std::string(name) + ": no audio codec", t, "-c:a", Match::Lacks);
  }
  {
    // Clips 0, 2 and 5 are heard. Labels keep the clip's index and are not renumbered, while
    // inputs=3 counts only those present. normalize=0 stops amix from turning each sound down
    // because others are mixed in.
    Request r;
    r.clips = std::vector<ExportClip>(6, heard());
    r.clips[1].muted = r.clips[3].muted = r.clips[4].muted = true;
    add("three sounds mixed at their own levels", tail(r),
        "[a0][a2][a5]amix=inputs=3:duration=longest:normalize=0[aout]");
  }

  // Loudness.
  auto loud = [](double target, std::optional<LoudStats> stats = {}, std::string codec = "h264") {
    // Sets the target, optional measured values and the codec. Without measurements loudnorm works
    // in one pass.
    return req([&](Request& r) {
      r.spec.loudness = target;
      r.spec.loud = stats;
      r.spec.codec = codec;
    });
  };
  add("one pass", tail(loud(-14)), "[a0]anull[aout];[aout]loudnorm=I=-14:TP=-1:LRA=11[aln]");
  // Measured values are written with two decimals, so -3.456 becomes -3.46, and linear=true asks
  // for one constant gain instead of a changing one.
  add("measured", tail(loud(-14, LoudStats{-20.1, -3.456, 7, -30.5, 0.25})),
      "[aout]loudnorm=I=-14:TP=-1:LRA=11:measured_I=-20.10:measured_TP=-3.46:measured_LRA=7.00:"
      "measured_thresh=-30.50:offset=0.25:linear=true[aln]");
  add("the normalised mix is mapped", tail(loud(-14)), "-map [aln] -c:a aac");
  add("target -23.5", tail(loud(-23.5)), "loudnorm=I=-23.5:TP");
  // Negative targets are held between -40 and -5, so -3 becomes -5 here and -50 becomes -40 below.
  add("target -3 is -5", tail(loud(-3)), "loudnorm=I=-5:TP");
  add("target -50 is -40", tail(loud(-50)), "loudnorm=I=-40:TP");
  // 0 and positive targets are not pulled into the range but mean that no normalisation is wanted.
  for (double off : {kNaN, 0.0, 5.0})
    add("no normalisation at " + std::to_string(off), tail(loud(off)), "loudnorm", Match::Lacks);
  // The odd capitals show that these kinds are recognised whatever the case of the codec name.
  for (const char* codec : {"ProRes4444", "NESTED"})
    add(std::string("no normalisation for ") + codec, tail(loud(-14, {}, codec)), "loudnorm",
        Match::Lacks);
  // With no sounding clip there is no mix to normalise, so the target must not create a loudnorm
  // filter with nothing to read.
  add("no sound: no mix and no loudness", tail(req([](Request& r) {
        r.clips[0].muted = true;
        r.spec.loudness = -14;
      })),
      "aout", Match::Lacks);

  // Audio-only exports.
  add("wav: the whole tail", tail(req([](Request& r) { r.spec.codec = "wav"; })),
      "-filter_complex " + chain0 +
          "adelay=0:all=1,asetpts=N/SR/TB[a0];[a0]anull[aout];[aout]apad=whole_dur=10.0000[aspan] "
          "-map [aspan] -c:a pcm_s16le -vn -t 10.0000 -y /out/x.mp4",
      Match::Equal);
  // The rate is stated because loudnorm can work at 192 kHz internally, and the file would
  // otherwise take that rate over. The padding reads [aln], so it follows the normalisation.
  add("wav normalised: 48 kHz, the normalised mix", tail(loud(-14, {}, "wav")),
      "LRA=11[aln];[aln]apad=whole_dur=10.0000[aspan] -map [aspan] -c:a pcm_s16le -ar 48000 -vn");
  add("wav with an audio codec", tail(req([](Request& r) {
        r.spec.codec = "wav";
        r.spec.audio_codec = "flac";
      })),
      "-map [aspan] -c:a flac -vn");
  // The default codec and bitrate of each kind. FLAC is lossless and gets no bitrate.
  for (auto [codec, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"MP3", "-c:a libmp3lame -b:a 320k -vn"},
           {"m4a", "-c:a aac -b:a 192k -vn"},
           {"flac", "-c:a flac -vn"},
           {"opus", "-c:a libopus -b:a 160k -vn"}})
    add(std::string("audio-only ") + codec,
        tail(req([c = codec](Request& r) { r.spec.codec = c; })), want);
  // In audio-only exports the bitrate is held between 32 and 512 kbit/s; this row and the next
  // test the two ends.
  add("audio_kbps 5 is 32", tail(req([](Request& r) {
        r.spec.codec = "m4a";
        r.spec.audio_kbps = 5;
      })),
      "-c:a aac -b:a 32k -vn");
  add("audio_kbps 9999 is 512", tail(req([](Request& r) {
        r.spec.codec = "mp3";
        r.spec.audio_kbps = 9999;
      })),
      "-c:a libmp3lame -b:a 512k -vn");
  // An audio file without any sound is not an error: export_command() succeeds with an empty list,
  // for a muted clip here and for no clips at all below.
  add("mp3 without a sounding clip: nothing", full(req([](Request& r) {
        r.spec.codec = "mp3";
        r.clips[0].muted = true;
      })),
      "", Match::Equal);
  add("mp3 without clips: nothing", full(req([](Request& r) {
        r.spec.codec = "mp3";
        r.clips.clear();
      })),
      "", Match::Equal);
  // A video kind with its picture switched off. The audio codec still follows the video kind: AAC
  // for h264, PCM for h264mov. A kbps of 0 stands for the default bitrate.
  auto sound_only = [](std::string codec, std::uint32_t kbps, std::string word = {}) {
    return req([&](Request& r) {
      r.spec.codec = codec;
      r.spec.no_video = true;
      r.spec.audio_kbps = kbps;
      r.spec.audio_codec = word;
    });
  };
  add("the sound alone keeps the chosen bitrate", tail(sound_only("h264", 320)),
      "[aspan] -map [aspan] -c:a aac -b:a 320k -vn -t 10.0000 -y /out/x.mp4");
  add("the sound alone at the default bitrate", tail(sound_only("h264", 0)),
      "-map [aspan] -c:a aac -b:a 192k -vn");
  // PCM has no bitrate setting, so the 320 leaves no trace.
  add("the sound alone of a QuickTime export", tail(sound_only("h264mov", 320)),
      "-map [aspan] -c:a pcm_s16le -vn");
  add("the sound alone with its own codec", tail(sound_only("h264mov", 0, "pcm16")),
      "-c:a pcm_s16le -vn");
  add("the sound alone maps no picture", full(sound_only("h264", 0)), "[vtag]", Match::Lacks);
  add("unknown audio word: the kind's default",
      tail(req([](Request& r) { r.spec.audio_codec = "zzz"; })),
      "-map [aout] -c:a aac -b:a 192k -timecode", Match::Lacks);
  // A word that is not known is ignored, and the QuickTime kind falls back to its own PCM.
  add("unknown audio word in QuickTime: PCM", tail(req([](Request& r) {
        r.spec.codec = "h264mov";
        r.spec.audio_codec = "zzz";
      })),
      "-map [aout] -c:a pcm_s16le -t");

  // Video kinds: finishing filters.
  add("GIF in capitals", tail(req([](Request& r) { r.spec.codec = "GIF"; })),
      "[o0]fps=15,scale=720:-1:flags=lanczos,split[g0][g1];[g0]palettegen=stats_mode=diff[gpal];"
      "[g1][gpal]paletteuse=dither=sierra2_4a[vgif] -map [vgif] -t 10.0000 -c:v gif -threads 3 "
      "-loop 0 -y /out/x.mp4");
  // One palette entry is kept for transparent pixels, and paletteuse treats alpha below 128 as
  // clear. In the GIF muxer -loop -1 means no repetition, while 0 repeats for ever.
  add("GIF once, transparent", tail(req([](Request& r) {
        r.spec.codec = "gif";
        r.spec.gif_loop = false;
        r.spec.alpha = true;
      })),
      "palettegen=stats_mode=diff:reserve_transparent=1[gpal];[g1][gpal]paletteuse=dither="
      "sierra2_4a:alpha_threshold=128[vgif] -map [vgif] -t 10.0000 -c:v gif -threads 3 -loop -1");
  // The rate is capped at 50 and the width held between 16 and 3840. Without GIF settings the
  // width comes from out_w, and a project slower than 15 fps keeps its own rate.
  for (auto [name, change, want] :
       std::initializer_list<std::tuple<const char*, void (*)(Request&), const char*>>{
           {"GIF rate from 80", [](Request& r) { r.spec.gif_fps = 80; }, "fps=50,scale=720"},
           {"GIF width 8", [](Request& r) { r.spec.gif_width = 8; }, "fps=15,scale=16:-1"},
           {"GIF width 5000", [](Request& r) { r.spec.gif_width = 5000; }, "scale=3840:-1"},
           {"GIF width from out_w", [](Request& r) { r.spec.out_w = 640; }, "scale=640:-1"},
           {"GIF from a 10 fps project", [](Request& r) { r.spec.fps = 10; }, "fps=10,scale"},
           {"GIF at 12.5", [](Request& r) { r.spec.gif_fps = 12.5; }, "fps=12.5,scale"}})
    add(name, tail(req([&](Request& r) {
          // The codec is set first and the row's change after it.
          r.spec.codec = "gif";
          change(r);
        })),
        want);
  // out_fps, out_h and the colour tags have no effect, but out_w still sets the width and the
  // height follows from it. [vgif] is mapped directly, with no [vfps], [vfit] or [vtag] stage.
  add("GIF ignores rate, size and colour tags", tail(req([](Request& r) {
        r.spec.codec = "gif";
        r.spec.out_fps = 25;
        r.spec.out_w = 640;
        r.spec.out_h = 360;
        r.spec.color_tags = "srgb";
      })),
      "fps=15,scale=640:-1:flags=lanczos,split[g0][g1];[g0]palettegen=stats_mode=diff[gpal];"
      "[g1][gpal]paletteuse=dither=sierra2_4a[vgif] -map [vgif] -t");
  // A row that changes only the spec; the clip and the encoder stay at their defaults.
  auto video = [](std::function<void(ExportSpec&)> f) {
    return tail(req([&](Request& r) { f(r.spec); }));
  };
  // Rates are compared with a tolerance, so a difference in the seventh decimal adds no fps
  // filter.
  add("out_fps equal to the project's", video([](ExportSpec& s) { s.out_fps = 30.0000001; }),
      "[vfps]", Match::Lacks);
  // The decimal 29.97 is turned into the exact fraction, which avoids a slow drift against the
  // sound.
  add("out_fps 29.97", video([](ExportSpec& s) { s.out_fps = 29.97; }),
      "[o0]fps=30000/1001[vfps];[vfps]setparams");
  add("out_fps 500 is 240", video([](ExportSpec& s) { s.out_fps = 500; }), "[o0]fps=240[vfps]");
  // Both sides are made even and at least 2, because 4:2:0 video stores colour for blocks of two
  // by two pixels: 1001 becomes 1000 and 1 becomes 2.
  add("out 1001 x 1 is 1000 x 2", video([](ExportSpec& s) {
        s.out_w = 1001;
        s.out_h = 1;
      }),
      "[o0]scale=1000:2:flags=lanczos[vfit];[vfit]setparams");
  add("out the canvas size: no fit", video([](ExportSpec& s) {
        s.out_w = 1920;
        s.out_h = 1080;
      }),
      "[vfit]", Match::Lacks);
  // Both sides are needed for a fit; a width alone leaves the canvas size in place.
  add("out with one side 0: no fit", video([](ExportSpec& s) { s.out_w = 1280; }), "[vfit]",
      Match::Lacks);
  // The picture is shrunk to lie inside the frame and centred, and the bars are fully transparent
  // black so that they do not cover what lies behind.
  add("fit, transparent: clear padding", tail(req([](Request& r) {
        r.spec.codec = "prores";
        r.spec.alpha = true;
        r.spec.out_w = 1280;
        r.spec.out_h = 1280;
        r.spec.out_fit = "fit";
      })),
      "[o0]scale=1280:1280:flags=lanczos:force_original_aspect_ratio=decrease,pad=1280:1280:(ow-"
      "iw)/2:(oh-ih)/2:color=black@0[vfit]");
  add("fit, opaque: the background", video([](ExportSpec& s) {
        s.bg = "#ff8800";
        s.out_w = 1280;
        s.out_h = 1280;
        s.out_fit = "fit";
      }),
      ":color=0xFF8800[vfit]");
  // The picture grows until it covers the frame, and crop then cuts away what sticks out.
  add("fill", video([](ExportSpec& s) {
        s.out_w = 1280;
        s.out_h = 1280;
        s.out_fit = "fill";
      }),
      "scale=1280:1280:flags=lanczos:force_original_aspect_ratio=increase,crop=1280:1280[vfit]");
  // Unlike codec names, the fit word is compared with its case, and a word that does not match
  // gets the plain scale.
  add("Fit in capitals stretches", video([](ExportSpec& s) {
        s.out_w = 1280;
        s.out_h = 1280;
        s.out_fit = "Fit";
      }),
      "[o0]scale=1280:1280:flags=lanczos[vfit]");
  // Each stage reads the label of the one before, [o0] to [vfps] to [vfit] to [vtag], and only the
  // last is mapped. A stage that is not needed drops out and the next one reads the earlier label.
  add("rate, fit and tags in turn", video([](ExportSpec& s) {
        s.out_fps = 25;
        s.out_w = 1280;
        s.out_h = 720;
        s.color_tags = "709full";
      }),
      "[o0]fps=25[vfps];[vfps]scale=1280:720:flags=lanczos[vfit];[vfit]setparams=colorspace=bt709:"
      "color_primaries=bt709:color_trc=bt709:range=pc[vtag] -map [vtag] -colorspace bt709 "
      "-color_primaries bt709 -color_trc bt709 -color_range pc");

  // Video kinds: the arguments.
  add("h264 with sound: the whole tail", tail(Request{}),
      "-filter_complex [1:v]setpts=(PTS-STARTPTS)/1.000000,fps=30,format=rgba,scale=1920:1080:"
      "force_original_aspect_ratio=decrease,scale=iw*1.000000:ih*1.000000,setpts=PTS+round(0."
      "000000/TB)[v0];[0:v][v0]overlay=x=(1920-w)/2+0.00:y=(1080-h)/2+0.00:eof_action=pass:"
      "format=rgb[o0];" +
          chain0 +
          "adelay=0:all=1,asetpts=N/SR/TB[a0];[a0]anull[aout];[o0]setparams=colorspace=bt709:"
          "color_primaries=bt709:color_trc=bt709:range=tv[vtag] -map [vtag] -colorspace bt709 "
          "-color_primaries bt709 -color_trc bt709 -color_range tv -map [aout] -c:a aac -b:a 192k "
          "-t 10.0000 -c:v libx264 -threads 3 -crf 20 -preset medium -pix_fmt yuv420p -movflags "
          "+faststart -y /out/x.mp4",
      Match::Equal);
  // A total of 0 still gives an output of 0.04 s, and without sound the duration follows the
  // colour options directly.
  add("h264 without sound", tail(req([](Request& r) {
        r.spec.total = 0;
        r.clips[0].muted = true;
      })),
      "-color_range tv -t 0.0400 -c:v libx264");
  add("h264 silent clip: no audio codec", tail(clip([](ExportClip& c) { c.muted = true; })), "-c:a",
      Match::Lacks);
  add("timecode before the duration", video([](ExportSpec& s) { s.timecode = "01:00:00:00"; }),
      "-b:a 192k -timecode 01:00:00:00 -t 10.0000");
  add("h264mov: PCM, no faststart", video([](ExportSpec& s) { s.codec = "h264mov"; }),
      "-map [aout] -c:a pcm_s16le -t 10.0000 -c:v libx264 -threads 3 -crf 20 -preset medium "
      "-pix_fmt yuv420p -y");
  add("the chosen bitrate in mp4", video([](ExportSpec& s) { s.audio_kbps = 320; }),
      "-c:a aac -b:a 320k -t");
  // Next to a picture the ceiling is 320 kbit/s, lower than the 512 of an audio-only file.
  add("audio bitrate 1000 stays below 320", video([](ExportSpec& s) { s.audio_kbps = 1000; }),
      "-c:a aac -b:a 320k -t");
  // Like video(), but with a chosen encoder, for arguments that depend on the encoder and not only
  // on the codec.
  auto encoded = [](std::string encoder, std::function<void(ExportSpec&)> f) {
    return tail(req([&](Request& r) {
      r.encoder = encoder;
      f(r.spec);
    }));
  };
  add("h265 ten-bit",
      encoded("libx265",
              [](ExportSpec& s) {
                s.codec = "h265";
                s.depth = 10;
              }),
      "-c:v libx265 -threads 3 -crf 20 -preset medium -profile:v main10 -pix_fmt yuv420p10le "
      "-movflags +faststart");
  // A profile named in the spec, with its blanks cut, replaces the main10 that the depth would
  // give. The pixel format still follows the depth.
  add("h265 profile trimmed",
      encoded("libx265",
              [](ExportSpec& s) {
                s.codec = "h265";
                s.depth = 10;
                s.profile = " main ";
              }),
      "-profile:v main -pix_fmt yuv420p10le");
  // SVT-AV1 takes a number as its preset, not a word like "medium".
  add("av1 ten-bit: no profile",
      encoded("libsvtav1",
              [](ExportSpec& s) {
                s.codec = "av1";
                s.depth = 10;
              }),
      "-c:v libsvtav1 -threads 3 -crf 20 -preset 8 -pix_fmt yuv420p10le");
  add("gop", video([](ExportSpec& s) { s.gop = 48; }), "-preset medium -g 48 -pix_fmt");
  // Target, minimum, maximum and buffer all get the same 4000k, and -crf and -preset are gone from
  // the list. The x264 parameter makes the encoder signal the constant rate in the stream.
  add("cbr with libx264", video([](ExportSpec& s) {
        s.bitrate = 4000;
        s.rate_mode = "cbr";
      }),
      "-c:v libx264 -threads 3 -b:v 4000k -minrate 4000k -maxrate 4000k -bufsize 4000k "
      "-x264-params nal-hrd=cbr -pix_fmt");
  // This encoder gets the target bitrate alone, without -maxrate or -bufsize.
  add("vbr on an encoder without it: quality",
      encoded("libvpx",
              [](ExportSpec& s) {
                s.bitrate = 4000;
                s.rate_mode = "vbr";
              }),
      "-c:v libvpx -threads 3 -b:v 4000k -pix_fmt");
  // Setting plain changes the preset to p2. Quality is still given by -cq, and "-b:v 0" keeps a
  // default bitrate from limiting it.
  add("plain cut on NVENC: the fast preset", tail(req([](Request& r) {
        r.encoder = "h264_nvenc";
        r.plain = std::vector<std::size_t>{0};
      })),
      "-c:v h264_nvenc -threads 3 -rc vbr -cq 20 -b:v 0 -preset p2 -pix_fmt");
  add("without a plain cut NVENC keeps its preset", encoded("h264_nvenc", [](ExportSpec&) {}),
      "-preset p2", Match::Lacks);
  // Profile words become the encoder's numbers whatever their case. An unknown word gives 2, the
  // standard profile, which has no alpha, so the flag is ignored there.
  for (auto [profile, alpha, want] :
       std::initializer_list<std::tuple<const char*, bool, const char*>>{
           {"4444", true, "-profile:v 4 -pix_fmt yuva444p10le"},
           {"4444XQ", false, "-profile:v 5 -pix_fmt yuv444p10le"},
           {"hq", false, "-profile:v 3 -pix_fmt yuv422p10le"},
           {"zzz", true, "-profile:v 2 -pix_fmt yuv422p10le"}})
    add(std::string("prores ") + profile, video([&](ExportSpec& s) {
          s.codec = "prores";
          s.profile = profile;
          s.alpha = alpha;
          s.timecode = "10:00:00;00";
        }),
        std::string("-map [aout] -c:a pcm_s16le -timecode 10:00:00;00 -t 10.0000 -c:v prores_ks "
                    "-threads 3 ") +
            want + " -y");
  // This kind passes the profile by name and not by number, and it needs no profile in the spec.
  add("prores4444: the mix as PCM", video([](ExportSpec& s) {
        s.codec = "prores4444";
        s.alpha = true;
      }),
      "-map [aout] -c:a pcm_s16le -t 10.0000 -c:v prores_ks -threads 3 -profile:v 4444 -pix_fmt "
      "yuva444p10le -y");
  // An unknown word falls back to SQ. The pixel format follows the profile, as each profile
  // accepts only certain ones.
  for (auto [profile, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"lb", "dnxhr_lb -pix_fmt yuv422p"},
           {"hqx", "dnxhr_hqx -pix_fmt yuv422p10le"},
           {"444", "dnxhr_444 -pix_fmt gbrp10le"},
           {"zzz", "dnxhr_sq -pix_fmt yuv422p"}})
    add(std::string("dnxhr ") + profile, video([&](ExportSpec& s) {
          s.codec = "dnxhr";
          s.profile = profile;
        }),
        std::string("-map [aout] -c:a pcm_s16le -t 10.0000 -c:v dnxhd -threads 3 -profile:v ") +
            want + " -y");
  // With a bitrate there is no -crf; at a quality, as in the next row, "-b:v 0" goes with -crf so
  // that VP9 is steered by quality alone.
  add("vp9 with a bitrate", video([](ExportSpec& s) {
        s.codec = "vp9";
        s.bitrate = 4000;
      }),
      "-map [aout] -c:a libopus -b:a 160k -t 10.0000 -c:v libvpx-vp9 -threads 3 -row-mt 1 -b:v "
      "4000k -pix_fmt yuv420p -y");
  add("webm transparent at a quality", video([](ExportSpec& s) {
        s.codec = "webm";
        s.alpha = true;
        // Here the unknown word leaves no -c:a at all, so ffmpeg picks the audio codec that suits
        // the container.
        s.audio_codec = "zzz";
      }),
      "-map [aout] -t 10.0000 -c:v libvpx-vp9 -threads 3 -row-mt 1 -crf 20 -b:v 0 -pix_fmt "
      "yuva420p -y");
  for (auto [depth, alpha, fmt] :
       std::initializer_list<std::tuple<int, bool, const char*>>{{8, false, "bgr0"},
                                                                 {8, true, "bgra"},
                                                                 {10, false, "gbrp10le"},
                                                                 {10, true, "gbrap10le"},
                                                                 {16, false, "gbrp16le"},
                                                                 {16, true, "gbrap16le"}})
    add("ffv1 " + std::to_string(depth) + (alpha ? " alpha" : ""), video([&](ExportSpec& s) {
          s.codec = "ffv1";
          s.depth = depth;
          s.alpha = alpha;
          // The tags are set to show that they are ignored: in the wanted text [o0] is followed
          // directly by the audio map, with no colour options between.
          s.color_tags = "srgb";
        }),
        std::string("[o0] -map [aout] -c:a pcm_s16le -t 10.0000 -c:v ffv1 -threads 3 -level 3 "
                    "-pix_fmt ") +
            fmt + " -slices 24 -slicecrc 1 -y");
  // The same codec as above but without "-level 3" and with the slice checksums off.
  add("nested: the mix as PCM, no tags", video([](ExportSpec& s) { s.codec = "nested"; }),
      "[o0] -map [aout] -c:a pcm_s16le -t 10.0000 -c:v ffv1 -threads 3 -pix_fmt bgr0 -slices 24 "
      "-slicecrc 0 -y");
  add("animated WebP once", video([](ExportSpec& s) {
        s.codec = "webpanim";
        // WebP counts the plays, so playing once is "-loop 1", where GIF uses -1.
        s.gif_loop = false;
        s.alpha = true;
      }),
      "-map [o0] -t 10.0000 -c:v libwebp_anim -threads 3 -quality 85 -lossless 0 -pix_fmt "
      "yuva420p -loop 1 -y");
  // Wanted texts that begin with "-c:v" are extended in front with the map and the duration, which
  // shows that nothing stands between these and the codec. The others check only the end of the
  // list. PNG stores 16-bit samples big-endian and TIFF little-endian here, and JPEG stays at 8
  // bits whatever the depth.
  for (auto [codec, depth, alpha, want] :
       std::initializer_list<std::tuple<const char*, int, bool, const char*>>{
           {"png", 16, true, "-c:v png -threads 3 -compression_level 6 -pix_fmt rgba64be -y"},
           {"png", 16, false, "-pix_fmt rgb48be -y"},
           {"png", 8, false, "-pix_fmt rgb24 -y"},
           {"tiff", 8, false, "-c:v tiff -threads 3 -compression_algo deflate -pix_fmt rgb24 -y"},
           {"tiff", 8, true, "-pix_fmt rgba -y"},
           {"tiff", 16, true, "-pix_fmt rgba64le -y"},
           {"jpeg", 16, false, "-c:v mjpeg -threads 3 -q:v 4 -pix_fmt yuvj420p -y"},
           {"webp", 8, false,
            "-c:v libwebp -threads 3 -quality 85 -lossless 0 -pix_fmt yuv420p -y"}})
    add(std::string(codec) + " " + std::to_string(depth) + (alpha ? " alpha" : ""),
        video([&](ExportSpec& s) {
          s.codec = codec;
          s.depth = depth;
          s.alpha = alpha;
        }),
        std::string_view(want).starts_with("-c:v") ? "-map [o0] -t 10.0000 " + std::string(want)
                                                   : std::string(want));
  // The two bytes are not valid UTF-8, so any conversion of the path on its way into the list
  // would change them.
  add("the path's bytes stand", full(req([](Request& r) { r.output = "/out/\xff\xfe.mp4"; })),
      "-y /out/\xff\xfe.mp4");

  // The GPU export's output arguments.
  auto gpu_text = [](std::function<void(ExportSpec&)> f, std::optional<std::string> label = "1:a",
                     std::optional<Args> audio = std::nullopt, std::uint32_t bits = 8) {
    // The depth travels in the bits argument of gpu(), not in the spec's own depth.
    ExportSpec s = frame_spec();
    f(s);
    return joined(gpu(s, label, std::move(audio), bits));
  };
  // The default label "1:a" is passed, yet no audio is mapped, because an image sequence has no
  // place for it.
  add("gpu EXR with alpha", gpu_text([](ExportSpec& s) {
        s.codec = "EXR";
        s.alpha = true;
      }),
      "-t 10.0000 -c:v exr -compression zip1 -pix_fmt gbrapf32le -y /out/g", Match::Equal);
  add("gpu EXR opaque", gpu_text([](ExportSpec& s) { s.codec = "exr"; }), "-pix_fmt gbrpf32le");
  // PNG holds at most 16 bits per channel, so 32-bit frames are written as 16-bit ones.
  add("gpu png 32 bits, transparent",
      gpu_text(
          [](ExportSpec& s) {
            s.codec = "png";
            s.alpha = true;
          },
          "1:a", std::nullopt, 32),
      "-t 10.0000 -c:v png -compression_level 6 -pix_fmt rgba64be -y /out/g", Match::Equal);
  add("gpu png 8 bits", gpu_text([](ExportSpec& s) { s.codec = "png"; }), "-pix_fmt rgb24 -y");
  // Without -pix_fmt ffmpeg keeps the format of the incoming frames where the TIFF encoder
  // supports it.
  add("gpu tiff: no pixel format", gpu_text([](ExportSpec& s) { s.codec = "tiff"; }),
      "-t 10.0000 -c:v tiff -compression_algo deflate -y /out/g", Match::Equal);
  // There is no filter graph here, so the colour tags appear only as output options. The order is
  // colour, sound, duration, encoder, container flags.
  add("gpu h264 in sRGB", gpu_text([](ExportSpec& s) { s.color_tags = "srgb"; }),
      "-colorspace bt709 -color_primaries bt709 -color_trc iec61966-2-1 -color_range tv -map 1:a "
      "-c:a aac -b:a 192k -t 10.0000 -c:v libx264 -crf 20 -preset medium -pix_fmt yuv420p "
      "-movflags +faststart -y /out/g",
      Match::Equal);
  // GIF has no branch of its own here: it is treated like H.264, and the chosen 320 does not
  // replace the fixed 192k.
  add("gpu general path keeps 192k", gpu_text([](ExportSpec& s) {
        s.codec = "gif";
        s.audio_kbps = 320;
      }),
      "-map 1:a -c:a aac -b:a 192k -t 10.0000 -c:v libx264");
  add("gpu vp9: opus 160k", gpu_text([](ExportSpec& s) { s.codec = "vp9"; }),
      "-map 1:a -c:a libopus -b:a 160k -t 10.0000 -c:v libvpx-vp9 -row-mt 1 -crf 20 -b:v 0 "
      "-pix_fmt yuv420p -y");
  // The caller's arguments replace the codec and its bitrate together, so no "-b:a 160k" is left
  // beside FLAC.
  add("gpu caller audio replaces the defaults",
      gpu_text([](ExportSpec& s) { s.codec = "vp9"; }, "1:a", Args{"-c:a", "flac"}),
      "-map 1:a -c:a flac -t");
  add("gpu prores 4444XQ", gpu_text([](ExportSpec& s) {
        s.codec = "prores";
        s.profile = "4444xq";
        s.timecode = "01:00:00:00";
      }),
      "-map 1:a -c:a pcm_s16le -timecode 01:00:00:00 -t 10.0000 -c:v prores_ks -profile:v 5 "
      "-pix_fmt yuv444p10le -y");
  // The spec names no profile, so this also shows the default, SQ.
  add("gpu dnxhr", gpu_text([](ExportSpec& s) { s.codec = "dnxhr"; }),
      "-map 1:a -c:a pcm_s16le -t 10.0000 -c:v dnxhd -profile:v dnxhr_sq -pix_fmt yuv422p -y");
  add("gpu nested: no tags", gpu_text([](ExportSpec& s) { s.codec = "nested"; }),
      "-map 1:a -c:a pcm_s16le -t 10.0000 -c:v ffv1 -pix_fmt bgr0 -slices 24 -slicecrc 0 -y /out/g",
      Match::Equal);
  add("gpu prores4444", gpu_text([](ExportSpec& s) { s.codec = "prores4444"; }),
      "-color_range tv -map 1:a -c:a pcm_s16le -t 10.0000 -c:v prores_ks -profile:v 4444");
  // Without a label the caller's audio arguments must not bring the mapping back, so "-map" has to
  // be missing for each kind.
  for (const char* codec :
       {"exr", "png", "jpg", "nested", "prores4444", "vp9", "prores", "dnxhr", "h264", "h264mov"})
    add(std::string("gpu ") + codec + " without sound",
        gpu_text([c = codec](ExportSpec& s) { s.codec = c; }, std::nullopt, Args{"-c:a", "flac"}),
        "-map", Match::Lacks);
  return g;
}

TEST(ExportOutput, GoldenTable) {
  media_test::expect_golden(golden_cases());
}

// Calls two helpers directly, for cases that are easier to see without a whole command around
// them.
TEST(ExportOutput, ResamplePrefixAndAudioMap) {
  ExportSpec s = frame_spec();
  const std::string src = "[4:a]asetpts=PTS-STARTPTS";
  // Without fix the chain comes back untouched.
  EXPECT_EQ(ffmpeg::audio_resample_prefix(s, src, 4, src + ",atempo=1"), src + ",atempo=1");
  s.fix = true;
  // The source's start is found inside a longer chain, not only at its beginning, and the
  // resampler goes between the input label and asetpts.
  EXPECT_EQ(ffmpeg::audio_resample_prefix(s, src, 4, "x;" + src + ",atempo=1"),
            "x;[4:a]aresample=async=0:first_pts=0,asetpts=PTS-STARTPTS,atempo=1");
  // The chain belongs to input 3 while the call asks for input 4, so nothing matches and nothing
  // is changed.
  EXPECT_EQ(ffmpeg::audio_resample_prefix(s, src, 4, "[3:a]asetpts=PTS-STARTPTS"),
            "[3:a]asetpts=PTS-STARTPTS");
  Args a = {"-i", "x"};
  s.audio_codec = "opus";
  s.audio_hz = 44100;
  // The arguments are appended to those already in the list. The spec's word "opus" wins over the
  // PCM default passed in, and 44100 becomes 48000 because the Opus encoder does not take 44.1
  // kHz.
  ffmpeg::map_args("[aln]", s, a, {"-c:a", "pcm_s16le"});
  EXPECT_EQ(a,
            (Args{"-i", "x", "-map", "[aln]", "-c:a", "libopus", "-b:a", "160k", "-ar", "48000"}));
}

}  // namespace
