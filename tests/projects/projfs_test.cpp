/*
 * Exercises the project file layer on real temporary folders, and its timing rules with times
 * passed in by hand, so that no test has to sleep. The own-write table decides which watch events
 * are the program's own echo; on_watch_event drops those, queues the rest in a pending list and
 * wakes the reader. Further tests cover link files, free names under competing writers, walks over
 * linked folders, and the tree watcher polled directly. Two tests write to the one process-wide
 * own-write table, so each keeps to paths of its own.
 */
#include "src/projects/projfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/files/upload.h"
#include "src/projects/projmedia.h"
#include "src/projects/watcher.h"
#include "tests/support/test_app.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::slurp;
using testing_support::TempDir;

namespace {

// Leaves exactly one byte, replacing earlier content; the size check in FreeNames counts on that.
// The stream is a temporary, so the file is closed before the function returns.
void touch(const fs::path& p) {
  std::ofstream(p) << "x";
}

}  // namespace

TEST(OwnWrites, QuietForOneSecondAndForgottenAfterFive) {
  projfs::OwnWrites table;
  const auto t0 = projfs::OwnWrites::Clock::time_point{} + 100s;
  table.note("/p/a", t0);
  EXPECT_TRUE(table.is_echo("/p/a", t0));
  EXPECT_TRUE(table.is_echo("/p/a", t0 + 999ms));
  // The quiet second is half open: 999 ms after the note is still an echo, 1000 ms is not.
  EXPECT_FALSE(table.is_echo("/p/a", t0 + 1000ms));
  EXPECT_FALSE(table.is_echo("/p/b", t0));
  // A note read before another thread's clock read (a note "from the future") still counts.
  EXPECT_TRUE(table.is_echo("/p/a", t0 - 10ms));
  // A newer note of the same path starts its second again.
  table.note("/p/a", t0 + 3s);
  EXPECT_TRUE(table.is_echo("/p/a", t0 + 3500ms));
  // Each note drops those 5 s old or older.
  table.note("/p/c", t0 + 7999ms);
  // At t0 + 7999 ms the /p/a note from t0 + 3 s is 4999 ms old and stays beside /p/c. One
  // millisecond later it is exactly 5 s old and goes, while /p/c is merely renewed.
  EXPECT_EQ(table.size(), 2u);
  table.note("/p/c", t0 + 8s);
  EXPECT_EQ(table.size(), 1u);
  // Keys are normalised, so differently spelt forms of one path meet in the same entry.
  EXPECT_EQ(projfs::own_write_key("/p//q/./r/"), "/p/q/r");
  // A held key stays an echo, and is not dropped for its age, until it is noted again.
  table.hold("/p/held");
  table.note("/p/c", t0 + 1h);
  EXPECT_TRUE(table.is_echo("/p/held", t0 + 1h));
  // Noting a held key turns it back into a plain note, with the usual one second counted from that
  // time.
  table.note("/p/held", t0 + 2h);
  EXPECT_TRUE(table.is_echo("/p/held", t0 + 2h + 999ms));
  EXPECT_FALSE(table.is_echo("/p/held", t0 + 2h + 1s));
}

// What an operation notes stays quiet however long its copies and flushes take, and gets a
// fresh second once it ends; a nested operation neither ends it early nor keeps it on.
TEST(OwnWrites, AnOperationHoldsItsNotesUntilItEnds) {
  using Clock = projfs::OwnWrites::Clock;
  // The same table that note_own_write fills, shared by the whole process.
  auto& table = projfs::own_writes();
  {
    projfs::OwnWriteScope outer;
    projfs::note_own_write("/scope/part.vornpart");
    {
      projfs::OwnWriteScope inner;
      projfs::note_own_write("/scope/inner");
    }
    // Asked an hour ahead, a plain note would have run out long ago, so a yes here can come only
    // from the hold.
    EXPECT_TRUE(table.is_echo("/scope/part.vornpart", Clock::now() + 1h));
    EXPECT_TRUE(table.is_echo("/scope/inner", Clock::now() + 1h)) << "the inner end let it go";
  }
  // Read after the outer scope has closed, so the fresh second began no later than this and is
  // over at ended + 1s.
  const auto ended = Clock::now();
  for (const char* key : {"/scope/part.vornpart", "/scope/inner"})
    EXPECT_FALSE(table.is_echo(key, ended + 1s)) << key << " still held";
  // Outside an operation a note is the plain one.
  projfs::note_own_write("/scope/plain");
  EXPECT_FALSE(table.is_echo("/scope/plain", Clock::now() + 1s));
}

TEST(WatchEvents, OwnWritesDroppedDuplicatesOnceOneWakeUpPerBatch) {
  projfs::PendingChanges pending;
  projfs::WakeChannel wake;
  // The doubled slash differs from the event's spelling on purpose: the match has to go through
  // the normalised key.
  projfs::note_own_write("/own//echo.png");
  projfs::on_watch_event({"/own/echo.png"}, wake, pending);
  EXPECT_TRUE(pending.take().empty()) << "the program's own write is no change";
  projfs::on_watch_event({"/w/a", "/w/b", "/w/a", std::string("/w/\xff")}, wake, pending);
  projfs::on_watch_event({"/w/b", "/w/c"}, wake, pending);
  // Order of first arrival is kept, and the invalid UTF-8 byte 0xFF comes out as U+FFFD. The
  // second batch found the list not empty, so it added /w/c without a wake-up. Taking the list
  // empties it, which lets the next event wake again.
  EXPECT_EQ(pending.take(), (std::vector<std::string>{"/w/a", "/w/b", "/w/\xEF\xBF\xBD", "/w/c"}));
  projfs::on_watch_event({"/w/a"}, wake, pending);
  wake.close();
  // Two steps from empty to not empty: two wake-ups, then the closed channel ends the wait.
  EXPECT_TRUE(wake.wait());
  // Wake-ups sent before close() are still delivered. Without the close, the third wait would have
  // nothing to end it.
  EXPECT_TRUE(wake.wait());
  EXPECT_FALSE(wake.wait());
  EXPECT_EQ(pending.take(), std::vector<std::string>{"/w/a"});
}

TEST(LinkFiles, WrittenTextAndWhatReadsAsALink) {
  EXPECT_EQ(projfs::link_text("/a/b/clip \"1\".mov"),
            "{\n  \"target\": \"/a/b/clip \\\"1\\\".mov\",\n  \"kind\": \"vorn-link/1\"\n}");
  struct Case {
    const char* text;
    bool link;
  };
  // A link is an object with string members target and kind, or an array of exactly two strings.
  // Member order, unknown members and the value of kind do not matter; a repeated member or text
  // after the value makes it no link.
  const Case cases[] = {
      {"{\"target\": \"/x\", \"kind\": \"vorn-link/1\"}", true},
      {"  {\"kind\": \"other\", \"target\": \"/x\", \"extra\": 5}\n", true},
      {"[\"/x\", \"vorn-link/1\"]", true},
      {"{\"target\": \"/x\"}", false},
      {"{\"target\": \"/x\", \"kind\": 1}", false},
      {"{\"target\": \"/x\", \"target\": \"/y\", \"kind\": \"k\"}", false},
      {"{\"target\": \"/x\", \"kind\": \"k\"} x", false},
      {"[\"/x\"]", false},
      {"[\"/x\", \"k\", \"more\"]", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = projfs::parse_link(c.text);
    EXPECT_EQ(got.has_value(), c.link) << c.text;
    if (got) {
      EXPECT_EQ(got->target, "/x") << c.text;
    }
  }
  TempDir d;
  // Each file holds valid link text, so the name alone decides: the extension must match in lower
  // case and have a stem before it.
  for (const char* name : {"x.vornlink", "x.VORNLINK", ".vornlink", "x.vornlink.bak"})
    std::ofstream(d.path() / name) << "{\"target\": \"/x\", \"kind\": \"k\"}";
  EXPECT_TRUE(projfs::resolve_link(d.path() / "x.vornlink"));
  for (const char* name : {"x.VORNLINK", ".vornlink", "x.vornlink.bak"})
    EXPECT_FALSE(projfs::resolve_link(d.path() / name)) << name;
}

TEST(FreeNames, NumberBeforeTheExtension) {
  // The number goes before the last extension only, and a leading dot does not start one. An empty
  // name becomes "file" once it is numbered.
  const std::pair<const char*, const char*> cases[] = {
      {"report", "report (2)"},     {"a.png", "a (2).png"}, {".env", ".env (2)"},
      {"a.tar.gz", "a.tar (2).gz"}, {"", "file (2)"},       {"x.", "x (2)."},
  };
  for (auto [name, second] : cases) {
    EXPECT_EQ(upload::numbered_name(name, 1), name);
    EXPECT_EQ(upload::numbered_name(name, 2), second) << name;
  }
  TempDir d;
  touch(d.path() / "report");
  touch(d.path() / "report (2)");
  EXPECT_EQ(projfs::free_path_in(d.path(), "report"), d.path() / "report (3)");
  // The file holds one byte, so size 1 matches and size 2 does not.
  EXPECT_EQ(projfs::same_file_in(d.path(), "report", 1), d.path() / "report");
  EXPECT_FALSE(projfs::same_file_in(d.path(), "report", 2));
}

TEST(FreshWrites, ConcurrentWritersNeverShareANameAndLeaveNoTemporaryFile) {
  TempDir d;
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::vector<std::pair<fs::path, std::string>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread appends only to its own slot of got, which was sized beforehand, so no lock is
      // needed. A failed ASSERT leaves just this lambda, and the missing files then show up in the
      // counts below.
      for (int i = 0; i < kEach; ++i) {
        std::string bytes = "writer " + std::to_string(t) + " piece " + std::to_string(i);
        auto path = projfs::write_fresh(d.path(), "same.bin", bytes);
        ASSERT_TRUE(path) << path.error();
        got[t].emplace_back(*path, bytes);
      }
    });
  for (auto& th : threads) th.join();
  std::set<fs::path> names;
  for (const auto& list : got)
    for (const auto& [path, bytes] : list) {
      names.insert(path);
      EXPECT_EQ(slurp(path), bytes);
    }
  // 8 writers times 40 pieces must give 320 distinct names. The directory holding the same number
  // of entries shows that no temporary file stayed behind.
  EXPECT_EQ(names.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()),
            kThreads * kEach);
}

TEST(LinkTrees, LoopsAreNotWalkedTwice) {
  TempDir d;
  const fs::path src = d.path() / "src";
  fs::create_directories(src / "sub");
  touch(src / "a");
  touch(src / "sub" / "b");
  // up leads back to an ancestor and would recurse without end; again is a second way into sub.
  fs::create_directory_symlink(src, src / "sub" / "up");
  fs::create_directory_symlink(src / "sub", src / "again");
  auto n = projfs::link_tree(src, d.path() / "dest");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  std::vector<std::string> found;
  projfs::relink_folder(src, found);
  // b is reached through sub or through again, whichever is listed first, and only once.
  std::vector<std::string> names;
  for (const auto& p : found) names.push_back(fs::path(p).filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST(LinkTrees, LinksOutOfTheTreeAreNotFollowed) {
  TempDir d;
  const fs::path src = d.path() / "src";
  fs::create_directories(src / "sub");
  fs::create_directories(d.path() / "outside");
  touch(src / "sub" / "b");
  touch(d.path() / "outside" / "far");
  // The root directory contains the tree but is not inside it, so following this link would walk
  // the whole file system.
  fs::create_directory_symlink("/", src / "slash");
  fs::create_directory_symlink(d.path() / "outside", src / "out");
  fs::create_directory_symlink(src / "sub", src / "side");  // inside: one walk of sub
  auto n = projfs::link_tree(src, d.path() / "dest");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(fs::exists(d.path() / "dest" / "slash"));
  EXPECT_FALSE(fs::exists(d.path() / "dest" / "out"));
  std::vector<std::string> found;
  projfs::relink_folder(src, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(fs::path(found[0]).filename(), "b");
  // Sizes walk the same way; a link into the project beside the folder counts.
  testing_support::put_file(src / "sub" / "b", "12345");
  EXPECT_EQ(project::folder_usage(src).files, 1u);
  fs::create_directories(d.path() / "media");
  fs::create_directory_symlink(src / "sub", d.path() / "media" / "shots");
  // The second argument widens the boundary: shots leaves media but stays inside the project, so
  // the 5 bytes of b count. With media alone as the boundary the link is skipped.
  EXPECT_EQ(project::folder_usage(d.path() / "media", d.path()).bytes, 5u);
  EXPECT_EQ(project::folder_usage(d.path() / "media").bytes, 0u);
}

// The watcher driven without its thread, so its queue can be overrun on purpose.
class Watcher : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::string> seen;
  // Declared after seen, so it is destroyed first and its callback cannot reach a dead vector.
  projfs::TreeWatcher watcher{[this](std::vector<std::string>&& paths) {
    seen.insert(seen.end(), paths.begin(), paths.end());
  }};

  bool saw(const fs::path& p) const {
    return std::find(seen.begin(), seen.end(), p.string()) != seen.end();
  }
  // Reads until the path has been reported; generous, for loaded machines.
  bool read_until(const fs::path& p) {
    // The path is looked up before each poll, so one already reported returns at once.
    for (int i = 0; i < 600 && !saw(p); ++i) watcher.poll_once(100);
    return saw(p);
  }
};

TEST_F(Watcher, NewSubFoldersAreWatchedWithWhatTheyAlreadyHold) {
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(watcher.add_root(dir.path()));
  EXPECT_FALSE(watcher.add_root(dir.path() / "missing"));
  // Both folders and early exist before the first poll, when only the root is watched, so early
  // has to be found by listing the new folders.
  fs::create_directories(dir.path() / "a" / "b");
  touch(dir.path() / "a" / "b" / "early");
  ASSERT_TRUE(read_until(dir.path() / "a"));
  touch(dir.path() / "a" / "b" / "late");
  EXPECT_TRUE(read_until(dir.path() / "a" / "b" / "late"));
  EXPECT_TRUE(saw(dir.path() / "a" / "b" / "early"));
  // The root, a and a/b; the missing root added no watch.
  EXPECT_EQ(watcher.watch_count(), 3u);
}

TEST_F(Watcher, AnOverrunQueueIsAnsweredByARescan) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  // Stays 0 if the limit cannot be read, which skips the test; the upper bound keeps the loop
  // below short.
  long limit = 0;
  limit_file >> limit;
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit;
  ASSERT_TRUE(watcher.add_root(dir.path()));
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  touch(a);
  touch(b);
  // Alternating paths, so that the kernel cannot fold the events into one.
  for (long i = 0; i < limit + 100; ++i) {
    const fs::path& p = (i % 2) ? a : b;
    ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0);
  }
  // Made while the queue is full: its creation event is lost.
  fs::create_directory(dir.path() / "unseen");
  // The root's own path being reported is the sign that the rescan took place.
  ASSERT_TRUE(read_until(dir.path()));
  EXPECT_TRUE(saw(dir.path() / "unseen"));
  touch(dir.path() / "unseen" / "inside");
  EXPECT_TRUE(read_until(dir.path() / "unseen" / "inside")) << "the rescan watched it";
}
