// The FFmpeg runner against plain ffmpeg on the same encode, the time from a cancel to the
// runner's answer, what a repeated status request costs, and the review exchange's preparation
// worker against plain ffmpeg on the same transcode (a 30 s 1080p clip to its review copy).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "src/app/run.h"
#include "src/media/encoders.h"
#include "src/media/prep_render.h"
#include "src/media/progress.h"
#include "src/media/runner.h"
#include "src/platform/process.h"
#include "src/review/jobs.h"
#include "src/review/journal.h"
#include "src/review/prep.h"
#include "src/review/xfer.h"
#include "tests/media/fakes.h"
#include "tests/support/test_app.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One app for every benchmark here, built on first use. The variables are set before the app is
// constructed, so whatever it looks up through them lands in the temporary directory. Neither
// object is deleted, so no destructor runs at exit.
testing_support::TestApp& app() {
  static testing_support::TempDir* dir = [] {
    auto* d = new testing_support::TempDir();
    setenv("XDG_DATA_HOME", (d->path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (d->path() / "cache").c_str(), 1);
    return d;
  }();
  (void)dir;
  static auto* t = new testing_support::TestApp();
  return *t;
}

// Leaves out the program's name: the runner takes it as a separate argument, and the plain run
// puts it in front itself.
std::vector<std::string> encode_args(const fs::path& out, bool realtime, int seconds) {
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel", "error"};
  // Reads the input at its own frame rate, so a 600 s source keeps the encode going for about ten
  // minutes unless it is cancelled. It is an input option and has to come before -i.
  if (realtime) a.push_back("-re");
  a.insert(a.end(), {"-f", "lavfi", "-i",
                     "testsrc2=size=640x360:rate=30:duration=" + std::to_string(seconds), "-c:v",
                     "libx264", "-preset", "veryfast", "-y", out.string()});
  return a;
}

using vorn_bench::seconds_since;

// Plain ffmpeg and the runner on the same 10 s encode, taken in turns so both see the same load.
void BM_RunnerOverhead(benchmark::State& state) {
  auto& t = app();
  FfmpegState& st = t.app().state<FfmpegState>();
  testing_support::TempDir dir;
  const fs::path out = dir.path() / "out.mp4";
  double plain = 0, runner = 0;
  bool plain_first = true;
  for (auto _ : state) {
    auto run_plain = [&] {
      auto argv = encode_args(out, false, 10);
      argv.insert(argv.begin(), "/usr/bin/ffmpeg");
      auto t0 = Clock::now();
      auto r = platform::run_collect(argv);
      plain += seconds_since(t0);
      if (!r || !r->exit.success()) state.SkipWithError("plain ffmpeg failed");
    };
    auto run_runner = [&] {
      auto t0 = Clock::now();
      auto r = ffmpeg::run_with_progress(t.app(), st, "/usr/bin/ffmpeg",
                                         encode_args(out, false, 10), 10, "bench", out);
      runner += seconds_since(t0);
      if (!r) state.SkipWithError(r.error().c_str());
    };
    // Each goes first every other time, so neither gets the warmer caches.
    if (plain_first) {
      run_plain();
      run_runner();
    } else {
      run_runner();
      run_plain();
    }
    plain_first = !plain_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_s"] = plain / n;
  state.counters["runner_s"] = runner / n;
  // Both sums cover the same number of turns, so their ratio is also the ratio of the means.
  state.counters["ratio"] = runner / plain;
}
// Real time, because the encoding happens in child processes whose work this process's CPU time
// would not show.
BENCHMARK(BM_RunnerOverhead)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// From ffmpeg_cancel to the runner's answer, on a run that has started reporting progress.
void BM_CancelToAnswer(benchmark::State& state) {
  auto& t = app();
  FfmpegState& st = t.app().state<FfmpegState>();
  testing_support::TempDir dir;
  const fs::path out = dir.path() / "cancel.mp4";
  // Guards seen, which the listener sets and the loop resets and waits on.
  std::mutex mu;
  std::condition_variable cv;
  bool seen = false;
  auto id = t.shell().listen([&](std::string_view name, const jsonx::json& p) {
    if (name != ffmpeg::PROGRESS_EVENT || p["job"] != "bench-cancel") return;
    std::lock_guard lock(mu);
    seen = true;
    cv.notify_all();
  });
  double worst = 0, total = 0;
  for (auto _ : state) {
    {
      // Cleared before the run starts; otherwise the flag left by the previous turn would end the
      // wait at once, and the cancel could come before this run had reported anything.
      std::lock_guard lock(mu);
      seen = false;
    }
    // The call blocks until the run ends, so it needs a thread of its own while this one cancels.
    // The launch policy rules out deferring it to get(), which would leave the wait below with no
    // run to hear from.
    auto f = std::async(std::launch::async, [&] {
      return ffmpeg::run_with_progress(t.app(), st, "/usr/bin/ffmpeg", encode_args(out, true, 600),
                                       600, "bench-cancel", out);
    });
    {
      std::unique_lock lock(mu);
      // The predicate covers progress that arrives before the wait begins.
      cv.wait(lock, [&] { return seen; });
    }
    auto t0 = Clock::now();
    t.call("ffmpeg_cancel", jsonx::json{{"job", "bench-cancel"}});
    auto r = f.get();
    double ms = seconds_since(t0) * 1000;
    // A value here means the encode ran to its end, and any other error means it failed by itself;
    // neither measures a cancel.
    if (r || r.error() != "cancelled") state.SkipWithError("not cancelled");
    total += ms;
    worst = std::max(worst, ms);
  }
  // The listener refers to mu, cv and seen on this stack, so it has to go before they do.
  t.shell().unlisten(id);
  state.counters["mean_ms"] = total / static_cast<double>(state.iterations());
  state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_CancelToAnswer)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A status request once the pair and the listing are known.
void BM_StatusAgain(benchmark::State& state) {
  auto& t = app();
  FfmpegState& st = t.app().state<FfmpegState>();
  // The first request may have to do the discovery, so it is made before the spawn count is taken.
  // The counter then shows only what repeats cost: 0 means that no process was started.
  ffmpeg::ffmpeg_status(st);
  const auto before = platform::spawn_count();
  for (auto _ : state) benchmark::DoNotOptimize(ffmpeg::ffmpeg_status(st));
  state.counters["processes_per_call"] = static_cast<double>(platform::spawn_count() - before) /
                                         static_cast<double>(state.iterations());
}
BENCHMARK(BM_StatusAgain)->Unit(benchmark::kMicrosecond);

// Taken in turns, as above.
void BM_PrepTranscodeAgainstFfmpeg(benchmark::State& state) {
  auto& t = app();
  testing_support::TempDir dir;
  const fs::path clip = dir.path() / "clip.mp4";
  if (!media_test::lavfi_clip(clip, "testsrc2=size=1920x1080:rate=30:duration=30",
                              "sine=frequency=440:duration=30"))
    return state.SkipWithError("no source clip");
  const jsonx::json snapshot{
      {"input", clip.string()}, {"w", 1920}, {"h", 1080}, {"kbps", 4000}, {"akbps", 128}};
  const fb::FbDirs dirs{dir.path() / "feedback", dir.path() / "feedback" / "files"};

  // The hooks are installed once, but a promise can be fulfilled only once, so each turn needs a
  // new one. The hook holds a reference to this pointer, and run_worker aims it at the current
  // turn's promise.
  std::promise<void>* ended = nullptr;
  fb::prep::Hooks hooks = lib::prep_hooks(t.app());
  // Replaces the app's own spawn hook; its call is the signal that run_worker waits for.
  hooks.spawn = [&ended] { ended->set_value(); };
  fb::prep::HOOKS.install(hooks);

  double plain = 0, worker = 0;
  bool plain_first = true;
  int n = 0;
  for (auto _ : state) {
    // A fresh id gives each turn its own temporary output path and journal entry.
    const std::string id = "bench-" + std::to_string(++n);
    const fs::path out = fb::xfer::tmp_path(dirs.root, id);
    auto run_plain = [&] {
      // Built from the same snapshot as the worker's job, so both sides do the same transcode, but
      // written to a separate file. The two inserts make the command start with ffmpeg and
      // -nostdin.
      auto argv = ffmpeg::transcode_args(ffmpeg::transcode_params(snapshot), dir.path() / "p.mp4");
      argv.insert(argv.begin(), "/usr/bin/ffmpeg");
      argv.insert(argv.begin() + 1, "-nostdin");
      auto t0 = Clock::now();
      auto r = platform::run_collect(argv);
      plain += seconds_since(t0);
      if (!r || !r->exit.success()) state.SkipWithError("plain ffmpeg failed");
    };
    auto run_worker = [&] {
      fb::UpJob job;
      job.id = id;
      job.kind = "version";
      job.prep = fb::Prep{"transcode", snapshot, 30, out.string(), false};
      {
        // Held across the load, the change and the save, so they act as one step on the journal.
        // The block ends before ensure, so the lock is not held while this thread waits.
        auto hold = fb::engine::lock();
        fb::Journal journal = fb::store::load_journal_in(dirs);
        // Replaces the whole list, leaving no jobs from earlier turns.
        journal.ups = {job};
        (void)fb::store::save_journal_in(dirs, journal);
      }
      std::promise<void> done;
      // Set before ensure, since the hook may be called as soon as the work is under way.
      ended = &done;
      auto t0 = Clock::now();
      fb::prep::ensure(dirs, job);
      done.get_future().wait();
      worker += seconds_since(t0);
      // The signal alone does not say how the work went, so the job is looked up again and its
      // done flag decides.
      const auto after = fb::engine::get_up(dirs, id);
      if (!after || !after->prep || !after->prep->done) state.SkipWithError("worker failed");
    };
    if (plain_first) {
      run_plain();
      run_worker();
    } else {
      run_worker();
      run_plain();
    }
    plain_first = !plain_first;
  }
  // The installed hook refers to the local ended, so it is removed before this function returns.
  fb::prep::HOOKS.clear();
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ffmpeg_s"] = plain / iterations;
  state.counters["worker_s"] = worker / iterations;
  state.counters["ratio"] = worker / plain;
}
BENCHMARK(BM_PrepTranscodeAgainstFfmpeg)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
