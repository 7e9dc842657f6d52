// The runner against Debian's real ffmpeg and against fake ones: graph files, progress events,
// cancellation, failures, the exit clean-up.

#include "src/media/runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "src/app/run.h"
#include "src/core/fileio.h"
#include "src/media/derived.h"
#include "src/media/export_driver.h"
#include "src/media/progress.h"
#include "src/platform/process.h"
#include "tests/media/fakes.h"

namespace {

namespace fs = std::filesystem;
using jsonx::json;
using media_test::eventually;
using media_test::put_script;
using testing_support::slurp;

// An absolute path, so the runs that use it do not depend on PATH.
const fs::path kFfmpeg = "/usr/bin/ffmpeg";

// The progress events of the app, in order.
class Events {
 public:
  explicit Events(shell::HeadlessShell& sh) : sh_(sh) {
    id_ = sh_.listen([this](std::string_view name, const json& payload) {
      if (name != ffmpeg::PROGRESS_EVENT) return;
      // Called before the lock is taken, so a hook may call of() without blocking on mu_. It runs
      // on whichever thread delivers the event.
      if (on_event) on_event(payload);
      std::lock_guard lock(mu_);
      list_.push_back(payload);
    });
  }
  // The listener holds a pointer to this object, so it has to go before the members do.
  ~Events() { sh_.unlisten(id_); }
  // Returns copies made under the lock, because a run on another thread may still be adding
  // events.
  std::vector<json> of(const std::string& job) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& e : list_)
      if (e["job"] == job) out.push_back(e);
    return out;
  }
  // Read without the lock, so it must be set before the run starts.
  std::function<void(const json&)> on_event;

 private:
  shell::HeadlessShell& sh_;
  std::uint64_t id_ = 0;
  std::mutex mu_;
  std::vector<json> list_;
};

std::vector<std::string> testsrc(double seconds, bool realtime) {
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel", "error"};
  // -re reads the source at playback speed. A 600-second source then keeps ffmpeg alive long
  // enough to be cancelled or killed, where it would otherwise race ahead.
  if (realtime) a.push_back("-re");
  a.insert(a.end(), {"-f", "lavfi", "-i",
                     "testsrc2=size=64x36:rate=10:duration=" + std::to_string(seconds)});
  return a;
}

std::vector<std::string> with_output(std::vector<std::string> a, const fs::path& out) {
  a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-y", out.string()});
  return a;
}

class Runner : public ::testing::Test, protected media_test::RunnerApp {
 protected:
  // A member of the derived class is built after the base that holds the app and destroyed before
  // it, so the shell outlives the listener.
  Events events{t.shell()};

  // Cleared before and after each test, so a graph file left by another test is not counted by
  // graph_files().
  void SetUp() override { ffmpeg::remove_temp_dir(); }
  void TearDown() override { ffmpeg::remove_temp_dir(); }

  std::future<std::expected<void, std::string>> start(fs::path exe, std::vector<std::string> args,
                                                      double duration, std::string job,
                                                      std::optional<fs::path> out) {
    // The call blocks until ffmpeg ends, so it gets its own thread and the test can cancel or
    // watch meanwhile. The arguments are captured by value, since the caller's variables may be
    // gone before the run is.
    return std::async(std::launch::async, [=, this] {
      return ffmpeg::run_with_progress(t.app(), state, exe, args, duration, job, out);
    });
  }
  std::expected<void, std::string> run(fs::path exe, std::vector<std::string> args, std::string job,
                                       std::optional<fs::path> out = {}) {
    // The duration is 0, so these runs have no base for a progress ratio; the callers look only at
    // the outcome.
    auto f = start(exe, std::move(args), 0, job, out);
    // A run that blocks on a full pipe never ends: the wait turns that into a failure.
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      return std::unexpected(std::string("the run did not end"));
    return f.get();
  }
  // The pid of the running ffmpeg writing `out` (its own process group).
  long pid_writing(const fs::path& out) {
    long pid = 0;
    // The child starts on another thread, so the search is repeated. pgrep -f looks through the
    // full command line, where the output path singles out this run, and empty output converts to
    // 0, which means "try again".
    eventually([&] {
      auto text = media_test::run_text("pgrep -f -- '" + out.string() + "'");
      pid = std::atol(text.c_str());
      return pid > 0;
    });
    return pid;
  }
  std::vector<fs::path> graph_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code a cache folder that does not exist gives an empty list and not an
    // exception.
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "cache", ec))
      if (e.path().filename().string().starts_with("vorn-graph-")) out.push_back(e.path());
    return out;
  }
};

TEST_F(Runner, LongGraphEncodeGoesThroughAFileWithRisingProgressAndOneFinalEvent) {
  // Resolves the tools before the run and stops here if that fails, so a missing ffmpeg is not
  // mistaken for a fault in the graph handling.
  ASSERT_TRUE(ffmpeg::tools(state));
  // Over 9000 bytes of null filters, which pass frames on unchanged: long enough to leave the
  // command line, harmless to the picture.
  std::string graph = "[0:v]";
  while (graph.size() < 9000) graph += "null,";
  graph += "null[v]";
  fs::path out = dir.path() / "out.mp4";
  std::vector<std::string> args = testsrc(10, false);
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]"});
  args = with_output(args, out);
  // Atomic because the hook that sets it runs on a thread of the run while the test waits.
  std::atomic<bool> file_while_running{false};
  // The file exists only during the run, so its presence has to be checked from inside a progress
  // event that is not the final one.
  events.on_event = [&](const json& e) {
    if (e["job"] == "graph" && !e["done"].get<bool>() && !graph_files().empty())
      file_while_running = true;
  };
  // The 10 is the length of the source in seconds, against which the ratios are worked out.
  auto f = start(kFfmpeg, args, 10, "graph", out);
  auto r = f.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(file_while_running.load());
  EXPECT_TRUE(graph_files().empty());
  EXPECT_GT(fs::file_size(out), 0u);
  auto ev = events.of("graph");
  // At least one progress event and the final one, so that ev.size() - 1 below covers something.
  ASSERT_GE(ev.size(), 2u);
  double last = -1;
  // Leaves out the last event, which is compared whole afterwards. "enc" is absent because no
  // encoder was set for this job.
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_FALSE(ev[i]["done"].get<bool>());
    EXPECT_TRUE(ev[i]["error"].is_null());
    EXPECT_FALSE(ev[i].contains("enc"));
    double ratio = ev[i]["ratio"].get<double>();
    EXPECT_GE(ratio, last);
    EXPECT_LE(ratio, 1.0);
    last = ratio;
  }
  EXPECT_GT(last, 0.0);
  EXPECT_EQ(ev.back(),
            (json{{"job", "graph"}, {"ratio", 1.0}, {"done", true}, {"error", nullptr}}));
  // The last ratio stays known after the run, although the job itself is no longer counted as
  // running.
  EXPECT_TRUE(ffmpeg::job_known("graph"));
  EXPECT_EQ(state.jobs_running(), 0u);
}

TEST_F(Runner, CancelAnswersCancelledDeletesTheOutputAndLeavesNoChild) {
  fs::path out = dir.path() / "cancel-me.mp4";
  // Set before the start, so that the very first event can carry it.
  ffmpeg::set_job_encoder("cancel", "libx264");
  auto f = start(kFfmpeg, with_output(testsrc(600, true), out), 600, "cancel", out);
  // An event proves that the run has begun. A cancel sent before its flag exists would be lost,
  // and the test would then wait for 600 seconds of video.
  ASSERT_TRUE(eventually([&] { return !events.of("cancel").empty(); }));
  long pid = pid_writing(out);
  ASSERT_GT(pid, 0);
  // The command answers null whether or not it hit a job, so success has to be read from the run's
  // own result.
  EXPECT_EQ(t.call("ffmpeg_cancel", json{{"job", "cancel"}}).value, json(nullptr));
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_FALSE(fs::exists(out));
  // Checks the whole process group, not just ffmpeg, so a helper process left behind would show as
  // well.
  EXPECT_FALSE(media_test::group_alive(pid));
  auto ev = events.of("cancel");
  EXPECT_EQ(ev.front()["enc"], "libx264");
  // The final event puts the ratio back to 0.0 and has no "enc", unlike the first one.
  EXPECT_EQ(ev.back(),
            (json{{"job", "cancel"}, {"ratio", 0.0}, {"done", true}, {"error", "cancelled"}}));
  int finals = 0;
  for (const auto& e : ev) finals += e["done"].get<bool>();
  EXPECT_EQ(finals, 1);
  // The encoder is stored by job name outside the run and does not go away with it, so it is
  // removed by hand.
  ffmpeg::set_job_encoder("cancel", std::nullopt);
  // A job that is not running: null, and nothing happens.
  EXPECT_EQ(t.call("ffmpeg_cancel", json{{"job", "cancel"}}).value, json(nullptr));
}

TEST_F(Runner, FailureGivesTheRussianMessageWithTheTailAndTheLogWhenThereIsARoot) {
  // The case without a root goes first, since the root is set up during the second round.
  for (bool with_root : {false, true}) {
    SCOPED_TRACE(with_root);
    std::optional<fs::path> root;
    if (with_root) root = home.with_root();
    fs::path out = dir.path() / "never.mp4";
    auto args = testsrc(1, false);
    // Goes in after the first argument, so it is a global position that ffmpeg rejects while
    // parsing, before any encoding. The log check below relies on this order.
    args.insert(args.begin() + 1, {"-bogus_option", "1"});
    auto r = run(kFfmpeg, with_output(args, out), "bad");
    ASSERT_FALSE(r);
    const std::string& m = r.error();
    // The message is built in order: the fixed text, the tail of the error output, then the log
    // path if there is a root to write it under.
    EXPECT_TRUE(m.starts_with(std::string(ffmpeg::FAILED_TEXT) + "\n\nТехнические строки:\n")) << m;
    EXPECT_NE(m.find("Unrecognized option 'bogus_option'"), std::string::npos) << m;
    const std::string log_line = "\n\nПолный протокол: ";
    if (root) {
      fs::path log = *root / "files" / "_export" / "last-render-error.log";
      EXPECT_TRUE(m.ends_with(log_line + log.string())) << m;
      std::string text = slurp(log);
      EXPECT_TRUE(text.starts_with("ffmpeg -hide_banner -bogus_option 1 -nostdin")) << text;
      // The log shows the command as the caller gave it, without the progress options the runner
      // adds.
      EXPECT_EQ(text.find("-progress"), std::string::npos);
      EXPECT_NE(text.find("\n\nUnrecognized option 'bogus_option'"), std::string::npos) << text;
    } else {
      EXPECT_EQ(m.find(log_line), std::string::npos);
    }
    // The event and the return value carry the same text, log path included.
    EXPECT_EQ(events.of("bad").back()["error"], m);
  }
}

// The final event tells what the call answers: an ffmpeg that ends well but leaves an empty
// result fails the encode, and the event says so.
TEST_F(Runner, TheFinalEventTellsTheOutcomeOfTheChecksAfterTheRun) {
  struct Case {
    const char* job;
    const char* writes;  // what the fake leaves at its output
    bool ok;
  };
  // Both fakes exit with 0; they differ only in whether bytes reach the output, so the exit code
  // alone cannot decide the result.
  const Case cases[] = {{"empty", "", false}, {"written", "frames", true}};
  for (const auto& c : cases) {
    const fs::path fake = dir.path() / (std::string("ffmpeg-") + c.job);
    // The fake walks its arguments and keeps the one that follows -out, which is the path handed
    // to the argument builder below.
    put_script(
        fake, std::string("while [ $# -gt 0 ]; do [ \"$1\" = -out ] && out=\"$2\"; shift; done\n") +
                  "printf '" + c.writes + "' > \"$out\"\nexit 0\n");
    const fs::path final_path = dir.path() / (std::string(c.job) + ".mp4");
    // The builder receives a temporary path and not final_path. The final name appears only once
    // the checks have passed, so a failed encode leaves nothing there.
    auto r = ffmpeg::encode_to(
        t.app(), state, fake,
        [](const fs::path& part) {
          return std::vector<std::string>{"-out", part.string()};
        },
        1, c.job, final_path);
    EXPECT_EQ(r.has_value(), c.ok) << c.job;
    EXPECT_EQ(fs::exists(final_path), c.ok) << c.job;
    auto ev = events.of(c.job);
    ASSERT_FALSE(ev.empty()) << c.job;
    EXPECT_TRUE(ev.back()["done"].get<bool>()) << c.job;
    if (c.ok) {
      EXPECT_EQ(ev.back(),
                (json{{"job", c.job}, {"ratio", 1.0}, {"done", true}, {"error", nullptr}}));
    } else {
      // The ratio is 0.0 even though the program ended well, because the event is sent after the
      // check of the result.
      EXPECT_EQ(ev.back(),
                (json{{"job", c.job}, {"ratio", 0.0}, {"done", true}, {"error", r.error()}}));
    }
  }
}

TEST_F(Runner, ProgramThatCannotStartGivesTheSystemTextAndNoEvent) {
  auto r = run("/nonexistent/ffmpeg", testsrc(1, false), "missing");
  ASSERT_FALSE(r);
  // The text is the system's own for a missing file, not the failure message with a tail, since
  // there is no error output to quote.
  EXPECT_EQ(r.error(), storage::os_error(ENOENT));
  EXPECT_TRUE(events.of("missing").empty());
  // The job is taken off the list on this early way out too.
  EXPECT_EQ(state.jobs_running(), 0u);
}

TEST_F(Runner, InvalidUtf8AndAMegabyteOfErrorsAreDrainedAndOnlyOwnOutputsDeleted) {
  fs::path fake = dir.path() / "bin" / "ffmpeg";
  fs::path made = dir.path() / "made-by-run.mp4";
  // Makes its output when there is none, like ffmpeg, then fails noisily.
  put_script(fake,
             "printf 'bad \\377\\376 line\\n' >&2\n[ -e \"$2\" ] || : > \"$2\"\n"
             "yes 'more error output to fill the pipe' | head -c 1048576 >&2\nexit 1\n");
  // Exists before the run, so the clean-up after the failure must not take it for something the
  // run made.
  fs::path before = dir.path() / "was-there.mp4";
  testing_support::put_file(before, "old bytes");
  for (const fs::path& out : {made, before}) {
    SCOPED_TRACE(out);
    // The fake writes a megabyte, far more than a pipe holds. A runner that waited for the exit
    // before reading would block for good, with the child stuck on its write.
    auto r = run(fake, {"-y", out.string()}, "chatty", out);
    ASSERT_FALSE(r);
    // The two bytes are not valid UTF-8, and each one becomes a replacement character, EF BF BD.
    // The line is the first one written and still makes it into the message.
    EXPECT_NE(r.error().find("bad \xEF\xBF\xBD\xEF\xBF\xBD line"), std::string::npos);
    // About 29960 lines are written, yet ten shown and 3990 counted make 4000: that is how many
    // the runner keeps, so noisy output cannot grow the memory without limit.
    EXPECT_NE(r.error().find("\n… ещё 3990 строк"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(slurp(before), "old bytes");
}

TEST_F(Runner, OutputThatIsAnInputIsRefusedBeforeTheStart) {
  fs::path in = dir.path() / "source.mp4";
  ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc2=size=64x36:duration=1 -y '" +
                         in.string() + "'")
                            .c_str()),
            0);
  // A hard link has another name but is the same file, so comparing the path texts would miss it;
  // the check has to compare the files themselves.
  fs::path link = dir.path() / "same-file.mp4";
  fs::create_hard_link(in, link);
  const auto size = fs::file_size(in);
  // The input is also named with ffmpeg's file: prefix, which must be taken off before the path
  // can be compared.
  for (const std::string& named : {in.string(), "file:" + in.string()}) {
    SCOPED_TRACE(named);
    auto r = run(kFfmpeg, {"-i", named, "-c", "copy", "-y", link.string()}, "same", link);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(ffmpeg::SAME_FILE_TEXT) + link.string());
  }
  // With -y ffmpeg would have truncated the shared file on opening the output, so the unchanged
  // size shows that the refusal came in time.
  EXPECT_EQ(fs::file_size(in), size);
  EXPECT_TRUE(events.of("same").empty());
}

TEST_F(Runner, GraphsUpTo8000BytesStayInlineLongerOnesUseTheScriptOption) {
  fs::path bin = dir.path() / "bin";
  // Writes its arguments one per line, and a copy of the graph file it was given.
  put_script(bin / "ffmpeg",
             "d=$(dirname \"$0\")\n: > \"$d/args\"\nprev=\nfor a; do\n"
             "  printf '%s\\n' \"$a\" >> \"$d/args\"\n"
             "  case \"$prev\" in -/filter_complex|-filter_complex_script) cat \"$a\" > "
             "\"$d/graph\";; esac\n  prev=\"$a\"\ndone\n");
  struct Case {
    std::size_t size;
    const char* script_opt;  // cached by the resolution; null: nothing cached
    bool temp_usable;
    bool through_file;
  };
  // 8000 bytes is the last size passed inline and 8001 the first that is too long. With nothing
  // cached the older option -filter_complex_script is used. When no folder can be made, the long
  // graph stays on the command line and the run still goes ahead.
  for (Case c :
       {Case{8000, "-/filter_complex", true, false}, Case{8001, "-/filter_complex", true, true},
        Case{9000, nullptr, true, true}, Case{8001, "-/filter_complex", false, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.temp_usable ? "" : " unusable temp"));
    // Drops the tools cached by the case before, so the null case really starts with nothing
    // known.
    ffmpeg::forget(state);
    if (c.script_opt)
      state.cache_tools({bin / "ffmpeg", bin / "ffprobe", "v", "settings", c.script_opt});
    // A folder left from the case before could otherwise be used again and hide that a new one
    // cannot be made.
    ffmpeg::remove_temp_dir();
    // Lives until the end of one round, so the changed variable is put back before the next case.
    std::optional<testing_support::ScopedEnv> blocked;
    if (!c.temp_usable) {
      // A cache folder that cannot be made: its parent is a file.
      testing_support::put_file(dir.path() / "plain-file", "x");
      blocked.emplace("XDG_CACHE_HOME", (dir.path() / "plain-file" / "cache").string());
    }
    // Removes the copy from the case before, so a stale one cannot satisfy the comparison below.
    fs::remove(bin / "graph");
    // Not a valid graph, which does not matter here: the fake copies it and never parses it.
    std::string graph(c.size, 'n');
    auto r = run(bin / "ffmpeg", {"-filter_complex", graph, "-y", "o.mp4"}, "graphs");
    ASSERT_TRUE(r) << r.error();
    std::string args = slurp(bin / "args");
    // The runner adds these after the caller's arguments: progress as key=value lines on standard
    // output, no status line on the error stream, and a report every 0.3 seconds.
    const std::string tail = "-y\no.mp4\n-progress\npipe:1\n-nostats\n-stats_period\n0.3\n";
    EXPECT_TRUE(args.ends_with(tail)) << args;
    if (c.through_file) {
      const std::string opt = c.script_opt ? c.script_opt : "-filter_complex_script";
      EXPECT_TRUE(args.starts_with(opt + "\n")) << args.substr(0, 80);
      // The fake writes one argument per line, so the path is the second line: it starts one past
      // the option's newline and runs to the next newline.
      std::string path =
          args.substr(opt.size() + 1, args.find('\n', opt.size() + 1) - opt.size() - 1);
      EXPECT_TRUE(fs::path(path).filename().string().starts_with("vorn-graph-")) << path;
      EXPECT_TRUE(path.ends_with(".txt")) << path;
      // Compared through the copy the fake made, because the file itself is deleted once the run
      // is over.
      EXPECT_EQ(slurp(bin / "graph"), graph);
      EXPECT_FALSE(fs::exists(path));
      auto folder = fs::status(fs::path(path).parent_path());
      // The folder is open to its owner alone, so other users of the machine cannot read or swap
      // the graph files.
      EXPECT_EQ(folder.permissions() & fs::perms::all, fs::perms::owner_all);
    } else {
      // Inline, the caller's arguments arrive untouched and in order, followed only by the
      // progress options.
      EXPECT_EQ(args, "-filter_complex\n" + graph + "\n" + tail);
    }
  }
}

TEST_F(Runner, ExitCleanUpEndsEveryRunningJob) {
  std::vector<std::future<std::expected<void, std::string>>> runs;
  std::vector<fs::path> outs;
  for (int i = 0; i < 3; ++i) {
    outs.push_back(dir.path() / ("exit-" + std::to_string(i) + ".mp4"));
    runs.push_back(start(kFfmpeg, with_output(testsrc(600, true), outs.back()), 600,
                         "exit-" + std::to_string(i), outs.back()));
  }
  std::vector<long> pids;
  for (int i = 0; i < 3; ++i) {
    // Waits until each run has sent an event, so that all three are registered and have a child
    // when the clean-up starts.
    ASSERT_TRUE(eventually([&] { return !events.of("exit-" + std::to_string(i)).empty(); }));
    pids.push_back(pid_writing(outs[i]));
  }
  EXPECT_EQ(state.jobs_running(), 3u);
  // Runs on its own thread, so that a clean-up that hangs is noticed by the wait below.
  auto cleanup = std::async(std::launch::async, [&] { lib::exit_cleanup(t.app()); });
  ASSERT_EQ(cleanup.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // The flag is global to the process. It is put back to false so that tests after this one do not
  // find the app exiting.
  lib::EXITING.store(false);
  for (auto& r : runs) {
    auto res = r.get();
    ASSERT_FALSE(res);
    // The exit gives the same answer as a cancel by the user, so callers need only one case for
    // both.
    EXPECT_EQ(res.error(), "cancelled");
  }
  EXPECT_EQ(state.jobs_running(), 0u);
  for (long pid : pids) EXPECT_FALSE(media_test::group_alive(pid));
}

// An export holds one flag for all its runs: a cancel that lands between two runs is not lost
// with the first run's flag, and the next run starts nothing.
TEST_F(Runner, HeldJobSeesACancelBetweenRunsAndStartsNothingMore) {
  fs::path out = dir.path() / "held.mp4";
  // Takes the flag before the first run, and the runs under the same name share it.
  ffmpeg::HeldJob held(state, "held");
  ASSERT_TRUE(run(kFfmpeg, with_output(testsrc(1, false), out), "held"));
  EXPECT_EQ(state.jobs_running(), 1u);  // the hold outlives the run
  EXPECT_EQ(t.call("ffmpeg_cancel", json{{"job", "held"}}).value, json(nullptr));
  EXPECT_TRUE(held.cancelled());
  // The flag found by name and the one held must agree; a run that had replaced it would show
  // false here.
  EXPECT_TRUE(ffmpeg::job_flag(state, "held")->load());
  // Counts process starts. An absent output file alone would not prove this, since a child could
  // have been started and then killed.
  const auto spawned = platform::spawn_count();
  auto r = run(kFfmpeg, with_output(testsrc(1, false), dir.path() / "never.mp4"), "held");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_EQ(platform::spawn_count(), spawned);
  EXPECT_FALSE(fs::exists(dir.path() / "never.mp4"));
  // The refused run still sends its final event, so a listener waiting for "done" is not left
  // hanging.
  EXPECT_EQ(events.of("held").back(),
            (json{{"job", "held"}, {"ratio", 0.0}, {"done", true}, {"error", "cancelled"}}));
  // A plain child under the same flag does not start either.
  auto w = ffmpeg::run_watched({kFfmpeg.string(), "-version"}, held.flag());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "cancelled");
  EXPECT_EQ(platform::spawn_count(), spawned);
}

TEST_F(Runner, WatchedChildIsKilledWithItsGroupWhenTheFlagIsSetAndReadToTheEndOtherwise) {
  // A null flag is allowed and means that the child cannot be cancelled.
  auto done = ffmpeg::run_watched({kFfmpeg.string(), "-hide_banner", "-version"}, nullptr);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->exit.success());
  EXPECT_TRUE(done->out.starts_with("ffmpeg version")) << done->out;

  fs::path out = dir.path() / "watched.mp4";
  // Shared, so the flag stays alive for as long as either the test or the run holds it.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto f = std::async(std::launch::async, [&] {
    return ffmpeg::run_watched(
        [&] {
          auto a = with_output(testsrc(600, true), out);
          a.insert(a.begin(), kFfmpeg.string());
          return a;
        }(),
        flag);
  });
  // A watched child sends no progress events, so its pid is the only sign that it has started.
  long pid = pid_writing(out);
  ASSERT_GT(pid, 0);
  // The flag is stored before the wake, so a run that wakes up finds it already set. In the other
  // order it could look too early and go back to waiting.
  flag->store(true);
  ffmpeg::wake_runs();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_FALSE(media_test::group_alive(pid));
  // A program that is not there gives the same system text as run_with_progress does.
  auto missing = ffmpeg::run_watched({(dir.path() / "no-such-program").string()}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), storage::os_error(ENOENT));
}

}  // namespace
