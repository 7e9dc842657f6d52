// The review store's in-memory rules and its checks on real files: failed saves, durations, a
// save racing a set-aside, the inbox merge, the containment test on a real tree, the local-state
// check against sha256sum, registry lookups, the walk of entries lying elsewhere, and the
// identifiers against CPython's SipHash.

#include "src/review/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "src/review/cache.h"
#include "src/review/folder.h"
#include "src/review/journal.h"
#include "src/review/registry.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using fb::json;
using testing_support::put_file;
using testing_support::slurp;
using testing_support::TempDir;

// Runs a command line through the shell and returns what it wrote to standard output. A failed
// popen gives an empty string and the exit status is dropped, so a caller has to check the text
// itself. The length check on the digest and the ASSERT on each parsed hash do that.
std::string run_command(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {};
  std::string out;
  // Output is appended by the count read, not as a C string, so zero bytes and output longer than
  // the buffer come through whole. A count of 0, at the end or on an error, ends the loop.
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

// ---- saving ----

fb::FbDirs dirs_at(const fs::path& root) {
  return fb::FbDirs{root, root / "files"};
}

// Gives the smallest upload journal the tests need. The identifier is fixed, so two calls give
// equal journals and a journal read back can be compared with a fresh one.
fb::Journal one_job() {
  fb::Journal j;
  fb::UpJob job;
  job.id = job.idem = "0f8fad5b-d9cb-469f-a165-70867728950e";
  job.kind = "version";
  j.ups.push_back(job);
  return j;
}

// A save that cannot be made says why and leaves the file that was there.
TEST(Store, SavesThatFailSaySoAndKeepTheOldFile) {
  TempDir tmp;
  const auto dirs = dirs_at(tmp.path());
  ASSERT_TRUE(fb::store::save_journal_in(dirs, one_job()));
  const std::string before = slurp(tmp.path() / "journal.json");
  fb::Journal broken = one_job();
  // The byte 0xff cannot occur anywhere in UTF-8, so this title has no JSON text and the save has
  // to fail. The error must name the encoding, and the earlier file must stay byte for byte.
  broken.ups[0].title = "cut\xff";
  auto saved = fb::store::save_journal_in(dirs, broken);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("UTF-8"), std::string::npos);
  EXPECT_EQ(slurp(tmp.path() / "journal.json"), before);
  // An engine folder that is a file.
  put_file(tmp.path() / "plain", "x");
  // The root given here is a regular file, so no registry file can be created beneath it and the
  // save must report an error.
  EXPECT_FALSE(fb::store::save_registry_in(dirs_at(tmp.path() / "plain"), fb::Registry{}));
}

// A duration that is not a finite number of seconds ≥ 0 is written as 0, never as the null the
// reader would refuse the whole journal for.
TEST(Store, PrepDurationsAlwaysReadBack) {
  TempDir tmp;
  const auto dirs = dirs_at(tmp.path());
  // The list holds NaN, both infinities, a negative number and negative zero, all of which must
  // come back as 0. The ordinary 2.5 shows that a valid duration is left alone.
  for (double dur : {std::nan(""), HUGE_VAL, -HUGE_VAL, -1.0, -0.0, 2.5}) {
    fb::Journal j = one_job();
    j.ups[0].prep = fb::Prep{"transcode", nullptr, dur, "/tmp/o.mp4", false};
    ASSERT_TRUE(fb::store::save_journal_in(dirs, j)) << dur;
    const fb::Journal back = fb::store::load_journal_in(dirs);
    ASSERT_EQ(back.ups.size(), 1u) << dur;
    EXPECT_EQ(back.ups[0].prep->dur, dur == 2.5 ? 2.5 : 0.0) << dur;
    // Negative zero compares equal to 0.0, so the check above would let it pass. Only the sign bit
    // shows that it was turned into plain zero.
    EXPECT_FALSE(std::signbit(back.ups[0].prep->dur)) << dur;
  }
}

// A reader that holds no engine lock finds a file that does not parse; before it sets the file
// aside a save puts a good one there. The good file stays and is what the reader returns.
TEST(Store, AReaderNeverSetsAsideAFileASaveHasJustReplaced) {
  TempDir tmp;
  const auto dirs = dirs_at(tmp.path());
  put_file(tmp.path() / "journal.json", "{\"ups\": [");
  int saves = 0;
  // The hook runs after the parse has failed and before the file is moved away, which makes the
  // race happen the same way on each run. The counter lets only the first call save, so a later
  // call of the hook changes nothing.
  fb::store::set_before_aside_for_test([&] {
    if (saves++ == 0) {
      ASSERT_TRUE(fb::store::save_journal_in(dirs, one_job()));
    }
  });
  const fb::Journal got = fb::store::load_journal_in(dirs);
  // The hook holds references to this test's locals, so it is cleared before they go out of scope.
  // The loads that follow also run without it.
  fb::store::set_before_aside_for_test({});
  EXPECT_EQ(got, one_job());
  EXPECT_EQ(fb::store::load_journal_in(dirs), one_job());
  // A set-aside copy or a leftover temporary file would appear here as a second name in the
  // folder.
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().filename(), "journal.json");
}

// ---- the inbox merge ----

struct MergeCase {
  // One row of the merge table. The JSON is kept as text so that a row reads like the stored file
  // and the server's answer, and it is parsed when the row runs.
  const char* name;
  const char* cached;    // threads by key, as cache.json holds them
  // Marks by thread key, each holding a time on the same scale as server_time. For a thread in the
  // answer, a mark at or after a nonzero server time clears the counters and stays. An older mark
  // is dropped and the server's counters stand.
  const char* seen;      // seen marks
  std::int64_t since;    // before the merge
  const char* incoming;  // the answer's threads
  // The new since is this time less 5, but not below 0: 1000 gives 995, 3 gives 0. The value 0 is
  // a case of its own: since keeps its old value, as with 77 in the first row, and the marks of
  // the threads in the answer are dropped.
  std::int64_t server_time;
  const char* want_threads;
  const char* want_seen;
  std::int64_t want_since;
};

// The cached side is an object keyed by thread id, while the answer's side below is an array. Both
// name thread 42, version 1 and answer 9, so only the status differs between them.
constexpr const char* SENT_42 =
    R"({"42":{"thread_id":42,"versions":[{"version_id":1,"answer":{"answer_id":9,"status":"sent"}}]}})";
constexpr const char* EXPIRED_42 =
    R"([{"thread_id":42,"versions":[{"version_id":1,"answer":{"answer_id":9,"status":"expired"}}]}])";
// The expected result when a cached "sent" meets an incoming "expired" for the same answer. It
// also serves as a cached state, to show that the flag survives a second merge.
constexpr const char* MISSED_42 =
    R"({"42":{"thread_id":42,"versions":[{"version_id":1,"answer":{"answer_id":9,"status":"expired","missed":true}}]}})";

const MergeCase MERGE_CASES[] = {
    {"server time 0 merges, keeps since, drops the marks of the threads it holds", R"({})",
     R"({"42":1000,"43":5})", 77, R"([{"thread_id":42,"unread_versions":2}])", 0,
     R"({"42":{"thread_id":42,"unread_versions":2}})", R"({"43":5})", 77},
    {"server time 3 sets since to 0", R"({})", R"({})", 77, R"([])", 3, R"({})", R"({})", 0},
    {"server time 5 sets since to 0", R"({})", R"({})", 77, R"([])", 5, R"({})", R"({})", 0},
    {"server time 1000 sets since to 995", R"({})", R"({})", 0, R"([])", 1000, R"({})", R"({})",
     995},
    {"thread ids 1.5, text, 2^63 and non-objects are skipped; 2^63-1 and -5 are kept", R"({})",
     R"({})", 0,
     R"([{"thread_id":1.5},{"thread_id":"42"},{"thread_id":9223372036854775808},5,"x",
         {"thread_id":9223372036854775807},{"thread_id":-5}])",
     0, R"({"-5":{"thread_id":-5},"9223372036854775807":{"thread_id":9223372036854775807}})",
     R"({})", 0},
    {"sent, then expired: missed", SENT_42, R"({})", 0, EXPIRED_42, 0, MISSED_42, R"({})", 0},
    {"marked missed, expired again: stays missed", MISSED_42, R"({})", 0, EXPIRED_42, 0, MISSED_42,
     R"({})", 0},
    {"a null missed is replaced", SENT_42, R"({})", 0,
     R"([{"thread_id":42,"versions":[{"version_id":1,"answer":{"answer_id":9,"status":"expired","missed":null}}]}])",
     0, MISSED_42, R"({})", 0},
    {"expired with missed false keeps false", SENT_42, R"({})", 0,
     R"([{"thread_id":42,"versions":[{"version_id":1,"answer":{"answer_id":9,"status":"expired","missed":false}}]}])",
     0,
     R"({"42":{"thread_id":42,"versions":[{"version_id":1,"answer":{"answer_id":9,"status":"expired","missed":false}}]}})",
     R"({})", 0},
    {"another status is never marked", SENT_42, R"({})", 0,
     R"([{"thread_id":42,"versions":[{"version_id":1,"answer":{"answer_id":9,"status":"downloaded"}}]}])",
     0,
     R"({"42":{"thread_id":42,"versions":[{"version_id":1,"answer":{"answer_id":9,"status":"downloaded"}}]}})",
     R"({})", 0},
    {"another answer id is not marked", SENT_42, R"({})", 0,
     R"([{"thread_id":42,"versions":[{"version_id":1,"answer":{"answer_id":8,"status":"expired"}}]}])",
     0,
     R"({"42":{"thread_id":42,"versions":[{"version_id":1,"answer":{"answer_id":8,"status":"expired"}}]}})",
     R"({})", 0},
    {"no version id matches the first cached version without a valid one",
     R"({"42":{"thread_id":42,"versions":[{"version_id":1,"answer":{"status":"expired"}},
                                          {"version_id":1.5,"answer":{"answer_id":9,"status":"sent"}}]}})",
     R"({})", 0, R"([{"thread_id":42,"versions":[{"answer":{"answer_id":9,"status":"expired"}}]}])",
     0,
     R"({"42":{"thread_id":42,"versions":[{"answer":{"answer_id":9,"status":"expired","missed":true}}]}})",
     R"({})", 0},
    {"that first cached version is not an object: nothing is marked",
     R"({"42":{"thread_id":42,"versions":["x",{"answer":{"answer_id":9,"status":"sent"}}]}})",
     R"({})", 0, R"([{"thread_id":42,"versions":[{"answer":{"answer_id":9,"status":"expired"}}]}])",
     0, R"({"42":{"thread_id":42,"versions":[{"answer":{"answer_id":9,"status":"expired"}}]}})",
     R"({})", 0},
    {"no cached thread: nothing is marked", R"({})", R"({})", 0, EXPIRED_42, 0,
     R"({"42":{"thread_id":42,"versions":[{"version_id":1,"answer":{"answer_id":9,"status":"expired"}}]}})",
     R"({})", 0},
    {"seen 1000, server 999: counters cleared, mark kept", R"({})", R"({"42":1000})", 0,
     R"([{"thread_id":42,"unread_versions":3,"unread_answers":1}])", 999,
     R"({"42":{"thread_id":42,"unread_versions":0,"unread_answers":0}})", R"({"42":1000})", 994},
    {"seen 1000, server 1000: counters cleared, mark kept", R"({})", R"({"42":1000})", 0,
     R"([{"thread_id":42,"unread_versions":3,"unread_answers":1}])", 1000,
     R"({"42":{"thread_id":42,"unread_versions":0,"unread_answers":0}})", R"({"42":1000})", 995},
    {"seen 1000, server 1001: the server's counters, mark gone", R"({})", R"({"42":1000})", 0,
     R"([{"thread_id":42,"unread_versions":3,"unread_answers":1}])", 1001,
     R"({"42":{"thread_id":42,"unread_versions":3,"unread_answers":1}})", R"({})", 996},
    {"a thread the answer does not hold stays cached", R"({"7":{"thread_id":7,"x":1}})", R"({})", 0,
     R"([{"thread_id":8}])", 0, R"({"7":{"thread_id":7,"x":1},"8":{"thread_id":8}})", R"({})", 0},
};

// Fills a cache from each row, merges once and compares threads, marks and since. The checks are
// EXPECTs, so a failing row does not stop the later ones, and the trace names the row.
TEST(Cache, MergeInboxFollowsTheServerWithLocalMarks) {
  for (const MergeCase& c : MERGE_CASES) {
    SCOPED_TRACE(c.name);
    fb::Cache cache;
    // The result of items() refers to the object it is called on, so both parsed documents are
    // kept in named variables that outlive the loops.
    const json cached = json::parse(c.cached), seen_before = json::parse(c.seen);
    for (const auto& [k, v] : cached.items()) cache.threads[k] = v;
    for (const auto& [k, v] : seen_before.items()) cache.seen[k] = v.get<std::int64_t>();
    cache.since = c.since;
    std::vector<json> incoming;
    for (const json& t : json::parse(c.incoming)) incoming.push_back(t);
    cache.merge_inbox(incoming, c.server_time);
    // The map is turned back into a JSON object so that the comparison is by value. Spacing and
    // key order in the expected text do not matter.
    json threads = json::object();
    for (const auto& [k, v] : cache.threads) threads[k] = v;
    EXPECT_EQ(threads, json::parse(c.want_threads)) << threads.dump();
    json seen = json::object();
    for (const auto& [k, v] : cache.seen) seen[k] = v;
    EXPECT_EQ(seen, json::parse(c.want_seen));
    EXPECT_EQ(cache.since, c.want_since);
  }
}

TEST(Cache, InboxThreadsComeInByteOrderOfTheirKeys) {
  fb::Cache cache;
  // Keys are compared as text. "-1" comes first because '-' sorts before the digits, and "10"
  // precedes "9" because '1' sorts before '9'. Numeric order would give -1, 9, 10.
  cache.merge_inbox({json{{"thread_id", 9}}, json{{"thread_id", 10}}, json{{"thread_id", -1}}}, 0);
  std::vector<std::int64_t> ids;
  for (const json& t : cache.inbox_threads()) ids.push_back(t["thread_id"].get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{-1, 10, 9}));
}

// A counter that is absent is not added and a null one stays null, while a value of the wrong
// type, such as "x", becomes 0. A document that is not an object passes through unchanged.
TEST(Cache, ClearUnreadSetsOnlyCountersThatHoldAValue) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"unread_versions":null})", R"({"unread_versions":null})"},
      {R"({"unread_versions":3,"unread_answers":2,"x":1})",
       R"({"unread_versions":0,"unread_answers":0,"x":1})"},
      {R"({"unread_answers":"x"})", R"({"unread_answers":0})"},
      {R"({})", R"({})"},
      {R"([1,2])", R"([1,2])"},
  };
  for (const auto& [before, after] : cases) {
    json thread = json::parse(before);
    fb::store::clear_unread(thread);
    EXPECT_EQ(thread, json::parse(after)) << before;
  }
}

// ---- containment on a real tree ----

TEST(Folder, IsInsideComparesRealPlacesExactly) {
  TempDir tmp;
  // The temporary folder may itself be reached through a link. Starting from its canonical path
  // leaves the link made below as the only one that plays a part in the results.
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "files" / "sub");
  // This folder differs from the first only in case, and the next one only by an added letter.
  // They expose a comparison that folds case or that matches a bare text prefix without a
  // separator.
  fs::create_directories(base / "Files");
  fs::create_directories(base / "filesx");
  fs::create_symlink(base / "files" / "sub", base / "link");
  const std::string b = base.native();
  // A relative name that exists nowhere, compared as given.
  const std::string nope = "nope-" + std::to_string(::getpid());
  struct Case {
    std::string path, folder;
    bool inside;
  };
  // Places are compared after links and dots are resolved, even where the last parts do not exist
  // yet. For example, link/clip.mov becomes files/sub/clip.mov and is inside, while
  // files/sub/../../other/x becomes other/x and is not. A folder is not inside itself, whether it
  // is named with a trailing slash or through a link.
  const Case cases[] = {
      {b + "/files/sub/a.mov", b + "/files", true},
      {b + "/files/new/deeper/x.mov", b + "/files", true},
      {b + "//files/./sub/x", b + "/files/", true},
      {b + "/link/clip.mov", b + "/files", true},
      {b + "/link", b + "/files/sub", false},
      {b + "/files", b + "/files", false},
      {b + "/files/", b + "/files", false},
      {b + "/filesx/y", b + "/files", false},
      {b + "/Files/x", b + "/files", false},
      {b + "/files/x", b + "/Files", false},
      {b + "/files/sub/../../other/x", b + "/files", false},
      {nope + "/x", nope, true},
      {nope + "/x", nope + "/x", false},
      {nope + "x/y", nope, false},
      {"/Users/a/Files/x.mov", "/users/A/files", false},
      {"/Users/a/Files", "/Users/a/Files", false},
      {"/Users/a/Filesx/y", "/Users/a/Files", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fb::folder::is_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

// Sets only the folder and the recorded state. The remaining fields keep their defaults, and a
// test that needs files or a kind adds them afterwards.
fb::RegEntry entry_at(std::string dir, fb::LocalState local = fb::LocalState::Ok) {
  fb::RegEntry e;
  e.dir = std::move(dir);
  e.local = local;
  return e;
}

// The walk yields the keys of entries whose state is Ok, whose folder is not empty and whose
// folder is not inside the given one. Here v:1 drops out as inside, v:2 as missing and v:3 for its
// empty folder. v:4 is the folder itself, which does not count as inside, so it is yielded. The
// keys come in map order.
TEST(Folder, EntriesInsideWalksTheIntactEntriesThatLieElsewhere) {
  TempDir tmp;
  const fs::path files = fs::canonical(tmp.path()) / "files";
  fs::create_directories(files / "12");
  std::map<std::string, fb::RegEntry> items;
  items["a:1"] = entry_at("/elsewhere/a1");
  items["v:1"] = entry_at((files / "12" / "v1").native());
  items["v:2"] = entry_at("/elsewhere/v2", fb::LocalState::Missing);
  items["v:3"] = entry_at("");
  items["v:4"] = entry_at(files.native());
  items["v:5"] = entry_at("/elsewhere/v5");
  auto walk = fb::folder::entries_inside(items, files);
  std::vector<std::string> keys;
  while (auto key = walk.next()) keys.push_back(*key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a:1", "v:4", "v:5"}));
  // The loop has already received one empty result. Asking again checks that a finished walk stays
  // finished.
  EXPECT_FALSE(walk.next());
}

// ---- the local state of received entries ----

std::string sha256sum(const fs::path& p) {
  // The tool prints 64 hex digits before the file name, so the first 64 characters are the digest.
  // The quotes keep a path with spaces as one argument. If the command fails the result is empty.
  return run_command("sha256sum '" + p.native() + "'").substr(0, 64);
}

TEST(Registry, LocalStateOfChecksFilesAsSha256sumSeesThem) {
  TempDir tmp;
  const fs::path a = tmp.path() / "a.mov", b = tmp.path() / "b.png";
  put_file(a, std::string(5000, 'a'));
  put_file(b, "picture");
  const std::string sa = sha256sum(a), sb = sha256sum(b);
  // Without this check a missing tool would give empty digests. An empty digest means that the
  // content is not compared, so the intact case would pass without testing anything.
  ASSERT_EQ(sa.size(), 64u);
  fs::create_directories(tmp.path() / "dir");
  fs::create_symlink(b, tmp.path() / "to-b");
  // This file has 4999 letters and one different last byte, 5000 bytes in all like a.mov. Only the
  // digest can tell the two apart.
  put_file(tmp.path() / "same-size", std::string(4999, 'a') + "b");
  auto file = [](const fs::path& p, std::uint64_t size, std::string sha) {
    fb::RegFile f;
    f.name = p.filename();
    f.path = p.native();
    f.size = size;
    f.sha256 = std::move(sha);
    return f;
  };
  // Digests are compared without regard to letter case, so a recorded upper-case one must still
  // match. The cast to unsigned char is needed because toupper is undefined for negative values.
  std::string upper = sa;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  using fb::LocalState;
  struct Case {
    const char* name;
    std::vector<fb::RegFile> files;
    // The state recorded before the check. The two fields below are what a Quick and a Deep check
    // must return for it.
    LocalState local;
    LocalState quick, deep;
  };
  // Quick looks at whether each path leads, through links if need be, to a regular file of the
  // recorded size. Deep also compares the digest when one is recorded, so a digest of 63 letters
  // fails only there. One bad file makes the whole entry Missing. A recorded Missing can return to
  // Ok, and does so for an entry with no files, but Gone is final even when the files are back.
  const Case cases[] = {
      {"intact",
       {file(a, 5000, sa), file(b, 7, sb)},
       LocalState::Ok,
       LocalState::Ok,
       LocalState::Ok},
      {"upper-case digest", {file(a, 5000, upper)}, LocalState::Ok, LocalState::Ok, LocalState::Ok},
      {"same size, other content",
       {file(tmp.path() / "same-size", 5000, sa)},
       LocalState::Ok,
       LocalState::Ok,
       LocalState::Missing},
      {"other size", {file(a, 4999, sa)}, LocalState::Ok, LocalState::Missing, LocalState::Missing},
      {"the second file gone",
       {file(a, 5000, sa), file(tmp.path() / "gone", 1, "")},
       LocalState::Ok,
       LocalState::Missing,
       LocalState::Missing},
      {"a folder",
       {file(tmp.path() / "dir", 0, "")},
       LocalState::Ok,
       LocalState::Missing,
       LocalState::Missing},
      {"a link to the file",
       {file(tmp.path() / "to-b", 7, sb)},
       LocalState::Ok,
       LocalState::Ok,
       LocalState::Ok},
      {"no digest recorded",
       {file(tmp.path() / "same-size", 5000, "")},
       LocalState::Ok,
       LocalState::Ok,
       LocalState::Ok},
      {"a digest one letter short",
       {file(a, 5000, sa.substr(0, 63))},
       LocalState::Ok,
       LocalState::Ok,
       LocalState::Missing},
      {"no files", {}, LocalState::Missing, LocalState::Ok, LocalState::Ok},
      {"gone stays gone with its files back",
       {file(a, 5000, sa)},
       LocalState::Gone,
       LocalState::Gone,
       LocalState::Gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fb::RegEntry e = entry_at(tmp.path().native(), c.local);
    e.files = c.files;
    EXPECT_EQ(fb::store::local_state_of(e, fb::Check::Quick), c.quick);
    EXPECT_EQ(fb::store::local_state_of(e, fb::Check::Deep), c.deep);
  }
  // Root can read a file whatever its mode bits say, so taking the permissions away would prove
  // nothing there and this part is skipped.
  if (::geteuid() != 0) {
    // A file that cannot be read has no digest.
    ::chmod(a.c_str(), 0);
    fb::RegEntry e = entry_at(tmp.path().native());
    e.files = {file(a, 5000, sa)};
    // Size and type can be read without permission to open the file, so Quick still finds it in
    // place. Deep has to read the content and reports it as Missing.
    EXPECT_EQ(fb::store::local_state_of(e, fb::Check::Quick), LocalState::Ok);
    EXPECT_EQ(fb::store::local_state_of(e, fb::Check::Deep), LocalState::Missing);
    ::chmod(a.c_str(), 0644);
  }
}

// A key is "v:" for a version or "a:" for an answer, followed by the signed decimal id. The same
// number can therefore stand for two entries, as 12 does here.
TEST(Registry, GetLooksUpTheKeyAlone) {
  fb::Registry r;
  r.items["v:12"] = entry_at("v12");
  r.items["v:12"].kind = fb::DlKind::Answer;  // the key decides, not the entry's own kind
  r.items["a:12"] = entry_at("a12");
  r.items["v:-5"] = entry_at("v-5");
  struct Case {
    fb::DlKind kind;
    std::int64_t id;
    const char* dir;  // nullptr: none
  };
  const Case cases[] = {{fb::DlKind::Version, 12, "v12"},
                        {fb::DlKind::Answer, 12, "a12"},
                        {fb::DlKind::Version, 13, nullptr},
                        {fb::DlKind::Version, -5, "v-5"},
                        {fb::DlKind::Answer, -5, nullptr}};
  for (const Case& c : cases) {
    // The lookup goes through a const registry, so it cannot add an entry for an absent key and
    // has to answer with null.
    const fb::RegEntry* e = std::as_const(r).get(c.kind, c.id);
    if (!c.dir) {
      EXPECT_EQ(e, nullptr) << c.id;
      continue;
    }
    // ASSERT ends the test here, before the next line would follow a null pointer.
    ASSERT_NE(e, nullptr) << c.id;
    EXPECT_EQ(e->dir, c.dir);
  }
}

// ---- identifiers ----

bool uuid_form(const std::string& s) {
  // The length is checked first, so the loop and the fixed positions 14 and 19 at the end stay
  // within the string.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Comparing the two conditions catches both a missing dash at one of the four places and a
    // stray dash anywhere else.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  // Position 14 holds the version digit, 4. Position 19 holds the variant, whose top two bits are
  // 10, which leaves 8, 9, a or b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(Uuid, HundredThousandFromFourThreadsAreUniqueAndOfTheForm) {
  // The four lists are made before any thread starts and the outer vector does not grow, so each
  // thread's reference stays valid. Each thread appends to its own list, so no lock is needed.
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made)
    threads.emplace_back([&list] {
      for (int i = 0; i < 25000; ++i) list.push_back(fb::store::new_uuid());
    });
  // All threads are joined before the lists are read. Reading earlier would race with the appends.
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : made)
    for (const std::string& u : list) {
      ASSERT_TRUE(uuid_form(u)) << u;
      all.insert(u);
    }
  // The set drops duplicates, so its size equals 4 × 25000 only if no identifier came twice,
  // within a thread or across threads.
  EXPECT_EQ(all.size(), 100000u);
}

TEST(Uuid, TheSameKeysGiveNewTextsAsTheCounterMovesOn) {
  fb::store::set_thread_keys_for_test(5, 6);
  const std::string a = fb::store::new_uuid();
  // The keys are set back to the same pair, so a generator that depended on them alone would
  // repeat the first identifier.
  fb::store::set_thread_keys_for_test(5, 6);
  EXPECT_NE(fb::store::new_uuid(), a);
  // The second hash of one id takes the next k0: the same input gives another value.
  EXPECT_NE(fb::store::uuid_hash(5, 6, 1, 2, 3, 0), fb::store::uuid_hash(6, 6, 1, 2, 3, 0));
}

TEST(Uuid, TextSetsTheVersionAndVariantBits) {
  // With all bits clear, only the fixed bits show, as 4 and 8. With all bits set, the version
  // digit is still 4 and the variant byte becomes bf, since its top two bits are forced to 10.
  EXPECT_EQ(fb::store::uuid_text(0, 0), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(fb::store::uuid_text(~0ULL, ~0ULL), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // Bytes in little-endian order of each hash.
  EXPECT_EQ(fb::store::uuid_text(0x0807060504030201ULL, 0x100f0e0d0c0b0a09ULL),
            "01020304-0506-4708-890a-0b0c0d0e0f10");
}

// CPython 3.11 hashes bytes with SipHash-1-3 (empty input excepted: 0 by its own rule). With
// PYTHONHASHSEED=0 its key is (0, 0); another seed fills the key bytes from its LCG.
std::pair<std::uint64_t, std::uint64_t> python_key(std::uint32_t seed) {
  std::uint8_t bytes[16];
  std::uint32_t x = seed;
  for (std::uint8_t& b : bytes) {
    // The arithmetic wraps modulo 2^32, and each step gives bits 16 to 23 as one key byte. From
    // seed 1 the first step gives 2745024, whose byte is 41. Seed 0 would not give zero bytes
    // here, so the caller has to use the key (0, 0) for it.
    x = x * 214013u + 2531011u;
    b = static_cast<std::uint8_t>((x >> 16) & 0xff);
  }
  std::uint64_t k0 = 0, k1 = 0;
  for (int i = 0; i < 8; ++i) {
    // The first eight bytes form k0 and the last eight form k1, each with its lowest byte first,
    // as SipHash reads its key.
    k0 |= std::uint64_t{bytes[i]} << (8 * i);
    k1 |= std::uint64_t{bytes[8 + i]} << (8 * i);
  }
  return {k0, k1};
}

TEST(Uuid, HashesEqualCPythonsSipHashOfTheSameBytes) {
  struct Input {
    unsigned __int128 nanos;
    std::uint64_t counter;
    std::uint32_t pid;
    std::uint64_t salt;
  };
  // The last row puts bits above the low 64 of the time and sets each bit of the counter and pid,
  // so a field cut short or sign-extended would change the hash.
  const Input inputs[] = {{0, 0, 0, 0},
                          {1, 0, 1, 1},
                          {static_cast<unsigned __int128>(1735689600123456789ULL), 7, 4242, 0},
                          {(static_cast<unsigned __int128>(5) << 64) | 3, ~0ULL, 0xFFFFFFFFu, 1}};
  // Python reads its hash seed at start-up, so each seed needs a process of its own. One process
  // hashes all the inputs and prints one number per line, in the same order.
  for (std::uint32_t seed : {0u, 1u, 12345u}) {
    SCOPED_TRACE(seed);
    std::ostringstream script;
    // Python's hash is a signed number, and the mask turns it into the unsigned 64-bit value that
    // is compared. The script is passed to the shell in single quotes, so it must not contain one.
    script << "import sys\nfor h in sys.argv[1:]: print(hash(bytes.fromhex(h)) & (2**64 - 1))\n";
    std::string args;
    for (const Input& in : inputs) {
      std::string hex;
      // Writes the value's lowest byte first, and within a byte the high digit first. The pid 4242
      // is 0x1092 and becomes "92100000".
      auto put = [&hex](unsigned __int128 v, int bytes) {
        static constexpr char H[] = "0123456789abcdef";
        for (int i = 0; i < bytes; ++i, v >>= 8) {
          hex += H[(v >> 4) & 15];
          hex += H[v & 15];
        }
      };
      // The order and widths must match the bytes that uuid_hash takes in: 16, 8, 4 and 8, or 36
      // in all. That is four full 8-byte words and a half-filled last one, so the handling of the
      // tail is tested too.
      put(in.nanos, 16);
      put(in.counter, 8);
      put(in.pid, 4);
      put(in.salt, 8);
      args += " " + hex;
    }
    std::istringstream got(run_command("PYTHONHASHSEED=" + std::to_string(seed) + " python3 -c '" +
                                       script.str() + "'" + args));
    const auto [k0, k1] = python_key(seed);
    for (const Input& in : inputs) {
      std::uint64_t python = 0;
      // If python3 is absent or stops early there is no number to read, and the test fails here
      // instead of comparing with the initial 0.
      ASSERT_TRUE(got >> python);
      EXPECT_EQ(
          fb::store::uuid_hash(seed ? k0 : 0, seed ? k1 : 0, in.nanos, in.counter, in.pid, in.salt),
          python);
    }
  }
}

}  // namespace
