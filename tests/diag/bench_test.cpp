/*
 * Drives the bench commands by name through the test application and checks their replies and the
 * files they leave. The fixture unsets the four bench variables before a test, so a test starts
 * switched off and sets whatever it relies on. Variables are changed between calls on one
 * application and the next reply is expected to follow, so the commands have to read the
 * environment per call. File name cleaning is also tested directly, and its result shows up again
 * in the paths that the write command returns.
 */
#include "src/diag/bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "tests/support/test_app.h"

namespace {

using testing_support::put_file;
using testing_support::ScopedEnv;
using testing_support::slurp;

namespace fs = std::filesystem;
using lib::json;
using testing_support::TempDir;
using testing_support::TestApp;



class Bench : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values exported in the shell that runs the tests would otherwise leak in. A nullopt unsets
    // the variable, which is a different state from setting it to an empty text.
    for (const char* v : {"VORN_BENCH", "VORN_BENCH_RUN", "VORN_BENCH_MEDIA", "VORN_BENCH_OUT"})
      env.set(v, std::nullopt);
  }
  // Folder walks come back in an order set by the file system, so the reply is sorted before it is
  // compared. Expected lists need the same plain string order.
  std::vector<std::string> sorted_list() {
    auto r = app.call("bench_media_list");
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns a vector.
    EXPECT_TRUE(r.ok);
    auto v = r.value.get<std::vector<std::string>>();
    std::sort(v.begin(), v.end());
    return v;
  }

  TempDir tmp;
  ScopedEnv env;
  TestApp app;
};

// The switch is compared as exact text: "01" and "1 " stay off. When it is off the media folder
// reads as empty and writing is refused, but the plan is still reported.
TEST_F(Bench, OnlyTheSingleCharacterOneSwitchesOn) {
  env.set("VORN_BENCH_RUN", "gpu00-quick");
  env.set("VORN_BENCH_MEDIA", tmp.path().string());
  env.set("VORN_BENCH_OUT", tmp.path().string());
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{"1", true},   {"true", false}, {"01", false},        {"1 ", false},
               {" 1", false}, {"", false},     {std::nullopt, false}};
  for (const auto& c : cases) {
    env.set("VORN_BENCH", c.value);
    std::string what = c.value.value_or("<unset>");
    EXPECT_EQ(app.call("bench_on").value, c.on) << what;
    EXPECT_EQ(app.call("bench_plan").value, "gpu00-quick") << what;
    EXPECT_EQ(app.call("bench_media_dir").value, c.on ? tmp.path().string() : "") << what;
    auto w = app.call("bench_write", json{{"name", "n.txt"}, {"text", "t"}});
    EXPECT_EQ(w.ok, c.on) << what;
    if (!c.on) {
      EXPECT_EQ(w.value, "стенд выключен") << what;
    }
  }
  // Not UTF-8 counts as unset.
  env.set("VORN_BENCH", "1");
  // The byte FF cannot occur in UTF-8. The switch is on here, so the empty answers come from the
  // unreadable values and not from the switch.
  env.set("VORN_BENCH_RUN", "\xFF");
  env.set("VORN_BENCH_MEDIA", "\xFF");
  EXPECT_EQ(app.call("bench_plan").value, "");
  EXPECT_EQ(app.call("bench_media_dir").value, "");
  EXPECT_EQ(app.call("bench_media_list").value, json::array());
}

TEST_F(Bench, ReadingsAreEmptyWhateverTheEnvironment) {
  for (std::optional<std::string> v :
       {std::optional<std::string>("1"), std::optional<std::string>()}) {
    // With the switch on or unset these four commands succeed with an empty text; being switched
    // off is not an error for them, unlike for bench_write.
    env.set("VORN_BENCH", v);
    for (const char* cmd : {"bench_gpu", "bench_power", "bench_workset", "bench_machine"}) {
      auto r = app.call(cmd);
      EXPECT_TRUE(r.ok) << cmd;
      EXPECT_EQ(r.value, "") << cmd;
    }
  }
}

TEST_F(Bench, MediaListWalksFoldersAndKeepsOnlyMediaFiles) {
  fs::path m = tmp.path() / "media";
  put_file(m / "CLIP.MP4", "12345");
  put_file(m / "notes.txt", "ignored");
  put_file(m / ".mp4", "hidden name, no extension");
  put_file(m / "trailing.", "empty extension");
  put_file(m / "scan.PdF", "");
  put_file(m / "shots.mov" / "inner.jpeg", "abc");  // a folder named like media is walked into
  put_file(m / "a" / "b" / "deep.webm", "xy");
  // The target does not exist. The link is still listed by its own name, with size 0.
  fs::create_symlink(m / "gone.png", m / "dangling.png");
  // FF is one bad byte, and E2 82 is the start of a three-byte character cut short. The cut
  // sequence is replaced as a whole, which gives two replacement characters and not three.
  put_file(m / "bad\xFF\xE2\x82.jpg", "1");  // a name that is not UTF-8 is listed, replaced

  env.set("VORN_BENCH_MEDIA", m.string());
  EXPECT_EQ(app.call("bench_media_list").value, json::array()) << "switch off";
  env.set("VORN_BENCH", "1");
  // An entry is the size in bytes, a bar and the full path: "12345" in CLIP.MP4 gives "5|" and the
  // path. Extensions match in any mix of case.
  std::vector<std::string> want = {
      "0|" + (m / "dangling.png").string(),
      "0|" + (m / "scan.PdF").string(),
      "2|" + (m / "a" / "b" / "deep.webm").string(),
      "3|" + (m / "shots.mov" / "inner.jpeg").string(),
      "5|" + (m / "CLIP.MP4").string(),
      "1|" + (m / "bad\uFFFD\uFFFD.jpg").string(),
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted_list(), want);

  env.set("VORN_BENCH_MEDIA", "");
  EXPECT_EQ(app.call("bench_media_list").value, json::array());
  env.set("VORN_BENCH_MEDIA", (tmp.path() / "missing").string());
  EXPECT_EQ(app.call("bench_media_list").value, json::array());
}

TEST_F(Bench, MediaListEndsOnLinkCycles) {
  fs::path m = tmp.path() / "media";
  put_file(m / "x" / "one.mkv", "1");
  // A walk that followed this link without remembering visited folders would find one.mkv again
  // under x/back/x, so the single expected entry checks for duplicates as well as for an end.
  fs::create_directory_symlink(m, m / "x" / "back");  // media/x/back -> media
  fs::create_directory_symlink(m / "x", m / "x" / "self");
  // The first link is created before its target exists, which symbolic links allow. Resolving
  // either one can then never reach a folder.
  fs::create_directory_symlink(m / "loop2", m / "loop1");  // a pair of links naming each other
  fs::create_directory_symlink(m / "loop1", m / "loop2");
  env.set("VORN_BENCH", "1");
  env.set("VORN_BENCH_MEDIA", m.string());
  EXPECT_EQ(sorted_list(), std::vector<std::string>{"1|" + (m / "x" / "one.mkv").string()});
}

TEST(BenchNames, EveryOtherCharacterBecomesOneUnderscore) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"bench-report.json", "bench-report.json"}, {"a/b c.txt", "a_b_c.txt"},
      {"../../etc/passwd", ".._.._etc_passwd"},   {"отчёт.txt", "_____.txt"},
      {"\xF0\x9F\x99\x82.png", "_.png"},          {"tab\there", "tab_here"},
  };
  // Replacement counts characters, not bytes: five two-byte Cyrillic letters give five underscores
  // and the four-byte emoji gives one. Dots are kept while slashes go, so "../../etc/passwd"
  // becomes a single path component.
  for (const auto& c : cases) EXPECT_EQ(bench::safe_file_name(c.name), c.want) << c.name;
}

TEST_F(Bench, WriteLandsInTheOutputOrTemporaryFolder) {
  env.set("VORN_BENCH", "1");
  fs::path out = tmp.path() / "out" / "nested";
  // Neither "out" nor "nested" exists yet, so the write has to create the whole chain of folders.
  env.set("VORN_BENCH_OUT", out.string());
  auto r = app.call("bench_write", json{{"name", "run 1/progress.txt"}, {"text", "шаг 3"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, (out / "run_1_progress.txt").string());
  EXPECT_EQ(slurp(out / "run_1_progress.txt"), "шаг 3");
  // Written again: truncated, not appended.
  ASSERT_TRUE(app.call("bench_write", json{{"name", "run 1/progress.txt"}, {"text", "x"}}).ok);
  EXPECT_EQ(slurp(out / "run_1_progress.txt"), "x");

  env.set("VORN_BENCH_OUT", std::nullopt);
  // Without an output folder the write falls back to TMPDIR. The test does not create that folder
  // either.
  env.set("TMPDIR", (tmp.path() / "tmp").string());
  r = app.call("bench_write", json{{"name", "bench-report.json"}, {"text", "{}"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, (tmp.path() / "tmp" / "bench-report.json").string());
  EXPECT_EQ(slurp(tmp.path() / "tmp" / "bench-report.json"), "{}");

  // The output folder is a plain file: the system's message comes back.
  put_file(tmp.path() / "plain", "");
  // Creating a folder beneath a plain file fails with ENOTDIR, which is number 20 on Linux.
  env.set("VORN_BENCH_OUT", (tmp.path() / "plain" / "sub").string());
  r = app.call("bench_write", json{{"name", "a"}, {"text", ""}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Not a directory (os error 20)");
}

TEST_F(Bench, ArgumentsAreCheckedBeforeTheSwitch) {
  // The switch is unset here, so a well-formed call would be refused with "стенд выключен".
  // Getting the missing key message instead shows which check comes first.
  auto r = app.call("bench_write", json{{"name", "a"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "invalid args `text` for command `bench_write`: command bench_write missing required "
            "key text");
  r = app.call("bench_write", json{{"name", 1}, {"text", "t"}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.value, "стенд выключен");
}

}  // namespace
