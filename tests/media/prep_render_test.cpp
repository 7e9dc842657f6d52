// The review exchange's renders: the transcode's parameters and argument list, and the
// failures that end a render before or after ffmpeg.

#include "src/media/prep_render.h"

#include <gtest/gtest.h>

#include "src/media/progress.h"
#include "src/media/runner.h"
#include "src/platform/process.h"
#include "tests/media/fakes.h"

namespace {

namespace fs = std::filesystem;
using jsonx::json;

// The value after an option in the list; empty when it is not there.
std::string after(const std::vector<std::string>& args, std::string_view option) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == option) return args[i + 1];
  return {};
}

TEST(TranscodeArgs, ParametersFromTheSnapshot) {
  struct Case {
    const char* what;
    json snapshot;
    std::string scale, rate, max, buf, audio;
  } cases[] = {
      {"an odd width, a low rate", json{{"w", 1281}, {"h", 720}, {"kbps", 50}}, "scale=1280:720",
       "100k", "150k", "200k", "64k"},
      {"a high audio rate", json{{"w", 640}, {"h", 360}, {"kbps", 4000}, {"akbps", 500}},
       "scale=640:360", "4000k", "6000k", "8000k", "320k"},
      {"a maximum rounded down", json{{"w", 640}, {"h", 360}, {"kbps", 3333}, {"akbps", 10}},
       "scale=640:360", "3333k", "4999k", "6666k", "64k"},
      {"a width as text", json{{"w", "640"}, {"h", 360}}, "scale=2:360", "100k", "150k", "200k",
       "64k"},
      {"a fractional width", json::parse(R"({"w": 640.5, "h": 3})"), "scale=2:2", "100k", "150k",
       "200k", "64k"},
      {"negative and beyond 32 bits",
       json::parse(R"({"w": -640, "h": 4294968576, "kbps": 4294967396})"), "scale=2:1280", "100k",
       "150k", "200k", "64k"},
      {"not an object", json::array({1, 2}), "scale=2:2", "100k", "150k", "200k", "64k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto args = ffmpeg::transcode_args(ffmpeg::transcode_params(c.snapshot), "/t/o.mp4");
    EXPECT_EQ(after(args, "-vf"), c.scale + ":flags=lanczos,format=yuv420p");
    EXPECT_EQ(after(args, "-b:v"), c.rate);
    EXPECT_EQ(after(args, "-maxrate"), c.max);
    EXPECT_EQ(after(args, "-bufsize"), c.buf);
    EXPECT_EQ(after(args, "-b:a"), c.audio);
  }
}

TEST(TranscodeArgs, TheWholeList) {
  const auto params =
      ffmpeg::transcode_params(json{{"input", "/m/a b.mov"}, {"w", 8}, {"h", 6}, {"kbps", 200}});
  std::vector<std::string> want = {"-hide_banner", "-y"};
  for (const std::string& a : ffmpeg::media_input_args("/m/a b.mov")) want.push_back(a);
  for (const char* a : {"-map",    "0:v:0",      "-map",
                        "0:a:0?",  "-vf",        "scale=8:6:flags=lanczos,format=yuv420p",
                        "-c:v",    "libx264",    "-preset",
                        "medium",  "-profile:v", "high",
                        "-b:v",    "200k",       "-maxrate",
                        "300k",    "-bufsize",   "400k",
                        "-c:a",    "aac",        "-b:a",
                        "64k",     "-movflags",  "+faststart",
                        "/t/o.mp4"})
    want.push_back(a);
  EXPECT_EQ(ffmpeg::transcode_args(params, "/t/o.mp4"), want);
}

class PrepRender : public testing::Test, protected media_test::RunnerApp {};

TEST_F(PrepRender, RefusalsBeforeAnyRun) {
  testing_support::TempDir dir;
  const fs::path clip = dir.path() / "clip.mp4";
  testing_support::put_file(clip, "x");
  struct Case {
    const char* what;
    ffmpeg::PrepRequest prep;
    std::string error;
  } cases[] = {
      {"no folder", {"transcode", json{{"input", clip.string()}}, 1, "o.mp4"}, "out"},
      {"a bare root", {"transcode", json{{"input", clip.string()}}, 1, "/"}, "out"},
      {"another kind", {"Transcode", json::object(), 1, (dir.path() / "o.mp4").string()}, "kind"},
      {"a relative input",
       {"transcode", json{{"input", "clip.mp4"}}, 1, (dir.path() / "o.mp4").string()},
       "input"},
      {"a folder",
       {"transcode", json{{"input", dir.path().string()}}, 1, (dir.path() / "o.mp4").string()},
       "input"},
  };
  const std::size_t spawned = platform::spawn_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ffmpeg::set_job_ratio("fb-k", 0.5);
    EXPECT_EQ(ffmpeg::prep_render(t.app(), "k", c.prep, {}), std::unexpected(c.error));
    EXPECT_FALSE(fs::exists(dir.path() / "o.mp4"));
    EXPECT_EQ(ffmpeg::job_ratio("fb-k").has_value(), c.error == "out")
        << "forgotten unless the call ended at once";
  }
  EXPECT_EQ(platform::spawn_count(), spawned);
  ffmpeg::forget_job_ratio("fb-k");
}

}  // namespace
