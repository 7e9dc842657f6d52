/*
 * Exercises the action log from single entries up to the commands a page calls. Entries are
 * checked by is_valid and kept in a Ring that merges repeats and pushes out the oldest; a Log
 * writes that ring to a file as one JSON array and loads it again on start. Entries pushed before
 * a Log has a path wait in memory until start or set_path gives it one and a write follows. The
 * Log tests use a folder of their own, while the last test goes through the process-wide log and
 * so clears it before and after.
 */
#include "src/diag/actionlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "src/core/json_strict.h"
#include "tests/support/test_app.h"

namespace {

using actionlog::Entry;
using actionlog::json;
using testing_support::put_file;
using testing_support::slurp;
using testing_support::TempDir;
using testing_support::TestApp;

// The defaults give a valid area, kind and time (1000 ms) and no ok, so a test case names just the
// fields it is about.
Entry entry(std::string name, std::optional<std::string> detail = std::nullopt,
            std::int64_t t = 1000, std::string area = "app", std::string kind = "ui") {
  return Entry{t, std::move(area), std::move(kind), std::move(name), std::move(detail), {}};
}

TEST(ActionLog, ValidityRules) {
  struct Case {
    Entry e;
    bool valid;
  };
  const std::string name49 = "a" + std::string(48, 'b');
  // Limits are met from both sides: a name of 48 characters passes and one of 49 fails, keys stop
  // at 24, values at 40 and pairs at 8. Area and kind must be known words, t must be above zero,
  // and an absent detail is fine while an empty one is refused.
  const Case cases[] = {
      {entry("a.b"), true},
      {entry("app.start", "prev_exit=clean version=0.9.296", 1, "app", "app"), true},
      {entry("x.y", "x=1"), true},
      {entry("x.y", "k=A-Z+a.z:0_9"), true},
      {entry("a" + std::string(47, 'b')), true},
      {entry("x.y", "a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8"), true},
      {entry("x.y", std::nullopt, 1, "review", "render"), true},
      {entry("x.y", std::nullopt, 1, "App"), false},
      {entry("x.y", std::nullopt, 1, "app", "ERROR"), false},
      {entry("x.y", std::nullopt, 1, "settings"), false},
      {entry("x.y", std::nullopt, 1, "app", "click"), false},
      {entry("ab"), false},
      {entry(name49), false},
      {entry("1ab"), false},
      {entry("aBc"), false},
      {entry("a b"), false},
      {entry("x.y", ""), false},
      {entry("x.y", "a=1  b=2"), false},
      {entry("x.y", "a=1 "), false},
      {entry("x.y", " a=1"), false},
      {entry("x.y", "a"), false},
      {entry("x.y", "a=b=c"), false},
      {entry("x.y", "a=/tmp"), false},
      {entry("x.y", "a="), false},
      {entry("x.y", "=1"), false},
      {entry("x.y", "A=1"), false},
      {entry("x.y", "a=" + std::string(41, 'v')), false},
      {entry("x.y", "a=" + std::string(40, 'v')), true},
      {entry("x.y", std::string(25, 'k') + "=1"), false},
      {entry("x.y", std::string(24, 'k') + "=1"), true},
      {entry("x.y", "a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9"), false},
      {entry("x.y", "a=é"), false},
      {entry("x.y", "a=1\tb=2"), false},
      {entry("x.y", std::nullopt, 0), false},
      {entry("x.y", std::nullopt, -5), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(actionlog::is_valid(c.e), c.valid)
        << c.e.area << "/" << c.e.kind << "/" << c.e.name << " detail=" << c.e.detail.value_or("-")
        << " t=" << c.e.t;
  // A detail of 161 bytes is too long even when every piece is fine.
  std::string long_detail;
  while (long_detail.size() < 161) long_detail += long_detail.empty() ? "a=1" : " a=1";
  EXPECT_FALSE(actionlog::is_valid(entry("x.y", long_detail.substr(0, 161))));
}

TEST(ActionLog, StripCounter) {
  // Only a final x= pair whose value is all digits is a counter, and it goes together with the
  // space before it. In "a=1 x=2 b=3" the pair is not last, so the text stays whole; "x=12" alone
  // leaves an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"x=12", ""},         {"x=", "x="},
      {"a=1 x=", "a=1 x="}, {"a=1 x=2b", "a=1 x=2b"},
      {"a=1 x=5", "a=1"},   {"a=1 x=2 b=3", "a=1 x=2 b=3"},
      {"a=1", "a=1"},       {"x=1a", "x=1a"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(actionlog::strip_counter(in), want) << in;
}

// A repeat replaces the newest entry when kind, name and the detail without its counter agree, the
// new entry has a counter, and it is not earlier and less than 10,000 ms later. With the newest at
// 1000, a repeat at 10999 merges and one at 11000 is added.
TEST(ActionLog, MergesARepeatIntoTheNewestEntry) {
  struct Case {
    const char* what;
    // Absent counts as a detail with no pairs, so a repeat whose whole detail is x=2 still matches
    // it.
    std::optional<std::string> last_detail;
    Entry next;
    bool merged;
  };
  const Case cases[] = {
      {"counter raised within 10 s", "a=1 x=2", entry("x.y", "a=1 x=3", 5000), true},
      {"10 s later", "a=1 x=2", entry("x.y", "a=1 x=3", 11000), false},
      {"just under 10 s", "a=1 x=2", entry("x.y", "a=1 x=3", 10999), true},
      {"earlier", "a=1 x=2", entry("x.y", "a=1 x=3", 900), false},
      {"no counter", "a=1 x=2", entry("x.y", "a=1", 1500), false},
      {"other pairs", "a=1 x=2", entry("x.y", "b=1 x=3", 1500), false},
      {"other name", "a=1 x=2", entry("x.z", "a=1 x=3", 1500), false},
      {"other kind", "a=1 x=2", entry("x.y", "a=1 x=3", 1500, "app", "cmd"), false},
      {"first repeat", "a=1", entry("x.y", "a=1 x=2", 1500), true},
      {"counter only", std::nullopt, entry("x.y", "x=2", 1500), true},
  };
  for (const auto& c : cases) {
    actionlog::Ring ring;
    Entry first = entry("first.one", std::nullopt, 10), last = entry("x.y", c.last_detail, 1000);
    ring.append(first);
    ring.append(last);
    Entry next = c.next;
    // ok differs from the stored entry's, so the comparison with back() shows that a merge takes
    // over the new entry whole, not just its counter.
    next.ok = false;
    // append puts the displaced entry into its argument, so it gets a copy and next stays intact
    // for the comparison.
    Entry in = next;
    bool spilled = ring.append(in);
    EXPECT_EQ(ring.back(), next) << c.what;  // its own t, detail and ok
    // True means an entry was displaced. The ring is far below its cap here, so only a merge can
    // cause that.
    EXPECT_EQ(spilled, c.merged) << c.what;
    if (c.merged) {
      EXPECT_EQ(ring.size(), 2u) << c.what;
      EXPECT_EQ(in.detail, c.last_detail) << c.what;
    } else {
      EXPECT_EQ(ring.size(), 3u) << c.what;
    }
  }
}

TEST(ActionLog, RingKeepsTheNewest200) {
  actionlog::Ring ring;
  for (int i = 1; i <= 200; ++i) {
    // The details differ by i=, which is not the x= counter, so entries 1 ms apart stay separate
    // and really fill the ring.
    Entry e = entry("e.n", "i=" + std::to_string(i), i);
    EXPECT_FALSE(ring.append(e));
  }
  Entry newest = entry("e.n", "i=201", 201);
  ASSERT_TRUE(ring.append(newest));
  EXPECT_EQ(newest.t, 1);  // the oldest, handed back
  EXPECT_EQ(ring.size(), 200u);
  EXPECT_EQ(ring.front().t, 2);
  EXPECT_EQ(ring.back().t, 201);
}

TEST(ActionLog, JsonFormAndReading) {
  Entry full{42, "edit", "cmd", "a.b", "k=v", true};
  // Keys come in a fixed order, and an absent detail or ok leaves its key out, as the next text
  // shows.
  EXPECT_EQ(jsonx::dump(actionlog::to_json(full)),
            R"({"t":42,"area":"edit","kind":"cmd","name":"a.b","detail":"k=v","ok":true})");
  EXPECT_EQ(actionlog::to_text({entry("a.b", std::nullopt, 7)}),
            R"([{"t":7,"area":"app","kind":"ui","name":"a.b"}])");
  EXPECT_EQ(actionlog::to_text({}), "[]");

  struct Case {
    const char* text;
    // An empty want goes with a filled cause; on success the cause stays empty. Key order and
    // unknown keys do not matter, and null reads as absent. A t one past the largest signed 64-bit
    // value is refused instead of wrapping to a negative time.
    std::optional<Entry> want;
    const char* cause;
  };
  const Case cases[] = {
      {R"({"name":"a.b","kind":"ui","area":"app","t":3,"detail":null,"ok":null,"extra":[1]})",
       Entry{3, "app", "ui", "a.b", {}, {}}, ""},
      {R"({"t":3,"area":"app","kind":"ui","name":"a.b","ok":false})",
       Entry{3, "app", "ui", "a.b", {}, false}, ""},
      {R"({"t":3,"area":"app","kind":"ui"})", {}, "missing field `name`"},
      {R"({"area":"app","kind":"ui","name":"a.b"})", {}, "missing field `t`"},
      {R"({"t":1.5,"area":"app","kind":"ui","name":"a.b"})",
       {},
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"t":9223372036854775808,"area":"app","kind":"ui","name":"a.b"})",
       {},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"t":3,"area":7,"kind":"ui","name":"a.b"})",
       {},
       "invalid type: integer `7`, expected a string"},
      {R"({"t":3,"area":"app","kind":"ui","name":"a.b","ok":"yes"})",
       {},
       "invalid type: string \"yes\", expected a boolean"},
      {R"("a.b")", {}, "invalid type: string \"a.b\", expected struct Entry"},
  };
  for (const auto& c : cases) {
    std::string cause;
    auto got = actionlog::from_json(json::parse(c.text), cause);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(cause, c.cause) << c.text;
  }
}

// A log on a folder of its own, without the process-wide threads.
struct LogDir {
  // Declared before the log so that it is destroyed after it: the folder outlives the Log that
  // writes there.
  TempDir dir;
  actionlog::Log log;
  std::filesystem::path file() const { return dir.path() / "action_log.json"; }
  // Text that the strict parser refuses, or that is not an array, gives an empty list. Elements
  // must be ones from_json accepts, since its result is dereferenced at once.
  std::vector<Entry> on_disk() const {
    auto v = jsonx::parse_strict(slurp(file()));
    if (!v || !v->is_array()) return {};
    std::vector<Entry> out;
    std::string cause;
    for (const auto& e : *v) out.push_back(*actionlog::from_json(e, cause));
    return out;
  }
};

TEST(ActionLog, StartLoadsThePreviousLogAndRecordsTheStart) {
  auto valid_array = [](int n) {
    json a = json::array();
    for (int i = 1; i <= n; ++i)
      a.push_back(actionlog::to_json(entry("e.n", "i=" + std::to_string(i), i)));
    return a;
  };
  struct Case {
    const char* what;
    std::string file;
    // How many entries of the file survive, not counting early.one and app.start, which this run
    // adds.
    std::size_t loaded;
  };
  // An entry of an unknown area costs only itself, so three remain. An element that cannot be read
  // as an Entry, like the one without a name, costs the whole file.
  json mixed = valid_array(3);
  mixed.insert(mixed.begin() + 1, actionlog::to_json(entry("e.n", std::nullopt, 5, "settings")));
  json nameless = valid_array(3);
  nameless[1].erase("name");
  const Case cases[] = {
      {"300 valid entries", jsonx::dump(valid_array(300)), 198},
      {"entries of unknown areas are dropped", jsonx::dump(mixed), 3},
      {"an element without a name", jsonx::dump(nameless), 0},
      {"not an array", R"({"t":1})", 0},
      {"not JSON", "[{", 0},
      {"a key twice", R"([{"t":1,"t":2,"area":"app","kind":"ui","name":"a.b"}])", 0},
      {"missing", "", 0},
  };
  for (const auto& c : cases) {
    LogDir d;
    // An empty text means that no file is created at all.
    if (!c.file.empty()) put_file(d.file(), c.file);
    d.log.push(entry("early.one", std::nullopt, 5));  // recorded before the start
    // The second argument says whether the previous run crashed and ends up in prev_exit. It is
    // true for the missing file alone, so both values are covered.
    d.log.start(d.dir.path(), std::string_view(c.what) == "missing");
    auto ring = d.log.snapshot();
    // The previous run's entries come first, then this run's; past the cap the oldest of the
    // loaded ones go, never this run's.
    ASSERT_EQ(ring.size(), c.loaded + 2) << c.what;
    EXPECT_EQ(ring[ring.size() - 2].name, "early.one") << c.what;
    // 200 places less two for this run leave 198, so of entries 1 to 300 the first one kept is 300
    // - 198 + 1 = 103.
    if (c.loaded == 198) {
      EXPECT_EQ(ring.front().detail, "i=103") << c.what;
    } else if (c.loaded == 0) {
      EXPECT_EQ(ring.front().name, "early.one") << c.what;
    } else {
      EXPECT_EQ(ring.front().t, 1) << c.what;
    }
    const Entry& start = ring.back();
    EXPECT_EQ(start.name, "app.start") << c.what;
    EXPECT_EQ(start.detail, std::string_view(c.what) == "missing"
                                ? "prev_exit=crash version=0.9.296"
                                : "prev_exit=clean version=0.9.296")
        << c.what;
    // No flush is called here: start has written the joined ring by the time it returns.
    EXPECT_EQ(d.on_disk(), ring) << c.what;
  }
}

TEST(ActionLog, StartKeepsTheOrderOfAnEarlyRingThatWrapped) {
  LogDir d;
  // Five more than the ring holds, so 1 to 5 are gone before the start, and app.start then pushes
  // out 6.
  for (int i = 1; i <= 205; ++i) d.log.push(entry("e.n", "i=" + std::to_string(i), i));
  d.log.start(d.dir.path(), false);
  auto ring = d.log.snapshot();
  // Past the cap the oldest go; the rest stay in the order they were noted, the start last.
  ASSERT_EQ(ring.size(), 200u);
  // 199 early entries are left, from i=7 at k = 0 to i=205 at k = 198; the bound leaves out the
  // start entry.
  for (std::size_t k = 0; k + 1 < ring.size(); ++k)
    EXPECT_EQ(ring[k].detail, "i=" + std::to_string(k + 7)) << k;
  EXPECT_EQ(ring.back().name, "app.start");
  EXPECT_EQ(d.on_disk(), ring);
}

TEST(ActionLog, FlushWritesOnlyChangesAndRetriesAfterAFailure) {
  LogDir d;
  d.log.push(entry("before.path"));
  d.log.flush();  // no path yet: memory only
  EXPECT_FALSE(std::filesystem::exists(d.file()));

  const auto sub = d.dir.path() / "later";
  d.log.set_path(sub / "action_log.json");
  d.log.set_path(d.file());  // the first path stays
  EXPECT_EQ(d.log.path(), sub / "action_log.json");
  d.log.flush();  // the folder is missing: the write fails and stays pending
  std::filesystem::create_directories(sub);
  // Nothing was pushed since the failed write, so the file appears only if the log still counts as
  // changed.
  d.log.flush();
  EXPECT_EQ(slurp(sub / "action_log.json"),
            R"([{"t":1000,"area":"app","kind":"ui","name":"before.path"}])");
  EXPECT_FALSE(std::filesystem::exists(sub / "action_log.json.tmp"));

  // Removing the file makes a write visible: a flush that wrote would bring it back.
  std::filesystem::remove(sub / "action_log.json");
  d.log.flush();  // nothing changed: not written again
  EXPECT_FALSE(std::filesystem::exists(sub / "action_log.json"));

  // A refused entry is not a change, so the flush after it must not write either.
  EXPECT_FALSE(d.log.push(entry("Bad.name")));
  d.log.flush();
  EXPECT_FALSE(std::filesystem::exists(sub / "action_log.json"));

  // An error is on disk when push returns.
  EXPECT_TRUE(d.log.push(entry("it.failed", "code=5", 2000, "app", "error")));
  // The file was removed above, so finding both entries shows that the whole ring is written, not
  // just the new entry appended.
  EXPECT_EQ(slurp(sub / "action_log.json"),
            R"([{"t":1000,"area":"app","kind":"ui","name":"before.path"},)"
            R"({"t":2000,"area":"app","kind":"error","name":"it.failed","detail":"code=5"}])");

  // clear writes the empty array itself, with no flush after it.
  d.log.clear();
  EXPECT_EQ(slurp(sub / "action_log.json"), "[]");
}

TEST(ActionLog, ConcurrentFlushesNeverLeaveAPartialFile) {
  LogDir d;
  d.log.set_path(d.file());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  // Reads while the writers run: a half-written array would fail the strict parse and count as
  // bad.
  std::thread reader([&] {
    while (!stop.load()) {
      std::string text = slurp(d.file());
      if (text.empty()) continue;  // not written yet
      auto v = jsonx::parse_strict(text);
      if (!v || !v->is_array()) ++bad;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      // A letter per writer keeps their entries apart, and 30 characters stay within the limit of
      // 40 for a value, so push does not refuse them.
      const std::string pad(30, static_cast<char>('a' + w));
      for (int i = 0; i < 300; ++i) {
        // Errors flush on the calling thread, so eight threads flush at once.
        std::string kind = i % 3 == 0 ? "error" : "ui";
        d.log.push(entry("w.n", "w=" + pad + " i=" + std::to_string(i), 1000 + i, "app", kind));
        if (i % 7 == 0) d.log.flush();
      }
    });
  for (auto& t : writers) t.join();
  // The last two entries of each writer, 298 and 299, are neither errors nor multiples of 7.
  // Without this flush they could be in memory alone, and the file would lag behind the snapshot.
  d.log.flush();
  stop.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Without at least one read of real text, a bad count of zero would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(d.on_disk(), d.log.snapshot());
  // 8 × 300 = 2400 entries went in, so the cap must hold with eight threads pushing at once.
  EXPECT_EQ(d.log.snapshot().size(), 200u);
}

TEST(ActionLog, PageCommands) {
  TestApp app;
  auto call = [&](const char* name, json args = json::object()) { return app.call(name, args); };
  // The lists compared below are exact, so whatever was noted earlier has to go first.
  ASSERT_TRUE(call("actionlog_clear").ok);
  EXPECT_EQ(call("actionlog_snapshot").value, json::array());

  auto good = [](const char* name, std::int64_t t) {
    return json{{"t", t}, {"area", "notes"}, {"kind", "ui"}, {"name", name}};
  };
  EXPECT_EQ(call("actionlog_push", {{"entries", json::array()}}).value, 0);
  // Two.b breaks the rule for names with its capital and is skipped alone: the reply counts the 2
  // entries taken.
  json three = {good("one.a", 10), good("Two.b", 11), good("three.c", 12)};
  three[2]["detail"] = "k=v";
  three[2]["ok"] = true;
  EXPECT_EQ(call("actionlog_push", {{"entries", three}}).value, 2);

  struct Refusal {
    json args;
    std::string text;
  };
  // The first entry is good, yet the second, without a name, refuses the whole call: the snapshot
  // below has no four.d.
  json nameless = {good("four.d", 13), {{"t", 14}, {"area", "notes"}, {"kind", "ui"}}};
  const Refusal refusals[] = {
      {json::object(),
       "invalid args `entries` for command `actionlog_push`: command actionlog_push missing "
       "required key entries"},
      {{{"entries", good("four.d", 13)}},
       "invalid args `entries` for command `actionlog_push`: invalid type: map, expected a "
       "sequence"},
      {{{"entries", nameless}},
       "invalid args `entries` for command `actionlog_push`: missing field `name`"},
  };
  for (const auto& r : refusals) {
    auto reply = call("actionlog_push", r.args);
    EXPECT_FALSE(reply.ok) << r.args;
    EXPECT_EQ(reply.value, r.text);
  }
  EXPECT_EQ(call("actionlog_snapshot").value,
            json::parse(R"([{"t":10,"area":"notes","kind":"ui","name":"one.a"},
                            {"t":12,"area":"notes","kind":"ui","name":"three.c","detail":"k=v","ok":true}])"));
  EXPECT_EQ(call("actionlog_clear").value, nullptr);
  EXPECT_EQ(call("actionlog_snapshot").value, json::array());

  // note fills in the time itself and returns whether the entry was taken. The trailing space in
  // the second call breaks the rule for details, so the ring ends up with one entry.
  EXPECT_TRUE(actionlog::note("app", "cmd", "note.works", "ms=12"));
  EXPECT_FALSE(actionlog::note("app", "cmd", "note.works", "ms=12 "));
  auto ring = actionlog::snapshot();
  ASSERT_EQ(ring.size(), 1u);
  // The time is in milliseconds: 1.6e12 falls in September 2020, while a stamp in seconds would be
  // about a thousand times too small to pass.
  EXPECT_GT(ring[0].t, 1'600'000'000'000);
  EXPECT_EQ(ring[0].detail, "ms=12");
  // The process-wide log outlives this test, so it is left empty for tests that run later in the
  // same process.
  call("actionlog_clear");
}

}  // namespace
