/*
 * Checks where the configuration folder is found and how the engine preferences file in it is read
 * and updated. A call to engine_prefs reads the stored fields, merges in the ones it was given,
 * writes the file when something changed and replies with defaults in place of unset fields. The
 * tests therefore look at both sides, the exact file text and the reply, since null in the file
 * and false in the reply can describe the same state. The last test runs this read, merge and
 * write from four threads at once.
 */
#include "src/diag/isolation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include "src/core/context.h"
#include "tests/support/test_app.h"

namespace {

using testing_support::put_file;
using testing_support::ScopedEnv;
using testing_support::slurp;

namespace fs = std::filesystem;
using isolation::EngineFile;
using isolation::json;
using testing_support::TempDir;
using testing_support::TestApp;



// A fresh home and configuration base, with the identifier filled as start-up does.
class EnginePrefs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the identifier no configuration folder can be worked out. Its slot keeps the first
    // value written, so setting it again for later tests has no effect.
    isolation::APP_IDENTIFIER.set(lib::BUNDLE_IDENTIFIER);
    env.set("HOME", (tmp.path() / "home").string());
    env.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  }
  fs::path dir() const { return tmp.path() / "cfg" / "com.mavrel.quorbapp"; }
  fs::path file() const { return dir() / "engine.json"; }
  // Inode and modification time: the atomic writer replaces the file, so both move on a write.
  std::pair<ino_t, long> stamp() const {
    // Call this while the file exists, because the result of stat is not checked here.
    struct stat st {};
    stat(file().c_str(), &st);
    // Seconds and nanoseconds are joined into one number, so two writes within the same second can
    // still be told apart.
    return {st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1'000'000'000L};
  }

  TempDir tmp;
  ScopedEnv env;
};

TEST(ConfigDir, FollowsXdgThenHomeAndNeedsTheIdentifier) {
  TempDir tmp;
  ScopedEnv env;
  using O = std::optional<std::string>;
  // The identifier is passed in as a parameter, which lets the last case try an empty one even
  // though the process-wide slot cannot be emptied once it is filled.
  struct Case {
    O xdg, home;
    std::optional<std::string_view> id;
    O want;
  } cases[] = {
      {"/x", "/h", "com.mavrel.quorbapp", "/x/com.mavrel.quorbapp"},
      {"", "/h", "com.mavrel.quorbapp", "/h/.config/com.mavrel.quorbapp"},  // empty is unset
      {std::nullopt, "/h", "com.mavrel.quorbapp", "/h/.config/com.mavrel.quorbapp"},
      {"/x", std::nullopt, "com.mavrel.quorbapp", "/x/com.mavrel.quorbapp"},
      {std::nullopt, std::nullopt, "com.mavrel.quorbapp", std::nullopt},
      {"", "", "com.mavrel.quorbapp", std::nullopt},  // never relative to the working folder
      {"/x", "/h", std::nullopt, std::nullopt},       // identifier slot still empty
  };
  for (const auto& c : cases) {
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    auto got = isolation::config_dir_for(c.id);
    // The result is turned into optional text so that "no folder" and a path can be compared, and
    // printed on failure, in the same way.
    EXPECT_EQ(got ? O(got->string()) : O(), c.want)
        << "xdg=" << c.xdg.value_or("<unset>") << " home=" << c.home.value_or("<unset>");
  }
  // config_dir reads the process slot, computes afresh each time and creates nothing.
  isolation::APP_IDENTIFIER.set(lib::BUNDLE_IDENTIFIER);
  env.set("XDG_CONFIG_HOME", (tmp.path() / "a").string());
  EXPECT_EQ(isolation::config_dir(), tmp.path() / "a" / "com.mavrel.quorbapp");
  env.set("XDG_CONFIG_HOME", (tmp.path() / "b").string());
  EXPECT_EQ(isolation::config_dir(), tmp.path() / "b" / "com.mavrel.quorbapp");
  EXPECT_FALSE(fs::exists(tmp.path() / "b"));
}

TEST(ConfigDir, IdentifierSlotKeepsTheFirstWrite) {
  // A slot of its own is used because the process-wide one may already have been filled by another
  // test.
  isolation::OnceText slot;
  EXPECT_EQ(slot.get(), std::nullopt);
  slot.set("first");
  slot.set("second");
  EXPECT_EQ(slot.get(), "first");
}

TEST_F(EnginePrefs, FixturesReadAsTheyShould) {
  const EngineFile unset{};
  // The values follow the declared order: isolation, render, canvas, neuroAvoid.
  const EngineFile all{true, false, true, "GPU A"};
  const std::string body =
      R"({"isolation": true, "render": false, "canvas": true, "neuroAvoid": "GPU A"})";
  // One fault anywhere voids the whole file, so a valid canvas beside a wrongly typed render is
  // lost as well. Repeated keys count as faults even deep inside a member that is otherwise
  // skipped. Byte-order marks are dropped only at the very start, so white space before a mark
  // turns it into stray text. In the last case C3 needs a continuation byte and 28 is not one.
  struct Case {
    const char* what;
    std::string bytes;
    EngineFile want;
  } cases[] = {
      {"plain", body, all},
      {"byte-order mark", "\xEF\xBB\xBF" + body, all},
      {"several byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + body, all},
      {"white space then a mark: the mark is text", " \xEF\xBB\xBF" + body, unset},
      {"members in another order, null as unset",
       R"({"neuroAvoid":"n","canvas":null,"isolation":false})",
       {false, std::nullopt, std::nullopt, "n"}},
      {"unknown members skipped",
       R"({"render":true,"extra":{"deep":[1,2]},"v":3})",
       {std::nullopt, true, std::nullopt, std::nullopt}},
      {"white space after the object", body + "\n \t\r\n", all},
      {"text after the object", body + " x", unset},
      {"two objects", body + body, unset},
      {"garbage", "not json at all", unset},
      {"empty file", "", unset},
      {"cut short", R"({"render": true)", unset},
      {"a member given twice, even with the same value", R"({"render":true,"render":true})", unset},
      {"an unknown member given twice", R"({"render":true,"x":1,"x":2})", unset},
      {"a key given twice deep in a skipped member", R"({"render":true,"x":{"a":1,"a":2}})", unset},
      {"text instead of a boolean", R"({"render":"true","canvas":true})", unset},
      {"number instead of a boolean", R"({"isolation":1})", unset},
      {"number instead of a text", R"({"neuroAvoid":7})", unset},
      {"not an object", "[true,false]", unset},
      {"bytes that are not UTF-8", "{\"neuroAvoid\":\"\xC3\x28\"}", unset},
  };
  for (const auto& c : cases) {
    put_file(file(), c.bytes);
    EngineFile got = isolation::read();
    // Comparing the file form covers the four fields at once and keeps unset apart from false.
    EXPECT_EQ(isolation::to_file_json(got), isolation::to_file_json(c.want)) << c.what;
  }
  // A missing file reads the same as an unusable one, with the fields unset.
  fs::remove(file());
  EXPECT_EQ(isolation::to_file_json(isolation::read()), isolation::to_file_json(unset));
}

TEST_F(EnginePrefs, WritesOnlyOnChangeInTheFileForm) {
  TestApp app;
  // Unset flags are reported as false, although the file keeps the difference between unset and
  // false.
  json defaults = {
      {"isolation", false}, {"render", false}, {"canvas", false}, {"neuroAvoid", nullptr}};
  auto r = app.call("engine_prefs");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, defaults);
  EXPECT_FALSE(fs::exists(dir())) << "nothing to write creates nothing";

  r = app.call("engine_prefs", json{{"render", true}});
  ASSERT_TRUE(r.ok) << r.value;
  // An unset isolation or render is written as null, while an unset canvas or neuroAvoid is left
  // out of the file.
  EXPECT_EQ(slurp(file()), "{\n  \"isolation\": null,\n  \"render\": true\n}");
  EXPECT_EQ(r.value.dump(),
            R"({"isolation":false,"render":true,"canvas":false,"neuroAvoid":null})");

  // Unset to false is a change; canvas and the name appear once set, in declared order.
  r = app.call("engine_prefs",
               json{{"neuroAvoid", " GPU 1 "}, {"canvas", false}, {"isolation", false}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(slurp(file()),
            "{\n  \"isolation\": false,\n  \"render\": true,\n  \"canvas\": false,\n"
            "  \"neuroAvoid\": \" GPU 1 \"\n}");
  // The name is stored with its surrounding spaces; white space matters only when deciding whether
  // the name is blank.
  EXPECT_EQ(r.value["neuroAvoid"], " GPU 1 ");
  // This command answers true while a name is stored and false once it has been cleared.
  EXPECT_EQ(app.call("neuro_other_failed").value, true);

  // The stored values again, or nulls: no write.
  auto before = stamp();
  // Three kinds of call that change nothing: equal values, an explicit null, and no arguments. A
  // null means "leave as it is", so it cannot be used to clear a field.
  for (json args : {json{{"render", true}, {"neuroAvoid", " GPU 1 "}}, json{{"render", nullptr}},
                    json::object()}) {
    r = app.call("engine_prefs", args);
    ASSERT_TRUE(r.ok) << r.value;
    // The reply still carries the stored values even though the call wrote nothing.
    EXPECT_EQ(r.value["render"], true);
  }
  EXPECT_EQ(stamp(), before);

  // A blank name clears a stored one, and writes nothing when none is stored.
  r = app.call("engine_prefs", json{{"neuroAvoid", " \t\u3000"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["neuroAvoid"], nullptr);
  EXPECT_EQ(slurp(file()).find("neuroAvoid"), std::string::npos);
  EXPECT_EQ(app.call("neuro_other_failed").value, false);
  before = stamp();
  ASSERT_TRUE(app.call("engine_prefs", json{{"neuroAvoid", "  "}}).ok);
  EXPECT_EQ(stamp(), before);
}

TEST_F(EnginePrefs, MalformedOrForeignContentIsReplacedByTheFourFields) {
  TestApp app;
  // The unknown "theme" member does not spoil the reading, but it is gone after the next write
  // because just the known fields are written back.
  put_file(file(), R"({"render":true,"canvas":true,"theme":"dark"})");
  ASSERT_TRUE(app.call("engine_prefs", json{{"isolation", true}}).ok);
  EXPECT_EQ(slurp(file()), "{\n  \"isolation\": true,\n  \"render\": true,\n  \"canvas\": true\n}");

  // The text in render makes the whole file read as unset. The next write therefore starts from
  // nothing and also loses the canvas and the name that were stored beside it.
  put_file(file(), R"({"render":"yes","canvas":true,"neuroAvoid":"x"})");
  EXPECT_EQ(app.call("neuro_other_failed").value, false);
  auto r = app.call("engine_prefs", json{{"isolation", true}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(slurp(file()), "{\n  \"isolation\": true,\n  \"render\": null\n}");
  EXPECT_EQ(r.value["canvas"], false);
}

TEST_F(EnginePrefs, RefusalsAndFailures) {
  TestApp app;
  put_file(file(), R"({"render":true})");
  // Taken after the file has been put in place, so that an unchanged stamp later proves that the
  // refused calls wrote nothing.
  auto before = stamp();
  // A valid isolation is sent along with the bad canvas to show that a refused call does not apply
  // its good half.
  auto r = app.call("engine_prefs", json{{"isolation", true}, {"canvas", "yes"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "invalid args `canvas` for command `engine_prefs`: invalid type: string \"yes\", "
            "expected a boolean");
  r = app.call("engine_prefs", json{{"neuroAvoid", false}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(stamp(), before);

  // No folder: nothing to write succeeds, a change is refused.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  // With nothing to change the folder is not needed, so its absence is not reported.
  EXPECT_TRUE(app.call("engine_prefs", json{{"render", nullptr}}).ok);
  r = app.call("engine_prefs", json{{"render", true}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "нет папки настроек");

  // The base is a plain file: the folder cannot be made, and the system says why.
  put_file(tmp.path() / "plain", "x");
  // The configuration base is now a plain file, so creating a folder in it fails with ENOTDIR,
  // number 20 on Linux.
  env.set("XDG_CONFIG_HOME", (tmp.path() / "plain").string());
  r = app.call("engine_prefs", json{{"render", true}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Not a directory (os error 20)");
}

TEST_F(EnginePrefs, OverlappingWritersLoseNoField) {
  // Rounds of four writers released at once, each setting a different field of a fresh file.
  for (int round = 0; round < 100; ++round) {
    // Starting from no file means a field lost by one writer cannot be hidden by a value left from
    // the round before.
    fs::remove(file());
    std::latch go(4);
    std::vector<std::thread> threads;
    for (int field = 0; field < 4; ++field) {
      threads.emplace_back([field, &go] {
        std::optional<isolation::Flag> on = isolation::Flag{true};
        // The threads wait for one another here so that their updates overlap as much as possible.
        go.arrive_and_wait();
        // A writer passes just its own field and leaves the other three unset. Reading, merging
        // and writing must act as one step: a writer that saved a copy read before another one
        // finished would erase that one's field.
        auto r = field == 0   ? isolation::engine_prefs(on, {}, {}, {})
                 : field == 1 ? isolation::engine_prefs({}, on, {}, {})
                 : field == 2 ? isolation::engine_prefs({}, {}, on, {})
                              : isolation::engine_prefs({}, {}, {}, "GPU B");
        // The streamed part is evaluated only when the expectation fails, so error() is not called
        // on a successful result.
        EXPECT_TRUE(r.has_value()) << r.error();
      });
    }
    for (auto& t : threads) t.join();
    EngineFile f = isolation::read();
    // A lost update shows up here as a field that is null or absent. ASSERT ends the test at the
    // first bad round and names it.
    ASSERT_EQ(isolation::to_file_json(f), isolation::to_file_json({true, true, true, "GPU B"}))
        << "round " << round;
  }
  // Any other name in the folder fails the test, so a file the writer uses on the way has to be
  // renamed or removed by the time the threads are joined.
  for (auto& e : fs::directory_iterator(dir()))
    EXPECT_EQ(e.path().filename(), "engine.json") << "a temporary file was left behind";
}

}  // namespace
