// The review exchange's renders: the transcode's parameters and argument list, the refusals
// before any run, and montages with nested compositions through the export driver and Debian's
// ffmpeg.

#include "src/media/prep_render.h"

#include <gtest/gtest.h>

#include "src/media/progress.h"
#include "src/media/runner.h"
#include "src/platform/process.h"
#include "src/review/prep.h"
#include "src/review/rules.h"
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

// A montage's parts: clips of a short lavfi clip, a small H.264 spec.
class Montage : public PrepRender {
 protected:
  void SetUp() override {
    ASSERT_TRUE(media_test::lavfi_clip(source, "testsrc2=size=160x120:rate=25:duration=1"));
    fs::create_directories(folder);
    logroot = home.with_root();
    seams.safe_name = &fb::rules::safe_file_name;
    seams.remap = [this](json& clips, const std::map<std::string, std::string>& paths) {
      last_map = paths;
      return fb::prep::remap_paths(clips, paths);
    };
  }

  static json clip(const std::string& path) {
    return json{{"path", path}, {"kind", "video"}, {"in", 0},     {"out", 1},
                {"at", 0},      {"speed", 1},      {"volume", 1}, {"muted", false},
                {"fade_in", 0}, {"fade_out", 0},   {"x", 0},      {"y", 0},
                {"scale", 1}};
  }
  static json spec() {
    return json{{"w", 160},
                {"h", 120},
                {"fps", 25},
                {"total", 1},
                {"codec", "h264"},
                {"quality", 70},
                {"name", "ignored.mp4"}};
  }
  static json comp(const std::string& id, const std::string& path) {
    return json{{"comp", id}, {"clips", json::array({clip(path)})}, {"spec", spec()}};
  }
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    return names;
  }

  testing_support::TempDir dir;
  fs::path source = dir.path() / "src.mp4";
  fs::path folder = dir.path() / "tmp";
  ffmpeg::PrepSeams seams;
  std::map<std::string, std::string> last_map;
  fs::path logroot;
};

TEST_F(Montage, NestedFirstThenTheMainIntoOut) {
  std::vector<std::string> jobs;
  std::mutex mu;
  const auto id = t.shell().listen([&](std::string_view name, const json& p) {
    std::lock_guard hold(mu);
    if (name == ffmpeg::PROGRESS_EVENT) jobs.push_back(p["job"]);
  });
  const fs::path out = folder / "cut_7.mp4";
  const ffmpeg::PrepRequest prep{"montage",
                                 json{{"nested", json::array({comp("A", source.string())})},
                                      {"clips", json::array({clip("fbnested:A")})},
                                      {"spec", spec()}},
                                 1, out.string()};
  const auto rendered = ffmpeg::prep_render(t.app(), "cut/7", prep, seams);
  ASSERT_TRUE(rendered) << rendered.error() << "\n"
                        << testing_support::slurp(logroot / "files" / "_export" /
                                                  "last-render-error.log");
  t.shell().unlisten(id);
  ASSERT_EQ(last_map.size(), 1u);
  const fs::path nested(last_map.at("A"));
  EXPECT_EQ(nested.parent_path(), folder);
  // The exchange's name rule keeps a key's last part, as the prepared file's own name does.
  EXPECT_EQ(nested.filename(), "7-n0.mp4");
  EXPECT_EQ(left(), std::vector<std::string>{"cut_7.mp4"}) << "the nested render is gone";
  const std::string probe = media_test::run_text(
      "/usr/bin/ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 '" +
      out.string() + "'");
  EXPECT_EQ(probe, "h264,160\n");
  EXPECT_FALSE(ffmpeg::job_ratio("fb-cut/7"));
  std::lock_guard hold(mu);
  ASSERT_FALSE(jobs.empty());
  for (const std::string& j : jobs) EXPECT_EQ(j, "fb-cut/7");
}

// A failed montage answers the first failure and leaves no nested render behind, nor `out`.
TEST_F(Montage, FailuresLeaveNoNestedRender) {
  json bad_spec = spec();
  bad_spec.erase("codec");
  struct Case {
    const char* what;
    json nested;
    json main_clips;
    json main_spec;
    std::string error;  // empty: the driver's own text
    bool renders;
  } cases[] = {
      {"a reference with nothing rendered", json::array(), json::array({clip("fbnested:B")}),
       spec(), "nested", false},
      {"a reference none of the renders has", json::array({comp("A", source.string())}),
       json::array({clip("fbnested:B")}), spec(), "nested", true},
      {"the second nested render fails",
       json::array({comp("A", source.string()), comp("C", (dir.path() / "none.mp4").string())}),
       json::array({clip("fbnested:A")}), spec(), "", true},
      {"a spec the reader refuses", json::array(), json::array({clip(source.string())}), bad_spec,
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = folder / "j.mp4";
    const std::size_t spawned = platform::spawn_count();
    const ffmpeg::PrepRequest prep{
        "montage", json{{"nested", c.nested}, {"clips", c.main_clips}, {"spec", c.main_spec}}, 1,
        out.string()};
    const auto r = ffmpeg::prep_render(t.app(), "j", prep, seams);
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(platform::spawn_count() > spawned, c.renders);
    EXPECT_EQ(left(), std::vector<std::string>{});
    EXPECT_FALSE(ffmpeg::job_ratio("fb-j"));
  }
}

}  // namespace
