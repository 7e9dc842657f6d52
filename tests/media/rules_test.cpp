// The pure rules of the layer: output arguments (also run through Debian's ffmpeg), encoder
// tables, two-pass arguments, the probe reduction, progress ratios and the error tail.

#include <gtest/gtest.h>

#include <cmath>

#include "src/media/encoders.h"
#include "src/media/outargs.h"
#include "src/media/probe.h"
#include "src/media/progress.h"
#include "src/media/runner.h"
#include "src/platform/process.h"
#include "tests/support/test_app.h"

namespace {

using namespace ffmpeg;
using jsonx::json;
using V = std::vector<std::string>;

TEST(OutputArgs, RateControl) {
  // Builds a spec with just the mode text and the bitrate set, so the four checks below show how
  // these two decide together.
  auto mode = [](std::string m, std::optional<std::uint32_t> b) {
    exportrec::ExportSpec f;
    f.rate_mode = std::move(m);
    f.bitrate = b;
    return rate_mode_of(f);
  };
  // A named mode needs a bitrate and an exact lower-case name. "cbr" without a bitrate, "CBR" in
  // capitals and " vbr" with a leading space are each turned into "quality", without an error.
  EXPECT_EQ(mode("cbr", std::nullopt), "quality");
  EXPECT_EQ(mode("CBR", 8000), "quality");
  EXPECT_EQ(mode("vbr2", 8000), "vbr2");
  EXPECT_EQ(mode(" vbr", 8000), "quality");

  // With no bitrate the number is a constant quality, and each encoder family spells it its own
  // way. NVENC also takes -b:v 0, so that its default bitrate does not cap the quality asked for
  // by -cq.
  EXPECT_EQ(quality_args("h264_nvenc", 23, {}), (V{"-rc", "vbr", "-cq", "23", "-b:v", "0"}));
  EXPECT_EQ(quality_args("hevc_videotoolbox", 30, {}), (V{"-q:v", "60"}));
  // For VideoToolbox 30 became 60 above. Twice 4000000000 does not fit in 32 bits, so the result
  // stops at 4294967295, the largest 32-bit value, and does not wrap round to a small number.
  EXPECT_EQ(quality_args("h264_videotoolbox", 4000000000u, {}), (V{"-q:v", "4294967295"}));
  // A given bitrate wins over the quality number: 18 leaves no trace in the result.
  EXPECT_EQ(quality_args("libx264", 18, 8000), (V{"-b:v", "8000k"}));
  // Encoder names are compared with their case. The upper-case name is not taken for NVENC and
  // gets the general -crf arguments.
  EXPECT_EQ(quality_args("H264_NVENC", 23, {}), (V{"-crf", "23", "-preset", "medium"}));
  EXPECT_EQ(quality_args("hevc_qsv", 25, {}), (V{"-global_quality", "25"}));
  EXPECT_EQ(quality_args("h264_amf", 20, {}), (V{"-rc", "cqp", "-qp_i", "20", "-qp_p", "20"}));
  EXPECT_EQ(quality_args("libsvtav1", 30, {}), (V{"-crf", "30", "-preset", "8"}));
  // libaom takes -b:v 0 next to -crf so that the number means constant quality and not a quality
  // limit under a target bitrate.
  EXPECT_EQ(quality_args("libaom-av1", 30, {}),
            (V{"-crf", "30", "-b:v", "0", "-cpu-used", "6", "-row-mt", "1"}));

  // Without a stated maximum the peak is one and a half times the target, 8000 to 12000, and the
  // buffer is as large as the peak.
  EXPECT_EQ(bitrate_args("libx264", "vbr", 8000, {}),
            (V{"-b:v", "8000k", "-maxrate", "12000k", "-bufsize", "12000k"}));
  // A maximum below the target is ignored: 5000 is less than 8000, so the result is the same as
  // with no maximum. The 10000 of the next check lies above the target and is used.
  EXPECT_EQ(bitrate_args("libx264", "vbr", 8000, 5000), bitrate_args("libx264", "vbr", 8000, {}));
  EXPECT_EQ(bitrate_args("libx264", "vbr", 8000, 10000),
            (V{"-b:v", "8000k", "-maxrate", "10000k", "-bufsize", "10000k"}));
  // Half a kilobit is cut off, not rounded up: 8001 times 1.5 is 12001.5. Index 3 is the value
  // that follows -maxrate.
  EXPECT_EQ(bitrate_args("libx264", "vbr", 8001, {})[3], "12001k");
  // Constant bitrate pins minimum, maximum and buffer to the target, so the given maximum of 9000
  // has no effect. libx264 also needs nal-hrd=cbr to signal and pad a truly constant stream; the
  // option belongs to x264, so libx265 below goes without it.
  EXPECT_EQ(bitrate_args("libx264", "cbr", 6000, 9000),
            (V{"-b:v", "6000k", "-minrate", "6000k", "-maxrate", "6000k", "-bufsize", "6000k",
               "-x264-params", "nal-hrd=cbr"}));
  EXPECT_EQ(bitrate_args("libx265", "cbr", 6000, {}),
            (V{"-b:v", "6000k", "-minrate", "6000k", "-maxrate", "6000k", "-bufsize", "6000k"}));
  EXPECT_EQ(bitrate_args("h264_amf", "cbr", 6000, {}),
            (V{"-rc", "cbr", "-b:v", "6000k", "-maxrate", "6000k", "-bufsize", "6000k"}));
  // In NVENC the second pass happens inside one run through -multipass, unlike the two separate
  // runs that pass_args prepares.
  EXPECT_EQ(bitrate_args("h264_nvenc", "vbr2", 8000, {}),
            (V{"-rc", "vbr", "-b:v", "8000k", "-maxrate", "12000k", "-bufsize", "12000k",
               "-multipass", "fullres"}));
  EXPECT_EQ(bitrate_args("hevc_amf", "vbr", 8000, {}),
            (V{"-rc", "vbr_peak", "-b:v", "8000k", "-maxrate", "12000k", "-bufsize", "12000k"}));
  // Not every encoder gets the whole set: here libsvtav1 gets the target alone, and VideoToolbox
  // below gets a peak but no buffer size.
  EXPECT_EQ(bitrate_args("libsvtav1", "vbr", 8000, {}), (V{"-b:v", "8000k"}));
  EXPECT_EQ(bitrate_args("h264_videotoolbox", "vbr", 8000, {}),
            (V{"-b:v", "8000k", "-maxrate", "12000k"}));
}

TEST(OutputArgs, Audio) {
  // Zero means "not set" and gives 192k. Other values are held between 64 and 320, so 20 is raised
  // to 64k and 999 is lowered to 320k, while 256 passes as it is.
  EXPECT_EQ(audio_bitrate(0), "192k");
  EXPECT_EQ(audio_bitrate(20), "64k");
  EXPECT_EQ(audio_bitrate(256), "256k");
  EXPECT_EQ(audio_bitrate(999), "320k");
  struct Case {
    std::string codec;
    std::uint32_t kbps, hz, ch;
    double loudness;
    V want;
  };
  // Handed in as the arguments for a codec name that is not recognised. The last row shows it:
  // "AAC" in capitals does not match "aac" and ends up here.
  const V fallback = {"-c:a", "pcm_s16le"};
  for (const Case& c : {
           // Zero for rate or channels leaves the option out. Opus does not run at 44100, so that
           // rate becomes 48000. For AAC, 22050 is dropped instead, and a loudness other than zero
           // brings in 48000 although no rate was asked for. The AAC bitrate is held between 32k
           // and 512k, wider than the limits of audio_bitrate. One and two channels are written as
           // -ac, six are not.
           Case{"opus", 0, 44100, 0, 0, {"-c:a", "libopus", "-b:a", "160k", "-ar", "48000"}},
           Case{"opus", 0, 0, 0, 0, {"-c:a", "libopus", "-b:a", "160k"}},
           Case{"aac", 0, 22050, 0, 0, {"-c:a", "aac", "-b:a", "192k"}},
           Case{"aac", 0, 0, 0, -14, {"-c:a", "aac", "-b:a", "192k", "-ar", "48000"}},
           Case{"aac", 16, 44100, 2, 0, {"-c:a", "aac", "-b:a", "32k", "-ar", "44100", "-ac", "2"}},
           Case{"aac", 1000, 0, 6, 0, {"-c:a", "aac", "-b:a", "512k"}},
           Case{"mp3",
                0,
                48000,
                1,
                0,
                {"-c:a", "libmp3lame", "-b:a", "320k", "-ar", "48000", "-ac", "1"}},
           Case{"flac", 0, 0, 0, 0, {"-c:a", "flac"}},
           Case{"pcm24", 0, 0, 0, 0, {"-c:a", "pcm_s24le"}},
           Case{"pcm32f", 0, 0, 0, 0, {"-c:a", "pcm_f32le"}},
           Case{"wav", 0, 48000, 2, 0, {"-c:a", "pcm_s16le", "-ar", "48000", "-ac", "2"}},
           Case{"AAC", 0, 0, 0, 0, {"-c:a", "pcm_s16le"}},
       }) {
    exportrec::ExportSpec f;
    f.audio_kbps = c.kbps;
    f.audio_hz = c.hz;
    f.audio_ch = c.ch;
    f.loudness = c.loudness;
    EXPECT_EQ(audio_codec_args(f, c.codec, fallback), c.want) << c.codec;
  }
}

TEST(OutputArgs, FormatsProfilesStillsTagsAndTexts) {
  // The hardware encoder gets the semi-planar formats, nv12 for eight bits and p010le for ten,
  // where libx265 gets the planar ten-bit one.
  EXPECT_EQ(pix_fmt_for("hevc_videotoolbox", true), "p010le");
  EXPECT_EQ(pix_fmt_for("hevc_videotoolbox", false), "nv12");
  EXPECT_EQ(pix_fmt_for("libx265", true), "yuv420p10le");
  // Profile words are trimmed and their case is ignored; an empty word gives the sq profile.
  EXPECT_EQ(dnxhr_profile(" HQX "), "dnxhr_hqx");
  EXPECT_EQ(dnxhr_profile("sq"), "dnxhr_sq");
  EXPECT_EQ(dnxhr_profile(""), "dnxhr_sq");
  // The pixel format has to agree with the profile, because the encoder refuses a mismatch:
  // ten-bit RGB for 444, ten-bit 4:2:2 for hqx, eight-bit 4:2:2 for lb.
  EXPECT_EQ(dnxhr_pix_fmt("444"), "gbrp10le");
  EXPECT_EQ(dnxhr_pix_fmt("hqx"), "yuv422p10le");
  EXPECT_EQ(dnxhr_pix_fmt("lb"), "yuv422p");
  EXPECT_EQ(prores_profile(" HQ "), "3");
  EXPECT_EQ(prores_profile("4444xq"), "5");
  EXPECT_EQ(prores_profile("standard"), "2");
  // The argument is a format id, not a file extension. The id "tiff" gives "tif", but "tif" itself
  // is unknown and gives nothing, so a caller has to test the result before using it.
  EXPECT_EQ(still_ext("JPEG"), "jpg");
  EXPECT_EQ(still_ext("tiff"), "tif");
  EXPECT_EQ(still_ext("tif"), std::nullopt);
  EXPECT_EQ(still_ext("gif"), std::nullopt);
  // A lower -q:v is a better JPEG. The input goes through steps: 19 gives 2, 24 still gives 4, and
  // 25 already falls to 8.
  EXPECT_EQ(still_codec_args("jpg", 19, false), (V{"-q:v", "2"}));
  EXPECT_EQ(still_codec_args("jpg", 24, false), (V{"-q:v", "4"}));
  EXPECT_EQ(still_codec_args("jpg", 25, false), (V{"-q:v", "8"}));
  // WebP quality runs the other way, with higher being better. The last argument asks for alpha,
  // which selects the yuva420p format.
  EXPECT_EQ(still_codec_args("webp", 22, true),
            (V{"-quality", "85", "-lossless", "0", "-pix_fmt", "yuva420p"}));
  EXPECT_TRUE(codec_keeps_alpha("TIFF"));
  EXPECT_FALSE(codec_keeps_alpha("jpeg"));
  for (const char* yes :
       {"nested", "ProRes4444", "vp9", "webm", "png", "webp", "webpanim", "ffv1", "gif"})
    EXPECT_TRUE(codec_keeps_alpha(yes)) << yes;
  for (const char* no : {"h264", "hevc", "av1", "dnxhr", "h264mov", "jpg"})
    EXPECT_FALSE(codec_keeps_alpha(no)) << no;
  // The list alternates option and value, so the odd indexes are values: 5 is the transfer curve
  // and 7 is the range. Adding or moving a pair shifts these indexes.
  EXPECT_EQ(color_tag_args("srgb")[5], "iec61966-2-1");
  EXPECT_EQ(color_tag_args("709full")[7], "pc");
  // Tag names keep their case, unlike the profile words above: "SRGB" is unknown and falls back to
  // the BT.709 tags.
  EXPECT_EQ(color_tag_args("SRGB"), bt709_tag_args());
  EXPECT_EQ(color_params_filter(""),
            "setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709:range=tv");
  // A rate near an NTSC one becomes the exact fraction. 24000/1001 is about 23.976, so 23.98 snaps
  // to it while 23.99 is too far away and stays a decimal. Other rates get at most three decimals
  // with trailing zeros cut: 14.98501 gives 14.985, 29.9999 rounds to 30, and 0.0001 rounds down
  // to 0.
  for (auto [rate, text] :
       std::initializer_list<std::pair<double, const char*>>{{23.98, "24000/1001"},
                                                             {23.99, "23.99"},
                                                             {29.9999, "30"},
                                                             {119.875, "120000/1001"},
                                                             {25, "25"},
                                                             {12.5, "12.5"},
                                                             {14.98501, "14.985"},
                                                             {30, "30"},
                                                             {59.94, "60000/1001"},
                                                             {1e9, "1000000000"},
                                                             {0.0001, "0"}})
    EXPECT_EQ(fps_arg(rate), text) << rate;
  // Surrounding spaces go, and a semicolon before the frames, the drop-frame form, is kept. Three
  // frame digits are accepted. A one-digit hour or dashes give an empty list, so the option is
  // left out and the encode does not fail on it.
  EXPECT_EQ(timecode_args("01:00:00:00"), (V{"-timecode", "01:00:00:00"}));
  EXPECT_EQ(timecode_args("  01:00:00;00 "), (V{"-timecode", "01:00:00;00"}));
  EXPECT_EQ(timecode_args("01:00:00:000"), (V{"-timecode", "01:00:00:000"}));
  EXPECT_EQ(timecode_args("1:00:00:00"), V{});
  EXPECT_EQ(timecode_args("01-00-00-00"), V{});
  // Spaces are trimmed and the digits are written in upper case after 0x. Text that is not # with
  // six hex digits turns black: the short form "#FFF" is not expanded to white.
  EXPECT_EQ(hex_color("#ff8800"), "0xFF8800");
  EXPECT_EQ(hex_color(" #000000 "), "black");
  EXPECT_EQ(hex_color("#FFF"), "black");
  EXPECT_EQ(hex_color("#gg0000"), "black");
  // The codec tests ignore case but do not trim, so a leading space makes the name unknown here
  // although dnxhr_profile would accept one.
  EXPECT_TRUE(is_mov_codec("H264MOV"));
  EXPECT_FALSE(is_mov_codec(" h264mov"));
  EXPECT_TRUE(is_hevc("h265"));
  // prores4444 counts as ProRes too, but plain prores is not prores4444. Code that treats the two
  // differently has to ask the narrower question first.
  EXPECT_TRUE(is_prores("PRORES4444") && is_prores4444("prores4444") && !is_prores4444("prores"));
  EXPECT_TRUE(is_av1("AV1") && is_webm_codec("WebM") && is_dnxhr("dnxhr") && is_nested("Nested"));
}

// Every rule that an encoder of this ffmpeg can take, appended to a one-second encode: one test
// per rule, so a loaded machine gives each its own time.
struct RuleCase {
  // An empty name marks an audio case: the test then feeds a sine tone and adds no -c:v.
  std::string encoder;
  V args;
  // ffmpeg picks the container from this extension, so it has to be one that can hold the codec.
  std::string ext;
  // Empty when the rule brings its own -pix_fmt or leaves the choice to the encoder.
  std::string pix = "yuv420p";
  // The DNxHR cases set 256x120, because that encoder refuses frames as small as 64x64.
  std::string size = "64x64";
};

// The list is built anew on each call: once to count the cases and once inside each test. Its
// order and length must therefore come out the same every time, or an index would name another
// case.
std::vector<RuleCase> rule_cases() {
  using Case = RuleCase;
  exportrec::ExportSpec audio;
  audio.audio_hz = 48000;
  audio.audio_ch = 2;
  std::vector<Case> cases;
  for (const char* enc : {"libx264", "libx265", "libsvtav1", "libaom-av1", "libvpx-vp9"})
    cases.push_back({enc, quality_args(enc, 30, {}), "mkv"});
  // The bitrate takes quality_args down its other branch, which yields -b:v 500k in place of -crf
  // 30.
  cases.push_back({"libx264", quality_args("libx264", 30, 500), "mp4"});
  // Pairs an encoder does not support are left out, such as libsvtav1 with vbr2, since the runs
  // are expected to succeed.
  for (const char* enc : {"libx264", "libx265", "libsvtav1", "libaom-av1", "libvpx-vp9"})
    for (const char* m : {"cbr", "vbr", "vbr2"})
      if (rate_mode_supported(enc, m)) cases.push_back({enc, bitrate_args(enc, m, 500, {}), "mkv"});
  // The last field, pix, is empty, so the command has one -pix_fmt, the one under test.
  cases.push_back({"libx264", {"-pix_fmt", pix_fmt_for("libx264", true)}, "mp4", ""});
  cases.push_back({"libx265", {"-pix_fmt", pix_fmt_for("libx265", true)}, "mp4", ""});
  for (const char* p : {"lb", "sq", "hq", "hqx", "444"})
    cases.push_back({"dnxhd",
                     {"-profile:v", dnxhr_profile(p), "-pix_fmt", dnxhr_pix_fmt(p)},
                     "mov",
                     "",
                     "256x120"});
  for (const char* p : {"proxy", "lt", "standard", "hq"})
    cases.push_back(
        {"prores_ks", {"-profile:v", prores_profile(p), "-pix_fmt", "yuv422p10le"}, "mov", ""});
  // The 4444 profiles carry alpha, so they are tried with a format that has an alpha plane.
  for (const char* p : {"4444", "4444xq"})
    cases.push_back(
        {"prores_ks", {"-profile:v", prores_profile(p), "-pix_fmt", "yuva444p10le"}, "mov", ""});
  for (const char* id : {"png", "jpg", "webp", "tiff"}) {
    // The result is used without a test, which holds for these four ids. An id that still_ext does
    // not know would leave nothing to dereference.
    std::string ext = *still_ext(id);
    const char* enc = ext == "png"    ? "png"
                      : ext == "jpg"  ? "mjpeg"
                      : ext == "webp" ? "libwebp"
                                      : "tiff";
    V a = still_codec_args(ext, 18, ext == "webp");
    // The source has five frames, and a plain file name has room for one image, so the output is
    // limited to a single frame.
    a.insert(a.begin(), {"-frames:v", "1"});
    // For WebP the format comes from still_codec_args, which was asked for alpha; the JPEG encoder
    // gets the full-range yuvj420p.
    cases.push_back({enc, a, ext, ext == "jpg" ? "yuvj420p" : ext == "webp" ? "" : "rgb24"});
  }
  for (const char* tags : {"srgb", "709full", ""}) {
    V a = color_tag_args(tags);
    // The options tag the stream and the filter tags the frames; both run in one command, to show
    // that ffmpeg accepts them together. The rate 29.97 goes in as 30000/1001.
    a.insert(a.end(), {"-vf", color_params_filter(tags), "-r", fps_arg(29.97)});
    cases.push_back({"libx264", a, "mp4"});
  }
  cases.push_back({"libx264", bt709_tag_args(), "mp4"});
  cases.push_back({"libx264", timecode_args("01:00:00;00"), "mov"});
  cases.push_back({"libx264", {"-r", fps_arg(12.5)}, "mp4"});
  // Matroska can hold each of these codecs, so one extension serves them all. The shared spec adds
  // -ar 48000 and -ac 2 where the rule writes them.
  for (const char* codec : {"aac", "mp3", "opus", "flac", "pcm16", "pcm24", "pcm32f"})
    cases.push_back({"", audio_codec_args(audio, codec, {}), "mkv"});
  cases.push_back({"", {"-c:a", "aac", "-b:a", audio_bitrate(999)}, "m4a"});
  return cases;
}

// The parameter is an index into rule_cases(), so the test name shows only a number; the failure
// text prints the whole command to identify the case.
class EveryRule : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EveryRule, RunsOnTheRealFfmpeg) {
  const RuleCase c = rule_cases().at(GetParam());
  testing_support::TempDir dir;
  std::string out = (dir.path() / ("rule." + c.ext)).string();
  // -nostdin keeps ffmpeg from reading the terminal of the test run, and the error level leaves
  // only real complaints in the captured text.
  V argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
  if (c.encoder.empty()) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=duration=1"});
  } else {
    // Five frames of one flat colour keep the encode short, and the colour goes through hex_color,
    // so its output format is tried on the real filter too.
    std::string src = "color=c=" + hex_color("#ff8800") + ":size=" + c.size + ":rate=5:duration=1";
    argv.insert(argv.end(), {"-f", "lavfi", "-i", src, "-c:v", c.encoder});
    if (!c.pix.empty()) argv.insert(argv.end(), {"-pix_fmt", c.pix});
  }
  // The rule's arguments come after the input, so ffmpeg reads them as output options. The output
  // path must stay last, since options after it would not apply to it.
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.insert(argv.end(), {"-t", "1", "-y", out});
  auto r = platform::run_collect(argv);
  // Without a result the program could not be run at all, and r->exit below would have nothing to
  // read.
  ASSERT_TRUE(r);
  std::string shown;
  for (const auto& a : argv) shown += a + " ";
  EXPECT_TRUE(r->exit.success()) << shown << "\n" << r->err;
}

// The count is taken when the tests are registered, so a case added to rule_cases() gets its own
// test with no change here.
INSTANTIATE_TEST_SUITE_P(OutputArgs, EveryRule,
                         ::testing::Range<std::size_t>(0, rule_cases().size()));

TEST(Encoders, TablesWordsAndPasses) {
  EXPECT_EQ(encoders_present(HARDWARE_ENCODERS, "x h264_videotoolbox\n hevc_videotoolbox\tz"),
            (V{"h264_videotoolbox", "hevc_videotoolbox"}));
  // Only whole words count: "libwebp_animX" contains the name but is not a second match.
  EXPECT_EQ(encoders_present(SOFTWARE_ENCODERS, " libwebp_anim libwebp_animX"),
            (V{"libwebp_anim"}));
  // The no-break space and the em space divide words as well, and names keep their case, so
  // LIBOPUS is not found.
  EXPECT_EQ(encoders_present(SOFTWARE_ENCODERS, "gif\u00a0flac\u2003LIBOPUS"), (V{"gif", "flac"}));
  // The id is matched without regard to case. An empty id, or one with no video encoder of its own
  // such as "png", falls back to libx264.
  for (auto [id, enc] :
       std::initializer_list<std::pair<const char*, const char*>>{{"HEVC", "libx265"},
                                                                  {"ProRes4444", "prores_ks"},
                                                                  {"WebpAnim", "libwebp_anim"},
                                                                  {"png", "libx264"},
                                                                  {"", "libx264"},
                                                                  {"nested", "ffv1"},
                                                                  {"m4a", "aac"},
                                                                  {"webm", "libvpx-vp9"},
                                                                  {"dnxhr", "dnxhd"},
                                                                  {"av1", "libsvtav1"},
                                                                  {"h265mov", "libx265"}})
    EXPECT_EQ(software_encoder(id), enc) << id;
  EXPECT_FALSE(rate_mode_supported("h264_videotoolbox", "cbr"));
  EXPECT_TRUE(rate_mode_supported("h264_videotoolbox", "vbr"));
  EXPECT_FALSE(rate_mode_supported("libsvtav1", "vbr2"));
  EXPECT_TRUE(rate_mode_supported("hevc_nvenc", "vbr2"));
  // "quality" is accepted for an encoder name nobody knows, while an unknown mode such as "abr" is
  // refused even for libx264.
  EXPECT_TRUE(rate_mode_supported("anything", "quality"));
  EXPECT_FALSE(rate_mode_supported("libx264", "abr"));
  const V base = {"-i", "in", "-c:v", "libx264", "-y", "out.mp4"};
  // The first pass is run only for its statistics log: sound is dropped, the null muxer is chosen
  // and the output becomes /dev/null. The new options go in before -y, so they still belong to the
  // output.
  EXPECT_EQ(pass_args(base, 1, "/t/log"),
            (V{"-i", "in", "-c:v", "libx264", "-pass", "1", "-passlogfile", "/t/log", "-an", "-f",
               "null", "-y", "/dev/null"}));
  // The second pass keeps the real output and must name the same log, from which it reads what the
  // first pass measured.
  EXPECT_EQ(pass_args(base, 2, "/t/log"), (V{"-i", "in", "-c:v", "libx264", "-pass", "2",
                                             "-passlogfile", "/t/log", "-y", "out.mp4"}));
  // A command with neither -c:v nor -y comes back unchanged, even for pass 1, so its output is not
  // redirected.
  EXPECT_EQ(pass_args({"-i", "in", "out.mp4"}, 1, "/t/log"), (V{"-i", "in", "out.mp4"}));
}

json streams(std::initializer_list<json> list) {
  return json{{"streams", json(list)}};
}

TEST(Probe, Reduction) {
  // Cover art in a music file is listed as a video stream. attached_pic set to 1 excludes it, so
  // the width, the codec and the colour verdict keep their defaults.
  json cover = streams({{{"codec_type", "audio"}, {"codec_name", "mp3"}},
                        {{"codec_type", "video"},
                         {"codec_name", "png"},
                         {"width", 32},
                         {"pix_fmt", "yuv420p"},
                         {"disposition", {{"attached_pic", 1}}}}});
  MediaProbe p = parse_probe(cover);
  EXPECT_FALSE(p.has_video);
  EXPECT_TRUE(p.has_audio);
  EXPECT_EQ(p.width, 0u);
  EXPECT_EQ(p.codec, "");
  EXPECT_FALSE(p.untagged);
  EXPECT_EQ(p.audio_codec, "mp3");
  // attached_pic written as 1.0 is not an attached picture.
  cover["streams"][1]["disposition"]["attached_pic"] = 1.0;
  EXPECT_TRUE(parse_probe(cover).has_video);

  // With two video streams the values of the second win for size, codec, rate and rotation, but
  // the colour verdict comes from the first, which has no color_space.
  json two =
      streams({{{"codec_type", "video"}, {"width", 10}, {"pix_fmt", "yuv420p"}},
               {{"codec_type", "video"},
                {"width", 20},
                {"height", 30},
                {"codec_name", "prores"},
                {"pix_fmt", "yuva444p10le"},
                {"color_space", "bt709"},
                {"avg_frame_rate", "24000/1001"},
                {"r_frame_rate", "30/1"},
                {"side_data_list", json::array({json{{"x", 1}}, json{{"rotation", -90}}})}}});
  // The container duration is not a number and the first stream says 0, so the search goes on to
  // the 4.5 of the second stream.
  two["format"] = {{"duration", "nope"}};
  two["streams"][0]["duration"] = "0";
  two["streams"][1]["duration"] = "4.5";
  p = parse_probe(two);
  EXPECT_EQ(p.width, 20u);
  EXPECT_EQ(p.height, 30u);
  EXPECT_EQ(p.codec, "prores");
  EXPECT_TRUE(p.alpha);
  EXPECT_TRUE(p.untagged);  // the first video stream decides
  // The first side data entry has no rotation, so the reading must go past it to the second.
  EXPECT_EQ(p.rotation, -90);
  EXPECT_NEAR(p.fps, 23.976, 0.001);
  // The average of 23.976 is far from the nominal 30, which marks a variable rate.
  EXPECT_TRUE(p.vfr);
  EXPECT_EQ(p.duration, 4.5);

  struct Rate {
    const char* avg;
    const char* r;
    double fps;
    bool vfr;
  };
  // An average of 0/0 falls back to the nominal rate and is not called variable. 29.97 against 30
  // differs by only 0.03 and counts as constant. When neither text gives a rate, the result is 0.
  for (Rate c : {Rate{"0/0", "25/1", 25, false}, Rate{"30000/1001", "30/1", 30000.0 / 1001, false},
                 Rate{"10/0", "abc", 0, false}}) {
    p = parse_probe(
        streams({{{"codec_type", "video"}, {"avg_frame_rate", c.avg}, {"r_frame_rate", c.r}}}));
    EXPECT_DOUBLE_EQ(p.fps, c.fps) << c.avg;
    EXPECT_EQ(p.vfr, c.vfr) << c.avg;
  }
  // A missing or unreadable denominator counts as 1, so "30/x" is 30; an unreadable numerator or
  // 0/0 gives 0 and no division by zero.
  EXPECT_EQ(parse_rate("25"), 25);
  EXPECT_EQ(parse_rate("0/0"), 0);
  EXPECT_EQ(parse_rate("30/x"), 30);
  EXPECT_EQ(parse_rate("x/2"), 0);

  // The rotate tag is trimmed, and text that is no number gives 0. A side data angle is rounded,
  // 89.5 to 90, and a value outside 32 bits stops at the limit, where a plain cast would be
  // undefined.
  for (auto [stream, rot] : std::initializer_list<std::pair<json, int>>{
           {{{"codec_type", "video"}, {"tags", {{"rotate", " 90 "}}}}, 90},
           {{{"codec_type", "video"}, {"tags", {{"rotate", "left"}}}}, 0},
           {{{"codec_type", "video"}, {"side_data_list", json::array({json{{"rotation", 89.5}}})}},
            90},
           {{{"codec_type", "video"}, {"side_data_list", json::array({json{{"rotation", -1e12}}})}},
            std::numeric_limits<std::int32_t>::min()}})
    EXPECT_EQ(parse_probe(streams({stream})).rotation, rot) << stream.dump();

  // Only YUV can be untagged: RGB has no matrix to guess, and the yuvj formats are excluded as
  // well. The words "unknown" and "reserved" count as no tag.
  for (auto [pix, cs, untagged] : std::initializer_list<std::tuple<const char*, const char*, bool>>{
           {"yuvj420p", "", false},
           {"yuv420p10le", "unknown", true},
           {"yuv420p", "bt709", false},
           {"rgb24", "", false},
           {"yuv422p", "reserved", true}})
    EXPECT_EQ(
        is_untagged(streams({{{"codec_type", "video"}, {"pix_fmt", pix}, {"color_space", cs}}})),
        untagged)
        << pix;
  // pal8 counts as having alpha because palette entries can be transparent. The planar RGB names
  // differ by one letter: gbrp has no alpha, gbrap has it.
  for (auto [pix, alpha] : std::initializer_list<std::pair<const char*, bool>>{{"pal8", true},
                                                                               {"rgb24", false},
                                                                               {"gbrp10le", false},
                                                                               {"gbrap12le", true},
                                                                               {"rgba64le", true},
                                                                               {"ya16be", true}})
    EXPECT_EQ(parse_probe(streams({{{"codec_type", "video"}, {"pix_fmt", pix}}})).alpha, alpha)
        << pix;

  VideoStreamInfo info = video_stream_info(streams({{{"codec_type", "video"},
                                                     {"width", 64},
                                                     {"height", 36},
                                                     {"pix_fmt", "yuv420p"},
                                                     {"color_range", "tv"}}}));
  EXPECT_EQ(info.width, 64u);
  EXPECT_TRUE(info.plain);
  // Full range alone is enough to make the stream not plain, although the pixel format is the same
  // yuv420p as above.
  EXPECT_FALSE(
      video_stream_info(
          streams({{{"codec_type", "video"}, {"pix_fmt", "yuv420p"}, {"color_range", "pc"}}}))
          .plain);

  // Missing parts give the defaults; numbers that are not finite are written as null.
  EXPECT_EQ(to_json(parse_probe(json::array())), to_json(MediaProbe{}));
  // The text "inf" parses as a number, but JSON has no infinity, so the field is written as null.
  json j = to_json(parse_probe(json{{"format", {{"duration", "inf"}}}}));
  EXPECT_TRUE(j["duration"].is_null());
  // Pins the number of fields written, so a field added to or removed from the JSON has to be
  // changed here as well.
  EXPECT_EQ(j.size(), 14u);
}

TEST(Progress, RatiosAndStages) {
  // -1 stands for "unknown" when the total is zero or negative; no division takes place.
  EXPECT_EQ(ratio_of(5, 0, {}), -1);
  EXPECT_EQ(ratio_of(5, -1, {}), -1);
  // The result stays inside the stage: 20 of 10 stops at its end, 0.6, and a negative position
  // stops at its start, 0.2.
  EXPECT_EQ(ratio_of(20, 10, {0.2, 0.6}), 0.6);
  EXPECT_EQ(ratio_of(-3, 10, {0.2, 0.6}), 0.2);
  // Half of the run is mapped into the stage from 0.5 to 1: 0.5 + 0.5 * 0.5 = 0.75.
  EXPECT_EQ(ratio_of(5, 10, {0.5, 1}), 0.75);
  set_job_stage("staged", Stage{0.5, 1});
  EXPECT_EQ(job_stage("staged")->start, 0.5);
  // Stages are kept by job name outside any state object, so the test takes its own entry out
  // again.
  set_job_stage("staged", std::nullopt);
  EXPECT_FALSE(job_stage("staged"));
  EXPECT_FALSE(job_known("never"));
  set_job_ratio("known", 0.1);
  EXPECT_TRUE(job_known("known"));
  forget_job_ratio("known");
  EXPECT_FALSE(job_known("known"));
  // The unknown ratio is written as -1.0 and a missing error as an explicit null, so both keys are
  // present in the event.
  EXPECT_EQ(to_json(ProgressEvent{"j", "libx264", -1, false, std::nullopt}).dump(),
            R"({"job":"j","enc":"libx264","ratio":-1.0,"done":false,"error":null})");
  // A cancel before the run's own flag exists does not reach that run.
  FfmpegState state;
  EXPECT_EQ(ffmpeg_cancel(state, "early"), json(nullptr));
  auto flag = begin_job(state, "early");
  EXPECT_FALSE(flag->load());
  // Starting a job under a name in use replaces its flag. The cancel then reaches the newer flag
  // alone, and the older holder sees nothing.
  auto newer = begin_job(state, "early");
  ffmpeg_cancel(state, "early");
  EXPECT_TRUE(newer->load());
  EXPECT_FALSE(flag->load());
  // One end is enough after two starts under the same name, because the second start replaced the
  // entry and did not add one.
  end_job(state, "early");
  EXPECT_EQ(state.jobs_running(), 0u);
}

TEST(ErrorTail, MeaningfulLinesFirstElseTheLastSix) {
  V twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("line " + std::to_string(i));
  // A status line goes in after the third line. It must be dropped without being counted: ten
  // lines are shown and the remaining two are summed up.
  twelve.insert(twelve.begin() + 3, "frame=  10 fps=0.0");
  std::string tail = error_tail(twelve);
  EXPECT_TRUE(tail.starts_with("line 1\nline 2\nline 3\nline 4\n"));
  EXPECT_TRUE(tail.ends_with("line 10\n… ещё 2 строк")) << tail;
  // Each entry is blank or a stock phrase, so no meaningful line is left and the last six are
  // shown raw, from "Conversion failed!" on, blank ones included.
  V generic = {"",  "  ", "Conversion failed!",           "", "x Press [q] to stop",
               " ", "",   "Last message repeated 3 times"};
  V six(generic.end() - 6, generic.end());
  std::string want;
  for (std::size_t i = 0; i < six.size(); ++i) want += (i ? "\n" : "") + six[i];
  EXPECT_EQ(error_tail(generic), want);
  EXPECT_EQ(error_tail({}), "");
}

}  // namespace
