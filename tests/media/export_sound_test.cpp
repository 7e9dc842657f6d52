// The export's sound rendered by Debian's ffmpeg from sine and noise sources and measured by
// ffmpeg's own analysis filters: places, speeds, ramp pieces, volume and its keys, fades, the
// mix, the timing repair and the loudness target in one and two passes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "src/media/export_graph.h"
#include "src/platform/process.h"
#include "tests/media/frames.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using namespace exportrec;
using ffmpeg::Args;

// One AAC or PCM frame at 48 kHz is at most 1024 samples. Every atempo filter drops up to about
// that much at its end (ffmpeg 5.1: 15 ms at 0.5), so lengths after n of them are held to n
// frames.
constexpr double kAudioFrame = 1024.0 / 48000;

std::string tool_err(const std::string& tool, Args args) {
  if (tool == "ffmpeg") args.insert(args.begin(), "-nostdin");
  args.insert(args.begin(), {"/usr/bin/" + tool, "-hide_banner"});
  auto r = platform::run_collect(args);
  EXPECT_TRUE(r && r->exit.success()) << (r ? r->err : std::string("no run"));
  return r ? r->out + r->err : std::string();
}

struct Sources {
  testing_support::TempDir dir;
  fs::path sine;    // 1 kHz, 6 s, mono, 48 kHz, amplitude 1/8
  fs::path noise;   // pink noise, 12 s, stereo
  fs::path marked;  // 1 s of sine, 1 s of silence, 1 s of sine
  fs::path late;    // a picture from 0 and its sound from 0.3 s
};

Sources& sources() {
  static Sources* s = [] {
    auto* s = new Sources();
    s->sine = s->dir.path() / "sine.wav";
    s->noise = s->dir.path() / "noise.wav";
    s->marked = s->dir.path() / "marked.wav";
    s->late = s->dir.path() / "late.mkv";
    media_test::make_media({"-v", "error", "-f", "lavfi", "-i",
                            "sine=f=1000:r=48000:d=6,volume=0.25", s->sine.string()});
    media_test::make_media({"-v", "error", "-f", "lavfi", "-i",
                            "anoisesrc=c=pink:r=48000:a=0.1:d=12:seed=7", "-ac", "2",
                            s->noise.string()});
    media_test::make_media(
        {"-v", "error", "-f", "lavfi", "-i",
         "sine=f=1000:r=48000:d=3,volume=if(between(t\\,1\\,2)\\,0\\,1):eval=frame",
         s->marked.string()});
    media_test::make_media({"-v",         "error",     "-f",
                            "lavfi",      "-i",        "testsrc2=s=96x54:r=30:d=3",
                            "-itsoffset", "0.3",       "-f",
                            "lavfi",      "-i",        "sine=f=1000:r=48000:d=2.7",
                            "-map",       "0:v",       "-map",
                            "1:a",        "-c:v",      "ffv1",
                            "-c:a",       "pcm_s16le", s->late.string()});
    return s;
  }();
  return *s;
}

ExportSpec sound_spec(double total) {
  ExportSpec s;
  s.w = 96;
  s.h = 54;
  s.fps = 30;
  s.total = total;
  s.codec = "wav";
  s.quality = 20;
  s.name = "t";
  return s;
}

ExportClip sound_of(const fs::path& path, double in, double out) {
  ExportClip c;
  c.path = path.string();
  c.kind = "audio";
  c.in = in;
  c.out = out;
  c.speed = 1;
  c.scale = 1;
  c.volume = 1;
  return c;
}

// The export rendered into `dir` as `name`; its path.
fs::path render(const ExportSpec& spec, const std::vector<ExportClip>& clips,
                const std::string& name) {
  static testing_support::TempDir dir;
  const fs::path out = dir.path() / name;
  auto a = ffmpeg::export_command(spec, clips, {}, "libx264", out, std::nullopt, 1);
  EXPECT_TRUE(a) << a.error();
  if (!a) return out;
  a->insert(a->begin(), {"-v", "error"});
  auto r = media_test::run_ffmpeg(*a);
  EXPECT_TRUE(r.exit.success()) << r.err;
  return out;
}

double duration(const fs::path& f) {
  const std::string out = tool_err("ffprobe", {"-v", "error", "-show_entries", "format=duration",
                                               "-of", "default=nw=1:nk=1", f.string()});
  return std::strtod(out.c_str(), nullptr);
}

std::string stream_entry(const fs::path& f, const std::string& key) {
  std::string out = tool_err("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                         "stream=" + key, "-of", "default=nw=1:nk=1", f.string()});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The last number after `key` in an analysis report.
double last_number(const std::string& text, const std::string& key) {
  double v = NAN;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
    v = std::strtod(text.c_str() + at + key.size(), nullptr);
  return v;
}

// The RMS level in dB of a window of the file, all channels together.
double rms_db(const fs::path& f, double from, double to) {
  const std::string err = tool_err(
      "ffmpeg", {"-i", f.string(), "-af",
                 "atrim=start=" + std::to_string(from) + ":end=" + std::to_string(to) + ",astats",
                 "-f", "null", "-"});
  return last_number(err, "RMS level dB:");
}

// The ends of the silences silencedetect finds, with their starts.
std::vector<std::pair<double, double>> silences(const fs::path& f, double min_length) {
  const std::string err = tool_err(
      "ffmpeg", {"-i", f.string(), "-af", "silencedetect=n=-60dB:d=" + std::to_string(min_length),
                 "-f", "null", "-"});
  std::vector<std::pair<double, double>> out;
  const std::regex start(R"(silence_start: (-?[0-9.e-]+))");
  const std::regex end(R"(silence_end: (-?[0-9.e-]+))");
  double s = NAN;
  std::smatch m;
  std::istringstream lines(err);
  for (std::string l; std::getline(lines, l);) {
    if (std::regex_search(l, m, start)) s = std::stod(m[1]);
    if (std::regex_search(l, m, end)) out.emplace_back(s, std::stod(m[1]));
  }
  if (!std::isnan(s) && (out.empty() || out.back().first != s)) out.emplace_back(s, INFINITY);
  return out;
}

// Where the sound stops: the start of a silence that runs to the end of the file, else its end.
double sound_end(const fs::path& f) {
  const auto quiet = silences(f, 0.1);
  const double length = duration(f);
  if (!quiet.empty() && quiet.back().second >= length - kAudioFrame) return quiet.back().first;
  return length;
}

double integrated_loudness(const fs::path& f) {
  const std::string err =
      tool_err("ffmpeg", {"-i", f.string(), "-af", "ebur128", "-f", "null", "-"});
  return last_number(err, " I:");
}

TEST(ExportSound, SilenceUntilTheClipsPlace) {
  const fs::path out = render(sound_spec(4), {[] {
                                ExportClip c = sound_of(sources().sine, 0, 2);
                                c.at = 1.25;
                                return c;
                              }()},
                              "placed.wav");
  const auto quiet = silences(out, 0.2);
  ASSERT_EQ(quiet.size(), 2u);
  EXPECT_NEAR(quiet[0].first, 0, 0.001);
  EXPECT_NEAR(quiet[0].second, 1.25, kAudioFrame);
  EXPECT_NEAR(quiet[1].first, 3.25, kAudioFrame);
}

TEST(ExportSound, AFileOfSoundAloneLastsTheComposition) {
  struct Case {
    const char* name;
    const char* codec;
    bool no_video;
    double sound;  // seconds of sound from 0
  };
  // mp3 and Opus frames overrun the end by their own framing, so they are left to the text tests.
  for (const Case& k :
       {Case{"wav ends early", "wav", false, 1.25}, Case{"flac ends early", "flac", false, 1.25},
        Case{"m4a ends early", "m4a", false, 1.25},
        Case{"the sound of a video export", "h264mov", true, 1.25},
        Case{"wav runs past the end", "wav", false, 4}}) {
    ExportSpec spec = sound_spec(2.5);
    spec.codec = k.codec;
    spec.no_video = k.no_video;
    const fs::path out = render(spec, {sound_of(sources().sine, 0, k.sound)},
                                std::string("span.") + (k.no_video ? "mka" : k.codec));
    EXPECT_NEAR(duration(out), 2.5, kAudioFrame) << k.name;
    EXPECT_NEAR(sound_end(out), std::min(k.sound, 2.5), kAudioFrame) << k.name;
  }
  // A video export takes its length from the picture, whatever its sound does.
  ExportSpec video = sound_spec(2.5);
  video.codec = "h264";
  EXPECT_NEAR(duration(render(video, {sound_of(sources().sine, 0, 1.25)}, "span.mp4")), 2.5,
              1.0 / video.fps);
}

TEST(ExportSound, SpeedDividesTheLength) {
  for (auto [speed, filters] : {std::pair{0.3, 2}, {2.0, 1}, {5.0, 3}}) {
    ExportClip c = sound_of(sources().sine, 0, 3);
    c.speed = speed;
    const fs::path out = render(sound_spec(20), {c}, "speed.wav");
    EXPECT_NEAR(sound_end(out), 3 / speed, filters * kAudioFrame) << speed;
  }
}

TEST(ExportSound, RampPiecesTakeTheirPointsLengths) {
  // Source 0..1 s (tone) plays over 2 s, source 1..3 s (silence, tone) over 1 s.
  ExportClip c = sound_of(sources().marked, 0, 3);
  c.ramp = {{0, 0}, {1, 2}, {3, 3}};
  const fs::path out = render(sound_spec(10), {c}, "ramp.wav");
  const auto quiet = silences(out, 0.3);
  ASSERT_EQ(quiet.size(), 2u);
  EXPECT_NEAR(quiet[0].first, 2, kAudioFrame);
  EXPECT_NEAR(quiet[0].second, 2.5, 2 * kAudioFrame);
  EXPECT_NEAR(quiet[1].first, 3, 2 * kAudioFrame);
}

TEST(ExportSound, VolumeAndItsKeys) {
  const double full =
      rms_db(render(sound_spec(3), {sound_of(sources().sine, 0, 2)}, "v1.wav"), 0.2, 1.8);
  ExportClip half = sound_of(sources().sine, 0, 2);
  half.volume = 0.5;
  EXPECT_NEAR(rms_db(render(sound_spec(3), {half}, "v05.wav"), 0.2, 1.8) - full, -6.02, 0.05);

  // Keys in export time on a clip placed at 1 s: full until 2 s, a quarter from 2.5 s.
  ExportClip keyed = sound_of(sources().sine, 0, 3);
  keyed.at = 1;
  keyed.kf.emplace().volume = {{1, 1}, {2, 1}, {2.5, 0.25}, {4, 0.25}};
  const fs::path out = render(sound_spec(5), {keyed}, "vkeys.wav");
  EXPECT_NEAR(rms_db(out, 1.2, 1.9) - full, 0, 0.05);
  EXPECT_NEAR(rms_db(out, 2.6, 3.9) - full, -12.04, 0.05);
}

TEST(ExportSound, QuadraticFadesAreAtAQuarterHalfway) {
  const double full =
      rms_db(render(sound_spec(3), {sound_of(sources().sine, 0, 2)}, "f1.wav"), 0.2, 1.8);
  struct Case {
    const char* name;
    double fade_in, fade_out, at;  // `at`: the middle of the fade
  };
  for (const Case& k : {Case{"in", 2, 0, 1}, Case{"out", 0, 2, 3}}) {
    ExportClip c = sound_of(sources().sine, 0, 4);
    c.fade_in = k.fade_in;
    c.fade_out = k.fade_out;
    const fs::path out = render(sound_spec(5), {c}, "fade.wav");
    EXPECT_NEAR(rms_db(out, k.at - 0.01, k.at + 0.01) - full, -12.04, 0.2) << k.name;
  }
}

TEST(ExportSound, MixedClipsKeepTheirLevels) {
  std::vector<ExportClip> clips;
  for (int k = 0; k < 3; ++k) {
    ExportClip c = sound_of(sources().sine, 0, 1);
    c.at = k;
    c.volume = 1.0 / (k + 1);
    clips.push_back(c);
  }
  const fs::path out = render(sound_spec(3), clips, "mix.wav");
  const double first = rms_db(out, 0.1, 0.9);
  EXPECT_NEAR(rms_db(out, 0.1, 0.9), rms_db(sources().sine, 0.1, 0.9), 0.05);
  EXPECT_NEAR(rms_db(out, 1.1, 1.9) - first, -6.02, 0.05);
  EXPECT_NEAR(rms_db(out, 2.1, 2.9) - first, -9.54, 0.05);
}

TEST(ExportSound, FixKeepsALateSoundInPlace) {
  ExportClip c = sound_of(sources().late, 0, 3);
  c.kind = "video";
  ExportSpec spec = sound_spec(3);
  spec.no_video = true;
  spec.codec = "h264mov";
  spec.audio_codec = "pcm16";
  const auto starts = [&](bool fix) {
    spec.fix = fix;
    const auto quiet = silences(render(spec, {c}, "late.wav"), 0.1);
    return quiet.empty() || quiet[0].first > 0.01 ? 0.0 : quiet[0].second;
  };
  EXPECT_NEAR(starts(true), 0.3, kAudioFrame);
  EXPECT_NEAR(starts(false), 0, kAudioFrame);
}

TEST(ExportSound, LoudnessTargetInOneAndTwoPasses) {
  for (double target : {-14.0, -23.0}) {
    ExportSpec spec = sound_spec(12);
    spec.loudness = target;
    const std::vector<ExportClip> clips = {sound_of(sources().noise, 0, 12)};
    for (const char* codec : {"wav", "flac"}) {
      spec.codec = codec;
      const fs::path out = render(spec, clips, std::string("loud.") + codec);
      EXPECT_NEAR(integrated_loudness(out), target, 1) << codec << " " << target;
      EXPECT_EQ(stream_entry(out, "sample_rate"), "48000") << codec;
    }

    // The measuring pass as the driver runs it, then the measured second pass.
    spec.codec = "wav";
    auto a = ffmpeg::export_command(spec, clips, {}, "libx264", "/dev/null", std::nullopt, 1);
    ASSERT_TRUE(a) << a.error();
    auto graph = std::find(a->begin(), a->end(), "-filter_complex") + 1;
    const auto at = graph->find(":LRA=11[");
    ASSERT_NE(at, std::string::npos);
    graph->replace(at, 8, ":LRA=11:print_format=json[");
    a->resize(a->size() - 2);
    a->insert(a->end(), {"-f", "null", "-"});
    auto r = media_test::run_ffmpeg(*a);
    ASSERT_TRUE(r.exit.success()) << r.err;
    auto field = [&](const std::string& key) {
      const std::regex re("\"" + key + "\" : \"(-?[0-9.]+)\"");
      std::smatch m;
      EXPECT_TRUE(std::regex_search(r.err, m, re)) << key;
      return m.empty() ? 0.0 : std::stod(m[1]);
    };
    spec.loud = LoudStats{field("input_i"), field("input_tp"), field("input_lra"),
                          field("input_thresh"), field("target_offset")};
    EXPECT_NEAR(integrated_loudness(render(spec, clips, "measured.wav")), target, 1) << target;
  }
}

}  // namespace
