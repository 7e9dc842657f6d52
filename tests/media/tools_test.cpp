// Finding ffmpeg and ffprobe: the search list, fake programs of every kind, the cache, the
// encoder catalogue's listing cache and the encoder test's limits.

#include "src/media/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "src/core/fileio.h"
#include "src/media/encoders.h"
#include "src/media/probe.h"
#include "src/net/netlog.h"
#include "src/platform/paths.h"
#include "src/platform/process.h"
#include "tests/media/fakes.h"

namespace {

namespace fs = std::filesystem;
using media_test::put_script;

const std::string kWorking =
    "case \"$1\" in -version) echo '  ffmpeg version fake-7 Copyright  '; echo second; exit 0;; "
    "esac\n"
    "if [ \"$2\" = -filter_complex_script ]; then echo \"Unrecognized option "
    "'filter_complex_script'.\" >&2; exit 1; fi\n"
    "if [ \"$2\" = -encoders ]; then printf ' V..... h264_videotoolbox x\\n V..... "
    "hevc_videotoolbox y\\n A..... libwebp_anim z\\n'; fi\n";
const std::string kProbe = "echo 'ffprobe version fake-7'\n";

// Each test gets a new fixture, so a pair cached in state never reaches the next test. The time
// limits changed through the set_..._for_test calls are not part of state, so a test that shortens
// one has to put it back itself.
class Tools : public ::testing::Test {
 protected:
  testing_support::DataHome home;
  testing_support::TempDir dir;
  testing_support::ScopedEnv env;
  FfmpegState state;

  // Puts both programs in one folder because ffprobe is looked for beside the given ffmpeg. With
  // with_probe false the folder holds an incomplete pair, which resolution must pass over. The
  // returned ffmpeg path is what the tests hand to ffmpeg_set_path.
  fs::path pair(const std::string& name, const std::string& ffmpeg_body, bool with_probe = true) {
    fs::path folder = dir.path() / name;
    put_script(folder / "ffmpeg", ffmpeg_body);
    if (with_probe) put_script(folder / "ffprobe", kProbe);
    return folder / "ffmpeg";
  }
  // No ffmpeg on the search path.
  void empty_path() {
    // PATH names a folder that exists but is empty, so the last candidate, the bare name "ffmpeg",
    // cannot be found.
    fs::create_directories(dir.path() / "nothing");
    env.set("PATH", (dir.path() / "nothing").string());
  }
};

TEST_F(Tools, SearchListInOrder) {
  const fs::path dl = platform::app_data_dir() / "ffmpeg";
  struct Case {
    std::optional<std::string> custom;
    std::vector<std::string> first;  // ffmpeg, ffprobe, origin of the first entry
  };
  // A missing or blank setting adds no entry of its own, so the download folder comes first. A
  // bare "ffmpeg" pairs with a bare "ffprobe". The leading space in " /opt/x/ffmpeg" survives in
  // both paths: blanks decide only whether the setting counts as empty and are not stripped from a
  // real path.
  for (const Case& c :
       {Case{std::nullopt, {(dl / "ffmpeg").string(), (dl / "ffprobe").string(), "download"}},
        Case{"  \t", {(dl / "ffmpeg").string(), (dl / "ffprobe").string(), "download"}},
        Case{"ffmpeg", {"ffmpeg", "ffprobe", "settings"}},
        Case{" /opt/x/ffmpeg", {" /opt/x/ffmpeg", " /opt/x/ffprobe", "settings"}}}) {
    auto list = ffmpeg::candidates(c.custom);
    // Stops the test before list[0] and list.back() are read from a list that is too short.
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{list[0].ffmpeg.string(), list[0].ffprobe.string(),
                                        list[0].origin}),
              c.first);
    EXPECT_EQ(list.back().ffmpeg, "ffmpeg");
    EXPECT_EQ(list.back().origin, "path");
  }
}

// Covers three origins in turn. The settings folder without ffprobe falls through to the search
// path, so this test needs a real ffmpeg 5.x installed there, which is also why that case expects
// the older -filter_complex_script option and a different version text.
TEST_F(Tools, ResolutionTakesTheFirstWorkingPairAndCachesIt) {
  const fs::path good = pair("good", kWorking);
  const fs::path no_probe = pair("noprobe", kWorking, false);
  struct Case {
    std::optional<std::string> custom;
    bool in_download;
    std::string origin;
    std::string script_opt;
  };
  for (const Case& c : {Case{good.string(), false, "settings", "-/filter_complex"},
                        Case{no_probe.string(), false, "path", "-filter_complex_script"},
                        Case{std::nullopt, true, "download", "-/filter_complex"},
                        Case{"   ", true, "download", "-/filter_complex"}}) {
    SCOPED_TRACE(c.origin + " " + c.custom.value_or("-"));
    fs::path dl = platform::app_data_dir() / "ffmpeg";
    // A download folder left by an earlier case would win over the search path, so each case
    // starts without one.
    fs::remove_all(dl);
    if (c.in_download) {
      fs::create_directories(dl);
      // copy_file carries the permission bits along, so the copies stay executable. It does not
      // create folders, hence the step before it.
      fs::copy_file(good, dl / "ffmpeg");
      fs::copy_file(good.parent_path() / "ffprobe", dl / "ffprobe");
    }
    // Has to come after the files are in place: it drops the pair cached by the previous case, and
    // the next tools call looks at the disk again.
    ffmpeg::ffmpeg_set_path(state, c.custom);
    auto t = ffmpeg::tools(state);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->origin, c.origin);
    EXPECT_EQ(t->script_opt, c.script_opt);
    if (c.origin != "path")
      EXPECT_EQ(t->version, "ffmpeg version fake-7 Copyright");
    else
      EXPECT_TRUE(t->version.starts_with("ffmpeg version 5.")) << t->version;
    // Cached: a second resolution starts nothing.
    auto spawned = platform::spawn_count();
    EXPECT_EQ(ffmpeg::tools(state)->ffmpeg, t->ffmpeg);
    EXPECT_EQ(platform::spawn_count(), spawned);
  }
  // The last case cached the download pair. With its files gone, an origin of "path" below can
  // only come from a new search.
  fs::remove_all(platform::app_data_dir() / "ffmpeg");
  // Setting the path again forgets the cached pair.
  ffmpeg::ffmpeg_set_path(state, std::nullopt);
  EXPECT_EQ(ffmpeg::tools(state)->origin, "path");
}

// A program that cannot load a library must not end the search: the failure is logged and the next
// candidate is used, so the origin is "path" both times.
TEST_F(Tools, MissingLibraryIsLoggedOncePerProgramAndLibrary) {
  const fs::path broken = pair("broken",
                               "echo \"$0: error while loading shared libraries: libavfake.so.59: "
                               "cannot open shared object file: No such file or directory\" >&2\n"
                               "exit 127\n");
  // Counts the log lines that contain the needle. The made-up library name libavfake.so.59 keeps
  // lines from other tests out of the count.
  auto count = [](std::string_view needle) {
    auto lines = net::tail(net::LOG_LINES);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  // Setting the path again clears the cache, so the second round starts the broken program anew.
  // One log line after two rounds shows that the repeat was held back.
  for (int i = 0; i < 2; ++i) {
    ffmpeg::ffmpeg_set_path(state, broken.string());
    auto t = ffmpeg::tools(state);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->origin, "path");
  }
  EXPECT_EQ(count("ffmpeg: ffmpeg не запустился — error while loading shared libraries: "
                  "libavfake.so.59: cannot open shared object file"),
            1);
  // The macOS loader's form of the same failure. The expected log text has "dyld:" without the
  // process number in brackets, as that number changes with each start and would make repeats look
  // different.
  const std::string mac =
      "dyld[12]: Library not loaded: @rpath/libx264.164.dylib\n  Referenced from";
  // Three reports from two programs give two lines: the second /a/ffmpeg is a repeat, while
  // /b/ffmpeg counts separately although the library is the same.
  for (const char* exe : {"/a/ffmpeg", "/a/ffmpeg", "/b/ffmpeg"})
    ffmpeg::log_dyld_failure(exe, mac);
  EXPECT_EQ(
      count("ffmpeg: ffmpeg не запустился — dyld: Library not loaded: @rpath/libx264.164.dylib"),
      2);
  ffmpeg::log_dyld_failure("/c/ffmpeg", "Library not loaded:   \nnext");
  EXPECT_EQ(count("/c/"), 0);
}

TEST_F(Tools, HangingVersionIsKilledWithItsGroup) {
  // Each start notes the pid of the grandchild it leaves waiting.
  // Absolute names: the search path is emptied below.
  const fs::path hang = pair("hang", "/bin/sleep 600 &\necho $! >> '" +
                                         (dir.path() / "hang" / "pids").string() + "'\nwait\n");
  empty_path();
  // Short enough to keep the test quick. The usual limit is put back before the assertions, since
  // a failing ASSERT leaves the function at once and later tests would inherit 300 ms.
  ffmpeg::set_version_limit_for_test(std::chrono::milliseconds(300));
  ffmpeg::ffmpeg_set_path(state, hang.string());
  auto t = ffmpeg::tools(state);
  ffmpeg::set_version_limit_for_test(std::chrono::seconds(10));
  ASSERT_FALSE(t) << t->origin;
  EXPECT_EQ(t.error(), ffmpeg::NOT_FOUND_TEXT);
  std::istringstream pids(testing_support::slurp(hang.parent_path() / "pids"));
  int seen = 0;
  // A killed process can take a moment to disappear, so each noted pid is polled instead of
  // checked once.
  for (long pid; pids >> pid; ++seen)
    EXPECT_TRUE(media_test::eventually([&] { return media_test::process_gone(pid); })) << pid;
  // The search run and the blocked-file check each started it once.
  EXPECT_EQ(seen, 2);
}

// The fake ffprobe must answer -version normally, otherwise the pair would be rejected during
// resolution and the probe itself would never run.
TEST_F(Tools, ProbeTakesRegularFilesOnlyAndStopsAProbeThatHangs) {
  empty_path();
  const fs::path ffmpeg = pair("probe", kWorking);
  const fs::path pids = dir.path() / "probe" / "pids";
  // A probe that leaves a grandchild waiting, and waits itself.
  put_script(ffmpeg.parent_path() / "ffprobe", "if [ \"$1\" = -version ]; then " + kProbe +
                                                   "exit 0; fi\n/bin/sleep 600 &\necho $! >> '" +
                                                   pids.string() + "'\nwait\n");
  ffmpeg::ffmpeg_set_path(state, ffmpeg.string());
  // Resolving here fills the cache, so the start count taken below can change only through the
  // probe.
  ASSERT_TRUE(ffmpeg::tools(state));
  // A pipe (a synced project folder can hold one) is refused before ffprobe starts.
  const fs::path fifo = dir.path() / "clip.mov";
  // Opening a pipe for reading waits until someone writes to it, so a probe of this path could
  // hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = platform::spawn_count();
  auto p = ffmpeg::ffmpeg_probe(state, fifo.string());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "probe: " + storage::os_error(storage::NOT_A_FILE));
  EXPECT_EQ(platform::spawn_count(), started);
  // A file whose probe never ends: stopped at the limit, with everything it started.
  const fs::path clip = dir.path() / "clip.mp4";
  testing_support::put_file(clip, "not really a film");
  // One second also shows up in the expected message, "за 1 с", so the two must be changed
  // together.
  ffmpeg::set_probe_limit_for_test(std::chrono::seconds(1));
  p = ffmpeg::ffmpeg_probe(state, clip.string());
  ffmpeg::set_probe_limit_for_test(std::chrono::minutes(2));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "probe: ffprobe не ответил за 1 с — остановлен");
  std::istringstream left(testing_support::slurp(pids));
  long pid = 0;
  // A readable pid proves that the fake got as far as its waiting branch, so the check below looks
  // at a real process.
  ASSERT_TRUE(left >> pid);
  EXPECT_TRUE(media_test::eventually([&] { return media_test::process_gone(pid); }));
}

TEST_F(Tools, NothingFoundAndBlockedFilesAreToldApart) {
  empty_path();
  fs::path blocked = dir.path() / "blocked" / "ffmpeg";
  // The file exists but has no execute bit, so starting it fails with EACCES, even for root.
  testing_support::put_file(blocked, "not a program");
  ::chmod(blocked.c_str(), 0644);
  struct Case {
    std::optional<std::string> custom;
    std::string error;
  };
  const std::string blocked_text =
      "ffmpeg лежит по пути " + blocked.string() +
      ", но система не дала его запустить: " + storage::os_error(EACCES) + ".\n\n";
  // A bare "ffmpeg" that is not on the search path counts as simply not found. Only a file that is
  // present and refused gets the longer text, which is compared by its beginning because more
  // follows the blank line.
  for (const Case& c : {Case{std::nullopt, std::string(ffmpeg::NOT_FOUND_TEXT)},
                        Case{"ffmpeg", std::string(ffmpeg::NOT_FOUND_TEXT)},
                        Case{blocked.string(), blocked_text}}) {
    SCOPED_TRACE(c.custom.value_or("-"));
    ffmpeg::ffmpeg_set_path(state, c.custom);
    auto t = ffmpeg::tools(state);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().starts_with(c.error)) << t.error();
    auto status = ffmpeg::ffmpeg_status(state);
    EXPECT_EQ(status["available"], false);
    EXPECT_TRUE(status["ffmpeg"].is_null() && status["origin"].is_null());
    EXPECT_EQ(status["encoders"], jsonx::json::array());
    // The status stays silent when nothing is installed and carries an error only for the blocked
    // file.
    if (c.error == ffmpeg::NOT_FOUND_TEXT)
      EXPECT_TRUE(status["error"].is_null());
    else
      EXPECT_EQ(status["error"], t.error());
    // The encoder test passes on the resolution error unchanged instead of reporting the encoder
    // as unusable.
    auto test = ffmpeg::ffmpeg_test_encoder(state, "libx264");
    ASSERT_FALSE(test);
    EXPECT_EQ(test.error(), t.error());
  }
}

TEST_F(Tools, EncoderListingIsCachedByPathAndModificationTime) {
  const fs::path fake = pair("listing", kWorking);
  ffmpeg::ffmpeg_set_path(state, fake.string());
  auto status = ffmpeg::ffmpeg_status(state);
  EXPECT_EQ(status["origin"], "settings");
  EXPECT_EQ(status["encoders"], (jsonx::json{"h264_videotoolbox", "hevc_videotoolbox"}));
  EXPECT_EQ(status["sw"], (jsonx::json{"libwebp_anim"}));
  // The second status starts no process.
  auto spawned = platform::spawn_count();
  EXPECT_EQ(ffmpeg::ffmpeg_status(state), status);
  EXPECT_EQ(platform::spawn_count(), spawned);
  // A new build at the same path (new modification time) is listed again.
  put_script(fake, kWorking + "if [ \"$2\" = -encoders ]; then echo ' V h264_nvenc'; fi\n");
  // Leaves the access time alone and sets the modification time to a fixed moment in 1970. Without
  // it, a rewrite soon after the first listing could carry the same time on a coarse clock and the
  // old listing would be reused.
  timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ::utimensat(AT_FDCWD, fake.c_str(), times, 0);
  // The new build prints h264_nvenc last, yet it comes first here, so the result does not follow
  // the order of the output. libwebp_anim is absent because it belongs to the software list.
  EXPECT_EQ(ffmpeg::encoder_rows(fake),
            (std::vector<std::string>{"h264_nvenc", "h264_videotoolbox", "hevc_videotoolbox"}));
  EXPECT_GT(platform::spawn_count(), spawned);
}

TEST_F(Tools, Av1PickFollowsTheBuildsListing) {
  struct Case {
    std::string listing;
    std::string want;
  };
  // libsvtav1 wins even when listed second. Names must match as whole words: "libsvtav1x" and
  // "libaom-av1-" both fail, which leaves the caller's default. The expected name is part of the
  // folder name, so each case has its own path and cannot meet another's cached listing.
  for (const Case& c :
       {Case{"libaom-av1 libsvtav1", "libsvtav1"}, Case{"x libaom-av1", "libaom-av1"},
        Case{"libsvtav1x libaom-av1-", "dflt"}}) {
    fs::path fake = pair("av1-" + c.want, "echo '" + c.listing + "'\n");
    EXPECT_EQ(ffmpeg::av1_software_encoder(fake, "dflt"), c.want);
  }
  // A program that does not exist gives the default too, not an error.
  EXPECT_EQ(ffmpeg::av1_software_encoder(dir.path() / "none", "dflt"), "dflt");
}

TEST_F(Tools, EncoderTestLimitsAndTemporaryFolder) {
  // A test encode that never ends is killed with its group: false.
  const fs::path hang = pair("enc-hang",
                             "case \"$1\" in -version) echo v; exit 0;; esac\n"
                             "[ \"$2\" = -filter_complex_script ] && exit 1\n"
                             "sleep 600 &\necho $! > \"$(dirname \"$0\")/pid\"\nwait\n");
  ffmpeg::ffmpeg_set_path(state, hang.string());
  ffmpeg::set_encoder_test_limit_for_test(std::chrono::milliseconds(300));
  auto r = ffmpeg::ffmpeg_test_encoder(state, "libx264");
  ffmpeg::set_encoder_test_limit_for_test(std::chrono::seconds(20));
  // Running out of time is a valid answer, "this encoder does not work", so the result holds
  // false. Errors are kept for tests that could not be run at all.
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  long pid = std::atol(testing_support::slurp(hang.parent_path() / "pid").c_str());
  EXPECT_TRUE(media_test::eventually([&] { return media_test::process_gone(pid); }));

  // Without a usable private folder the test cannot run: the system's text.
  ffmpeg::ffmpeg_set_path(state, std::nullopt);
  // The run above may have left a private folder in use. Removing it forces the next test to
  // create one under the cache path set below.
  ffmpeg::remove_temp_dir();
  testing_support::put_file(dir.path() / "plain", "x");
  // The parent "plain" is a regular file, so creating "c" beneath it fails with ENOTDIR.
  testing_support::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "plain" / "c").string());
  r = ffmpeg::ffmpeg_test_encoder(state, "libx264");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), storage::os_error(ENOTDIR));
  // Root ignores permission bits and could create the folder anyway, so this half runs only for
  // ordinary users. Mode 0500 allows listing and entering but not creating entries, hence EACCES.
  if (::geteuid() != 0) {
    // A folder that cannot be written, where permissions bind.
    fs::create_directories(dir.path() / "ro");
    ::chmod((dir.path() / "ro").c_str(), 0500);
    cache.set("XDG_CACHE_HOME", (dir.path() / "ro").string());
    r = ffmpeg::ffmpeg_test_encoder(state, "libx264");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), storage::os_error(EACCES));
  }
  ffmpeg::remove_temp_dir();
}

// The "file:" prefix makes ffmpeg open a plain file. Without it "pipe:0" would mean standard input
// and "-i" would be read as an option. Relative names are joined to the current folder, and spaces
// stay as they are, with no percent encoding.
TEST(FileInput, PathsBecomeAbsoluteFileAddresses) {
  EXPECT_EQ(ffmpeg::file_input("/a/b c.mp4"), "file:/a/b c.mp4");
  EXPECT_EQ(ffmpeg::file_input("pipe:0"), "file:" + (fs::current_path() / "pipe:0").string());
  EXPECT_EQ(ffmpeg::file_input("-i"), "file:" + (fs::current_path() / "-i").string());
}

}  // namespace
