/*
 * Checks how the graphics preference file is parsed, rewritten and protected from overlapping
 * writers. The fixture points the configuration base into a temporary folder, so load and the
 * commands work on a file the tests can write and compare byte for byte. The two setters share
 * that file but treat it differently: setting a preference clears the stored warning, while noting
 * a warning keeps the preference. The last test relies on this difference when it runs both
 * setters from several threads.
 */
#include "src/diag/gpu_prefs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include "src/diag/isolation.h"
#include "src/core/context.h"
#include "tests/support/test_app.h"

namespace {

using testing_support::put_file;
using testing_support::ScopedEnv;
using testing_support::slurp;

namespace fs = std::filesystem;
using gpu_prefs::json;
using gpu_prefs::PrefFile;
using testing_support::TempDir;
using testing_support::TestApp;

// Builds the exact expected file text. A null pointer becomes a bare null, while other text goes
// through the JSON writer to get its quotes and escapes, so an empty text gives "" and not null.
std::string file_text(const char* pref, const char* warned) {
  auto v = [](const char* s) { return s ? json(s).dump() : std::string("null"); };
  return "{\n  \"pref\": " + v(pref) + ",\n  \"warned_for\": " + v(warned) + "\n}";
}


class GpuPrefs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder path is built from this identifier, so it has to be filled before a preference is
    // read or written. The slot keeps its first value, so repeating this for later tests changes
    // nothing.
    isolation::APP_IDENTIFIER.set(lib::BUNDLE_IDENTIFIER);
    env.set("HOME", (tmp.path() / "home").string());
    env.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  }
  // The path is spelled out instead of being asked from the code under test, so a changed folder
  // or file name makes the tests fail.
  fs::path file() const { return tmp.path() / "cfg" / "com.mavrel.quorbapp" / "gpu.json"; }

  TempDir tmp;
  ScopedEnv env;
};

TEST_F(GpuPrefs, FixturesReadAsTheyShould) {
  const PrefFile unset{};
  const std::string body = R"j({"pref": "save", "warned_for": "ANGLE (Mesa)"})j";
  const PrefFile both{"save", "ANGLE (Mesa)"};
  // Bad content is rejected as a whole: a number in pref also discards the valid warned_for beside
  // it. Repeated members count as bad even when their name is unknown or their values agree.
  struct Case {
    const char* what;
    std::string bytes;
    PrefFile want;
  } cases[] = {
      {"plain", body, both},
      {"byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + body, both},
      {"reversed order, others skipped",
       R"({"x":[1],"warned_for":"w","pref":null})",
       {std::nullopt, "w"}},
      {"stored as written, normalised only when answered",
       R"({"pref":"Power "})",
       {"Power ", std::nullopt}},
      {"garbage", "\x01\x02garbage", unset},
      {"text after the object", body + "}", unset},
      {"a member given twice", R"({"pref":"save","pref":"system"})", unset},
      {"an unknown member given twice", R"({"pref":"save","a":1,"a":1})", unset},
      {"number in pref", R"({"pref":1,"warned_for":"w"})", unset},
      {"boolean in warned_for", R"({"pref":"save","warned_for":true})", unset},
      {"not UTF-8", "{\"warned_for\":\"\xFF\"}", unset},
  };
  for (const auto& c : cases) {
    put_file(file(), c.bytes);
    PrefFile got = gpu_prefs::load();
    EXPECT_EQ(got.pref, c.want.pref) << c.what;
    EXPECT_EQ(got.warned_for, c.want.warned_for) << c.what;
  }
}

TEST_F(GpuPrefs, CommandsStoreNormalisedPreferenceAndWarning) {
  TestApp app;
  // The reply is compared as dumped text further down, so the order of its members matters too.
  json fresh = {
      {"pref", "power"}, {"adapters", json::array()}, {"choice", false}, {"warned_for", nullptr}};
  auto r = app.call("gpu_choice");
  EXPECT_EQ(r.value.dump(), fresh.dump());
  // Asking for the choice must not create the configuration folder.
  EXPECT_FALSE(fs::exists(file().parent_path()));

  // Noted before any preference: pref stays null in the file and answers "power".
  r = app.call("gpu_note_warned", json{{"renderer", "ANGLE (Intel)"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(slurp(file()), file_text(nullptr, "ANGLE (Intel)"));
  EXPECT_EQ(app.call("gpu_choice").value["pref"], "power");
  EXPECT_EQ(app.call("gpu_choice").value["warned_for"], "ANGLE (Intel)");

  // Just the exact texts "system" and "save" are kept. Other spellings, including a different case
  // or a leading space, are stored as "power" and are not refused.
  struct Case {
    const char* given;
    const char* stored;
  } cases[] = {{"Save", "power"},   {"system", "system"}, {"save", "save"},  {" save", "power"},
               {"SYSTEM", "power"}, {"", "power"},        {"power", "power"}};
  for (const auto& c : cases) {
    // A warning is stored first in each round. Without it the field would already be null and the
    // check for clearing would prove nothing.
    ASSERT_TRUE(app.call("gpu_note_warned", json{{"renderer", "r"}}).ok);
    ASSERT_TRUE(app.call("gpu_set_pref", json{{"pref", c.given}}).ok);
    // A new preference forgets the warning.
    EXPECT_EQ(slurp(file()), file_text(c.stored, nullptr)) << c.given;
    EXPECT_EQ(app.call("gpu_choice").value["pref"], c.stored) << c.given;
  }

  // The renderer is stored as given, an empty text included; pref is kept.
  ASSERT_TRUE(app.call("gpu_note_warned", json{{"renderer", ""}}).ok);
  EXPECT_EQ(slurp(file()), file_text("power", ""));

  // Foreign members are dropped by the next save, and a number in pref reads as empty.
  put_file(file(), R"({"pref":"system","theme":"dark"})");
  ASSERT_TRUE(app.call("gpu_note_warned", json{{"renderer", " w "}}).ok);
  EXPECT_EQ(slurp(file()), file_text("system", " w "));
  put_file(file(), R"({"pref":3,"warned_for":"w"})");
  EXPECT_EQ(app.call("gpu_choice").value.dump(), fresh.dump());
}

TEST_F(GpuPrefs, RefusalsAndMissingFolder) {
  TestApp app;
  auto r = app.call("gpu_set_pref", json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "invalid args `pref` for command `gpu_set_pref`: command gpu_set_pref missing "
            "required key pref");
  // A number is not converted to text. The check below shows that neither refused call created the
  // file.
  r = app.call("gpu_note_warned", json{{"renderer", 5}});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(fs::exists(file()));

  // An empty XDG_CONFIG_HOME counts as unset, and without HOME no folder can be worked out.
  // Reading still answers with the default, while both setters report the problem.
  env.set("XDG_CONFIG_HOME", "");
  env.set("HOME", std::nullopt);
  EXPECT_EQ(app.call("gpu_choice").value["pref"], "power");
  for (const char* cmd : {"gpu_set_pref", "gpu_note_warned"}) {
    // Both keys go to both commands; the one a command does not use causes no error.
    r = app.call(cmd, json{{"pref", "save"}, {"renderer", "r"}});
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_EQ(r.value, "нет папки настроек") << cmd;
  }
}

TEST_F(GpuPrefs, OverlappingSettersLoseNoField) {
  // One thread sets the preference while others note warnings: the preference must survive,
  // since noting a warning never touches it.
  for (int round = 0; round < 100; ++round) {
    // Starting without a file means that a lost preference shows up as unset. Removing a file that
    // does not exist is no error, which covers the first round.
    fs::remove(file());
    // The latch releases the four threads together so that their updates overlap. If a note read
    // the file before the preference was stored and saved after it, the preference would be
    // overwritten with null.
    std::latch go(4);
    std::vector<std::thread> threads;
    threads.emplace_back([&go] {
      go.arrive_and_wait();
      EXPECT_TRUE(gpu_prefs::gpu_set_pref("system").has_value());
    });
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([&go, i] {
        // The index is captured by value, because the loop variable changes while the threads are
        // running.
        go.arrive_and_wait();
        EXPECT_TRUE(gpu_prefs::gpu_note_warned("r" + std::to_string(i)).has_value());
      });
    for (auto& t : threads) t.join();
    // The warning is left unchecked because its value depends on which thread finishes last: null
    // after the preference setter, or one of r0 to r2 after a note.
    ASSERT_EQ(gpu_prefs::load().pref, "system") << "round " << round;
  }
}

}  // namespace
