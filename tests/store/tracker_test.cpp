/*
 * Checks with googletest how tracker.json is read, saved, compared with what another program put
 * on disk, and copied into the backup folders. Tests reach the code either directly, through syncs
 * and storage functions with a SyncState of their own, or by command name through TestApp. A
 * SyncState carries what was last seen on disk from a read, an acknowledgement or a save to the
 * next check or save, so the order of calls inside a test is part of what it proves. Home supplies
 * the folder layout, and its with_root has to run before tracker() or backups() name anything
 * useful. Many tests are tables whose rows share one folder, so they either reset it between rows
 * or rely on the row before.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "src/store/backups.h"
#include "src/store/storage.h"
#include "src/store/sync.h"
#include "tests/support/test_app.h"

namespace {

using testing_support::large_document;
using testing_support::put_file;
using testing_support::ScopedEnv;
using testing_support::slurp;

namespace fs = std::filesystem;
using namespace std::chrono;
using storage::json;
using testing_support::TempDir;
using testing_support::TestApp;

// Names in a folder that pass a filter, sorted.
std::vector<std::string> names_in(
    const fs::path& dir, bool (*keep)(std::string_view) = [](std::string_view) { return true; }) {
  // A folder that cannot be opened yields an empty list instead of an exception, so tests can ask
  // about backups before anything has created it. Directory order is unspecified, hence the sort
  // before comparing.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (keep(e.path().filename().string())) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Points the application data folder at a temporary folder, and records a storage root.
class Home {
 public:
  // The earlier value is copied into a string before setenv runs, because the pointer from getenv
  // may not survive a change to the environment.
  Home() : old_(std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "") {
    setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
  }
  // The body runs before dir_ is destroyed, so the variable stops pointing at the temporary folder
  // before that folder's owner goes away.
  ~Home() {
    // A variable that was set but empty counts as unset here and is removed, not restored as
    // empty.
    if (old_.empty())
      unsetenv("XDG_DATA_HOME");
    else
      setenv("XDG_DATA_HOME", old_.c_str(), 1);
  }
  // Until this runs the functions under test answer "storage root not set", which several tests
  // check first. The check inside is EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  fs::path with_root() {
    root_ = dir_.path() / "root";
    fs::create_directories(root_);
    EXPECT_TRUE(storage::write_config({root_.string()}));
    return root_;
  }
  // Built from root_, which is empty until with_root; before that this is the relative path
  // "tracker.json" in the working directory.
  fs::path tracker() const { return root_ / "tracker.json"; }
  fs::path backups() const { return root_ / "backups"; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_;
  fs::path root_;
};

// Runs one save per row and checks three results together: whether it was refused, what the
// tracker holds, and which conflict copies were kept. A refusal and a copy are independent: the
// newer-schema rows give both, the same-schema row gives a copy and still saves.
TEST(TrackerDocument, ConflictCopiesProtectWhatChangedOutside) {
  Home home;
  TestApp app;
  home.with_root();
  // What the SyncState has learnt before the save: nothing at all, the initial file through a
  // read, or a version 5 document through an acknowledgement without a prior read.
  enum class Before { Nothing, Read, Ack };
  struct Case {
    const char* what;
    std::optional<std::string> initial;  // on disk at start-up
    Before before;
    // Having no value leaves the file alone, which differs from the deleting case.
    std::optional<std::string> outside;  // written behind the program's back; "" deletes
    std::string text;
    bool refused;
    std::vector<std::string> copies;  // contents of the conflict copies made
  };
  const std::string v5 = R"({"schemaVersion":5,"tasks":[]})";
  // The deciding comparison is between schema numbers, with a missing or non-numeric one taken as
  // 0. Disk 5 against text 4 is refused, and so is 5 against 0; 5 against 5 passes, and the text
  // "5" on disk counts 0 against 1 and passes. In the acknowledged row 5 against 1 also passes,
  // because a document the state already knows is not held against the save.
  const Case cases[] = {
      {"first write after start-up", "old", Before::Nothing, std::nullopt, "new", false, {}},
      {"read, then write", "old", Before::Read, std::nullopt, "new", false, {}},
      {"read, outside change, write", "old", Before::Read, "outside", "new", false, {"outside"}},
      {"deleted outside after a read", "old", Before::Read, "", "new", false, {}},
      {"newer schema on disk", "old", Before::Read, v5, R"({"schemaVersion":4})", true, {v5}},
      {"newer schema against none", "old", Before::Read, v5, R"({"tasks":[]})", true, {v5}},
      {"same schema", "old", Before::Read, v5, R"({"schemaVersion":5})", false, {v5}},
      {"schema as text counts 0",
       "old",
       Before::Read,
       R"({"schemaVersion":"5"})",
       R"({"schemaVersion":1})",
       false,
       {R"({"schemaVersion":"5"})"}},
      {"acknowledged newer document",
       "old",
       Before::Ack,
       std::nullopt,
       R"({"schemaVersion":1})",
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one root, so copies and the tracker from the previous row must go or they
    // would be counted in this one.
    fs::remove_all(home.backups());
    fs::remove(home.tracker());
    if (c.initial) put_file(home.tracker(), *c.initial);
    // A new state for each row stands for a program that has just started and knows nothing of the
    // disk.
    SyncState state;
    if (c.before == Before::Read) {
      ASSERT_TRUE(syncs::read_tracker_json(state));
    }
    if (c.before == Before::Ack) {
      put_file(home.tracker(), v5);
      ASSERT_TRUE(syncs::ack_external_change(state));
    }
    if (c.outside && c.outside->empty()) fs::remove(home.tracker());
    if (c.outside && !c.outside->empty()) put_file(home.tracker(), *c.outside);
    // Taken after the outside change, so a refused row proves that the other program's document
    // stayed, not the initial one.
    const std::string disk_before = slurp(home.tracker());

    auto r = syncs::write_tracker_json(app.app(), state, c.text);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "newer: tracker.json on disk was written by a newer Vorn Rozirari");
      EXPECT_EQ(slurp(home.tracker()), disk_before);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(slurp(home.tracker()), c.text);
      // A successful save must leave its own bytes known to the state; otherwise the next check
      // would report them as somebody else's change.
      EXPECT_FALSE(*syncs::check_external_change(state));
    }
    std::vector<std::string> copies;
    for (const auto& name : names_in(home.backups(), storage::is_conflict_name))
      copies.push_back(slurp(home.backups() / name));
    EXPECT_EQ(copies, c.copies);
  }
}

// Bodies as the faces hand them on, unread: each row answers as it does for the same value
// already read, the document saves through their fast reader and every other row through the
// generic one; a body that is not JSON is refused by either.
TEST(TrackerDocument, BodiesAsTheFacesSendThem) {
  Home home;
  TestApp app;
  const fs::path root = home.with_root();
  struct Case {
    const char* name;
    std::string body;
    // The rows run in order on one root and this value accumulates: a refused row repeats what the
    // last accepted one left, so "last wins" lasts until the first split_write stores "head".
    // Moving a row means revising those after it.
    const char* file;  // the tracker afterwards
  };
  const std::vector<Case> cases = {
      {"write_tracker_json", R"({"json":"{\"a\":\"ж\\n \ud83d\ude00\"}"})", "{\"a\":\"ж\\n 😀\"}"},
      {"write_tracker_json", R"({"json":"second","json":"last wins"})", "last wins"},
      {"write_tracker_json", R"({"json":5})", "last wins"},
      {"write_tracker_json", R"({"other":"x"})", "last wins"},
      {"write_tracker_json", R"([1])", "last wins"},
      {"write_tracker_json", R"({"json":"cut)", "last wins"},
      {"write_tracker_json", R"({"json":"\ud800"})", "last wins"},
      {"split_write", R"({"index":"head","parts":{"a-1.json":"one"},"keep":["a-1.json"]})",
       "head"},
      {"split_write", R"({"index":"h2","parts":{"a-2.json":2},"keep":[]})", "head"},
      {"split_write", R"({"index":"h2","parts":{},"keep":"a-1.json"})", "head"},
      {"split_write", R"({"index":"h2","parts":{},"keep":[],})", "head"},
      {"read_backup", R"({"filename":5})", "head"},
      {"get_storage_root", R"({"x":)", "head"},
      {"plugin:app|version", R"({"x":)", "head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.body);
    json value = json::parse(c.body, nullptr, false);
    // The expected answer for a body that does not parse, whatever the command; it is replaced
    // below when the body is readable.
    shell::Reply read_first = shell::Reply::error(json(shell::NOT_JSON_TEXT));
    if (!value.is_discarded()) {
      // The same call with the value already read, against a copy of the root's state.
      const std::string before = fs::exists(home.tracker()) ? slurp(home.tracker()) : "";
      // This call may change the disk, so the lines after it undo its effects and the second call
      // starts from the same state.
      read_first = app.call(c.name, value);
      if (fs::exists(home.tracker())) put_file(home.tracker(), before);
      // Putting back an empty text would leave an empty file where there was none, as in the first
      // row, so the file is removed.
      if (before.empty()) fs::remove(home.tracker());
      // Without this the part written by the first call would satisfy the later check even if the
      // second call wrote nothing. The acknowledgement that follows makes the restored tracker the
      // known one, so it is not taken for an outside change.
      fs::remove(root / "doc" / "a-1.json");
      (void)app.call("ack_external_change");
    }
    shell::Reply as_text = app.call(c.name, shell::Payload(shell::JsonText{c.body}));
    EXPECT_EQ(as_text.ok, read_first.ok);
    // An accepted split_write is checked by the size of its reply and by the part on disk, not by
    // equality with the first reply as the other rows are.
    if (std::string(c.name) == "split_write" && as_text.ok) {
      EXPECT_EQ(as_text.value.size(), 5u);
      EXPECT_EQ(slurp(root / "doc" / "a-1.json"), "one");
    } else {
      EXPECT_EQ(as_text.value, read_first.value);
    }
    EXPECT_EQ(slurp(home.tracker()), c.file);
  }
}

// A large document goes to its pending file while its body is still being read; whatever the
// body turns out to hold, the tracker gets exactly the text the call gave, or stays as it was
// when the body is refused, and no pending file is left behind either way.
TEST(TrackerDocument, LargeDocumentsAreWrittenWhileTheirBodyIsRead) {
  Home home;
  TestApp app;
  const fs::path root = home.with_root();
  const std::string a = large_document('a'), b = large_document('b');
  const std::string body_a = json{{"json", a}}.dump();
  struct Case {
    const char* what;
    std::string body;
    // True when the body ends before it is complete, which is possible only for a body that
    // arrives in pieces.
    bool cut;
    std::optional<std::string> stored;  // none: refused, the tracker unchanged
  };
  // The repeated-key rows matter because the first long text may already be on its way to a file
  // when a later "json" replaces it: the last value must win whether it is short or long. The
  // fourth row has the long text under another key, which must not reach the tracker. The broken
  // row takes a long prefix of the document and then adds \q, an escape JSON does not have.
  const Case cases[] = {
      {"one document", body_a, false, a},
      {"a repeated key: the short last one stands", R"({"json":)" + json(a).dump() +
                                                        R"(,"json":"short"})", false, "short"},
      {"a repeated key: the long last one stands",
       R"({"json":)" + json(a).dump() + R"(,"json":)" + json(b).dump() + "}", false, b},
      {"another member is the long text", R"({"other":)" + json(b).dump() + R"(,"json":"x"})",
       false, "x"},
      {"broken after the text began",
       R"({"json":)" + json(a).dump().substr(0, 400000) + R"(\q"})", false, std::nullopt},
      {"the body stops coming", body_a, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a known "before", acknowledged through the application, so a refused
    // row has something recognisable to leave unchanged.
    put_file(home.tracker(), "before");
    (void)app.call("ack_external_change");
    // The same body is given whole first and then arriving. The tracker is not reset in between,
    // so for an accepted row the second pass saves over the text the first one stored.
    for (bool arriving : {false, true}) {
      if (c.cut && !arriving) continue;
      shell::Reply r = arriving ? app.call_arriving("write_tracker_json", c.body, {}, c.cut)
                                : app.call("write_tracker_json", shell::Payload(shell::JsonText{c.body}));
      EXPECT_EQ(r.ok, c.stored.has_value()) << r.value;
      EXPECT_EQ(slurp(home.tracker()), c.stored.value_or("before"));
      if (c.cut) {
        EXPECT_EQ(r.value, shell::Arriving::CUT_TEXT);
      }
      // Looked for after each pass, accepted or refused, because a pending file left by one would
      // otherwise be hidden among those of the next.
      EXPECT_EQ(names_in(root, [](std::string_view n) { return n.starts_with(".pending"); }),
                std::vector<std::string>{});
    }
  }
  // The disk refuses the document part way through: the save fails with the system's text, as
  // the plain write does, and leaves nothing behind.
  {
    // The document is longer than 200000 bytes, so the write fails after it has begun. The block
    // ends the limit's life before the checks below; only the start of the message is compared.
    testing_support::FileSizeLimit limit(200000);
    shell::Reply r = app.call_arriving("write_tracker_json", body_a);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("File too large (os error 27)")) << r.value;
  }
  // Holds because the last row of the table is a refused one that reset the tracker to "before".
  // An accepted row added at the end would change what is expected here.
  EXPECT_EQ(slurp(home.tracker()), "before");
  EXPECT_EQ(names_in(root, [](std::string_view n) { return n.starts_with(".pending"); }),
            std::vector<std::string>{});
}

// The file on disk is looked at while the body still arrives; a change made to it meanwhile, by
// replacing it or in place, is still seen before the new document takes its place: it is kept
// as a conflict copy, and a newer program's document there refuses the save.
TEST(TrackerDocument, AChangeWhileTheBodyArrivesIsSeen) {
  Home home;
  TestApp app;
  home.with_root();
  const std::string doc = large_document('n');
  const std::string newer = R"({"schemaVersion":99})";
  // Renaming puts a different file at the path, while truncating and writing keeps the same one
  // and changes its contents. Both are tried, since a check that looked at file identity alone
  // would miss the second.
  for (bool in_place : {false, true}) {
    // "changed" is not JSON, so it has no schema version to hold against the save; the other text
    // carries version 99 and must stop it.
    for (const std::string& outside : {std::string("changed"), newer}) {
      SCOPED_TRACE((in_place ? "written in place: " : "replaced: ") + outside);
      fs::remove_all(home.backups());
      put_file(home.tracker(), "seen");
      // Makes "seen" the known content, which is why it gets no conflict copy and the outside text
      // is the single one expected.
      ASSERT_TRUE(app.call("read_tracker_json").ok);
      auto change = [&] {
        if (in_place) {
          // The temporary stream closes at the end of this statement, so the bytes are in the file
          // before the callback returns.
          std::ofstream(home.tracker(), std::ios::binary | std::ios::trunc) << outside;
        } else {
          // Prepared beside the root inside the same temporary folder, so the rename replaces the
          // tracker in one step without crossing file systems.
          put_file(home.dir() / "outside", outside);
          fs::rename(home.dir() / "outside", home.tracker());
        }
      };
      shell::Reply r = app.call_arriving("write_tracker_json", json{{"json", doc}}.dump(), change);
      EXPECT_EQ(r.ok, outside != newer) << r.value;
      // When refused, the newer document stays in place; when accepted, the arriving one does. The
      // copy of the outside text is expected in both cases.
      EXPECT_EQ(slurp(home.tracker()), outside == newer ? newer : doc);
      std::vector<std::string> copies;
      for (const auto& name : names_in(home.backups(), storage::is_conflict_name))
        copies.push_back(slurp(home.backups() / name));
      EXPECT_EQ(copies, std::vector<std::string>{outside});
    }
  }
}

// A refused save does not make the newer document known. Each retry therefore meets the same
// outside change, is refused again and keeps a further copy, and none of the copies may overwrite
// another.
TEST(TrackerDocument, RefusedRetriesEachKeepTheirOwnCopy) {
  Home home;
  TestApp app;
  home.with_root();
  put_file(home.tracker(), "seen");
  SyncState state;
  ASSERT_TRUE(syncs::read_tracker_json(state));
  // The largest value of an unsigned 64-bit integer. Reading it as signed or as a smaller type
  // would make it look older than 7 and let the save through.
  const std::string newer = R"({"schemaVersion":18446744073709551615})";
  put_file(home.tracker(), newer);
  // Well within one second: the mend gives each copy a name of its own.
  for (int i = 0; i < 4; ++i) {
    auto r = syncs::write_tracker_json(app.app(), state, R"({"schemaVersion":7})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), syncs::NEWER_TEXT);
  }
  auto names = names_in(home.backups(), storage::is_conflict_name);
  ASSERT_EQ(names.size(), 4u);
  for (const auto& n : names) EXPECT_EQ(slurp(home.backups() / n), newer) << n;
  // Listed without the name filter, so a leftover under any other name would raise the count above
  // four.
  EXPECT_EQ(names_in(home.backups()).size(), 4u) << "nothing else left in backups";
  // After reading, the newer document is known and may be replaced.
  ASSERT_TRUE(syncs::read_tracker_json(state));
  // "{}" has no schema version and counts as 0, yet it replaces the huge one: the read before it
  // made that document known, and no comparison stands in the way.
  ASSERT_TRUE(syncs::write_tracker_json(app.app(), state, "{}"));
  EXPECT_EQ(slurp(home.tracker()), "{}");
}

// The first free name has no number and the second ends in _2, so there is no _1: round i = 1
// gives _2 and round i = 11 gives _12.
TEST(TrackerDocument, ConflictNamesNumberWithinOneSecond) {
  TempDir d;
  const fs::path src = d.path() / "a";
  for (int i = 0; i < 12; ++i) {
    // Written anew each round because the move takes the source away; after the last round it must
    // be gone.
    put_file(src, std::to_string(i));
    auto name = syncs::move_to_free_name(src, d.path(), "conflict-2025-03-01T14-05-09");
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, i == 0 ? "conflict-2025-03-01T14-05-09.json"
                            : "conflict-2025-03-01T14-05-09_" + std::to_string(i + 1) + ".json");
    // The made-up name has to pass the same filter that pruning uses, or numbered copies would
    // pile up unseen.
    EXPECT_TRUE(storage::is_conflict_name(*name));
    EXPECT_EQ(slurp(d.path() / *name), std::to_string(i));
  }
  EXPECT_FALSE(fs::exists(src));
  // The 999 ms are dropped, not rounded, so the stamp stays at second 09.
  EXPECT_EQ(syncs::conflict_stamp(
                system_clock::time_point(sys_days{2025y / 3 / 1} + 14h + 5min + 9s + 999ms)),
            "2025-03-01T14-05-09");
}

// Follows one state through its life: no root, a root without a tracker, unreadable bytes, an
// outside change, an acknowledgement, a save, and a folder in the tracker's place. Each step
// relies on what the one before left in the state.
TEST(TrackerDocument, ReadCheckAckAndSaveTime) {
  Home home;
  TestApp app;
  SyncState state;
  // No root.
  EXPECT_EQ(*syncs::read_tracker_json(state), nullptr);
  // Without a root, reading the tracker and asking for the save time answer null, while the check,
  // the acknowledgement and the save are errors.
  EXPECT_EQ(syncs::get_local_saved_at(), nullptr);
  EXPECT_EQ(syncs::check_external_change(state).error(), "storage root not set");
  EXPECT_EQ(syncs::ack_external_change(state).error(), "storage root not set");
  EXPECT_EQ(syncs::write_tracker_json(app.app(), state, "x").error(), "storage root not set");
  const fs::path root = home.with_root();
  // A root with no tracker is an ordinary start: null and no outside change.
  EXPECT_EQ(*syncs::read_tracker_json(state), nullptr);
  EXPECT_FALSE(*syncs::check_external_change(state));

  // Not UTF-8: refused, but remembered, so the next write makes no copy.
  put_file(home.tracker(), "{\"a\":\"\xff\"}");
  auto bad = syncs::read_tracker_json(state);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "tracker.json повреждён: содержимое не является текстом UTF-8");
  EXPECT_FALSE(*syncs::check_external_change(state));
  put_file(home.tracker(), "changed");
  EXPECT_TRUE(*syncs::check_external_change(state));
  // Asked twice on purpose: checking must not itself acknowledge, or the second answer would be
  // false.
  EXPECT_TRUE(*syncs::check_external_change(state));
  ASSERT_TRUE(syncs::ack_external_change(state));
  EXPECT_FALSE(*syncs::check_external_change(state));

  const auto before = system_clock::now();
  ASSERT_TRUE(syncs::write_tracker_json(app.app(), state, "\xd0\xb4"));
  // The last content was acknowledged and the invalid one before it was remembered, so nothing on
  // disk was unknown when the save came.
  EXPECT_FALSE(fs::exists(home.backups())) << "no conflict copy";
  json saved = syncs::get_local_saved_at();
  ASSERT_TRUE(saved.is_string());
  const std::string at = saved.get<std::string>();
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  auto when = syncs::parse_rfc3339(at);
  ASSERT_TRUE(when);
  // The starting time is cut to whole seconds before comparing, so a save later in the same second
  // still passes.
  EXPECT_GE(when->seconds, duration_cast<seconds>(before.time_since_epoch()).count());
  // The file must hold exactly the string handed out, so the save time is read back without being
  // reformatted.
  EXPECT_EQ(slurp(root / ".sync-meta.json"), R"({"lastSavedAt":")" + at + "\"}");
  EXPECT_TRUE(fs::exists(root / ".device-lock.json"));

  // A tracker that is a folder cannot be read.
  fs::remove(home.tracker());
  // Opening a folder succeeds on Linux but reading from it fails with error 21, which must reach
  // the caller as a message and not as an absent tracker.
  fs::create_directory(home.tracker());
  auto folder = syncs::read_tracker_json(state);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "tracker.json не читается: Is a directory (os error 21)");
}

// The page asks whether the document changed outside whenever the window comes back, which may
// fall inside one of our own saves: the bytes that save puts in place are never another writer's.
TEST(TrackerDocument, ACheckDuringOurOwnSaveSeesNoOutsideChange) {
  Home home;
  const fs::path root = home.with_root();
  SyncState state;
  put_file(home.tracker(), "one");
  ASSERT_TRUE(syncs::read_tracker_json(state));
  // Optional, so that a hook which was not called leaves no value and fails the comparisons below
  // instead of passing as false.
  std::optional<bool> before_rename, after_rename;
  auto check = [&](std::optional<bool>& into) {
    auto r = syncs::check_external_change(state);
    ASSERT_TRUE(r) << r.error();
    into = *r;
  };
  // The first hook sees "one" still in place, the second sees "two" already there. The state has
  // to recognise both, so it must know the new bytes before the rename and must not forget the old
  // ones too early.
  ASSERT_TRUE(syncs::save_tracker(root, state, "two", true, [&] { check(before_rename); },
                                  [&] { check(after_rename); }));
  EXPECT_EQ(before_rename, false);
  EXPECT_EQ(after_rename, false);
  EXPECT_FALSE(*syncs::check_external_change(state));
  // What comes after the save is still seen, and a save that failed leaves no mark behind:
  // the same bytes written by someone else later are theirs.
  put_file(home.tracker(), "three");
  EXPECT_TRUE(*syncs::check_external_change(state));
  fs::remove(home.tracker());
  fs::create_directory(home.tracker());
  // A file cannot be renamed over a folder, so this save fails after its text "four" was given. If
  // the state went on expecting that text, the last check would wrongly answer false.
  ASSERT_FALSE(syncs::save_tracker(root, state, "four", true));
  fs::remove(home.tracker());
  put_file(home.tracker(), "four");
  EXPECT_TRUE(*syncs::check_external_change(state));
}

TEST(TrackerDocument, FailuresAroundTheWrite) {
  Home home;
  TestApp app;
  const fs::path root = home.with_root();
  // A folder at the name of the save-time file makes that write fail without touching the rest of
  // the root.
  SyncState state;
  // The save time cannot be written: the tracker still is, and is known.
  fs::create_directory(root / ".sync-meta.json");
  ASSERT_TRUE(syncs::write_tracker_json(app.app(), state, "one"));
  EXPECT_EQ(slurp(home.tracker()), "one");
  EXPECT_FALSE(*syncs::check_external_change(state));
  // The unreadable save time is answered as null, although the save itself succeeded.
  EXPECT_EQ(syncs::get_local_saved_at(), nullptr);

  // A conflict copy that cannot be kept stops the write.
  put_file(home.tracker(), "outside");
  // A plain file at "backups" keeps the folder from being created, so the copy of "outside" has
  // nowhere to go. Replacing the tracker anyway would lose that text, hence the error and the
  // unchanged file.
  put_file(root / "backups", "a file where the folder goes");
  auto r = syncs::write_tracker_json(app.app(), state, "two");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_EQ(slurp(home.tracker()), "outside");

  // A folder at the tracker's name stays where it is, and the write fails.
  fs::remove(home.tracker());
  // The plain file at "backups" is still there, so getting error 21 and not 17 shows that the save
  // fails on the folder itself and not on an attempt to copy it.
  fs::create_directory(home.tracker());
  put_file(home.tracker() / "inside", "x");
  r = syncs::write_tracker_json(app.app(), state, "three");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(slurp(home.tracker() / "inside"), "x");
  // Covers both failed saves above, since neither may leave its pending file in the root.
  for (const auto& name : names_in(root)) EXPECT_FALSE(name.starts_with(".pending-")) << name;
}

TEST(TrackerDocument, SchemaVersionAndTaskCountReadTheTopLevelOnly) {
  struct Case {
    const char* text;
    std::uint64_t schema;
    std::uint64_t tasks;
  };
  // The first row counts five elements and ignores the inner "tasks". A schema version of 2^64 - 1
  // is accepted and one more gives 0, as do negative, fractional and text values. Of two schema
  // versions the last stands, but two "tasks" lists count 0. Trailing text, a missing brace, a
  // byte order mark or invalid UTF-8 void both numbers, even where the members themselves were
  // readable.
  const Case cases[] = {
      {R"({"schemaVersion":5,"tasks":[1,"a",{"tasks":[1,2]},[3,4],null]})", 5, 5},
      {R"({"schemaVersion":18446744073709551615})", 18446744073709551615ull, 0},
      {R"({"schemaVersion":18446744073709551616})", 0, 0},
      {R"({"schemaVersion":-1,"tasks":[]})", 0, 0},
      {R"({"schemaVersion":5.0,"tasks":{}})", 0, 0},
      {R"({"schemaVersion":"5","tasks":"abc"})", 0, 0},
      {R"({"nested":{"schemaVersion":5,"tasks":[1]}})", 0, 0},
      {R"([{"schemaVersion":5,"tasks":[1]}])", 0, 0},
      {R"({"schemaVersion":1,"schemaVersion":3})", 3, 0},
      {R"({"tasks":[1],"tasks":[1,2]})", 0, 0},
      {R"({"schemaVersion":5,"tasks":[1,2,3]} x)", 0, 0},
      {R"({"schemaVersion":5,"tasks":[1,2,3])", 0, 0},
      {"\xEF\xBB\xBF{\"schemaVersion\":5,\"tasks\":[1]}", 0, 0},
      {"{\"schemaVersion\":5,\"x\":\"\xff\",\"tasks\":[1]}", 0, 0},
      {" \n{\"tasks\":[[],[],{}],\"schemaVersion\":2}\n", 2, 3},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(syncs::schema_version(c.text), c.schema) << c.text;
    EXPECT_EQ(storage::count_tasks(c.text), c.tasks) << c.text;
  }
}

TEST(TrackerDocument, SyncMetaIsReadStrictly) {
  TempDir d;
  struct Case {
    std::string file;
    std::optional<std::string> want;
  };
  // The value may be any string, even one that is no time, because it is not parsed here. A
  // repeated key voids the file, unlike a repeated schema version, which takes the last value.
  const Case cases[] = {
      {R"({"lastSavedAt":"2025-03-01T14:05:09.481223+00:00"})", "2025-03-01T14:05:09.481223+00:00"},
      {R"( {"other":[1,{"lastSavedAt":1}],"lastSavedAt":"not a time"} )", "not a time"},
      {R"({"lastSavedAt":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"lastSavedAt":5})", std::nullopt},
      {R"({"lastSavedAt":"a","lastSavedAt":"b"})", std::nullopt},
      {R"({"lastSavedAt":"a"} x)", std::nullopt},
      {R"(["a"])", std::nullopt},
      {"no json", std::nullopt},
  };
  // A missing file gives the same answer as a broken one: no save time.
  EXPECT_EQ(syncs::read_sync_meta(d.path()), std::nullopt);
  for (const auto& c : cases) {
    put_file(d.path() / ".sync-meta.json", c.file);
    EXPECT_EQ(syncs::read_sync_meta(d.path()), c.want) << c.file;
  }
  // No value is written as an explicit null, which the third row above reads back as none.
  ASSERT_TRUE(syncs::write_sync_meta(d.path(), std::nullopt));
  EXPECT_EQ(slurp(d.path() / ".sync-meta.json"), R"({"lastSavedAt":null})");
}

// Eight threads share one SyncState and save six documents each. Which one ends up in the tracker
// is left open; what matters is that it is one complete version and not a mixture.
TEST(TrackerDocument, EightConcurrentWritersLeaveOneWholeVersion) {
  Home home;
  TestApp app;
  home.with_root();
  SyncState state;
  std::vector<std::string> versions;
  // The padding gives every document its own length, from 200000 characters for the first to
  // 206984 for the last, so bytes of two versions mixed together would match none of the 48. None
  // has a schema version, so no save can be refused as older.
  for (int w = 0; w < 8; ++w)
    for (int i = 0; i < 6; ++i)
      versions.push_back(
          json{{"writer", w}, {"i", i}, {"pad", std::string(200'000 + w * 997 + i, 'x')}}.dump());
  ASSERT_TRUE(syncs::write_tracker_json(app.app(), state, "start"));
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      // Writer w owns the six entries from w * 6 on; writer 3 in its round 2 saves versions[20].
      // The vector is complete before the threads start and is only read by them. The thread takes
      // w by copy because the loop goes on changing it.
      for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(syncs::write_tracker_json(app.app(), state, versions[w * 6 + i]));
    });
  for (auto& t : writers) t.join();
  const std::set<std::string> written(versions.begin(), versions.end());
  EXPECT_TRUE(written.contains(slurp(home.tracker())));
  // Writers see each other's files as outside changes; every copy kept is whole.
  for (const auto& n : names_in(home.backups())) {
    // The folder is listed unfiltered, so an unfinished file left by a thread fails here.
    ASSERT_TRUE(storage::is_conflict_name(n)) << n;
    const std::string copy = slurp(home.backups() / n);
    EXPECT_TRUE(copy == "start" || written.contains(copy)) << n;
  }
}

// Fills the folder past each limit, takes a snapshot and counts what is left. The old files are
// dated 2000, so today's snapshot is the newest daily one on whatever day the test runs.
TEST(TrackerBackups, DailySnapshotsOncePerDayAndPruning) {
  Home home;
  SyncState state;
  auto none = storage::write_daily_snapshot(state, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "storage root not set");
  const fs::path root = home.with_root();
  const fs::path b = home.backups();
  fs::create_directories(b);
  // Seven days plus today's make eight; seven stay, so 2000-01-01 is the one that goes.
  for (int d = 1; d <= 7; ++d) put_file(b / ("2000-01-0" + std::to_string(d) + ".json"), "{}");
  // Seconds 10 to 30 are 21 copies, and the _2 below makes 22. Twenty stay, so seconds 10 and 11
  // go and 12 becomes the oldest.
  for (int s = 10; s < 31; ++s)
    put_file(b / ("conflict-2000-01-01T00-00-" + std::to_string(s) + ".json"), "c");
  put_file(b / "conflict-2000-01-01T00-00-30_2.json", "newest conflict");
  // Twelve files, of which ten stay: 10 and 11 go.
  for (int s = 10; s < 22; ++s) put_file(b / ("unreadable-" + std::to_string(s) + ".json"), "u");
  // Near misses: a month of one digit, a suffix after .json, and a conflict name with another
  // ending. Pruning must leave whatever its name filters do not recognise.
  const std::vector<std::string> others = {"2025-3-01.json", "2025-03-01.json.bak", "notes.txt",
                                           "conflict-x.txt"};
  for (const auto& n : others) put_file(b / n, "keep");

  auto first = storage::write_daily_snapshot(state, R"({"tasks":[1]})");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  auto second = storage::write_daily_snapshot(state, "other");
  // The second call of the day answers false and does not store its text, which the check of
  // today's contents confirms below.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  auto daily = names_in(b, storage::is_daily_name);
  ASSERT_EQ(daily.size(), 7u);
  EXPECT_EQ(daily.front(), "2000-01-02.json");
  EXPECT_EQ(slurp(b / daily.back()), R"({"tasks":[1]})") << "today's stays as first written";
  auto conflicts = names_in(b, storage::is_conflict_name);
  ASSERT_EQ(conflicts.size(), 20u);
  EXPECT_EQ(conflicts.front(), "conflict-2000-01-01T00-00-12.json");
  EXPECT_EQ(conflicts.back(), "conflict-2000-01-01T00-00-30_2.json");
  auto unreadable = names_in(b, storage::is_unreadable_name);
  ASSERT_EQ(unreadable.size(), 10u);
  EXPECT_EQ(unreadable.front(), "unreadable-12.json");
  for (const auto& n : others) EXPECT_TRUE(fs::exists(b / n)) << n;
  // Dot names are looked for because a hidden temporary file would escape the filtered counts
  // above.
  for (const auto& n : names_in(b)) EXPECT_FALSE(n.starts_with(".")) << "left over: " << n;
}

TEST(TrackerBackups, SnapshotAskedForWithoutTextCopiesTheTrackerOnDisk) {
  Home home;
  TestApp app;
  const fs::path root = home.with_root();
  // An empty object carries no text, which is what makes the command take the tracker from disk.
  auto ask = [&] { return app.call("write_daily_snapshot", json::object()); };
  auto none = ask();
  EXPECT_FALSE(none.ok) << "no tracker file, nothing to copy";
  // A folder that exists but is empty is also accepted; what counts is that no snapshot was made.
  EXPECT_FALSE(fs::exists(home.backups()) && !names_in(home.backups()).empty());

  // The bytes on disk, exactly: no parse and no rewrite in between.
  const std::string text = "{\"schemaVersion\":19,\n \"tasks\":[{\"id\":\"т1\"},2,3]}";
  put_file(home.tracker(), text);
  auto first = ask();
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value, true);
  auto daily = names_in(home.backups(), storage::is_daily_name);
  ASSERT_EQ(daily.size(), 1u);
  EXPECT_EQ(slurp(home.backups() / daily[0]), text);
  put_file(home.tracker(), "{}");
  EXPECT_EQ(ask().value, false);
  EXPECT_EQ(slurp(home.backups() / daily[0]), text) << "today's stays as first written";

  // A split head is copied as it is; the listing counts the tasks of the part it names.
  fs::remove(home.backups() / daily[0]);
  fs::create_directories(root / "doc");
  put_file(root / "doc" / "a-manage-1.json", R"({"projects":[],"tasks":[1,2,3,4]})");
  // The head has no "tasks" of its own at the top level; its split section names the part
  // a-manage-1.json, which holds four. A listing that looked at the head alone would show 0.
  const std::string head =
      R"({"schemaVersion":20,"split":{"kind":"vorn-split","v":1,"keys":["tasks"],)"
      R"("areas":{"manage":"a-manage-1.json"},"docs":[]}})";
  put_file(home.tracker(), head);
  ASSERT_EQ(ask().value, true);
  EXPECT_EQ(slurp(home.backups() / daily[0]), head);
  auto list = app.call("list_backups", json::object());
  ASSERT_TRUE(list.ok) << list.value;
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["tasks"], 4);
}

TEST(TrackerBackups, CopiesOfOneSecondAreOrderedByTheirNumber) {
  // Sorting as text would put _10 before _2, so the number has to be compared as a number. It
  // matters only within one second: _99 of second 09 is still older than the unnumbered copy of
  // second 10.
  struct Case {
    const char* older;
    const char* newer;
  } cases[] = {
      {"conflict-2025-03-01T14-05-09.json", "conflict-2025-03-01T14-05-09_2.json"},
      {"conflict-2025-03-01T14-05-09_2.json", "conflict-2025-03-01T14-05-09_10.json"},
      {"conflict-2025-03-01T14-05-09_9.json", "conflict-2025-03-01T14-05-09_11.json"},
      {"conflict-2025-03-01T14-05-09_99.json", "conflict-2025-03-01T14-05-10.json"},
      {"unreadable-2025-03-01T14-05-09_12.json", "unreadable-2025-03-02T00-00-00.json"},
      {"2000-01-09.json", "2000-01-10.json"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(storage::copy_older(c.older, c.newer)) << c.older << " < " << c.newer;
    // The reverse must be false for the comparison to serve as a sort order.
    EXPECT_FALSE(storage::copy_older(c.newer, c.older)) << c.newer << " > " << c.older;
  }
}

TEST(TrackerBackups, PruningKeepsTheNewestCopiesOfOneSecond) {
  TempDir d;
  const fs::path b = d.path() / "backups";
  fs::create_directories(b);
  // With the 25 below there are 26 files and 20 stay. Six go: this one, the unnumbered copy of
  // second 09, and _2 to _5, which leaves _6 to _25.
  put_file(b / "conflict-2025-03-01T14-05-08.json", "earlier second");
  // 25 copies in one second, named as the program names them: no number, then _2 … _25.
  for (int i = 0; i < 25; ++i) {
    // The content is the number the file will get, 1 for the unnumbered one, so the last check can
    // tell that _25 really is the latest.
    put_file(d.path() / "pending", std::to_string(i + 1));
    ASSERT_TRUE(syncs::move_to_free_name(d.path() / "pending", b, "conflict-2025-03-01T14-05-09"));
  }
  storage::prune_newest(b, storage::is_conflict_name, storage::KEEP_CONFLICT);
  std::set<std::string> want;
  for (int n = 6; n <= 25; ++n)
    want.insert("conflict-2025-03-01T14-05-09_" + std::to_string(n) + ".json");
  auto left = names_in(b, storage::is_conflict_name);
  // Compared as sets because names_in sorts as text, where _10 comes before _6.
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), want);
  EXPECT_EQ(slurp(b / "conflict-2025-03-01T14-05-09_25.json"), "25");
}

TEST(TrackerBackups, ListingCountsTasksAndCachesBySizeAndTime) {
  Home home;
  TestApp app;
  EXPECT_EQ(app.call("list_backups").value, "storage root not set");
  const fs::path root = home.with_root();
  // A missing folder must list as an empty array and not as an error, unlike a missing root.
  fs::remove_all(home.backups());
  EXPECT_EQ(app.call("list_backups").value, json::array());
  const fs::path b = home.backups();
  fs::create_directories(b);
  put_file(b / "2025-03-01.json", R"({"tasks":[1,2,3]})");
  put_file(b / "conflict-2025-03-01T14-05-09.json", R"({"tasks":[1]})");
  // The doubled ending is stripped twice to give the date. Further down, a.json.bak is left out
  // because it does not end in .json, and folder.json is listed with 0 tasks although it cannot be
  // read as a file.
  put_file(b / "2025-02-28.json.json", R"({"tasks":[]})");
  put_file(b / "a.json.bak", R"({"tasks":[1]})");
  fs::create_directory(b / "folder.json");
  auto r = app.call("list_backups");
  ASSERT_TRUE(r.ok) << r.value;
  json want = json::array();
  for (auto [file, date, tasks] : std::initializer_list<std::tuple<const char*, const char*, int>>{
           {"2025-02-28.json.json", "2025-02-28", 0},
           {"2025-03-01.json", "2025-03-01", 3},
           {"conflict-2025-03-01T14-05-09.json", "conflict-2025-03-01T14-05-09", 1},
           {"folder.json", "folder", 0}})
    want.push_back(json{{"filename", file}, {"date", date}, {"tasks", tasks}});
  EXPECT_EQ(r.value, want);

  // Same size and time: the cached count stays; another size: counted again.
  const fs::path snap = b / "2025-03-01.json";
  struct stat st {};
  ASSERT_EQ(::stat(snap.c_str(), &st), 0);
  put_file(snap, R"({"tasks":[9,9,9]})");
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, snap.c_str(), times, 0), 0);
  EXPECT_EQ(storage::list_backups_in(snap).tasks, 3u);
  // Five bytes shorter than before, so the size alone shows the change even if the clock has not
  // visibly moved.
  put_file(snap, R"({"tasks":[]})");
  EXPECT_EQ(storage::list_backups_in(snap).tasks, 0u);
}

TEST(TrackerBackups, ReadBackupAndQuarantine) {
  Home home;
  // Asked before there is a root, so the answer shows that the name is judged first. Separators of
  // either kind are refused, and so are two dots in a row even inside a harmless-looking name.
  for (const char* name : {"../x.json", "a/b", "a\\b", "x..json", ""}) {
    EXPECT_EQ(storage::read_backup(name).error(), "имя снимка недопустимо") << name;
    EXPECT_EQ(storage::quarantine_tracker_json(name).error(), "имя снимка недопустимо") << name;
  }
  EXPECT_EQ(storage::read_backup("a.json").error(), "storage root not set");
  EXPECT_EQ(storage::quarantine_tracker_json("s").error(), "storage root not set");
  const fs::path root = home.with_root();
  fs::remove_all(home.backups());

  EXPECT_EQ(*storage::quarantine_tracker_json("s"), nullptr);
  // With no tracker there is nothing to move, and the answer is null without an error.
  EXPECT_FALSE(fs::exists(home.backups())) << "not created without a tracker";

  put_file(home.tracker(), "first");
  EXPECT_EQ(*storage::quarantine_tracker_json("2025-03-01"), "unreadable-2025-03-01.json");
  // The tracker is moved and not copied, so the next start finds none.
  EXPECT_FALSE(fs::exists(home.tracker()));
  put_file(home.tracker(), "second");
  // The same stamp twice must not overwrite the first file; numbering starts at _2, as for
  // conflict copies.
  EXPECT_EQ(*storage::quarantine_tracker_json("2025-03-01"), "unreadable-2025-03-01_2.json");
  EXPECT_EQ(*storage::read_backup("unreadable-2025-03-01.json"), "first");
  EXPECT_EQ(*storage::read_backup("unreadable-2025-03-01_2.json"), "second");

  EXPECT_EQ(storage::read_backup("missing.json").error(), "No such file or directory (os error 2)");
  // One byte that is not UTF-8: the backup exists and can be opened, but its content is refused
  // with the system's text for error 84.
  put_file(home.backups() / "bad.json", "\xff");
  EXPECT_EQ(storage::read_backup("bad.json").error(),
            "Invalid or incomplete multibyte or wide character (os error 84)");
}

TEST(ExternalBackups, StampDaysAndPruningByAge) {
  struct Case {
    const char* stamp;
    std::optional<std::int64_t> days_after_2025_03_01;
  };
  // A day up to 31 is accepted in any month and runs over into the next: 31 February 2025 is three
  // days past the 28th, so 3 March, two days after the base. In 2024 it is 2 March, 364 days
  // before it. Month 13 and day 32 give none. Plus signs and text after a further dash or
  // underscore are tolerated, but a letter directly after the day is not.
  const Case cases[] = {
      {"2025-03-01_1405", 0},
      {"2025-02-28_0000", -1},
      {"2025-02-31_0900", 2},  // 3 March
      {"2024-02-31", -364},    // 2 March in a leap year
      {"2024-03-01", -365},
      {"+2025-+03-+01-extra_x", 0},
      {"2025-13-01_0900", std::nullopt},
      {"2025-03-32", std::nullopt},
      {"2025-03", std::nullopt},
      {"backup", std::nullopt},
      {"2025-03-1a", std::nullopt},
      {"9223372036854775808-01-01", std::nullopt},
  };
  // Days are compared as distances from this date, so the table does not depend on where the count
  // begins.
  const auto base = storage::stamp_day("2025-03-01");
  ASSERT_TRUE(base);
  for (const auto& c : cases) {
    auto got = storage::stamp_day(c.stamp);
    ASSERT_EQ(got.has_value(), c.days_after_2025_03_01.has_value()) << c.stamp;
    if (got) {
      EXPECT_EQ(static_cast<std::int64_t>(*got - *base), *c.days_after_2025_03_01) << c.stamp;
    }
  }
  // The largest signed 64-bit year is accepted while one more is not. Its day count would not fit
  // in 64 bits, so only the presence of a value is checked.
  EXPECT_TRUE(storage::stamp_day("9223372036854775807-12-31"));
  // The count begins on 1 March of year 0, which puts the leap day at the end of each counted
  // year.
  EXPECT_EQ(static_cast<std::int64_t>(*storage::stamp_day("0000-03-01")), 0);

  TempDir d;
  const fs::path ours = d.path() / "VornRozirari-backups";
  const fs::path old = d.path() / "VornManager-backups";
  fs::create_directories(ours);
  fs::create_directories(old);
  // Relative to today (local), so the case holds on any date.
  auto day_name = [](int days_ago, const char* time) {
    std::time_t t = std::time(nullptr) - days_ago * 86400L;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string("tracker-") + buf + "_" + time + ".json";
  };
  // Chosen at the edges of their days: yesterday's first minute and the last minute of the day
  // before. Only the second is dropped, though the two are a minute apart, so age goes by calendar
  // day and not by hours.
  const std::string yesterday = day_name(1, "0000"), two_ago = day_name(2, "2359");
  for (const auto& n : {yesterday, two_ago, std::string("tracker-backup.json"),
                        std::string("tracker-2025-13-01_0900.json")})
    put_file(ours / n, "x");
  put_file(old / two_ago, "old");
  put_file(old / "tracker-1999-01-01_0000.json", "old");
  put_file(old / "other.json", "old");
  // A negative number of days to keep acts like one day here: yesterday's file stays and the one
  // before it goes.
  auto name = storage::write_external_backup(d.path().string(), "{\"v\":1}", -5);
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(slurp(ours / *name), "{\"v\":1}");
  // Names without a valid date have no age and are kept, however old the files may be.
  std::vector<std::string> kept{*name, "tracker-2025-13-01_0900.json", "tracker-backup.json",
                                yesterday};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(ours), kept);
  EXPECT_EQ(names_in(old).size(), 3u) << "the old folder is never pruned";

  auto listed = storage::list_external_backups(d.path().string());
  // The list joins both folders. The file of two days ago was pruned from the first and comes from
  // the old one; other.json is missing because it does not have the tracker- prefix. The order is
  // descending by name, so names that are not dates sort among the others as text.
  std::vector<std::string> want{*name,
                                yesterday,
                                two_ago,
                                "tracker-backup.json",
                                "tracker-2025-13-01_0900.json",
                                "tracker-1999-01-01_0000.json"};
  std::sort(want.begin(), want.end(), std::greater<>());
  EXPECT_EQ(listed, want);
  EXPECT_TRUE(storage::list_external_backups((d.path() / "none").string()).empty());

  // The same minute: one file holding the later text.
  auto again = storage::write_external_backup(d.path().string(), "{\"v\":2}", 30);
  ASSERT_TRUE(again);
  // The minute may turn between the two saves, which gives the second a name of its own; then
  // there is nothing to compare.
  if (*again == *name) {
    EXPECT_EQ(slurp(ours / *name), "{\"v\":2}");
  }
  // A plain file given as the target folder must fail with the system's text.
  put_file(d.path() / "file", "");
  EXPECT_EQ(storage::write_external_backup((d.path() / "file").string(), "{}", 1).error(),
            "Not a directory (os error 20)");
}

TEST(HubBackup, OneCopyPerCleanTag) {
  Home home;
  SyncState state;
  EXPECT_EQ(storage::hub_backup_once(state, "").error(), "storage root not set") << "root comes first";
  const fs::path root = home.with_root();
  // ASCII letters, digits and the dash stay; spaces, dots, underscores, slashes and letters
  // outside ASCII are dropped, which also keeps the tag from naming another folder.
  EXPECT_EQ(storage::clean_tag("Q3 final.2"), "Q3final2");
  EXPECT_EQ(storage::clean_tag("a_b/c-d ё"), "abc-d");
  // Tags with nothing left after cleaning are refused, since they would all share one file name.
  for (const char* tag : {"", "   ", "ёлка", "._/"})
    EXPECT_EQ(storage::hub_backup_once(state, tag).error(), "пустая метка копии") << tag;

  EXPECT_FALSE(*storage::hub_backup_once(state, "t"));
  EXPECT_FALSE(fs::exists(root / ".vorn")) << "nothing created without a tracker";

  put_file(home.tracker(), "first");
  put_file(root / ".vorn-part-leftover", "");
  EXPECT_TRUE(*storage::hub_backup_once(state, "Q3 final.2"));
  const fs::path copy = root / ".vorn" / "backup" / "tracker-Q3final2.json";
  EXPECT_EQ(slurp(copy), "first");
  // The finished copy must not leave its .part file beside it.
  EXPECT_FALSE(fs::exists(root / ".vorn" / "backup" / "tracker-Q3final2.json.part"));
  put_file(home.tracker(), "second, longer");
  // Cleans to the same tag as before, so the copy exists already: the answer is false and the
  // longer second text is not stored.
  EXPECT_FALSE(*storage::hub_backup_once(state, "Q3final2"));
  EXPECT_EQ(slurp(copy), "first");
  EXPECT_TRUE(*storage::hub_backup_once(state, "a.b"));
  // "a.b" was cleaned to "ab" above, so this is the same copy and is not made again.
  EXPECT_FALSE(*storage::hub_backup_once(state, "ab"));

  // A folder where the backup folder goes.
  fs::remove_all(root / ".vorn");
  // A plain file at .vorn means nothing can be created below it.
  put_file(root / ".vorn", "");
  EXPECT_EQ(storage::hub_backup_once(state, "x").error(),
            "папка копий не заводится: Not a directory (os error 20)");
}

// The write of a 20 MB document against Python writing, flushing and renaming the same bytes,
// target 1.2 times at most. A figure rather than a check, since a busy disk makes it noisy: run
// it on a quiet machine with --gtest_also_run_disabled_tests.
TEST(TrackerSpeed, DISABLED_TwentyMegabyteWriteAgainstPython) {
  Home home;
  TestApp app;
  const fs::path root = home.with_root();
  std::string doc = R"({"schemaVersion":3,"tasks":[)";
  // Items are appended as text until the document passes 20 million bytes, with a comma before
  // each but the first.
  for (int i = 0; doc.size() < 20'000'000; ++i)
    doc += (i ? "," : "") + json{{"id", i}, {"title", "задача " + std::to_string(i)}}.dump();
  doc += "]}";
  const fs::path bytes = home.dir() / "doc.json";
  put_file(bytes, doc);
  const fs::path script = home.dir() / "py_write.py";
  // Repeats write, flush, fsync and replace as often as its third argument says, then prints the
  // middle time in seconds.
  put_file(script, R"(import os, sys, time
data = open(sys.argv[1], "rb").read()
target = sys.argv[2]
best = []
for _ in range(int(sys.argv[3])):
    t0 = time.perf_counter()
    tmp = target + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, target)
    best.append(time.perf_counter() - t0)
best.sort()
print(best[len(best) // 2])
)");
  SyncState state;
  // Saved once before timing, so the measured saves replace an existing tracker that the state
  // already knows.
  ASSERT_TRUE(syncs::write_tracker_json(app.app(), state, doc));
  auto ours = [&] {
    std::vector<double> t;
    for (int i = 0; i < 5; ++i) {
      // Copied before the clock starts and then moved into the call, so the cost of duplicating 20
      // MB is not measured.
      std::string copy = doc;
      auto t0 = steady_clock::now();
      EXPECT_TRUE(syncs::write_tracker_json(app.app(), state, std::move(copy)));
      t.push_back(duration<double>(steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    // The middle of five, so one slow save does not decide the figure.
    return t[t.size() / 2];
  };
  auto python = [&] {
    const std::string cmd = "python3 " + script.string() + " " + bytes.string() + " " +
                            (home.dir() / "py.json").string() + " 5";
    FILE* p = ::popen(cmd.c_str(), "r");
    // Zeroed so that a failed read leaves an empty text, which atof turns into 0 while the
    // expectation reports the failure.
    char buf[64] = {};
    EXPECT_TRUE(p && std::fgets(buf, sizeof buf, p));
    if (p) ::pclose(p);
    return std::atof(buf);
  };
  std::vector<double> ratios;
  double best_ours = 1e9, best_py = 1e9;
  for (int round = 0; round < 5; ++round) {
    double a = ours(), b = python();
    best_ours = std::min(best_ours, a), best_py = std::min(best_py, b);
    // Both sides are timed right after each other within a round, so a disk that is busy for a
    // while weighs on both parts of the ratio.
    ratios.push_back(a / b);
  }
  std::sort(ratios.begin(), ratios.end());
  // The two times are the lowest round medians, but the ratio is the median over the rounds, so it
  // need not equal one time divided by the other. Index 2 is the middle of the five rounds and has
  // to follow their number.
  std::printf(
      "write_tracker_json 20 MB: %.1f ms, Python write+fsync+replace: %.1f ms, "
      "median ratio %.2f\n",
      best_ours * 1000, best_py * 1000, ratios[2]);
  EXPECT_EQ(slurp(home.tracker()), doc);
  EXPECT_LE(ratios[2], 1.2);
}

}  // namespace
