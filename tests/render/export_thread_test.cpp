// The GPU export's thread on Mesa's software device, fed through its session queue like the
// page's commands feed it, encoding with Debian's ffmpeg: the files it leaves (decoded again by
// ffmpeg), the ones it removes, its texts, its progress on an injected clock, the choice between
// YUV and RGBA decoding, and the piped layouts of float frames.

#include "src/render/export_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "src/platform/process.h"
#include "test_kinds.h"
#include "tests/media/fakes.h"
#include "tests/render/vncf1.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using exportrec::ExportClip;
using gpuexport::ExportInputs;
using gpuexport::ThreadResult;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";
// Mode byte passed to each `batch` call in these tests, so the cases differ in size, passes and
// bit depth but not in batch mode.
constexpr std::uint8_t kCode8 = 2;
constexpr std::uint32_t kPicture = test_kinds::kPicture;

struct Pass {
  std::uint32_t kind = kPicture;
  std::uint32_t handle = 0;
};

// An empty `passes` still makes a well-formed frame with an empty chain; tests use that where only
// size, order or count matters. A pass reaches its picture through `handle`, which a Source
// message or a frame's `vids` has to supply.
std::vector<std::uint8_t> batch(std::uint32_t w, std::uint32_t h, std::uint8_t mode,
                                std::vector<Pass> passes) {
  std::vector<vncf1::Pass> chain;
  for (const Pass& p : passes) chain.push_back({.kind = p.kind, .handle = p.handle});
  return vncf1::chain_frame(w, h, mode, chain);
}

// `rgba` is taken by value, so a test can pass its `px` here and still compare the decoded file
// with it afterwards.
ExportMsg source(std::uint32_t handle, std::uint32_t w, std::uint32_t h, shell::Bytes rgba) {
  return ExportMsg{ExportMsg::Source{handle, w, h, std::move(rgba)}};
}
// `vids` pairs a picture handle with a clip key from `ExportInputs::clips`; a pass in `body` that
// names the handle then shows that clip at output frame `n`.
ExportMsg frame(std::int64_t n, std::vector<std::pair<std::uint32_t, std::string>> vids,
                shell::Bytes body) {
  return ExportMsg{ExportMsg::Frame{n, std::move(vids), std::move(body)}};
}
ExportMsg end() {
  return ExportMsg{ExportMsg::End{}};
}

// Repeatable bytes: the same seed gives the same picture. Unsigned arithmetic wraps, so the
// multiplications have no overflow to guard against.
shell::Bytes noise(std::size_t n, unsigned seed) {
  shell::Bytes out(n);
  unsigned x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after very few
    // steps.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

// A failed start, a failing exit and a run that printed nothing all give an empty string, so
// callers check the size or compare with known bytes.
std::string run_out(const std::vector<std::string>& argv) {
  auto r = platform::run_collect(
      argv, {.out = platform::Stream::Pipe, .err = platform::Stream::Null, .limit = std::nullopt});
  return r && r->exit.success() ? r->out : std::string();
}

// Whether this process still has a child (running or unreaped), from every thread's list.
bool has_children() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "children");
    std::string pid;
    // An empty list makes the extraction fail and the walk goes on. A thread that ends during the
    // walk leaves a file that can't be read, which counts as no child.
    if (f >> pid) return true;
  }
  return false;
}

// Two directories are in play: `dir_` holds the source clips, made once for the suite and only
// read by the tests, while `dir` is new for each test and takes the exported files.
class ExportThreadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    // 64 × 36 in yuv420p tagged BT.709, each frame unlike the one before; and one of odd height.
    for (auto [name, size] : {std::pair{"clip.mkv", "64x36"}, {"odd.mkv", "64x35"}}) {
      // 0.6 s at 25 fps makes 15 frames. FFV1 is lossless, so repeated decodes give the same
      // pixels and the tests can compare bytes exactly. The temporal noise is what makes a wrong
      // frame index show up.
      const std::string cmd =
          "/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i "
          "testsrc2=s=128x72:r=25:d=0.6,noise=alls=60:allf=t -vf scale=" +
          std::string(size) +
          ",setparams=colorspace=bt709:range=tv -colorspace bt709 -color_range tv -c:v ffv1 "
          "-pix_fmt yuv420p " +
          (dir_->path() / name).string();
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // An export of w × h into an FFV1 file (EXR for the planar floats), fed `messages` before the
  // thread starts and `later` after its startup reply.
  struct Run {
    // What the thread returned from its join. `slot` is read after that join, so the two can be
    // compared without a race.
    ThreadResult result;
    gpuexport::StartupReply startup;
    std::optional<std::string> slot;
    // Filled by the default progress callback of `run`; stays empty if the caller put its own into
    // the inputs.
    std::vector<ffmpeg::ProgressEvent> events;
  };

  // Settings for a small export at 25 fps with no clips and no audio. The queue ends `rx` and
  // `startup` are left for the caller, since each start of the thread needs its own.
  ExportInputs inputs(std::uint32_t w, std::uint32_t h, std::uint32_t bits = 8,
                      std::string codec = "ffv1", bool alpha = true) {
    ExportInputs in;
    in.job = "j1";
    in.cancel = std::make_shared<std::atomic<bool>>(false);
    in.error = std::make_shared<gpuexport::ErrorSlot>();
    in.ffmpeg = kFfmpeg;
    in.ffprobe = kFfprobe;
    in.width = w;
    in.height = h;
    in.fps = 25;
    in.bits = bits;
    in.spec.codec = codec;
    in.spec.alpha = alpha;
    // The name found here goes into the encoder's arguments, so ffmpeg cuts the piped bytes into
    // frames by the layout chosen for this depth, codec and alpha.
    const auto pipe = gpuexport::pipe_pix_fmt(bits, codec, alpha);
    in.out = dir.path() / (pipe.kind == 0 ? "out.exr" : "out.mkv");
    in.encoder = pipe.kind == 0 ? "exr" : "ffv1";
    // Order matters to ffmpeg: the options before `-i` describe the raw input, those after it the
    // output. Raw video has no header, so format, size and rate all have to be given.
    in.encoder_args = {"-hide_banner", "-nostdin",
                       "-loglevel",    "error",
                       "-f",           "rawvideo",
                       "-pix_fmt",     std::string(pipe.name),
                       "-s",           std::to_string(w) + "x" + std::to_string(h),
                       "-r",           "25",
                       "-i",           "pipe:0",
                       "-c:v",         in.encoder};
    // With `-update 1` the image writer accepts a plain file name in place of a numbered pattern.
    if (pipe.kind == 0)
      in.encoder_args.insert(in.encoder_args.end(), {"-f", "image2", "-update", "1"});
    // The output path comes last and equals `in.out`, the file that failing exports are expected
    // to remove.
    in.encoder_args.insert(in.encoder_args.end(), {"-y", in.out.string()});
    // The opener gets the test kinds, from which `kPicture` is also taken; the passes built by
    // `batch` use that kind by default.
    in.open_gpu = [] { return render::open_export_gpu(test_kinds::install); };
    return in;
  }

  // Joins the thread before returning, so something has to end it: an End message, an error,
  // `cancel_first` or `close`. `messages` are queued while nobody reads yet, so they have to fit
  // in the session queue.
  Run run(ExportInputs in, std::vector<ExportMsg> messages, std::vector<ExportMsg> later = {},
          bool cancel_first = false, bool close = false) {
    auto [tx, rx] = gpuexport::channel<ExportMsg>(gpuexport::SESSION_QUEUE);
    // Room for one reply is enough, as the thread's start is answered once.
    auto [stx, srx] = gpuexport::channel<gpuexport::StartupReply>(1);
    in.rx = std::move(rx);
    in.startup = std::move(stx);
    Run r;
    // Shared because the callback moves into the thread with the inputs. The list is read only
    // after the join, so it needs no lock.
    auto events = std::make_shared<std::vector<ffmpeg::ProgressEvent>>();
    if (!in.progress)
      in.progress = [events](const ffmpeg::ProgressEvent& e) { events->push_back(e); };
    for (auto& m : messages) EXPECT_TRUE(tx.send(std::move(m)));
    // Set before the thread starts, so the cancel is already there when the first queued message
    // could be taken.
    if (cancel_first) in.cancel->store(true);
    // Copied out first, because `in` is moved into the thread on the next line.
    auto error = in.error;
    auto thread = gpuexport::start_export_thread(std::move(in));
    EXPECT_TRUE(thread);
    // Waits for the start to be decided. A failed start also sends a reply, with its error text,
    // so this doesn't hang on one.
    auto reply = srx.recv();
    EXPECT_TRUE(reply);
    if (reply) r.startup = *reply;
    // A send fails once the thread is gone. Tests of failing exports run into that, so it stops
    // the feeding and isn't counted as an error.
    for (auto& m : later)
      if (!tx.send(std::move(m))) break;
    if (close) {
      // The local takes over the sender and dies at the closing brace, which closes the queue
      // while the thread may still be waiting on it.
      auto dropped = std::move(tx);
    }
    auto joined = thread->join();
    EXPECT_TRUE(joined);
    if (joined) r.result = *joined;
    r.slot = error->get();
    r.events = *events;
    return r;
  }

  // Gives all frames back to back without headers: frame k starts at k times the frame size.
  std::string decoded(const fs::path& file, std::string_view pix_fmt) {
    return run_out({kFfmpeg.string(), "-v", "error", "-i", file.string(), "-f", "rawvideo",
                    "-pix_fmt", std::string(pix_fmt), "-"});
  }

  // Covers the whole 0.6 s of the suite's clips. The file isn't checked, so a name that doesn't
  // exist serves as the missing clip.
  ExportClip clip(const char* name) {
    ExportClip c;
    c.path = (dir_->path() / name).string();
    c.kind = "video";
    c.in = 0;
    c.out = 0.6;
    return c;
  }

  // Frame `index` of the clip as ffmpeg's own RGBA decoder gives it.
  std::string video_frame(const ExportClip& c, std::uint32_t w, std::uint32_t h, int index) {
    auto args = gpuexport::decoder_filter(c, 25);
    // `decoder_filter` gives the arguments without the program, which has to come first.
    args.insert(args.begin(), kFfmpeg.string());
    const std::string all = run_out(args);
    const std::size_t size = std::size_t(w) * h * 4;
    // A clip too short for `index`, or a failed decode, gives an empty string and not a partial
    // frame.
    return all.size() >= (index + 1) * size ? all.substr(index * size, size) : std::string();
  }

  static inline testing_support::TempDir* dir_ = nullptr;
  testing_support::TempDir dir;
};

TEST_F(ExportThreadTest, OneFrameIsEncodedAtTheEndAndEndFirstEncodesNothing) {
  const shell::Bytes px = noise(8 * 6 * 4, 3);
  // The source has to come before the frame whose pass names handle 5.
  auto r = run(inputs(8, 6),
               {source(5, 8, 6, px), frame(0, {}, batch(8, 6, kCode8, {{kPicture, 5}})), end()});
  ASSERT_TRUE(r.result) << r.result.error();
  ASSERT_TRUE(r.startup);
  EXPECT_NE(r.startup->find("\"backend\":\"Vulkan\""), std::string::npos);
  EXPECT_FALSE(r.slot);
  const fs::path out = dir.path() / "out.mkv";
  // The noise fills the alpha bytes too, so this equality covers all four channels through GPU,
  // pipe and file.
  EXPECT_TRUE(decoded(out, "rgba") == std::string(px.begin(), px.end()));
  EXPECT_FALSE(has_children());

  // Nothing sent: the encoder is finished as it is and its verdict stands.
  fs::remove(out);
  auto empty = run(inputs(8, 6), {end()});
  // Either verdict of ffmpeg on an empty input is accepted, but it has to agree with the disk:
  // success with a file, failure without one.
  EXPECT_EQ(static_cast<bool>(empty.result), fs::exists(out))
      << (empty.result ? "" : empty.result.error());
  EXPECT_FALSE(has_children());
}

TEST_F(ExportThreadTest, FailuresRemoveTheOutputAndLeaveNoProcess) {
  const shell::Bytes px = noise(8 * 6 * 4, 4);
  // A fresh message on each call, since sending moves it away.
  const auto good = [&] { return frame(0, {}, batch(8, 6, kCode8, {{kPicture, 5}})); };
  struct Case {
    const char* name;
    std::uint32_t w, h;
    // Moved out when the case runs, which is why the loop takes the cases by non-const reference.
    std::vector<ExportMsg> before;
    bool cancel;
    bool close;
    std::string want;
  };
  std::vector<Case> cases;
  {
    // One good frame and then a closed queue without End: frames already taken don't turn a broken
    // feed into a finished export.
    std::vector<ExportMsg> m;
    m.push_back(source(5, 8, 6, px));
    m.push_back(good());
    cases.push_back({"closed", 8, 6, std::move(m), false, true, "кадры перестали приходить"});
  }
  {
    std::vector<ExportMsg> m;
    m.push_back(source(5, 8, 6, px));
    m.push_back(good());
    m.push_back(good());
    cases.push_back({"cancelled", 8, 6, std::move(m), true, false, "cancelled"});
  }
  {
    std::vector<ExportMsg> m;
    m.push_back(frame(0, {}, batch(1280, 720, kCode8, {})));
    cases.push_back(
        {"size", 1920, 1080, std::move(m), false, false, "кадр 1280×720 вместо 1920×1080"});
  }
  {
    // `inputs` sets no clips, so this key can't be found, although the batch itself has no pass
    // that uses handle 5.
    std::vector<ExportMsg> m;
    m.push_back(frame(0, {{5, "нет-такого"}}, batch(8, 6, kCode8, {})));
    cases.push_back({"key", 8, 6, std::move(m), false, false, "нет клипа нет-такого"});
  }
  {
    std::vector<ExportMsg> m;
    m.push_back(frame(0, {}, shell::Bytes{'x'}));
    cases.push_back({"batch", 8, 6, std::move(m), false, false, "не пачка VNCF1"});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = inputs(c.w, c.h);
    const fs::path out = in.out;
    // The audio file counts as the export's own once it is in `in.audio`, and has to disappear
    // with the output.
    const fs::path audio = dir.path() / "out.gx-audio.mka";
    testing_support::put_file(audio, "audio");
    in.audio = audio;
    // A file beside it that this export did not write stays.
    testing_support::put_file(dir.path() / "other.mkv", "keep");
    std::vector<ExportMsg> later;
    // End follows only where the message itself has to fail. If such an error were missed, the
    // export would finish and the check below would fail, where otherwise the join would wait
    // forever. For "closed", an End would make a regular finish.
    if (!c.close && !c.cancel) later.push_back(end());
    auto r = run(std::move(in), std::move(c.before), std::move(later), c.cancel, c.close);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), c.want);
    // The slot has to hold the same text as the thread's result.
    EXPECT_EQ(r.slot, c.want);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(audio));
    EXPECT_TRUE(fs::exists(dir.path() / "other.mkv"));
    EXPECT_FALSE(has_children());
  }
}

TEST_F(ExportThreadTest, AnEncoderThatFailsGivesItsOwnLinesWithTheFullLog) {
  testing_support::DataHome home;
  const fs::path root = home.with_root();
  auto in = inputs(8, 6);
  // Only the argument changes. ffmpeg itself still starts, so the failure comes after the startup
  // reply, unlike a missing program.
  for (auto& a : in.encoder_args)
    if (a == "ffv1") a = "vorn-no-such-encoder";
  std::vector<ExportMsg> later;
  for (int i = 0; i < 3; ++i) later.push_back(frame(i, {}, batch(8, 6, kCode8, {})));
  later.push_back(end());
  auto r = run(std::move(in), {}, std::move(later));
  ASSERT_FALSE(r.result);
  // Whether the pipe took the frames before ffmpeg gave up or not, its own words decide.
  EXPECT_TRUE(r.result.error().starts_with("Рендер не удался")) << r.result.error();
  EXPECT_NE(r.result.error().find("vorn-no-such-encoder"), std::string::npos) << r.result.error();
  const fs::path log = root / "files" / "_export" / "last-render-error.log";
  EXPECT_NE(r.result.error().find(log.string()), std::string::npos) << r.result.error();
  EXPECT_EQ(r.slot, r.result.error());
  EXPECT_FALSE(fs::exists(dir.path() / "out.mkv"));
  EXPECT_FALSE(has_children());
}

TEST_F(ExportThreadTest, ACancelStopsTheLoopWhileNoMessageComes) {
  // Set up by hand because `run` can cancel only before the start, and here the cancel has to
  // reach a loop that is already waiting.
  auto in = inputs(8, 6);
  auto cancel = in.cancel;
  auto [tx, rx] = gpuexport::channel<ExportMsg>(gpuexport::SESSION_QUEUE);
  auto [stx, srx] = gpuexport::channel<gpuexport::StartupReply>(1);
  in.rx = std::move(rx);
  in.startup = std::move(stx);
  auto thread = gpuexport::start_export_thread(std::move(in));
  ASSERT_TRUE(thread);
  // Waiting for the reply puts the cancel after the startup and not in the middle of it.
  ASSERT_TRUE(srx.recv());
  // The page has gone quiet with its queue still open; the job is cancelled from elsewhere.
  cancel->store(true);
  // Returns only if the loop looks at the flag while the queue is open and empty; a plain blocking
  // receive would hang here.
  auto joined = thread->join();
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error(), "cancelled");
  EXPECT_FALSE(fs::exists(dir.path() / "out.mkv"));
  EXPECT_FALSE(has_children());
  // The queue went with the thread: a late send fails at once.
  EXPECT_FALSE(tx.send(end()));
}

TEST_F(ExportThreadTest, AnEncoderThatDoesNotStartFailsTheStart) {
  auto in = inputs(8, 6);
  in.ffmpeg = "/nonexistent/ffmpeg";
  // No End is needed: the thread gives up before it reads the queue.
  auto r = run(std::move(in), {});
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().starts_with("кодер: ")) << r.result.error();
  ASSERT_FALSE(r.startup);
  EXPECT_EQ(r.startup.error(), r.result.error());
  EXPECT_EQ(r.slot, r.result.error());

  auto no_device = inputs(8, 6);
  no_device.open_gpu = []() -> std::expected<std::shared_ptr<render::ExportGpu>, std::string> {
    return std::unexpected("нет адаптера: тест");
  };
  auto n = run(std::move(no_device), {});
  // The opener's text arrives unchanged, without the prefix that an encoder failure gets.
  EXPECT_EQ(n.result.error(), "нет адаптера: тест");
  EXPECT_EQ(n.startup.error(), "нет адаптера: тест");
  EXPECT_FALSE(has_children());
}

TEST_F(ExportThreadTest, VideoFramesFollowTheClipsStartAndServeTwoHandles) {
  ExportClip c = clip("clip.mkv");
  c.at = 0.08;  // two frames in
  gpuexport::ClipTable clips = {{"v", {c, 64, 36}}};
  // By the decode modes checked in the next test, the even clip goes through YUV and the odd one
  // through RGBA, so the same comparison covers both paths.
  for (const bool odd : {false, true}) {
    SCOPED_TRACE(odd ? "odd" : "even");
    const std::uint32_t h = odd ? 35 : 36;
    ExportClip cc = odd ? clip("odd.mkv") : c;
    cc.at = 0.08;
    auto in = inputs(64, h);
    in.clips = {{"v", {cc, 64, h}}};
    std::vector<ExportMsg> later;
    // Output frame 5 is the clip's frame 3, under both handles; then a frame before the clip.
    later.push_back(frame(5, {{5, "v"}, {6, "v"}}, batch(64, h, kCode8, {{kPicture, 5}})));
    later.push_back(frame(5, {{6, "v"}, {5, "v"}}, batch(64, h, kCode8, {{kPicture, 6}})));
    // The clip starts at frame 2, so output frame 1 is clip frame -1, and the clip's first frame
    // is shown. It also asks for an earlier frame after frame 3 was served.
    later.push_back(frame(1, {{5, "v"}}, batch(64, h, kCode8, {{kPicture, 5}})));
    later.push_back(end());
    auto r = run(std::move(in), {}, std::move(later));
    ASSERT_TRUE(r.result) << r.result.error();
    const std::string got = decoded(dir.path() / "out.mkv", "rgba");
    const std::size_t size = 64 * h * 4;
    // Three messages make three frames, in the order sent: the file's positions don't follow the
    // numbers 5, 5 and 1.
    ASSERT_EQ(got.size(), 3 * size);
    const std::string third = video_frame(cc, 64, h, 3);
    ASSERT_FALSE(third.empty());
    EXPECT_TRUE(got.substr(0, size) == third);
    EXPECT_TRUE(got.substr(size, size) == third);
    EXPECT_TRUE(got.substr(2 * size, size) == video_frame(cc, 64, h, 0));
    EXPECT_FALSE(has_children());
  }
}

TEST_F(ExportThreadTest, DecodesAsYuvOnlyWhereTheDeviceMatchesFfmpeg) {
  auto gpu = render::open_export_gpu();
  ASSERT_TRUE(gpu) << gpu.error();
  gpuexport::RenderCtx ctx;
  ctx.gpu = *gpu;
  ctx.ffmpeg = kFfmpeg;
  ctx.ffprobe = kFfprobe;
  ctx.fps = 25;
  ExportClip still = clip("clip.mkv");
  still.still = true;
  ExportClip blended = clip("clip.mkv");
  blended.untagged = true;
  blended.fblend = true;
  ExportClip untagged = clip("clip.mkv");
  untagged.untagged = true;
  ExportClip missing = clip("none.mkv");
  struct Case {
    const char* name;
    ExportClip clip;
    std::uint32_t h;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"tagged", clip("clip.mkv"), 36, gpuexport::yuv_mode(render::yuv::BT709, false)},
      {"untagged", untagged, 36, gpuexport::yuv_mode(render::yuv::BT709, false)},
      {"odd height", clip("odd.mkv"), 35, gpuexport::MODE_RGBA},
      {"still", still, 36, gpuexport::MODE_RGBA},
      {"blended untagged", blended, 36, gpuexport::MODE_RGBA},
      {"missing", missing, 36, gpuexport::MODE_RGBA},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, so processes started for earlier clips don't count.
    const std::uint64_t before = platform::spawn_count();
    EXPECT_EQ(gpuexport::choose_decode_mode(ctx, {c.clip, 64, c.h}), c.want) << c.name;
    // Stills and blended untagged clips are decided without a look at the file.
    if (c.clip.still || c.clip.fblend) {
      EXPECT_EQ(platform::spawn_count(), before) << c.name;
    }
  }
  gpuexport::poll_device(std::move(ctx));
  EXPECT_FALSE(has_children());

  // The candidates: the stream's own matrix first, then BT.709 and BT.601, never twice.
  using gpuexport::ColourProbe;
  using gpuexport::yuv_mode;
  struct Probe {
    ColourProbe probe;
    bool untagged;
    std::vector<std::uint64_t> want;
  };
  // For example, bt2020nc with range pc gives matrix 2 first, then 1 and 0, all in full range.
  // yuvj420p means full range even with an empty range tag. An untagged clip ignores the bt470bg
  // it reports and starts with 1. Formats other than 8-bit 4:2:0 get no candidates.
  const Probe probes[] = {
      {{"yuv420p", "bt709", "tv"}, false, {yuv_mode(1, false), yuv_mode(0, false)}},
      {{"yuv420p", "bt2020nc", "pc"},
       false,
       {yuv_mode(2, true), yuv_mode(1, true), yuv_mode(0, true)}},
      {{"yuvj420p", "smpte170m", ""}, false, {yuv_mode(0, true), yuv_mode(1, true)}},
      {{"yuv420p", "", ""}, false, {yuv_mode(1, false), yuv_mode(0, false)}},
      {{"yuv420p", "bt470bg", "tv"}, true, {yuv_mode(1, false), yuv_mode(0, false)}},
      {{"yuv422p", "bt709", "tv"}, false, {}},
      {{"yuv420p10le", "bt709", "tv"}, false, {}},
  };
  for (const Probe& p : probes)
    EXPECT_EQ(gpuexport::yuv_candidates(p.probe, p.untagged), p.want) << p.probe.color_space;
  const auto probed = gpuexport::probe_colour(kFfprobe, clip("clip.mkv"));
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->pix_fmt, "yuv420p");
  EXPECT_EQ(probed->color_space, "bt709");
  EXPECT_EQ(probed->color_range, "tv");
  // A file that can't be probed gives no value, and `choose_decode_mode` above answers RGBA for
  // it.
  EXPECT_FALSE(gpuexport::probe_colour(kFfprobe, clip("none.mkv")));
}

TEST_F(ExportThreadTest, ProgressFollowsTheInjectedClock) {
  // 0 stands for an unknown total, which is reported as a ratio of -1.
  for (const std::uint64_t frames : {std::uint64_t(0), std::uint64_t(4)}) {
    SCOPED_TRACE(frames);
    auto in = inputs(8, 6);
    in.frames = frames;
    // 200 ms a look: the loop's start, then one look a frame, so every other frame reports.
    auto t = std::make_shared<std::chrono::steady_clock::time_point>();
    // Each look moves the clock, so the expected reports depend on how often the loop asks. The
    // start reads 200 ms and frame k reads 200 + 200k: frame 1 is 200 ms after the start and stays
    // silent, frame 2 is 400 ms after it and reports.
    in.now = [t] { return *t += std::chrono::milliseconds(200); };
    std::vector<ExportMsg> later;
    // Six frames against four announced, so the last report checks that the ratio stops at 1.
    for (int i = 0; i < 6; ++i) later.push_back(frame(i, {}, batch(8, 6, kCode8, {})));
    later.push_back(end());
    auto r = run(std::move(in), {}, std::move(later));
    ASSERT_TRUE(r.result) << r.result.error();
    std::vector<double> ratios;
    for (const auto& e : r.events) {
      EXPECT_EQ(e.job, "j1");
      EXPECT_EQ(e.enc, "ffv1");
      EXPECT_FALSE(e.done);
      ratios.push_back(e.ratio);
    }
    // Frames 2, 4 and 6 come 400 ms after the last report.
    // Two of four frames, then all of them and more than were announced.
    const std::vector<double> want = frames == 0 ? std::vector<double>{-1, -1, -1}
                                                 : std::vector<double>{0.03 + 0.97 * 0.5, 1, 1};
    EXPECT_EQ(ratios, want);
  }
  struct Ratio {
    std::uint64_t submitted, frames;
    double want;
  };
  // The ratio is 0.03 + 0.97 × submitted / frames, held at 1: 5 of 10 gives 0.03 + 0.485 = 0.515,
  // and 11 of 10 still gives 1.
  for (const Ratio& c :
       {Ratio{0, 0, -1}, {5, 0, -1}, {0, 10, 0.03}, {5, 10, 0.515}, {10, 10, 1.0}, {11, 10, 1.0}})
    EXPECT_DOUBLE_EQ(gpuexport::progress_ratio(c.submitted, c.frames), c.want);
}

TEST(ExportFrameIndex, StartsOnTheNearestFrame) {
  struct Case {
    double at;
    bool still;
    std::int64_t n;
    double fps;
    std::int64_t want;
  };
  // The result is n minus the start in frames: 1.5 × 25 = 37.5 becomes 38, and 40 - 38 = 2. NaN
  // counts as a start of 0. Negative results are kept, as for 0.02 s, so frames before the clip
  // have to be handled by the caller.
  const Case cases[] = {
      {1.5, false, 40, 25, 2},  // 37.5 rounds away from zero to 38
      {-1, false, 5, 25, 5},    // a negative start counts as 0
      {1.5, true, 40, 25, 0},   // a still is always frame 0
      {std::nan(""), false, 7, 25, 7},
      {0.02, false, 0, 25, -1},                     // half a frame rounds up
      {1e300, false, 0, 25, -9223372036854775807},  // the start saturates
      {0, false, -9223372036854775807 - 1, 25, -9223372036854775807 - 1},
  };
  for (const Case& c : cases) {
    ExportClip clip;
    clip.at = c.at;
    clip.still = c.still;
    EXPECT_EQ(gpuexport::frame_index(clip, c.n, c.fps), c.want) << c.at << " " << c.n;
  }
}

TEST(ExportReadBack, FloatLayouts) {
  // Clamped to 0…1, NaN as 0, rounded half away from zero.
  // 0.5 × 65535 is 32767.5, a half, rounded up; 2^-17 and 2^-16 give just under 0.5 and 1.
  const float in[] = {0.0f, 1.0f, 0.5f, -2.0f, 7.0f, std::nanf(""), 0x1p-17f, 0x1p-16f};
  // Eight floats at two bytes each, that is two RGBA pixels.
  shell::Bytes out(16);
  gpuexport::to_rgba64le(in, out);
  const std::uint16_t want[] = {0, 65535, 32768, 0, 65535, 0, 0, 1};
  // The value is put together from its two bytes, low one first, so the check doesn't depend on
  // the host's byte order.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[2 * i] | (out[2 * i + 1] << 8), want[i]) << i;

  // Two pixels R, G, B, A → planes G, B, R (A).
  const float px[] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const bool alpha : {true, false}) {
    // Two pixels of four or three floats at four bytes each: 32 or 24 bytes.
    shell::Bytes planes(alpha ? 32 : 24);
    gpuexport::to_planar(px, alpha, planes);
    std::vector<float> got(planes.size() / 4);
    std::memcpy(got.data(), planes.data(), planes.size());
    // The pixels are (1, 2, 3, 4) and (5, 6, 7, 8), so the G plane is 2, 6, then B is 3, 7, R is
    // 1, 5 and A is 4, 8. Without alpha the last plane is left out.
    const std::vector<float> expect =
        alpha ? std::vector<float>{2, 6, 3, 7, 1, 5, 4, 8} : std::vector<float>{2, 6, 3, 7, 1, 5};
    EXPECT_EQ(got, expect);
  }
}

TEST_F(ExportThreadTest, FloatFramesReachLosslessFilesInTheirLayouts) {
  // Codes 0 and 255 only: exact as codes / 255 and as linear light alike.
  shell::Bytes px(4 * 4 * 4);
  // The pixel's number picks its colour by its low three bits: pixel 5 is binary 101, so red and
  // blue are 255 and green is 0. The 16 pixels show all eight combinations twice.
  for (std::size_t i = 0; i < 16; ++i) {
    px[i * 4 + 0] = (i & 1) ? 255 : 0;
    px[i * 4 + 1] = (i & 2) ? 255 : 0;
    px[i * 4 + 2] = (i & 4) ? 255 : 0;
    // Full alpha, so it can't change the colour values.
    px[i * 4 + 3] = 255;
  }
  // Sixteen bits: every code c as c × 257.
  {
    auto r = run(inputs(4, 4, 16),
                 {source(5, 4, 4, px), frame(0, {}, batch(4, 4, kCode8, {{kPicture, 5}})), end()});
    ASSERT_TRUE(r.result) << r.result.error();
    const std::string got = decoded(dir.path() / "out.mkv", "rgba64le");
    ASSERT_EQ(got.size(), 16u * 8);
    for (std::size_t i = 0; i < 64; ++i) {
      // The casts matter: a plain char may be signed, and a byte of 255 would then extend to -1
      // and spoil the upper half.
      const std::uint16_t v = std::uint8_t(got[2 * i]) | (std::uint8_t(got[2 * i + 1]) << 8);
      // 255 × 257 is 65535, so full code maps to full scale.
      ASSERT_EQ(v, px[i] * 257) << i;
    }
  }
  // EXR: the planes G, B, R, A, with or without alpha.
  for (const bool alpha : {true, false}) {
    SCOPED_TRACE(alpha ? "gbrapf32le" : "gbrpf32le");
    auto r = run(inputs(4, 4, 32, "exr", alpha),
                 {source(5, 4, 4, px), frame(0, {}, batch(4, 4, kCode8, {{kPicture, 5}})), end()});
    ASSERT_TRUE(r.result) << r.result.error();
    const std::string got = decoded(dir.path() / "out.exr", alpha ? "gbrapf32le" : "gbrpf32le");
    ASSERT_EQ(got.size(), 16u * (alpha ? 16 : 12));
    // Maps a plane to its offset in an RGBA pixel: G is 1, B is 2, R is 0 and A is 3.
    const int channel[4] = {1, 2, 0, 3};
    for (int p = 0; p < (alpha ? 4 : 3); ++p)
      for (int i = 0; i < 16; ++i) {
        float v;
        // Planes follow one another, 16 floats each. Red of pixel 5 is float 2 × 16 + 5 = 37, at
        // byte 148, and has to be 1.0.
        std::memcpy(&v, got.data() + (p * 16 + i) * 4, 4);
        ASSERT_EQ(v, px[i * 4 + channel[p]] / 255.0f) << p << " " << i;
      }
  }
}

}  // namespace
