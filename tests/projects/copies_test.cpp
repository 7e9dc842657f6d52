/*
 * Tests of file copying, export copies, zip collecting and a size-bounded cache of video chunks,
 * run against real files in temporary directories. The copy tests steer copyjob::copy_file_with
 * through its Hooks (a progress report, a clock and a callback run when the copy has to wait), so
 * a test can cancel, resize or block at a known point of the copy. Tests of reported events listen
 * on a TestApp's shell and gather payloads under a mutex. Besides the result, many tests check
 * what is left on disk: the target's content, the part file and the sources.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "src/core/abort.h"
#include "src/core/fileio.h"
#include "src/files/exportfs.h"
#include "src/projects/collect.h"
#include "src/projects/copyjob.h"
#include "src/projects/viewcache.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using json = jsonx::json;
using testing_support::FileSizeLimit;
using testing_support::pattern;
using testing_support::put_file;
using testing_support::slurp;
using testing_support::TempDir;
using testing_support::TestApp;
using Clock = std::chrono::steady_clock;

// The 64-bit type carries into products: 2048 * MiB is 2,147,483,648, one more than a 32-bit int
// can hold.
constexpr std::uint64_t MiB = 1 << 20;

// A monotonic clock that moves on by a fixed step each time it is read.
struct SteppingClock {
  std::chrono::milliseconds step;
  Clock::time_point t{};
  // The step is added before the time is returned, so the first reading is already one step past
  // zero. The field t keeps the latest reading, which a test can look at without moving time on.
  Clock::time_point operator()() { return t += step; }
};

// ftruncate sets the length without writing data, so a file of 2 GiB takes almost no space or time
// where the file system supports holes. A failed ASSERT returns from this helper alone; the
// calling test goes on with the failure recorded.
void make_sparse(const fs::path& p, std::uint64_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Directory iteration has no defined order, so the names are sorted to let a test compare a whole
// listing with a fixed one.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- The copy routine ---------------------------------------------------------------------------

TEST(CopyRoutine, CopiesWholeAndReportsAtMostOncePerInterval) {
  TempDir dir;
  // The sizes take in the empty file, a single byte, both sides of an 8 MiB boundary, and a copy
  // long enough to report on the way.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, 8 * MiB, 8 * MiB + 1, 41 * MiB}) {
    SCOPED_TRACE(size);
    const fs::path src = dir.path() / "src.bin", dst = dir.path() / "dst.bin";
    put_file(src, pattern(size, static_cast<unsigned>(size)));
    // The target exists beforehand, so the copy has to replace it, even by an empty file when the
    // size is 0.
    put_file(dst, "old");
    // With 120 ms a reading and a gap of 200 ms, one reading after a report is too soon for the
    // next, while two (240 ms) are enough.
    SteppingClock clock{std::chrono::milliseconds(120)};
    std::vector<std::pair<std::uint64_t, Clock::time_point>> events;
    // The time is taken from clock.t rather than by calling the clock, which would advance it and
    // distort the spacing under test. This works because the hooks hold the clock by std::ref; a
    // copied clock would leave t here at zero.
    copyjob::Hooks hooks{[&](std::uint64_t done, std::uint64_t total) {
                           EXPECT_EQ(total, size);
                           events.emplace_back(done, clock.t);
                         },
                         std::ref(clock), {}};
    auto copied = copyjob::copy_file_with(src, dst, std::string("job-a"), hooks);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(*copied, size);
    EXPECT_EQ(slurp(dst), slurp(src));
    // Comparing the full listing shows that no part file stays beside the target, whatever its
    // name.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dst.bin", "src.bin"}));
    EXPECT_FALSE(copyjob::has_flag("job-a"));
    // Even an empty file gives two events, both with done 0: one at the start and one at the end.
    // These two are exempt from the spacing check, since they come whether or not the gap has
    // passed.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().first, 0u);
    EXPECT_EQ(events.back().first, size);
    // Between the first and the last, one event per 200 ms of the copy's clock at most.
    for (std::size_t i = 2; i + 1 < events.size(); ++i)
      EXPECT_GE(events[i].second - events[i - 1].second, copyjob::EVENT_GAP);
    if (size == 41 * MiB) {
      EXPECT_GT(events.size(), 2u) << "a long copy reports on the way";
    }
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].first, events[i - 1].first);
  }
}

TEST(CopyRoutine, CancelLeavesNoPartAndTheOldTarget) {
  TempDir dir;
  const fs::path src = dir.path() / "big.mov", dst = dir.path() / "out.mov";
  // The source spans many chunks, so a copy that overlooked the cancel would go on reporting far
  // past the limit checked at the end of the loop.
  make_sparse(src, 2048 * MiB);
  put_file(dst, "the old export");
  struct Case {
    const char* what;
    bool before;
  };
  for (const Case& c :
       {Case{"cancel before the copy starts", true}, Case{"cancel mid-copy", false}}) {
    SCOPED_TRACE(c.what);
    // Each case has a job id of its own, so a cancel flag left by one could not affect the other.
    const std::string job = std::string("job-") + c.what;
    // The flag is raised before the job exists, so the copy must honour a flag it finds at its
    // start instead of clearing it.
    if (c.before) copyjob::copy_cancel(job);
    std::uint64_t reported = 0;
    // A step of 300 ms is longer than the 200 ms event gap, so a report is due at each reading and
    // the first chunk does not pass unreported.
    SteppingClock clock{std::chrono::milliseconds(300)};
    copyjob::Hooks hooks{[&](std::uint64_t done, std::uint64_t) {
                           reported = done;
                           // The opening report has done 0 and is let through, so this cancel
                           // arrives from inside the copy once data has been moved.
                           if (done > 0) copyjob::copy_cancel(job);
                         },
                         std::ref(clock), {}};
    auto copied = copyjob::copy_file_with(src, dst, job, hooks);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "cancelled");
    EXPECT_EQ(slurp(dst), "the old export");
    EXPECT_FALSE(fs::exists(copyjob::part_path(dst)));
    // The cancelled copy takes its flag away with it; if the flag stayed, a later copy under the
    // same job id would be cancelled at once.
    EXPECT_FALSE(copyjob::has_flag(job));
    // A cancel beforehand allows no progress at all, and one made during a report stops the copy
    // before a further chunk is reported.
    EXPECT_LE(reported, c.before ? 0 : copyjob::CHUNK);
  }
}

// Two copies to one explicit target at once: the second waits for the first instead of clearing
// its part file, and each ends whole (the first held at its first report until the second waits,
// or, without the wait, has ended).
TEST(CopyRoutine, TwoCopiesToOneTargetAtOnceEachEndWhole) {
  TempDir dir;
  const fs::path a = dir.path() / "a.mov", b = dir.path() / "b.mov", dst = dir.path() / "out.mov";
  put_file(a, std::string(3 * MiB, 'a'));
  put_file(b, std::string(2 * MiB, 'b'));
  // The mutex guards the four flags below. The two results need no lock, as each is written by one
  // thread and read after that thread is joined.
  std::mutex mu;
  std::condition_variable cv;
  bool first_in = false, second_waits = false, second_done = false, go = false;
  copyjob::Hooks first{[&](std::uint64_t, std::uint64_t) {
    std::unique_lock lock(mu);
    first_in = true;
    cv.notify_all();
    // The first report blocks here until the test sets go. The flag then stays true, so later
    // reports pass straight through.
    cv.wait(lock, [&] { return go; });
  }, {}, {}};
  copyjob::Hooks second{{}, {}, [&] {
    std::lock_guard lock(mu);
    second_waits = true;
    cv.notify_all();
  }};
  // Both results start as errors, so a thread that stored nothing would show up as a failed copy
  // and not as a success of 0 bytes.
  std::expected<std::uint64_t, std::string> one = std::unexpected(""), two = std::unexpected("");
  std::thread t1([&] { one = copyjob::copy_file_with(a, dst, std::nullopt, first); });
  {
    // The second copy is started once the first is known to be inside its report, which fixes who
    // holds the target and who has to wait.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_in; });
  }
  std::thread t2([&] {
    two = copyjob::copy_file_with(b, dst, std::nullopt, second);
    std::lock_guard lock(mu);
    second_done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    // Accepting second_done as well keeps the test from hanging if the second copy ends without
    // waiting; the check of second_waits then fails instead.
    cv.wait(lock, [&] { return second_waits || second_done; });
    go = true;
    cv.notify_all();
  }
  t1.join();
  t2.join();
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(two) << two.error();
  EXPECT_TRUE(second_waits);
  // The second copy finishes last, so its content wins. It is 2 MiB against the first one's 3 MiB,
  // so a tail left over from the longer file would show as well.
  EXPECT_EQ(slurp(dst), std::string(2 * MiB, 'b'));
  EXPECT_FALSE(fs::exists(copyjob::part_path(dst)));
}

TEST(CopyRoutine, SourceThatChangesDuringTheCopyFails) {
  TempDir dir;
  const fs::path src = dir.path() / "growing.mov", dst = dir.path() / "out.mov";
  struct Case {
    const char* what;
    std::uint64_t after;  // the source's size once the copy began
  };
  const std::uint64_t size = 3 * MiB;
  // The source of 3 MiB becomes 4 MiB in the first case and 1.5 MiB in the second.
  for (const Case& c : {Case{"grows", size + MiB}, Case{"shrinks", size / 2}}) {
    SCOPED_TRACE(c.what);
    // The source is written afresh for each case because the case before has resized it.
    put_file(src, pattern(size, 7));
    put_file(dst, "kept");
    copyjob::Hooks hooks{[&](std::uint64_t done, std::uint64_t) {
                           // The opening report comes after the copy has noted the source's size
                           // and before it reads the data, so a resize here is a change during the
                           // copy. The expected error names both sizes, the new one and the one
                           // first noted.
                           if (done == 0) fs::resize_file(src, c.after);
                         },
                         {}, {}};
    auto copied = copyjob::copy_file_with(src, dst, std::nullopt, hooks);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), copyjob::short_copy_text(c.after, size));
    EXPECT_EQ(slurp(dst), "kept");
    EXPECT_FALSE(fs::exists(copyjob::part_path(dst)));
  }
}

TEST(CopyRoutine, FullDiskKeepsTheOldTarget) {
  TempDir dir;
  const fs::path src = dir.path() / "src.bin", dst = dir.path() / "dst.bin";
  put_file(src, pattern(16 * MiB, 3));
  put_file(dst, "before");
  std::expected<std::uint64_t, std::string> copied;
  {
    // The inner block confines the limit to the copy, so the reads and checks that follow run
    // without it. The 16 MiB source runs into the 4 MiB limit partway, when a part file already
    // exists.
    FileSizeLimit limit(4 * MiB);
    copied = copyjob::copy_file(src, dst, std::string("full"), nullptr);
  }
  ASSERT_FALSE(copied);
  // A write past a process's file size limit fails with EFBIG, where a full disk would give
  // ENOSPC, so this is the error text to expect.
  EXPECT_EQ(copied.error(), storage::os_error(EFBIG));
  EXPECT_EQ(slurp(dst), "before");
  EXPECT_FALSE(fs::exists(copyjob::part_path(dst)));
  EXPECT_FALSE(copyjob::has_flag("full"));
}

TEST(CopyRoutine, NeverWritesThroughALinkAtThePartName) {
  TempDir dir;
  const fs::path src = dir.path() / "src.bin", dst = dir.path() / "dst.bin";
  const fs::path victim = dir.path() / "victim.txt";
  put_file(src, "new content");
  put_file(victim, "untouched");
  // Opening the part name in the ordinary way would follow this link and overwrite victim.txt, so
  // the copy has to get rid of the link itself first.
  fs::create_symlink(victim, copyjob::part_path(dst));
  // Both entry points, copy_file and copy_whole, have to keep the rule.
  for (bool whole : {false, true}) {
    auto copied = whole ? copyjob::copy_whole(src, dst) : copyjob::copy_file(src, dst, {}, nullptr);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(slurp(dst), "new content");
    EXPECT_EQ(slurp(victim), "untouched");
    // symlink_status looks at the link itself; a plain exists on the path would follow it and
    // answer for the victim.
    EXPECT_FALSE(fs::exists(fs::symlink_status(copyjob::part_path(dst))));
    // The copy has removed the link, so it is put back for the next round.
    fs::create_symlink(victim, copyjob::part_path(dst));
  }
}

TEST(CopyRoutine, SendsFileCopyEventsOnlyWithAJob) {
  TestApp app;
  TempDir dir;
  std::mutex mu;
  std::vector<json> events;
  const auto sink = app.shell().listen([&](std::string_view name, const json& payload) {
    if (name != "file-copy") return;
    std::lock_guard lock(mu);
    events.push_back(payload);
  });
  const fs::path src = dir.path() / "a.bin";
  put_file(src, pattern(1000, 1));
  ASSERT_TRUE(copyjob::copy_file(src, dir.path() / "b.bin", std::nullopt, &app.app()));
  ASSERT_TRUE(copyjob::copy_file(src, dir.path() / "c.bin", std::string("j1"), &app.app()));
  // The listener is removed before the lock is taken and the events are compared, so nothing is
  // added during the comparison.
  app.shell().unlisten(sink);
  std::lock_guard lock(mu);
  // The copy without a job left no trace here. The one with a job reports just its start and its
  // end, 1000 bytes being too few for anything between.
  EXPECT_EQ(events, (std::vector<json>{json{{"job", "j1"}, {"done", 0}, {"total", 1000}},
                                       json{{"job", "j1"}, {"done", 1000}, {"total", 1000}}}));
}

TEST(ExportCopy, WholeFileCopyKeepsModeAndTimeAndSkipsEqualCopies) {
  TestApp app;
  TempDir dir;
  Aborts aborts;
  std::vector<json> events;
  std::mutex mu;
  const auto sink = app.shell().listen([&](std::string_view name, const json& payload) {
    if (name != "export:progress") return;
    std::lock_guard lock(mu);
    events.push_back(payload);
  });
  const fs::path a = dir.path() / "a.mov";
  put_file(a, pattern(5000, 2));
  ::chmod(a.c_str(), 0751);
  // The first entry is the access time, the second the modification time. Its nanoseconds are not
  // zero, so a copy that kept whole seconds alone would be caught.
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'234'567'890, 123'456'789}};
  ::utimensat(AT_FDCWD, a.c_str(), times, 0);
  // One item each for the three outcomes: a real copy into folders that do not exist yet, a
  // missing source, and a file copied onto itself. They count as copied, failed and skipped, and
  // one failure does not stop the rest.
  std::vector<copyjob::CopyItem> items{
      {a.string(), (dir.path() / "out" / "deep" / "a.mov").string()},
      {(dir.path() / "missing").string(), (dir.path() / "out" / "m").string()},
      {a.string(), a.string()}};
  json first = copyjob::copy_items(app.app(), aborts, "e1", items);
  EXPECT_EQ(first,
            (json{{"copied", 1},
                  {"skipped", 1},
                  {"bytes", 5000},
                  {"failed",
                   json::array({json{{"src", items[1].src}, {"why", storage::os_error(ENOENT)}}})},
                  {"cancelled", false}}));
  struct stat s {
  }, d{};
  ASSERT_EQ(::stat(a.c_str(), &s), 0);
  ASSERT_EQ(::stat(items[0].dst.c_str(), &d), 0);
  // The mask drops the file type bits and leaves the permissions with the setuid, setgid and
  // sticky bits.
  EXPECT_EQ(d.st_mode & 07777, 0751u);
  EXPECT_EQ(d.st_mtim.tv_sec, s.st_mtim.tv_sec);
  EXPECT_EQ(d.st_mtim.tv_nsec, s.st_mtim.tv_nsec);
  EXPECT_EQ(slurp(a).size(), 5000u) << "a copy onto itself never truncates";

  // The target now matches its source, so running the same item again skips it and copies no
  // bytes.
  json second = copyjob::copy_items(app.app(), aborts, "e1", {items[0]});
  EXPECT_EQ(second["copied"], 0);
  EXPECT_EQ(second["skipped"], 1);
  app.shell().unlisten(sink);
  std::lock_guard lock(mu);
  // Two events come from the first call and one from the second. In the first, total_bytes is
  // 10000: a.mov counts once for each of the two items naming it, and the missing source adds
  // nothing.
  ASSERT_EQ(events.size(), 3u);
  // The missing source has no event: the next one jumps by two.
  EXPECT_EQ(events[0], (json{{"job", "e1"},
                             {"file", "a.mov"},
                             {"done", 1},
                             {"total", 3},
                             {"bytes", 5000},
                             {"total_bytes", 10000}}));
  EXPECT_EQ(events[1]["done"], 3);
  // A skipped item still has its event and counts as done, but bytes stays 0 while total_bytes
  // includes its 5000.
  EXPECT_EQ(events[2], (json{{"job", "e1"},
                             {"file", "a.mov"},
                             {"done", 1},
                             {"total", 1},
                             {"bytes", 0},
                             {"total_bytes", 5000}}));
}

TEST(ExportCopy, ShownNames) {
  // The name is the last component once trailing slashes and "." are dropped. A path that ends in
  // ".." or has no component left gives an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/clip.mov", "clip.mov"},
      {"/a/b/", "b"},
      {"/a/b/.", "b"},
      {"/a/..", ""},
      {"/", ""},
      {"", ""},
      {"x", "x"},
  };
  for (auto [path, name] : cases) EXPECT_EQ(copyjob::shown_name(path), name) << path;
}

// ---- Collecting ---------------------------------------------------------------------------------

TEST(Collect, EntryNames) {
  // Backslashes turn into slashes, and empty and "." segments vanish, which also strips a leading
  // slash. A ".." is refused wherever it stands, even in "a/../b", which would stay inside; so are
  // a drive letter and a path with nothing left.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a//b", "a/b"},           {"./a/b", "a/b"},       {"a\\b", "a/b"},
      {"./a//b.mov", "a/b.mov"}, {"../a", std::nullopt}, {"a/../b", std::nullopt},
      {"C:/a", std::nullopt},    {"", std::nullopt},     {"/.//", std::nullopt},
      {"/abs/x", "abs/x"},
  };
  for (const auto& [rel, name] : cases) EXPECT_EQ(collect::entry_name(rel), name) << rel;
}

TEST(Collect, CaseDifferentNamesOfDifferentFilesAreNumberedNotDropped) {
  TempDir dir;
  const fs::path one = dir.path() / "one.mov", two = dir.path() / "two.mov";
  put_file(one, "1");
  put_file(two, "2");
  // The link gives one.mov a second path, so the planner must recognise the same file by more than
  // the path's text.
  fs::create_symlink(one, dir.path() / "again.mov");
  std::vector<collect::ZipItem> items{
      {one.string(), "Media/A.mov"},
      {two.string(), "media/a.MOV"},                         // another file: numbered
      {(dir.path() / "again.mov").string(), "MEDIA/a.mov"},  // the same file: dropped
      {two.string(), "manifest.JSON"},                       // a document's name: numbered
      {two.string(), "../up"},
  };
  // Names clash without regard to case, and the documents' names count as taken. The number goes
  // before the extension and the item keeps its own spelling: "media/a.MOV" becomes "media/a
  // (2).MOV".
  auto plan = collect::plan_entries(items, {{"manifest.json", {{"k", "v"}}}});
  ASSERT_TRUE(plan);
  // Dropped and refused items keep their places, so an index in the plan matches the index in the
  // input.
  ASSERT_EQ(plan->items.size(), 5u);
  EXPECT_EQ(plan->items[0].name, "Media/A.mov");
  EXPECT_EQ(plan->items[1].name, "media/a (2).MOV");
  EXPECT_TRUE(plan->items[2].drop);
  EXPECT_EQ(plan->items[3].name, "manifest (2).JSON");
  EXPECT_FALSE(plan->items[4].name);
  EXPECT_EQ(plan->docs[0].text, "{\"k\":\"v\"}");

  // Two documents with one name are an error and are not numbered. "./a.json" is reduced to
  // "a.json" first, which is why they clash.
  auto twice = collect::plan_entries({}, {{"a.json", {}}, {"./a.json", {}}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().src, "a.json");
}

// n files of `size` bytes each, "f0" … in dir, to be collected as "m/f0" ….
std::vector<collect::ZipItem> collect_items(const fs::path& dir, int n, std::size_t size) {
  std::vector<collect::ZipItem> items;
  for (int i = 0; i < n; ++i) {
    const fs::path p = dir / ("f" + std::to_string(i));
    put_file(p, pattern(size, static_cast<unsigned>(i)));
    items.push_back({p.string(), "m/f" + std::to_string(i)});
  }
  return items;
}

TEST(Collect, CancelBetweenItemsLeavesNoArchiveNorPart) {
  TestApp app;
  TempDir dir;
  Aborts aborts;
  const auto items = collect_items(dir.path(), 4, 3 * MiB);
  const std::string out = (dir.path() / "z" / "Proj.zip").string();
  const auto sink = app.shell().listen([&](std::string_view name, const json& payload) {
    // The cancel comes with the report of the second item out of four, so the collect must stop
    // there: two items copied, 2 × 3 MiB = 6 MiB.
    if (name == "export:progress" && payload["done"] == 2) aborts.cancel("c1");
  });
  aborts.start_id("c1");
  json got = collect::collect_zip_in(&app.app(), aborts, "c1", out, items, {});
  app.shell().unlisten(sink);
  EXPECT_EQ(got["path"], nullptr);
  EXPECT_EQ(got["cancelled"], true);
  EXPECT_EQ(got["copied"], 2);
  EXPECT_EQ(got["bytes"], 6 * MiB);
  // The folder made for the archive stays, but neither the archive nor its part file is in it.
  EXPECT_TRUE(fs::is_empty(dir.path() / "z"));
}

TEST(Collect, TwoCollectsToOneNameAtOnceEachGetAWholeArchive) {
  TestApp app;
  TempDir dir;
  Aborts aborts;
  const auto items = collect_items(dir.path(), 2, MiB);
  const std::string out = (dir.path() / "z" / "Proj.zip").string();
  // The first is held after its first item while the second runs whole.
  std::promise<void> held, go;
  auto resume = go.get_future().share();
  const auto sink = app.shell().listen([&](std::string_view name, const json& payload) {
    // The condition is met once, on job "a" after its first item. A second set_value on the
    // promise would throw.
    if (name == "export:progress" && payload["job"] == "a" && payload["done"] == 1) {
      held.set_value();
      resume.wait();
    }
  });
  aborts.start_id("a");
  aborts.start_id("b");
  auto first = std::async(std::launch::async, [&] { return collect::collect_zip_in(&app.app(), aborts, "a", out, items, {}); });
  // Until this returns the first collect may not have begun; afterwards it is sure to be underway,
  // so the two overlap.
  held.get_future().wait();
  // Without the app it sends no events, so the held one does not stop it.
  json second = collect::collect_zip_in(nullptr, aborts, "b", out, items, {});
  go.set_value();
  json got = first.get();
  app.shell().unlisten(sink);
  ASSERT_TRUE(got["path"].is_string()) << got.dump();
  ASSERT_TRUE(second["path"].is_string()) << second.dump();
  EXPECT_NE(got["path"], second["path"]);
  for (const json& r : {got, second}) {
    const std::string path = r["path"].get<std::string>();
    // unzip -t reads each entry and checks its CRC, so exit status 0 means that the archive is
    // whole and not merely present.
    EXPECT_EQ(std::system(("unzip -tqq '" + path + "' >/dev/null").c_str()), 0) << path;
  }
  std::size_t files = 0;
  // Each regular file adds one to the count. Exactly two means that both archives are there and no
  // part file is.
  for (const auto& e : fs::directory_iterator(dir.path() / "z")) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST(Collect, ExistingArchiveIsNeverReplaced) {
  TestApp app;
  TempDir dir;
  Aborts aborts;
  put_file(dir.path() / "Proj.zip", "someone's archive");
  // "Proj (2).zip" itself is free, but its part name is taken, so that number is passed over too
  // and the archive becomes "Proj (3).zip".
  put_file(dir.path() / "Proj (2).zip.part", "a part in the way");
  put_file(dir.path() / "item", "x");
  json got = collect::collect_zip_in(&app.app(), aborts, "c2", (dir.path() / "Proj.zip").string(),
                                      {{(dir.path() / "item").string(), "item"}}, {});
  EXPECT_EQ(got["path"], (dir.path() / "Proj (3).zip").string());
  EXPECT_EQ(slurp(dir.path() / "Proj.zip"), "someone's archive");

  // A colon becomes an underscore and a trailing dot is dropped; a name of nothing but spaces
  // falls back to a default.
  const std::pair<const char*, const char*> names[] = {{"a:b.", "a_b.zip"}, {"   ", "Задача.zip"}};
  for (auto [name, file] : names)
    EXPECT_EQ(collect::free_zip_name(dir.path(), name), dir.path() / file) << name;
}

TEST(Collect, WorkFilePrefersProjectDocuments) {
  TempDir dir;
  put_file(dir.path() / "x.vornproject", "");
  put_file(dir.path() / "notes.txt", "");
  EXPECT_EQ(collect::work_file_in(dir.path()), dir.path() / "x.vornproject");
  put_file(dir.path() / "y.VORND", "");
  // A .vornd document wins over a .vornproject one although its name sorts later, and its
  // extension is matched without regard to case.
  EXPECT_EQ(collect::work_file_in(dir.path()), dir.path() / "y.VORND");
  fs::create_directory(dir.path() / "z.vornd");
  // A folder with the right extension is not taken for a document.
  EXPECT_EQ(collect::work_file_in(dir.path()), dir.path() / "y.VORND");
  EXPECT_EQ(collect::work_file_in(dir.path() / "missing"), std::nullopt);
}

// ---- The view cache
// ------------------------------------------------------------------------------

void set_times(const fs::path& p, std::int64_t seconds) {
  // Sets access and modification time alike. The cache ranks its chunks by such times, so tests
  // can give them a fixed age; AT_SYMLINK_NOFOLLOW would stamp a link itself and not its target.
  const struct timespec t[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ViewCache, EvictsTheLeastRecentlyUsedAcrossCompositions) {
  TempDir dir;
  const fs::path root = dir.path();
  struct File {
    const char* comp;
    const char* name;
    std::uint64_t size;
    std::int64_t used;
  };
  // 120,000,000 bytes in all; the three oldest go, the fourth oldest stays.
  const File files[] = {{"b", "1-a.mp4", 15'000'000, 100},
                        {"a", "2-a.mp4", 3'000'000, 200},
                        {"b", "3-a.mp4", 9'000'000, 300},
                        {"a", "4-a.mp4", 20'000'000, 400},
                        {"a", "5-a.mp4", 73'000'000, 500}};
  for (const File& f : files) {
    const fs::path p = viewcache::comp_dir(root, f.comp) / f.name;
    fs::create_directories(p.parent_path());
    make_sparse(p, f.size);
    set_times(p, f.used);
  }
  // Removing the oldest first takes the total from 120 million to 105, 102 and then 93 million,
  // which is within the limit, so eviction stops. The oldest are picked from both compositions
  // together, and the sparse files count by length, not by disk blocks.
  viewcache::evict_in(root, 100'000'000);
  std::vector<std::string> left;
  for (const auto& f : viewcache::files_in(root)) left.push_back(f.path.filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"4-a.mp4", "5-a.mp4"}));
}

TEST(ViewCache, PutTakesOnlyRendersAndKeepsTheChunkItStored) {
  TempDir dir;
  const fs::path root = dir.path() / "root", render = root / "files" / "_export";
  fs::create_directories(render);
  const fs::path old_chunk = viewcache::comp_dir(root, "c") / "1-old.mp4";
  fs::create_directories(old_chunk.parent_path());
  put_file(old_chunk, std::string(60, 'o'));
  set_times(old_chunk, 2000);
  // A render with an older time than every chunk in the cache: the others make room for it.
  const fs::path src = render / "r.mp4";
  put_file(src, std::string(60, 'n'));
  set_times(src, 1000);
  // The two chunks of 60 bytes make 120, over the limit of 100. By age the new one (1000) would go
  // before the old one (2000), so the chunk just stored has to be exempt. The hash keeps its
  // letters and digits: "a1-b2/c3" becomes "a1b2c3".
  auto got = viewcache::put_in(root, render, "c", 7, "a1-b2/c3", src, 100);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->hash, "a1b2c3");
  EXPECT_EQ(got->bytes, 60u);
  EXPECT_TRUE(fs::exists(got->path));
  EXPECT_FALSE(fs::exists(old_chunk));
  // The render is moved into the cache, so nothing stays at its old place.
  EXPECT_FALSE(fs::exists(src));

  const fs::path user_file = dir.path() / "mine.mp4";
  put_file(user_file, "the user's");
  fs::create_symlink(user_file, render / "link.mp4");
  put_file(render / "ok.mp4", "x");
  struct Case {
    fs::path src;
    std::string hash;
    std::string error;
  };
  // The first three sources reach the user's file directly, through a link inside the render
  // folder, and by climbing three levels from it to the temporary directory. The path must
  // therefore be resolved before it is judged. The last two lie inside but have no file, or a hash
  // with nothing usable in it.
  const Case cases[] = {
      {user_file, "abc", exportfs::OUTSIDE_TEXT},
      {render / "link.mp4", "abc", exportfs::OUTSIDE_TEXT},
      {render / ".." / ".." / ".." / "mine.mp4", "abc", exportfs::OUTSIDE_TEXT},
      {render / "none.mp4", "abc", viewcache::NO_SOURCE_TEXT},
      {render / "ok.mp4", "--", viewcache::EMPTY_HASH_TEXT},
  };
  for (const Case& c : cases) {
    auto refused = viewcache::put_in(root, render, "c", 1, c.hash, c.src, 0);
    ASSERT_FALSE(refused) << c.src;
    EXPECT_EQ(refused.error(), c.error) << c.src;
  }
  EXPECT_EQ(slurp(user_file), "the user's");
}

TEST(ViewCache, SourceOnAnotherVolumeIsCopiedThenRemoved) {
  TempDir dir;
  struct stat here {
  }, shm{};
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second volume at /dev/shm";
  // Reusing the temporary directory's name gives this run its own folder under /dev/shm. A rename
  // cannot cross file systems, so the chunk has to be copied from here.
  const fs::path render = fs::path("/dev/shm") / dir.path().filename();
  fs::create_directories(render);
  const fs::path src = render / "r.mp4";
  put_file(src, pattern(3 * MiB, 5));
  // Read beforehand, because a successful put removes the source.
  const std::string content = slurp(src);
  auto got = viewcache::put_in(dir.path(), render, "c", 1, "x", src, 0);
  std::error_code ec;
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(slurp(got->path), content);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_FALSE(fs::exists(copyjob::part_path(got->path)));
  fs::remove_all(render, ec);
}

TEST(ViewCache, ListReadsNamesAndDropsEmptyChunks) {
  TempDir dir;
  const fs::path folder = viewcache::comp_dir(dir.path(), "comp");
  // A chunk's name is an index that fits in 32 bits, with an optional plus sign, then a dash, at
  // least one letter or digit and nothing else, and ".mp4" in lower case. So 4294967295 passes and
  // 4294967296 does not.
  const std::pair<const char*, bool> names[] = {
      {"10-abc.mp4", true},       {"9-abc.mp4", true},         {"+3-Z9.mp4", true},
      {"4294967295-x.mp4", true}, {"4294967296-x.mp4", false}, {"x-abc.mp4", false},
      {"5abc.mp4", false},        {"5-.mp4", false},           {"5-a_b.mp4", false},
      {"5-abc.MP4", false},       {"5-abc.mov", false}};
  for (auto [name, _] : names) put_file(folder / name, "data");
  put_file(folder / "6-empty.mp4", "");
  std::vector<std::uint32_t> indexes;
  for (const auto& c : viewcache::list_in(dir.path(), "comp")) indexes.push_back(c.index);
  // The order is by number: 9 comes before 10, where sorting the file names would put "10-abc.mp4"
  // first.
  EXPECT_EQ(indexes, (std::vector<std::uint32_t>{3, 9, 10, 4294967295u}));
  // Listing also deletes an empty chunk, while a file whose name does not fit is left out of the
  // list but stays on disk.
  EXPECT_FALSE(fs::exists(folder / "6-empty.mp4"));
  EXPECT_TRUE(fs::exists(folder / "5-abc.mov"));
  EXPECT_TRUE(viewcache::list_in(dir.path(), "never").empty());
}

TEST(ViewCache, LimitsAndTouch) {
  // A missing, zero or negative limit becomes 0, and a fraction is cut off. 1e30 is capped at the
  // largest value, since converting a double beyond the integer's range is undefined behaviour.
  const std::pair<std::optional<double>, std::uint64_t> limits[] = {
      {std::nullopt, 0}, {0.0, 0}, {-5.0, 0}, {12.9, 12}, {1e30, UINT64_MAX}};
  for (auto [given, want] : limits) EXPECT_EQ(viewcache::limit_of(given), want);

  TempDir dir;
  const fs::path f = dir.path() / "c.mp4";
  put_file(f, "chunk");
  set_times(f, 1000);
  EXPECT_TRUE(viewcache::touch_file(f));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // A touch moves the modification time, which marks the last use, and leaves the access time at
  // 1000.
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(slurp(f), "chunk");
  EXPECT_FALSE(viewcache::touch_file(dir.path() / "missing"));
  EXPECT_FALSE(viewcache::touch_file(dir.path()));
}

}  // namespace
