/*
 * Checks the shell-level commands and the platform helpers behind them: job error logging, the
 * image extension rule, the title bar setting, clipboard files and a few fixed answers. Pure rules
 * are tested by direct calls and table rows, while commands go through TestApp by name. Several
 * tests change state shared by the whole process, namely the action log, the journal path, the
 * error hook and PATH, and put it back before they end so that later tests are not affected.
 */
#include "src/app/shell_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "src/app/run.h"
#include "src/core/jobs.h"
#include "src/diag/actionlog.h"
#include "src/platform/desktop.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using lib::json;
using testing_support::TempDir;
using testing_support::TestApp;

TEST(StartUp, JournalFailuresGoToTheActionLogAsErrors) {
  testing_support::TempDir dir;
  actionlog::global().clear();
  jobs::reset_journal_path_for_test();
  jobs::set_error_note(lib::note_job_error);
  // A regular file stands where the journal path needs a folder, so the write fails with ENOTDIR,
  // which is 20 on Linux and gives the errno=20 expected below.
  testing_support::put_file(dir.path() / "blocked", "x");
  jobs::set_journal_path(dir.path() / "blocked" / "gen_waiting.json");
  jobs::journal_put({"a", "j", "m", 1, nullptr});
  // Text without an error number is not copied to the log: the entry is still made, but its detail
  // stays empty.
  lib::note_job_error("journal-aside", "no number here");
  // The hook and the journal path belong to the process, so both are cleared before the checks.
  jobs::set_error_note({});
  jobs::reset_journal_path_for_test();
  auto log = actionlog::global().snapshot();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].area, "app");
  EXPECT_EQ(log[0].kind, "error");
  EXPECT_EQ(log[0].name, "jobs.journal-write");
  EXPECT_EQ(log[0].detail, "errno=20");
  EXPECT_EQ(log[0].ok, false);
  EXPECT_EQ(log[1].name, "jobs.journal-aside");
  EXPECT_EQ(log[1].detail, std::nullopt);
  actionlog::global().clear();
}

// The extension is the part after the last dot of the last component, in lower case. A name that
// only starts with a dot has none, nor does a dot in a folder name count. The rule does not judge
// the format: heic is returned here and refused later, in ImageFileReading.
TEST(ShellCommands, ImageExtensionRule) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {
      {"/a/b/photo.PNG", "png"}, {"/a/shot.Jpeg", "jpeg"}, {"/a/.png", ""},   {"/a/..", ""},
      {"/a/x.tar.gz", "gz"},     {"/dir.png/file", ""},    {"noext", ""},     {"/a/b.HEIC", "heic"},
      {"rel/pic.webp", "webp"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::image_extension(c.path), c.ext) << c.path;
}

// The input is the raw output of the settings tool, with its quotes and newline. Letter case is
// ignored, and an unsupported or empty value falls back to maximize.
TEST(ShellCommands, TitlebarSettingMapping) {
  struct Case {
    const char* setting;
    const char* action;
  } cases[] = {
      {"'toggle-maximize'\n", "maximize"}, {"'minimize'\n", "minimize"}, {"'Minimize'", "minimize"},
      {"'none'\n", "none"},                {"'lower'\n", "maximize"},    {"", "maximize"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::titlebar_action_from_setting(c.setting), c.action);
}

TEST(ShellCommands, TitlebarReadsTheDesktopSetting) {
  TempDir d;
  auto fake = [&](const std::string& body) {
    fs::path p = d.path() / "gsettings";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  std::string old_path = std::getenv("PATH");
  // The fake folder goes in front of PATH, so its gsettings is found before a real one while the
  // shell's own tools stay reachable.
  setenv("PATH", (d.path().string() + ":" + old_path).c_str(), 1);
  // Prints a value only if the third argument is the expected key, so asking for another key would
  // yield maximize and fail the check.
  fake("[ \"$3\" = action-double-click-titlebar ] && echo \"'minimize'\"");
  EXPECT_EQ(platform::titlebar_double_click_action(), "minimize");
  fake("exit 1");
  EXPECT_EQ(platform::titlebar_double_click_action(), "maximize");
  // PATH now holds the temporary folder alone. With the fake removed, not even an installed
  // gsettings can be found.
  setenv("PATH", d.path().c_str(), 1);
  fs::remove(d.path() / "gsettings");
  EXPECT_EQ(platform::titlebar_double_click_action(), "maximize");  // no such program
  setenv("PATH", old_path.c_str(), 1);
}

class Clipboard : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const std::string& bytes) {
    fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  TestApp app;
  TempDir dir;
};

// Only local files with a path are kept, in their original order, and percent escapes are decoded.
// The web address, the file on another host and the URI without a path are dropped.
TEST_F(Clipboard, FilePathsFollowTheClipboardOrder) {
  app.shell().set_clipboard_file_uris({"file:///tmp/a%20b.png", "https://example.com/x.png",
                                       "file://otherhost/c.png", "file:///tmp/z.jpg", "file://"});
  EXPECT_EQ(app.call("read_clipboard_file_paths").value, json({"/tmp/a b.png", "/tmp/z.jpg"}));
  // Setting text replaces the file list, so the answer is an empty array and not an error.
  app.shell().set_clipboard_text("plain text");
  EXPECT_EQ(app.call("read_clipboard_file_paths").value, json::array());
}

TEST_F(Clipboard, ChangeCounterMovesOnlyOnChanges) {
  auto first = app.call("clipboard_seq").value;
  EXPECT_EQ(app.call("clipboard_seq").value, first);
  app.shell().set_clipboard_text("x");
  EXPECT_NE(app.call("clipboard_seq").value, first);
}

// Contents come back as base64: abc gives YWJj, and the single byte a gives YQ== with padding.
TEST_F(Clipboard, ImageFileReading) {
  std::string three = put("three.PNG", "abc");
  std::string one = put("one.gif", "a");
  std::string heic = put("photo.heic", "abc");
  std::string dotted = put(".png", "abc");
  std::string missing = (dir.path() / "gone.png").string();
  std::string unlisted = put("other.png", "abc");
  // other.png is left out on purpose. It exists and has a valid extension, yet is refused because
  // only files on the clipboard may be read. gone.png is listed, so it gets as far as the read and
  // returns the system's error.
  app.shell().set_clipboard_file_uris(
      {"file://" + three, "file://" + one, "file://" + heic, "file://" + dotted, "file://" + missing});
  struct Case {
    std::string path;
    bool ok;
    json value;
  } cases[] = {
      {three, true, "YWJj"},
      {one, true, "YQ=="},
      {heic, false, "not an image file"},
      {dotted, false, "not an image file"},
      {missing, false, "No such file or directory (os error 2)"},
      {unlisted, false, "этого файла нет в буфере обмена"},
  };
  for (const auto& c : cases) {
    auto r = app.call("read_clipboard_image_file", json{{"path", c.path}});
    EXPECT_EQ(r.ok, c.ok) << c.path;
    EXPECT_EQ(r.value, c.value) << c.path;
  }
}

TEST_F(Clipboard, HugeImagesAreRefused) {
  std::string big = put("big.png", "");
  // Extends the empty file to one byte over the limit without writing the data, so the test is
  // quick and takes hardly any disk space.
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(lib::CLIPBOARD_IMAGE_LIMIT) + 1), 0);
  app.shell().set_clipboard_file_uris({"file://" + big});
  auto r = app.call("read_clipboard_image_file", json{{"path", big}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "картинка в буфере обмена слишком большая: больше 256 МБ");
}

TEST(ShellCommandsApp, ConstantAnswers) {
  TestApp app;
  EXPECT_EQ(app.call("screen_pick_available").value, json(false));
  EXPECT_EQ(app.call("models_local_gen_supported").value, json(false));
  // An unknown language is accepted, but the lang key itself is required, as the next check shows.
  EXPECT_EQ(app.call("spellcheck_supported", json{{"lang", "xx-YY"}}).value, json(true));
  EXPECT_EQ(app.call("spellcheck_supported").value,
            "invalid args `lang` for command `spellcheck_supported`: command spellcheck_supported "
            "missing required key lang");
  EXPECT_EQ(app.call("titlebar_double_click_action").value, "maximize");
}

}  // namespace
