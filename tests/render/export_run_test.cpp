// The GPU export's start and finish on Mesa's software device with Debian's ffmpeg: the refusals
// that send the page to the plain export, the encoder's command, the files it leaves (probed by
// ffprobe), the user's files it never touches, and what a failed or aborted export leaves.

#include "src/render/export_run.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/files/files.h"
#include "src/platform/process.h"
#include "src/store/storage.h"
#include "test_kinds.h"
#include "tests/media/fakes.h"
#include "tests/render/vncf1.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using exportrec::ExportClip;
using exportrec::ExportSpec;
using ffmpeg::Args;
using jsonx::json;

// Used for the encoder under test; the media files are made with the same program through the
// shell.
const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";

std::string run_out(const std::vector<std::string>& argv) {
  auto r = platform::run_collect(
      argv, {.out = platform::Stream::Pipe, .err = platform::Stream::Null, .limit = std::nullopt});
  return r && r->exit.success() ? r->out : std::string();
}

// Prints bare values without section names or keys, then strips the line end so that callers can
// compare plain text. A stream that doesn't exist gives an empty string, which the silent export
// relies on, and so does a probe that fails. Frames are counted by decoding, not read from the
// header.
std::string probe_entry(const fs::path& file, const std::string& stream, const std::string& entry) {
  std::string s =
      run_out({kFfprobe.string(), "-v", "error", "-count_frames", "-select_streams", stream,
               "-show_entries", entry, "-of", "default=nw=1:nk=1", file.string()});
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// ASSERT needs a void function and leaves only this one: after a failure the caller goes on to its
// next file. The command passes through the shell, so its paths must need no quoting.
void make(const std::string& cmd) {
  ASSERT_EQ(std::system(("/usr/bin/ffmpeg -nostdin -loglevel error -y " + cmd).c_str()), 0) << cmd;
}

// Runs whole exports through begin, send_frames and end, in that order. The media files are shared
// by the suite, while home, app and export state are new for each test. Members are built in the
// order they stand: exports needs root, root needs home, and fstate and events need t.
class ExportRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that the folder is created and deleted at the suite's own start and end.
    media_ = new testing_support::TempDir();
    const fs::path d = media_->path();
    make(
        "-f lavfi -i testsrc2=s=64x36:r=25:d=2 -f lavfi -i sine=f=440:d=2 -c:v libx264 "
        "-pix_fmt yuv420p -c:a aac -shortest " +
        (d / "clip.mp4").string());
    // A file with sound and no picture. The tests use it wherever probing for video has to fail.
    make("-f lavfi -i sine=f=440:d=1 " + (d / "sound.wav").string());
    // The display matrix is written on a stream copy.
    make("-f lavfi -i testsrc2=s=64x36:r=25:d=0.2 -c:v libx264 " + (d / "upright.mp4").string());
    // The rotation is only a tag on the copied stream: the coded picture stays 64x36 and is to be
    // read as 36x64.
    make("-i " + (d / "upright.mp4").string() + " -c copy -metadata:s:v:0 rotate=90 " +
         (d / "turned.mp4").string());
    // The two pictures differ in size, 32x18 and 16x8, so the reported size tells which one was
    // probed. The subfolder checks that a folder isn't taken for a picture.
    fs::create_directories(d / "seq" / "sub");
    make("-f lavfi -i testsrc2=s=32x18:d=0.04 -frames:v 1 " + (d / "seq" / "a.png").string());
    make("-f lavfi -i testsrc2=s=16x8:d=0.04 -frames:v 1 " + (d / "seq" / "b.png").string());
    // Not quite empty: it holds a subfolder, which must not count as a frame.
    fs::create_directories(d / "empty" / "sub");
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  testing_support::DataHome home;
  fs::path root = home.with_root();
  // Not created here. Tests that place the user's files in it create it first.
  fs::path exports = root / "files" / "_export";
  testing_support::TestApp t;
  // A reference to the app's own state, so job counts and cancels seen here are those of the
  // exports started through this app.
  FfmpegState& fstate = t.app().state<FfmpegState>();
  // Passed by hand to begin, send_to_session and end; all three must get the same object to find
  // the session again.
  GpuExportState state;
  media_test::ProgressEvents events{t};

  static fs::path media(const char* name) { return media_->path() / name; }

  // The frame matches clip.mp4. 2 s at 25 fps make 50 frames, the count that tests of a complete
  // video send.
  static ExportSpec spec(std::string codec, std::string name) {
    ExportSpec s;
    s.w = 64;
    s.h = 36;
    s.fps = 25;
    s.total = 2;
    s.codec = std::move(codec);
    s.name = std::move(name);
    return s;
  }
  // The whole 2 s of a file at full volume. With an empty path it serves as the base for a clip
  // that gets its picture from a sequence.
  static ExportClip video(const fs::path& path) {
    ExportClip c;
    c.path = path.string();
    c.kind = "video";
    c.in = 0;
    c.out = 2;
    c.volume = 1;
    return c;
  }

  // Two processors are fixed so that the encoder's command doesn't depend on the test machine. The
  // audio command is replaced only for a silent export; otherwise the one BeginDeps brings along
  // stays in use.
  gpuexport::BeginDeps deps(bool with_sound = true) {
    gpuexport::BeginDeps d;
    d.processors = 2;
    d.open_gpu = [] { return render::open_export_gpu(test_kinds::install); };
    // The sound comes from the export graph itself; a silent export's render gives no command.
    if (!with_sound)
      d.audio_command = [](const ExportSpec& s, std::span<const ExportClip>,
                           std::span<const exportrec::ExportAdjust>, const std::string&,
                           const fs::path&) -> std::expected<Args, std::string> {
        // The sound is rendered from a spec with its video turned off. The empty command returned
        // next stands for an export without sound.
        EXPECT_TRUE(s.no_video);
        return Args{};
      };
    return d;
  }

  // The fixed values are no adjustments and 8 bits. Everything is taken by value and moved on, so
  // a test can reuse its own spec and clips after the call.
  std::expected<json, std::string> begin(ExportSpec s, std::vector<ExportClip> clips,
                                         std::vector<std::string> keys, std::uint64_t frames,
                                         gpuexport::BeginDeps d, std::string job = "g1") {
    return gpuexport::gpu_export_begin(
        t.app(), fstate, state,
        gpuexport::BeginRequest{
            std::move(job), std::move(s), std::move(clips), std::move(keys), {}, 8, frames},
        std::move(d));
  }
  // Without arguments this completes the job "g1", the same default id that begin and send_frames
  // use. abort = true drops the export instead.
  std::expected<json, std::string> end(bool abort = false, std::string job = "g1") {
    return gpuexport::gpu_export_end(t.app(), fstate, state, job, abort);
  }
  // Frame n: the video under handle 1 as the whole picture.
  void send_frames(std::uint64_t count, std::string job = "g1") {
    // Numbers start at 0. An ASSERT inside the loop ends the sending at the first refused frame,
    // but not the test that called it.
    for (std::uint64_t n = 0; n < count; ++n) {
      // The size has to match the session's 64x36. Handle 1 is tied to the key "v" in the message
      // below, so begin must have been given a clip under that key.
      auto body = vncf1::chain_frame(64, 36, 2, {{.kind = test_kinds::kPicture, .handle = 1}});
      auto sent = gpuexport::send_to_session(
          state, job, ExportMsg{ExportMsg::Frame{std::int64_t(n), {{1, "v"}}, std::move(body)}});
      ASSERT_TRUE(sent) << sent.error();
    }
  }
  std::vector<json> of(const std::string& job) { return events.of(job); }
  // Names in the export folder besides the user's, hidden work files included.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // The iterator throws if the folder is missing, so calling this also requires that the export
    // folder exists.
    for (const auto& e : fs::directory_iterator(exports)) out.push_back(e.path().filename());
    // Directory order is unspecified; sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Static, so that the suite's set-up and lambdas without captures can reach it.
  static inline testing_support::TempDir* media_ = nullptr;
};

TEST(ExportRunArgs, EncoderInputFollowsProcessorsBackgroundAndSound) {
  struct Case {
    unsigned processors;
    bool background;
    bool sound;
    Args head;  // before "-hide_banner"
  };
  // Background work gets half the processors but at least one: 8 gives 4, 2 and 1 give 1. In the
  // foreground one processor is left free, 8 giving 7, while 1 and 2 add no thread options at all.
  // Zero is treated as 4, hence 3.
  const Case cases[] = {
      {1, false, false, {}},
      {1, true, false, {"-threads", "1", "-filter_threads", "1"}},
      {2, false, true, {}},
      {2, true, false, {"-threads", "1", "-filter_threads", "1"}},
      {8, false, false, {"-threads", "7", "-filter_threads", "7"}},
      {8, true, true, {"-threads", "4", "-filter_threads", "4"}},
      {0, false, false, {"-threads", "3", "-filter_threads", "3"}},  // unknown counts as 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.processors << " " << c.background << " " << c.sound);
    ExportSpec s;
    s.w = 640;
    s.h = 360;
    s.fps = 29.97;
    s.background = c.background;
    std::optional<fs::path> audio;
    if (c.sound) audio = "/x/a.gx-audio.mka";
    Args want = c.head;
    // The piped picture comes first, which makes it input 0 and lets the later "0:v" mean it with
    // or without sound. The rate must be printed as 29.97, without float noise.
    want.insert(want.end(), {"-hide_banner", "-nostdin", "-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                             "640x360", "-r", "29.97", "-i", "pipe:0"});
    // The rendered sound becomes the second input. It isn't mapped at this stage, only offered to
    // the command.
    if (c.sound) want.insert(want.end(), {"-i", "/x/a.gx-audio.mka"});
    // setparams only labels the frames as BT.709 in limited range; it doesn't convert their
    // pixels.
    want.insert(want.end(),
                {"-map", "0:v", "-vf",
                 "setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709:range=tv"});
    EXPECT_EQ(gpuexport::encoder_input_args(s, "rgba", audio, true, c.processors), want);
  }
  // Neither a nested output nor a sequence gets the colour filter.
  ExportSpec nested;
  nested.codec = "Nested";
  // First a nested output that is a video, then a default spec written as a sequence. Either
  // reason alone is enough to leave the filter out.
  for (const bool video : {true, false}) {
    ExportSpec s = video ? nested : ExportSpec{};
    const Args a = gpuexport::encoder_input_args(s, "rgba", std::nullopt, video, 2);
    EXPECT_EQ(std::count(a.begin(), a.end(), "-vf"), 0) << video;
  }
}

TEST(ExportRunArgs, AudioFormatsAndSequenceStems) {
  // WebM and VP9 get their sound rendered under "h264mov" and encoded to Opus in the final step.
  // ProRes and DNxHR use the same render but copy it. The others render under their own name,
  // letter case kept as given ("HEVC"), and copy.
  const std::pair<const char*, gpuexport::AudioFormat> formats[] = {
      {"WebM", {"h264mov", {"-c:a", "libopus", "-b:a", "160k"}}},
      {"vp9", {"h264mov", {"-c:a", "libopus", "-b:a", "160k"}}},
      {"ProRes4444", {"h264mov", {"-c:a", "copy"}}},
      {"dnxhr", {"h264mov", {"-c:a", "copy"}}},
      {"h264", {"h264", {"-c:a", "copy"}}},
      {"HEVC", {"HEVC", {"-c:a", "copy"}}},
  };
  for (const auto& [codec, want] : formats) {
    const auto got = gpuexport::audio_format(codec);
    EXPECT_EQ(got.render_codec, want.render_codec) << codec;
    EXPECT_EQ(got.final_args, want.final_args) << codec;
  }
  // A short ending is taken for an extension and cut, up to six bytes with its dot, such as
  // ".tiff1". ".backup2024" has eleven and stays part of the name, and so does ".hidden".
  const std::pair<const char*, const char*> stems[] = {
      {"Shot 1.png", "Shot 1"}, {"archive.backup2024", "archive.backup2024"},
      {"a.tiff1", "a"},  // six bytes with the dot
      {"plain", "plain"},       {".hidden", ".hidden"},
  };
  for (const auto& [name, stem] : stems) EXPECT_EQ(gpuexport::sequence_stem(name), stem) << name;
}

TEST(ExportRunArgs, PlainCutTest) {
  struct Case {
    const char* what;
    void (*change)(ExportSpec&);
    bool want;
  };
  // Each row changes one field of a spec that passes, so that field alone decides. A blank
  // timecode, "stretch" and a rate differing by 0.0000001 count as no change. Codec names match in
  // any letter case, and a loudness of NaN still counts as set.
  const Case cases[] = {
      {"plain", [](ExportSpec&) {}, true},
      {"timecode", [](ExportSpec& s) { s.timecode = "01:00:00:00"; }, false},
      {"blank timecode", [](ExportSpec& s) { s.timecode = "  "; }, true},
      {"output rate", [](ExportSpec& s) { s.out_fps = 30; }, false},
      {"same rate", [](ExportSpec& s) { s.out_fps = 25.0000001; }, true},
      {"fit", [](ExportSpec& s) { s.out_fit = "contain"; }, false},
      {"stretch", [](ExportSpec& s) { s.out_fit = "stretch"; }, true},
      {"tags", [](ExportSpec& s) { s.color_tags = "srgb"; }, false},
      {"gif", [](ExportSpec& s) { s.codec = "GIF"; }, false},
      {"ffv1", [](ExportSpec& s) { s.codec = "ffv1"; }, false},
      {"audio only", [](ExportSpec& s) { s.codec = "FLAC"; }, false},
      {"audio codec", [](ExportSpec& s) { s.audio_codec = "aac"; }, false},
      {"audio rate", [](ExportSpec& s) { s.audio_hz = 48000; }, false},
      {"channels", [](ExportSpec& s) { s.audio_ch = 2; }, false},
      {"loudness", [](ExportSpec& s) { s.loudness = -14; }, false},
      {"nan loudness", [](ExportSpec& s) { s.loudness = std::nan(""); }, false},
  };
  // A new spec for each row, since a change left over from the row before would hide the effect of
  // the next.
  for (const Case& c : cases) {
    ExportSpec s;
    s.fps = 25;
    s.codec = "h264";
    c.change(s);
    EXPECT_EQ(ffmpeg::can_plain_cut(s), c.want) << c.what;
  }
}

// Refusals before anything is started. A spec the Part lets through meets the missing storage
// root instead, which shows it passed every earlier test.
TEST_F(ExportRun, RefusalsNameTheirCauseAndLeaveNoJob) {
  // Takes away the storage root the fixture has set, so a spec that passes the earlier tests stops
  // there and starts nothing.
  ASSERT_TRUE(storage::write_config({std::nullopt}));
  const std::string frame = "native: кадр ";
  // The change is a plain function pointer, so the lambdas in the table can't capture. They reach
  // the media folder through the static media_, while the local m serves the expected texts.
  struct Case {
    const char* what;
    void (*change)(ExportSpec&, std::vector<ExportClip>&);
    std::string want;
  };
  const fs::path m = media_->path();
  // The largest side allowed is 16384: that row gets as far as the storage root, while 16385 is
  // refused for either side. The texts also fix the order of the tests, because size, codec,
  // two-pass and media are all refused before the missing root is noticed.
  const Case cases[] = {
      {"w 0", [](ExportSpec& s, auto&) { s.w = 0; }, frame + "0×36"},
      {"w 16385", [](ExportSpec& s, auto&) { s.w = 16385; }, frame + "16385×36"},
      {"h 16385", [](ExportSpec& s, auto&) { s.h = 16385; }, frame + "64×16385"},
      {"w 16384", [](ExportSpec& s, auto&) { s.w = 16384; }, "storage root not set"},
      {"timecode", [](ExportSpec& s, auto&) { s.timecode = "x"; }, "native: вывод промпта 93"},
      {"gif", [](ExportSpec& s, auto&) { s.codec = "gif"; }, "native: вывод промпта 93"},
      {"loudness", [](ExportSpec& s, auto&) { s.loudness = -1; }, "native: вывод промпта 93"},
      {"two-pass",
       [](ExportSpec& s, auto&) {
         // Two-pass means "vbr2" together with a bitrate above 0 on h264 or hevc. The three later
         // vbr2 rows each break one of these conditions and so pass this test.
         s.rate_mode = "vbr2";
         s.bitrate = 4000;
       },
       "native: two-pass"},
      {"two-pass hevc",
       [](ExportSpec& s, auto&) {
         s.codec = "hevc";
         s.rate_mode = "vbr2";
         s.bitrate = 4000;
       },
       "native: two-pass"},
      {"vbr2 without bitrate",
       [](ExportSpec& s, auto&) {
         s.rate_mode = "vbr2";
         // Without a target bitrate there is nothing for two passes to aim at, so the mode alone
         // doesn't cause the refusal.
         s.bitrate = 0;
       },
       "storage root not set"},
      {"vbr2 on vp9",
       [](ExportSpec& s, auto&) {
         s.codec = "vp9";
         s.rate_mode = "vbr2";
         s.bitrate = 4000;
       },
       "storage root not set"},
      {"vbr2 on png",
       [](ExportSpec& s, auto&) {
         s.codec = "png";
         s.rate_mode = "vbr2";
         s.bitrate = 4000;
       },
       "storage root not set"},
      {"no video",
       [](ExportSpec&, auto& c) { c[0].path = (media_->path() / "sound.wav").string(); },
       "native: проба " + (m / "sound.wav").string() + ": нет видео"},
      {"empty sequence",
       [](ExportSpec&, auto& c) {
         // The folder holds just a subfolder, so the row counts as having no pictures and the
         // refusal names the folder.
         c[0].seq = exportrec::SeqSpec{(media_->path() / "empty").string(), "%05d.png", 0, 25};
       },
       "native: пустой ряд " + (m / "empty").string()},
  };
  for (const Case& c : cases) {
    // Spec and clips are built anew for each row because the change edits them in place.
    ExportSpec s = spec("h264", "out.mp4");
    std::vector<ExportClip> clips = {video(media("clip.mp4"))};
    c.change(s, clips);
    auto r = begin(s, clips, {"v"}, 1, deps());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
    // A refused start must not stay registered as running, or it would block the next one.
    EXPECT_EQ(fstate.jobs_running(), 0u) << c.what;
  }
  // The same through the page's command.
  auto args = shell::parse_body(
      R"({"job":"c1","spec":{"w":0,"h":36,"fps":25,"total":2,"codec":"h264","quality":1,)"
      R"("name":"x"},"clips":[],"keys":[],"adjust":null,"bits":8,"frames":1})");
  // The body is parsed the way the page's request would be. The clip list is empty, so the refusal
  // has to come from the zero width.
  ASSERT_TRUE(args);
  auto reply = t.call("gpu_export_begin", *args);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, json(frame + "0×36"));
  json e = json::object();
  e["job"] = "c1";
  reply = t.call("gpu_export_end", e);
  EXPECT_FALSE(reply.ok);
  // The refused start left no session under "c1", so ending it is an error of its own and not a
  // silent success.
  EXPECT_EQ(reply.value, json("экспорт не начат"));
}

TEST_F(ExportRun, DimsFollowRotationSequencesAndTheLaterClip) {
  // The path is empty, so the size can come only from the sequence's folder.
  ExportClip seq = video("");
  seq.seq = exportrec::SeqSpec{(media_->path() / "seq").string(), "%05d.png", 0, 25};
  // sound.wav has no picture. If this generated clip were probed, the start would fail, so its
  // success shows that it wasn't. The two clips after it use the same trick.
  ExportClip gen = video(media("sound.wav"));
  gen.gen = exportrec::GenSpec{"solid", "#000000"};
  // The generated clip, the keyless one and the one past the keys are never probed.
  auto r =
      begin(spec("h264", "x.mp4"),
            {video(media("turned.mp4")), seq, video(media("clip.mp4")), video(media("turned.mp4")),
             gen, video(media("sound.wav")), video(media("sound.wav"))},
            {"t", "s", "c", "c", "g", ""}, 1, deps(false));
  ASSERT_TRUE(r) << r.error();
  json want = json::object();
  // The stored 64x36 comes back as 36x64 because the rotation tag is applied.
  want["t"] = json::array({36, 64});
  // The size of a.png, the first by name, and not the 16x8 of b.png.
  want["s"] = json::array({32, 18});
  // Two clips share the key "c": clip.mp4 with 64x36, then turned.mp4 with 36x64. The later one
  // decides.
  want["c"] = json::array({36, 64});
  EXPECT_EQ((*r)["dims"], want);
  // No frame was sent, so the session is dropped rather than completed.
  auto done = end(true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "cancelled");
}

TEST_F(ExportRun, VideoWithSoundIsRenamedBesideTheUsersFile) {
  fs::create_directories(exports);
  // The name the export asks for is already taken by a file that must keep its content.
  testing_support::put_file(exports / "clip.mp4", "the user's own");
  struct Case {
    const char* codec;
    const char* result;
    const char* audio;
  };
  // With "clip.mp4" and "clip (2).mp4" both taken, the first free name is "clip (3).mp4". No WebM
  // of that name exists, so that export keeps its name unchanged.
  const Case cases[] = {
      {"h264", "clip (3).mp4", "aac"},  // the rendered track copied
      {"webm", "clip.webm", "opus"},    // rendered as PCM, then opus
  };
  testing_support::put_file(exports / "clip (2).mp4", "also the user's");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    ExportSpec s = spec(c.codec, std::string(c.codec) == "h264" ? "clip.mp4" : "clip.webm");
    // Both rounds use the job id "g1", so the second start also shows that the first job was fully
    // released.
    auto r = begin(s, {video(media("clip.mp4"))}, {"v"}, 50, deps());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["dims"]["v"], json::array({64, 36}));
    EXPECT_EQ((*r)["frames"], json(50));
    EXPECT_EQ((*r)["fell_back"], json(false));
    // All 50 announced frames, which the probe below has to find again in the finished file.
    send_frames(50);
    auto done = end();
    ASSERT_TRUE(done) << done.error();
    const fs::path out = exports / c.result;
    // The reply names the file as finally placed, number included, not the name that was asked
    // for.
    EXPECT_EQ((*done)["path"], json(out.string()));
    EXPECT_EQ((*done)["smart"], json(0));
    EXPECT_EQ((*done)["smart_note"], json(""));
    EXPECT_EQ((*done)["fell_back"], json(false));
    EXPECT_TRUE((*done)["secs"].is_number());
    EXPECT_EQ(probe_entry(out, "v:0", "stream=nb_read_frames"), "50");
    EXPECT_EQ(probe_entry(out, "a:0", "stream=codec_name"), c.audio);
    // The last event closes the job for the page: done, with the ratio at exactly 1.
    const auto last = of("g1").back();
    EXPECT_EQ(last["done"], json(true));
    EXPECT_EQ(last["ratio"], json(1.0));
  }
  // Hidden files are listed too, so this also shows that the rendered sound and the unfinished
  // video are gone.
  EXPECT_EQ(names(),
            (std::vector<std::string>{"clip (2).mp4", "clip (3).mp4", "clip.mp4", "clip.webm"}));
  std::ifstream f(exports / "clip.mp4");
  std::string kept((std::istreambuf_iterator<char>(f)), {});
  // Read back because the name alone wouldn't show an overwritten file.
  EXPECT_EQ(kept, "the user's own");
  EXPECT_EQ(fstate.jobs_running(), 0u);
}

TEST_F(ExportRun, FailuresAndAbortsLeaveTheUsersFilesAndNoJob) {
  fs::create_directories(exports);
  testing_support::put_file(exports / "clip.mp4", "the user's own");

  // A video aborted with frames queued.
  auto r = begin(spec("h264", "clip.mp4"), {video(media("clip.mp4"))}, {"v"}, 50, deps());
  ASSERT_TRUE(r) << r.error();
  // Three of 50 frames, so the abort meets an export with work still ahead.
  send_frames(3);
  auto done = end(true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "cancelled");
  EXPECT_EQ(of("g1").back()["done"], json(true));
  // An aborted job also sends a closing event, with the ratio back at 0 and an error set, so the
  // page can tell it from a completed one.
  EXPECT_EQ(of("g1").back()["ratio"], json(0.0));
  EXPECT_FALSE(of("g1").back()["error"].is_null());
  EXPECT_EQ(names(), std::vector<std::string>{"clip.mp4"});
  EXPECT_EQ(fstate.jobs_running(), 0u);
  // Counted before the second end, which has to be refused without sending another event for a job
  // already closed.
  const std::size_t count = of("g1").size();
  done = end();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "экспорт не начат");
  EXPECT_EQ(of("g1").size(), count);

  // A PNG sequence: the folder with its pattern, then the same aborted.
  r = begin(spec("png", "Shot 1.png"), {video(media("clip.mp4"))}, {"v"}, 2, deps());
  ASSERT_TRUE(r) << r.error();
  send_frames(2);
  done = end();
  ASSERT_TRUE(done) << done.error();
  // For a sequence the reply names the folder, built from the file name without its extension.
  EXPECT_EQ((*done)["path"], json((exports / "Shot 1").string()));
  EXPECT_EQ((*done)["encoder"], json(""));
  // The files are numbered from 1 with five digits, although the frames sent are numbered from 0.
  EXPECT_TRUE(fs::is_regular_file(exports / "Shot 1" / "Shot 1_00001.png"));
  r = begin(spec("png", "Shot 1.png"), {video(media("clip.mp4"))}, {"v"}, 50, deps());
  ASSERT_TRUE(r) << r.error();
  // The finished folder "Shot 1" is already there, so this abort must remove its own output and
  // leave the earlier one alone.
  send_frames(3);
  done = end(true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "cancelled");
  // Nothing of the aborted sequence remains, neither a second folder nor a hidden one.
  EXPECT_EQ(names(), (std::vector<std::string>{"Shot 1", "clip.mp4"}));

  // A second start under a live job is refused and the first one completes.
  r = begin(spec("h264", "clip.mp4"), {video(media("clip.mp4"))}, {"v"}, 2, deps(false));
  ASSERT_TRUE(r) << r.error();
  // The same job id while its session is open. The refusal must leave the first session untouched,
  // which the frames and the end below confirm.
  auto again = begin(spec("h264", "other.mp4"), {video(media("clip.mp4"))}, {"v"}, 2, deps());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "экспорт уже идёт");
  send_frames(2);
  done = end();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["path"], json((exports / "clip (2).mp4").string()));
  // The silent export has no audio stream, so the probe prints nothing.
  EXPECT_EQ(probe_entry(exports / "clip (2).mp4", "a", "stream=codec_name"), "");
  // The refused start left no "other.mp4" and no work files either.
  EXPECT_EQ(names(), (std::vector<std::string>{"Shot 1", "clip (2).mp4", "clip.mp4"}));
  std::ifstream f(exports / "clip.mp4");
  std::string kept((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(kept, "the user's own");
}

TEST_F(ExportRun, AHardwareEncoderThatFailsItsTrialFallsBack) {
  ExportSpec s = spec("h264", "hw.mp4");
  // The test expects a machine where this encoder can't open, so its trial fails and the start has
  // to go on with the software one.
  s.hw = "h264_nvenc";
  auto r = begin(s, {video(media("clip.mp4"))}, {"v"}, 2, deps(false));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["encoder"], json("libx264"));
  EXPECT_EQ((*r)["fell_back"], json(true));
  // The reason for the change goes into the note, whose wording depends on ffmpeg and isn't
  // compared.
  EXPECT_FALSE((*r)["note"].get<std::string>().empty());
  send_frames(2);
  auto done = end();
  ASSERT_TRUE(done) << done.error();
  // The end repeats the start's note, so the page can still show it when the export is over.
  EXPECT_EQ((*done)["note"], (*r)["note"]);
  // Every slot of the family is free again.
  std::vector<std::optional<std::string>> taken;
  // Taking all twelve succeeds only if neither the failed trial nor the finished export still
  // holds one.
  for (int i = 0; i < 12; ++i) {
    auto slot = gpuexport::take_hw_slot("h264_nvenc");
    ASSERT_TRUE(slot) << i;
    taken.push_back(*slot);
  }
  // The count is shared by the whole process, so the slots go back for the tests that follow.
  for (auto& slot : taken) gpuexport::release_hw_slot(slot);
}

TEST_F(ExportRun, ACancelDuringTheSoundEndsTheStartWithTheRunnersText) {
  auto d = deps();
  // A sound render that runs until it is cancelled.
  d.audio_command = [](const ExportSpec&, std::span<const ExportClip>,
                       std::span<const exportrec::ExportAdjust>, const std::string&,
                       const fs::path& out) -> std::expected<Args, std::string> {
    // "-re" reads the source at its natural speed, so 600 s of tone would take ten minutes and the
    // cancel is what ends it.
    return Args{"-nostdin",   "-re",  "-f",        "lavfi", "-i",
                "sine=d=600", "-c:a", "pcm_s16le", "-y",    out.string()};
  };
  // Cancelled once the sound's runner reports: before that its fresh flag would replace ours.
  std::thread cancel([this] {
    // The first test keeps cancel_job from being called before an event has come. If no job could
    // be cancelled yet, the loop waits 10 ms and tries again.
    while (of("g1").empty() || !fstate.cancel_job("g1"))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  // The start renders the sound before it returns, so it blocks here and the cancel has to come
  // from the other thread.
  auto r = begin(spec("h264", "long.mp4"), {video(media("clip.mp4"))}, {"v"}, 2, d);
  // Joined before the first ASSERT: leaving the test with the thread still joinable would end the
  // whole program.
  cancel.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  // The start failed before a session was kept, so there is nothing left that an end could close.
  EXPECT_FALSE(state.handles("g1"));
  EXPECT_EQ(fstate.jobs_running(), 0u);
  // The half-written sound is removed too, while the export folder itself exists by now.
  EXPECT_TRUE(names().empty());
}

}  // namespace
