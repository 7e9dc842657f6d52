// Every output kind the export offers, rendered by Debian's ffmpeg for half a second and read
// back by ffprobe (codec, pixel format, profile, sound, size, rate, tags); where ffprobe says
// nothing, Python's standard library reads the file. The GPU export's output arguments are run
// the same way on raw frames.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "src/media/export_graph.h"
#include "src/media/gpu_outargs.h"
#include "src/platform/process.h"
#include "tests/media/frames.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using namespace exportrec;
using ffmpeg::Args;

using Fields = std::map<std::string, std::string>;

// All paths lie under dir, so they are usable only as long as this object and its directory exist.
// sources() hands out the single instance.
struct Sources {
  testing_support::TempDir dir;
  fs::path clip;  // testsrc2 96x54 at 30 fps with a stereo 48 kHz tone, 1 s
  fs::path rgba;  // the same picture as raw rgba frames
  // 16 bits per channel, little-endian. The GPU cases with more than 8 bits read this file, the
  // 8-bit ones read rgba.
  fs::path rgba64;
  // Sound only, as a separate WAV, because raw frames cannot carry audio. The GPU cases add it as
  // input 1.
  fs::path tone;
};

// Makes the four media files on the first call and returns the same object on later ones, so
// ffmpeg generates them once per test process. The object is allocated with new and not deleted,
// so the files are not tied to the end of the test that asked for them first.
Sources& sources() {
  static Sources* s = [] {
    auto* s = new Sources();
    s->clip = s->dir.path() / "clip.mkv";
    s->rgba = s->dir.path() / "frames.rgba";
    s->rgba64 = s->dir.path() / "frames.rgba64";
    s->tone = s->dir.path() / "tone.wav";
    // One picture source feeds the clip and both raw files, so the frames match whichever input a
    // test reads.
    const Args pic = {"-f", "lavfi", "-i", "testsrc2=s=96x54:r=30:d=1"};
    Args a = {"-v", "error"};
    a.insert(a.end(), pic.begin(), pic.end());
    // The sine source is mono; -ac 2 makes it stereo, which is the channel count heard() expects
    // by default. FFV1 and PCM are lossless, so the clip adds no coding loss of its own.
    a.insert(a.end(), {"-f", "lavfi", "-i", "sine=f=1000:r=48000:d=1", "-ac", "2", "-c:v", "ffv1",
                       "-c:a", "pcm_s16le", s->clip.string()});
    media_test::make_media(a);
    // Raw video has no header: size, rate and pixel format are lost here, and a reader must state
    // them again before its -i, as the GPU test does.
    for (auto [path, fmt] : {std::pair{s->rgba, "rgba"}, {s->rgba64, "rgba64le"}}) {
      Args r = {"-v", "error"};
      r.insert(r.end(), pic.begin(), pic.end());
      r.insert(r.end(), {"-pix_fmt", fmt, "-f", "rawvideo", path.string()});
      media_test::make_media(r);
    }
    media_test::make_media(
        {"-v", "error", "-f", "lavfi", "-i", "sine=f=1000:r=48000:d=1", s->tone.string()});
    return s;
  }();
  return *s;
}

// A spec small enough to encode quickly: 0.5 s at 30 fps is 15 frames of 96x54. picture() uses the
// same size and rate as its defaults, so a change here must be made there too.
ExportSpec kind_spec(std::string codec) {
  ExportSpec s;
  s.w = 96;
  s.h = 54;
  s.fps = 30;
  s.total = 0.5;
  s.codec = std::move(codec);
  s.quality = 30;
  s.name = "t";
  return s;
}

// One second of the generated clip at normal speed, size and volume. It is longer than the half
// second kind_spec() exports, so the export ends while picture and tone are still running.
ExportClip sounding_clip() {
  ExportClip c;
  c.path = sources().clip.string();
  c.kind = "video";
  c.out = 1;
  c.speed = 1;
  c.scale = 1;
  c.volume = 1;
  return c;
}

// The first video and audio streams ffprobe sees, keyed "v." and "a.", with the tags.
Fields probe(const fs::path& f) {
  // The compact writer with p=0 prints one line per stream without a section name, as key=value
  // pairs split by '|'. Tags come out as "tag:NAME", hence keys such as "v.tag:alpha_mode" in the
  // tables.
  auto r = platform::run_collect(
      {"/usr/bin/ffprobe", "-v", "error", "-show_entries",
       "stream=codec_type,codec_name,pix_fmt,profile,sample_rate,channels,width,height,r_frame_"
       "rate,color_transfer,color_range,color_primaries:stream_tags=alpha_mode,timecode",
       "-of", "compact=p=0", f.string()});
  Fields out;
  // This expectation does not stop the function. Without a result the map comes back empty, and
  // each field then reads as "(none)" in expect_fields(), next to the failure reported here.
  EXPECT_TRUE(r && r->exit.success()) << (r ? r->err : "");
  if (!r) return out;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    Fields s;
    std::istringstream parts(line);
    // Only the first '=' splits a pair, so a value may contain more of them. Pieces without '='
    // are dropped.
    for (std::string kv; std::getline(parts, kv, '|');)
      if (auto eq = kv.find('='); eq != std::string::npos) s[kv.substr(0, eq)] = kv.substr(eq + 1);
    // Streams that are neither video nor audio, such as the timecode track of a QuickTime file, go
    // under "d." so their tags cannot pass for the video stream's.
    const std::string prefix = s["codec_type"] == "video"   ? "v."
                               : s["codec_type"] == "audio" ? "a."
                                                            : "d.";
    // The first stream of a kind wins: a key already set is not overwritten. A later stream can
    // still fill in a key the earlier one lacked.
    for (auto& [k, v] : s)
      if (!out.count(prefix + k)) out[prefix + k] = v;
  }
  return out;
}

// Each wanted field as ffprobe gives it; "(none)" for one it does not give.
void expect_fields(const fs::path& f, const Fields& want, const std::string& name) {
  // Probes once, then compares only the wanted keys, so extra fields do no harm. Wanting "(none)"
  // asserts that the field is absent, as kSilent does for the audio codec.
  const Fields got = probe(f);
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    EXPECT_EQ(it == got.end() ? "(none)" : it->second, value) << name << " " << key;
  }
}

// With -c the script finds the file's path in sys.argv[1]. Trailing newlines are cut so that the
// answer to print() can be compared with plain text such as "0".
std::string python(const std::string& script, const fs::path& f) {
  auto r = platform::run_collect({"/usr/bin/python3", "-c", script, f.string()});
  EXPECT_TRUE(r && r->exit.success()) << (r ? r->err : "");
  std::string out = r ? r->out : "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The top-level boxes of an MP4 file, in order.
constexpr const char* kBoxes = R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
i, names = 0, []
while i + 8 <= len(d):
    size, name = struct.unpack('>I4s', d[i:i + 8])
    names.append(name.decode())
    if size == 1: size = struct.unpack('>Q', d[i + 8:i + 16])[0]
    if size == 0: break
    i += size
print(' '.join(names))
)";
// The loop count of a GIF's application block, or "none".
constexpr const char* kGifLoop = R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
at = d.find(b'NETSCAPE2.0')
print('none' if at < 0 else struct.unpack('<H', d[at + 13:at + 15])[0])
)";
// The loop count of an animated WebP's ANIM chunk, or "none".
constexpr const char* kWebpLoop = R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
assert d[:4] == b'RIFF' and d[8:12] == b'WEBP'
i, loop = 12, 'none'
while i + 8 <= len(d):
    name, size = d[i:i + 4], struct.unpack('<I', d[i + 4:i + 8])[0]
    if name == b'ANIM': loop = struct.unpack('<H', d[i + 12:i + 14])[0]
    i += 8 + size + (size & 1)
print(loop)
)";

// One row of the table: how to alter the base spec, what to run, and what to find in the result.
// The script fields default to empty, which means no Python check.
struct Kind {
  // Also the name of the row's output directory, so two rows with equal names would write to the
  // same place.
  std::string name;
  std::function<void(ExportSpec&)> change;
  // Passed to export_command() for every row. Kinds that bring their own codec, such as gif or
  // wav, simply get "libx264" here.
  std::string encoder;
  std::string file;  // a name with "%04d" is an image sequence, probed at its first frame
  // May be empty when only the script matters, but ffprobe is still run on the file and must
  // succeed.
  Fields want;
  std::string script = {};  // a Python check, with its expected answer
  std::string script_says = {};
};

// Builds the command for one kind, runs it and inspects the file. The ASSERT macros leave only
// this function, so a kind that fails does not keep the caller's loop from trying the next one.
void check_kind(const Kind& k) {
  static testing_support::TempDir dir;
  // Each row starts from a fresh H.264 spec, so changes made by one row do not reach another.
  ExportSpec spec = kind_spec("h264");
  k.change(spec);
  const fs::path out = dir.path() / k.name / k.file;
  // The row's directory has to exist before ffmpeg runs, since ffmpeg does not create missing
  // output directories.
  fs::create_directories(out.parent_path());
  auto a = ffmpeg::export_command(spec, std::vector<ExportClip>{sounding_clip()}, {}, k.encoder,
                                  out, std::nullopt, 2);
  ASSERT_TRUE(a) << k.name << ": " << a.error();
  // Placed ahead of the inputs as a global option, so stderr holds errors rather than the usual
  // banner and progress, and the failure message stays readable.
  a->insert(a->begin(), {"-v", "error"});
  auto r = media_test::run_ffmpeg(*a);
  ASSERT_TRUE(r.exit.success()) << k.name << ": " << r.err;
  fs::path probed = out;
  // ffmpeg numbers image sequences from 1. For "f%04d.png" the pattern is found at 1, so "f" +
  // "0001" + ".png" gives f0001.png, the four characters of "%04d" being skipped.
  if (const auto at = k.file.find("%04d"); at != std::string::npos)
    probed = out.parent_path() / (k.file.substr(0, at) + "0001" + k.file.substr(at + 4));
  expect_fields(probed, k.want, k.name);
  // The script gets the name as written in the row, not the resolved first frame, so a row with a
  // script must write a single file.
  if (!k.script.empty()) {
    EXPECT_EQ(python(k.script, out), k.script_says) << k.name;
  }
}

// The fields ffprobe should give for the video stream. All are compared as text, so the rate must
// be spelled as ffprobe's fraction: "30/1", not "30".
Fields picture(std::string codec, std::string pix_fmt, std::string w = "96", std::string h = "54",
               std::string rate = "30/1") {
  return {{"v.codec_name", codec},
          {"v.pix_fmt", pix_fmt},
          {"v.width", w},
          {"v.height", h},
          {"v.r_frame_rate", rate}};
}
// A picture whose rate the container does not keep (GIF's hundredths, single images).
Fields still(std::string codec, std::string pix_fmt) {
  Fields f = picture(std::move(codec), std::move(pix_fmt));
  // The rate is removed rather than set to "(none)": ffprobe may well report one, it is just not
  // compared.
  f.erase("v.r_frame_rate");
  return f;
}
// Merges two field sets; on a shared key the value from more wins. Both come in by value, so the
// caller's maps stay as they were.
Fields with(Fields f, Fields more) {
  for (auto& [k, v] : more) f[k] = v;
  return f;
}
// The defaults are the clip's own 48 kHz stereo. Rows that change audio_hz or audio_ch pass the
// new values, such as "44100" for m4a or "1" for mp3.
Fields heard(std::string codec, std::string rate = "48000", std::string channels = "2") {
  return {{"a.codec_name", codec}, {"a.sample_rate", rate}, {"a.channels", channels}};
}
// An absent audio codec field means that no audio stream was found.
const Fields kSilent = {{"a.codec_name", "(none)"}};

// Gives a lambda the std::function type of Kind::change, so it can be stored in a row and called
// later by check_kind().
template <class F>
std::function<void(ExportSpec&)> set(F f) {
  return f;
}

// Builds all rows first, fixed ones and then those made by the loops for ProRes, DNxHR, FFV1 and
// the fit modes, and runs them one after another at the end.
TEST(ExportKinds, EveryKindComesOutAsItself) {
  // The H.264 row expects moov before mdat, which is what lets a player start before the whole
  // file has arrived. For GIF, a loop count of 0 repeats for ever and a missing block plays once;
  // animated WebP writes 0 and 1 for the same two choices. The 29.97 row expects the exact NTSC
  // fraction 30000/1001.
  std::vector<Kind> kinds = {
      {"h264", set([](ExportSpec&) {}), "libx264", "o.mp4",
       with(with(picture("h264", "yuv420p"), heard("aac")), {{"v.profile", "High"}}), kBoxes,
       "ftyp moov free mdat"},
      {"h264mov", set([](ExportSpec& s) { s.codec = "h264mov"; }), "libx264", "o.mov",
       with(picture("h264", "yuv420p"), heard("pcm_s16le"))},
      {"h265 8", set([](ExportSpec& s) { s.codec = "h265"; }), "libx265", "o.mp4",
       with(with(picture("hevc", "yuv420p"), heard("aac")), {{"v.profile", "Main"}})},
      {"h265 10", set([](ExportSpec& s) { s.codec = "h265", s.depth = 10; }), "libx265", "o.mp4",
       with(picture("hevc", "yuv420p10le"), {{"v.profile", "Main 10"}})},
      // SVT-AV1 takes no picture under 64 lines.
      {"av1 svt", set([](ExportSpec& s) { s.codec = "av1", s.w = 128, s.h = 72; }), "libsvtav1",
       "o.mp4", with(picture("av1", "yuv420p", "128", "72"), heard("aac"))},
      {"av1 aom", set([](ExportSpec& s) { s.codec = "av1"; }), "libaom-av1", "o.mp4",
       with(picture("av1", "yuv420p"), heard("aac"))},
      {"vp9", set([](ExportSpec& s) { s.codec = "vp9"; }), "libvpx-vp9", "o.webm",
       with(with(picture("vp9", "yuv420p"), heard("opus")), {{"v.tag:alpha_mode", "(none)"}})},
      {"vp9 alpha", set([](ExportSpec& s) { s.codec = "webm", s.alpha = true; }), "libvpx-vp9",
       "o.webm", with(picture("vp9", "yuv420p"), {{"v.tag:alpha_mode", "1"}})},
      {"nested", set([](ExportSpec& s) { s.codec = "nested"; }), "libx264", "o.mkv",
       with(picture("ffv1", "bgr0"), heard("pcm_s16le"))},
      {"gif", set([](ExportSpec& s) { s.codec = "gif"; }), "libx264", "o.gif",
       with(still("gif", "bgra"), kSilent), kGifLoop, "0"},
      {"gif once",
       set([](ExportSpec& s) { s.codec = "gif", s.gif_loop = false; }),
       "libx264",
       "o.gif",
       {},
       kGifLoop,
       "none"},
      {"webp anim",
       set([](ExportSpec& s) { s.codec = "webpanim"; }),
       "libx264",
       "o.webp",
       {},
       kWebpLoop,
       "0"},
      {"webp anim once",
       set([](ExportSpec& s) { s.codec = "webpanim", s.gif_loop = false; }),
       "libx264",
       "o.webp",
       {},
       kWebpLoop,
       "1"},
      {"png", set([](ExportSpec& s) { s.codec = "png"; }), "libx264", "f%04d.png",
       still("png", "rgb24")},
      {"png 16 alpha", set([](ExportSpec& s) { s.codec = "png", s.depth = 16, s.alpha = true; }),
       "libx264", "f%04d.png", still("png", "rgba64be")},
      {"jpg", set([](ExportSpec& s) { s.codec = "jpg"; }), "libx264", "f%04d.jpg",
       still("mjpeg", "yuvj420p")},
      {"tiff", set([](ExportSpec& s) { s.codec = "tiff", s.depth = 16; }), "libx264", "f%04d.tif",
       still("tiff", "rgb48le")},
      {"webp", set([](ExportSpec& s) { s.codec = "webp"; }), "libx264", "f%04d.webp",
       still("webp", "yuv420p")},
      {"wav", set([](ExportSpec& s) { s.codec = "wav"; }), "libx264", "o.wav",
       with(heard("pcm_s16le"), {{"v.codec_name", "(none)"}})},
      {"mp3", set([](ExportSpec& s) { s.codec = "mp3", s.audio_ch = 1; }), "libx264", "o.mp3",
       heard("mp3", "48000", "1")},
      {"m4a", set([](ExportSpec& s) { s.codec = "m4a", s.audio_hz = 44100; }), "libx264", "o.m4a",
       heard("aac", "44100")},
      {"flac", set([](ExportSpec& s) { s.codec = "flac"; }), "libx264", "o.flac", heard("flac")},
      {"opus", set([](ExportSpec& s) { s.codec = "opus"; }), "libx264", "o.opus", heard("opus")},
      {"out_fps 29.97", set([](ExportSpec& s) { s.out_fps = 29.97; }), "libx264", "o.mp4",
       picture("h264", "yuv420p", "96", "54", "30000/1001")},
      {"timecode",
       set([](ExportSpec& s) { s.out_fps = 29.97, s.timecode = "01:00:00;00"; }),
       "libx264",
       "o.mov",
       {{"v.tag:timecode", "01:00:00;00"}}},
      {"srgb",
       set([](ExportSpec& s) { s.color_tags = "srgb"; }),
       "libx264",
       "o.mp4",
       {{"v.color_transfer", "iec61966-2-1"},
        {"v.color_primaries", "bt709"},
        {"v.color_range", "tv"}}},
      {"709full",
       set([](ExportSpec& s) { s.color_tags = "709full"; }),
       "libx264",
       "o.mp4",
       {{"v.color_transfer", "bt709"}, {"v.color_range", "pc"}}},
  };
  // ffprobe's profile names; its decoder gives the 4444 profiles in 12 bits.
  const char* prores[] = {"Proxy", "LT", "Standard", "HQ", "4444", "XQ"};
  // The words given as ExportSpec::profile, matched by index with the names above. The empty word
  // stands at "Standard", so that row covers a spec without a profile.
  const char* words[] = {"proxy", "lt", "", "hq", "4444", "4444xq"};
  for (int p = 0; p < 6; ++p)
    for (bool alpha : {false, true}) {
      // Only the last two profiles can carry alpha. For p = 3 with alpha set the expected format
      // is still yuv422p10le; for p = 4 it changes from yuv444p12le to yuva444p12le.
      const std::string fmt = p < 4 ? "yuv422p10le" : alpha ? "yuva444p12le" : "yuv444p12le";
      // The word and the alpha flag are captured by value because the function runs in the last
      // loop of the test, when this loop's variables are gone.
      kinds.push_back(
          {"prores " + std::string(prores[p]) + (alpha ? " alpha" : ""),
           set([w = words[p], alpha](ExportSpec& s) {
             s.codec = "prores", s.profile = w, s.alpha = alpha;
           }),
           "prores_ks", "o.mov",
           with(with(picture("prores", fmt), heard("pcm_s16le")), {{"v.profile", prores[p]}})});
    }
  // Each tuple holds the spec's profile word, ffprobe's name for it and the pixel format. Only hqx
  // and 444 are 10-bit, and 444 is stored as RGB planes rather than YUV.
  for (auto [word, profile, fmt] :
       std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"lb", "DNXHR LB", "yuv422p"},
           {"sq", "DNXHR SQ", "yuv422p"},
           {"hq", "DNXHR HQ", "yuv422p"},
           {"hqx", "DNXHR HQX", "yuv422p10le"},
           {"444", "DNXHR 444", "gbrp10le"}})
    kinds.push_back(
        {std::string("dnxhr ") + word,
         // The DNxHR encoder takes no picture this small: 256 × 144.
         set([w = word](ExportSpec& s) { s.codec = "dnxhr", s.profile = w, s.w = 256, s.h = 144; }),
         "dnxhd", "o.mov",
         with(with(picture("dnxhd", fmt, "256", "144"), heard("pcm_s16le")),
              {{"v.profile", profile}})});
  // FFV1 keeps RGB at every depth: packed bgr0 or bgra at 8 bits, planar gbrp or gbrap above that,
  // with the alpha variant chosen by the flag.
  for (auto [depth, alpha, fmt] :
       std::initializer_list<std::tuple<int, bool, const char*>>{{8, false, "bgr0"},
                                                                 {8, true, "bgra"},
                                                                 {10, false, "gbrp10le"},
                                                                 {10, true, "gbrap10le"},
                                                                 {16, false, "gbrp16le"},
                                                                 {16, true, "gbrap16le"}})
    kinds.push_back(
        {"ffv1 " + std::to_string(depth) + (alpha ? " alpha" : ""),
         set([=](ExportSpec& s) { s.codec = "ffv1", s.depth = depth, s.alpha = alpha; }), "libx264",
         "o.mkv", with(picture("ffv1", fmt), heard("pcm_s16le"))});
  // A 96x54 canvas does not have the shape of a 64x64 output, yet each fit mode must fill that
  // size exactly. How each one gets there is checked as text in the golden table of
  // export_output_test.cpp.
  for (const char* fit : {"fit", "fill", "stretch"})
    kinds.push_back({std::string("size ") + fit,
                     set([f = fit](ExportSpec& s) { s.out_w = 64, s.out_h = 64, s.out_fit = f; }),
                     "libx264", "o.mp4", picture("h264", "yuv420p", "64", "64")});
  for (const Kind& k : kinds) check_kind(k);
}

// A clip marked as heard whose file has no sound: the graph names a stream that is not there and
// ffmpeg refuses it and says why.
TEST(ExportKinds, AHeardClipWithoutSoundIsFfmpegsError) {
  testing_support::TempDir dir;
  const fs::path mute = dir.path() / "mute.mkv";
  // The same picture as the shared clip, but with no audio input, so the file holds a single video
  // stream.
  media_test::make_media({"-v", "error", "-f", "lavfi", "-i", "testsrc2=s=96x54:r=30:d=1", "-c:v",
                          "ffv1", mute.string()});
  // The copy stays unmuted, so the command still names an audio stream for it.
  ExportClip c = sounding_clip();
  c.path = mute.string();
  const fs::path out = dir.path() / "o.mp4";
  auto a = ffmpeg::export_command(kind_spec("h264"), std::vector<ExportClip>{c}, {}, "libx264", out,
                                  std::nullopt, 2);
  // Building the command succeeds, since the missing stream only shows when ffmpeg opens the file.
  // The failure must come from the run below.
  ASSERT_TRUE(a) << a.error();
  a->insert(a->begin(), {"-v", "error"});
  auto r = media_test::run_ffmpeg(*a);
  EXPECT_FALSE(r.exit.success());
  EXPECT_NE(r.err.find("matches no streams"), std::string::npos) << r.err;
}

// The encoder's own settings record in the stream tells the rate control it was given.
TEST(ExportKinds, RateModesReachTheEncoder) {
  // want is a piece of the settings text that x264 and x265 write into the stream they produce.
  struct Case {
    std::string encoder, codec, mode, want;
  };
  // The bitrate is 400 kbit/s. At a constant rate the ceiling equals it; at a variable rate it is
  // one and a half times that, 600. x264 spells its option names with underscores in the record
  // and x265 with hyphens, so the wanted texts differ in form.
  for (const Case& c : {Case{"libx264", "h264", "cbr", "nal_hrd=cbr"},
                        Case{"libx264", "h264", "vbr", "vbv_maxrate=600"},
                        Case{"libx265", "h265", "cbr", "vbv-maxrate=400"},
                        Case{"libx265", "h265", "vbr", "vbv-maxrate=600"}}) {
    testing_support::TempDir dir;
    ExportSpec spec = kind_spec(c.codec);
    spec.bitrate = 400;
    spec.rate_mode = c.mode;
    const fs::path out = dir.path() / "o.mp4";
    auto a = ffmpeg::export_command(spec, std::vector<ExportClip>{sounding_clip()}, {}, c.encoder,
                                    out, std::nullopt, 2);
    ASSERT_TRUE(a) << a.error();
    a->insert(a->begin(), {"-v", "error"});
    auto r = media_test::run_ffmpeg(*a);
    ASSERT_TRUE(r.exit.success()) << r.err;
    // The record is plain text inside the video data, so a search through the raw bytes of the
    // whole file finds it without any parsing.
    std::ifstream in(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(bytes.find(c.want), std::string::npos) << c.encoder << " " << c.mode;
  }
}

// Runs the output arguments alone: the test supplies the inputs and the picture mapping itself,
// and gpuexport::output_args() adds everything after that.
TEST(ExportKinds, GpuOutputArgumentsOnRawFrames) {
  // bits is the channel depth told to output_args() and also selects the raw source. tags becomes
  // the spec's color_tags and is empty in all rows but the last.
  struct Case {
    std::string name, codec;
    bool alpha;
    std::uint32_t bits;
    std::string file;
    Fields want;
    std::string tags = {};
  };
  // The codec is spelled "EXR" in one row to show that case does not matter. The TIFF row expects
  // rgba, the format of the raw frames, although its alpha is off.
  const std::vector<Case> cases = {
      {"exr alpha",
       "exr",
       true,
       32,
       "f%04d.exr",
       {{"v.codec_name", "exr"}, {"v.pix_fmt", "gbrapf32le"}}},
      {"exr", "EXR", false, 32, "f%04d.exr", {{"v.pix_fmt", "gbrpf32le"}}},
      {"png 16",
       "png",
       false,
       16,
       "f%04d.png",
       {{"v.codec_name", "png"}, {"v.pix_fmt", "rgb48be"}}},
      {"tiff as it comes",
       "tiff",
       false,
       8,
       "f%04d.tif",
       {{"v.codec_name", "tiff"}, {"v.pix_fmt", "rgba"}}},
      {"vp9",
       "vp9",
       false,
       8,
       "o.webm",
       {{"v.codec_name", "vp9"}, {"a.codec_name", "opus"}, {"a.sample_rate", "48000"}}},
      {"h264 srgb",
       "h264",
       false,
       8,
       "o.mp4",
       {{"v.codec_name", "h264"},
        {"v.color_transfer", "iec61966-2-1"},
        {"v.color_primaries", "bt709"},
        {"a.codec_name", "aac"}},
       "srgb"},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    ExportSpec spec = kind_spec(c.codec);
    spec.alpha = c.alpha;
    spec.color_tags = c.tags;
    // Raw frames exist in 8 and 16 bits only, so the 32-bit EXR cases read the 16-bit file and
    // ffmpeg converts to float on output.
    const bool deep = c.bits > 8;
    const fs::path out = dir.path() / c.file;
    // Input 0 is the raw picture and input 1 the tone. The explicit "-map 0:v" is needed because
    // any -map, such as the one output_args() adds for the sound, turns off ffmpeg's automatic
    // choice of streams.
    Args a = {"-v",         "error",
              "-f",         "rawvideo",
              "-pix_fmt",   deep ? "rgba64le" : "rgba",
              "-s",         "96x54",
              "-framerate", "30",
              "-i",         (deep ? sources().rgba64 : sources().rgba).string(),
              "-i",         sources().tone.string(),
              "-map",       "0:v"};
    // "1:a" names the tone's stream in the input order above; swapping the two inputs would break
    // it.
    const Args tail = gpuexport::output_args(spec, c.codec == "vp9" ? "libvpx-vp9" : "libx264",
                                             "1:a", std::nullopt, c.bits, out);
    a.insert(a.end(), tail.begin(), tail.end());
    auto r = media_test::run_ffmpeg(a);
    ASSERT_TRUE(r.exit.success()) << c.name << ": " << r.err;
    fs::path probed = out;
    if (const auto at = c.file.find("%04d"); at != std::string::npos)
      probed = dir.path() / (c.file.substr(0, at) + "0001" + c.file.substr(at + 4));
    expect_fields(probed, c.want, c.name);
  }
}

}  // namespace
