// The export's encoder against Debian's ffmpeg and against fake ones (small scripts): lossless
// round trips of every piped format, deaths and refusals with their texts and full log, the
// hardware session slots and the encoder's trial run.

#include "src/render/encoder.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <thread>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/media/encoders.h"
#include "src/media/runner.h"
#include "src/platform/process.h"
#include "tests/media/fakes.h"

namespace {

namespace fs = std::filesystem;
using gpuexport::Encoder;
using media_test::put_script;
using testing_support::slurp;

// The tests below start this program directly by its absolute path, so PATH has no part in which
// ffmpeg runs.
const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";

// SIGPIPE at its default for the test's length: a write to a dead encoder that raised it would
// end the test program.
class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    // Value-initialised, so the signal mask and the flags are zero and only the handler is chosen
    // below.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old_);
  }
  // Puts back whatever disposition the constructor saved, so a handler set before the test
  // survives it.
  ~DefaultSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }

 private:
  // The disposition found at construction. The destructor depends on it, so nothing else may write
  // to it in between.
  struct sigaction old_ {};
};

// Builds the input half of a command; callers append the codec and the output. Raw video carries
// no header, so ffmpeg cuts the byte stream into pictures from the format and size given here.
// Both must match the frames sent, or the pictures come out shifted.
std::vector<std::string> raw_input(std::string_view pix_fmt, int w, int h) {
  return {"-hide_banner", "-nostdin",
          "-loglevel",    "error",
          "-f",           "rawvideo",
          "-pix_fmt",     std::string(pix_fmt),
          "-s",           std::to_string(w) + "x" + std::to_string(h),
          "-r",           "25",
          "-i",           "pipe:0"};
}

// Frame i of a format: any bytes for the integer formats, finite floats (negative and above 1
// too) for the planar ones.
shell::Bytes synthetic_frame(const gpuexport::PipeFormat& f, int w, int h, int i) {
  // The cast comes first so that the whole product is computed in size_t. A 64x36 rgba frame gives
  // 64 * 36 * 4 = 9216 bytes.
  const std::size_t n = static_cast<std::size_t>(w) * h * f.bytes_per_pixel;
  // Kind 0 is the planar float layout; the other kinds take raw pattern bytes. The seed is i + 1,
  // so each frame asks for a pattern of its own and a swapped or repeated frame can show up.
  if (f.kind != 0) {
    std::string p = testing_support::pattern(n, static_cast<unsigned>(i) + 1);
    return shell::Bytes(p.begin(), p.end());
  }
  shell::Bytes out(n);
  for (std::size_t k = 0; k < n / 4; ++k) {
    // The remainder lies in 0..20010, so the values run from about -5.02 to 15.06 and can't be NaN
    // or infinite. In frame 0, k = 0 gives -5000 / 997 = -5.015 and k = 1 gives (7919 - 5000) /
    // 997 = 2.928.
    float v = static_cast<float>(static_cast<int>((k * 7919 + i * 104729) % 20011) - 5000) / 997.f;
    // The buffer holds bytes, so the float is copied in rather than written through a cast
    // pointer, which would break the aliasing rules.
    std::memcpy(out.data() + k * 4, &v, 4);
  }
  return out;
}

// A program that can't start and one that exits with an error both give an empty string, so a
// caller that expects output fails at its own comparison. Stderr is dropped.
std::string run_out(const std::vector<std::string>& argv) {
  auto r = platform::run_collect(
      argv, {.out = platform::Stream::Pipe, .err = platform::Stream::Null, .limit = std::nullopt});
  return r && r->exit.success() ? r->out : std::string();
}

// Gives each test its own data home, storage root and script folder. Members are built in the
// order they stand, and root is taken from home, so home has to stay above it.
class EncoderTest : public ::testing::Test {
 protected:
  testing_support::DataHome home;
  fs::path root = home.with_root();
  testing_support::TempDir dir;
  DefaultSigpipe sigpipe;

  // Puts a shell script in the test's folder and returns its path, which then goes wherever an
  // ffmpeg path is expected. A second script of the same name would share that path.
  fs::path fake(const std::string& name, const std::string& body) {
    fs::path p = dir.path() / name;
    put_script(p, body);
    return p;
  }
  // The place under the storage root where the tests look for the log that with_full_log writes.
  fs::path log_path() const { return root / "files" / "_export" / "last-render-error.log"; }
};

TEST(PipeFormat, ExrTakesPlanarFloatsAndOtherCodecsTheirBits) {
  struct Case {
    std::uint32_t bits;
    std::string_view codec;
    bool alpha;
    gpuexport::PipeFormat want;
  };
  // EXR is recognised in any letter case and overrides the bit depth; "exr2" shows that the whole
  // name has to match. For EXR, alpha adds a fourth 4-byte plane: 16 bytes a pixel against 12. For
  // the other codecs 8 and 10 bits give rgba, 16 and 32 give rgba64le, and alpha changes nothing.
  const Case cases[] = {
      {8, "EXR", true, {0, "gbrapf32le", 16}},  {16, "exr", false, {0, "gbrpf32le", 12}},
      {32, "eXr", true, {0, "gbrapf32le", 16}}, {8, "h264", true, {1, "rgba", 4}},
      {10, "h264", false, {1, "rgba", 4}},      {16, "prores", true, {2, "rgba64le", 8}},
      {32, "h264", false, {2, "rgba64le", 8}},  {16, "exr2", false, {2, "rgba64le", 8}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gpuexport::pipe_pix_fmt(c.bits, c.codec, c.alpha), c.want)
        << c.codec << " " << c.bits;
}

TEST_F(EncoderTest, EveryPipedFormatComesBackBitForBitFromALosslessFile) {
  // Fifty rgba frames are 460800 bytes, several times Linux's default 64 KiB pipe, so the writer
  // depends on ffmpeg reading along. The frame count expected from ffprobe at the end is written
  // out as text and has to change together with kFrames.
  constexpr int kW = 64, kH = 36, kFrames = 50;
  const gpuexport::PipeFormat formats[] = {
      gpuexport::pipe_pix_fmt(8, "h264", false), gpuexport::pipe_pix_fmt(16, "h264", false),
      gpuexport::pipe_pix_fmt(8, "exr", true), gpuexport::pipe_pix_fmt(8, "exr", false)};
  for (const auto& f : formats) {
    SCOPED_TRACE(std::string(f.name));
    auto args = raw_input(f.name, kW, kH);
    fs::path out;
    if (f.kind == 0) {
      // One folder for each format: both float formats use the same numbered file names and would
      // otherwise overwrite each other.
      fs::create_directories(dir.path() / f.name);
      out = dir.path() / f.name / "f_%03d.exr";
      // zip16 is one of EXR's lossless compressions, which the bit-for-bit comparison needs.
      args.insert(args.end(), {"-c:v", "exr", "-compression", "zip16", "-f", "image2"});
    } else {
      out = dir.path() / (std::string(f.name) + ".mkv");
      args.insert(args.end(), {"-c:v", "ffv1"});
    }
    args.insert(args.end(), {"-y", out.string()});
    auto enc = Encoder::spawn(kFfmpeg, args);
    ASSERT_TRUE(enc) << enc.error();
    // All frames in the order sent, kept as the reference for the decoded output.
    std::string sent;
    for (int i = 0; i < kFrames; ++i) {
      const shell::Bytes made = synthetic_frame(f, kW, kH, i);
      // Recorded from the original bytes, since the buffer handed to the encoder is moved away by
      // send.
      sent.append(made.begin(), made.end());
      // Into a buffer the writer has had before, as the export thread fills them.
      shell::Bytes frame = enc->frame_buffer(made.size());
      std::copy(made.begin(), made.end(), frame.begin());
      ASSERT_TRUE(enc->send(std::move(frame)));
    }
    // finish reports failure by returning lines and success by returning nothing, hence the
    // inverted check.
    auto failed = enc->finish();
    ASSERT_FALSE(failed) << (*failed)[0];

    // Decoded to the same pixel format that was piped in, so the result can be compared with the
    // sent bytes directly.
    const std::string back = run_out({kFfmpeg.string(), "-v", "error", "-i", out.string(), "-f",
                                      "rawvideo", "-pix_fmt", std::string(f.name), "-"});
    EXPECT_EQ(back.size(), sent.size());
    // Compared as a bool so that a mismatch doesn't print both buffers; the sizes are compared
    // separately above for a readable hint.
    EXPECT_TRUE(back == sent);
    EXPECT_EQ(run_out({kFfprobe.string(), "-v", "error", "-count_frames", "-select_streams", "v:0",
                       "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", out.string()}),
              "50\n");
  }
}

TEST_F(EncoderTest, AnEncoderKilledMidStreamFailsTheNextSendsAndLeavesItsFullLog) {
  auto args = raw_input("rgba", 64, 36);
  args.insert(args.end(), {"-c:v", "ffv1", "-y", (dir.path() / "killed.mkv").string()});
  auto enc = Encoder::spawn(kFfmpeg, args);
  ASSERT_TRUE(enc) << enc.error();
  const auto f = gpuexport::pipe_pix_fmt(8, "h264", false);
  // Five accepted frames put the encoder in the middle of its stream before it is killed.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(enc->send(synthetic_frame(f, 64, 36, i)));
  ASSERT_EQ(::kill(enc->pid(), SIGKILL), 0);
  // Until the process is gone its end of the pipe may still be open, and the sends below could
  // succeed for that reason.
  ASSERT_TRUE(media_test::eventually([&] { return media_test::process_gone(enc->pid()); }));

  // Frames still go into the queue until the writer has met the closed pipe.
  std::expected<void, std::string> sent;
  // A default-constructed expected<void> holds success, so the loop starts, and it stops at the
  // first refusal. Ten tries bound the wait for the writer to meet the closed pipe.
  for (int i = 0; i < 10 && sent; ++i) sent = enc->send(synthetic_frame(f, 64, 36, i));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("write: кодер не принял кадр: ")) << sent.error();
  // Error 32 is EPIPE on Linux. It comes back as a returned error because the signal raised with
  // it doesn't end the program, even at its default disposition.
  EXPECT_NE(sent.error().find("os error 32"), std::string::npos) << sent.error();

  auto lines = enc->finish();
  ASSERT_TRUE(lines);
  // The killed process left nothing on stderr, so the general line stands in for its own.
  EXPECT_EQ(*lines, std::vector<std::string>{"ffmpeg завершился с ошибкой"});
  // After finish the refusal changes from the writer's error to the text for a closed encoder.
  EXPECT_EQ(enc->send({1}).error(), "кодер закрыт");

  const std::string text = gpuexport::with_full_log(args, *lines);
  EXPECT_EQ(text, std::string(ffmpeg::FAILED_TEXT) +
                      "\n\nТехнические строки:\nffmpeg завершился с ошибкой\n\nПолный протокол: " +
                      log_path().string());
  // The expected log is the command joined with spaces, an empty line, then the encoder's lines,
  // each ended by a newline.
  std::string joined = "ffmpeg";
  for (const auto& a : args) joined += " " + a;
  EXPECT_EQ(slurp(log_path()), joined + "\n\nffmpeg завершился с ошибкой\n");
}

TEST_F(EncoderTest, FakeEncodersFailWithTheirOwnLinesOrTheWritersText) {
  // More than the pipe holds: a writer still writing meets the closed end.
  const shell::Bytes big(4 << 20, 7);
  // One fake encoder: its script, the frames offered to it, and a check on the lines finish
  // returns. An ASSERT inside check leaves only that lambda, so the remaining cases still run.
  struct Case {
    std::string name;
    std::string script;
    std::vector<shell::Bytes> frames;
    std::function<void(const std::vector<std::string>&)> check;
  };
  const Case cases[] = {
      {"chatty",
       "i=0; while [ $i -lt 5000 ]; do echo \"line $i\" >&2; i=$((i+1)); done; exit 1\n",
       {},
       [&](const std::vector<std::string>& lines) {
         // The script prints 5000 lines and the first 4000 are kept; the later ones are dropped.
         ASSERT_EQ(lines.size(), 4000u);
         EXPECT_EQ(lines.front(), "line 0");
         EXPECT_EQ(lines.back(), "line 3999");
         const std::string text = gpuexport::with_full_log({"-i", "pipe:0"}, lines);
         // The message shows ten lines, 0 to 9, and counts the rest: 4000 - 10 = 3990.
         EXPECT_NE(text.find("\nline 9\n… ещё 3990 строк\n\nПолный протокол: "), std::string::npos);
         const std::string log = slurp(log_path());
         EXPECT_TRUE(log.starts_with("ffmpeg -i pipe:0\n\nline 0\n"));
         EXPECT_TRUE(log.ends_with("\nline 3999\n"));
         // One newline ends the command, one makes the empty line, and each of the 4000 kept lines
         // ends with its own.
         EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4000 + 2);
       }},
      {"bad-utf8",
       "printf 'bad \\377\\376 bytes\\n' >&2; echo 'Unknown encoder libnope' >&2; exit 1\n",
       {},
       [](const std::vector<std::string>& lines) {
         ASSERT_EQ(lines.size(), 2u);
         EXPECT_TRUE(lines[0].starts_with("bad ")) << lines[0];
         // The script prints the bytes 0xFF and 0xFE, which can't occur in UTF-8. The line has to
         // arrive as valid text with its readable beginning intact.
         EXPECT_TRUE(text::is_valid_utf8(lines[0]));
         EXPECT_EQ(lines[1], "Unknown encoder libnope");
       }},
      {"closes-input",
       "exec 0<&-\nexit 0\n",
       {big, big},
       [](const std::vector<std::string>& lines) {
         // This script exits with 0 and prints nothing, so the failure comes from the writer
         // alone. Its text stands here without the "write: " that a refused send puts in front.
         ASSERT_EQ(lines.size(), 1u);
         EXPECT_TRUE(lines[0].starts_with("кодер не принял кадр: ")) << lines[0];
         EXPECT_NE(lines[0].find("os error 32"), std::string::npos) << lines[0];
       }},
      {"silent", "exit 3\n", {}, [](const std::vector<std::string>& lines) {
         EXPECT_EQ(lines, std::vector<std::string>{"ffmpeg завершился с ошибкой"});
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = Encoder::spawn(fake(c.name, c.script), {"-i", "pipe:0"});
    ASSERT_TRUE(enc) << enc.error();
    // Whether the second frame is still queued or already refused depends on when the writer meets
    // the closed pipe, so the result is ignored and finish is judged instead.
    for (const auto& frame : c.frames) (void)enc->send(frame);
    auto lines = enc->finish();
    ASSERT_TRUE(lines);
    c.check(*lines);
  }
}

TEST_F(EncoderTest, WrittenFramesComeBackAsBuffers) {
  auto enc = Encoder::spawn(fake("sink", "cat > /dev/null\n"), {});
  ASSERT_TRUE(enc) << enc.error();
  shell::Bytes frame = enc->frame_buffer(1000);
  // Noted before the move. A vector keeps its allocation when moved, so the address can identify
  // the buffer later.
  const std::uint8_t* first = frame.data();
  ASSERT_TRUE(enc->send(std::move(frame)));
  // Once finish has returned, the frame is written and its buffer is free to be handed out again.
  ASSERT_FALSE(enc->finish());
  shell::Bytes again = enc->frame_buffer(1000);
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(again.size(), 1000u);
  // A buffer has exactly the size asked for, also when the request is smaller than the earlier
  // ones.
  EXPECT_EQ(enc->frame_buffer(10).size(), 10u);
}

TEST_F(EncoderTest, AnEncoderThatCannotStartSaysSo) {
  auto enc = Encoder::spawn(dir.path() / "no-such-ffmpeg", {});
  ASSERT_FALSE(enc);
  // The failure to start comes from spawn itself, so there is no encoder object to finish or kill.
  EXPECT_EQ(enc.error(), "кодер: " + storage::os_error(ENOENT));
}

TEST_F(EncoderTest, KillLeavesNoProcessOfTheGroup) {
  // The script starts one sleep in the background and one in the foreground. Killing the shell
  // alone would leave them running.
  auto enc = Encoder::spawn(fake("group", "sleep 600 &\nsleep 600\n"), {});
  ASSERT_TRUE(enc) << enc.error();
  // Kept for the checks after kill. The same number serves as the process group id, as the pgrep
  // call shows.
  const pid_t pid = enc->pid();
  ASSERT_TRUE(media_test::eventually(
      [&] { return !media_test::run_text("pgrep -g " + std::to_string(pid) + " sleep").empty(); }));
  (void)enc->send(shell::Bytes(1 << 20, 1));
  // Nothing reads the script's input and 1 MiB is more than a default pipe holds, so the writer
  // may be stuck in a write here. kill has to end it as well.
  enc->kill();
  EXPECT_FALSE(media_test::group_alive(pid));
  EXPECT_EQ(enc->send({1}).error(), "кодер закрыт");
}

TEST(HardwareSlots, FamiliesHoldTheirLimitsAndOthersNeedNone) {
  using Taken = std::expected<std::optional<std::string>, std::string>;
  // The counts belong to the whole process, so each test has to return what it takes or the next
  // one starts with fewer than twelve.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(gpuexport::take_hw_slot("h264_nvenc"), Taken("nvenc"));
  const struct {
    std::string_view encoder;
    Taken want;
  } cases[] = {
      {"h264_nvenc", std::unexpected("h264_nvenc: занято 12 из 12 сессий кодирования карты")},
      {"av1_nvenc", std::unexpected("av1_nvenc: занято 12 из 12 сессий кодирования карты")},
      {"hevc_qsv", Taken("qsv")},
      {"h264_amf", Taken("amf")},
      {"h264_videotoolbox", Taken(std::nullopt)},
      {"libx264", Taken(std::nullopt)},
      {"nvenc", Taken(std::nullopt)},
      {"h264nvenc", Taken(std::nullopt)},
      {"", Taken(std::nullopt)},
  };
  // The nvenc family stays full through the table. A family is found by the ending after an
  // underscore: "nvenc" and "h264nvenc" lack it and need no slot. The qsv and amf rows each take
  // one, released at the end of the test.
  for (const auto& c : cases) EXPECT_EQ(gpuexport::take_hw_slot(c.encoder), c.want) << c.encoder;

  // Releasing nothing must free nothing: the next take is still refused.
  gpuexport::release_hw_slot(std::nullopt);
  EXPECT_FALSE(gpuexport::take_hw_slot("hevc_nvenc"));
  gpuexport::release_hw_slot("nvenc");
  EXPECT_EQ(gpuexport::take_hw_slot("hevc_nvenc"), Taken("nvenc"));
  // Releasing more than was taken leaves the count at 0: twelve fit again, not more.
  for (int i = 0; i < 20; ++i) gpuexport::release_hw_slot("nvenc");
  // If the twenty releases had pushed the count below zero, the thirteenth take after this loop
  // would succeed.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(gpuexport::take_hw_slot("h264_nvenc"));
  EXPECT_FALSE(gpuexport::take_hw_slot("h264_nvenc"));
  for (int i = 0; i < 12; ++i) gpuexport::release_hw_slot("nvenc");
  gpuexport::release_hw_slot("qsv");
  gpuexport::release_hw_slot("amf");
}

TEST(HardwareSlots, RacingExportsGetExactlyTheLimit) {
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      auto r = gpuexport::take_hw_slot("h264_nvenc");
      // Two levels: the outer value says the take wasn't refused, the inner one that a slot was
      // really counted.
      if (r && *r) got.fetch_add(1);
    });
  // After the joins no thread changes the counter any more, so the total is final: 12 of the 20
  // threads got a slot.
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.load(), 12);
  for (int i = 0; i < 12; ++i) gpuexport::release_hw_slot("nvenc");
}

class TrialRun : public EncoderTest {
 protected:
  // The limit is a global setting. Restoring it here also covers a test that an ASSERT ended
  // early; otherwise the 200 ms limit would carry over to later trials.
  void TearDown() override { ffmpeg::set_encoder_test_limit_for_test(std::chrono::seconds(20)); }
};

TEST_F(TrialRun, RealEncodersOpenOrNameFfmpegsFirstErrorLine) {
  EXPECT_TRUE(gpuexport::test_encoder(kFfmpeg, "libx264", 64, 36));
  auto unknown = gpuexport::test_encoder(kFfmpeg, "no_such_encoder", 64, 36);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no_such_encoder: Unknown encoder 'no_such_encoder'");

  // The test expects a machine where this encoder can't open, so the trial has to fail and name
  // ffmpeg's reason.
  auto nvenc = gpuexport::test_encoder(kFfmpeg, "h264_nvenc", 64, 36);
  ASSERT_FALSE(nvenc);
  // The trial's command repeated by hand, to learn which line this ffmpeg prints. If the trial's
  // arguments change, these have to follow.
  auto by_hand =
      platform::run_collect({kFfmpeg.string(), "-hide_banner", "-nostdin", "-loglevel", "error",
                             "-f", "lavfi", "-i", "color=c=black:s=64x36:r=25:d=0.2", "-frames:v",
                             "3", "-c:v", "h264_nvenc", "-pix_fmt", "yuv420p", "-f", "null", "-"});
  ASSERT_TRUE(by_hand);
  // Without a newline, find returns npos and substr takes the whole text, so a single unfinished
  // line works too.
  std::string first(text::trim_unicode(by_hand->err.substr(0, by_hand->err.find('\n'))));
  ASSERT_FALSE(first.empty());
  // The line names the encoder's context by its address, which differs from run to run.
  const std::regex address("@ 0x[0-9a-f]+");
  EXPECT_EQ(std::regex_replace(nvenc.error(), address, "@"),
            "h264_nvenc: " + std::regex_replace(first, address, "@"));
}

TEST_F(TrialRun, ArgumentsPixelFormatsAndTheTextsOfFakes) {
  const fs::path seen = dir.path() / "args.txt";
  // Writes one argument a line and exits with 0, so the trial passes. The redirection empties the
  // file first, so each run shows just its own arguments.
  const fs::path recorder =
      fake("recorder", "for a in \"$@\"; do echo \"$a\"; done > '" + seen.string() + "'\n");
  // Of these three only hevc_videotoolbox is tried with nv12; its h264 sibling gets yuv420p like
  // the software encoder.
  for (auto [encoder, pix] :
       {std::pair{"hevc_videotoolbox", "nv12"}, std::pair{"h264_videotoolbox", "yuv420p"},
        std::pair{"libx264", "yuv420p"}}) {
    ASSERT_TRUE(gpuexport::test_encoder(recorder, encoder, 1920, 1080)) << encoder;
    // The source lasts 0.2 s at 25 fps, which is 5 frames, so the limit of 3 is what ends the
    // trial.
    EXPECT_EQ(slurp(seen),
              std::string("-hide_banner\n-nostdin\n-loglevel\nerror\n-f\nlavfi\n-i\n"
                          "color=c=black:s=1920x1080:r=25:d=0.2\n-frames:v\n3\n-c:v\n") +
                  encoder + "\n-pix_fmt\n" + pix + "\n-f\nnull\n-\n");
  }

  // Lines of nothing but white space don't count as a reason, so the general text is used.
  const fs::path blank = fake("blank", "printf '\\n  \\n\\t\\n' >&2; exit 1\n");
  EXPECT_EQ(gpuexport::test_encoder(blank, "h264_qsv", 64, 36).error(),
            "h264_qsv: кодер не открылся");
  // The empty line is skipped, the next one is trimmed, and its invalid byte 0xFF becomes U+FFFD,
  // the three bytes EF BF BD expected below.
  const fs::path spaced =
      fake("spaced", "printf '\\n  first \\377 line  \\nsecond\\n' >&2; exit 1\n");
  EXPECT_EQ(gpuexport::test_encoder(spaced, "h264_qsv", 64, 36).error(),
            "h264_qsv: first \xEF\xBF\xBD line");
  EXPECT_EQ(gpuexport::test_encoder(dir.path() / "missing", "libx264", 64, 36).error(),
            storage::os_error(ENOENT));

  // A trial that never ends is stopped at its limit with its whole group.
  const fs::path pid_file = dir.path() / "pid";
  const fs::path hangs =
      fake("hangs", "echo $$ > '" + pid_file.string() + "'\nsleep 600 &\nsleep 600\n");
  // Short enough to keep the test quick, yet the script needs time within it to write its pid; the
  // last check reads that file.
  ffmpeg::set_encoder_test_limit_for_test(std::chrono::milliseconds(200));
  EXPECT_EQ(gpuexport::test_encoder(hangs, "h264_amf", 64, 36).error(),
            "h264_amf: кодер не открылся");
  // stol stops at the newline that echo added. The script's pid is also its group id, so this
  // covers both sleeps.
  EXPECT_FALSE(media_test::group_alive(std::stol(slurp(pid_file))));
}

}  // namespace
