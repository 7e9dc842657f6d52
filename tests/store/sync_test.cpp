/*
 * Checks the small JSON record in the storage root that says which device and process used it last
 * and when. Reading, time formatting, time parsing and host names are tested as plain functions
 * first; the last two tests then run the app's commands against a temporary root. Those two build
 * on the earlier ones, since they use the formatter to make records of a chosen age and the parser
 * to read back what the app wrote. Age decides whether another device's record matters, while
 * device and process id together decide who may remove it.
 */
#include "src/store/sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "src/store/storage.h"
#include "tests/support/test_app.h"

namespace {

using testing_support::put_file;
using testing_support::ScopedEnv;
using testing_support::slurp;

namespace fs = std::filesystem;
using namespace std::chrono;
using syncs::json;
using testing_support::TempDir;
using testing_support::DataHome;
using testing_support::TestApp;


// Key order, blanks and unknown keys do not matter, but a wrong type, a repeated key or text after
// the object makes the whole record count as absent.
TEST(DeviceLock, ReadingIsLenientAboutKeysAndStrictAboutForm) {
  struct Case {
    const char* what;
    std::string file;
    std::optional<json> want;
  };
  // Keys stand in the order the program writes them, because the comparison below is made on the
  // text.
  const json full = {{"device", "mac"}, {"updatedAt", "x"}, {"pid", 7}};
  // The pid has to fit 32 unsigned bits: 4294967295 is accepted and 4294967296 is not. Leaving it
  // out gives 0, but an explicit null is refused.
  const Case cases[] = {
      {"compact record", R"({"device":"mac","updatedAt":"x","pid":7})", full},
      {"blanks and extra keys",
       " {\"extra\":[1],\"pid\":7,\"updatedAt\":\"x\",\"device\":\"mac\"}\n ", full},
      {"no pid reads as 0", R"({"device":"mac","updatedAt":"x"})",
       json{{"device", "mac"}, {"updatedAt", "x"}, {"pid", 0}}},
      {"largest pid", R"({"device":"d","updatedAt":"x","pid":4294967295})",
       json{{"device", "d"}, {"updatedAt", "x"}, {"pid", 4294967295u}}},
      {"pid too large", R"({"device":"d","updatedAt":"x","pid":4294967296})", std::nullopt},
      {"negative pid", R"({"device":"d","updatedAt":"x","pid":-1})", std::nullopt},
      {"pid as text", R"({"device":"d","updatedAt":"x","pid":"7"})", std::nullopt},
      {"pid null", R"({"device":"d","updatedAt":"x","pid":null})", std::nullopt},
      {"no device", R"({"updatedAt":"x","pid":7})", std::nullopt},
      {"device not text", R"({"device":1,"updatedAt":"x"})", std::nullopt},
      {"repeated key", R"({"device":"a","device":"b","updatedAt":"x"})", std::nullopt},
      {"trailing garbage", R"({"device":"a","updatedAt":"x"} x)", std::nullopt},
      {"not UTF-8", "{\"device\":\"\xff\",\"updatedAt\":\"x\"}", std::nullopt},
      {"not an object", R"(["mac","x",7])", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  TempDir d;
  // Asked before the first file is written, so this covers a folder without any lock.
  EXPECT_FALSE(syncs::device_lock_read(d.path()));
  for (const auto& c : cases) {
    put_file(d.path() / ".device-lock.json", c.file);
    auto got = syncs::device_lock_read(d.path());
    if (!c.want) {
      EXPECT_FALSE(got) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    // Comparing the dumped text also checks key order and that extra keys are dropped: the
    // shuffled record comes out starting with "device".
    EXPECT_EQ(syncs::to_json(*got).dump(), c.want->dump()) << c.what;
  }
}

TEST(DeviceLock, TimesAreWrittenInUtcWithTheShortestExactFraction) {
  // Two seconds before the end of a leap day, so adding 2s must roll over into March.
  const sys_seconds base = sys_days{2024y / 2 / 29} + 23h + 59min + 58s;
  struct Case {
    nanoseconds plus;
    const char* want;
  };
  // The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing: 500ms
  // gives ".500" and 1ns needs all nine.
  const Case cases[] = {
      {0ns, "2024-02-29T23:59:58+00:00"},
      {500ms, "2024-02-29T23:59:58.500+00:00"},
      {123456us, "2024-02-29T23:59:58.123456+00:00"},
      {1ns, "2024-02-29T23:59:58.000000001+00:00"},
      {2s, "2024-03-01T00:00:00+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(syncs::rfc3339_utc(system_clock::time_point(base + c.plus)), c.want);
  // This moment is 86398.5 seconds before 1970. Whole seconds must be rounded down, to -86399,
  // which is 00:00:01 with .500 left over; rounding towards zero would give 00:00:02 and a
  // negative fraction.
  EXPECT_EQ(syncs::rfc3339_utc(system_clock::time_point(sys_days{1969y / 12 / 31} + 1500ms)),
            "1969-12-31T00:00:01.500+00:00");
}

// All accepted spellings name the same second. 02:59:58 at +03:00 is 23:59:58 UTC on the day
// before, and 20:29:58 at -03:30 is the same moment.
TEST(DeviceLock, Rfc3339ReadsAnyOffset) {
  const std::int64_t t = 1709251198;  // 2024-02-29T23:59:58Z
  struct Case {
    const char* text;
    std::optional<std::pair<std::int64_t, std::int32_t>> want;
  };
  // Digits after the ninth are cut off, so .1234567891 gives 123456789. An offset is required and
  // needs its colon, a dot needs digits after it, and 29 February is refused in 2023.
  const Case cases[] = {
      {"2024-02-29T23:59:58+00:00", {{t, 0}}},
      {"2024-02-29T23:59:58Z", {{t, 0}}},
      {"2024-02-29t23:59:58z", {{t, 0}}},
      {"2024-03-01T02:59:58+03:00", {{t, 0}}},
      {"2024-02-29T20:29:58-03:30", {{t, 0}}},
      {"2024-02-29T23:59:58.5+00:00", {{t, 500000000}}},
      {"2024-02-29T23:59:58.1234567891+00:00", {{t, 123456789}}},
      {"2024-02-29T23:59:58", std::nullopt},
      {"2023-02-29T23:59:58Z", std::nullopt},
      {"2024-02-29T24:00:00Z", std::nullopt},
      {"2024-02-29T23:59:58.Z", std::nullopt},
      {"2024-02-29T23:59:58+0000", std::nullopt},
      {"2024-02-29T23:59:58Z ", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = syncs::parse_rfc3339(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->seconds, c.want->first) << c.text;
    EXPECT_EQ(got->nanos, c.want->second) << c.text;
  }
}

// Quotes and backslashes are resolved and the last assignment wins. Blanks around "=" are accepted
// as well, which a shell would not do. An empty or non-UTF-8 name counts as none.
TEST(DeviceLock, PrettyHostnameIsReadAsAShellWould) {
  struct Case {
    const char* file;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"PRETTY_HOSTNAME=\"Lenny's Laptop\"\nCHASSIS=laptop\n", "Lenny's Laptop"},
      {"PRETTY_HOSTNAME='Ноутбук \"Жени\"'", "Ноутбук \"Жени\""},
      {"  PRETTY_HOSTNAME = plain name  \n", "plain name"},
      {"PRETTY_HOSTNAME=\"a\\\"b\\\\c\\$d\"", "a\"b\\c$d"},
      {"PRETTY_HOSTNAME=one\\ two", "one two"},
      {"# PRETTY_HOSTNAME=commented\nICON_NAME=computer", std::nullopt},
      {"PRETTY_HOSTNAME=\"\"", std::nullopt},
      {"PRETTY_HOSTNAME=\"\xff\xfe\"", std::nullopt},
      {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second", "second"},
  };
  for (const auto& c : cases) EXPECT_EQ(syncs::pretty_hostname(c.file), c.want) << c.file;
  // Depends on the machine running the test, so only a non-empty result can be expected.
  EXPECT_FALSE(syncs::own_device_id().empty());
}

TEST(DeviceLock, ForeignMeansAnotherDeviceWithinTwoMinutes) {
  DataHome home;
  TestApp app;
  // No root is set yet. Both reading commands answer null in that state, while touching is an
  // error because there is nowhere to write.
  EXPECT_EQ(app.call("check_foreign_lock").value, nullptr);
  EXPECT_EQ(app.call("get_device_lock").value, nullptr);
  auto no_root = app.call("touch_device_lock");
  EXPECT_FALSE(no_root.ok);
  EXPECT_EQ(no_root.value, "storage root not set");

  const fs::path root = home.with_root();
  const fs::path file = root / ".device-lock.json";
  // A negative age gives a time in the future.
  auto stamp = [](seconds ago) { return syncs::rfc3339_utc(system_clock::now() - ago); };
  struct Case {
    const char* what;
    std::string device;
    std::string updated_at;
    bool foreign;
  };
  // The limit itself is no longer foreign: 119 s is, 120 s is not. The first case leaves about a
  // second between making the stamp and checking it, while the second can only grow older. A clock
  // running ahead still counts as recent.
  const Case cases[] = {
      {"119 s old", "other-mac", stamp(119s), true},
      {"120 s old", "other-mac", stamp(120s), false},
      {"in the future", "other-mac", stamp(-3600s), true},
      {"this device", syncs::own_device_id(), stamp(1s), false},
      {"not a time", "other-mac", "вчера", false},
  };
  for (const auto& c : cases) {
    json lock = {{"device", c.device}, {"updatedAt", c.updated_at}, {"pid", 4242}};
    put_file(file, lock.dump());
    EXPECT_EQ(app.call("check_foreign_lock").value, c.foreign ? lock : json(nullptr)) << c.what;
    // The plain read gives the record in every case, whatever its age, owner or time text.
    EXPECT_EQ(app.call("get_device_lock").value, lock) << c.what;
  }
}

TEST(DeviceLock, TouchWritesThisRunAndReleaseRemovesOnlyItsOwn) {
  DataHome home;
  TestApp app;
  const fs::path root = home.with_root();
  const fs::path file = root / ".device-lock.json";

  auto r = app.call("touch_device_lock");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, nullptr);
  const std::string written = slurp(file);
  auto doc = json::parse(written);
  // Dumping the parsed record again gives the same text only if it was written without indent or
  // extra blanks.
  EXPECT_EQ(written, doc.dump()) << "compact";
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc.begin().key(), "device");
  EXPECT_EQ(doc["device"], syncs::own_device_id());
  EXPECT_EQ(doc["pid"], static_cast<std::uint32_t>(getpid()));
  auto at = syncs::parse_rfc3339(doc["updatedAt"].get<std::string>());
  ASSERT_TRUE(at);
  // Allows 5 seconds between writing the record and reading the clock here.
  EXPECT_NEAR(
      static_cast<double>(at->seconds),
      static_cast<double>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count()),
      5);
  EXPECT_EQ(
      doc["updatedAt"].get<std::string>().substr(doc["updatedAt"].get<std::string>().size() - 6),
      "+00:00");

  // Same device, another process: stays.
  json other_pid = doc;
  // Stands for a second process on this device. Release has to compare the pid as well as the
  // device, or it would remove that process's lock.
  other_pid["pid"] = getpid() + 1;
  put_file(file, other_pid.dump());
  syncs::device_lock_release(app.app());
  EXPECT_TRUE(fs::exists(file));
  // Another device, same process: stays.
  json other_device = doc;
  other_device["device"] = syncs::own_device_id() + "-2";
  put_file(file, other_device.dump());
  syncs::device_lock_release(app.app());
  EXPECT_TRUE(fs::exists(file));
  // Its own: removed.
  ASSERT_TRUE(app.call("touch_device_lock").ok);
  // The touch above replaced the other device's record, so the lock now carries this device and
  // pid, and release may remove it.
  syncs::device_lock_release(app.app());
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
