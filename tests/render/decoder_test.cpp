// The GPU export's clip decoders: their ffmpeg arguments for each kind of clip, their frames
// against Debian's ffmpeg run by hand with the same arguments, restarts, the end of a clip,
// streams cut mid-frame and clips that may not or cannot be read.

#include "src/render/decoder.h"

#include <gtest/gtest.h>

#include "src/media/graph_time.h"
#include "src/media/runner.h"
#include "src/platform/process.h"
#include "tests/media/fakes.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using exportrec::ExportClip;
using gpuexport::decoder_filter;
using gpuexport::next_video_frame;
using gpuexport::open_decoder;
using Args = std::vector<std::string>;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const std::string kDemuxers(ffmpeg::MEDIA_DEMUXERS);

// Joins argument lists in order. Order matters to ffmpeg, where options before -i belong to that
// input and options after it to the output.
Args join(std::initializer_list<Args> parts) {
  Args out;
  for (const Args& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Args kHead = {"-hide_banner", "-nostdin", "-loglevel", "error"};
const Args kTail = {"-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"};

// The whitelists stand before -i because they apply to the input that follows. The "file:" prefix
// keeps a colon in a name from being taken for a protocol.
Args media(const std::string& path) {
  return {"-protocol_whitelist", "file", "-format_whitelist", kDemuxers, "-i", "file:" + path};
}

// in and out are seconds in the source; the other fields keep their defaults until a test sets
// them.
ExportClip video(std::string path, double in, double out) {
  ExportClip c;
  c.path = std::move(path);
  c.kind = "video";
  c.in = in;
  c.out = out;
  return c;
}

TEST(DecoderFilter, ArgumentsForEachKindOfClip) {
  struct Case {
    const char* name;
    ExportClip clip;
    double fps;
    Args want;
  };
  std::vector<Case> cases;
  // Each case starts from the same two-second clip, 1.5 to 3.5, and changes just the fields it is
  // about.
  auto add = [&](const char* name, double fps, auto edit, Args want) {
    ExportClip c = video("/m/c.mp4", 1.5, 3.5);
    edit(c);
    cases.push_back({name, c, fps, std::move(want)});
  };
  // The read length is the clip's two seconds plus one output frame, 2 + 1/25 = 2.04. Speeds of 0
  // and -1 expect exactly these arguments, so both count as speed 1.
  const Args plain_in = join({{"-ss", "1.5000", "-t", "2.0400"}, media("/m/c.mp4")});
  add(
      "speed 0", 25, [](ExportClip& c) { c.speed = 0; },
      join({kHead, plain_in, {"-vf", "setpts=(PTS-STARTPTS)/1.000000,fps=25,format=rgba"}, kTail}));
  add(
      "speed -1", 25, [](ExportClip& c) { c.speed = -1; },
      join({kHead, plain_in, {"-vf", "setpts=(PTS-STARTPTS)/1.000000,fps=25,format=rgba"}, kTail}));
  // At speed 2 an output frame spans two frame times of source, so the extra read is 2 × 0.04 and
  // the length 2.08.
  add(
      "speed 2", 25, [](ExportClip& c) { c.speed = 2; },
      join({kHead,
            {"-ss", "1.5000", "-t", "2.0800"},
            media("/m/c.mp4"),
            {"-vf", "setpts=(PTS-STARTPTS)/2.000000,fps=25,format=rgba"},
            kTail}));
  // Two output frames are read; the first is held for the clip's length.
  add(
      "freeze", 25, [](ExportClip& c) { c.freeze = true; },
      join({kHead,
            {"-ss", "1.5000", "-t", "0.0800"},
            media("/m/c.mp4"),
            {"-vf",
             "select=eq(n\\,0),loop=loop=-1:size=1,setpts=N/25/TB,trim=duration=2.0000,"
             "setpts=PTS-STARTPTS,setpts=(PTS-STARTPTS)/1.000000,fps=25,format=rgba"},
            kTail}));
  // One point is no ramp: the speed's stamps, and the length from the speed.
  add(
      "one-point ramp", 25,
      [](ExportClip& c) {
        // The freeze still reads 0.08 s, but it is held for 2 s / 2 = 1 s, the clip's length after
        // the speed change.
        c.speed = 2;
        c.freeze = true;
        c.ramp = {{0, 0}};
      },
      join({kHead,
            {"-ss", "1.5000", "-t", "0.0800"},
            media("/m/c.mp4"),
            {"-vf",
             "select=eq(n\\,0),loop=loop=-1:size=1,setpts=N/25/TB,trim=duration=1.0000,"
             "setpts=PTS-STARTPTS,setpts=(PTS-STARTPTS)/2.000000,fps=25,format=rgba"},
            kTail}));
  // The last point maps source second 2 to output second 2.5, which is why the freeze below is
  // trimmed to 2.5000. The read is two frames at 30 a second, 0.0667. The expected expression
  // comes from remap_expr itself, so this case checks where it is placed, not its text.
  const std::vector<std::array<double, 2>> ramp = {{0, 0}, {1, 2}, {2, 2.5}};
  add(
      "ramp", 30,
      [&](ExportClip& c) {
        c.ramp = ramp;
        c.freeze = true;
      },
      join({kHead,
            {"-ss", "1.5000", "-t", "0.0667"},
            media("/m/c.mp4"),
            {"-vf",
             "select=eq(n\\,0),loop=loop=-1:size=1,setpts=N/30/TB,trim=duration=2.5000,"
             "setpts=PTS-STARTPTS,setpts=(" +
                 *ffmpeg::remap_expr(ramp) + ")/TB,fps=30,format=rgba"},
            kTail}));
  add(
      "reverse, blended, untagged", 29.97,
      [](ExportClip& c) {
        // The three flags change different parts of the chain: untagged puts the matrix conversion
        // first, reverse works on the RGBA frames before they are restamped, and fblend replaces
        // the fps filter with minterpolate. The length is 2 + 1/29.97 = 2.0334.
        c.reverse = true;
        c.fblend = true;
        c.untagged = true;
      },
      join({kHead,
            {"-ss", "1.5000", "-t", "2.0334"},
            media("/m/c.mp4"),
            {"-vf",
             "scale=in_color_matrix=bt709,format=rgba,reverse,setpts=(PTS-STARTPTS)/1.000000,"
             "minterpolate=fps=29.97:mi_mode=blend,format=rgba"},
            kTail}));
  // A length that is not a number reads as one frame.
  add(
      "out NaN", 25, [](ExportClip& c) { c.out = std::nan(""); },
      join({kHead,
            {"-ss", "1.5000", "-t", "0.0800"},
            media("/m/c.mp4"),
            {"-vf", "setpts=(PTS-STARTPTS)/1.000000,fps=25,format=rgba"},
            kTail}));
  // The NaN case's 0.0800 is one frame for the length and one for the extra read, 0.04 + 0.04.
  for (const Case& c : cases) EXPECT_EQ(decoder_filter(c.clip, c.fps), c.want) << c.name;

  // A still: one frame, read as one picture even when its name looks like a pattern.
  ExportClip still = video("/m/p%d.png", 0, 5);
  still.still = true;
  // A still has no -ss or -t; the read ends after one frame through -frames:v.
  EXPECT_EQ(decoder_filter(still, 25), join({kHead,
                                             {"-f", "image2", "-pattern_type", "none"},
                                             media("/m/p%d.png"),
                                             {"-frames:v", "1", "-vf", "format=rgba"},
                                             kTail}));

  // A sequence without a rate of its own runs at the export's; its folder's "%" is doubled.
  ExportClip seq = video("", 0, 0);
  // The fields are folder, pattern, first number and rate, and a rate of 0 means none of its own.
  // The image2 reader treats "%" as the start of a number, so a literal one in the folder must be
  // written twice. With in equal to out the length counts as one frame, and the extra one makes
  // 2/29.97 = 0.0667.
  seq.seq = exportrec::SeqSpec{"/s/a%b", "f%04d.png", 7, 0};
  EXPECT_EQ(
      decoder_filter(seq, 29.97),
      join({kHead,
            {"-ss", "0.0000", "-t", "0.0667", "-f", "image2", "-framerate", "29.97",
             "-start_number", "7", "-protocol_whitelist", "file", "-i", "file:/s/a%%b/f%04d.png"},
            {"-vf", "setpts=(PTS-STARTPTS)/1.000000,fps=29.97,format=rgba"},
            kTail}));
  seq.seq->fps = 12;
  // Index 11 is the value after -framerate: four head arguments, then -ss, -t and -f with their
  // values, then the option itself.
  EXPECT_EQ(decoder_filter(seq, 25)[11], "12");

  // Remapped: the chain's statements, no untagged prefix of its own (the chain has it).
  ExportClip remapped = video("/m/c.mp4", 0, 2);
  remapped.untagged = true;
  remapped.remap = {{0, 1, 0, 2}, {1, 2, 2, 1}};
  std::string graph;
  // The expected graph is built from remap_chain itself, so the test pins how its statements are
  // joined and closed: with semicolons, then a last step from [rmc0] to the label that -map picks.
  for (const std::string& s : ffmpeg::remap_chain(remapped, 0, 0, 25)) graph += s + ";";
  graph += "[rmc0]setpts=PTS-STARTPTS,fps=25,format=rgba[gxo]";
  EXPECT_EQ(decoder_filter(remapped, 25), join({kHead,
                                                {"-ss", "0.0000", "-t", "2.0400"},
                                                media("/m/c.mp4"),
                                                {"-filter_complex", graph, "-map", "[gxo]"},
                                                kTail}));
  // Guards the borrowed chain: it must take its picture from the first input, or the graph would
  // have no source.
  EXPECT_NE(graph.find("[0:v]"), std::string::npos);

  // YUV: the planes as decoded, with no untagged prefix and no conversion at the end.
  ExportClip untagged = video("/m/c.mp4", 1.5, 3.5);
  untagged.untagged = true;
  untagged.freeze = true;
  // The same clip in YUV keeps the freeze steps and drops both the scale prefix and format=rgba,
  // so the planes reach the pipe unconverted.
  auto yuv = gpuexport::spawn_args(untagged, gpuexport::yuv_mode(1, false), 25);
  EXPECT_EQ(yuv, join({kHead,
                       {"-ss", "1.5000", "-t", "0.0800"},
                       media("/m/c.mp4"),
                       {"-vf",
                        "select=eq(n\\,0),loop=loop=-1:size=1,setpts=N/25/TB,trim=duration=2.0000,"
                        "setpts=PTS-STARTPTS,setpts=(PTS-STARTPTS)/1.000000,fps=25"},
                       {"-f", "rawvideo", "-pix_fmt", "yuv420p", "pipe:1"}}));
  EXPECT_EQ(gpuexport::spawn_args(untagged, gpuexport::MODE_RGBA, 25),
            decoder_filter(untagged, 25));
}

TEST(DecoderMode, PacksItsFieldsAndSizesFrames) {
  const std::uint64_t m = gpuexport::yuv_mode(2, true);
  // The matrix number sits from bit 32 up, and bits 0 and 8 carry the YUV and full-range flags
  // between them.
  EXPECT_EQ(m, 0x0000000200000101ull);
  EXPECT_TRUE(gpuexport::is_yuv(m));
  EXPECT_TRUE(gpuexport::is_full_range(m));
  EXPECT_EQ(gpuexport::matrix_of(m), 2u);
  EXPECT_FALSE(gpuexport::is_full_range(gpuexport::yuv_mode(0, false)));
  EXPECT_EQ(gpuexport::frame_bytes(3, 3, gpuexport::MODE_RGBA), 36u);
  // Chroma sides are halved and rounded up: a 3 × 3 frame has 9 luma bytes and two planes of 2 ×
  // 2, 17 in all.
  EXPECT_EQ(gpuexport::frame_bytes(3, 3, m), 9u + 2 * 4);
  EXPECT_EQ(gpuexport::frame_bytes(1920, 1080, m), 1920u * 1080 * 3 / 2);
  // 64-bit: a frame of the largest sides does not wrap.
  EXPECT_EQ(gpuexport::frame_bytes(65535, 65535, 0), 65535ull * 65535 * 4);
}

class DecoderTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because making the media starts ffmpeg twice. The tests share
  // the folder, so they must not change the clip or the pictures.
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    // 25 frames of 64 × 36 in yuv420p, each unlike the one before, losslessly, and a sequence of 6
    // pictures in a folder whose name holds a "%".
    clip_ = (dir_->path() / "clip.mkv").string();
    ASSERT_EQ(
        std::system(("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i "
                     "testsrc2=s=64x36:r=25:d=1,noise=alls=60:allf=t -c:v ffv1 -pix_fmt yuv420p " +
                     clip_)
                        .c_str()),
        0);
    // Written in a plain folder: ffmpeg's writer would read the "%" as its own.
    fs::create_directories(dir_->path() / "ab");
    // 0.24 s at 25 frames a second is six pictures, numbered from 3: f003.png to f008.png.
    ASSERT_EQ(std::system(("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i "
                           "testsrc2=s=32x18:r=25:d=0.24,noise=alls=60:allf=t -start_number 3 " +
                           (dir_->path() / "ab" / "f%03d.png").string())
                              .c_str()),
              0);
    fs::rename(dir_->path() / "ab", dir_->path() / "a%b");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // What ffmpeg writes for the decoder's own arguments, run by hand.
  static std::string by_hand(const Args& args) {
    Args argv = args;
    argv.insert(argv.begin(), kFfmpeg.string());
    // No output limit is set, since a cut result would look like a short clip. On failure the
    // result is empty, so callers must check its size before counting frames.
    auto r = platform::run_collect(
        argv,
        {.out = platform::Stream::Pipe, .err = platform::Stream::Null, .limit = std::nullopt});
    EXPECT_TRUE(r && r->exit.success());
    return r ? r->out : std::string();
  }

  // Copies the frame, so it can be kept and compared after later calls on the decoder.
  static std::string frame_text(std::span<const std::uint8_t> f) {
    return std::string(reinterpret_cast<const char*>(f.data()), f.size());
  }

  static inline testing_support::TempDir* dir_ = nullptr;
  static inline std::string clip_;
};

TEST_F(DecoderTest, FramesEqualFfmpegRunByHandAndTheLastStaysPastTheEnd) {
  struct Case {
    const char* name;
    ExportClip clip;
    std::uint32_t w, h;
    std::uint64_t mode;
  };
  // 0.2 s at 25 frames a second is five frames, and the extra frame read at the end takes in the
  // sixth picture.
  ExportClip seq = video("", 0, 0.2);
  seq.seq = exportrec::SeqSpec{(dir_->path() / "a%b").string(), "f%03d.png", 3, 25};
  ExportClip still = video((dir_->path() / "a%b" / "f004.png").string(), 0, 3);
  still.still = true;
  ExportClip slow = video(clip_, 0.2, 0.6);
  slow.speed = 0.5;
  const Case cases[] = {
      {"rgba", video(clip_, 0.2, 0.6), 64, 36, gpuexport::MODE_RGBA},
      {"yuv", video(clip_, 0.2, 0.6), 64, 36, gpuexport::yuv_mode(1, false)},
      {"slow", slow, 64, 36, gpuexport::MODE_RGBA},
      {"sequence", seq, 32, 18, gpuexport::MODE_RGBA},
      {"still", still, 32, 18, gpuexport::MODE_RGBA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = by_hand(gpuexport::spawn_args(c.clip, c.mode, 25));
    const std::uint64_t size = gpuexport::frame_bytes(c.w, c.h, c.mode);
    ASSERT_GT(want.size(), 0u);
    // A remainder would mean that the size or pixel format assumed here is wrong, and the frame
    // offsets below would be too.
    ASSERT_EQ(want.size() % size, 0u);
    const std::uint64_t frames = want.size() / size;
    auto d = open_decoder(kFfmpeg, c.clip, c.w, c.h, 25, c.mode);
    ASSERT_TRUE(d) << d.error();
    // Counted after opening, so the check at the end shows that neither reading in order nor
    // asking past the end starts another process.
    const std::uint64_t started = platform::spawn_count();
    for (std::uint64_t i = 0; i < frames; ++i) {
      auto f = next_video_frame(*d, kFfmpeg, static_cast<std::int64_t>(i), 25);
      ASSERT_TRUE(f) << f.error();
      // Compared inside ASSERT_TRUE so that a mismatch does not print whole binary frames.
      ASSERT_TRUE(frame_text(*f) == want.substr(i * size, size)) << "frame " << i;
    }
    // Tries the first index past the end and one far beyond it; both must give the last frame and
    // not an error.
    for (std::int64_t past : {std::int64_t(frames), std::int64_t(frames) + 40}) {
      auto f = next_video_frame(*d, kFfmpeg, past, 25);
      ASSERT_TRUE(f) << f.error();
      EXPECT_TRUE(frame_text(*f) == want.substr((frames - 1) * size, size)) << past;
    }
    EXPECT_TRUE(d->eof);
    EXPECT_EQ(platform::spawn_count(), started);
  }
}

TEST_F(DecoderTest, AnEarlierFrameRestartsOnceAndTheProcessGoesWithTheDecoder) {
  const ExportClip clip = video(clip_, 0, 0.4);
  // Taken before opening, so the decoder's first process counts as one.
  const std::uint64_t before = platform::spawn_count();
  long pid = 0;
  {
    auto d = open_decoder(kFfmpeg, clip, 64, 36, 25, gpuexport::MODE_RGBA);
    ASSERT_TRUE(d);
    // Kept so that the first process can be checked after a restart has replaced it.
    pid = d->child->child->pid();
    std::vector<std::string> seen;
    for (std::int64_t i : {0, 1, 2}) {
      auto f = next_video_frame(*d, kFfmpeg, i, 25);
      ASSERT_TRUE(f);
      seen.push_back(frame_text(*f));
    }
    // If these two frames were equal, the comparisons below could not tell a stale frame from the
    // right one.
    EXPECT_TRUE(seen[1] != seen[2]);
    // The same index again is the frame held, without a restart; a negative one is frame 0.
    EXPECT_TRUE(frame_text(*next_video_frame(*d, kFfmpeg, 2, 25)) == seen[2]);
    EXPECT_EQ(platform::spawn_count(), before + 1);
    // The pipe runs forward only, so going from frame 2 back to frame 1 takes a new process that
    // decodes from the clip's start.
    auto again = next_video_frame(*d, kFfmpeg, 1, 25);
    ASSERT_TRUE(again);
    EXPECT_TRUE(frame_text(*again) == seen[1]);
    EXPECT_EQ(platform::spawn_count(), before + 2);
    // The restart must end and reap the process it replaces, or each step back would leave one
    // behind.
    EXPECT_TRUE(media_test::process_gone(pid));
    EXPECT_TRUE(frame_text(*next_video_frame(*d, kFfmpeg, -5, 25)) == seen[0]);
    // Frame 1 is held at this point, so -5, read as 0, is again an earlier frame and costs a third
    // process.
    EXPECT_EQ(platform::spawn_count(), before + 3);
    // The restarts changed the process, so the checks after the scope need the current pid.
    // Leaving the scope destroys the decoder while the clip still has frames to give.
    pid = d->child->child->pid();
  }
  EXPECT_FALSE(media_test::group_alive(pid));
  EXPECT_TRUE(media_test::process_gone(pid));
}

TEST_F(DecoderTest, AStreamCutMidFrameDropsThePartialFrame) {
  // Told 64 × 40, the decoder cuts ffmpeg's 64 × 36 frames into larger ones: the bytes left
  // over at the end are not a whole frame.
  const ExportClip clip = video(clip_, 0, 0.4);
  const std::string raw = by_hand(gpuexport::decoder_filter(clip, 25));
  const std::uint64_t size = 64 * 40 * 4;
  // Without a remainder there would be no partial frame to test. Eleven source frames, for
  // example, are 11 × 9216 = 101376 bytes: nine frames of 10240 and 9216 bytes left over.
  ASSERT_NE(raw.size() % size, 0u);
  const std::uint64_t whole = raw.size() / size;
  auto d = open_decoder(kFfmpeg, clip, 64, 40, 25, gpuexport::MODE_RGBA);
  ASSERT_TRUE(d);
  // Asking beyond the last whole frame makes the decoder read to the end of the stream and meet
  // the partial one.
  auto f = next_video_frame(*d, kFfmpeg, std::int64_t(whole) + 3, 25);
  ASSERT_TRUE(f) << f.error();
  // The held frame must be the last whole one, with none of the leftover bytes written over it.
  EXPECT_TRUE(frame_text(*f) == raw.substr((whole - 1) * size, size));
  EXPECT_EQ(d->count, whole);
}

TEST_F(DecoderTest, ClipsThatCannotOrMayNotBeReadGiveNoFrame) {
  ExportClip bad_pattern = video("", 0, 1);
  // This pattern climbs out of its folder with "../", where a plain file name is expected.
  bad_pattern.seq = exportrec::SeqSpec{dir_->path().string(), "../a%b/f%03d.png", 3, 25};
  ExportClip no_folder = video("", 0, 1);
  no_folder.seq = exportrec::SeqSpec{(dir_->path() / "none").string(), "f%03d.png", 3, 25};
  const ExportClip cases[] = {
      video((dir_->path() / "missing.mkv").string(), 0, 1),
      video(dir_->path().string(), 0, 1),  // a folder
      video("relative.mkv", 0, 1),         // nothing there
      bad_pattern,
      no_folder,
  };
  for (const ExportClip& c : cases) {
    const std::uint64_t before = platform::spawn_count();
    auto d = open_decoder(kFfmpeg, c, 64, 36, 25, gpuexport::MODE_RGBA);
    // Opening succeeds even for these clips; the failure comes with the first frame asked for.
    ASSERT_TRUE(d);
    auto f = next_video_frame(*d, kFfmpeg, 0, 25);
    ASSERT_FALSE(f);
    // The text says that the decoder got not one frame from the path. The sequence cases have an
    // empty path, so theirs ends after the preposition.
    EXPECT_EQ(f.error(), "декодер: ни одного кадра из " + c.path);
    // The count is unchanged since before the opening, so the clip was turned down without running
    // ffmpeg.
    EXPECT_EQ(platform::spawn_count(), before) << c.path;
  }
  // A file ffmpeg cannot read runs and gives nothing, with the same text.
  const fs::path junk = dir_->path() / "junk.mkv";
  testing_support::put_file(junk, "not a video");
  auto d = open_decoder(kFfmpeg, video(junk.string(), 0, 1), 64, 36, 25, gpuexport::MODE_RGBA);
  ASSERT_TRUE(d);
  // Past the end the last frame is normally held, but here there was none to hold, so any index
  // gives the error.
  auto f = next_video_frame(*d, kFfmpeg, 3, 25);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "декодер: ни одного кадра из " + junk.string());
  // A program that does not exist.
  auto gone = open_decoder("/nonexistent/ffmpeg", video(clip_, 0, 1), 64, 36, 25, 0);
  // Unlike an unreadable clip, a program that cannot be started makes the opening itself fail.
  ASSERT_FALSE(gone);
  // Only the prefix is compared, as the rest of the message is left open.
  EXPECT_TRUE(gone.error().starts_with("декодер: ")) << gone.error();
}

}  // namespace
